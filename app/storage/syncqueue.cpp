/*
 * Copies runs and spectra from the local SQLite file to a server database and records, in tables
 * of its own in the local file, which server id each one got. uploadPending drives a pass:
 * openLocal loads the file's origin and the id maps, openServer connects, then runs go up before
 * the spectra that refer to them, and side rows written later come last. Each run or spectrum is
 * one server transaction, followed by a local note of its new id. The methods share two named Qt
 * connections, which Qt ties to the thread that created them, so calls belong on one thread.
 */
#include "syncqueue.h"

#include "pgschema.h"
#include "sqliteutil.h"

#include <QDebug>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

namespace oradel::storage {

namespace {

using pgschema::Keyed;

// Bookkeeping of the upload, in the local file only (and only where a server is configured).
const char *const LOCAL_SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS sync_origin (origin TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_run (local_id INTEGER PRIMARY KEY, server_id INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_spectrum (local_id INTEGER PRIMARY KEY, server_id INTEGER NOT NULL)",
    // The last local row of each side table whose spectrum or run was brought up to date.
    "CREATE TABLE IF NOT EXISTS sync_mark (table_name TEXT PRIMARY KEY, last_rowid INTEGER NOT NULL)",
};

// Parameters are bound by position. A statement that fails to prepare is not executed, so its own
// error text survives. The error string is written only on failure and not cleared on success, so
// text from an earlier failure stays in it.
bool exec(QSqlQuery &query, const QString &sql, const QVariantList &params, QString *error)
{
    if (query.prepare(sql)) {
        for (int i = 0; i < params.size(); ++i)
            query.bindValue(i, params.at(i));
        if (query.exec())
            return true;
    }
    if (error)
        *error = query.lastError().text();
    return false;
}

// Builds the value list of an INSERT, one mark per column: 3 gives "?, ?, ?". The count must match
// the column list it is paired with.
QString placeholders(int count)
{
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QStringLiteral(", "));
}

} // namespace

// Qt's connection names are shared by the whole process, so two queues alive at once need
// different prefixes. With the same prefix the second would find the local connection already open
// and return from openLocal without an origin or id maps.
SyncQueue::SyncQueue(DatabaseConfig server, QString localDatabasePath, QString connectionPrefix)
    : m_server(std::move(server))
    , m_localPath(std::move(localDatabasePath))
    , m_localName(connectionPrefix + QStringLiteral("-local"))
    , m_serverName(connectionPrefix + QStringLiteral("-server"))
{
}

SyncQueue::~SyncQueue()
{
    // The handle returned by database() is a temporary that is gone before removeDatabase runs; Qt
    // warns about, and breaks, a connection removed while a handle to it still exists.
    for (const QString &name : {m_localName, m_serverName}) {
        if (QSqlDatabase::contains(name)) {
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        }
    }
}

// An open connection means that the tables, the origin and the maps are ready. That is why the
// failed steps below close it again: the next call must then go through the whole setup instead of
// taking the early return.
bool SyncQueue::openLocal(QString *error)
{
    // The false argument fetches the handle without opening it, since path and options have to be
    // set before open().
    QSqlDatabase db = QSqlDatabase::contains(m_localName) ? QSqlDatabase::database(m_localName, false)
                                                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_localName);
    if (db.isOpen())
        return true;
    db.setDatabaseName(m_localPath);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(SqliteUtil::BUSY_TIMEOUT_MS));
    if (!db.open()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    for (const char *statement : LOCAL_SCHEMA) {
        if (!exec(query, QString::fromUtf8(statement), {}, error)) {
            db.close();
            return false;
        }
    }
    if (!exec(query, QStringLiteral("SELECT origin FROM sync_origin LIMIT 1"), {}, error)) {
        db.close();
        return false;
    }
    // The origin is made once per local file and then reused for good. The server finds rows by
    // origin and local id together, so run 1 of one file and run 1 of another stay apart.
    if (query.next()) {
        m_origin = query.value(0).toString();
    } else {
        m_origin = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!exec(query, QStringLiteral("INSERT INTO sync_origin (origin) VALUES (?)"), {m_origin}, error)) {
            db.close();
            return false;
        }
    }
    // The maps mirror sync_run and sync_spectrum. They decide what counts as uploaded and
    // translate ids while rows are copied, so they are filled afresh with each newly opened
    // connection.
    m_runIds.clear();
    m_spectrumIds.clear();
    m_columns.clear();
    if (exec(query, QStringLiteral("SELECT local_id, server_id FROM sync_run"), {}, error))
        while (query.next())
            m_runIds.insert(query.value(0).toLongLong(), query.value(1).toLongLong());
    if (exec(query, QStringLiteral("SELECT local_id, server_id FROM sync_spectrum"), {}, error))
        while (query.next())
            m_spectrumIds.insert(query.value(0).toLongLong(), query.value(1).toLongLong());
    return true;
}

