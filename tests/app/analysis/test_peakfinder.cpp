/*
 * Checks peak detection from the whole search down to its single steps, on spectra whose right
 * answers can be worked out by hand. The full search is fed synthetic Gaussian lines, with and
 * without target lines, and its peaks and its messages are both compared, since a target line that
 * yields no peak has to be accounted for in a message. The maximum search is then driven alone on
 * short arrays over an index axis, so that baseline and smoothing do not disturb the numbers.
 * After that come the array helpers, spoiled input, the parser of the target text and finally a
 * sample spectrum read from disk. Most tests walk a table of cases and name the case in the
 * failure text.
 */
#include "peakfinder.h"
#include "samplespectrumfile.h"

#include <QFile>
#include <QSet>
#include <QTextStream>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

using namespace oradel::analysis;

namespace {

using Options = PeakFinder::Options;
using Target = PeakFinder::ElementTarget;

// Serves both as a spoiled sample and as a search key; comparisons with it are false, which
// decides several of the expected values below.
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// A spectrum on a 0.025 nm grid from `from`, a flat continuum of 100 counts and Gaussian
// lines of the given centres (nm) with 1000 counts and a sigma of 0.05 nm.
struct Spectrum
{
    QVector<float> x;
    QVector<float> y;
};

Spectrum gaussianLines(float from, int n, const std::vector<double> &centres)
{
    // A sigma of 0.05 nm is two grid steps, so a line is about 4.7 points wide at half height.
    // From 390 nm the line at 394.40 falls exactly on index 176 and the one at 396.15 on index
    // 246.
    Spectrum s;
    for (int i = 0; i < n; ++i) {
        // Computed from the index, not by adding up steps, so rounding errors do not build up
        // along the axis.
        const double wl = double(from) + 0.025 * i;
        double v = 100.0;
        for (const double c : centres)
            v += 1000.0 * std::exp(-0.5 * std::pow((wl - c) / 0.05, 2));
        s.x.append(float(wl));
        s.y.append(float(v));
    }
    return s;
}

QVector<float> indexAxis(int n)
{
    // With index i at position i, wavelengths and widths come out in points and areas in counts
    // times points, which keeps the expected values simple fractions.
    QVector<float> x;
    for (int i = 0; i < n; ++i)
        x.append(float(i));
    return x;
}

QList<PeakFinder::PeakInfo> maximaOf(const QVector<float> &yc, const Options &options)
{
    // The samples go in as the corrected curve directly: no baseline is taken off and nothing is
    // smoothed. The pair (-1, -1) asks for the whole array.
    return PeakFinder::findLocalMaxima(indexAxis(yc.size()), yc, PeakFinder::secondDerivative(yc), qMakePair(-1, -1),
                                       options);
}

TEST(DetectPeaks, EmptyOrMismatchedInputGivesOneMessage)
{
    // A target is supplied in half of the runs to show that bad input is answered before the
    // targets count: still one general message, none per line.
    const QVector<Target> targets = {{"Al", {394.40}}};
    const QVector<QPair<QVector<float>, QVector<float>>> cases = {
        {{}, {}}, {{}, {1.0f}}, {{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f}}, {{1.0f}, {1.0f, 2.0f}}};
    for (const auto &c : cases) {
        for (const bool withTargets : {false, true}) {
            const auto result = PeakFinder::DetectPeaks(c.first, c.second, withTargets ? targets : QVector<Target>{}, Options{});
            EXPECT_TRUE(result.peaks.isEmpty());
            EXPECT_EQ(result.messages, QVector<QString>{QStringLiteral("光谱数据为空或长度不匹配")})
                << c.first.size() << " wavelengths, " << c.second.size() << " intensities";
        }
    }
}

TEST(DetectPeaks, SearchesEveryTargetLineWithinTheTolerance)
{
    // The last of the 480 points is 390 + 479 × 0.025 = 401.975 nm, so 396.15 lies inside the
    // measured range but has no line there.
    const Spectrum withAl = gaussianLines(390.0f, 480, {394.40}); // 390 … 401.975 nm
    const Spectrum elsewhere = gaussianLines(420.0f, 480, {425.0});
    const double inf = std::numeric_limits<double>::infinity();
    struct Expected
    {
        QString element;
        double target;
        // Whether the peak found lies within the tolerance of its target; a peak can be reported
        // without it.
        bool matched;
    };
    struct Case
    {
        const char *name;
        const Spectrum *spectrum;
        QVector<Target> targets;
        Options options;
        QVector<Expected> peaks;
        QVector<QString> messages;
    };
    // For a target of 394.33 the window is 394.28 to 394.38. Its first grid point beyond is
    // 394.40, the line's top, which is 0.07 nm away and so reported but not matched.
    Options narrow;
    narrow.tolerance = 0.05;
    Options negative;
    negative.tolerance = -0.5;
    // Two different messages are told apart: a window with points but no maximum, and no window at
    // all. The name "%2x" looks like a place marker of QString::arg and must survive the building
    // of the message. The targets of ±1e300 are finite doubles that no float can hold.
    const std::vector<Case> cases = {
        {"line found and matched", &withAl, {{"Al", {394.40}}}, {}, {{"Al", 394.40, true}}, {}},
        {"second line has no maximum in its window", &withAl, {{"Al", {394.40, 396.15}}}, {},
         {{"Al", 394.40, true}}, {"[Al] 未检测到 396.150nm 特征峰"}},
        {"line outside the measured range", &elsewhere, {{"Al", {394.40}}}, {}, {}, {"[Al] 394.400nm 未在容差范围内找到数据窗口"}},
        {"a line in two targets' windows is reported for each", &withAl, {{"Al", {394.40}}, {"Xx", {394.10}}}, {},
         {{"Al", 394.40, true}, {"Xx", 394.10, true}}, {}},
        {"found at the first point beyond the window, farther than the tolerance", &withAl, {{"Al", {394.33}}}, narrow,
         {{"Al", 394.33, false}}, {}},
        {"'%' in an element name is kept as written", &withAl, {{"%2x", {396.15}}}, {}, {}, {"[%2x] 未检测到 396.150nm 特征峰"}},
        {"non-finite target lines have no window", &withAl, {{"Al", {std::nan(""), inf, -inf}}}, {}, {},
         {"[Al] nannm 未在容差范围内找到数据窗口", "[Al] infnm 未在容差范围内找到数据窗口", "[Al] -infnm 未在容差范围内找到数据窗口"}},
        {"a negative tolerance has no window", &withAl, {{"Al", {394.40}}}, negative, {}, {"[Al] 394.400nm 未在容差范围内找到数据窗口"}},
        {"a line far beyond the float range", &withAl, {{"Al", {1e300, -1e300}}}, {}, {},
         {QString("[Al] %1nm 未在容差范围内找到数据窗口").arg(1e300, 0, 'f', 3),
          QString("[Al] %1nm 未在容差范围内找到数据窗口").arg(-1e300, 0, 'f', 3)}},
    };
    for (const Case &c : cases) {
        const auto result = PeakFinder::DetectPeaks(c.spectrum->x, c.spectrum->y, c.targets, c.options);
        EXPECT_EQ(result.messages, c.messages) << c.name;
        // Stops the test on a wrong count, because the loop below indexes both lists with the same
        // k.
        ASSERT_EQ(result.peaks.size(), c.peaks.size()) << c.name;
        for (int k = 0; k < c.peaks.size(); ++k) {
            const PeakFinder::PeakInfo &peak = result.peaks[k];
            EXPECT_EQ(peak.element, c.peaks[k].element) << c.name;
            // Exact equality is right here: the target is handed through as given, while the
            // wavelength below is measured and stays near 394.40 even for the target 394.10.
            EXPECT_EQ(peak.targetWavelength, c.peaks[k].target) << c.name;
            EXPECT_EQ(peak.matched, c.peaks[k].matched) << c.name;
            EXPECT_NEAR(peak.wavelength, 394.40, 0.01) << c.name;
            // With a sigma of two points the mean over the top is (1 + 2 × (0.882 + 0.607 +
            // 0.325)) / 7 = 0.661, so 1000 counts above the continuum come out near 661.
            EXPECT_NEAR(peak.intensity, 650.0, 60.0) << c.name; // the 7-point mean flattens the top
            // The drawn width is 2.355 × 0.05 = 0.118 nm; the smoothing widens it to roughly 0.17
            // nm, still inside these bounds.
            EXPECT_GT(peak.fwhm, 0.1) << c.name;
            EXPECT_LT(peak.fwhm, 0.2) << c.name;
            // The whole drawn area is 1000 × 0.05 × √(2π), about 125 counts times nm, so the bound
            // leaves some room for wings that are cut off.
            EXPECT_GT(peak.area, 100.0) << c.name;
        }
    }
}

TEST(DetectPeaks, WithoutTargetsReportsEveryPeakUnlabelled)
{
    const Spectrum s = gaussianLines(390.0f, 480, {392.0, 394.40, 399.5});
    const auto result = PeakFinder::DetectPeaks(s.x, s.y, {}, Options{});
    EXPECT_TRUE(result.messages.isEmpty());
    ASSERT_EQ(result.peaks.size(), 3);
    const double centres[] = {392.0, 394.40, 399.5};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(result.peaks[k].wavelength, centres[k], 0.01);
        EXPECT_TRUE(result.peaks[k].element.isEmpty());
        // Without targets, 0 stands for "no target" and the match flag stays false.
        EXPECT_EQ(result.peaks[k].targetWavelength, 0.0);
        EXPECT_FALSE(result.peaks[k].matched);
    }
}

