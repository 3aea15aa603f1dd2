#include "csvexport.h"

#include "csvnumber.h"
#include "measurementstore.h"
#include "sqliteutil.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

int lastDecodedRows = 0;
int progressDelayMs = CsvExport::PROGRESS_DELAY_MS;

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

// Reads the run's row and its spectrum rows (from firstSpectrumId on, when given).
bool readRun(const QString &idText, const std::optional<qint64> &firstSpectrumId, RunRows &rows, QString *error)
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
    QSqlQuery spectra =
        firstSpectrumId
            ? SqliteUtil::ExecuteSqlQuery(QStringLiteral("SELECT measure_index, wavelength, intensity FROM spectrometer "
                                                         "WHERE measure_id = ? AND spectrometer_id >= ? "
                                                         "ORDER BY spectrometer_id"),
                                          {idText, *firstSpectrumId})
            : SqliteUtil::ExecuteSqlQuery(
                  QStringLiteral("SELECT measure_index, wavelength, intensity FROM spectrometer WHERE measure_id = ? "),
                  {idText});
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
    if (firstSpectrumId && (!spectra.isActive() || spectra.lastError().isValid())) {
        qDebug() << "获取当前测量的光谱数据失败";
        if (error)
            *error = databaseReason();
        return false;
    }
    spectra.finish();
    // The wavelength column is the grid of the first acquisition written, so that it belongs to the
    // angle just finished; a run whose arrays carry no wavelengths falls back to the first ones read.
    rows.wavelengths = firstWavelengths;
    if (!rows.intensities.empty() && !rows.intensities.begin()->second.wavelengths.empty())
        rows.wavelengths = rows.intensities.begin()->second.wavelengths;
    return true;
}

QString fileReason(const QFile &file)
{
    return QDir::toNativeSeparators(QFileInfo(file.fileName()).absoluteFilePath()) + QStringLiteral(": ")
           + file.errorString();
}

QString writeRun(const QString &idText, const std::optional<qint64> &firstSpectrumId, const QDateTime &now,
                 QString *error, bool *complete)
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
    QFile file(firstFreeCsvPath(folder, now.toString(QStringLiteral("yyyyMMdd_hhmmss"))));
    // NewOnly: a file that appeared since the name was chosen is never overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text)) {
        qDebug() << "无法打开CSV文件进行写入";
        if (error)
            *error = fileReason(file);
        return {};
    }

    QProgressDialog dialog(QStringLiteral("导出中..."), QStringLiteral("取消"), 0, 100);
    dialog.setWindowTitle(QStringLiteral("导出"));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(progressDelayMs);
    dialog.setValue(0);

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

        // The dialog and the event loop are served once per percent, not once per line: a
        // line takes far less than the events of one turn of the loop.
        const int percent = static_cast<int>(100 * (i + 1) / pointCount);
        if (percent == dialog.value())
            continue;
        writeText(); // a cancelled export keeps the lines written so far
        dialog.setValue(percent);
        if (dialog.wasCanceled()) {
            qDebug() << "取消导出数据";
            cancelled = true;
            break;
        }
        QCoreApplication::processEvents();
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
        failure = fileReason(file);
    }
    file.close();
    if (failure.isEmpty() && file.error() != QFileDevice::NoError)
        failure = fileReason(file);
    dialog.close();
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
    return file.fileName();
}

} // namespace

QString CsvExport::saveLocalStorage(const QDateTime &now)
{
    qDebug() << "保存数据到本地功能触发";
    const int measureId = SqliteUtil::ExecuteInt(QStringLiteral("SELECT MAX(measure_id) FROM measure"));
    return writeRun(QString::number(measureId), std::nullopt, now, nullptr, nullptr);
}

QString CsvExport::saveLocalStorage(qint64 measureId, qint64 firstSpectrumId, const QDateTime &now, QString *error,
                                    bool *complete)
{
    qDebug() << "保存数据到本地功能触发";
    if (error)
        error->clear();
    return writeRun(QString::number(measureId), firstSpectrumId, now, error, complete);
}

int CsvExport::lastDecodedRowCount()
{
    return lastDecodedRows;
}

void CsvExport::setProgressDelay(int milliseconds)
{
    progressDelayMs = milliseconds < 0 ? PROGRESS_DELAY_MS : milliseconds;
}