// The schema is checked once and then taken as present until dropServer resets the flag, so later
// passes on a healthy connection skip that work.
bool SyncQueue::openServer(QString *error)
{
    if (!pgschema::open(m_server, m_serverName, error))
        return false;
    if (m_schemaReady)
        return true;
    QSqlDatabase db = QSqlDatabase::database(m_serverName, false);
    if (!pgschema::createMissing(db, error)) {
        dropServer();
        return false;
    }
    m_schemaReady = true;
    return true;
}

void SyncQueue::dropServer()
{
    // A connection that failed a statement may be dead (server restarted, network gone): the
    // next attempt opens a fresh one.
    if (QSqlDatabase::contains(m_serverName))
        QSqlDatabase::database(m_serverName, false).close();
    // The next connection may reach a server whose tables are different or gone, so they are
    // checked again.
    m_schemaReady = false;
}

// The columns that both the local table and the server's table have, in the server schema's order.
// An older local file that lacks a column still uploads; the server's column is simply left out of
// the INSERT. Empty when the local table does not exist yet.
QStringList SyncQueue::sharedColumns(const char *table)
{
    const QString name = QLatin1String(table);
    const auto known = m_columns.constFind(name);
    if (known != m_columns.constEnd())
        return *known;
    QStringList local;
    QSqlQuery info(QSqlDatabase::database(m_localName, false));
    if (info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(name)))
        while (info.next())
            local.append(info.value(1).toString());
    QStringList shared;
    for (const auto &table_ : pgschema::tables()) {
        if (name != QLatin1String(table_.name))
            continue;
        for (const pgschema::Column &column : table_.columns)
            if (local.contains(QLatin1String(column.name)))
                shared.append(QLatin1String(column.name));
    }
    // Cached only once the local table exists: side tables appear when first written.
    if (!local.isEmpty())
        m_columns.insert(name, shared);
    return shared;
}

// Translates the two id columns from local to server numbers and passes other values through
// unchanged. With local run 7 stored as 42, a measure_id of 7 becomes 42. An id without a mapping
// becomes -1, so callers enter the mapping before they copy rows.
QVariant SyncQueue::mapped(const QString &column, const QVariant &value) const
{
    if (column == QLatin1String("measure_id"))
        return m_runIds.value(value.toLongLong(), -1);
    if (column == QLatin1String("spectrometer_id"))
        return m_spectrumIds.value(value.toLongLong(), -1);
    return value;
}

// Copies the local rows with this key to the same table on the server. The caller owns the server
// transaction: on false, some rows may already be inserted and must be rolled back. The key is the
// local id; the server id comes from mapped().
bool SyncQueue::copyRows(const char *table, const char *keyColumn, qint64 localKey, QString *error)
{
    const QStringList columns = sharedColumns(table);
    // A side table that was never written locally has nothing to copy, which is a success and not
    // an error.
    if (columns.isEmpty())
        return true;
    QSqlQuery rows(QSqlDatabase::database(m_localName, false));
    rows.setForwardOnly(true);
    // Ordering by rowid inserts the rows in the order they have in the local table.
    if (!exec(rows,
              QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ? ORDER BY rowid")
                  .arg(columns.join(QStringLiteral(", ")), QLatin1String(table), QLatin1String(keyColumn)),
              {localKey}, error))
        return false;
    QSqlQuery insert(QSqlDatabase::database(m_serverName, false));
    if (!insert.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                            .arg(QLatin1String(table), columns.join(QStringLiteral(", ")), placeholders(columns.size())))) {
        if (error)
            *error = insert.lastError().text();
        return false;
    }
    while (rows.next()) {
        for (int i = 0; i < columns.size(); ++i)
            insert.bindValue(i, mapped(columns.at(i), rows.value(i)));
        if (!insert.exec()) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(QLatin1String(table), insert.lastError().text());
            return false;
        }
    }
    return true;
}