TEST(DetectPeaks, CandidateJustBeyondTheWindowCountsButMatchesOnlyWithinTolerance)
{
    // Grid 390.0, 390.1, …: the window of 394.0 ± 0.5 ends at index 45 (394.5) and the search
    // runs on to index 46, the first point beyond it.
    QVector<float> x;
    // The step of 0.1 nm puts index 44 at 394.4, 46 at 394.6 and 47 at 394.7, one candidate on
    // each side of both limits.
    for (int i = 0; i < 100; ++i)
        x.append(float(390.0 + 0.1 * i));
    struct Case
    {
        int peakIndex;
        int expectedPeaks;
        bool matched;
    };
    for (const Case c : {Case{44, 1, true}, Case{46, 1, false}, Case{47, 0, false}}) {
        QVector<float> y(100, 50.0f);
        // Adds 800, 400, 160 and 80 counts at distances 0 to 3. The shape is symmetric, so
        // smoothing leaves its top on peakIndex. For index 47 the rising flank reaches into the
        // window, which must not count as a maximum.
        for (int k = -3; k <= 3; ++k)
            y[c.peakIndex + k] += 800.0f / float(1 + k * k);
        const auto result = PeakFinder::DetectPeaks(x, y, {{"Al", {394.0}}}, Options{});
        ASSERT_EQ(result.peaks.size(), c.expectedPeaks) << "peak at index " << c.peakIndex;
        if (c.expectedPeaks > 0) {
            EXPECT_NEAR(result.peaks[0].wavelength, x[c.peakIndex], 1e-3);
            EXPECT_EQ(result.peaks[0].matched, c.matched) << "peak at index " << c.peakIndex;
        } else {
            EXPECT_EQ(result.messages, QVector<QString>{"[Al] 未检测到 394.000nm 特征峰"});
        }
    }
}

