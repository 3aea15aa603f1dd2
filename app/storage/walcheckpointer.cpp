#include "walcheckpointer.h"

#include "sqliteutil.h"

#include <QDebug>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

namespace oradel::storage {

namespace {

// Lives in the checkpointer's thread with a connection of its own: a connection is used only
// in the thread that opened it.
class CheckpointWorker : public QObject
{
    Q_OBJECT
public:
    explicit CheckpointWorker(WalCheckpointer *owner)
        : m_owner(owner), m_connectionName(QStringLiteral("oradel-wal-checkpoint-%1").arg(quintptr(this)))
    {
    }

public slots:
    void checkpoint(const QString &databasePath)
    {
        if (!m_db.isOpen() || m_db.databaseName() != databasePath) {
            closeConnection();
            m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
            m_db.setDatabaseName(databasePath);
            m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(SqliteUtil::BUSY_TIMEOUT_MS));
            if (!m_db.open()) {
                qDebug() << "数据库日志检查点失败：" << m_db.lastError().text();
                report(-1);
                return;
            }
        }
        QSqlQuery query(m_db);
        // Columns: busy, pages in the log, pages copied into the database file.
        if (!query.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")) || !query.next()) {
            qDebug() << "数据库日志检查点失败：" << query.lastError().text();
            report(-1);
            return;
        }
        report(query.value(2).toInt());
    }

    void closeConnection()
    {
        if (!m_db.isValid())
            return;
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }

private:
    // The signal comes from the owner's thread; a report still queued when the owner goes is
    // dropped with it.
    void report(int pagesCopied)
    {
        WalCheckpointer *owner = m_owner;
        QMetaObject::invokeMethod(owner, [owner, pagesCopied] { emit owner->checkpointed(pagesCopied); },
                                  Qt::QueuedConnection);
    }

    WalCheckpointer *m_owner;
    const QString m_connectionName;
    QSqlDatabase m_db;
};

} // namespace

WalCheckpointer::WalCheckpointer(QObject *parent) : QObject(parent), m_thread(new QThread)
{
    m_thread->setObjectName(QStringLiteral("WalCheckpointer"));
    auto *worker = new CheckpointWorker(this);
    worker->moveToThread(m_thread);
    m_worker = worker;
    m_thread->start();
}

WalCheckpointer::~WalCheckpointer()
{
    // A checkpoint under way finishes first; the connection closes in the thread that opened it.
    QMetaObject::invokeMethod(m_worker, "closeConnection", Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    delete m_thread;
}

void WalCheckpointer::committed(const QString &databasePath)
{
    if (++m_commits % unsigned(COMMITS_PER_CHECKPOINT) != 0)
        return;
    QMetaObject::invokeMethod(m_worker, "checkpoint", Qt::QueuedConnection,
                              Q_ARG(QString, QFileInfo(databasePath).absoluteFilePath()));
}

} // namespace oradel::storage

#include "walcheckpointer.moc"