// Stores the run's rows, its side rows and its origin record in one server transaction, then notes
// the new id locally. The origin lookup comes first, so a run that was committed just before the
// program stopped is recognised and not stored twice.
bool SyncQueue::uploadRun(qint64 localId, QString *error)
{
    QSqlDatabase server = QSqlDatabase::database(m_serverName, false);
    if (!server.transaction()) {
        if (error)
            *error = server.lastError().text();
        return false;
    }
    QSqlQuery query(server);
    bool done = exec(query, QStringLiteral("SELECT measure_id FROM run_source WHERE origin = ? AND local_measure_id = ?"),
                     {m_origin, localId}, error);
    qint64 serverId = -1;
    if (done && query.next()) {
        serverId = query.value(0).toLongLong(); // stored by an upload whose mapping was lost
    } else if (done) {
        serverId = pgschema::nextRunId(server, error);
        done = serverId >= 0;
        if (done) {
            // Entered before the commit because copyRows needs it to translate measure_id; the
            // failure branch takes it out again.
            m_runIds.insert(localId, serverId);
            done = copyRows("measure", "measure_id", localId, error)
                   && exec(query,
                           QStringLiteral("INSERT INTO run_source (measure_id, rig, origin, local_measure_id) "
                                          "VALUES (?, ?, ?, ?)"),
                           {serverId, m_server.rig, m_origin, localId}, error);
            for (const auto &table : pgschema::tables())
                if (done && table.keyed == Keyed::RunSide)
                    done = copyRows(table.name, "measure_id", localId, error);
        }
    }
    done = done && server.commit();
    if (!done) {
        // An error already reported by a statement is the real cause and is kept; only a failure
        // without text, such as a refused commit, takes the connection's.
        if (error && error->isEmpty())
            *error = server.lastError().text();
        server.rollback();
        // The id was rolled back with its rows. Left in the map, it would make the next pass
        // regard the run as uploaded and attach spectra to a run the server does not have.
        m_runIds.remove(localId);
        return false;
    }
    m_runIds.insert(localId, serverId);
    // Written only after the server's commit. The reverse order could record an id whose rows
    // never arrived, and the run would then never be sent; this way round, the origin lookup
    // restores a lost note.
    QSqlQuery local(QSqlDatabase::database(m_localName, false));
    return exec(local, QStringLiteral("INSERT OR REPLACE INTO sync_run (local_id, server_id) VALUES (?, ?)"),
                {localId, serverId}, error);
}

// Works like uploadRun, one level down. The run must already be mapped, because the copied rows
// carry its measure_id.
bool SyncQueue::uploadSpectrum(qint64 localId, qint64 localRunId, QString *error)
{
    QSqlDatabase server = QSqlDatabase::database(m_serverName, false);
    if (!server.transaction()) {
        if (error)
            *error = server.lastError().text();
        return false;
    }
    QSqlQuery query(server);
    bool done = exec(query,
                     QStringLiteral("SELECT spectrometer_id FROM spectrum_source WHERE origin = ? AND "
                                    "local_spectrometer_id = ?"),
                     {m_origin, localId}, error);
    qint64 serverId = -1;
    if (done && query.next()) {
        serverId = query.value(0).toLongLong();
    } else if (done) {
        // The spectrum row, every side row of it and its origin: one acquisition, one transaction.
        serverId = pgschema::nextSpectrumId(server, error);
        // Without a mapped run the rows would arrive with measure_id -1, so the upload fails here
        // instead.
        done = serverId >= 0 && m_runIds.contains(localRunId);
        if (done) {
            m_spectrumIds.insert(localId, serverId);
            done = copyRows("spectrometer", "spectrometer_id", localId, error);
            for (const auto &table : pgschema::tables())
                if (done && table.keyed == Keyed::SpectrumSide)
                    done = copyRows(table.name, "spectrometer_id", localId, error);
            done = done
                   && exec(query,
                           QStringLiteral("INSERT INTO spectrum_source (spectrometer_id, origin, local_spectrometer_id) "
                                          "VALUES (?, ?, ?)"),
                           {serverId, m_origin, localId}, error);
        }
    }
    done = done && server.commit();
    if (!done) {
        if (error && error->isEmpty())
            *error = server.lastError().text();
        server.rollback();
        m_spectrumIds.remove(localId);
        return false;
    }
    m_spectrumIds.insert(localId, serverId);
    QSqlQuery local(QSqlDatabase::database(m_localName, false));
    return exec(local, QStringLiteral("INSERT OR REPLACE INTO sync_spectrum (local_id, server_id) VALUES (?, ?)"),
                {localId, serverId}, error);
}

