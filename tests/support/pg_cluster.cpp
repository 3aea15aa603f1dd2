#include "pg_cluster.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>

#include <unistd.h>

namespace {

constexpr const char *SERVER_USER = "nobody";

bool asRoot()
{
    return ::geteuid() == 0;
}

QString binDir()
{
    const QString fromEnvironment = qEnvironmentVariable("ORADEL_PG_BINDIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // Debian keeps the server programs out of PATH, one folder per major version.
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    std::sort(found.begin(), found.end(), [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &version : found) {
        const QString dir = versions.filePath(version + QStringLiteral("/bin"));
        if (QFileInfo(dir + QStringLiteral("/initdb")).isExecutable())
            return dir;
    }
    const QString initdb = QStandardPaths::findExecutable(QStringLiteral("initdb"));
    return initdb.isEmpty() ? QString() : QFileInfo(initdb).path();
}

QString tool(const char *name)
{
    return binDir() + QLatin1Char('/') + QLatin1String(name);
}

} // namespace

PgCluster::PgCluster()
    : m_dir(QDir::tempPath() + QStringLiteral("/oradel-pg-XXXXXX"))
{
}

PgCluster::~PgCluster()
{
    if (m_running)
        stop("immediate", nullptr);
}

QString PgCluster::missingPrerequisite()
{
    if (binDir().isEmpty())
        return QStringLiteral("PostgreSQL's server programs (initdb, pg_ctl) were not found; scripts/install-deps.sh "
                              "installs postgresql-15");
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        return QStringLiteral("Qt's PostgreSQL driver (QPSQL) is missing; scripts/install-deps.sh installs "
                              "libqt5sql5-psql");
    return QString();
}

bool PgCluster::required()
{
    return !qEnvironmentVariableIsEmpty("ORADEL_REQUIRE_POSTGRESQL");
}

bool PgCluster::run(const QString &program, const QStringList &arguments, QString *error, QString *output,
                    bool asServerUser, const QByteArray &input)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (asServerUser && asRoot())
        process.start(QStringLiteral("runuser"),
                      QStringList{QStringLiteral("-u"), QLatin1String(SERVER_USER), QStringLiteral("--"), program}
                          + arguments);
    else
        process.start(program, arguments);
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(120000);
    const QString text = QString::fromLocal8Bit(process.readAll());
    if (output)
        *output = text;
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    if (error)
        *error = QStringLiteral("%1 %2 failed: %3").arg(program, arguments.join(QLatin1Char(' ')), text);
    return false;
}

bool PgCluster::makeTemplate(const QString &templateDir, QString *error)
{
    // initdb writes as the server's user, so into a folder of its own, then the result is moved.
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/oradel-pginit-XXXXXX"));
    if (!scratch.isValid())
        return false;
    if (asRoot() && !run(QStringLiteral("chown"), {QLatin1String(SERVER_USER), scratch.path()}, error, nullptr, false))
        return false;
    const QString data = scratch.path() + QStringLiteral("/data");
    if (!run(tool("initdb"),
             {QStringLiteral("-D"), data, QStringLiteral("-U"), QLatin1String(USER), QStringLiteral("--auth=trust"),
              QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C"), QStringLiteral("--no-sync")},
             error))
        return false;
    const QString partial = templateDir + QStringLiteral(".partial");
    QDir(partial).removeRecursively();
    return run(QStringLiteral("cp"), {QStringLiteral("-a"), data, partial}, error, nullptr, false)
           && QDir().rename(partial, templateDir);
}

bool PgCluster::start(QString *error)
{
    if (!m_dir.isValid()) {
        if (error)
            *error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString data = m_dir.filePath(QStringLiteral("data"));
    if (!QFileInfo::exists(data + QStringLiteral("/PG_VERSION"))) {
        const QString templateDir = QStringLiteral(ORADEL_PG_TEMPLATE_DIR);
        {
            QLockFile lock(templateDir + QStringLiteral(".lock"));
            lock.setStaleLockTime(0);
            if (!lock.tryLock(180000)) {
                if (error)
                    *error = QStringLiteral("the cluster template is locked");
                return false;
            }
            if (!QFileInfo::exists(templateDir + QStringLiteral("/PG_VERSION")) && !makeTemplate(templateDir, error))
                return false;
            if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), templateDir, data}, error, nullptr, false))
                return false;
        }
        QFile conf(data + QStringLiteral("/postgresql.conf"));
        if (!conf.open(QIODevice::Append | QIODevice::Text))
            return false;
        QTextStream(&conf) << "listen_addresses = ''\n"
                           << "unix_socket_directories = '" << m_dir.path() << "'\n"
                           << "port = " << PORT << "\n"
                           << "fsync = off\n";
        conf.close();
        if (asRoot()
            && (!run(QStringLiteral("chown"), {QStringLiteral("-R"), QLatin1String(SERVER_USER), m_dir.path()}, error,
                     nullptr, false)
                || !run(QStringLiteral("chmod"), {QStringLiteral("0700"), data}, error, nullptr, false)))
            return false;
    }
    if (!run(tool("pg_ctl"),
             {QStringLiteral("-D"), data, QStringLiteral("-l"), m_dir.filePath(QStringLiteral("server.log")),
              QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")},
             error))
        return false;
    m_running = true;
    return true;
}

