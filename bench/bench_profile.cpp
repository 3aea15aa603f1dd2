// The angle profile, the wavelength x angle map and the report PDF of a run of 40 angles with
// 10 acquisitions each, every acquisition a stitched spectrum of three spectrometers
// (5751 points, as the stand-in rig's). The spectra are synthesized here: lines on a baseline
// with noise, the lines' heights changing with the angle, every 37th acquisition a misfire.
#include "angleprofile.h"
#include "runreport.h"

#include <QApplication>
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

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
