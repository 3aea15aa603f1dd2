#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include "fileidentity.h"

#include <functional>
#include <optional>

namespace oradel::storage {
class WalCheckpointer;
}

// The application's only door to its database: static functions over one connection per
// thread (driver "QSQLITE"; Qt's default connection in every thread that names none). A Qt
// database connection serves only the thread that opened it, so each thread that stores opens
// its own to the same file and closes it before it ends (useConnectionOfThisThread,
// closeConnectionOfThisThread); the connection, its last error and what it knows of its file
// are the calling thread's own. Failures are logged and turned into plain return values;
// lastError() keeps the reason for the caller to show.
class SqliteUtil
{
public:
    SqliteUtil() = default;

    // A statement that finds the database locked by another connection waits this long,
    // then fails.
    static constexpr int BUSY_TIMEOUT_MS = 2000;

    // Makes the default connection point at databaseName and opens it. On success the
    // connection writes ahead (WAL, synchronous FULL) and the measurement tables are created
    // when missing.
    static bool createConnection(const QString &databaseName);

    // Statement that returns no rows; parameters are bound by position.
    static bool Execute(const QString &sql, QList<QVariant> params);

    // Column 0 of the first row as an integer (NULL reads as 0); -1 on any failure.
    static int ExecuteInt(const QString &sql);

    // Executed forward-only query for the caller to step through; on failure a query whose
    // next() is false.
    static QSqlQuery ExecuteSqlQuery(const QString &sql, QList<QVariant> params);

    // One write transaction over several statements: taken at once (BEGIN IMMEDIATE, so a
    // busy database fails here, after the busy timeout, and not halfway through); committed
    // or rolled back as a whole.
    static bool beginTransaction();
    static bool commitTransaction();
    static void rollbackTransaction();

    // Why the last call of this class failed (the driver's and SQLite's text); empty after a
    // call that succeeded.
    static QString lastError();

    // The database file the statements open when no connection is open.
    static QString databasePath();

    // Whether the file at the open connection's path is still the file it opened (same device
    // and inode): one deleted or replaced under an open connection takes every row written
    // since with it when the program ends. True when no connection is open.
    static bool databaseFileIsTheOneOpened();
    // Whether the last transaction was refused because the database file was deleted or
    // replaced: no transaction is begun or committed on such a file; reading it goes on.
    static bool databaseFileVanished();
    // Before work that has written nothing yet (a new run): a connection to a file deleted or
    // replaced is closed, so that the next statement opens the file now at the path.
    static void reopenIfVanished();

    // Hands the copying of the write-ahead log into the database file to checkpointer's thread
    // (see WalCheckpointer); null gives it back to the connection's own automatic checkpoints.
    // The checkpointer must outlive its installation.
    static void setCheckpointer(oradel::storage::WalCheckpointer *checkpointer);

    // The calling thread's statements go through a connection of this name (opened at the
    // first of them), rather than Qt's default connection.
    static void useConnectionOfThisThread(const QString &connectionName);
    // Closes and forgets the calling thread's connection; its thread must call it before it ends.
    static void closeConnectionOfThisThread();

    // Called on the committing thread after every committed transaction (the upload to a
    // server starts there); an empty function removes it. Must not block.
    static void setCommitObserver(std::function<void()> observer);

private:
    // False (with the reason kept) when the file is locked by another connection.
    static bool createMissingTables();
    static bool ensureOpen(const char *connectionFailureText);
    // Rolls back and says so in lastError() when the connection's file is no longer at its
    // path; false when the file is the one opened.
    static bool refuseVanishedFile();

    static QString m_strDatabase; // set before any thread stores
    // The calling thread's connection and its state.
    static thread_local QString m_connectionName; // empty: Qt's default connection
    static thread_local QSqlDatabase m_db;
    static thread_local QString m_lastError;
    static thread_local bool m_fileVanished;
    static thread_local std::optional<oradel::storage::FileIdentity> m_fileOpened; // the file it opened
    static oradel::storage::WalCheckpointer *m_checkpointer; // set before any thread stores
};