bool PgCluster::stop(const char *mode, QString *error)
{
    const bool stopped = run(tool("pg_ctl"),
                             {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-m"),
                              QLatin1String(mode), QStringLiteral("-w"), QStringLiteral("stop")},
                             error);
    if (stopped)
        m_running = false;
    return stopped;
}

bool PgCluster::psql(const QString &database, const QString &sql, QString *error, QString *output)
{
    return run(tool("psql"),
               {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
                QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), m_dir.path(),
                QStringLiteral("-p"), QString::number(PORT), QStringLiteral("-U"), QLatin1String(USER),
                QStringLiteral("-d"), database, QStringLiteral("-f"), QStringLiteral("-")},
               error, output, false, sql.toUtf8());
}

bool PgCluster::createDatabase(const QString &name, QString *error)
{
    return psql(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE \"%1\"").arg(name), error);
}

bool PgCluster::addPasswordUser(const QString &name, const QString &password, const QString &database,
                                QString *error)
{
    const QString data = m_dir.filePath(QStringLiteral("data"));
    QFile hba(data + QStringLiteral("/pg_hba.conf"));
    if (!hba.open(QIODevice::ReadOnly))
        return false;
    const QByteArray rest = hba.readAll();
    hba.close();
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The first matching line wins: this role never gets the cluster's trust.
    hba.write(QStringLiteral("local all %1 scram-sha-256\n").arg(name).toUtf8() + rest);
    hba.close();
    QString quoted = password;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return psql(QStringLiteral("postgres"),
                QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD '%2';\nALTER DATABASE \"%3\" OWNER TO \"%1\";\n")
                    .arg(name, quoted, database),
                error)
           && run(tool("pg_ctl"), {QStringLiteral("-D"), data, QStringLiteral("reload")}, error);
}

oradel::storage::DatabaseConfig PgCluster::config(const QString &database, const QString &rig) const
{
    oradel::storage::DatabaseConfig config;
    config.host = m_dir.path();
    config.port = PORT;
    config.database = database;
    config.user = QLatin1String(USER);
    config.rig = rig;
    return config;
}

QString PgCluster::url(const QString &database, const QString &rig) const
{
    // Concatenated: the encoded folder's "%2F" would be taken for a QString::arg placeholder.
    return QStringLiteral("postgresql://") + QLatin1String(USER) + QLatin1Char('@')
           + QString::fromLatin1(QUrl::toPercentEncoding(m_dir.path())) + QLatin1Char(':') + QString::number(PORT)
           + QLatin1Char('/') + database + QStringLiteral("?rig=") + QString::fromLatin1(QUrl::toPercentEncoding(rig));
}
