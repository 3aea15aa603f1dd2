#pragma once

#include "databaseconfig.h"

#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>
#include <QVector>

#include <optional>

namespace oradel::storage {

// Brings the runs of the local SQLite file to the lab's PostgreSQL server. The local file is
// written as always, and is the queue: what the server has not taken stays there, however
// long the server is away, and goes over when it is back. Each acquisition reaches the server
// in one transaction with its side rows; ids come from the server's sequences and the local
// file keeps the mapping (sync_run, sync_spectrum). The server remembers where each run and
// spectrum came from (run_source, spectrum_source), so an upload cut off between the server's
// commit and the local mapping, and then repeated, stores nothing twice.
//
// Both connections are this object's own: use it from one thread at a time.
class SyncQueue
{
public:
    SyncQueue(DatabaseConfig server, QString localDatabasePath,
              QString connectionPrefix = QStringLiteral("oradel-sync"));
    ~SyncQueue();
    SyncQueue(const SyncQueue &) = delete;
    SyncQueue &operator=(const SyncQueue &) = delete;

    struct Outcome
    {
        bool serverReached = false;
        bool complete = false; // nothing was left to upload when it ended
        int runsUploaded = 0;
        int spectraUploaded = 0;
        QString error; // why it stopped short
    };

    // Uploads everything the server lacks, oldest first, until done or the first failure.
    Outcome uploadPending();

    // Runs of the local file with rows the server has not taken; -1 when the file cannot be read.
    int unsyncedRuns();

    // The server's id of a local run once it is uploaded.
    std::optional<qint64> serverRunId(qint64 localRunId);

    const DatabaseConfig &server() const { return m_server; }

private:
    bool openLocal(QString *error);
    bool openServer(QString *error);
    void dropServer();
    bool uploadRun(qint64 localId, QString *error);
    bool uploadSpectrum(qint64 localId, qint64 localRunId, QString *error);
    bool replaceLateRows(QString *error, const QSet<qint64> &spectraThisPass, const QSet<qint64> &runsThisPass);
    // The columns a table has on both sides, in the server's order; empty when the local file lacks it.
    QStringList sharedColumns(const char *table);
    bool copyRows(const char *table, const char *keyColumn, qint64 localKey, QString *error);
    QVariant mapped(const QString &column, const QVariant &value) const;

    DatabaseConfig m_server;
    QString m_localPath;
    QString m_localName;
    QString m_serverName;
    QString m_origin;           // identifies the local file on the server
    bool m_schemaReady = false; // the server's tables were checked on this connection
    QHash<qint64, qint64> m_runIds;      // local -> server
    QHash<qint64, qint64> m_spectrumIds; // local -> server
    QHash<QString, QStringList> m_columns;
};

} // namespace oradel::storage