// Expects the pending runs and spectra to be uploaded already, since it needs their server ids.
// For each side table, sync_mark holds the last rowid handled, and only the keys of rows beyond it
// are visited.
bool SyncQueue::replaceLateRows(QString *error, const QSet<qint64> &spectraThisPass, const QSet<qint64> &runsThisPass)
{
    // Rows written after their spectrum or run went up (plasma values computed later, a note
    // added at the end of a run): the server's rows of that spectrum or run are replaced by
    // the local ones, which is the same however often it is repeated.
    QSqlDatabase local = QSqlDatabase::database(m_localName, false);
    QSqlDatabase server = QSqlDatabase::database(m_serverName, false);
    for (const auto &table : pgschema::tables()) {
        if (table.keyed != Keyed::SpectrumSide && table.keyed != Keyed::RunSide)
            continue;
        // Also keeps the queries below from running against a table that the local file does not
        // have.
        if (sharedColumns(table.name).isEmpty())
            continue;
        const bool bySpectrum = table.keyed == Keyed::SpectrumSide;
        const char *key = bySpectrum ? "spectrometer_id" : "measure_id";
        const QSet<qint64> &doneThisPass = bySpectrum ? spectraThisPass : runsThisPass;
        const QHash<qint64, qint64> &ids = bySpectrum ? m_spectrumIds : m_runIds;
        QSqlQuery query(local);
        if (!exec(query, QStringLiteral("SELECT last_rowid FROM sync_mark WHERE table_name = ?"),
                  {QLatin1String(table.name)}, error))
            return false;
        const qint64 mark = query.next() ? query.value(0).toLongLong() : 0;
        // This upper bound is read once and later becomes the new mark. With mark 40 and maximum
        // 45, rows 41 to 45 are examined. An empty table gives NULL, which reads as 0 and is
        // skipped below.
        if (!exec(query, QStringLiteral("SELECT MAX(rowid) FROM %1").arg(QLatin1String(table.name)), {}, error)
            || !query.next())
            return false;
        const qint64 last = query.value(0).toLongLong();
        if (last <= mark)
            continue;
        if (!exec(query,
                  QStringLiteral("SELECT DISTINCT %1 FROM %2 WHERE rowid > ? AND rowid <= ?")
                      .arg(QLatin1String(key), QLatin1String(table.name)),
                  {mark, last}, error))
            return false;
        QVector<qint64> touched;
        while (query.next())
            touched.append(query.value(0).toLongLong());
        for (const qint64 localKey : touched) {
            if (doneThisPass.contains(localKey))
                continue;
            if (!ids.contains(localKey)) {
                if (error)
                    *error = QStringLiteral("%1: rows of %2 %3, which is not on the server yet")
                                 .arg(QLatin1String(table.name), QLatin1String(key))
                                 .arg(localKey);
                return false;
            }
            // Delete and copy share one transaction, so a failure between them leaves the server's
            // old rows in place. The delete uses the server's id, while copyRows is given the
            // local one.
            QSqlQuery remove(server);
            const bool replaced = server.transaction()
                                  && exec(remove,
                                          QStringLiteral("DELETE FROM %1 WHERE %2 = ?")
                                              .arg(QLatin1String(table.name), QLatin1String(key)),
                                          {ids.value(localKey)}, error)
                                  && copyRows(table.name, key, localKey, error) && server.commit();
            if (!replaced) {
                server.rollback();
                return false;
            }
        }
        // The mark moves only after every key of the table went through. A failure before this
        // repeats the same range on the next pass.
        if (!exec(query, QStringLiteral("INSERT OR REPLACE INTO sync_mark (table_name, last_rowid) VALUES (?, ?)"),
                  {QLatin1String(table.name), last}, error))
            return false;
    }
    return true;
}

