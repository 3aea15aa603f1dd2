#include "csvexport.h"

#include "csvnumber.h"
#include "measurementstore.h"
#include "progresssink.h"
#include "sqliteutil.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace oradel::storage {

namespace {

int lastDecodedRows = 0;

QString firstFreeCsvPath(const QDir &folder, const QString &stamp)
{
    QString path = folder.filePath(stamp + QStringLiteral(".csv"));
    for (int suffix = 2; QFileInfo::exists(path); ++suffix)
        path = folder.filePath(stamp + QLatin1Char('_') + QString::number(suffix) + QStringLiteral(".csv"));
    return path;
}

struct StoredArrays
{
    std::vector<double> wavelengths;
    std::vector<double> intensities;
};

uint64_t bitsOf(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The intensities of one acquisition, one per point of the file's wavelength column. Stitching
// can keep a different number of points from one acquisition to the next, so an acquisition
// stored on another wavelength grid is matched point by point on the wavelength itself (0 where
// it has no such point) instead of by position, which would shift its values against the column.
std::vector<double> alignedIntensities(const StoredArrays &stored, const std::vector<double> &grid)
{
    std::vector<double> aligned(grid.size(), 0.0);
    if (stored.wavelengths.empty() || stored.wavelengths == grid) {
        for (std::size_t i = 0; i < grid.size() && i < stored.intensities.size(); ++i)
            aligned[i] = stored.intensities[i];
        return aligned;
    }
    std::unordered_map<uint64_t, double> byWavelength;
    for (std::size_t k = 0; k < stored.wavelengths.size() && k < stored.intensities.size(); ++k)
        byWavelength.emplace(bitsOf(stored.wavelengths[k]), stored.intensities[k]);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const auto found = byWavelength.find(bitsOf(grid[i]));
        if (found != byWavelength.end())
            aligned[i] = found->second;
    }
    return aligned;
}

// The run's values and, per acquisition number, the arrays stored last among the rows read.
struct RunRows
{
    int collections = 0;
    int delayTime = 0;
    int integrationTime = 0;
    int steppingAngle = 0;
    int currentAngle = 0;
    std::vector<double> wavelengths;
    std::map<int, StoredArrays> intensities;
};

QString databaseReason()
{
    const QString reason = SqliteUtil::lastError();
    return SqliteUtil::databasePath() + QStringLiteral(": ")
           + (reason.isEmpty() ? QStringLiteral("the run's row cannot be read") : reason);
}

// Reads the run's row and its spectrum rows from firstSpectrumId on.
bool readRun(const QString &idText, qint64 firstSpectrumId, RunRows &rows, QString *error)
{
    QSqlQuery run = SqliteUtil::ExecuteSqlQuery(
        QStringLiteral("SELECT collections_count, delay_time, integration_time, rotation_angle, current_angle "
                       "FROM measure WHERE measure_id = ? "),
        {idText});
    if (!run.next()) {
        qDebug() << "获取当前测量的基本数据失败";
        if (error)
            *error = databaseReason();
        return false;
    }
    rows.collections = run.value(0).toInt();
    rows.delayTime = run.value(1).toInt();
    rows.integrationTime = run.value(2).toInt();
    rows.steppingAngle = run.value(3).toInt();
    rows.currentAngle = run.value(4).toInt();
    run.finish();

    // Per acquisition number the arrays stored last: the angle just finished.
    std::vector<double> firstWavelengths;
    QSqlQuery spectra = SqliteUtil::ExecuteSqlQuery(
        QStringLiteral("SELECT measure_index, wavelength, intensity FROM spectrometer "
                       "WHERE measure_id = ? AND spectrometer_id >= ? "
                       "ORDER BY spectrometer_id"),
        {idText, firstSpectrumId});
    while (spectra.next()) {
        const int index = spectra.value(0).toInt();
        StoredArrays stored{MeasurementStore::decodeDoubles(spectra.value(1).toByteArray()),
                            MeasurementStore::decodeDoubles(spectra.value(2).toByteArray())};
        ++lastDecodedRows;
        if (firstWavelengths.empty())
            firstWavelengths = stored.wavelengths;
        rows.intensities[index] = std::move(stored);
    }
    // A read that failed must not pass for an angle without spectra.
    if (!spectra.isActive() || spectra.lastError().isValid()) {
        qDebug() << "获取当前测量的光谱数据失败";
        if (error)
            *error = databaseReason();
        return false;
    }
    spectra.finish();
    // The file names the angle its acquisitions were taken at (the run row holds only the first);
    // rows stored without a record keep the run row's angle.
    QSqlQuery angle = SqliteUtil::ExecuteSqlQuery(
        QStringLiteral("SELECT angle FROM acquisition WHERE measure_id = ? AND spectrometer_id >= ? "
                       "ORDER BY spectrometer_id DESC LIMIT 1"),
        {idText, firstSpectrumId});
    if (angle.next() && !angle.value(0).isNull())
        rows.currentAngle = MeasurementStore::truncatedDegrees(angle.value(0).toDouble());
    angle.finish();
    // The wavelength column is the grid of the first acquisition written, so that it belongs to the
    // angle just finished; a run whose arrays carry no wavelengths falls back to the first ones read.
    rows.wavelengths = firstWavelengths;
    if (!rows.intensities.empty() && !rows.intensities.begin()->second.wavelengths.empty())
        rows.wavelengths = rows.intensities.begin()->second.wavelengths;
    return true;
}

QString pathReason(const QString &path, const QString &reason)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()) + QStringLiteral(": ") + reason;
}