TEST(FindLocalMaxima, ParabolaVertexWidthAndArea)
{
    // Three points 1, 3, 2: offset m = (1 − 2) × 0.5 / (1 − 6 + 2) = 1/6, height 3 + 1/24.
    const QVector<float> yc = {0, 0, 1, 3, 2, 0, 0};
    Options options;
    // Half height is about 1.52, so of the neighbours only the 2 on the right lies above it. The
    // default minimum refuses this same curve in the acceptance cases.
    options.minWidthPixels = 1;
    const auto peaks = maximaOf(yc, options);
    ASSERT_EQ(peaks.size(), 1);
    const double height = 3.0 + 1.0 / 24.0;
    EXPECT_DOUBLE_EQ(peaks[0].wavelength, 3.0 + 1.0 / 6.0);
    EXPECT_DOUBLE_EQ(peaks[0].intensity, height);
    // Crossings at 2 + (L − 1)/2 and 4 + (2 − L)/2 with L = height / 2.
    EXPECT_DOUBLE_EQ(peaks[0].fwhm, 3.5 - height / 2.0);
    // Trapezoids between the samples: 0.5 + 2 + 2.5 + 1 = 6. The raw samples are summed, not the
    // raised vertex.
    EXPECT_DOUBLE_EQ(peaks[0].area, 6.0);
    EXPECT_TRUE(peaks[0].element.isEmpty());
    EXPECT_FALSE(peaks[0].matched);

    // The same vertex from the helper alone: around index 1, an offset of 1/6 lifts 3 by (2 − 1) /
    // 4 × 1/6 = 1/24.
    EXPECT_DOUBLE_EQ(PeakFinder::interpolateY({1, 3, 2}, 1, 1.0 / 6.0), height);
}

