#include "algorithmanalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Spectrum = std::vector<SpectrumChannelData>;
using Channel = std::pair<int, Spectrum>;

Spectrum spectrumOf(const std::vector<double> &wavelengths, const std::vector<double> &intensities)
{
    Spectrum s;
    for (std::size_t i = 0; i < wavelengths.size(); ++i)
        s.push_back({wavelengths[i], intensities[i]});
    return s;
}

Spectrum ramp(std::size_t n, double firstWavelength, double step, double base, double slope)
{
    Spectrum s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back({firstWavelength + step * double(i), base + slope * double(i)});
    return s;
}

std::vector<double> intensitiesOf(const Spectrum &s)
{
    std::vector<double> v;
    for (const auto &p : s)
        v.push_back(p.intensity);
    return v;
}

std::vector<double> wavelengthsOf(const Spectrum &s)
{
    std::vector<double> v;
    for (const auto &p : s)
        v.push_back(p.wavelength);
    return v;
}

// The baseline by its plain definition: the forward window of 100 points where it fits,
// otherwise the 99 points before (cut at the start), otherwise the point itself; the 11th
// smallest by copy and nth_element (the largest of a window of fewer than 11 values), NaN
// ranking above every number.
std::vector<double> referenceBackground(const std::vector<double> &y)
{
    const auto nanLast = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
    const std::size_t n = y.size();
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> window;
        if (i + 99 <= n - 1 && n >= 100)
            window.assign(y.begin() + i, y.begin() + i + 100);
        else if (i > 0)
            window.assign(y.begin() + (i >= 99 ? i - 99 : 0), y.begin() + i);
        else
            window.assign(1, y[0]);
        const std::size_t k = std::min<std::size_t>(10, window.size() - 1);
        std::nth_element(window.begin(), window.begin() + k, window.end(), nanLast);
        const double d = y[i] - window[k];
        out[i] = d <= 0.0 ? 0.0 : d;
    }
    return out;
}

// Bit for bit, any NaN matching any NaN.
bool sameBits(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) ? !std::isnan(b[i]) : std::memcmp(&a[i], &b[i], sizeof(double)) != 0)
            return false;
    }
    return true;
}

TEST(Background, MatchesThePlainDefinitionBitForBit)
{
    struct Shape
    {
        const char *name;
        double (*value)(std::mt19937 &, std::size_t i);
    };
    const Shape shapes[] = {
        {"uniform noise", [](std::mt19937 &g, std::size_t) { return std::uniform_real_distribution<double>(0, 1e4)(g); }},
        {"heavy ties", [](std::mt19937 &g, std::size_t) { return double(std::uniform_int_distribution<int>(0, 4)(g)); }},
        {"spectrum-like float counts",
         [](std::mt19937 &g, std::size_t i) {
             const double line = 5000.0 / (1.0 + std::pow((double(i % 300) - 150.0) / 3.0, 2));
             return double(float(800.0 + line + std::normal_distribution<double>(0, 12)(g)));
         }},
        {"rising", [](std::mt19937 &, std::size_t i) { return 0.5 * double(i); }},
        {"falling", [](std::mt19937 &, std::size_t i) { return 1e5 - 3.0 * double(i); }},
        {"negative and tiny", [](std::mt19937 &g, std::size_t) { return std::normal_distribution<double>(-1e-300, 1e-300)(g); }},
        {"NaN, infinities and signed zeros",
         [](std::mt19937 &g, std::size_t) {
             const double specials[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, -0.0, 1.0, 2.0, 3.0};
             return specials[g() % 8];
         }},
    };
    const std::size_t lengths[] = {0, 1, 2, 10, 11, 12, 98, 99, 100, 101, 150, 197, 198, 199, 200, 257, 1024, 2048, 4096};

    std::mt19937 rng(7);
    for (const Shape &shape : shapes) {
        for (const std::size_t n : lengths) {
            std::vector<double> y(n);
            for (std::size_t i = 0; i < n; ++i)
                y[i] = shape.value(rng, i);
            Spectrum s = spectrumOf(std::vector<double>(n, 500.0), y);
            AlgorithmAnalysis::background(s);
            EXPECT_TRUE(sameBits(intensitiesOf(s), referenceBackground(y))) << shape.name << ", n = " << n;
            EXPECT_EQ(wavelengthsOf(s), std::vector<double>(n, 500.0)) << shape.name << ", n = " << n;
        }
    }
}

