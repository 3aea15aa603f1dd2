/*
 * Turns upload requests from any thread into passes of one SyncQueue on the service's own thread.
 * A request queues upload(), which runs a pass, reports its outcome and starts the single-shot
 * retry timer when something is left. shutDown() stops that timer and destroys the queue.
 */
#include "syncservice.h"

#include "syncqueue.h"

#include <QDebug>
#include <QTimer>

namespace oradel::storage {

SyncService::SyncService(DatabaseConfig server, QString localDatabasePath, QObject *parent)
    : QObject(parent)
    , m_server(std::move(server))
    , m_localPath(std::move(localDatabasePath))
    , m_retry(new QTimer(this))
{
    m_retry->setSingleShot(true);
    m_retry->setInterval(RETRY_MS);
    connect(m_retry, &QTimer::timeout, this, &SyncService::upload);
}

SyncService::~SyncService() = default;

void SyncService::requestUpload()
{
    if (!m_requested.exchange(true))
        QMetaObject::invokeMethod(this, &SyncService::upload, Qt::QueuedConnection);
}

void SyncService::upload()
{
    // Cleared before the pass: a commit that arrives while it runs then queues another one, where
    // clearing afterwards would lose it.
    m_requested = false;
    m_retry->stop();
    if (!m_queue)
        m_queue = std::make_unique<SyncQueue>(m_server, m_localPath);
    const SyncQueue::Outcome outcome = m_queue->uploadPending();
    if (outcome.runsUploaded + outcome.spectraUploaded > 0)
        qDebug().noquote() << QStringLiteral("已上传到数据库服务器 %1：%2 个测量，%3 个光谱")
                                  .arg(m_server.describe())
                                  .arg(outcome.runsUploaded)
                                  .arg(outcome.spectraUploaded);
    // One report per outage: the retries stay quiet until a pass reaches the server and rearms the
    // flag.
    if (!outcome.serverReached && !m_lostReported) {
        m_lostReported = true;
        qDebug().noquote() << QStringLiteral("无法连接数据库服务器 %1：%2").arg(m_server.describe(), outcome.error.trimmed());
        emit serverLost(m_server.describe(), outcome.error.trimmed());
    } else if (outcome.serverReached) {
        m_lostReported = false;
    }
    emit statusChanged(m_queue->unsyncedRuns(), outcome.serverReached, outcome.complete ? QString() : outcome.error);
    if (!outcome.complete)
        m_retry->start();
}

void SyncService::shutDown()
{
    m_retry->stop();
    m_queue.reset();
}

} // namespace oradel::storage