TEST(FindLocalMaxima, AcceptanceTests)
{
    struct Case
    {
        const char *name;
        QVector<float> yc;
        std::function<void(Options &)> tune;
        QVector<double> wavelengths; // of the accepted peaks
        // True where the width cannot be measured and is reported as 0. In these cases the curve
        // either does not fall below half height on one side or does so only at the first or last
        // sample.
        bool zeroWidth;
    };
    const auto keep = [](Options &) {};
    // Two maxima, 9 and 9.5, with the valley 8.5 between them. They rise 0.5 and exactly 1 above
    // it, so a limit of 1.0 keeps the second and 1.01 drops both: the limit itself still passes.
    const QVector<float> shoulder = {0, 8, 9, 8.5, 9.5, 5, 0};
    // The second derivative at the top is 6 − 20 + 6 = −8, so a minimum curvature of 8 is just
    // reached and 8.5 is not.
    const QVector<float> triangle = {0, 2, 6, 10, 6, 2, 0};
    // Above half height there is one neighbour on the left (9) and six on the right (9.5 to 9.0),
    // an asymmetry of 6.
    const QVector<float> leaning = {0, 0, 9, 10, 9.5, 9.4, 9.3, 9.2, 9.1, 9.0, 0, 0};
    QVector<float> leaningMore = leaning;
    // Goes in behind the 9.0 and makes seven neighbours on the right, just past the default limit.
    leaningMore.insert(10, 8.9f);
    const std::vector<Case> cases = {
        {"all equal: no maximum", {5, 5, 5, 5, 5}, keep, {}, false},
        {"a plateau's left end qualifies", {0, 4, 4, 4, 0}, keep, {1.5}, true},
        {"too few points above half height", {0, 0, 1, 3, 2, 0, 0}, keep, {}, false},
        {"one-sided peak with enough points on the left", {0, 1, 2, 3, 4, 5, 0}, keep, {5.0 - 1.0 / 3.0}, true},
        {"one-sided peak with too few points on the left", {0, 1, 2, 3, 4, 5, 0},
         [](Options &o) { o.minWidthPixels = 3; }, {}, false},
        {"asymmetry 6 passes", leaning, keep, {3.0 + 1.0 / 6.0}, false},
        {"asymmetry 7 fails", leaningMore, keep, {}, false},
        {"asymmetry 7 passes a looser limit", leaningMore, [](Options &o) { o.maxAsymmetry = 7.0; }, {3.0 + 1.0 / 6.0}, false},
        {"prominence test off", shoulder, keep, {2.0 + 1.0 / 6.0, 4.0 - 3.5 / 11.0}, true},
        {"prominence 1 drops the shoulder", shoulder, [](Options &o) { o.minProminence = 1.0; }, {4.0 - 3.5 / 11.0}, true},
        {"prominence above both", shoulder, [](Options &o) { o.minProminence = 1.01; }, {}, false},
        {"curvature 8 reached", triangle, [](Options &o) { o.minCurvature = 8.0; }, {3.0}, false},
        {"curvature 8.5 not reached", triangle, [](Options &o) { o.minCurvature = 8.5; }, {}, false},
        {"curvature test off", triangle,
         [](Options &o) {
             o.minCurvature = 8.5;
             o.useCurvature = false;
         },
         {3.0}, false},
        {"no fall below half height on the right: width 0, still reported", {0, 1, 5, 10, 8, 7, 6, 6}, keep,
         {3.0 + 3.0 / 14.0}, true},
    };
    for (const Case &c : cases) {
        // Fresh defaults for each case, so a limit tuned in one does not carry over to the next.
        Options options;
        c.tune(options);
        const auto peaks = maximaOf(c.yc, options);
        ASSERT_EQ(peaks.size(), c.wavelengths.size()) << c.name;
        for (int k = 0; k < peaks.size(); ++k) {
            EXPECT_NEAR(peaks[k].wavelength, c.wavelengths[k], 1e-12) << c.name;
            EXPECT_EQ(peaks[k].fwhm == 0.0, c.zeroWidth) << c.name;
        }
    }
}

