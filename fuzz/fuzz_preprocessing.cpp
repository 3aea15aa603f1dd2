// The preprocessing on arbitrary acquisitions: any number of spectrometer keys per
// acquisition, any lengths, any doubles (NaN, infinities, unsorted wavelengths).
// Input: u8 acquisition count; per acquisition u8 key count; per key u8 key and u16 point
// count, then (wavelength f64, intensity f64) pairs; finally an i32 trim for the stitching.
//
// Properties: the running baseline equals the one got by sorting every window; no intensity
// is negative after it; the stitched spectrum only holds points of its inputs and never
// more of them than there are; the channel order is a strict weak ordering.

#include "algorithmanalysis.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "spectrumalgorithm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr size_t kMaxPoints = 6000;           // all acquisitions together
constexpr size_t kReferenceBaselineMax = 1200; // points checked against the sorting baseline

// Reference computations run outside the coverage feedback: they only judge the result.
#define ORADEL_NOT_COVERED __attribute__((no_sanitize("coverage")))

ORADEL_NOT_COVERED inline bool sameBits(double a, double b)
{
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

ORADEL_NOT_COVERED inline bool samePoint(const SpectrumChannelData &a, const SpectrumChannelData &b)
{
    return sameBits(a.wavelength, b.wavelength) && sameBits(a.intensity, b.intensity);
}

ORADEL_NOT_COVERED bool isInputPoint(const SpectrumAlgorithm::ChannelList &channels, const SpectrumChannelData &point)
{
    for (const auto &channel : channels) {
        for (const SpectrumChannelData &p : channel.second) {
            if (samePoint(p, point))
                return true;
        }
    }
    return false;
}

ORADEL_NOT_COVERED inline bool lessNanLast(double a, double b)
{
    return a < b || (std::isnan(b) && !std::isnan(a));
}

// The value of index min(10, count - 1) of the window in ascending order, NaN last.
ORADEL_NOT_COVERED double eleventhSmallest(const double *window, size_t count)
{
    const size_t rank = std::min<size_t>(10, count - 1);
    double smallest[11];
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
        const double v = window[k];
        size_t pos = kept;
        while (pos > 0 && lessNanLast(v, smallest[pos - 1])) {
            if (pos <= rank)
                smallest[pos] = smallest[pos - 1];
            --pos;
        }
        if (pos <= rank) {
            smallest[pos] = v;
            if (kept <= rank)
                ++kept;
        }
    }
    return smallest[rank];
}

// The baseline by definition: the 11th smallest value of the window [i, i + 99] while such
// a window fits, else of [max(0, i - 99), i - 1]; the largest value of a window with fewer
// than 11 values; a point without any window is its own baseline.
ORADEL_NOT_COVERED std::vector<double> referenceBackground(const std::vector<double> &y)
{
    const size_t n = y.size();
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t from = i + 100 <= n ? i : (i >= 99 ? i - 99 : 0);
        const size_t to = i + 100 <= n ? i + 100 : i;
        const double base = from == to ? y[i] : eleventhSmallest(y.data() + from, to - from);
        const double difference = y[i] - base;
        out[i] = difference <= 0.0 ? 0.0 : difference;
    }
    return out;
}

void checkBackground(const std::vector<SpectrumChannelData> &spectrum)
{
    std::vector<SpectrumChannelData> corrected = spectrum;
    AlgorithmAnalysis::background(corrected);
    FUZZ_CHECK(corrected.size() == spectrum.size());
    for (size_t i = 0; i < spectrum.size(); ++i) {
        FUZZ_CHECK(sameBits(corrected[i].wavelength, spectrum[i].wavelength));
        FUZZ_CHECK(std::isnan(corrected[i].intensity) || corrected[i].intensity >= 0.0);
    }
    if (spectrum.size() > kReferenceBaselineMax)
        return;
    std::vector<double> y;
    for (const SpectrumChannelData &p : spectrum)
        y.push_back(p.intensity);
    const std::vector<double> expected = referenceBackground(y);
    for (size_t i = 0; i < y.size(); ++i) {
        const double got = corrected[i].intensity;
        FUZZ_CHECK((std::isnan(got) && std::isnan(expected[i])) || got == expected[i]);
    }
}

void checkOrdering(const SpectrumAlgorithm::ChannelList &channels)
{
    const size_t n = std::min<size_t>(channels.size(), 8);
    for (size_t a = 0; a < n; ++a) {
        FUZZ_CHECK(!AlgorithmAnalysis::cmp(channels[a], channels[a]));
        for (size_t b = 0; b < n; ++b) {
            const bool ab = AlgorithmAnalysis::cmp(channels[a], channels[b]);
            FUZZ_CHECK(!(ab && AlgorithmAnalysis::cmp(channels[b], channels[a])));
            // Sorted input: a later channel never orders before an earlier one.
            if (b > a)
                FUZZ_CHECK(!AlgorithmAnalysis::cmp(channels[b], channels[a]));
            for (size_t c = 0; c < n; ++c) {
                if (ab && AlgorithmAnalysis::cmp(channels[b], channels[c]))
                    FUZZ_CHECK(AlgorithmAnalysis::cmp(channels[a], channels[c]));
            }
        }
    }
}

void checkStitching(const SpectrumAlgorithm::ChannelList &channels, int trim)
{
    size_t total = 0;
    for (const auto &channel : channels)
        total += channel.second.size();
    const std::vector<SpectrumChannelData> joined = AlgorithmAnalysis::cutRepeatSpecture(channels, trim);
    FUZZ_CHECK(joined.size() <= total);
    // Every point of the result is a point of some input (checked on a sample of them).
    for (size_t k = 0; k < joined.size(); k += 1 + joined.size() / 16)
        FUZZ_CHECK(isInputPoint(channels, joined[k]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    oradel::fuzz::InputReader in(data, size);
    SpectrumAlgorithm::RawAcquisitions raw;
    size_t points = 0;
    const unsigned acquisitions = in.u8() % 9;
    for (unsigned a = 0; a < acquisitions && !in.empty(); ++a) {
        std::map<int, SpectrumAlgorithm::RawSpectrum> acquisition;
        const unsigned keys = in.u8() % 6;
        for (unsigned k = 0; k < keys && !in.empty(); ++k) {
            const int key = static_cast<int8_t>(in.u8());
            const size_t count = std::min<size_t>(in.u16(), kMaxPoints - points);
            SpectrumAlgorithm::RawSpectrum spectrum;
            for (size_t p = 0; p < count && !in.empty(); ++p) {
                const double wavelength = in.f64();
                const double intensity = in.f64();
                spectrum.emplace_back(wavelength, intensity);
            }
            points += spectrum.size();
            acquisition[key] = std::move(spectrum);
        }
        raw.push_back(std::move(acquisition));
    }
    const int trim = in.i32();

    SpectrumAlgorithm algorithm;
    const SpectrumAlgorithm::ChannelList channels = algorithm.baseHandle(raw);
    checkOrdering(channels);
    for (const auto &channel : channels)
        checkBackground(channel.second);
    checkStitching(channels, trim);

    const std::vector<std::pair<double, double>> combined = algorithm.handleRawSpectrumList(raw);
    size_t averagedPoints = 0;
    for (const auto &channel : channels)
        averagedPoints += channel.second.size();
    FUZZ_CHECK(combined.size() <= averagedPoints);
    for (const auto &point : combined)
        FUZZ_CHECK(std::isnan(point.second) || point.second >= 0.0);
    return 0;
}
