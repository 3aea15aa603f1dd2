#include "csvexport.h"

#include "measurementstore.h"
#include "sqliteutil.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <QSqlQuery>
#include <QTextStream>

#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

namespace {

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

} // namespace

QString CsvExport::saveLocalStorage(const QDateTime &now)
{
    qDebug() << "保存数据到本地功能触发";

    QProgressDialog dialog(QStringLiteral("导出中..."), QStringLiteral("取消"), 0, 100);
    dialog.setWindowTitle(QStringLiteral("导出"));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setValue(0);

    const int measureId = SqliteUtil::ExecuteInt(QStringLiteral("SELECT MAX(measure_id) FROM measure"));
    const QString idText = QString::number(measureId);

    QSqlQuery run = SqliteUtil::ExecuteSqlQuery(
        QStringLiteral("SELECT collections_count, delay_time, integration_time, rotation_angle, current_angle "
                       "FROM measure WHERE measure_id = ? "),
        {idText});
    if (!run.next()) {
        qDebug() << "获取当前测量的基本数据失败";
        return {};
    }
    const int collections = run.value(0).toInt();
    const int delayTime = run.value(1).toInt();
    const int integrationTime = run.value(2).toInt();
    const int steppingAngle = run.value(3).toInt();
    const int currentAngle = run.value(4).toInt();

    // Per acquisition number the arrays stored last: the angle just finished.
    std::vector<double> firstWavelengths;
    std::map<int, StoredArrays> intensities;
    QSqlQuery spectra = SqliteUtil::ExecuteSqlQuery(
        QStringLiteral("SELECT measure_index, wavelength, intensity FROM spectrometer WHERE measure_id = ? "),
        {idText});
    while (spectra.next()) {
        const int index = spectra.value(0).toInt();
        StoredArrays stored{MeasurementStore::decodeDoubles(spectra.value(1).toByteArray()),
                            MeasurementStore::decodeDoubles(spectra.value(2).toByteArray())};
        if (firstWavelengths.empty())
            firstWavelengths = stored.wavelengths;
        intensities[index] = std::move(stored);
    }
    // The wavelength column is the grid of the first acquisition written, so that it belongs to the
    // angle just finished; a run whose arrays carry no wavelengths falls back to the first ones read.
    std::vector<double> wavelengths = firstWavelengths;
    if (!intensities.empty() && !intensities.begin()->second.wavelengths.empty())
        wavelengths = intensities.begin()->second.wavelengths;

    qDebug() << "获取当前测量的光谱数据成功,采集总次数：" << collections << "延时时间：" << delayTime
             << "积分时间：" << integrationTime << "转动角度：" << steppingAngle << "当前角度：" << currentAngle
             << "vecSpectrum_wavelength.size():" << wavelengths.size()
             << "mapSpectrum_intensity.size():" << intensities.size();

    const QDir folder(QDir::currentPath() + QStringLiteral("/csv"));
    folder.mkpath(QStringLiteral("."));
    QFile file(firstFreeCsvPath(folder, now.toString(QStringLiteral("yyyyMMdd_hhmmss"))));
    // NewOnly: a file that appeared since the name was chosen is never overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text)) {
        qDebug() << "无法打开CSV文件进行写入";
        return {};
    }

    QTextStream out(&file);
    out.setCodec("UTF-8");
    out.setGenerateByteOrderMark(true);
    // The stream's default real notation (C locale, %g with 6 digits) is the file's number format.
    out << "collections,delayTime,integrationTime,steppingAngle,currentAngle,wavelength,";
    for (int j = 1; j <= collections; ++j)
        out << "intensity_" << j << ',';
    out << '\n';

    std::map<int, std::vector<double>> columns; // only the acquisitions that were stored
    for (const auto &[index, stored] : intensities)
        if (index >= 1 && index <= collections)
            columns.emplace(index, alignedIntensities(stored, wavelengths));

    const std::size_t pointCount = wavelengths.size();
    for (std::size_t i = 0; i < pointCount; ++i) {
        out << collections << ',' << delayTime << ',' << integrationTime << ',' << steppingAngle << ','
            << currentAngle << ',' << wavelengths[i];
        for (int j = 1; j <= collections; ++j) {
            const auto found = columns.find(j);
            out << ',' << (found != columns.end() ? found->second[i] : 0.0);
        }
        out << '\n';

        dialog.setValue(static_cast<int>(100 * (i + 1) / pointCount));
        if (dialog.wasCanceled()) {
            qDebug() << "取消导出数据";
            break;
        }
        QCoreApplication::processEvents();
    }

    out.flush();
    file.close();
    dialog.close();
    return file.fileName();
}