TEST(FindLocalMaxima, RangeIsLimitedToInnerPoints)
{
    // The maxima are at indices 3 and 7. The ends, 5 and 9, are higher than their neighbours but
    // must not count, as they have a neighbour on one side only.
    const QVector<float> yc = {5, 0, 3, 4, 3, 0, 6, 7, 6, 0, 9};
    const QVector<float> x = indexAxis(yc.size());
    const QVector<float> d2 = PeakFinder::secondDerivative(yc);
    struct Case
    {
        int first;
        int last;
        int peaks;
    };
    // Both limits are inclusive, so 4 to 7 still finds the peak at 7. Negative or oversized limits
    // are cut to the inner points, a last index of -1 means the end, and a range in reverse order
    // is empty.
    for (const Case c : {Case{-1, -1, 2}, Case{0, 10, 2}, Case{-5, 4, 1}, Case{4, 7, 1}, Case{8, -1, 0},
                         Case{9, 3, 0}, Case{-100, 1000, 2}}) {
        EXPECT_EQ(PeakFinder::findLocalMaxima(x, yc, d2, qMakePair(c.first, c.last), Options{}).size(), c.peaks)
            << c.first << " … " << c.last;
    }
}

TEST(Helpers, SearchesAndArrayOperations)
{
    const QVector<float> x = {1, 2, 2, 3};
    struct Bound
    {
        float value;
        int lower;
        int upper;
    };
    // The two bounds enclose the equal values: for 2 they are 1 and 3, the half-open range of both
    // 2s. For NaN no comparison holds, so the lower bound stays at 0 and the upper one runs to the
    // end.
    for (const Bound b : {Bound{0, 0, 0}, Bound{1, 0, 1}, Bound{2, 1, 3}, Bound{2.5f, 3, 3}, Bound{3, 3, 4},
                          Bound{4, 4, 4}, Bound{NAN_F, 0, 4}}) {
        EXPECT_EQ(PeakFinder::lowerBound(x, b.value), b.lower) << b.value;
        EXPECT_EQ(PeakFinder::upperBound(x, b.value), b.upper) << b.value;
    }
    EXPECT_EQ(PeakFinder::lowerBound({}, 1.0f), 0);
    EXPECT_EQ(PeakFinder::upperBound({}, 1.0f), 0);

    struct Derivative
    {
        QVector<float> in;
        QVector<float> out;
    };
    // The squares give 1 − 8 + 9 = 2 at the inner points. The end points have no second neighbour
    // and stay 0, as do arrays too short for an inner point.
    for (const Derivative &d : {Derivative{{}, {}}, Derivative{{1}, {0}}, Derivative{{1, 2}, {0, 0}},
                                Derivative{{1, 4, 9, 16}, {0, 2, 2, 0}}})
        EXPECT_EQ(PeakFinder::secondDerivative(d.in), d.out);

    struct Average
    {
        int window;
        QVector<float> out;
    };
    const QVector<float> ramp = {1, 2, 3, 4, 5};
    // At the ends the mean is taken over the points that exist: window 3 starts with (1 + 2) / 2 =
    // 1.5. A window of 0 works like 3 and one of 4 like 5, and INT_MAX averages the whole ramp
    // everywhere.
    for (const Average &a : {Average{3, {1.5f, 2, 3, 4, 4.5f}}, Average{0, {1.5f, 2, 3, 4, 4.5f}},
                             Average{4, {2, 2.5f, 3, 3.5f, 4}}, Average{5, {2, 2.5f, 3, 3.5f, 4}},
                             Average{INT_MAX, {3, 3, 3, 3, 3}}})
        EXPECT_EQ(PeakFinder::movingAverage(ramp, a.window), a.out) << "window " << a.window;
    EXPECT_TRUE(PeakFinder::movingAverage({}, 7).isEmpty());

    for (const int n : {1, 2, 50, 4096}) {
        for (const int window : {INT_MIN, 1, 11, 15, INT_MAX}) {
            EXPECT_EQ(PeakFinder::baselineCorrect(QVector<float>(n, 321.5f), window), QVector<float>(n, 0.0f))
                << n << " points, window " << window;
        }
    }
    // A running minimum over 15 points (7 either side), then a mean over 7.
    QVector<float> step(40, 10.0f);
    // The spike stands 7 counts above the running minimum of 10, so the mean over 7 points spreads
    // it to exactly 1 at the indices 17 to 23.
    step[20] = 17.0f;
    const QVector<float> corrected = PeakFinder::baselineCorrect(step, 15);
    for (int i = 0; i < step.size(); ++i)
        EXPECT_EQ(corrected[i], std::abs(i - 20) <= 3 ? 1.0f : 0.0f) << "i = " << i;

    struct Interpolation
    {
        QVector<float> x;
        int i;
        double t;
        double expected;
    };
    // The results follow x[i] + t × (x[i+1] − x[i]), with i first moved to where i + 1 exists:
    // index 2 becomes 1 and gives 20 + 0.5 × 10 = 25, index -3 becomes 0 and gives 10 − 0.5 × 10 =
    // 5. A single point is returned as it is, and an empty array gives 0.
    for (const Interpolation &c : {Interpolation{{10, 20, 30}, 0, 0.5, 15}, Interpolation{{10, 20, 30}, 2, 0.5, 25},
                                   Interpolation{{10, 20, 30}, -3, -0.5, 5}, Interpolation{{10, 20, 30}, 1, -0.25, 17.5},
                                   Interpolation{{7}, 0, 0.5, 7}, Interpolation{{}, 0, 0.5, 0}})
        EXPECT_EQ(PeakFinder::interpolateX(c.x, c.i, c.t), c.expected) << c.i << ", " << c.t;
}

