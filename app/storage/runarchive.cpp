/*
 * Reads finished measurement runs from a SQLite file over a read-only connection of its own, for
 * listing runs, their acquisitions and their stored spectra. Each query method opens the file on
 * demand, and methods that combine tables read them inside one snapshot, collect the side tables
 * into hashes and join them to the main rows in memory. Tables and columns an older file lacks are
 * treated as not recorded, not as errors. An empty optional means failure, with the reason in
 * m_error, while an empty container means there was nothing to return. Angle groups are not stored
 * but worked out from the order of the spectrum rows, so those queries must stay sorted by rowid.
 */
#include "runarchive.h"

#include "measurementstore.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <functional>

namespace oradel::storage {

namespace {

// A reader meeting a writer's commit waits this long for it; the writer never waits for the
// reader, whose locks end with each call.
constexpr int BUSY_TIMEOUT_MS = 2000;

// Qt keeps connections in a global registry by name, and adding a name again replaces the earlier
// connection. The counter gives each archive its own name, so two archives on one file do not
// disturb each other.
int s_connectionCounter = 0;

// SQLite columns can hold text whatever their declared type, so the conversion is checked as well:
// "12.5" gives 12.5, while "abc" gives no value instead of 0.
std::optional<double> optionalDouble(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? std::optional<double>(number) : std::nullopt;
}

// Blank entries are dropped in two stages: SkipEmptyParts removes those with nothing between the
// commas, the test after trimming those with only spaces. "A1, ,B2 " gives A1 and B2.
QStringList splitSerials(const QString &text)
{
    QStringList serials;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString serial = part.trimmed();
        if (!serial.isEmpty())
            serials.append(serial);
    }
    return serials;
}

// The acquisition record of each `spectrometer` row, keyed by (measure_id, spectrometer_id);
// should an id have been handed out twice, the first record stands.
struct Record
{
    std::optional<double> angle;
    std::optional<qlonglong> position;
    QString startedAt;
    QString finishedAt;
    std::optional<int> integrationTime;
    QStringList serials;
    // Empty optional: saturation was not recorded. Present but empty list: it was recorded and
    // names no serial.
    std::optional<QStringList> saturatedSerials;
    std::optional<bool> darkSubtracted;
};
using RecordKey = QPair<qlonglong, qlonglong>;

// Groups acquisitions by angle in storage order: the acquisition number restarts at every angle,
// and a recorded angle that changes starts a new group as well.
class AngleGrouping
{
public:
    // Must be called once per spectrum row of a single run, in storage order. Indexes 1, 2, 3, 1,
    // 2 give groups 1, 1, 1, 2, 2 and positions 1, 2, 3, 1, 2 within them.
    void next(int measureIndex, const std::optional<double> &angle)
    {
        // The zero test starts the first group whatever the first index is. An equal index also
        // restarts, so with one acquisition per angle the sequence 1, 1, 1 makes three groups.
        // Angles are compared only when both rows have one; a missing angle is not a change.
        const bool restart = m_number == 0 || measureIndex <= m_lastIndex
                             || (angle && m_lastAngle && *angle != *m_lastAngle);
        if (restart) {
            ++m_number;
            m_atAngle = 0;
        }
        ++m_atAngle;
        m_lastIndex = measureIndex;
        // A missing angle is remembered too, so the row after it has nothing to compare with and
        // only its index can start a group.
        m_lastAngle = angle;
    }
    int number() const { return m_number; }
    int atAngle() const { return m_atAngle; }

private:
    int m_number = 0;
    int m_atAngle = 0;
    int m_lastIndex = 0;
    std::optional<double> m_lastAngle;
};

} // namespace

// Only registers the connection; the file is not touched before open(). The options take effect
// when the connection opens, so they have to be set before that.
RunArchive::RunArchive(const QString &databasePath)
    : m_path(databasePath), m_connection(QStringLiteral("oradel_run_archive_%1").arg(++s_connectionCounter))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=%1").arg(BUSY_TIMEOUT_MS));
    db.setDatabaseName(databasePath);
}

