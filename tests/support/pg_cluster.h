#pragma once

// A throw-away PostgreSQL cluster for the server tests: its own data folder under a temporary
// folder, a Unix socket in that folder and no TCP at all, so the tests talk to nothing else.
// The data folder is copied from a template made once per build (initdb is slow); the server
// runs as an unprivileged user ("nobody") when the tests run as root, which PostgreSQL refuses.

#include "databaseconfig.h"

#include <QString>
#include <QTemporaryDir>

class PgCluster
{
public:
    static constexpr const char *USER = "oradel";
    static constexpr int PORT = 5432; // only names the socket file: there is no TCP listener

    PgCluster();
    ~PgCluster(); // stops the server at once and removes the folder
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // Why the server tests cannot run here (binaries or Qt's driver missing); empty when they can.
    static QString missingPrerequisite();
    // Whether a missing prerequisite is a failure rather than a reason to skip (set where the
    // scripts install PostgreSQL, as in CI).
    static bool required();

    bool start(QString *error);
    // "fast" ends connections cleanly; "immediate" is a crash as far as clients can tell.
    bool stop(const char *mode, QString *error);
    bool isRunning() const { return m_running; }

    bool createDatabase(const QString &name, QString *error);
    // A role that must give its password (SCRAM) to connect through the socket, owner of the
    // database; everyone else connects without one. The password goes to psql on its standard
    // input, never on a command line.
    bool addPasswordUser(const QString &name, const QString &password, const QString &database, QString *error);
    // Runs SQL through psql as the cluster's superuser; false with psql's output on failure.
    bool psql(const QString &database, const QString &sql, QString *error, QString *output = nullptr);

    QString socketDir() const { return m_dir.path(); }
    oradel::storage::DatabaseConfig config(const QString &database, const QString &rig) const;
    // The same as a URL, host given as the socket folder.
    QString url(const QString &database, const QString &rig) const;

private:
    bool run(const QString &program, const QStringList &arguments, QString *error, QString *output = nullptr,
             bool asServerUser = true, const QByteArray &input = QByteArray());
    bool makeTemplate(const QString &templateDir, QString *error);

    QTemporaryDir m_dir;
    bool m_running = false;
};
