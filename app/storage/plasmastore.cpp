/*
 * Saves the plasma result of a spectrum row to two SQLite side tables and reads a run's results
 * back. A result is first flattened into a Row, then written as one plasma row plus one
 * composition row per element, tied together by the same three-part key. The public saves end in
 * saveWithin(), which expects an open transaction: save() supplies one, while a caller with its
 * own transaction calls saveWithin() directly. Writing and loading both run createTable() first,
 * because their statements name columns that an older table may lack.
 */
#include "plasmastore.h"

#include "sqliteutil.h"

#include <QDebug>
#include <QSqlQuery>
#include <QVariant>

using namespace oradel::analysis;

namespace oradel::storage {

namespace {

// measure_index restarts at every angle, so only the spectrum row's own id tells the rows of
// one run apart; the unique key makes a second save replace the first.
const char *const PLASMA_SCHEMA =
    "CREATE TABLE IF NOT EXISTS plasma (spectrometer_id INTEGER, measure_id INTEGER, measure_index INTEGER, "
    "electron_temperature REAL, temperature_error REAL, temperature_lines INTEGER, electron_density REAL, "
    "UNIQUE (spectrometer_id, measure_id, measure_index))";

// Columns added after the first version, appended to an existing table when it lacks them.
const char *const ADDED_COLUMNS[][2] = {
    {"electron_density_error", "REAL"},
    {"temperature_elements", "TEXT"},
    {"temperature_flags", "INTEGER"},
    {"density_flags", "INTEGER"},
    {"mcwhirter_met", "INTEGER"},
};

// Columns the composition table gained later: each fraction's uncertainty and its own flags.
const char *const ADDED_COMPOSITION_COLUMNS[][2] = {
    {"uncertainty", "REAL"},
    {"flags", "INTEGER"},
};

// The element is part of the key because one spectrum row can have several. The columns added
// later stay out of this list, so new and old files alike get them from addMissingColumns().
const char *const COMPOSITION_SCHEMA =
    "CREATE TABLE IF NOT EXISTS composition (spectrometer_id INTEGER, measure_id INTEGER, measure_index INTEGER, "
    "element TEXT, mass_fraction REAL, line_count INTEGER, "
    "UNIQUE (spectrometer_id, measure_id, measure_index, element))";

// An empty optional becomes a null QVariant of type double, which is bound as SQL NULL. Binding
// 0.0 instead would turn "no value" into a measured zero.
QVariant optionalValue(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant(QVariant::Double);
}

std::optional<double> optionalDouble(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toDouble();
}

// Compares the columns SQLite reports for the table with the wanted list and appends those not
// there. Names cannot be bound as parameters, so they are put into the SQL text and must be
// constants such as the arrays above. N is deduced from the array, so a new entry needs no count
// changed.
template <size_t N>
bool addMissingColumns(const char *table, const char *const (&columns)[N][2])
{
    QStringList present;
    QSqlQuery info =
        SqliteUtil::ExecuteSqlQuery(QStringLiteral("PRAGMA table_info(%1)").arg(QLatin1String(table)), {});
    while (info.next())
        present.append(info.value(1).toString());
    if (present.isEmpty())
        return false;
    // Skipping what is present lets this run before every write. A plasma table that has only the
    // first of the five added columns gets four ALTER statements; the next call issues none.
    for (const auto &column : columns) {
        if (present.contains(QLatin1String(column[0])))
            continue;
        if (!SqliteUtil::Execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                                     .arg(QLatin1String(table), QLatin1String(column[0]), QLatin1String(column[1])),
                                 {}))
            return false;
    }
    return true;
}

} // namespace

bool PlasmaStore::createTable()
{
    // Each CREATE must precede its addMissingColumns(), which fails on a table that is not there.
    // The chain stops at the first failure.
    return SqliteUtil::Execute(QString::fromUtf8(PLASMA_SCHEMA), {}) && addMissingColumns("plasma", ADDED_COLUMNS)
           && SqliteUtil::Execute(QString::fromUtf8(COMPOSITION_SCHEMA), {})
           && addMissingColumns("composition", ADDED_COMPOSITION_COLUMNS);
}

