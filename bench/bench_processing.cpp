// Spectrum preprocessing, peak finding and the plasma analysis on spectra of real size.
//
// handleRawSpectrumList runs beside a reference pipeline that differs only in its baseline:
// the 11th smallest value of each window found by copying the window and nth_element. The
// speed-up of the real pipeline over the reference is printed after the table.
#include "peakfinder.h"
#include "plasmaanalysis.h"
#include "spectrum_synth.h"
#include "spectrumalgorithm.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace oradel::analysis;

namespace {

struct SetShape
{
    int spectrometers;
    int pixels;
    int acquisitions;

    std::string name() const
    {
        return std::to_string(spectrometers) + "x" + std::to_string(pixels) + "x" + std::to_string(acquisitions);
    }
};

const SetShape SHAPES[] = {{3, 2048, 1}, {4, 4096, 3}};

// Neighbouring spectrometers cover 220 nm each and overlap by 20 nm, from 200 nm up.
SpectrumAlgorithm::RawAcquisitions makeSet(const SetShape &shape)
{
    std::mt19937 rng(1234);
    SpectrumAlgorithm::RawAcquisitions raw(static_cast<std::size_t>(shape.acquisitions));
    for (int device = 0; device < shape.spectrometers; ++device) {
        std::vector<float> wavelengths(static_cast<std::size_t>(shape.pixels));
        const double first = 200.0 + 200.0 * device;
        for (int p = 0; p < shape.pixels; ++p)
            wavelengths[static_cast<std::size_t>(p)] = static_cast<float>(first + 220.0 * p / (shape.pixels - 1));
        for (auto &acquisition : raw) {
            const std::vector<float> counts = oradel::sim::synthesizeSpectrum(wavelengths, {}, rng);
            auto &points = acquisition[1001 + device];
            for (std::size_t p = 0; p < counts.size(); ++p)
                points.emplace_back(wavelengths[p], counts[p]);
        }
    }
    return raw;
}

void referenceBackground(std::vector<SpectrumChannelData> &spectrum)
{
    const std::size_t n = spectrum.size();
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i)
        y[i] = spectrum[i].intensity;
    std::vector<double> window;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 100 <= n)
            window.assign(y.begin() + static_cast<std::ptrdiff_t>(i), y.begin() + static_cast<std::ptrdiff_t>(i + 100));
        else
            window.assign(y.begin() + static_cast<std::ptrdiff_t>(i - 99), y.begin() + static_cast<std::ptrdiff_t>(i));
        std::nth_element(window.begin(), window.begin() + 10, window.end());
        const double d = y[i] - window[10];
        spectrum[i].intensity = d <= 0.0 ? 0.0 : d;
    }
}

std::vector<std::pair<double, double>> referencePipeline(SpectrumAlgorithm::RawAcquisitions raw)
{
    SpectrumAlgorithm::ChannelList channels = SpectrumAlgorithm().baseHandle(std::move(raw));
    for (auto &channel : channels)
        referenceBackground(channel.second);
    const auto joined = AlgorithmAnalysis::cutRepeatSpecture(std::move(channels), 30);
    std::vector<std::pair<double, double>> result;
    result.reserve(joined.size());
    for (const auto &point : joined)
        result.emplace_back(point.wavelength, point.intensity);
    return result;
}

void handleRawSpectrumList(benchmark::State &state, const SetShape &shape)
{
    const auto raw = makeSet(shape);
    SpectrumAlgorithm algorithm;
    for (auto _ : state)
        benchmark::DoNotOptimize(algorithm.handleRawSpectrumList(raw));
    state.counters["points"] = static_cast<double>(shape.spectrometers) * shape.pixels * shape.acquisitions;
}

void reference(benchmark::State &state, const SetShape &shape)
{
    const auto raw = makeSet(shape);
    for (auto _ : state)
        benchmark::DoNotOptimize(referencePipeline(raw));
}

struct PeakSpectrum
{
    QVector<float> x;
    QVector<float> y;
};

PeakSpectrum peakSpectrum()
{
    std::mt19937 rng(99);
    std::vector<float> wavelengths(4096);
    for (int p = 0; p < 4096; ++p)
        wavelengths[static_cast<std::size_t>(p)] = static_cast<float>(360.0 + 80.0 * p / 4095.0);
    const std::vector<float> counts = oradel::sim::synthesizeSpectrum(wavelengths, {}, rng);
    return {QVector<float>(wavelengths.begin(), wavelengths.end()), QVector<float>(counts.begin(), counts.end())};
}

void detectPeaks(benchmark::State &state, bool withTargets)
{
    const PeakSpectrum s = peakSpectrum();
    const QVector<PeakFinder::ElementTarget> targets =
        withTargets ? PeakFinder::parseElementTargets(QStringLiteral("Al:394.40,396.15;Ca:393.37,396.85,422.67"))
                    : QVector<PeakFinder::ElementTarget>{};
    int peaks = 0;
    for (auto _ : state) {
        const auto result = PeakFinder::DetectPeaks(s.x, s.y, targets, PeakFinder::Options{});
        peaks = result.peaks.size();
        benchmark::DoNotOptimize(peaks);
    }
    state.counters["peaks"] = peaks;
}