RunArchive::~RunArchive()
{
    {
        // The inner block destroys this handle before removeDatabase() runs, since Qt warns about
        // a connection still in use while a QSqlDatabase copy exists. Passing false keeps the
        // lookup from opening a connection that is closed.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

bool RunArchive::open()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // An open connection returns here without reading the schema again, which is why runs(),
    // acquisitions() and rawSpectra() call readSchema() themselves.
    if (db.isOpen())
        return true;
    // The read-only driver would report a missing file only as "out of memory" or the like.
    if (!QFileInfo(m_path).isFile()) {
        m_error = QStringLiteral("数据库文件不存在：") + m_path;
        qDebug() << "打开历史数据库失败！" << m_error;
        return false;
    }
    if (!db.open()) {
        m_error = db.lastError().text();
        qDebug() << "打开历史数据库失败！" << m_error;
        return false;
    }
    readSchema();
    return true;
}

bool RunArchive::isOpen() const { return QSqlDatabase::database(m_connection, false).isOpen(); }

void RunArchive::readSchema()
{
    // Tables appear while the browser is open when the first run writes to an older file.
    const QStringList tables = QSqlDatabase::database(m_connection, false).tables();
    m_hasAcquisition = tables.contains(QStringLiteral("acquisition"));
    m_hasRaw = tables.contains(QStringLiteral("raw_spectrum"));
    m_hasPlasma = tables.contains(QStringLiteral("plasma"));
    m_hasRunNotes = tables.contains(QStringLiteral("run_note"));
    m_hasRunSpectrometers = tables.contains(QStringLiteral("run_spectrometer"));
    // For a table that does not exist record() is empty, so both column flags become false without
    // a separate test.
    const QSqlRecord acquisition = QSqlDatabase::database(m_connection, false).record(QStringLiteral("acquisition"));
    m_hasSaturation = acquisition.contains(QStringLiteral("saturated_serials"));
    m_hasDarkState = acquisition.contains(QStringLiteral("dark_subtracted"));
}

namespace {

// Runs `sql` and hands every row to `row`; on failure sets `error` and returns false. The query
// is stepped to its end and finalised before returning, so it holds no lock afterwards.
bool forEachRow(const QSqlDatabase &db, const QString &sql, const QVariantList &params,
                const std::function<void(const QSqlQuery &)> &row, QString &error)
{
    QSqlQuery query(db);
    // Forward-only keeps the driver from caching rows already passed, which matters when they
    // carry whole spectra. The callback must therefore take what it needs from the current row and
    // never step back.
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        error = query.lastError().text();
        qDebug() << "查询执行失败！" << error << "SQL：" << sql;
        return false;
    }
    // Values are bound by position, so params must follow the order of the question marks in the
    // SQL.
    for (int i = 0; i < params.size(); ++i)
        query.bindValue(i, params.at(i));
    if (!query.exec()) {
        error = query.lastError().text();
        qDebug() << "查询执行失败！" << error << "SQL：" << sql;
        return false;
    }
    while (query.next())
        row(query);
    // next() returns false both at the end and on an error while stepping, and only lastError()
    // tells them apart. Rows delivered before such an error have already reached the callback, so
    // callers discard their partial result when this returns false.
    if (query.lastError().isValid()) {
        error = query.lastError().text();
        qDebug() << "查询执行失败！" << error << "SQL：" << sql;
        return false;
    }
    return true;
}

// Several statements read one consistent state: a commit between them would otherwise show a
// spectrum row without its record. The read transaction ends before the caller gets the data.
class ReadSnapshot
{
public:
    // SQLite's plain BEGIN takes no lock yet; the state is fixed by the first SELECT and holds
    // until the destructor. The object must therefore be created before the first query and
    // outlive the last one.
    explicit ReadSnapshot(QSqlDatabase db) : m_db(std::move(db)) { m_began = m_db.transaction(); }
    ~ReadSnapshot()
    {
        // Nothing was written, so a rollback is enough to end the read. If the transaction never
        // began there is nothing to end, and each statement simply saw its own state.
        if (m_began)
            m_db.rollback();
    }
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

private:
    QSqlDatabase m_db;
    bool m_began = false;
};

// Columns a file written before them lacks read as NULL: not recorded.
bool readRecords(const QSqlDatabase &db, const QString &where, const QVariantList &params, bool hasSaturation,
                 bool hasDarkState, QHash<RecordKey, Record> &records, QString &error)
{
    // A missing column is replaced by the literal NULL, so the result still has ten columns and
    // the positions used below hold for old and new files. The where text is either empty or a
    // complete clause with its own placeholders.
    return forEachRow(
        db,
        QStringLiteral("SELECT measure_id, spectrometer_id, angle, position, started_at, finished_at, "
                       "integration_time, serials, %1, %2 FROM acquisition ")
                .arg(hasSaturation ? QStringLiteral("saturated_serials") : QStringLiteral("NULL"),
                     hasDarkState ? QStringLiteral("dark_subtracted") : QStringLiteral("NULL"))
            + where + QStringLiteral(" ORDER BY rowid"),
        params,
        [&records](const QSqlQuery &q) {
            const RecordKey key(q.value(0).toLongLong(), q.value(1).toLongLong());
            // Rows arrive in rowid order, so the first one met for a key is the earliest stored.
            if (records.contains(key))
                return;
            Record record;
            record.angle = optionalDouble(q.value(2));
            if (!q.value(3).isNull())
                record.position = q.value(3).toLongLong();
            record.startedAt = q.value(4).toString();
            record.finishedAt = q.value(5).toString();
            if (!q.value(6).isNull())
                record.integrationTime = q.value(6).toInt();
            record.serials = splitSerials(q.value(7).toString());
            // The null test separates "not recorded" from "none saturated"; splitting a NULL
            // directly would give an empty list for both.
            if (!q.value(8).isNull())
                record.saturatedSerials = splitSerials(q.value(8).toString());
            if (!q.value(9).isNull())
                record.darkSubtracted = q.value(9).toInt() != 0;
            records.insert(key, record);
        },
        error);
}

} // namespace

