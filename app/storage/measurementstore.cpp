#include "measurementstore.h"

#include "sqliteutil.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace oradel::storage {

namespace {

// MAX + 1 in 64 bits: an id at the top of the int range must not overflow.
qlonglong nextId(int maximum)
{
    return static_cast<qlonglong>(maximum) + 1;
}

const QString INSERT_SPECTRUM = QStringLiteral(
    "INSERT INTO spectrometer (spectrometer_id, measure_id, measure_index, wavelength, intensity) VALUES (?, ?, ?, ?, ?)");

bool insertRecord(qint64 spectrumId, qint64 measureId, const AcquisitionRecord &record)
{
    // Empty text, not NULL, when none saturated: NULL is left to rows stored before it was recorded.
    const QString saturated =
        record.saturatedSerials.isEmpty() ? QStringLiteral("") : record.saturatedSerials.join(QLatin1Char(','));
    const bool stored = SqliteUtil::Execute(
        QStringLiteral("INSERT INTO acquisition (spectrometer_id, measure_id, angle, position, started_at, "
                       "finished_at, integration_time, serials, saturated_serials, dark_subtracted) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        {spectrumId, measureId, record.angle, record.position, MeasurementStore::timestampText(record.startedAt),
         MeasurementStore::timestampText(record.finishedAt), record.integrationTime,
         record.serials.join(QLatin1Char(',')), saturated,
         record.darkSubtracted ? 1 : 0});
    if (!stored || !record.storeRawSpectra)
        return stored;
    for (const AcquisitionRecord::RawSpectrum &raw : record.rawSpectra) {
        if (!SqliteUtil::Execute(QStringLiteral("INSERT INTO raw_spectrum (spectrometer_id, serial, wavelength, "
                                                "intensity) VALUES (?, ?, ?, ?)"),
                                 {spectrumId, raw.serial, MeasurementStore::encodeDoubles(raw.wavelengths),
                                  MeasurementStore::encodeDoubles(raw.intensities)}))
            return false;
    }
    return true;
}

bool insertRunRecord(qlonglong measureId, const RunRecord &record)
{
    // An id is never handed out twice, so a row already under it is one its run left behind
    // (a run row removed by hand): this run's replaces it.
    if ((!record.sample.isEmpty() || !record.note.isEmpty())
        && !SqliteUtil::Execute(
            QStringLiteral("INSERT OR REPLACE INTO run_note (measure_id, sample, note) VALUES (?, ?, ?)"),
            {measureId, record.sample, record.note}))
        return false;
    for (const RunRecord::SpectrometerState &spectrometer : record.spectrometers) {
        if (!SqliteUtil::Execute(
                QStringLiteral("INSERT INTO run_spectrometer (measure_id, serial, calibration) VALUES (?, ?, ?)"),
                {measureId, spectrometer.serial, spectrometer.calibration}))
            return false;
    }
    return true;
}

} // namespace

