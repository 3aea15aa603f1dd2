// The angle profile, the wavelength x angle map and the report PDF of a run of 40 angles with
// 10 acquisitions each, every acquisition a stitched spectrum of three spectrometers
// (5751 points, as the stand-in rig's). The spectra are synthesized here: lines on a baseline
// with noise, the lines' heights changing with the angle, every 37th acquisition a misfire.
#include "angleprofile.h"
#include "measurementstore.h"
#include "runarchive.h"
#include "runprofile.h"
#include "runreport.h"
#include "sqliteutil.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

using namespace oradel::analysis;

const std::vector<ProfileSample> &run40x10()
{
    static const std::vector<ProfileSample> samples = [] {
        std::vector<ProfileSample> out;
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0.0, 12.0);
        const double lines[][2] = {{394.40, 3000}, {396.15, 6000}, {589.00, 9000}, {656.28, 4000}, {279.55, 5000}};
        for (int angle = 0; angle < 40; ++angle)
            for (int i = 0; i < 10; ++i) {
                ProfileSample s;
                s.angleDeg = -20.0 + angle;
                const double light = (out.size() % 37 == 36 ? 0.1 : 1.0) * (1.0 + 0.01 * angle);
                for (int p = 0; p < 5751; ++p) {
                    const double x = 183.6 + p * (896.0 - 183.6) / 5750.0;
                    double y = 100.0 + noise(random);
                    for (const auto &line : lines)
                        y += light * line[1] * std::exp(-0.5 * std::pow((x - line[0]) / 0.1, 2));
                    s.wavelengths.push_back(x);
                    s.intensities.push_back(y);
                }
                s.temperatureK = 10000.0 + 50.0 * angle;
                s.electronDensityCm3 = 1e17;
                s.massFractions = {{"Al", 0.3}, {"Na", 0.4}, {"Fe", 0.3}};
                out.push_back(std::move(s));
            }
        return out;
    }();
    return samples;
}

const std::vector<ProfileLine> kLines = {{"Al", 396.15}, {"Na", 589.00}, {"H", 656.28}};

void ProfileOf40x10(benchmark::State &state)
{
    const auto &samples = run40x10();
    for (auto _ : state)
        benchmark::DoNotOptimize(angleProfile(samples, kLines));
}
BENCHMARK(ProfileOf40x10)->Unit(benchmark::kMillisecond);

void MapOf40x10(benchmark::State &state)
{
    const auto &samples = run40x10();
    for (auto _ : state)
        benchmark::DoNotOptimize(angleMap(samples));
}
BENCHMARK(MapOf40x10)->Unit(benchmark::kMillisecond);

void ReportPdfOf40x10(benchmark::State &state)
{
    const auto &samples = run40x10();
    QTemporaryDir dir;
    oradel::window::RunReport report;
    report.measureId = 1;
    report.lineNames = QStringList{"Al_396.15", "Na_589.00", "H_656.28"};
    report.rows = angleProfile(samples, kLines);
    report.map = angleMap(samples);
    for (auto _ : state) {
        QString error;
        if (!oradel::window::writeRunReportPdf(dir.filePath("report.pdf"), report, &error))
            state.SkipWithError(error.toLocal8Bit().constData());
    }
}
BENCHMARK(ReportPdfOf40x10)->Unit(benchmark::kMillisecond);

// The run stored as the application stores it, in a database of its own: what the run browser
// reads when its profile or map tab is opened.
qint64 storedMeasureId = -1;

const QString &storedRun40x10()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath(QStringLiteral("run.db"));
        if (!SqliteUtil::createConnection(file))
            return QString();
        qint64 measureId = -1;
        oradel::storage::MeasurementStore::saveBasicData(10, 0, 53, 1.0, -20.0, &measureId);
        storedMeasureId = measureId;
        int index = 0;
        for (const ProfileSample &s : run40x10()) {
            oradel::storage::AcquisitionRecord record;
            record.angle = s.angleDeg;
            record.serials = QStringList{"2411001", "2411002", "2411003"};
            record.storeRawSpectra = false;
            qint64 spectrumId = -1;
            oradel::storage::MeasurementStore::saveSpectra(measureId, index++ % 10 + 1, s.wavelengths, s.intensities,
                                                           &spectrumId, nullptr, &record);
        }
        return file;
    }();
    return path;
}

// Opening the browser's profile or map tab on the stored run: its spectra read from SQLite, the
// profile and the map computed (the goal is within 1 s).
void OpeningTheProfileTabOf40x10(benchmark::State &state)
{
    const QString &path = storedRun40x10();
    if (path.isEmpty()) {
        state.SkipWithError("the run could not be stored");
        return;
    }
    for (auto _ : state) {
        oradel::storage::RunArchive archive(path);
        QString error;
        const auto read = oradel::window::readRunSamples(archive, storedMeasureId, &error);
        if (!read || read->samples.size() != 400) {
            state.SkipWithError(error.isEmpty() ? "not 400 acquisitions" : error.toLocal8Bit().constData());
            return;
        }
        benchmark::DoNotOptimize(angleProfile(read->samples, kLines));
        benchmark::DoNotOptimize(angleMap(read->samples));
    }
}
BENCHMARK(OpeningTheProfileTabOf40x10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
