#pragma once

#include "databaseconfig.h"

#include <QWidget>

class QLabel;
class QAction;
class QSettings;
class QThread;

namespace oradel::storage {
class SyncService;
}

namespace oradel::window {

// The status strip's word on storage: which server the window writes to and how many runs
// still wait for it ("未同步 N 个测量"), and the "数据库设置" action (idle only; the window puts
// it in the status strip's context menu, its tool tip naming the database). The strip has no
// room to spare on small screens: without a server the panel stays hidden. With a
// server configured it runs the upload on a thread of its own, started after every commit.
class DatabasePanel : public QWidget
{
    Q_OBJECT

public:
    // settings: where the dialog's values live (the program's own settings when null).
    explicit DatabasePanel(QWidget *parent = nullptr, QSettings *settings = nullptr);
    ~DatabasePanel() override;

    void setIdle(bool idle);

    QLabel *databaseLabel() const { return m_database; }
    QLabel *unsyncedLabel() const { return m_unsynced; }
    QAction *settingsAction() const { return m_settingsAction; }
    // The running upload; null without a server.
    oradel::storage::SyncService *service() const { return m_service; }

    static QString unsyncedText(int runs);

public slots:
    void openSettings();

private:
    void apply(const oradel::storage::DatabaseConfig &config);
    void stopService();
    void showStatus(int unsyncedRuns, bool serverReached, const QString &reason);
    void warnServerLost(const QString &server, const QString &reason);
    QSettings &settings();

    QSettings *m_settings;
    QSettings *m_ownSettings = nullptr;
    QLabel *m_database;
    QLabel *m_unsynced;
    QAction *m_settingsAction;
    QThread *m_thread = nullptr;
    oradel::storage::SyncService *m_service = nullptr; // lives on m_thread
};

} // namespace oradel::window
