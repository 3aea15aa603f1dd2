/*
 * Works out which PostgreSQL server, if any, the measurements also go to, and converts that choice
 * between a URL, stored settings and a label. resolve ties it together: a non-empty environment
 * variable goes through fromUrl, otherwise fromSettings reads what toSettings stored. fromUrl
 * gives up at the first thing it cannot accept, while fromSettings reports nothing and replaces a
 * bad port. A result whose isServer is false stands for the local file alone.
 */
#include "databaseconfig.h"

#include <QSettings>
#include <QUrl>
#include <QUrlQuery>

namespace oradel::storage {

namespace {

// The keys share the group "database", which toSettings deletes as a whole; a key outside it would
// survive the removal of the server.
const QString KEY_HOST = QStringLiteral("database/host");
const QString KEY_PORT = QStringLiteral("database/port");
const QString KEY_NAME = QStringLiteral("database/name");
const QString KEY_USER = QStringLiteral("database/user");
const QString KEY_RIG = QStringLiteral("database/rig");
const QString KEY_SERVICE = QStringLiteral("database/service");

// Applied to pieces already cut apart, so an encoded separator stays data: %2Ftmp becomes /tmp
// without being taken for the start of the path. A plus sign is left as it is.
QString decoded(const QString &text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

// error may be null. fromUrl ignores the result and returns nullopt itself after each call.
bool refuse(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// Writes port only on success, so a refused text leaves the caller's value alone. Empty text fails
// in toInt, hence a host followed by a bare colon is refused, as are 0 and 65536.
bool parsePort(const QString &text, int *port)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

} // namespace

// A configuration holding only the service "lab" shows service=lab in place of the host, no port,
// and nothing after the slash.
QString DatabaseConfig::describe() const
{
    if (!isServer())
        return QString();
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += user + QLatin1Char('@');
    text += host.isEmpty() ? QStringLiteral("service=%1").arg(service) : host;
    if (!host.isEmpty())
        text += QLatin1Char(':') + QString::number(port);
    text += QLatin1Char('/') + database;
    return text;
}

// Cuts the text from the outside in and decodes each piece after its cut. After the scheme,
// rigpc@db:5433/libs?rig=A gives the query rig=A, the database libs, the user rigpc, the port 5433
// and the host db.
std::optional<DatabaseConfig> DatabaseConfig::fromUrl(const QString &url, QString *error)
{
    // Parsed by hand: QUrl refuses a socket folder as host, which libpq accepts percent-encoded.
    QString rest = url.trimmed();
    const QString schemes[] = {QStringLiteral("postgresql://"), QStringLiteral("postgres://")};
    bool schemeFound = false;
    for (const QString &scheme : schemes) {
        if (rest.startsWith(scheme, Qt::CaseInsensitive)) {
            rest = rest.mid(scheme.size());
            schemeFound = true;
            break;
        }
    }
    if (!schemeFound) {
        refuse(error, QStringLiteral("%1 must start with postgresql://").arg(QLatin1String(URL_VARIABLE)));
        return std::nullopt;
    }

    DatabaseConfig config;
    QString query;
    // The query goes before the search for the path, because a value such as host=/tmp brings a
    // slash of its own.
    const int queryAt = rest.indexOf(QLatin1Char('?'));
    if (queryAt >= 0) {
        query = rest.mid(queryAt + 1);
        rest.truncate(queryAt);
    }
    const int pathAt = rest.indexOf(QLatin1Char('/'));
    QString authority = pathAt >= 0 ? rest.left(pathAt) : rest;
    config.database = pathAt >= 0 ? decoded(rest.mid(pathAt + 1)) : QString();

    const int userAt = authority.lastIndexOf(QLatin1Char('@'));
    if (userAt >= 0) {
        const QString userInfo = authority.left(userAt);
        authority = authority.mid(userAt + 1);
        // Tested on the text before decoding, where a plain colon separates user and password.
        if (userInfo.contains(QLatin1Char(':'))) {
            refuse(error, QStringLiteral("%1 holds a password; passwords belong in ~/.pgpass, PGPASSFILE or "
                                         "pg_service.conf, never in the URL")
                              .arg(QLatin1String(URL_VARIABLE)));
            return std::nullopt;
        }
        config.user = decoded(userInfo);
    }
    const int portAt = authority.lastIndexOf(QLatin1Char(':'));
    if (portAt >= 0 && !authority.startsWith(QLatin1Char('['))) {
        if (!parsePort(authority.mid(portAt + 1), &config.port)) {
            refuse(error, QStringLiteral("%1: the port is no number from 1 to 65535").arg(QLatin1String(URL_VARIABLE)));
            return std::nullopt;
        }
        authority.truncate(portAt);
    }
    config.host = decoded(authority);

    // Parameters overwrite what the authority and path gave, and of a repeated key the last one
    // counts. A key without an equals sign gets an empty value, which for port means a refusal.
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const int equals = pair.indexOf(QLatin1Char('='));
        const QString key = decoded(pair.left(equals < 0 ? pair.size() : equals));
        const QString value = equals < 0 ? QString() : decoded(pair.mid(equals + 1));
        if (key == QLatin1String("rig")) {
            config.rig = value;
        } else if (key == QLatin1String("host")) {
            config.host = value;
        } else if (key == QLatin1String("user")) {
            config.user = value;
        } else if (key == QLatin1String("dbname")) {
            config.database = value;
        } else if (key == QLatin1String("service")) {
            config.service = value;
        } else if (key == QLatin1String("port")) {
            if (!parsePort(value, &config.port)) {
                refuse(error,
                       QStringLiteral("%1: the port is no number from 1 to 65535").arg(QLatin1String(URL_VARIABLE)));
                return std::nullopt;
            }
        } else if (key == QLatin1String("password")) {
            refuse(error, QStringLiteral("%1 holds a password; passwords belong in ~/.pgpass, PGPASSFILE or "
                                         "pg_service.conf, never in the URL")
                              .arg(QLatin1String(URL_VARIABLE)));
            return std::nullopt;
        } else {
            // A misspelt key would otherwise be dropped silently. Other libpq parameters, such as
            // sslmode, end here too.
            refuse(error, QStringLiteral("%1: unknown parameter \"%2\"").arg(QLatin1String(URL_VARIABLE), key));
            return std::nullopt;
        }
    }
    // Checked after the parameters, since host or service may arrive there.
    if (!config.isServer()) {
        refuse(error, QStringLiteral("%1 names no host").arg(QLatin1String(URL_VARIABLE)));
        return std::nullopt;
    }
    // A service entry can supply the database name, so an empty one is accepted when a service is
    // given.
    if (config.database.isEmpty() && config.service.isEmpty()) {
        refuse(error, QStringLiteral("%1 names no database").arg(QLatin1String(URL_VARIABLE)));
        return std::nullopt;
    }
    if (error)
        error->clear();
    return config;
}

DatabaseConfig DatabaseConfig::fromSettings(const QSettings &settings)
{
    DatabaseConfig config;
    config.host = settings.value(KEY_HOST).toString();
    config.port = settings.value(KEY_PORT, DEFAULT_PORT).toInt();
    // toInt yields 0 for text that is no number, so this range test catches that as well.
    if (config.port < 1 || config.port > 65535)
        config.port = DEFAULT_PORT;
    config.database = settings.value(KEY_NAME).toString();
    config.user = settings.value(KEY_USER).toString();
    config.rig = settings.value(KEY_RIG).toString();
    config.service = settings.value(KEY_SERVICE).toString();
    return config;
}

void DatabaseConfig::toSettings(QSettings &settings) const
{
    // Removing the group also drops the stored rig, user and database name.
    if (!isServer()) {
        settings.remove(QStringLiteral("database"));
        return;
    }
    settings.setValue(KEY_HOST, host);
    settings.setValue(KEY_PORT, port);
    settings.setValue(KEY_NAME, database);
    settings.setValue(KEY_USER, user);
    settings.setValue(KEY_RIG, rig);
    if (service.isEmpty())
        settings.remove(KEY_SERVICE);
    else
        settings.setValue(KEY_SERVICE, service);
}

DatabaseConfig DatabaseConfig::resolve(const QSettings &settings, QString *error)
{
    // Cleared here because fromSettings never touches error, and an old message would read as a
    // refusal of the URL.
    if (error)
        error->clear();
    const QString url = qEnvironmentVariable(URL_VARIABLE);
    if (url.isEmpty())
        return fromSettings(settings);
    return fromUrl(url, error).value_or(DatabaseConfig());
}

// operator!= is built on this, so a field added to the struct must be compared here too, or a
// change to it goes unnoticed.
bool DatabaseConfig::operator==(const DatabaseConfig &other) const
{
    return host == other.host && port == other.port && database == other.database && user == other.user
           && rig == other.rig && service == other.service;
}

} // namespace oradel::storage