bool PlasmaStore::saveForLastSpectrum(const PlasmaAnalysis::Result &result)
{
    if (!createTable()) {
        qDebug() << "plasma表数据保存失败";
        return false;
    }
    // The row inserted last, whatever ids a failed MAX query may have handed out.
    QSqlQuery last = SqliteUtil::ExecuteSqlQuery(
        QStringLiteral("SELECT spectrometer_id, measure_id, measure_index FROM spectrometer ORDER BY rowid DESC LIMIT 1"),
        {});
    // Without a spectrum row there is no key to store the result under, so an empty table counts
    // as a failed save.
    if (!last.next()) {
        qDebug() << "plasma表数据保存失败";
        return false;
    }
    return saveForSpectrum(last.value(0).toLongLong(), last.value(1).toLongLong(), last.value(2).toInt(), result);
}

bool PlasmaStore::saveForSpectrum(qlonglong spectrometerId, qlonglong measureId, int measureIndex,
                                  const PlasmaAnalysis::Result &result)
{
    return save(rowFor(spectrometerId, measureId, measureIndex, result));
}

PlasmaStore::Row PlasmaStore::rowFor(qlonglong spectrometerId, qlonglong measureId, int measureIndex,
                                     const PlasmaAnalysis::Result &result)
{
    Row row;
    row.spectrometerId = spectrometerId;
    row.measureId = measureId;
    row.measureIndex = measureIndex;
    row.temperatureK = result.temperatureK;
    // An error belongs to its value: without a temperature, its error and elements stay unset even
    // if the result carries numbers there. The line count and flags are copied regardless, so they
    // remain available when no temperature came out.
    if (result.temperatureK) {
        row.temperatureErrorK = result.temperatureErrorK;
        row.temperatureElements = result.temperatureElement;
    }
    row.temperatureLines = result.temperatureLineCount;
    row.electronDensityCm3 = result.electronDensityCm3;
    if (result.electronDensityCm3)
        row.electronDensityErrorCm3 = result.electronDensityErrorCm3;
    row.temperatureFlags = result.temperatureFlags;
    row.densityFlags = result.densityFlags;
    row.mcWhirterMet = result.mcWhirterMet;
    row.composition = result.composition;
    return row;
}

bool PlasmaStore::save(const Row &row)
{
    // If the transaction cannot begin, nothing is written. Both tables change under this one
    // transaction, so a failed composition insert also takes back the plasma row.
    bool saved = SqliteUtil::beginTransaction();
    if (saved) {
        saved = saveWithin({row});
        if (saved)
            saved = SqliteUtil::commitTransaction();
        else
            SqliteUtil::rollbackTransaction();
    }
    qDebug() << (saved ? "plasma表数据保存成功" : "plasma表数据保存失败");
    return saved;
}

bool PlasmaStore::saveWithin(const QVector<Row> &rows)
{
    // Nothing to store is a success, and the tables are not even created.
    if (rows.isEmpty())
        return true;
    bool saved = createTable();
    // After the first failure the && chains run no further statement, but rows already written
    // stay until the caller rolls back. A false return therefore has to lead to a rollback.
    for (const Row &row : rows) {
        const QVariantList key{row.spectrometerId, row.measureId, row.measureIndex};
        // The old composition is deleted before the new one goes in, because replacing by key
        // would miss elements that dropped out: with Fe, Cu and Mn stored and a new result of Fe
        // and Cu, Mn would remain.
        saved = saved
                && SqliteUtil::Execute(
                    QStringLiteral("INSERT OR REPLACE INTO plasma (spectrometer_id, measure_id, measure_index, "
                                   "electron_temperature, temperature_error, temperature_lines, electron_density, "
                                   "electron_density_error, temperature_elements, temperature_flags, density_flags, "
                                   "mcwhirter_met) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    {row.spectrometerId, row.measureId, row.measureIndex, optionalValue(row.temperatureK),
                     optionalValue(row.temperatureErrorK), row.temperatureLines, optionalValue(row.electronDensityCm3),
                     optionalValue(row.electronDensityErrorCm3),
                     row.temperatureElements.isEmpty() ? QVariant(QVariant::String) : QVariant(row.temperatureElements),
                     row.temperatureFlags, row.densityFlags,
                     row.mcWhirterMet ? QVariant(int(*row.mcWhirterMet)) : QVariant(QVariant::Int)})
                && SqliteUtil::Execute(QStringLiteral("DELETE FROM composition WHERE spectrometer_id = ? AND "
                                                      "measure_id = ? AND measure_index = ?"),
                                       key);
        // An element that was not quantified still gets a row, with NULL fraction and uncertainty,
        // so its line count and flags survive. This is a plain INSERT: the same element twice in
        // one composition breaks the unique key and fails the save.
        for (const PlasmaAnalysis::ElementFraction &f : row.composition)
            saved = saved
                    && SqliteUtil::Execute(QStringLiteral("INSERT INTO composition (spectrometer_id, measure_id, "
                                                          "measure_index, element, mass_fraction, line_count, "
                                                          "uncertainty, flags) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                                           {row.spectrometerId, row.measureId, row.measureIndex, f.element,
                                            f.quantified ? QVariant(f.massFraction) : QVariant(QVariant::Double),
                                            f.lineCount,
                                            f.quantified ? QVariant(f.uncertainty) : QVariant(QVariant::Double),
                                            f.flags});
    }
    return saved;
}

