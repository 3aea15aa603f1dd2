// The peak finder on arbitrary arrays, options and target texts. Input: the options
// (tolerance f64, typical width i32, min prominence f64, min width i32, curvature flag u8,
// min curvature f64, width level f64, max asymmetry f64), u8 length flags, an i32 probe
// index, a u16-long target text, then (x f32, y f32) pairs; the flags may make y shorter.
//
// Properties: a spectrum of unequal or empty arrays gives exactly the one message and no
// peak; without targets every peak is a local maximum of the corrected spectrum, so there
// are fewer peaks than points; a matched peak lies within the tolerance of its line; the
// helpers stay inside the arrays for any index.

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "peakfinder.h"

#include <climits>
#include <cmath>

namespace {

constexpr size_t kMaxPoints = 1024;

void checkHelpers(const QVector<float> &x, const QVector<float> &y, int index, double level)
{
    const int probes[] = {index, -1, 0, 1, x.size() - 2, x.size() - 1, x.size(), x.size() + 1, INT_MIN, INT_MAX};
    for (const int i : probes) {
        PeakFinder::interpolateX(x, i, 0.25);
        PeakFinder::interpolateY(y, i, -0.25);
        PeakFinder::scanLocalValleyLeft(y, i);
        PeakFinder::scanLocalValleyRight(y, i);
        PeakFinder::scanHalfWidthLeft(x, y, i, level);
        PeakFinder::scanHalfWidthRight(x, y, i, level);
        const int left = PeakFinder::countLeftPixelsAbove(y, i, level);
        const int right = PeakFinder::countRightPixelsAbove(y, i, level);
        FUZZ_CHECK(left >= 0 && right >= 0 && left + right < std::max(y.size(), 1));
        PeakFinder::integrateAroundPeak(x, y, i, level);
    }
    const int lo = PeakFinder::lowerBound(x, static_cast<float>(level));
    const int hi = PeakFinder::upperBound(x, static_cast<float>(level));
    FUZZ_CHECK(0 <= lo && lo <= x.size() && 0 <= hi && hi <= x.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    oradel::fuzz::InputReader in(data, size);
    PeakFinder::Options options;
    options.tolerance = in.f64();
    options.typicalPeakWidth = in.i32();
    options.minProminence = in.f64();
    options.minWidthPixels = in.i32();
    options.useCurvature = in.u8() & 1;
    options.minCurvature = in.f64();
    options.widthLevel = in.f64();
    options.maxAsymmetry = in.f64();
    const uint8_t lengthFlags = in.u8();
    const int probeIndex = in.i32();
    const std::string targetText = in.text(in.u16());

    QVector<float> x;
    QVector<float> y;
    while (!in.empty() && static_cast<size_t>(x.size()) < kMaxPoints) {
        x.append(in.f32());
        y.append(in.f32());
    }
    if ((lengthFlags & 3) == 1 && !y.isEmpty())
        y.removeLast();

    const QVector<PeakFinder::ElementTarget> targets =
        PeakFinder::parseElementTargets(QString::fromUtf8(targetText.data(), static_cast<int>(targetText.size())));
    for (const PeakFinder::ElementTarget &target : targets) {
        FUZZ_CHECK(!target.wavelengths.isEmpty());
        for (const double w : target.wavelengths)
            FUZZ_CHECK(std::isfinite(w));
    }

    const PeakFinder::DetectResult result = PeakFinder::DetectPeaks(x, y, targets, options);
    if (x.isEmpty() || x.size() != y.size()) {
        FUZZ_CHECK(result.peaks.isEmpty());
        FUZZ_CHECK(result.messages.size() == 1);
        return 0;
    }
    if (targets.isEmpty()) {
        FUZZ_CHECK(result.messages.isEmpty());
        FUZZ_CHECK(result.peaks.size() <= std::max(0, x.size() - 2));
    }
    for (const PeakFinder::PeakInfo &peak : result.peaks) {
        if (peak.matched)
            FUZZ_CHECK(std::fabs(peak.wavelength - peak.targetWavelength) <= options.tolerance);
        FUZZ_CHECK(peak.fwhm >= 0.0 || std::isnan(peak.fwhm));
    }

    checkHelpers(x, y, probeIndex, options.widthLevel);
    // DetectPeaks has run them with the full width; here narrow windows, at less cost.
    const int window = options.typicalPeakWidth % 64;
    FUZZ_CHECK(PeakFinder::baselineCorrect(y, window).size() == y.size());
    FUZZ_CHECK(PeakFinder::movingAverage(y, window).size() == y.size());
    FUZZ_CHECK(PeakFinder::secondDerivative(y).size() == y.size());
    return 0;
}
