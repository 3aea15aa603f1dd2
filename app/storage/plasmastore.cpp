#include "plasmastore.h"

#include "sqliteutil.h"

#include <QDebug>
#include <QSqlQuery>
#include <QVariant>

namespace {

// measure_index restarts at every angle, so only the spectrum row's own id tells the rows of
// one run apart; the unique key makes a second save replace the first.
const char *const PLASMA_SCHEMA =
    "CREATE TABLE IF NOT EXISTS plasma (spectrometer_id INTEGER, measure_id INTEGER, measure_index INTEGER, "
    "electron_temperature REAL, temperature_error REAL, temperature_lines INTEGER, electron_density REAL, "
    "UNIQUE (spectrometer_id, measure_id, measure_index))";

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

} // namespace

bool PlasmaStore::createTable()
{
    return SqliteUtil::Execute(QString::fromUtf8(PLASMA_SCHEMA), {});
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
    if (!last.next()) {
        qDebug() << "plasma表数据保存失败";
        return false;
    }
    Row row;
    row.spectrometerId = last.value(0).toLongLong();
    row.measureId = last.value(1).toLongLong();
    row.measureIndex = last.value(2).toInt();
    row.temperatureK = result.temperatureK;
    if (result.temperatureK)
        row.temperatureErrorK = result.temperatureErrorK;
    row.temperatureLines = result.temperatureLineCount;
    row.electronDensityCm3 = result.electronDensityCm3;
    return save(row);
}

bool PlasmaStore::save(const Row &row)
{
    const bool saved =
        createTable()
        && SqliteUtil::Execute(
            QStringLiteral("INSERT OR REPLACE INTO plasma (spectrometer_id, measure_id, measure_index, "
                           "electron_temperature, temperature_error, temperature_lines, electron_density) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?)"),
            {row.spectrometerId, row.measureId, row.measureIndex, optionalValue(row.temperatureK),
             optionalValue(row.temperatureErrorK), row.temperatureLines, optionalValue(row.electronDensityCm3)});
    qDebug() << (saved ? "plasma表数据保存成功" : "plasma表数据保存失败");
    return saved;
}

QVector<PlasmaStore::Row> PlasmaStore::rowsOfRun(qlonglong measureId)
{
    QVector<Row> rows;
    if (!createTable())
        return rows;
    QSqlQuery query = SqliteUtil::ExecuteSqlQuery(
        QStringLiteral("SELECT spectrometer_id, measure_id, measure_index, electron_temperature, temperature_error, "
                       "temperature_lines, electron_density FROM plasma WHERE measure_id = ? "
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
        rows.append(row);
    }
    return rows;
}