TEST(Background, EleventhSmallestLooksForwardThenBackAtTheEnd)
{
    // Rising: the forward window's 11th smallest lies 10 points ahead (difference < 0 → 0);
    // the backward window's lies 89 points behind. Falling: the other way round.
    struct Case
    {
        const char *name;
        double slope;
        double forwardValue;
        double backwardValue;
    };
    const Case cases[] = {
        {"rising", 1.0, 0.0, 89.0},
        {"falling", -1.0, 89.0, 0.0},
        {"rising steeply", 2.5, 0.0, 222.5},
    };
    for (const std::size_t n : {198u, 300u, 2048u}) {
        for (const Case &c : cases) {
            Spectrum s = ramp(n, 200.0, 0.1, 10000.0, c.slope);
            AlgorithmAnalysis::background(s);
            for (std::size_t i = 0; i < n; ++i) {
                const double expected = i <= n - 100 ? c.forwardValue : c.backwardValue;
                ASSERT_EQ(s[i].intensity, expected) << c.name << ", n = " << n << ", i = " << i;
            }
        }
    }
}

TEST(Background, FlatSpectrumAndDipsGiveZeroNeverNegative)
{
    for (const double level : {0.0, 1.0, 812.5, -40.0, 65535.0}) {
        Spectrum s = spectrumOf(std::vector<double>(512, 300.0), std::vector<double>(512, level));
        AlgorithmAnalysis::background(s);
        EXPECT_EQ(intensitiesOf(s), std::vector<double>(512, 0.0)) << "level " << level;
    }

    // Ten deep dips in a flat spectrum stay below the 11th smallest of every window.
    std::vector<double> y(400, 100.0);
    for (std::size_t i = 0; i < 10; ++i)
        y[150 + 7 * i] = 3.0;
    y[200] = 160.0;
    Spectrum s = spectrumOf(std::vector<double>(400, 1.0), y);
    AlgorithmAnalysis::background(s);
    for (std::size_t i = 0; i < y.size(); ++i)
        EXPECT_EQ(s[i].intensity, i == 200 ? 60.0 : 0.0) << "i = " << i;
}

TEST(Background, NanSamplesStayNanAndLeaveTheirNeighboursAlone)
{
    std::vector<double> y(300);
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] = 1000.0 + double(i % 17);
    std::vector<double> clean = y;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::size_t i : {0u, 5u, 150u, 299u}) {
        y[i] = nan;
        // The reference for the other points: a value too high to reach rank 10 anywhere.
        clean[i] = std::numeric_limits<double>::max();
    }
    Spectrum s = spectrumOf(std::vector<double>(300, 1.0), y);
    AlgorithmAnalysis::background(s);
    const std::vector<double> expected = referenceBackground(clean);
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (std::isnan(y[i]))
            EXPECT_TRUE(std::isnan(s[i].intensity)) << "i = " << i;
        else
            EXPECT_EQ(s[i].intensity, expected[i]) << "i = " << i;
    }

    Spectrum allNan = spectrumOf(std::vector<double>(250, 1.0), std::vector<double>(250, nan));
    AlgorithmAnalysis::background(allNan);
    for (const auto &p : allNan)
        EXPECT_TRUE(std::isnan(p.intensity));
}