// A stitched spectrum of three 2048-pixel channels (180-420, 400-650, 630-900 nm) of a sample
// plasma with ion lines, blends and self-absorbed resonance lines, as the window analyses it.
struct PlasmaSpectrum
{
    std::vector<double> x;
    std::vector<double> y;
};

PlasmaSpectrum plasmaSpectrum()
{
    oradel::sim::SynthOptions options;
    oradel::sim::PlasmaConditions plasma;
    plasma.temperatureK = 11000.0;
    plasma.electronDensityCm3 = 1e17;
    plasma.composition = {{"Fe", 40.0}, {"Si", 20.0}, {"Al", 15.0}, {"Ca", 10.0}, {"Mg", 6.0},
                          {"Ti", 5.0},  {"Na", 2.0},  {"Cu", 2.0},  {"H", 20.0},  {"N", 6.0}, {"O", 3.0}};
    plasma.brightestPeakCounts = 40000.0;
    plasma.pathLengthCm = 0.05;
    options.plasma = plasma;
    std::mt19937 rng(77);
    SpectrumAlgorithm::RawAcquisitions raw(1);
    const double ranges[3][2] = {{180.0, 420.0}, {400.0, 650.0}, {630.0, 900.0}};
    for (int device = 0; device < 3; ++device) {
        std::vector<float> wavelengths(2048);
        for (int p = 0; p < 2048; ++p)
            wavelengths[std::size_t(p)] =
                static_cast<float>(ranges[device][0] + (ranges[device][1] - ranges[device][0]) * p / 2047.0);
        const std::vector<float> counts = oradel::sim::synthesizeSpectrum(wavelengths, options, rng);
        for (std::size_t p = 0; p < counts.size(); ++p)
            raw[0][1001 + device].emplace_back(wavelengths[p], counts[p]);
    }
    PlasmaSpectrum s;
    for (const auto &[wavelength, intensity] : SpectrumAlgorithm().handleRawSpectrumList(raw)) {
        s.x.push_back(wavelength);
        s.y.push_back(intensity);
    }
    return s;
}

void analysePlasma(benchmark::State &state)
{
    const PlasmaSpectrum s = plasmaSpectrum();
    PlasmaAnalysis::analyse(s.x, s.y); // the line and species tables are read once, before timing
    PlasmaAnalysis::Result result;
    for (auto _ : state) {
        result = PlasmaAnalysis::analyse(s.x, s.y);
        benchmark::DoNotOptimize(result.temperatureK);
    }
    state.counters["lines"] = result.lines.size();
    state.counters["T_K"] = result.temperatureK.value_or(0.0);
}

// Keeps the mean real time per call of every benchmark for the speed-up lines.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With --benchmark_report_aggregates_only only the aggregates arrive; their mean serves.
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations <= 0)
                continue;
            const bool single = run.run_type == Run::RT_Iteration;
            if (!single && run.aggregate_name != "mean")
                continue;
            Mean &mean = (single ? mSeconds : mMeans)[run.run_name.function_name];
            mean.sum += run.real_accumulated_time / static_cast<double>(run.iterations);
            ++mean.count;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    bool secondsOf(const std::string &name, double &seconds) const
    {
        for (const auto *table : {&mSeconds, &mMeans}) {
            const auto it = table->find(name);
            if (it != table->end() && it->second.count > 0) {
                seconds = it->second.sum / it->second.count;
                return true;
            }
        }
        return false;
    }

private:
    struct Mean
    {
        double sum = 0.0;
        int count = 0;
    };
    std::map<std::string, Mean> mSeconds;
    std::map<std::string, Mean> mMeans;
};

} // namespace

int main(int argc, char **argv)
{
    // The reference must give the same spectrum, or its timing compares nothing.
    for (const SetShape &shape : SHAPES) {
        const auto raw = makeSet(shape);
        const auto fast = SpectrumAlgorithm().handleRawSpectrumList(raw);
        const auto slow = referencePipeline(raw);
        if (fast.size() != slow.size() ||
            std::memcmp(fast.data(), slow.data(), fast.size() * sizeof(fast[0])) != 0) {
            std::fprintf(stderr, "baseline differs from the reference for %s\n", shape.name().c_str());
            return 1;
        }
    }

    for (const SetShape &shape : SHAPES) {
        benchmark::RegisterBenchmark(("handleRawSpectrumList/" + shape.name()).c_str(), handleRawSpectrumList, shape)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("referenceBaseline/" + shape.name()).c_str(), reference, shape)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("DetectPeaks/4096/noTargets", detectPeaks, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DetectPeaks/4096/5targetLines", detectPeaks, true)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("PlasmaAnalysis/3x2048", analysePlasma)->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    for (const SetShape &shape : SHAPES) {
        double fast = 0.0;
        double slow = 0.0;
        if (reporter.secondsOf("handleRawSpectrumList/" + shape.name(), fast) &&
            reporter.secondsOf("referenceBaseline/" + shape.name(), slow) && fast > 0.0)
            std::printf("handleRawSpectrumList %s: %.1f us per call, %.1fx faster than the reference baseline\n",
                        shape.name().c_str(), fast * 1e6, slow / fast);
    }
    double plasma = 0.0;
    if (reporter.secondsOf("PlasmaAnalysis/3x2048", plasma))
        std::printf("PlasmaAnalysis 3x2048: %.2f ms per spectrum\n", plasma * 1e3);
    benchmark::Shutdown();
    return 0;
}
