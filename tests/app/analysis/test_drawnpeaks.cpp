// The matched lines of the window's table measured on the drawn curve: heights and widths as the
// operator sees them, close targets on distinct maxima or shown as unresolved.
#include "drawnpeaks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace oradel::analysis;

namespace {

struct Line
{
    double centre, height, fwhm;
};

// A drawn curve on a 0.02 nm grid: Gaussian lines on a sloping continuum.
struct Curve
{
    std::vector<double> x, y;
};

Curve curve(double from, double to, const std::vector<Line> &lines, double offset, double slope)
{
    Curve c;
    for (double w = from; w <= to; w += 0.02) {
        double v = offset + slope * (w - from);
        for (const Line &l : lines) {
            const double sigma = l.fwhm / (2 * std::sqrt(2 * std::log(2.0)));
            v += l.height * std::exp(-0.5 * std::pow((w - l.centre) / sigma, 2));
        }
        c.x.push_back(w);
        c.y.push_back(v);
    }
    return c;
}

PeakFinder::PeakInfo matchedPeak(const char *element, double target, double found, double intensity, double fwhm)
{
    PeakFinder::PeakInfo p;
    p.element = QString::fromLatin1(element);
    p.targetWavelength = target;
    p.wavelength = found;
    p.intensity = intensity;
    p.fwhm = fwhm;
    p.matched = true;
    return p;
}

TEST(DrawnPeaks, ReadsHeightAndWidthOffTheDrawnPeakNotTheSmoothedOne)
{
    // Al 396.15 as drawn: 4594 counts above a sloping continuum of 3000 counts and more, 0.30 nm
    // wide; the smoothed copy the finder used said 2020 counts and 0.832 nm. The height is the
    // line's own, the continuum under it excluded.
    const Curve c = curve(394.0, 398.0, {{396.15, 4594, 0.30}}, 3000, 40);
    const auto peaks = DrawnPeaks::onDrawnCurve({matchedPeak("Al", 396.15, 396.16, 2020, 0.832)}, c.x, c.y, 0.5);
    ASSERT_EQ(peaks.size(), 1);
    EXPECT_NEAR(peaks[0].wavelength, 396.15, 0.02);
    EXPECT_NEAR(peaks[0].intensity, 4594, 0.03 * 4594);
    EXPECT_NEAR(peaks[0].fwhm, 0.30, 0.10 * 0.30);
    EXPECT_EQ(peaks[0].element, "Al");
}

TEST(DrawnPeaks, CloseTargetsTakeTheirOwnResolvedMaximaOrOneIsShownUnresolved)
{
    struct Case
    {
        const char *name;
        std::vector<Line> drawn;
        bool resolved;
    };
    const Case cases[] = {
        // The Na doublet as the stored spectrum resolves it: 8856 and 4745 counts, a deep valley.
        {"resolved doublet", {{588.95, 8856, 0.25}, {589.55, 4745, 0.25}}, true},
        // One blended maximum between both targets: the table must not show it twice.
        {"one blended maximum", {{589.27, 9000, 0.9}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Curve drawn = curve(587.0, 591.5, c.drawn, 100, 0);
        // The finder matched both targets to the same smoothed peak.
        const auto peaks = DrawnPeaks::onDrawnCurve(
            {matchedPeak("Na", 589.00, 589.25, 5000, 0.9), matchedPeak("Na", 589.59, 589.25, 5000, 0.9)}, drawn.x,
            drawn.y, 0.5);
        ASSERT_EQ(peaks.size(), 2);
        if (c.resolved) {
            EXPECT_NE(peaks[0].wavelength, peaks[1].wavelength);
            EXPECT_NEAR(peaks[0].wavelength, 588.95, 0.03);
            EXPECT_NEAR(peaks[1].wavelength, 589.55, 0.03);
            // Heights above the valleys the doublet sits between: within 10 % of the drawn peaks.
            EXPECT_NEAR(peaks[0].intensity, 8856, 0.10 * 8856);
            EXPECT_NEAR(peaks[1].intensity, 4745, 0.10 * 4745);
            EXPECT_EQ(peaks[0].element, "Na");
            EXPECT_EQ(peaks[1].element, "Na");
        } else {
            EXPECT_EQ(peaks[0].wavelength, peaks[1].wavelength);
            const int unresolved = (peaks[0].element.endsWith(DrawnPeaks::kUnresolvedSuffix) ? 1 : 0) +
                                   (peaks[1].element.endsWith(DrawnPeaks::kUnresolvedSuffix) ? 1 : 0);
            EXPECT_EQ(unresolved, 1);
            // The target farther from the shared maximum (589.59 nm from 589.27 nm) is the unresolved one.
            EXPECT_TRUE(peaks[1].element.endsWith(DrawnPeaks::kUnresolvedSuffix));
        }
    }
}

TEST(DrawnPeaks, UnmatchedPeaksAndCurvesTooShortPassUnchanged)
{
    const Curve c = curve(394.0, 398.0, {{396.15, 4594, 0.30}}, 300, 0);
    PeakFinder::PeakInfo loose = matchedPeak("", 0, 395.0, 12, 0.4);
    loose.matched = false;
    const auto peaks = DrawnPeaks::onDrawnCurve({loose}, c.x, c.y, 0.5);
    ASSERT_EQ(peaks.size(), 1);
    EXPECT_EQ(peaks[0].intensity, 12);
    EXPECT_EQ(peaks[0].wavelength, 395.0);
    const auto tiny = DrawnPeaks::onDrawnCurve({matchedPeak("Al", 396.15, 396.16, 2020, 0.8)}, {396.1, 396.2},
                                                {5, 6}, 0.5);
    EXPECT_EQ(tiny[0].intensity, 2020);
}

} // namespace