bool MeasurementStore::saveBasicData(int collectionsCount, int delayTime, int integrationTime,
                                     double rotationAngle, double currentAngle, qint64 *measureId,
                                     QString *error, const RunRecord *record)
{
    qDebug() << "保存基本数据到数据库";
    // The id is read inside the write transaction: another program starting a run at the same
    // moment waits for this one's row instead of reading the same maximum.
    bool saved = SqliteUtil::beginTransaction();
    QString reason;
    qlonglong id = 0;
    if (saved) {
        // An id that cannot be read refuses the run: a guess would hand out an id already taken
        // and give this run the spectra of another.
        QSqlQuery maximum = SqliteUtil::ExecuteSqlQuery(QStringLiteral("SELECT MAX(measure_id) FROM measure"), {});
        saved = maximum.isActive() && maximum.next();
        if (!saved) {
            const QString why =
                SqliteUtil::lastError().isEmpty() ? maximum.lastError().text() : SqliteUtil::lastError();
            reason = QStringLiteral("无法读取已有测量的最大编号（%1）").arg(why);
        }
        id = saved ? nextId(maximum.value(0).toInt()) : 0;
        maximum.finish();
    }
    saved = saved
            && SqliteUtil::Execute(
                QStringLiteral("INSERT INTO measure (measure_id ,collections_count, delay_time, integration_time, "
                               "rotation_angle, current_angle) VALUES (?, ?, ?, ?, ?, ?)"),
                {id, collectionsCount, delayTime, integrationTime, truncatedDegrees(rotationAngle),
                 truncatedDegrees(currentAngle)})
            && (!record || insertRunRecord(id, *record));
    saved = saved && SqliteUtil::commitTransaction();
    if (!saved && reason.isEmpty())
        reason = SqliteUtil::lastError();
    if (!saved)
        SqliteUtil::rollbackTransaction();
    if (saved && measureId)
        *measureId = id;
    if (!saved && error)
        *error = reason;
    qDebug() << (saved ? "measure表数据保存成功" : "measure表数据保存失败");
    return saved;
}

bool MeasurementStore::saveSpectra(qint64 measureId, int measureIndex, const std::vector<double> &wavelengths,
                                   const std::vector<double> &intensities, qint64 *spectrumId, QString *error,
                                   const AcquisitionRecord *record)
{
    qDebug() << "保存光谱数据到数据库";
    if (!SqliteUtil::beginTransaction()) {
        if (error)
            *error = SqliteUtil::lastError();
        qDebug() << "spectrometer表数据保存失败";
        return false;
    }
    // Inside the write transaction, so the id read is still the largest when the row goes in.
    QSqlQuery maximum =
        SqliteUtil::ExecuteSqlQuery(QStringLiteral("SELECT MAX(spectrometer_id) FROM spectrometer;"), {});
    bool saved = maximum.next();
    const qint64 id = saved ? maximum.value(0).toLongLong() + 1 : 0;
    maximum.finish();
    saved = saved
            && SqliteUtil::Execute(INSERT_SPECTRUM, {id, measureId, measureIndex, encodeDoubles(wavelengths),
                                                     encodeDoubles(intensities)})
            && (!record || insertRecord(id, measureId, *record))
            && (!record || !record->alsoStore || record->alsoStore(id));
    saved = saved && SqliteUtil::commitTransaction();
    if (saved) {
        if (spectrumId)
            *spectrumId = id;
    } else {
        if (error) {
            *error = SqliteUtil::lastError();
            if (error->isEmpty())
                *error = QStringLiteral("the rows stored with the acquisition were refused");
        }
        SqliteUtil::rollbackTransaction();
    }
    qDebug() << (saved ? "spectrometer表数据保存成功" : "spectrometer表数据保存失败");
    return saved;
}

int MeasurementStore::truncatedDegrees(double angle)
{
    if (std::isnan(angle))
        return 0;
    const double whole = std::trunc(angle);
    if (whole <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (whole >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(whole);
}

QByteArray MeasurementStore::encodeDoubles(const std::vector<double> &values)
{
    // Built from an empty, non-null array: a null QByteArray would be bound as SQL NULL
    // instead of an empty BLOB.
    QByteArray bytes("", 0);
    bytes.reserve(static_cast<int>(values.size() * sizeof(double)));
    for (const double value : values) {
        quint64 bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        const quint64 bigEndian = qToBigEndian(bits);
        bytes.append(reinterpret_cast<const char *>(&bigEndian), sizeof bigEndian);
    }
    return bytes;
}

std::vector<double> MeasurementStore::decodeDoubles(const QByteArray &bytes)
{
    std::vector<double> values;
    const auto count = static_cast<std::size_t>(bytes.size()) / sizeof(double);
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const quint64 bits = qFromBigEndian<quint64>(bytes.constData() + i * sizeof(double));
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    return values;
}

QString MeasurementStore::timestampText(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace oradel::storage