TEST(Helpers, BaselineIsTheRunningMinimumOfTheWindow)
{
    // The running minimum by its plain definition, NaN samples counting only when the whole
    // window is NaN; the smoothing that follows is the tested movingAverage.
    const auto reference = [](const QVector<float> &y, int window) {
        const int n = y.size();
        const long long h = window > 3 ? window / 2 : 1;
        QVector<float> r(n);
        for (int i = 0; i < n; ++i) {
            // Starts as NaN so that the first sample is taken whatever it is. Once a number is
            // held, a NaN sample fails the comparison and is passed over.
            float base = NAN_F;
            for (long long k = std::max<long long>(0, i - h); k <= std::min<long long>(n - 1, i + h); ++k)
                if (std::isnan(base) || y[int(k)] < base)
                    base = y[int(k)];
            const float d = y[i] - base;
            // A NaN sample gives a NaN difference, which is not below 0 and so stays NaN in the
            // result.
            r[i] = d < 0.0f ? 0.0f : d;
        }
        // Windows up to 1 are not smoothed, 2 to 7 use a mean over 3, and larger ones use half the
        // window, for example 7 for 15.
        return window > 1 ? PeakFinder::movingAverage(r, window > 7 ? window / 2 : 3) : r;
    };
    const auto sameBits = [](const QVector<float> &a, const QVector<float> &b) {
        // Compared byte by byte because NaN is unequal to itself, so == would fail on samples that
        // agree.
        return a.size() == b.size() && std::memcmp(a.constData(), b.constData(), sizeof(float) * size_t(a.size())) == 0;
    };
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(0.0f, 1000.0f);
    for (const int n : {0, 1, 2, 7, 16, 100, 1000}) {
        for (const bool withNan : {false, true}) {
            QVector<float> y(n);
            for (float &v : y)
                v = value(rng);
            if (withNan)
                for (int i = 0; i < n; i += 5)
                    y[i] = NAN_F;
            for (const int window : {INT_MIN, -1, 1, 2, 3, 4, 5, 11, 14, 15, 31, 1000}) {
                EXPECT_TRUE(sameBits(PeakFinder::baselineCorrect(y, window), reference(y, window)))
                    << n << " points, window " << window << (withNan ? ", with NaN" : "");
            }
        }
    }
}

