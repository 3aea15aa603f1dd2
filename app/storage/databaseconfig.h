#pragma once

#include <QString>

#include <optional>

class QSettings;

namespace oradel::storage {

// Where the measurements go besides the local SQLite file: a PostgreSQL server of the lab, or
// nowhere. The password is never part of it: libpq finds it in its own password or service
// file (~/.pgpass, PGPASSFILE, pg_service.conf), so it never reaches the settings, the log or
// a command line.
struct DatabaseConfig
{
    // Overrides the settings for scripts and tests:
    // postgresql://user@host:port/database?rig=NAME (host may be a socket folder, percent-encoded
    // or given as ?host=/path, as libpq reads such URLs).
    static constexpr const char *URL_VARIABLE = "ORADEL_DATABASE_URL";
    static constexpr int DEFAULT_PORT = 5432;

    QString host;
    int port = DEFAULT_PORT;
    QString database;
    QString user;
    QString rig;
    QString service; // a pg_service.conf entry that supplies what the fields leave empty

    // No server configured: the local SQLite file alone, as always.
    bool isServer() const { return !host.isEmpty() || !service.isEmpty(); }

    // The server as the window and the log name it: user@host:port/database, never a password.
    QString describe() const;

    // Reads a URL; nullopt with the reason in error when it is malformed or carries a password.
    static std::optional<DatabaseConfig> fromUrl(const QString &url, QString *error);

    // What the dialog stored; an empty configuration when nothing was.
    static DatabaseConfig fromSettings(const QSettings &settings);
    // Stores the fields the dialog edits; an empty host removes the server.
    void toSettings(QSettings &settings) const;

    // The URL variable when it is set, else the settings. A URL that is refused yields the local
    // file alone and the reason in error, so a script never writes to a server it did not name.
    static DatabaseConfig resolve(const QSettings &settings, QString *error);

    bool operator==(const DatabaseConfig &other) const;
    bool operator!=(const DatabaseConfig &other) const { return !(*this == other); }
};

} // namespace oradel::storage