// Builds the list in passes: the run rows first, then notes and calibrations, then the acquisition
// records, and last the spectrum rows, which supply counts, angles and times. Each pass runs only
// if those before it succeeded.
std::optional<QVector<RunArchive::Run>> RunArchive::runs()
{
    if (!open())
        return std::nullopt;
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    readSchema();
    ReadSnapshot snapshot(db);

    QVector<Run> runs;
    // Holds positions in the list, not pointers, because appending further runs may move the
    // elements.
    QHash<qlonglong, int> runOfId;
    bool ok = forEachRow(
        db,
        QStringLiteral("SELECT measure_id, collections_count, delay_time, integration_time, rotation_angle, "
                       "current_angle FROM measure ORDER BY rowid"),
        {},
        [&](const QSqlQuery &q) {
            Run run;
            run.measureId = q.value(0).toLongLong();
            run.collectionsCount = q.value(1).toInt();
            run.delayTime = q.value(2).toInt();
            run.integrationTime = q.value(3).toInt();
            run.rotationAngle = q.value(4).toInt();
            run.currentAngle = q.value(5).toInt();
            // A run id handed out twice (after a failed MAX query) shares its spectra; the first
            // row gets the counts.
            if (!runOfId.contains(run.measureId))
                runOfId.insert(run.measureId, runs.size());
            runs.append(run);
        },
        m_error);

    // A run id handed out twice (from before ids were taken in the write transaction) gives its
    // note and states to each run row under it.
    QHash<qlonglong, QVector<int>> rowsOfId;
    // Built only once the list is complete, since it stores the final positions. With run ids 7,
    // 8, 7 it maps 7 to rows 0 and 2, and 8 to row 1.
    for (int i = 0; i < runs.size(); ++i)
        rowsOfId[runs[i].measureId].append(i);
    const auto eachRunOf = [&runs, &rowsOfId](qlonglong measureId, const std::function<void(Run &)> &apply) {
        // value() returns an empty list for an unknown id, so a note or calibration without a run
        // row is ignored.
        for (const int i : rowsOfId.value(measureId))
            apply(runs[i]);
    };
    if (ok && m_hasRunNotes)
        ok = forEachRow(
            db, QStringLiteral("SELECT measure_id, sample, note FROM run_note"), {},
            [&](const QSqlQuery &q) {
                eachRunOf(q.value(0).toLongLong(), [&q](Run &run) {
                    run.sample = q.value(1).toString();
                    run.note = q.value(2).toString();
                });
            },
            m_error);
    if (ok && m_hasRunSpectrometers)
        ok = forEachRow(
            db, QStringLiteral("SELECT measure_id, serial, calibration FROM run_spectrometer ORDER BY rowid"), {},
            [&](const QSqlQuery &q) {
                eachRunOf(q.value(0).toLongLong(), [&q](Run &run) {
                    run.calibrations.append({q.value(1).toString(), q.value(2).toString()});
                });
            },
            m_error);

    QHash<RecordKey, Record> records;
    if (ok && m_hasAcquisition)
        ok = readRecords(db, QString(), {}, m_hasSaturation, m_hasDarkState, records, m_error);

    // One grouping per run id, because rows of different runs may alternate in rowid order and a
    // shared one would see false restarts.
    QHash<qlonglong, AngleGrouping> grouping;
    if (ok) {
        ok = forEachRow(
            db, QStringLiteral("SELECT measure_id, spectrometer_id, measure_index FROM spectrometer ORDER BY rowid"),
            {},
            [&](const QSqlQuery &q) {
                const qlonglong measureId = q.value(0).toLongLong();
                const auto at = runOfId.constFind(measureId);
                // A spectrum whose run row is missing has nowhere to be counted.
                if (at == runOfId.constEnd())
                    return;
                Run &run = runs[*at];
                const auto record = records.constFind(RecordKey(measureId, q.value(1).toLongLong()));
                const std::optional<double> angle =
                    record == records.constEnd() ? std::nullopt : record->angle;
                AngleGrouping &groups = grouping[measureId];
                // The group number before and after the call shows whether this row opened a
                // group; only then is its angle added. Groups opened by a row without an angle are
                // counted but not listed: angles 0, none, 20 give angleCount 3 and angles 0 and
                // 20.
                const int before = groups.number();
                groups.next(q.value(2).toInt(), angle);
                ++run.acquisitionCount;
                run.angleCount = groups.number();
                if (groups.number() != before && angle)
                    run.angles.append(*angle);
                if (record != records.constEnd()) {
                    // Keeps the earliest start and, below, the latest finish. They are compared as
                    // text, which needs a format whose text order is its time order. An empty
                    // string sorts before everything, so the start needs the extra test for "none
                    // yet" while the finish does not.
                    if (!record->startedAt.isEmpty()
                        && (run.startedAt.isEmpty() || record->startedAt < run.startedAt))
                        run.startedAt = record->startedAt;
                    if (!record->finishedAt.isEmpty() && record->finishedAt > run.finishedAt)
                        run.finishedAt = record->finishedAt;
                }
            },
            m_error);
    }
    if (!ok)
        return std::nullopt;
    return runs;
}