TEST(Helpers, StepsStayInsideTheArrays)
{
    const QVector<float> x = {0, 1, 2, 3, 4};
    const QVector<float> y = {0, 1, 5, 2, 0};
    struct Case
    {
        int i;
        int leftCount;
        int rightCount;
        // Crossings are positions on x, and -1 means none was found. For index 2 and level 2.5 the
        // left one is 1 + 1.5 / 4 = 1.375; the area there is 0.5 + 3 + 3.5 + 1 = 8.
        double leftCrossing;
        double rightCrossing;
        double area;
        float valley;
    };
    // Out-of-range indices answer "nothing found" instead of reading beyond the arrays.
    for (const Case c : {Case{2, 1, 1, 1.375, 2.0 + 2.5 / 3.0, 8.0, 0.0f}, Case{-5, 0, 0, -1, -1, 0, 0},
                         Case{-1, 0, 0, -1, -1, 0, 0}, Case{5, 0, 0, -1, -1, 0, 0}, Case{100, 0, 0, -1, -1, 0, 0}}) {
        EXPECT_EQ(PeakFinder::countLeftPixelsAbove(y, c.i, 0.5), c.leftCount) << c.i;
        EXPECT_EQ(PeakFinder::countRightPixelsAbove(y, c.i, 0.5), c.rightCount) << c.i;
        EXPECT_DOUBLE_EQ(PeakFinder::scanHalfWidthLeft(x, y, c.i, 2.5), c.leftCrossing) << c.i;
        EXPECT_DOUBLE_EQ(PeakFinder::scanHalfWidthRight(x, y, c.i, 2.5), c.rightCrossing) << c.i;
        EXPECT_DOUBLE_EQ(PeakFinder::integrateAroundPeak(x, y, c.i, 0.5), c.area) << c.i;
        EXPECT_EQ(PeakFinder::scanLocalValleyLeft(y, c.i), c.valley) << c.i;
        EXPECT_EQ(PeakFinder::scanLocalValleyRight(y, c.i), c.valley) << c.i;
    }
    // At the very ends the steps that need a neighbour have none to use.
    for (const int i : {0, 4}) {
        EXPECT_EQ(PeakFinder::interpolateY(y, i, 0.5), 0.0);
        // The results of these calls are not compared; the test is that they return from the end
        // points without an access outside the arrays.
        PeakFinder::scanHalfWidthLeft(x, y, i, 2.5);
        PeakFinder::scanHalfWidthRight(x, y, i, 2.5);
        PeakFinder::scanLocalValleyLeft(y, i);
        PeakFinder::scanLocalValleyRight(y, i);
        PeakFinder::integrateAroundPeak(x, y, i, 0.5);
    }

    // Arrays of different lengths: the common length counts; the curvature of a missing
    // second-derivative point is 0.
    const QVector<float> yc = {0, 2, 6, 10, 6, 2, 0};
    // With the common length of 5 the top at index 3 is the last inner point and is found, even
    // with a curvature of 0. With a length of 3 in the next call, index 1 is the one inner point,
    // and it lies on the rising flank.
    EXPECT_EQ(PeakFinder::findLocalMaxima(indexAxis(5), yc, {}, qMakePair(-1, -1), Options{}).size(), 1);
    EXPECT_EQ(PeakFinder::findLocalMaxima(indexAxis(3), yc, PeakFinder::secondDerivative(yc), qMakePair(-1, -1),
                                          Options{})
                  .size(),
              0);
}

TEST(DetectPeaks, HostileInputNeverLeavesTheArrays)
{
    const Spectrum clean = gaussianLines(390.0f, 480, {394.40, 396.15});
    const QVector<Target> targets = {{"Al", {394.40, 396.15}}, {"Ca", {393.37}}};
    struct Case
    {
        const char *name;
        std::function<void(Spectrum &, Options &)> spoil;
    };
    // Cases that shorten the spectrum cut both arrays alike, since a mismatch would be answered by
    // one message for the whole call and upset the count below. Index 176 is the top of the line
    // at 394.40.
    const std::vector<Case> cases = {
        {"NaN intensities at a line", [](Spectrum &s, Options &) { s.y[176] = NAN_F; }},
        {"all intensities NaN", [](Spectrum &s, Options &) { s.y.fill(NAN_F); }},
        {"NaN wavelengths", [](Spectrum &s, Options &) { s.x[100] = NAN_F; s.x[176] = NAN_F; }},
        {"wavelengths falling", [](Spectrum &s, Options &) { std::reverse(s.x.begin(), s.x.end()); }},
        {"one point", [](Spectrum &s, Options &) { s.x.resize(1); s.y.resize(1); }},
        {"two points", [](Spectrum &s, Options &) { s.x.resize(2); s.y.resize(2); }},
        {"three points", [](Spectrum &s, Options &) { s.x = {394.3f, 394.4f, 394.5f}; s.y = {0, 5, 0}; }},
        {"huge peak width", [](Spectrum &, Options &o) { o.typicalPeakWidth = INT_MAX; }},
        {"negative peak width", [](Spectrum &, Options &o) { o.typicalPeakWidth = INT_MIN; }},
        {"NaN tolerance", [](Spectrum &, Options &o) { o.tolerance = std::nan(""); }},
        {"huge tolerance", [](Spectrum &, Options &o) { o.tolerance = 1e300; }},
        {"NaN options", [](Spectrum &, Options &o) {
             o.widthLevel = std::nan("");
             o.maxAsymmetry = std::nan("");
             o.minCurvature = std::nan("");
         }},
        {"infinite intensities", [](Spectrum &s, Options &) { s.y[176] = std::numeric_limits<float>::infinity(); }},
    };
    for (const Case &c : cases) {
        Spectrum s = clean;
        Options options;
        c.spoil(s, options);
        // Which peaks survive is left open; the test fixes only that the call returns and that
        // each line is accounted for.
        const auto result = PeakFinder::DetectPeaks(s.x, s.y, targets, options);
        // Every target line ends either in found peaks or in exactly one message.
        QSet<double> linesWithPeaks;
        for (const auto &peak : result.peaks)
            linesWithPeaks.insert(peak.targetWavelength);
        EXPECT_EQ(linesWithPeaks.size() + result.messages.size(), 3) << c.name;
    }
}