QVector<PlasmaStore::Row> PlasmaStore::rowsOfRun(qlonglong measureId)
{
    QVector<Row> rows;
    // An empty list is returned both when the tables cannot be prepared and when the run has no
    // rows.
    if (!createTable())
        return rows;
    QSqlQuery query = SqliteUtil::ExecuteSqlQuery(
        QStringLiteral("SELECT spectrometer_id, measure_id, measure_index, electron_temperature, temperature_error, "
                       "temperature_lines, electron_density, electron_density_error, temperature_elements, "
                       "temperature_flags, density_flags, mcwhirter_met FROM plasma WHERE measure_id = ? "
                       "ORDER BY spectrometer_id, measure_index"),
        {measureId});
    while (query.next()) {
        Row row;
        row.spectrometerId = query.value(0).toLongLong();
        row.measureId = query.value(1).toLongLong();
        row.measureIndex = query.value(2).toInt();
        row.temperatureK = optionalDouble(query.value(3));
        row.temperatureErrorK = optionalDouble(query.value(4));
        row.temperatureLines = query.value(5).toInt();
        row.electronDensityCm3 = optionalDouble(query.value(6));
        row.electronDensityErrorCm3 = optionalDouble(query.value(7));
        row.temperatureElements = query.value(8).toString();
        // NULL flags from an older row read as 0, the same as no failed check.
        row.temperatureFlags = query.value(9).toUInt();
        row.densityFlags = query.value(10).toUInt();
        // NULL leaves the optional empty, keeping "not evaluated" apart from "not met", which is
        // stored as 0.
        if (!query.value(11).isNull())
            row.mcWhirterMet = query.value(11).toInt() != 0;
        rows.append(row);
    }
    for (Row &row : rows) {
        // In SQLite "mass_fraction IS NULL" is 0 or 1, so quantified elements come first, largest
        // fraction first: 0.7, 0.2, then the NULL ones.
        QSqlQuery fractions = SqliteUtil::ExecuteSqlQuery(
            QStringLiteral("SELECT element, mass_fraction, line_count, uncertainty, flags FROM composition WHERE "
                           "spectrometer_id = ? AND measure_id = ? AND measure_index = ? "
                           "ORDER BY mass_fraction IS NULL, mass_fraction DESC"),
            {row.spectrometerId, row.measureId, row.measureIndex});
        while (fractions.next()) {
            PlasmaAnalysis::ElementFraction f;
            f.element = fractions.value(0).toString();
            // The flag is not stored but recovered from the NULL that saveWithin() writes. An
            // unquantified element reads back with fraction and uncertainty 0, so quantified must
            // be checked before using them.
            f.quantified = !fractions.value(1).isNull();
            f.massFraction = fractions.value(1).toDouble();
            f.lineCount = fractions.value(2).toInt();
            f.uncertainty = fractions.value(3).toDouble();
            f.flags = fractions.value(4).toUInt();
            row.composition.append(f);
        }
    }
    return rows;
}

} // namespace oradel::storage
