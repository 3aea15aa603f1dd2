#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

// The application's only door to its database: static functions over one process-wide
// connection (Qt's default connection, driver "QSQLITE"). Failures are logged and turned
// into plain return values. GUI thread only: the static connection is not guarded.
class SqliteUtil
{
public:
    SqliteUtil() = default;

    // Makes the default connection point at databaseName and opens it. On success the
    // measurement tables are created when missing.
    static bool createConnection(const QString &databaseName);

    // Statement that returns no rows; parameters are bound by position.
    static bool Execute(const QString &sql, QList<QVariant> params);

    // Column 0 of the first row as an integer (NULL reads as 0); -1 on any failure.
    static int ExecuteInt(const QString &sql);

    // Executed forward-only query for the caller to step through; on failure a query whose
    // next() is false.
    static QSqlQuery ExecuteSqlQuery(const QString &sql, QList<QVariant> params);

private:
    static void createMissingTables();

    static QString m_strDatabase;
    static QSqlDatabase m_db;
};