TEST(ParseElementTargets, ReadsTheTargetText)
{
    struct Case
    {
        QString text;
        QVector<Target> expected;
    };
    // An entry without exactly one colon is dropped, while an empty element name is kept. A
    // wavelength that is empty, unreadable, non-finite or too large for a double becomes 0 and
    // keeps its place, so "Al:" gives one 0 and "abc,394.4,," gives four values.
    const std::vector<Case> cases = {
        {"Al:394.40,396.15", {{"Al", {394.40, 396.15}}}},
        {" Al : 394.40 , 396.15 ;Ca:393.37", {{"Al", {394.40, 396.15}}, {"Ca", {393.37}}}},
        {"Al:394.40;;Fe;Ca:393.37;", {{"Al", {394.40}}, {"Ca", {393.37}}}},
        {"Al:1:2", {}},
        {"Al:abc,394.4,,", {{"Al", {0, 394.4, 0, 0}}}},
        {"Al:", {{"Al", {0}}}},
        {":394.4", {{"", {394.4}}}},
        {"Al:nan,inf,-inf,1e400", {{"Al", {0, 0, 0, 0}}}},
        {"", {}},
    };
    for (const Case &c : cases) {
        const QVector<Target> targets = PeakFinder::parseElementTargets(c.text);
        ASSERT_EQ(targets.size(), c.expected.size()) << c.text.toStdString();
        for (int k = 0; k < targets.size(); ++k) {
            EXPECT_EQ(targets[k].element, c.expected[k].element) << c.text.toStdString();
            EXPECT_EQ(targets[k].wavelengths, c.expected[k].wavelengths) << c.text.toStdString();
        }
    }
}

TEST(SampleSpectrum, AluminiumLinesAreFoundAndMatched)
{
    // Ends the test with the path in the message if the file is absent, before the size checks
    // could fail for a less obvious reason.
    ASSERT_TRUE(QFile::exists(QStringLiteral(ORADEL_SAMPLE_SPECTRUM))) << ORADEL_SAMPLE_SPECTRUM;
    QVector<float> x;
    QVector<float> y;
    readSampleSpectrum(QStringLiteral(ORADEL_SAMPLE_SPECTRUM), x, y);
    ASSERT_EQ(x.size(), y.size());
    ASSERT_EQ(x.size(), 2048); // every line the generator wrote
    // The binary searches for a line's window depend on wavelengths in rising order.
    for (int i = 1; i < x.size(); ++i)
        ASSERT_LT(x[i - 1], x[i]);

    const auto result = PeakFinder::DetectPeaks(x, y, PeakFinder::parseElementTargets("Al:394.40,396.15"), Options{});
    EXPECT_TRUE(result.messages.isEmpty()) << result.messages.value(0).toStdString();
    ASSERT_EQ(result.peaks.size(), 2);
    const double lines[] = {394.40, 396.15};
    for (int k = 0; k < 2; ++k) {
        const auto &peak = result.peaks[k];
        EXPECT_EQ(peak.element, "Al");
        EXPECT_EQ(peak.targetWavelength, lines[k]);
        EXPECT_TRUE(peak.matched);
        // Tighter than the match flag, which accepts anything within the tolerance. Intensity,
        // width and area get lower bounds only.
        EXPECT_NEAR(peak.wavelength, lines[k], 0.03);
        EXPECT_GT(peak.intensity, 1000.0);
        EXPECT_GT(peak.fwhm, 0.0);
        EXPECT_GT(peak.area, 0.0);
    }
    // Without targets the calcium lines around them show up as well.
    EXPECT_GE(PeakFinder::DetectPeaks(x, y, {}, Options{}).peaks.size(), 5);
}

} // namespace