TEST(Average, MeansPointByPointOverTheCommonLength)
{
    struct Case
    {
        const char *name;
        std::vector<Spectrum> spectra;
        Spectrum expected;
    };
    const std::vector<Case> cases = {
        {"one spectrum is itself", {spectrumOf({1, 2}, {7, 9})}, spectrumOf({1, 2}, {7, 9})},
        {"10 and 20 give 15", {spectrumOf({1, 2}, {10, 4}), spectrumOf({1, 2}, {20, 6})}, spectrumOf({1, 2}, {15, 5})},
        {"three spectra, wavelengths averaged too",
         {spectrumOf({1, 2}, {1, 1}), spectrumOf({2, 3}, {2, 1}), spectrumOf({3, 4}, {6, 1})},
         spectrumOf({2, 3}, {3, 1})},
        {"unequal lengths use the common part",
         {spectrumOf({1, 2, 3}, {2, 2, 2}), spectrumOf({1, 2}, {4, 4}), spectrumOf({1, 2, 3, 4}, {6, 6, 6, 6})},
         spectrumOf({1, 2}, {4, 4})},
        {"empty first spectrum", {Spectrum{}, spectrumOf({1}, {1})}, Spectrum{}},
        {"no spectra", {}, Spectrum{}},
    };
    for (const Case &c : cases) {
        const Spectrum result = AlgorithmAnalysis::average(c.spectra);
        EXPECT_EQ(wavelengthsOf(result), wavelengthsOf(c.expected)) << c.name;
        EXPECT_EQ(intensitiesOf(result), intensitiesOf(c.expected)) << c.name;
    }

    // Sum first, then divide: (0.1 + 0.2 + 0.3) / 3, not a running mean.
    const Spectrum r = AlgorithmAnalysis::average({spectrumOf({0.1}, {0.1}), spectrumOf({0.2}, {0.2}), spectrumOf({0.3}, {0.3})});
    EXPECT_EQ(r[0].intensity, (0.1 + 0.2 + 0.3) / 3.0);
}

TEST(Cmp, OrdersByFirstWavelengthStrictly)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Channel low{9, spectrumOf({200, 300}, {0, 0})};
    const Channel high{1, spectrumOf({250, 260}, {0, 0})};
    const Channel empty{3, {}};
    const Channel nanFirst{4, spectrumOf({nan}, {0})};
    struct Case
    {
        const Channel *a;
        const Channel *b;
        bool expected;
    };
    const Case cases[] = {
        {&low, &high, true},     {&high, &low, false},      {&low, &low, false},
        {&empty, &low, true},    {&low, &empty, false},     {&empty, &empty, false},
        {&low, &nanFirst, true}, {&nanFirst, &low, false}, {&nanFirst, &nanFirst, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AlgorithmAnalysis::cmp(*c.a, *c.b), c.expected) << c.a->first << " vs " << c.b->first;
}

