// The status strip's database panel with its upload thread, against a throw-away PostgreSQL
// cluster, and the "数据库设置" dialog.

#include "databasepanel.h"
#include "databasesettingsdialog.h"
#include "messagebox_answerer.h"
#include "server_fixture.h"
#include "sqliteutil.h"
#include "syncservice.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QAction>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

using oradel::storage::DatabaseConfig;
using oradel::window::DatabasePanel;
using oradel::window::DatabaseSettingsDialog;

namespace {

// Sets a variable for one scope and puts back what was there.
class ScopedVariable
{
public:
    ScopedVariable(const char *name, const QByteArray &value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_previous(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedVariable()
    {
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_previous;
};

constexpr int UPLOAD_WAIT_MS = 20000; // covers a retry after the server is back

class LocalPanelTest : public StorageTest
{
public:
    QString settingsPath() const { return workPath(QStringLiteral("settings.ini")); }
};

TEST_F(LocalPanelTest, WithoutAServerThePanelNamesTheLocalFileAndARefusedUrlSaysWhy)
{
    struct Case
    {
        const char *url; // null: unset
        const char *boxText;
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"postgresql://lab:secret@db.example/libs?rig=A", "password"},
        {"postgresql://lab@db.example", "names no database"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url ? c.url : "unset");
        ScopedVariable url(DatabaseConfig::URL_VARIABLE, c.url ? QByteArray(c.url) : QByteArray());
        MessageBoxAnswerer answerer;
        QSettings settings(settingsPath(), QSettings::IniFormat);
        QWidget window;
        DatabasePanel panel(&window, &settings);
        EXPECT_EQ(panel.databaseLabel()->text(), QStringLiteral("数据库：SQL/1208_02_duvadar.db"));
        EXPECT_TRUE(panel.settingsAction()->toolTip().contains(panel.databaseLabel()->text()));
        EXPECT_TRUE(panel.isHidden());
        EXPECT_EQ(panel.service(), nullptr);
        EXPECT_TRUE(panel.unsyncedLabel()->isHidden());
        if (c.boxText) {
            ASSERT_TRUE(answerer.waitForBoxes(1));
            EXPECT_EQ(answerer.boxes().first().title, QStringLiteral("数据库设置无效"));
            EXPECT_TRUE(answerer.boxes().first().text.contains(QLatin1String(c.boxText)))
                << answerer.boxes().first().text.toStdString();
            EXPECT_FALSE(answerer.boxes().first().text.contains(QLatin1String("secret")));
        } else {
            QCoreApplication::processEvents();
            EXPECT_TRUE(answerer.boxes().isEmpty());
        }
        EXPECT_FALSE(logLines().join(QLatin1Char('\n')).contains(QLatin1String("secret")));
    }
}

TEST_F(LocalPanelTest, TheSettingsDialogEditsTheServerFieldsAndHasNoPasswordField)
{
    DatabaseConfig stored;
    stored.host = QStringLiteral("db.example");
    stored.port = 5433;
    stored.database = QStringLiteral("libs");
    stored.user = QStringLiteral("lab");
    stored.rig = QStringLiteral("机台 A");
    DatabaseSettingsDialog dialog(stored);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("数据库设置"));
    EXPECT_EQ(dialog.config(), stored);
    for (const QLineEdit *field : dialog.findChildren<QLineEdit *>())
        EXPECT_NE(field->echoMode(), QLineEdit::Password) << field->objectName().toStdString();

    dialog.findChild<QLineEdit *>(QStringLiteral("le_database_host"))->setText(QStringLiteral(" other.example "));
    dialog.findChild<QSpinBox *>(QStringLiteral("sb_database_port"))->setValue(6000);
    dialog.findChild<QLineEdit *>(QStringLiteral("le_database_rig"))->setText(QStringLiteral("B"));
    DatabaseConfig expected = stored;
    expected.host = QStringLiteral("other.example");
    expected.port = 6000;
    expected.rig = QStringLiteral("B");
    EXPECT_EQ(dialog.config(), expected);
}

class DatabasePanelTest : public ServerTest
{
public:
    QString settingsPath() const { return workPath(QStringLiteral("settings.ini")); }

