#include "spectrumalgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Raw = SpectrumAlgorithm::RawSpectrum;
using Acquisitions = SpectrumAlgorithm::RawAcquisitions;

// n points from firstWavelength in steps of `step`, intensities base + slope × index.
Raw ramp(int n, double firstWavelength, double step, double base, double slope)
{
    Raw r;
    for (int i = 0; i < n; ++i)
        r.emplace_back(firstWavelength + step * i, base + slope * i);
    return r;
}

TEST(HandleRawSpectrumList, OneSpectrometerIsBaselineCorrectedAndTrimmed)
{
    // A rising ramp: the forward baseline window lies above every point (→ 0); the last 99
    // points look back and stand 89 above the 11th smallest of their window.
    const Raw spectrum = ramp(300, 200.0, 0.25, 1000.0, 1.0);
    const auto result = SpectrumAlgorithm().handleRawSpectrumList({{{17, spectrum}}});
    ASSERT_EQ(result.size(), 240u);
    for (std::size_t k = 0; k < result.size(); ++k) {
        const std::size_t i = k + 30;
        EXPECT_EQ(result[k].first, spectrum[i].first) << "k = " << k;
        EXPECT_EQ(result[k].second, i <= 200 ? 0.0 : 89.0) << "k = " << k;
    }
}

TEST(BaseHandle, AveragesPerKeyAndOrdersByFirstWavelength)
{
    Raw mid1 = ramp(200, 400.0, 1.0, 0.0, 0.0);
    Raw mid2 = mid1;
    mid1[50].second = 10.0;
    mid2[50].second = 20.0;
    const Acquisitions raw = {
        {{3, ramp(200, 700.0, 1.0, 5.0, 0.0)}, {7, mid1}, {9, ramp(200, 100.0, 1.0, 1.0, 0.0)}},
        {{7, mid2}}, // an acquisition that lacks two spectrometers
    };
    const SpectrumAlgorithm::ChannelList channels = SpectrumAlgorithm().baseHandle(raw);
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[0].first, 9);
    EXPECT_EQ(channels[1].first, 7);
    EXPECT_EQ(channels[2].first, 3);
    EXPECT_EQ(channels[1].second[50].intensity, 15.0);
    EXPECT_EQ(channels[1].second[50].wavelength, 450.0);
    EXPECT_EQ(channels[1].second[51].intensity, 0.0);
    EXPECT_EQ(channels[2].second[0].intensity, 5.0);
    EXPECT_EQ(channels[0].second.size(), 200u);
}

TEST(HandleRawSpectrumList, JoinsSpectrometersInWavelengthOrder)
{
    const Raw a = ramp(300, 300.0, 0.25, 500.0, 1.0);          // 300 … 374.75, trimmed end 367.25 at 89
    const Raw bDarker = ramp(300, 350.125, 0.25, 500.0, 1.0);  // first point beyond 367.25 is at 0
    const Raw bBrighter = ramp(300, 350.125, 0.25, 900.0, -2.0); // its first points stand at 178
    struct Case
    {
        const char *name;
        Acquisitions raw;
        std::size_t size;
        std::size_t junction; // index of the first point taken from the upper spectrometer
        double lastLowerWavelength;
        double firstUpperWavelength;
        double firstUpperIntensity;
    };
    const std::vector<Case> cases = {
        {"disjoint, keys in reverse order", {{{1, ramp(300, 800.0, 0.25, 10.0, 0.0)}, {2, a}}}, 480, 240, 367.25, 807.5, 0.0},
        {"upper one darker at the junction: lower one stays whole", {{{1, a}, {2, bDarker}}}, 441, 240, 367.25, 367.375, 0.0},
        {"upper one brighter: lower one cut at its first wavelength", {{{2, a}, {1, bBrighter}}}, 441, 201, 357.5, 357.625, 178.0},
    };
    for (const Case &c : cases) {
        const auto result = SpectrumAlgorithm().handleRawSpectrumList(c.raw);
        ASSERT_EQ(result.size(), c.size) << c.name;
        for (std::size_t k = 1; k < result.size(); ++k)
            ASSERT_LT(result[k - 1].first, result[k].first) << c.name << ", k = " << k;
        EXPECT_EQ(result[c.junction - 1].first, c.lastLowerWavelength) << c.name;
        EXPECT_EQ(result[c.junction].first, c.firstUpperWavelength) << c.name;
        EXPECT_EQ(result[c.junction].second, c.firstUpperIntensity) << c.name;
    }
}

TEST(HandleRawSpectrumList, InputOutsideThePreconditionsStaysInBounds)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Raw withNan = ramp(300, 200.0, 0.25, 100.0, 0.0);
    withNan[100].second = nan;
    Raw reversed = ramp(250, 500.0, -0.5, 0.0, 1.0);

    struct Case
    {
        const char *name;
        Acquisitions raw;
        std::size_t size;
        std::size_t nanCount;
    };
    std::vector<Case> cases = {
        {"no acquisitions", {}, 0, 0},
        {"acquisitions without spectra", {{}, {}}, 0, 0},
        {"empty spectrum", {{{1, {}}}}, 0, 0},
        {"60 points: nothing left", {{{1, ramp(60, 200.0, 1.0, 0.0, 1.0)}}}, 0, 0},
        {"61 points: one left", {{{1, ramp(61, 200.0, 1.0, 0.0, 1.0)}}}, 1, 0},
        {"shorter than the baseline windows", {{{1, ramp(150, 200.0, 1.0, 0.0, 1.0)}}}, 90, 0},
        {"just under the baseline span", {{{1, ramp(197, 200.0, 1.0, 0.0, 3.0)}}}, 137, 0},
        {"unequal lengths of one spectrometer",
         {{{4, ramp(300, 200.0, 1.0, 0.0, 1.0)}}, {{4, ramp(250, 200.0, 1.0, 0.0, 1.0)}}}, 190, 0},
        {"a too-short spectrometer beside a normal one",
         {{{1, ramp(40, 100.0, 1.0, 0.0, 1.0)}, {2, ramp(300, 200.0, 1.0, 0.0, 1.0)}}}, 240, 0},
        {"a NaN intensity", {{{1, withNan}}}, 240, 1},
        {"falling wavelengths", {{{1, reversed}, {2, ramp(250, 300.0, 0.5, 0.0, 1.0)}}}, 380, 0},
    };
    for (const Case &c : cases) {
        const auto result = SpectrumAlgorithm().handleRawSpectrumList(c.raw);
        EXPECT_EQ(result.size(), c.size) << c.name;
        std::size_t nans = 0;
        for (const auto &point : result) {
            if (std::isnan(point.second))
                ++nans;
            else
                EXPECT_GE(point.second, 0.0) << c.name;
        }
        EXPECT_EQ(nans, c.nanCount) << c.name;
    }
}

} // namespace
