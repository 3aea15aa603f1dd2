/*
 * Shows where measurements are stored and, when a server is configured, keeps an uploader running
 * on a thread of its own. The constructor and the settings dialog both resolve a configuration and
 * hand it to apply(), which first tears down the running uploader and then either hides the panel
 * or builds a new thread and service. Commits to the local file reach the service through the
 * observer registered with SqliteUtil, and the service answers with signals that update the label
 * or raise a box.
 */
#include "databasepanel.h"

#include "databasesettingsdialog.h"
#include "sqliteutil.h"
#include "syncservice.h"

#include <QDebug>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QAction>
#include <QSettings>
#include <QThread>

using oradel::storage::DatabaseConfig;
using oradel::storage::SyncService;

namespace oradel::window {

DatabasePanel::DatabasePanel(QWidget *parent, QSettings *settings)
    : QWidget(parent)
    , m_settings(settings)
    , m_database(new QLabel(this))
    , m_unsynced(new QLabel(this))
    , m_settingsAction(new QAction(QStringLiteral("数据库设置…"), this))
{
    m_database->setObjectName(QStringLiteral("la_database"));
    m_database->setStyleSheet(QStringLiteral("font-size: 16px;"));
    m_database->setMaximumWidth(320);
    m_database->hide();
    m_unsynced->setObjectName(QStringLiteral("la_database_unsynced"));
    m_unsynced->setStyleSheet(QStringLiteral("color: #c04000; font-size: 16px;"));
    m_unsynced->hide();
    m_settingsAction->setObjectName(QStringLiteral("act_database_settings"));
    connect(m_settingsAction, &QAction::triggered, this, &DatabasePanel::openSettings);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_unsynced);
    layout->addWidget(m_database);

    QString refused;
    const DatabaseConfig config = DatabaseConfig::resolve(this->settings(), &refused);
    if (!refused.isEmpty()) {
        qDebug().noquote() << QStringLiteral("数据库设置无效：%1").arg(refused);
        auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("数据库设置无效"),
                                    QStringLiteral("%1\n测量只保存在本地文件 %2。").arg(refused, SqliteUtil::databasePath()),
                                    QMessageBox::Ok, parent);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, so a refused setting does not hold up construction: apply()
        // still runs with whatever resolve() returned.
        box->open();
    }
    apply(config);
}

DatabasePanel::~DatabasePanel()
{
    // m_thread is a child of the panel, and destroying a QThread that still runs aborts the
    // program, so it has to end before the children are deleted.
    stopService();
}

QSettings &DatabasePanel::settings()
{
    // Without settings from the caller, the program's own store is made on first use and kept as a
    // child, so later calls return the same object.
    if (!m_settings) {
        m_ownSettings = new QSettings(QStringLiteral("OradelLIBS"), QStringLiteral("OradelLIBS"), this);
        m_settings = m_ownSettings;
    }
    return *m_settings;
}

QString DatabasePanel::unsyncedText(int runs)
{
    return QStringLiteral("未同步 %1 个测量").arg(runs);
}

void DatabasePanel::setIdle(bool idle)
{
    m_settingsAction->setEnabled(idle);
}

void DatabasePanel::openSettings()
{
    DatabaseSettingsDialog dialog(DatabaseConfig::fromSettings(settings()), window());
    if (dialog.exec() != QDialog::Accepted)
        return;
    const DatabaseConfig chosen = dialog.config();
    chosen.toSettings(settings());
    // Writes the values out now instead of leaving it to the later flush QSettings does by itself.
    settings().sync();
    QString refused;
    apply(DatabaseConfig::resolve(settings(), &refused));
}

void DatabasePanel::apply(const DatabaseConfig &config)
{
    // Comes first so that the panel runs at most one service at a time and m_thread and m_service
    // are free to be replaced.
    stopService();
    const QString localFile = SqliteUtil::databasePath();
    m_unsynced->hide();
    if (!config.isServer()) {
        m_database->setText(QStringLiteral("数据库：%1").arg(localFile));
        m_database->setToolTip(QDir::current().filePath(localFile));
        m_database->hide();
        // The panel is hidden in this branch, so the action's tool tip is where the database can
        // still be read.
        m_settingsAction->setToolTip(QStringLiteral("%1\n%2").arg(m_database->text(), m_database->toolTip()));
        hide();
        return;
    }
    const QString server = config.describe();
    m_database->setText(config.rig.isEmpty() ? QStringLiteral("数据库：%1").arg(server)
                                             : QStringLiteral("数据库：%1（机台 %2）").arg(server, config.rig));
    m_database->setToolTip(QStringLiteral("PostgreSQL 服务器 %1\n每个测量先存入本地文件 %2，再上传到服务器；"
                                          "服务器不可用时在本地等待上传。")
                               .arg(server, QDir::current().filePath(localFile)));
    m_settingsAction->setToolTip(QStringLiteral("%1\n%2").arg(m_database->text(), m_database->toolTip()));
    m_database->show();
    show();
    qDebug().noquote() << QStringLiteral("数据库服务器：%1").arg(server);

    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("database upload"));
    // Made without a parent, because Qt refuses to move an object that has one to another thread.
    m_service = new SyncService(config, QDir::current().filePath(localFile));
    m_service->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_service, &QObject::deleteLater);
    connect(m_service, &SyncService::statusChanged, this, &DatabasePanel::showStatus);
    connect(m_service, &SyncService::serverLost, this, &DatabasePanel::warnServerLost);
    m_thread->start();
    SyncService *service = m_service;
    // The observer holds the bare service pointer, so it must be removed before the service is
    // deleted; stopService() does that first.
    SqliteUtil::setCommitObserver([service] { service->requestUpload(); });
    // Runs already waiting in the local file need not wait for the next commit.
    service->requestUpload();
}

void DatabasePanel::stopService()
{
    if (!m_thread)
        return;
    SqliteUtil::setCommitObserver({});
    // The connections close on the thread that opened them.
    QMetaObject::invokeMethod(m_service, &SyncService::shutDown, Qt::BlockingQueuedConnection);
    // Must follow the blocking call above, which needs the thread's event loop to answer; with the
    // loop already ended it would wait forever.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_service = nullptr; // deleted on the thread's finish
}

void DatabasePanel::showStatus(int unsyncedRuns, bool serverReached, const QString &reason)
{
    // With 3 runs waiting the label reads "未同步 3 个测量"; with 0 it disappears.
    m_unsynced->setVisible(unsyncedRuns > 0);
    m_unsynced->setText(unsyncedText(unsyncedRuns));
    m_unsynced->setToolTip(serverReached ? reason : QStringLiteral("服务器不可用：%1").arg(reason));
}

void DatabasePanel::warnServerLost(const QString &server, const QString &reason)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("数据库服务器不可用"),
                                QStringLiteral("无法连接数据库服务器 %1：%2\n测量继续保存在本地文件 %3，服务器恢复后自动上传。")
                                    .arg(server, reason, SqliteUtil::databasePath()),
                                QMessageBox::Ok, window());
    box->setObjectName(QStringLiteral("box_database_server_lost"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace oradel::window