// One pass over everything not yet uploaded. Items are committed one by one, so a pass that fails
// at the third of five runs keeps the first two, and the next pass starts with the third. The
// counts in the result hold even when complete is false.
SyncQueue::Outcome SyncQueue::uploadPending()
{
    Outcome outcome;
    // Before the program's first write there is no local file, and nothing to upload; the file
    // is the program's to create, with its folder and tables.
    const bool localFileExists = QFileInfo::exists(m_localPath);
    // Opening a missing file with SQLite would create it, so the local side is left alone until
    // the file exists. The server is still contacted, so the result tells whether it can be
    // reached.
    if (localFileExists && !openLocal(&outcome.error))
        return outcome;
    if (!openServer(&outcome.error))
        return outcome;
    outcome.serverReached = true;
    if (!localFileExists) {
        outcome.complete = true;
        return outcome;
    }

    QSqlDatabase local = QSqlDatabase::database(m_localName, false);
    // A local file the program has not written yet holds nothing to upload.
    if (!local.tables().contains(QStringLiteral("measure")) || !local.tables().contains(QStringLiteral("spectrometer"))) {
        outcome.complete = true;
        return outcome;
    }
    QVector<qint64> runs;
    QVector<QPair<qint64, qint64>> spectra; // local spectrum id, local run id
    {
        QSqlQuery query(local);
        if (!exec(query, QStringLiteral("SELECT DISTINCT measure_id FROM measure ORDER BY measure_id"), {},
                  &outcome.error))
            return outcome;
        while (query.next())
            if (!m_runIds.contains(query.value(0).toLongLong()))
                runs.append(query.value(0).toLongLong());
        // Spectrum ids are not unique in the local table. Grouping lists a repeated id once, with
        // its lowest run id, and copyRows then sends all the rows that carry it.
        if (!exec(query,
                  QStringLiteral("SELECT spectrometer_id, MIN(measure_id) FROM spectrometer GROUP BY spectrometer_id "
                                 "ORDER BY spectrometer_id"),
                  {}, &outcome.error))
            return outcome;
        while (query.next())
            if (!m_spectrumIds.contains(query.value(0).toLongLong()))
                spectra.append({query.value(0).toLongLong(), query.value(1).toLongLong()});
    }
    QSet<qint64> runsThisPass;
    QSet<qint64> spectraThisPass;
    bool done = true;
    for (const qint64 run : runs) {
        if (!uploadRun(run, &outcome.error)) {
            done = false;
            break;
        }
        runsThisPass.insert(run);
        ++outcome.runsUploaded;
    }
    for (int i = 0; done && i < spectra.size(); ++i) {
        // Spectra of a run without its run row (its start was refused) have nowhere to go.
        if (!m_runIds.contains(spectra.at(i).second))
            continue;
        if (!uploadSpectrum(spectra.at(i).first, spectra.at(i).second, &outcome.error)) {
            done = false;
            break;
        }
        spectraThisPass.insert(spectra.at(i).first);
        ++outcome.spectraUploaded;
    }
    done = done && replaceLateRows(&outcome.error, spectraThisPass, runsThisPass);
    if (!done) {
        qDebug().noquote() << QStringLiteral("上传到数据库服务器失败：%1：%2").arg(m_server.describe(), outcome.error);
        // The cause may be the connection itself, so the next pass starts with a new one and
        // checks the schema again.
        dropServer();
        return outcome;
    }
    outcome.complete = true;
    // Reading the id maps in openLocal can leave an error text without stopping the pass; a
    // completed pass reports none.
    outcome.error.clear();
    return outcome;
}

// Counts the runs with something still to send, from the local file alone; -1 means that it could
// not be read. UNION removes duplicates: if run 3 is not uploaded and has new spectra, and run 4
// is uploaded but has two new spectra, the result is 2. Spectra without a run row are left out, as
// in uploadPending.
int SyncQueue::unsyncedRuns()
{
    if (!QFileInfo::exists(m_localPath))
        return 0;
    if (!openLocal(nullptr))
        return -1;
    QSqlDatabase local = QSqlDatabase::database(m_localName, false);
    if (!local.tables().contains(QStringLiteral("measure")) || !local.tables().contains(QStringLiteral("spectrometer")))
        return 0;
    QSqlQuery query(local);
    if (!exec(query,
              QStringLiteral("SELECT COUNT(*) FROM (SELECT measure_id FROM measure WHERE measure_id NOT IN "
                             "(SELECT local_id FROM sync_run) UNION SELECT measure_id FROM spectrometer WHERE "
                             "spectrometer_id NOT IN (SELECT local_id FROM sync_spectrum) AND measure_id IN "
                             "(SELECT measure_id FROM measure))"),
              {}, nullptr)
        || !query.next())
        return -1;
    return query.value(0).toInt();
}

// Answers from the local record without contacting the server. No value means either that the run
// has not been uploaded or that the local file could not be opened.
std::optional<qint64> SyncQueue::serverRunId(qint64 localRunId)
{
    if (!openLocal(nullptr))
        return std::nullopt;
    const auto found = m_runIds.constFind(localRunId);
    if (found == m_runIds.constEnd())
        return std::nullopt;
    return *found;
}

} // namespace oradel::storage
