#pragma once

#include "databaseconfig.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QTimer;

namespace oradel::storage {

class SyncQueue;

// Runs the upload to the server on a thread of its own (move it there), so that a slow or
// absent server never holds the window or a run: asked after every commit, and again every
// few seconds while something is left or the server is away.
class SyncService : public QObject
{
    Q_OBJECT

public:
    static constexpr int RETRY_MS = 5000;

    SyncService(DatabaseConfig server, QString localDatabasePath, QObject *parent = nullptr);
    ~SyncService() override;

    // From any thread: an upload soon on the service's thread; requests while one waits merge.
    void requestUpload();

    const DatabaseConfig &server() const { return m_server; }

public slots:
    void upload();
    // Ends the service's work on its own thread: the connections close there.
    void shutDown();

signals:
    // After every attempt: the runs the server still lacks, and why the last attempt stopped.
    void statusChanged(int unsyncedRuns, bool serverReached, const QString &reason);
    // Once when the server cannot be reached (at start or after it was reached), with the reason.
    void serverLost(const QString &server, const QString &reason);

private:
    DatabaseConfig m_server;
    QString m_localPath;
    std::unique_ptr<SyncQueue> m_queue; // the service's thread only
    QTimer *m_retry = nullptr;
    bool m_lostReported = false;
    std::atomic<bool> m_requested{false};
};

} // namespace oradel::storage
