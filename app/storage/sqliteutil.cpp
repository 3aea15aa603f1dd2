#include "sqliteutil.h"

#include "fileidentity.h"
#include "walcheckpointer.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlRecord>

#include <mutex>

using oradel::storage::FileIdentity;
using oradel::storage::WalCheckpointer;

QString SqliteUtil::m_strDatabase = QStringLiteral("SQL/1208_02_duvadar.db");
thread_local QString SqliteUtil::m_connectionName;
thread_local QSqlDatabase SqliteUtil::m_db;
thread_local QString SqliteUtil::m_lastError;
thread_local bool SqliteUtil::m_fileVanished = false;
thread_local std::optional<FileIdentity> SqliteUtil::m_fileOpened;
WalCheckpointer *SqliteUtil::m_checkpointer = nullptr;

namespace {

std::mutex commitObserverMutex; // guards commitObserver, set on the GUI thread, called by committers
std::function<void()> commitObserver;


// INTEGER columns give measure_id numeric affinity, so a run id bound as text still matches.
// No primary keys: a failed MAX query hands out repeated ids, and those rows must still be kept.
const char *const MEASUREMENT_SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS measure (measure_id INTEGER, collections_count INTEGER, "
    "delay_time INTEGER, integration_time INTEGER, rotation_angle INTEGER, current_angle INTEGER)",
    "CREATE TABLE IF NOT EXISTS spectrometer (spectrometer_id INTEGER, measure_id INTEGER, "
    "measure_index INTEGER, wavelength BLOB, intensity BLOB)",
    // Every acquisition asks for MAX(spectrometer_id) and every CSV file reads one run back;
    // without these both scan a table that only grows.
    "CREATE INDEX IF NOT EXISTS spectrometer_spectrometer_id ON spectrometer (spectrometer_id)",
    "CREATE INDEX IF NOT EXISTS spectrometer_measure_id ON spectrometer (measure_id)",
    "CREATE INDEX IF NOT EXISTS measure_measure_id ON measure (measure_id)",
    // The export after each angle reads one run's rows from a given spectrum row on; this
    // index finds them without visiting the run's earlier angles.
    "CREATE INDEX IF NOT EXISTS spectrometer_measure_id_spectrometer_id ON spectrometer (measure_id, spectrometer_id)",
    // Beside the spectrum rows, keyed by their spectrometer_id: when, where and from which
    // devices each acquisition came, and what each device delivered before stitching.
    "CREATE TABLE IF NOT EXISTS acquisition (spectrometer_id INTEGER, measure_id INTEGER, angle REAL, "
    "position INTEGER, started_at TEXT, finished_at TEXT, integration_time INTEGER, serials TEXT, "
    "saturated_serials TEXT, dark_subtracted INTEGER)",
    "CREATE TABLE IF NOT EXISTS raw_spectrum (spectrometer_id INTEGER, serial TEXT, wavelength BLOB, intensity BLOB)",
    "CREATE INDEX IF NOT EXISTS acquisition_spectrometer_id ON acquisition (spectrometer_id)",
    "CREATE INDEX IF NOT EXISTS acquisition_measure_id ON acquisition (measure_id)",
    "CREATE INDEX IF NOT EXISTS raw_spectrum_spectrometer_id ON raw_spectrum (spectrometer_id)",
    // Beside the run rows, keyed by their measure_id: the sample and note the operator gave,
    // and each spectrometer's calibration state as the run began.
    "CREATE TABLE IF NOT EXISTS run_note (measure_id INTEGER PRIMARY KEY, sample TEXT, note TEXT)",
    "CREATE TABLE IF NOT EXISTS run_spectrometer (measure_id INTEGER, serial TEXT, calibration TEXT)",
    "CREATE INDEX IF NOT EXISTS run_spectrometer_measure_id ON run_spectrometer (measure_id)",
};

// Columns that came after their table: a file written before them gains them when it is opened,
// its older rows reading NULL there (not recorded), so older files keep working.
struct AddedColumn
{
    const char *table;
    const char *column;
    const char *type;
};
const AddedColumn ADDED_COLUMNS[] = {
    {"acquisition", "saturated_serials", "TEXT"},
    {"acquisition", "dark_subtracted", "INTEGER"},
};

// Write-ahead logging: one sync per committed transaction instead of several per statement,
// and readers (the run browser) never block the writer. FULL syncs the log at every commit,
// so a row reported stored also survives a crash of the machine, not only of the program.
const char *const CONNECTION_SETTINGS[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=FULL",
};

// SQLite's default: the committing connection copies the log into the database file once the
// log holds this many pages.
constexpr int AUTOMATIC_CHECKPOINT_PAGES = 1000;

QString automaticCheckpointSetting(bool automatic)
{
    return QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(automatic ? AUTOMATIC_CHECKPOINT_PAGES : 0);
}

bool prepareAndExecute(QSqlQuery &query, const QString &sql, const QList<QVariant> &params,
                       bool forwardOnly, QString *error = nullptr)
{
    // A failed prepare keeps its own error text; executing after it would replace that text.
    if (query.prepare(sql)) {
        if (forwardOnly)
            query.setForwardOnly(true);
        for (int i = 0; i < params.size(); ++i)
            query.bindValue(i, params.at(i), QSql::In);
        if (query.exec())
            return true;
    }
    qDebug() << "查询执行失败！" << query.lastError().text() << "SQL：" << sql;
    if (error)
        *error = query.lastError().text();
    return false;
}

} // namespace