// Gathers the acquisition records and plasma values of the run into hashes first, then walks its
// spectrum rows once and fills each entry from them. The spectrum rows decide what is listed; side
// rows that match none of them are dropped.
std::optional<QVector<RunArchive::Acquisition>> RunArchive::acquisitions(qlonglong measureId)
{
    if (!open())
        return std::nullopt;
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    readSchema();
    ReadSnapshot snapshot(db);

    QHash<RecordKey, Record> records;
    // A file without the acquisition table is not a failure: the hash stays empty and the entries
    // go without angle, times and serials.
    bool ok = !m_hasAcquisition
              || readRecords(db, QStringLiteral("WHERE measure_id = ?"), {measureId}, m_hasSaturation,
                             m_hasDarkState, records, m_error);

    // Plasma values belong to a spectrum row by its id and acquisition number.
    // The plasma table gained columns over time: those an older file lacks read as NULL.
    QHash<QPair<qlonglong, int>, Acquisition> plasma;
    if (ok && m_hasPlasma) {
        const QSqlRecord columns = db.record(QStringLiteral("plasma"));
        QStringList selected{QStringLiteral("spectrometer_id"), QStringLiteral("measure_index")};
        // This order fixes the positions read below, starting at 2 after the two key columns:
        // temperature at 2, density at 3, mcwhirter_met at 10. A missing column keeps its place as
        // NULL, so a new name belongs at the end.
        for (const char *name : {"electron_temperature", "electron_density", "temperature_error",
                                 "electron_density_error", "temperature_lines", "temperature_elements",
                                 "temperature_flags", "density_flags", "mcwhirter_met"})
            selected << (columns.contains(QLatin1String(name)) ? QLatin1String(name) : QLatin1String("NULL"));
        ok = forEachRow(
            db,
            QStringLiteral("SELECT %1 FROM plasma WHERE measure_id = ?").arg(selected.join(QStringLiteral(", "))),
            {measureId},
            [&plasma](const QSqlQuery &q) {
                Acquisition &values = plasma[{q.value(0).toLongLong(), q.value(1).toInt()}];
                values.temperatureK = optionalDouble(q.value(2));
                values.electronDensityCm3 = optionalDouble(q.value(3));
                values.temperatureErrorK = optionalDouble(q.value(4));
                values.electronDensityErrorCm3 = optionalDouble(q.value(5));
                if (!q.value(6).isNull())
                    values.temperatureLines = q.value(6).toInt();
                values.temperatureElements = q.value(7).toString();
                // NULL leaves the field as it was, so flags that were not recorded are not
                // mistaken for flags that are 0.
                if (!q.value(8).isNull())
                    values.temperatureFlags = q.value(8).toUInt();
                if (!q.value(9).isNull())
                    values.densityFlags = q.value(9).toUInt();
                if (!q.value(10).isNull())
                    values.mcWhirterMet = q.value(10).toInt() != 0;
            },
            m_error);
    }
    // Tested apart from the plasma table, since either may exist alone.
    if (ok && db.tables().contains(QStringLiteral("composition"))) {
        const QSqlRecord columns = db.record(QStringLiteral("composition"));
        // Columns a file written by an older version lacks read as NULL: not recorded.
        const auto column = [&columns](const char *name) {
            return columns.contains(QLatin1String(name)) ? QString::fromLatin1(name) : QStringLiteral("NULL");
        };
        // SQLite treats NULL as smaller than any number, so descending order puts elements without
        // a fraction last. Equal fractions are ordered by element to keep the list stable.
        ok = forEachRow(
            db,
            QStringLiteral("SELECT spectrometer_id, measure_index, element, mass_fraction, %1, %2, %3 FROM composition "
                           "WHERE measure_id = ? ORDER BY mass_fraction DESC, element")
                .arg(column("line_count"), column("uncertainty"), column("flags")),
            {measureId},
            [&plasma](const QSqlQuery &q) {
                Acquisition::Fraction fraction;
                fraction.element = q.value(2).toString();
                fraction.massFraction = optionalDouble(q.value(3));
                if (!q.value(4).isNull())
                    fraction.lineCount = q.value(4).toInt();
                fraction.uncertainty = optionalDouble(q.value(5));
                if (!q.value(6).isNull())
                    fraction.flags = q.value(6).toUInt();
                // operator[] creates the entry if no plasma row did, so a composition is still
                // shown when the plasma values are absent.
                plasma[{q.value(0).toLongLong(), q.value(1).toInt()}].composition.append(fraction);
            },
            m_error);
    }

    QVector<Acquisition> list;
    // One grouping is enough because the query below returns a single run.
    AngleGrouping groups;
    if (ok) {
        // length() of a BLOB is known without reading it.
        ok = forEachRow(
            db,
            QStringLiteral("SELECT rowid, spectrometer_id, measure_index, length(wavelength) / 8 FROM spectrometer "
                           "WHERE measure_id = ? ORDER BY rowid"),
            {measureId},
            [&](const QSqlQuery &q) {
                Acquisition acquisition;
                acquisition.rowId = q.value(0).toLongLong();
                acquisition.spectrometerId = q.value(1).toLongLong();
                acquisition.measureId = measureId;
                acquisition.measureIndex = q.value(2).toInt();
                // Each point takes 8 bytes, so an array of 16384 bytes counts as 2048 points. A
                // NULL array gives a NULL length, which reads as 0.
                acquisition.points = q.value(3).toInt();
                const auto record = records.constFind(RecordKey(measureId, acquisition.spectrometerId));
                if (record != records.constEnd()) {
                    acquisition.angle = record->angle;
                    acquisition.position = record->position;
                    acquisition.startedAt = record->startedAt;
                    acquisition.finishedAt = record->finishedAt;
                    acquisition.integrationTime = record->integrationTime;
                    acquisition.serials = record->serials;
                    acquisition.saturatedSerials = record->saturatedSerials;
                    acquisition.darkSubtracted = record->darkSubtracted;
                }
                const auto values = plasma.constFind({acquisition.spectrometerId, acquisition.measureIndex});
                if (values != plasma.constEnd()) {
                    // Copied field by field because the hashed entry has only its plasma fields
                    // filled; assigning it whole would wipe the ids, times and angle set above.
                    acquisition.temperatureK = values->temperatureK;
                    acquisition.electronDensityCm3 = values->electronDensityCm3;
                    acquisition.temperatureErrorK = values->temperatureErrorK;
                    acquisition.electronDensityErrorCm3 = values->electronDensityErrorCm3;
                    acquisition.temperatureLines = values->temperatureLines;
                    acquisition.temperatureElements = values->temperatureElements;
                    acquisition.temperatureFlags = values->temperatureFlags;
                    acquisition.densityFlags = values->densityFlags;
                    acquisition.mcWhirterMet = values->mcWhirterMet;
                    acquisition.composition = values->composition;
                }
                // Comes after the record is applied, since the angle takes part in the grouping.
                // Rows and rule are the same as in runs(), so the highest angle number here
                // matches that run's angleCount.
                groups.next(acquisition.measureIndex, acquisition.angle);
                acquisition.angleNumber = groups.number();
                acquisition.numberAtAngle = groups.atAngle();
                list.append(acquisition);
            },
            m_error);
    }
    if (!ok)
        return std::nullopt;
    return list;
}