    static void fillAndAcceptSettingsDialog(const DatabaseConfig &config)
    {
        QTimer::singleShot(0, [config] {
            auto *dialog = qobject_cast<DatabaseSettingsDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            dialog->findChild<QLineEdit *>(QStringLiteral("le_database_host"))->setText(config.host);
            dialog->findChild<QSpinBox *>(QStringLiteral("sb_database_port"))->setValue(config.port);
            dialog->findChild<QLineEdit *>(QStringLiteral("le_database_name"))->setText(config.database);
            dialog->findChild<QLineEdit *>(QStringLiteral("le_database_user"))->setText(config.user);
            dialog->findChild<QLineEdit *>(QStringLiteral("le_database_rig"))->setText(config.rig);
            dialog->accept();
        });
    }
};

TEST_F(DatabasePanelTest, AServerStoppedMidRunLeavesTheRunLocalAndShowsItUntilItIsUploaded)
{
    ScopedVariable url(DatabaseConfig::URL_VARIABLE, m_cluster.url(QLatin1String(DATABASE_NAME), QStringLiteral("rig-A")).toUtf8());
    ASSERT_TRUE(SqliteUtil::createConnection(QLatin1String(DATABASE)));
    MessageBoxAnswerer answerer;
    QSettings settings(settingsPath(), QSettings::IniFormat);
    QWidget window;
    DatabasePanel panel(&window, &settings);
    ASSERT_NE(panel.service(), nullptr);
    EXPECT_EQ(panel.databaseLabel()->text(),
              QStringLiteral("数据库：%1（机台 rig-A）").arg(server().describe()));
    EXPECT_TRUE(panel.databaseLabel()->toolTip().contains(QLatin1String("SQL/1208_02_duvadar.db")));
    EXPECT_FALSE(panel.databaseLabel()->isHidden());

    const qint64 run = startLocalRun(5);
    acquire(run, 1, 10.0);
    acquire(run, 2, 20.0);
    QTRY_COMPARE_WITH_TIMEOUT(pollCount(QStringLiteral("SELECT COUNT(*) FROM spectrometer")), 2, UPLOAD_WAIT_MS);
    checkDb().close(); // the test's own connection must not outlive the server

    QString error;
    ASSERT_TRUE(m_cluster.stop("immediate", &error)) << error.toStdString();
    for (int i = 3; i <= 5; ++i)
        EXPECT_GT(acquire(run, i, 10.0 * i), 0); // the run goes on into the local file
    ASSERT_TRUE(answerer.waitForBoxes(1, UPLOAD_WAIT_MS));
    const AnsweredBox lost = answerer.boxes().first();
    EXPECT_EQ(lost.title, QStringLiteral("数据库服务器不可用"));
    EXPECT_TRUE(lost.text.contains(m_cluster.socketDir())) << lost.text.toStdString();
    QTRY_VERIFY_WITH_TIMEOUT(!panel.unsyncedLabel()->isHidden(), UPLOAD_WAIT_MS);
    EXPECT_EQ(panel.unsyncedLabel()->text(), QStringLiteral("未同步 1 个测量"));

    ASSERT_TRUE(m_cluster.start(&error)) << error.toStdString();
    QTRY_VERIFY_WITH_TIMEOUT(panel.unsyncedLabel()->isHidden(), UPLOAD_WAIT_MS);
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM spectrometer")), 5);
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM measure")), 1);
    EXPECT_EQ(answerer.boxes().size(), 1);
}

TEST_F(DatabasePanelTest, TheDialogPutsTheServerInTheSettingsWithoutAPasswordAndThePanelWritesThere)
{
    ScopedVariable url(DatabaseConfig::URL_VARIABLE, QByteArray());
    ASSERT_TRUE(SqliteUtil::createConnection(QLatin1String(DATABASE)));
    QSettings settings(settingsPath(), QSettings::IniFormat);
    QWidget window;
    DatabasePanel panel(&window, &settings);
    EXPECT_EQ(panel.service(), nullptr);
    EXPECT_TRUE(panel.settingsAction()->isEnabled());

    fillAndAcceptSettingsDialog(server(QStringLiteral("rig-B")));
    panel.settingsAction()->trigger();
    EXPECT_EQ(DatabaseConfig::fromSettings(settings), server(QStringLiteral("rig-B")));
    for (const QString &key : settings.allKeys())
        EXPECT_FALSE(key.contains(QLatin1String("pass"), Qt::CaseInsensitive)) << key.toStdString();
    ASSERT_NE(panel.service(), nullptr);
    EXPECT_TRUE(panel.databaseLabel()->text().contains(QLatin1String("rig-B")));

    const qint64 run = startLocalRun();
    acquire(run, 1, 10.0);
    QTRY_COMPARE_WITH_TIMEOUT(pollCount(QStringLiteral("SELECT COUNT(*) FROM run_source WHERE rig = 'rig-B'")), 1,
                              UPLOAD_WAIT_MS);

    panel.setIdle(false);
    EXPECT_FALSE(panel.settingsAction()->isEnabled());
}

TEST_F(DatabasePanelTest, ThePasswordComesFromLibpqsFileAndNeverReachesTheLogOrABox)
{
    const QString password = QStringLiteral("pw-%1-Ω").arg(QCoreApplication::applicationPid());
    QString error;
    ASSERT_TRUE(m_cluster.addPasswordUser(QStringLiteral("guarded"), password, QLatin1String(DATABASE_NAME), &error))
        << error.toStdString();
    ASSERT_TRUE(SqliteUtil::createConnection(QLatin1String(DATABASE)));
    const qint64 run = startLocalRun();
    acquire(run, 1, 10.0);

    struct Case
    {
        QString fileHolds;
        bool accepted;
    };
    const Case cases[] = {{QStringLiteral("not-") + password, false}, {password, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.accepted ? "right password" : "wrong password");
        const QString passFile = workPath(QStringLiteral("pgpass"));
        ASSERT_TRUE(writeFile(passFile, QStringLiteral("*:*:*:guarded:%1\n").arg(c.fileHolds).toUtf8()));
        QFile::setPermissions(passFile, QFile::ReadOwner | QFile::WriteOwner);
        ScopedVariable passVariable("PGPASSFILE", passFile.toUtf8());
        DatabaseConfig config = server();
        config.user = QStringLiteral("guarded");
        QSettings settings(settingsPath(), QSettings::IniFormat);
        config.toSettings(settings);
        ScopedVariable url(DatabaseConfig::URL_VARIABLE, QByteArray());

        MessageBoxAnswerer answerer;
        QWidget window;
        DatabasePanel panel(&window, &settings);
        if (c.accepted) {
            QTRY_COMPARE_WITH_TIMEOUT(pollCount(QStringLiteral("SELECT COUNT(*) FROM spectrometer")), 1,
                                      UPLOAD_WAIT_MS);
            EXPECT_TRUE(answerer.boxes().isEmpty());
        } else {
            ASSERT_TRUE(answerer.waitForBoxes(1, UPLOAD_WAIT_MS));
            const AnsweredBox box = answerer.boxes().first();
            EXPECT_EQ(box.title, QStringLiteral("数据库服务器不可用"));
            EXPECT_TRUE(box.text.contains(m_cluster.socketDir())) << box.text.toStdString();
            EXPECT_TRUE(box.text.contains(QLatin1String("password authentication failed"))) << box.text.toStdString();
            EXPECT_FALSE(box.text.contains(password));
        }
        const QStringList lines = logLines();
        EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(c.fileHolds));
        for (const QString &key : settings.allKeys())
            EXPECT_FALSE(settings.value(key).toString().contains(password)) << key.toStdString();
    }
}

} // namespace