// The hidden file beside `finalPath` that the lines go to first: never taken by a CSV name, and
// skipped by the folder export should a crash leave it behind.
bool openPartFile(QFile &file, const QString &finalPath)
{
    const QFileInfo final(finalPath);
    const QString base = final.dir().filePath(QLatin1Char('.') + final.fileName() + QStringLiteral(".part"));
    file.setFileName(base);
    for (int attempt = 2; !file.open(QIODevice::WriteOnly | QIODevice::NewOnly); ++attempt) {
        if (!QFileInfo::exists(file.fileName()) || attempt > 1000)
            return false;
        file.setFileName(base + QString::number(attempt));
    }
    return true;
}

// What the file system holds of the file once it is closed: the rename must not be able to
// publish a name whose content is still only in the cache.
bool syncToDisk(QFile &file)
{
#ifdef _WIN32
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

QString writeRun(const QString &idText, qint64 firstSpectrumId, const QDateTime &now, QString *error,
                 bool *complete, ProgressSink *progress)
{
    if (complete)
        *complete = false;
    lastDecodedRows = 0;

    RunRows rows;
    if (!readRun(idText, firstSpectrumId, rows, error))
        return {};
    const std::vector<double> &wavelengths = rows.wavelengths;
    const int collections = rows.collections;

    qDebug() << "获取当前测量的光谱数据成功,采集总次数：" << collections << "延时时间：" << rows.delayTime
             << "积分时间：" << rows.integrationTime << "转动角度：" << rows.steppingAngle << "当前角度："
             << rows.currentAngle << "vecSpectrum_wavelength.size():" << wavelengths.size()
             << "mapSpectrum_intensity.size():" << rows.intensities.size();

    const QDir folder(QDir::currentPath() + QStringLiteral("/csv"));
    folder.mkpath(QStringLiteral("."));
    const QString stamp = now.toString(QStringLiteral("yyyyMMdd_hhmmss"));
    QString finalPath = firstFreeCsvPath(folder, stamp);
    QFile file;
    if (!openPartFile(file, finalPath)) {
        qDebug() << "无法打开CSV文件进行写入";
        if (error)
            *error = pathReason(finalPath, file.errorString());
        return {};
    }

    if (progress) {
        progress->setRange(0, 100);
        progress->setValue(0);
    }

    // The text QTextStream gave this file (UTF-8 with a byte order mark, its default number
    // notation) is built here in bytes: QLocale's conversions cost more than the rest of the
    // export together.
    QByteArray text("\xEF\xBB\xBF");
    text.append("collections,delayTime,integrationTime,steppingAngle,currentAngle,wavelength,");
    for (int j = 1; j <= collections; ++j)
        text.append("intensity_").append(QByteArray::number(j)).append(',');
    text.append('\n');
    const QByteArray linePrefix = QByteArray::number(collections) + ',' + QByteArray::number(rows.delayTime) + ','
                                  + QByteArray::number(rows.integrationTime) + ','
                                  + QByteArray::number(rows.steppingAngle) + ','
                                  + QByteArray::number(rows.currentAngle) + ',';
    bool writeFailed = false;
    const auto writeText = [&] {
        if (!writeFailed && !text.isEmpty() && file.write(text) != text.size())
            writeFailed = true;
        text.clear();
    };

    std::map<int, std::vector<double>> columns; // only the acquisitions that were stored
    for (const auto &[index, stored] : rows.intensities)
        if (index >= 1 && index <= collections)
            columns.emplace(index, alignedIntensities(stored, wavelengths));
    std::vector<const std::vector<double> *> columnOf(static_cast<size_t>(std::max(collections, 0)) + 1, nullptr);
    for (const auto &[index, values] : columns)
        columnOf[static_cast<size_t>(index)] = &values;

    bool cancelled = false;
    int percentShown = 0;
    const std::size_t pointCount = wavelengths.size();
    for (std::size_t i = 0; i < pointCount && !writeFailed; ++i) {
        text.append(linePrefix);
        CsvNumber::appendDouble(text, wavelengths[i]);
        for (int j = 1; j <= collections; ++j) {
            text.append(',');
            const std::vector<double> *column = columnOf[static_cast<size_t>(j)];
            CsvNumber::appendDouble(text, column != nullptr ? (*column)[i] : 0.0);
        }
        text.append('\n');

        // Progress is told once per percent, not once per line: whoever shows it may serve an
        // event loop there, and a line takes far less than one turn of it.
        const int percent = static_cast<int>(100 * (i + 1) / pointCount);
        if (percent == percentShown)
            continue;
        percentShown = percent;
        writeText(); // a cancelled export keeps the lines written so far
        if (!progress)
            continue;
        progress->setValue(percent);
        if (progress->cancelled()) {
            qDebug() << "取消导出数据";
            cancelled = true;
            break;
        }
    }

    writeText();
    // Closing writes what the file still buffered, so a full disk may only show there.
    QString failure;
    if (writeFailed || file.error() != QFileDevice::NoError || !file.flush()) {
        // A write cut short leaves Qt without the system's reason; a write of which nothing
        // gets through reports it. The file is removed below anyway.
        file.unsetError();
        file.write("\n", 1);
        file.flush();
        failure = pathReason(finalPath, file.errorString());
    } else if (!syncToDisk(file)) {
        failure = pathReason(finalPath, QString::fromLocal8Bit(std::strerror(errno)));
    }
    file.close();
    if (failure.isEmpty() && file.error() != QFileDevice::NoError)
        failure = pathReason(finalPath, file.errorString());
    // The name is taken only now: a file that appeared under it meanwhile is never replaced.
    while (failure.isEmpty() && !file.rename(finalPath)) {
        if (!QFileInfo::exists(finalPath) || !QFileInfo::exists(file.fileName()))
            failure = pathReason(finalPath, file.errorString());
        else
            finalPath = firstFreeCsvPath(folder, stamp);
    }
    if (!failure.isEmpty()) {
        qDebug() << "无法写入CSV文件" << failure;
        if (error)
            *error = failure;
        // A file cut short would pass for a whole angle; the database keeps every spectrum.
        file.remove();
        return {};
    }
    if (complete)
        *complete = !cancelled;
    return finalPath;
}

} // namespace

QString CsvExport::saveLocalStorage(qint64 measureId, qint64 firstSpectrumId, const QDateTime &now, QString *error,
                                    bool *complete, ProgressSink *progress)
{
    qDebug() << "保存数据到本地功能触发";
    if (error)
        error->clear();
    return writeRun(QString::number(measureId), firstSpectrumId, now, error, complete, progress);
}

int CsvExport::lastDecodedRowCount()
{
    return lastDecodedRows;
}

} // namespace oradel::storage