// A lighter read than acquisitions(): just the check flags and quantified mass fractions, keyed by
// spectrum row id and acquisition number.
std::optional<QHash<RunArchive::AcquisitionKey, RunArchive::PlasmaRecord>> RunArchive::plasmaRecords(qlonglong measureId)
{
    if (!open())
        return std::nullopt;
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QHash<AcquisitionKey, PlasmaRecord> records;
    if (!m_hasPlasma)
        return records;
    ReadSnapshot snapshot(db);
    // The flags came with a later version of the table.
    const QSqlRecord columns = db.record(QStringLiteral("plasma"));
    // Both columns are named in one statement, so both must exist. Without them the query is
    // skipped as a success, and entries then come from the composition alone.
    const bool flags = columns.contains(QStringLiteral("temperature_flags")) && columns.contains(QStringLiteral("density_flags"));
    bool ok = !flags
              || forEachRow(
                  db,
                  QStringLiteral("SELECT spectrometer_id, measure_index, temperature_flags, density_flags FROM plasma "
                                 "WHERE measure_id = ?"),
                  {measureId},
                  [&records](const QSqlQuery &q) {
                      PlasmaRecord &record = records[{q.value(0).toLongLong(), q.value(1).toInt()}];
                      record.temperatureFlags = q.value(2).toUInt();
                      record.densityFlags = q.value(3).toUInt();
                  },
                  m_error);
    if (ok && db.tables().contains(QStringLiteral("composition")))
        ok = forEachRow(
            db,
            QStringLiteral("SELECT spectrometer_id, measure_index, element, mass_fraction FROM composition "
                           "WHERE measure_id = ? AND mass_fraction IS NOT NULL"),
            {measureId},
            [&records](const QSqlQuery &q) {
                // Creates the entry when the flag query gave none. Fractions that are NULL were
                // left out by the query, so an element missing from the map was not quantified or
                // not stored.
                records[{q.value(0).toLongLong(), q.value(1).toInt()}].massFractions[q.value(2).toString()] =
                    q.value(3).toDouble();
            },
            m_error);
    if (!ok)
        return std::nullopt;
    return records;
}

