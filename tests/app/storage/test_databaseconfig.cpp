#include "databaseconfig.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using oradel::storage::DatabaseConfig;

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

TEST(DatabaseConfig, UrlsAreReadAsLibpqReadsThem)
{
    struct Case
    {
        const char *url;
        const char *host;
        int port;
        const char *database;
        const char *user;
        const char *rig;
    };
    const Case cases[] = {
        {"postgresql://lab@db.example:5433/libs?rig=A", "db.example", 5433, "libs", "lab", "A"},
        {"postgres://lab@db.example/libs", "db.example", 5432, "libs", "lab", ""},
        {"postgresql://lab@%2Ftmp%2Fpg%20sock:6000/libs?rig=%E6%9C%BA%E5%8F%B0", "/tmp/pg sock", 6000, "libs", "lab",
         "机台"},
        {"postgresql:///libs?host=/run/postgresql&user=me&rig=B", "/run/postgresql", 5432, "libs", "me", "B"},
        {"postgresql://db.example/libs?port=5999&dbname=other", "db.example", 5999, "other", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        QString error = QStringLiteral("stale");
        const std::optional<DatabaseConfig> config = DatabaseConfig::fromUrl(QString::fromUtf8(c.url), &error);
        ASSERT_TRUE(config) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(config->host, QString::fromUtf8(c.host));
        EXPECT_EQ(config->port, c.port);
        EXPECT_EQ(config->database, QString::fromUtf8(c.database));
        EXPECT_EQ(config->user, QString::fromUtf8(c.user));
        EXPECT_EQ(config->rig, QString::fromUtf8(c.rig));
        EXPECT_TRUE(config->isServer());
        EXPECT_FALSE(config->describe().contains(QLatin1Char('?')));
    }
}

TEST(DatabaseConfig, UrlsWithAPasswordOrWithoutAServerAreRefusedWithTheReason)
{
    struct Case
    {
        const char *url;
        const char *reason;
    };
    const Case cases[] = {
        {"postgresql://lab:secret@db.example/libs", "password"},
        {"postgresql://lab:@db.example/libs", "password"},
        {"postgresql://lab@db.example/libs?password=secret", "password"},
        {"postgresql://lab@db.example:99999/libs", "port"},
        {"postgresql://lab@db.example:x/libs", "port"},
        {"postgresql://lab@/libs", "host"},
        {"postgresql://lab@db.example/", "database"},
        {"postgresql://lab@db.example/libs?sslmode=disable", "unknown parameter"},
        {"mysql://lab@db.example/libs", "postgresql://"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        QString error;
        EXPECT_FALSE(DatabaseConfig::fromUrl(QString::fromUtf8(c.url), &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String("secret"))) << error.toStdString();
    }
}

TEST(DatabaseConfig, SettingsHoldTheDialogsFieldsAndNoPassword)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    DatabaseConfig config;
    config.host = QStringLiteral("db.example");
    config.port = 5433;
    config.database = QStringLiteral("libs");
    config.user = QStringLiteral("lab");
    config.rig = QStringLiteral("机台 A");
    {
        QSettings settings(path, QSettings::IniFormat);
        config.toSettings(settings);
    }
    QSettings settings(path, QSettings::IniFormat);
    EXPECT_EQ(DatabaseConfig::fromSettings(settings), config);
    for (const QString &key : settings.allKeys())
        EXPECT_FALSE(key.contains(QLatin1String("pass"), Qt::CaseInsensitive)) << key.toStdString();

    // An empty host takes the server out again: the local file alone.
    DatabaseConfig().toSettings(settings);
    EXPECT_TRUE(settings.allKeys().isEmpty());
    EXPECT_FALSE(DatabaseConfig::fromSettings(settings).isServer());
}

TEST(DatabaseConfig, TheUrlVariableOverridesTheSettingsAndARefusedOneWritesLocallyOnly)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    DatabaseConfig stored;
    stored.host = QStringLiteral("settings.example");
    stored.database = QStringLiteral("libs");
    stored.toSettings(settings);

    QString error;
    {
        ScopedVariable unset(DatabaseConfig::URL_VARIABLE, QByteArray());
        EXPECT_EQ(DatabaseConfig::resolve(settings, &error), stored);
    }
    {
        ScopedVariable url(DatabaseConfig::URL_VARIABLE, "postgresql://lab@url.example/runs?rig=B");
        const DatabaseConfig resolved = DatabaseConfig::resolve(settings, &error);
        EXPECT_EQ(resolved.host, QStringLiteral("url.example"));
        EXPECT_EQ(resolved.rig, QStringLiteral("B"));
        EXPECT_TRUE(error.isEmpty());
    }
    {
        ScopedVariable url(DatabaseConfig::URL_VARIABLE, "postgresql://lab:secret@url.example/runs");
        const DatabaseConfig resolved = DatabaseConfig::resolve(settings, &error);
        EXPECT_FALSE(resolved.isServer());
        EXPECT_TRUE(error.contains(QLatin1String("password")));
    }
}

} // namespace