TEST(CutRepeatSpecture, TrimsAndResolvesEveryJunction)
{
    struct Case
    {
        const char *name;
        std::vector<Channel> spectra;
        int trim;
        std::vector<double> wavelengths;
        std::vector<double> intensities;
    };
    const std::vector<Case> cases = {
        {"one spectrum is trimmed only",
         {{1, spectrumOf({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6})}}, 2, {3, 4}, {3, 4}},
        {"disjoint ranges are concatenated",
         {{5, spectrumOf({0, 1, 2, 3}, {1, 1, 1, 1})}, {2, spectrumOf({9, 10, 11, 12}, {2, 2, 2, 2})}},
         1, {1, 2, 10, 11}, {1, 1, 2, 2}},
        {"touching ranges are not an overlap",
         {{1, spectrumOf({1, 2, 3}, {1, 1, 1})}, {2, spectrumOf({3, 4, 5}, {9, 9, 9})}},
         0, {1, 2, 3, 3, 4, 5}, {1, 1, 1, 9, 9, 9}},
        {"lower one wins: upper starts after its end",
         {{1, spectrumOf({1, 2, 3, 4, 5}, {5, 5, 5, 5, 5})}, {2, spectrumOf({3.5, 4.5, 5.5, 6.5}, {1, 1, 5, 1})}},
         0, {1, 2, 3, 4, 5, 5.5, 6.5}, {5, 5, 5, 5, 5, 5, 1}},
        {"upper one wins: lower is cut at its first wavelength",
         {{1, spectrumOf({1, 2, 3, 4, 5}, {5, 5, 5, 5, 5})}, {2, spectrumOf({3.5, 4.5, 5.5, 6.5}, {1, 1, 6, 1})}},
         0, {1, 2, 3, 3.5, 4.5, 5.5, 6.5}, {5, 5, 5, 1, 1, 6, 1}},
        {"three spectra, each junction on its own",
         {{1, spectrumOf({1, 2, 3, 4}, {2, 2, 2, 2})},
          {2, spectrumOf({3.5, 4.5, 5.5, 6.5}, {0, 1, 0, 0})},
          {3, spectrumOf({6, 7, 8}, {3, 3, 3})}},
         0, {1, 2, 3, 4, 4.5, 5.5, 6, 7, 8}, {2, 2, 2, 2, 1, 0, 3, 3, 3}},
        {"upper one lying wholly inside the lower one and darker is dropped",
         {{1, spectrumOf({1, 2, 3, 4, 5}, {5, 5, 5, 5, 5})}, {2, spectrumOf({2.5, 3.5}, {1, 1})}},
         0, {1, 2, 3, 4, 5}, {5, 5, 5, 5, 5}},
        {"spectra with nothing left after trimming take no part",
         {{1, spectrumOf({1, 2, 3, 4}, {1, 1, 1, 1})}, {2, spectrumOf({5, 6, 7, 8, 9}, {2, 2, 2, 2, 2})}},
         2, {7}, {2}},
        {"nothing left at all", {{1, spectrumOf({1, 2}, {1, 1})}}, 1, {}, {}},
        {"no spectra", {}, 30, {}, {}},
    };
    for (const Case &c : cases) {
        const Spectrum result = AlgorithmAnalysis::cutRepeatSpecture(c.spectra, c.trim);
        EXPECT_EQ(wavelengthsOf(result), c.wavelengths) << c.name;
        EXPECT_EQ(intensitiesOf(result), c.intensities) << c.name;
    }
}

TEST(CutRepeatSpecture, OddOverlapsStayWithinTheArrays)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char *name;
        std::vector<Channel> spectra;
        std::size_t expectedSize;
    };
    const std::vector<Case> cases = {
        // C wins over B but starts below B's start index: B's kept part would run backwards.
        {"kept part would be reversed",
         {{1, spectrumOf({1, 2, 3, 4, 5}, {9, 9, 9, 9, 9})},
          {2, spectrumOf({4.5, 5.5, 6.5, 7.5}, {0, 1, 1, 1})},
          {3, spectrumOf({4.4, 9, 10}, {5, 5, 5})}},
         5 + 3},
        {"upper one inside the lower one and brighter", {{1, spectrumOf({1, 2, 3, 4, 5}, {1, 1, 1, 1, 1})}, {2, spectrumOf({2.5, 3.5}, {4, 4})}}, 2 + 2},
        {"single-point spectra", {{1, spectrumOf({1}, {1})}, {2, spectrumOf({0.5}, {2})}, {3, spectrumOf({0.7}, {0})}}, 2},
        {"NaN wavelengths", {{1, spectrumOf({1, nan, 3}, {1, 1, 1})}, {2, spectrumOf({nan, 2, 4}, {2, 2, 2})}}, 6},
        {"falling wavelengths", {{1, spectrumOf({1, 2, 5}, {1, 1, 1})}, {2, spectrumOf({4, 3, 2}, {2, 2, 2})}}, 5},
    };
    for (const Case &c : cases) {
        const Spectrum result = AlgorithmAnalysis::cutRepeatSpecture(c.spectra, 0);
        EXPECT_EQ(result.size(), c.expectedSize) << c.name;
    }
}

} // namespace