bool SqliteUtil::createConnection(const QString &databaseName)
{
    const QString connectionName =
        m_connectionName.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : m_connectionName;
    if (QSqlDatabase::contains(connectionName))
        m_db = QSqlDatabase::database(connectionName, true);
    else
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);

    // SQLite creates a missing file but not its folder; on a fresh machine the first run
    // would otherwise be lost.
    QDir().mkpath(QFileInfo(databaseName).path());

    m_db.setDatabaseName(databaseName);
    // Qt's default would hold the GUI thread for 5 s on every statement against a locked file.
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BUSY_TIMEOUT_MS));
    const bool opened = m_db.open();
    if (opened) {
        qDebug() << "数据库连接成功：" << databaseName;
        // A file that cannot take the schema (locked past the busy timeout, read-only) would
        // only fail every later statement the same way, each after its own wait.
        if (!createMissingTables()) {
            m_db.close();
            qDebug() << "打开数据库失败！" << m_lastError;
            return false;
        }
        // The schema's statements have created the file when it was missing.
        m_fileOpened = FileIdentity::of(databaseName);
    } else {
        m_lastError = m_db.lastError().text();
        qDebug() << "打开数据库失败！" << m_lastError;
    }
    return opened;
}

bool SqliteUtil::createMissingTables()
{
    // A file another program holds locked fails every statement after its own busy wait:
    // give up at the first. Other failures (a read-only file) leave reading possible.
    const auto lockedOut = [](const QSqlQuery &query) {
        const QString code = query.lastError().nativeErrorCode();
        return code == QLatin1String("5") || code == QLatin1String("6"); // SQLITE_BUSY, SQLITE_LOCKED
    };
    for (const char *statement : CONNECTION_SETTINGS) {
        QSqlQuery query(m_db);
        if (!prepareAndExecute(query, QString::fromUtf8(statement), {}, false, &m_lastError) && lockedOut(query))
            return false;
    }
    if (m_checkpointer) {
        QSqlQuery query(m_db);
        prepareAndExecute(query, automaticCheckpointSetting(false), {}, false, &m_lastError);
    }
    for (const char *statement : MEASUREMENT_SCHEMA) {
        QSqlQuery query(m_db);
        if (!prepareAndExecute(query, QString::fromUtf8(statement), {}, false, &m_lastError) && lockedOut(query))
            return false;
    }
    for (const AddedColumn &added : ADDED_COLUMNS) {
        const QString table = QString::fromLatin1(added.table);
        if (m_db.record(table).isEmpty() || m_db.record(table).contains(QString::fromLatin1(added.column)))
            continue;
        QSqlQuery query(m_db);
        const QString statement = QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                                      .arg(table, QString::fromLatin1(added.column), QString::fromLatin1(added.type));
        if (!prepareAndExecute(query, statement, {}, false, &m_lastError) && lockedOut(query))
            return false;
    }
    m_lastError.clear();
    return true;
}

bool SqliteUtil::ensureOpen(const char *connectionFailureText)
{
    m_lastError.clear();
    m_fileVanished = false;
    if (m_db.isOpen() || createConnection(m_strDatabase))
        return true;
    if (m_lastError.isEmpty())
        m_lastError = m_db.lastError().text();
    qDebug() << connectionFailureText << m_lastError;
    return false;
}

bool SqliteUtil::Execute(const QString &sql, QList<QVariant> params)
{
    if (!ensureOpen("在Execute中创建数据库连接失败！"))
        return false;
    QSqlQuery query(m_db);
    return prepareAndExecute(query, sql, params, false, &m_lastError);
}

