#include "measurementstore.h"

#include "sqliteutil.h"

#include <QDebug>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Truncation toward zero that stays defined for values no angle field should produce.
int truncatedDegrees(double angle)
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

// MAX + 1 in 64 bits: an id at the top of the int range must not overflow.
qlonglong nextId(int maximum)
{
    return static_cast<qlonglong>(maximum) + 1;
}

} // namespace

bool MeasurementStore::saveBasicData(int collectionsCount, int delayTime, int integrationTime,
                                     double rotationAngle, double currentAngle)
{
    qDebug() << "保存基本数据到数据库";
    const int maxMeasureId = SqliteUtil::ExecuteInt(QStringLiteral("SELECT MAX(measure_id) FROM measure"));
    const bool saved = SqliteUtil::Execute(
        QStringLiteral("INSERT INTO measure (measure_id ,collections_count, delay_time, integration_time, "
                       "rotation_angle, current_angle) VALUES (?, ?, ?, ?, ?, ?)"),
        {nextId(maxMeasureId), collectionsCount, delayTime, integrationTime,
         truncatedDegrees(rotationAngle), truncatedDegrees(currentAngle)});
    qDebug() << (saved ? "measure表数据保存成功" : "measure表数据保存失败");
    return saved;
}

bool MeasurementStore::saveSpectra(int measureIndex, const std::vector<double> &wavelengths,
                                   const std::vector<double> &intensities)
{
    qDebug() << "保存光谱数据到数据库";
    const int maxMeasureId = SqliteUtil::ExecuteInt(QStringLiteral("SELECT MAX(measure_id) FROM measure"));
    const int maxSpectrometerId =
        SqliteUtil::ExecuteInt(QStringLiteral("SELECT MAX(spectrometer_id) FROM spectrometer;"));
    const bool saved = SqliteUtil::Execute(
        QStringLiteral("INSERT INTO spectrometer (spectrometer_id, measure_id, measure_index, wavelength, "
                       "intensity) VALUES (?, ?, ?, ?, ?)"),
        {nextId(maxSpectrometerId), maxMeasureId, measureIndex, encodeDoubles(wavelengths),
         encodeDoubles(intensities)});
    qDebug() << (saved ? "spectrometer表数据保存成功" : "spectrometer表数据保存失败");
    return saved;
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
