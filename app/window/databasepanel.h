#pragma once

#include "databaseconfig.h"

#include <QWidget>

class QLabel;
class QToolButton;
class QSettings;
class QThread;

namespace oradel::storage {
class SyncService;
}

namespace oradel::window {

// The status strip's word on storage: which database the window writes to (the tool tip of
// the small "数据库设置" button, idle only; a server is also named on the strip), and how many
// runs still wait for the server ("未同步 N 个测量"). The strip has little room on small
// screens: without a server the panel is the button alone. With a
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
    QToolButton *settingsButton() const { return m_settingsButton; }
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
    QToolButton *m_settingsButton;
    QThread *m_thread = nullptr;
    oradel::storage::SyncService *m_service = nullptr; // lives on m_thread
};

} // namespace oradel::window