int SqliteUtil::ExecuteInt(const QString &sql)
{
    if (!ensureOpen("在ExecuteInt中创建数据库连接失败！"))
        return -1;
    QSqlQuery query(m_db);
    if (!prepareAndExecute(query, sql, {}, false, &m_lastError))
        return -1;
    if (!query.next()) {
        qDebug() << "查询执行失败！未找到记录！" << sql;
        m_lastError = query.lastError().isValid() ? query.lastError().text() : QStringLiteral("no row");
        return -1;
    }
    return query.value(0).toInt();
}

QSqlQuery SqliteUtil::ExecuteSqlQuery(const QString &sql, QList<QVariant> params)
{
    if (!ensureOpen("在ExecuteSqlQuery中创建数据库连接失败！"))
        return QSqlQuery(QString(), QSqlDatabase());
    QSqlQuery query(m_db);
    prepareAndExecute(query, sql, params, true, &m_lastError);
    return query;
}

bool SqliteUtil::beginTransaction()
{
    // Rows of a transaction begun in a file no longer at the path would be lost with it; what
    // was written there before is already lost, and the caller must hear of it.
    m_fileVanished = false;
    if (refuseVanishedFile())
        return false;
    return Execute(QStringLiteral("BEGIN IMMEDIATE"), {});
}

bool SqliteUtil::refuseVanishedFile()
{
    if (!m_db.isOpen() || databaseFileIsTheOneOpened())
        return false;
    // The connection stays open: what it holds can still be read (the angle's CSV file), and
    // only a new run, which has nothing there yet, opens the file now at the path.
    const QString path = m_db.databaseName();
    rollbackTransaction();
    m_lastError = QStringLiteral("%1: the database file was deleted or replaced while it was open").arg(path);
    m_fileVanished = true;
    qDebug().noquote() << QStringLiteral("数据库文件已被删除或替换：%1").arg(path);
    return true;
}

void SqliteUtil::reopenIfVanished()
{
    if (m_db.isOpen() && !databaseFileIsTheOneOpened()) {
        qDebug().noquote() << QStringLiteral("数据库文件已被删除或替换，重新打开：%1").arg(m_db.databaseName());
        m_db.close();
    }
}

bool SqliteUtil::commitTransaction()
{
    // A commit into a file no longer at the path would be reported stored and be lost.
    if (refuseVanishedFile())
        return false;
    if (Execute(QStringLiteral("COMMIT"), {})) {
        if (m_checkpointer)
            m_checkpointer->committed(m_db.databaseName());
        std::lock_guard<std::mutex> lock(commitObserverMutex);
        if (commitObserver)
            commitObserver();
        return true;
    }
    // A commit that failed can leave the transaction open; the next one must start clean.
    const QString reason = m_lastError;
    rollbackTransaction();
    m_lastError = reason;
    return false;
}

void SqliteUtil::rollbackTransaction()
{
    if (!m_db.isOpen())
        return;
    // Nothing to roll back when SQLite already did (some errors end the transaction).
    QSqlQuery query(m_db);
    query.exec(QStringLiteral("ROLLBACK"));
}

QString SqliteUtil::lastError()
{
    return m_lastError;
}

QString SqliteUtil::databasePath()
{
    return m_strDatabase;
}

bool SqliteUtil::databaseFileIsTheOneOpened()
{
    if (!m_db.isOpen())
        return true;
    const std::optional<FileIdentity> now = FileIdentity::of(m_db.databaseName());
    return now && m_fileOpened && now->sameFile(*m_fileOpened);
}

bool SqliteUtil::databaseFileVanished()
{
    return m_fileVanished;
}

void SqliteUtil::setCheckpointer(WalCheckpointer *checkpointer)
{
    m_checkpointer = checkpointer;
    if (!m_db.isOpen())
        return; // the next connection takes the setting when it opens
    QSqlQuery query(m_db);
    prepareAndExecute(query, automaticCheckpointSetting(checkpointer == nullptr), {}, false);
}

void SqliteUtil::useConnectionOfThisThread(const QString &connectionName)
{
    m_connectionName = connectionName;
}

void SqliteUtil::closeConnectionOfThisThread()
{
    const QString connectionName =
        m_connectionName.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : m_connectionName;
    if (m_db.isOpen())
        m_db.close();
    m_db = QSqlDatabase();
    m_fileOpened.reset();
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
}

void SqliteUtil::setCommitObserver(std::function<void()> observer)
{
    std::lock_guard<std::mutex> lock(commitObserverMutex);
    commitObserver = std::move(observer);
}