// Looks the row up by rowid, which is unique, rather than by spectrometer_id, which may have been
// handed out twice. A single statement is consistent in itself and needs no snapshot.
std::optional<RunArchive::Spectrum> RunArchive::spectrum(qlonglong rowId)
{
    if (!open())
        return std::nullopt;
    std::optional<Spectrum> found;
    const bool ok = forEachRow(
        QSqlDatabase::database(m_connection, false),
        QStringLiteral("SELECT wavelength, intensity FROM spectrometer WHERE rowid = ?"), {rowId},
        [&found](const QSqlQuery &q) {
            found = Spectrum{MeasurementStore::decodeDoubles(q.value(0).toByteArray()),
                             MeasurementStore::decodeDoubles(q.value(1).toByteArray())};
        },
        m_error);
    // Finding no row is not an SQL error, so the reason has to be set here; otherwise the caller
    // would get an empty result beside an old or empty message.
    if (ok && !found)
        m_error = QStringLiteral("光谱数据不存在");
    return ok ? found : std::nullopt;
}

// Returns the spectra stored per serial for one spectrum row, in the order they were written. A
// file without the raw table gives an empty list, not a failure.
std::optional<QVector<RunArchive::RawSpectrum>> RunArchive::rawSpectra(qlonglong spectrometerId)
{
    if (!open())
        return std::nullopt;
    // The raw table may have been created since the file was opened, so its presence is looked up
    // again before it decides the result.
    readSchema();
    QVector<RawSpectrum> spectra;
    if (!m_hasRaw)
        return spectra;
    const bool ok = forEachRow(
        QSqlDatabase::database(m_connection, false),
        QStringLiteral("SELECT serial, wavelength, intensity FROM raw_spectrum WHERE spectrometer_id = ? "
                       "ORDER BY rowid"),
        {spectrometerId},
        [&spectra](const QSqlQuery &q) {
            spectra.append({q.value(0).toString(), MeasurementStore::decodeDoubles(q.value(1).toByteArray()),
                            MeasurementStore::decodeDoubles(q.value(2).toByteArray())});
        },
        m_error);
    if (!ok)
        return std::nullopt;
    return spectra;
}

} // namespace oradel::storage
