// The angle profile of a run on synthesized acquisitions whose per-angle values are known.
#include "angleprofile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using namespace oradel::analysis;

namespace {

constexpr double kLine = 396.15;
constexpr double kOtherLine = 394.40;
constexpr double kBaseline = 100.0;

// A spectrum from 390 to 400 nm in 0.05 nm steps: a flat baseline with Gaussian lines
// (FWHM 0.2 nm) of the given heights.
ProfileSample spectrum(double angle, double height, double otherHeight = 500.0, double shiftNm = 0.0)
{
    ProfileSample s;
    s.angleDeg = angle;
    const double sigma = 0.2 / 2.3548;
    for (int p = 0; p <= 200; ++p) {
        const double x = 390.0 + 0.05 * p + shiftNm;
        s.wavelengths.push_back(x);
        s.intensities.push_back(kBaseline + height * std::exp(-0.5 * std::pow((x - kLine) / sigma, 2))
                                + otherHeight * std::exp(-0.5 * std::pow((x - kOtherLine) / sigma, 2)));
    }
    return s;
}

double sampleSd(std::initializer_list<double> values)
{
    double mean = 0.0;
    for (double v : values)
        mean += v / double(values.size());
    double squares = 0.0;
    for (double v : values)
        squares += (v - mean) * (v - mean);
    return std::sqrt(squares / double(values.size() - 1));
}

} // namespace

TEST(AngleProfile, LineHeightIsThePeakAboveTheBaselineOnBothSides)
{
    const ProfileSample s = spectrum(0.0, 1000.0);
    EXPECT_NEAR(*lineHeightAboveBaseline(s.wavelengths, s.intensities, kLine), 1000.0, 1.0);
    EXPECT_NEAR(*lineHeightAboveBaseline(s.wavelengths, s.intensities, kOtherLine), 500.0, 1.0);
    // A line where nothing was drawn has no height; a line at the range's edge has no
    // baseline on one side, and the spectrum outside the range gives nothing.
    EXPECT_NEAR(*lineHeightAboveBaseline(s.wavelengths, s.intensities, 392.0), 0.0, 1e-6);
    EXPECT_FALSE(lineHeightAboveBaseline(s.wavelengths, s.intensities, 399.5));
    EXPECT_FALSE(lineHeightAboveBaseline(s.wavelengths, s.intensities, 420.0));
    EXPECT_FALSE(lineHeightAboveBaseline({}, {}, kLine));
}

TEST(AngleProfile, OutliersAreTheAcquisitionsThatStandApartFromTheirAngle)
{
    struct Case
    {
        const char *what;
        std::function<ProfileSample(int)> make; // acquisition i of five
        std::vector<bool> expected;
    };
    const Case cases[] = {
        {"acquisitions that differ by their shot-to-shot scatter", [](int i) { return spectrum(0, 1000 + 15 * i); },
         {false, false, false, false, false}},
        {"the same light stitched onto other wavelengths", [](int i) { return spectrum(0, 1000 + 10 * i, 500, i % 2 ? 0.025 : 0.0); },
         {false, false, false, false, false}},
        {"a misfire: a fifth of the light", [](int i) { return spectrum(0, i == 2 ? 200 : 1000 + 10 * i, i == 2 ? 100 : 500); },
         {false, false, true, false, false}},
        {"no light at all", [](int i) {
             ProfileSample s = spectrum(0, 1000 + 10 * i);
             if (i == 4)
                 std::fill(s.intensities.begin(), s.intensities.end(), 0.0);
             return s;
         },
         {false, false, false, false, true}},
        {"the same light in other lines", [](int i) { return i == 1 ? spectrum(0, 500, 1000) : spectrum(0, 1000, 500); },
         {false, true, false, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ProfileSample> samples;
        for (int i = 0; i < 5; ++i)
            samples.push_back(c.make(i));
        std::vector<const ProfileSample *> atAngle;
        for (const ProfileSample &s : samples)
            atAngle.push_back(&s);
        EXPECT_EQ(findOutliers(atAngle, OutlierRule{}), c.expected);
        // Two acquisitions are too few to say which one is off.
        atAngle.resize(2);
        EXPECT_EQ(findOutliers(atAngle, OutlierRule{}), std::vector<bool>(2, false));
    }
}

// Three angles of five acquisitions: each row holds its angle's means and sample standard
// deviations; the misfire at 1 degree is counted, left out, and put back by the switch.
TEST(AngleProfile, MeansAndSpreadsPerAngleInSweepOrder)
{
    const double heights[3][5] = {{980, 990, 1000, 1010, 1020}, {1960, 1980, 200, 2020, 2040}, {2900, 3000, 3000, 3000, 3100}};
    const double temperatures[3][5] = {{9000, 9100, 9200, 9300, 9400}, {10000, 10000, 3000, 10000, 10000}, {11000, 11000, 11000, 11000, 11000}};
    const double angles[3] = {2.0, 1.0, 0.0}; // a sweep downwards keeps its order
    std::vector<ProfileSample> samples;
    for (int a = 0; a < 3; ++a)
        for (int i = 0; i < 5; ++i) {
            const bool misfire = a == 1 && i == 2;
            ProfileSample s = spectrum(angles[a], heights[a][i], misfire ? 50.0 : 500.0);
            s.temperatureK = temperatures[a][i];
            s.electronDensityCm3 = 1e17 * (1 + a);
            s.temperatureFlagged = a == 2 && i == 4;
            s.massFractions = {{"Al", 0.6 + 0.01 * i}, {"Fe", 0.4 - 0.01 * i}};
            if (a == 0 && i == 0)
                s.massFractions.erase("Fe");
            samples.push_back(s);
        }
    const std::vector<ProfileLine> lines = {{"Al", kLine}, {"Ca", 500.0}};

    const std::vector<AngleProfileRow> rows = angleProfile(samples, lines);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].angleDeg, 2.0);
    EXPECT_EQ(rows[2].angleDeg, 0.0);
    for (const AngleProfileRow &row : rows) {
        SCOPED_TRACE(row.angleDeg);
        EXPECT_EQ(row.acquisitions, 5);
        EXPECT_EQ(row.outliers, row.angleDeg == 1.0 ? 1 : 0);
        ASSERT_EQ(row.lineIntensity.size(), 2u);
        EXPECT_FALSE(row.lineIntensity[1].mean) << "a line outside the spectra";
        EXPECT_EQ(row.lineIntensity[1].count, 0);
    }
    EXPECT_NEAR(*rows[0].lineIntensity[0].mean, 1000.0, 1.0);
    EXPECT_NEAR(*rows[0].lineIntensity[0].sd, sampleSd({980, 990, 1000, 1010, 1020}), 0.5);
    EXPECT_NEAR(*rows[1].lineIntensity[0].mean, 2000.0, 1.0);
    EXPECT_NEAR(*rows[1].lineIntensity[0].sd, sampleSd({1960, 1980, 2020, 2040}), 0.5);
    EXPECT_EQ(rows[1].lineIntensity[0].count, 4);
    EXPECT_DOUBLE_EQ(*rows[1].temperatureK.mean, 10000.0);
    EXPECT_DOUBLE_EQ(*rows[1].temperatureK.sd, 0.0);
    EXPECT_NEAR(*rows[0].temperatureK.sd, sampleSd({9000, 9100, 9200, 9300, 9400}), 1e-9);
    EXPECT_DOUBLE_EQ(*rows[2].electronDensityCm3.mean, 3e17);
    // A value the analysis did not vouch for marks the angle's mean, and so do the fractions resting on it.
    EXPECT_FALSE(rows[0].temperatureK.flagged);
    EXPECT_TRUE(rows[2].temperatureK.flagged);
    EXPECT_TRUE(rows[2].massFraction.at("Al").flagged);
    // Fractions: each element of the run in every row; an acquisition without the element adds nothing.
    EXPECT_EQ(rows[0].massFraction.at("Fe").count, 4);
    EXPECT_NEAR(*rows[0].massFraction.at("Fe").mean, (0.39 + 0.38 + 0.37 + 0.36) / 4, 1e-12);
    EXPECT_NEAR(*rows[0].massFraction.at("Al").mean, 0.62, 1e-12);

    ProfileOptions withOutliers;
    withOutliers.includeOutliers = true;
    const std::vector<AngleProfileRow> all = angleProfile(samples, lines, withOutliers);
    EXPECT_EQ(all[1].outliers, 1) << "still counted";
    EXPECT_EQ(all[1].lineIntensity[0].count, 5);
    EXPECT_NEAR(*all[1].lineIntensity[0].mean, (1960 + 1980 + 200 + 2020 + 2040) / 5.0, 1.0);
    EXPECT_DOUBLE_EQ(*all[1].temperatureK.mean, 8600.0);

    // One acquisition has a mean and no spread.
    const std::vector<AngleProfileRow> single = angleProfile({samples.front()}, lines);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_TRUE(single[0].temperatureK.mean);
    EXPECT_FALSE(single[0].temperatureK.sd);
    EXPECT_TRUE(angleProfile({}, lines).empty());
}

TEST(AngleProfile, MapHoldsEachAnglesMeanSpectrumOnTheFirstAcquisitionsWavelengths)
{
    std::vector<ProfileSample> samples;
    for (int i = 0; i < 3; ++i)
        samples.push_back(spectrum(0.0, 1000.0 + 100 * i));
    // The second angle's spectra come on a grid shifted by half a step: interpolated.
    for (int i = 0; i < 3; ++i)
        samples.push_back(spectrum(1.0, 2000.0, 500.0, 0.025));
    samples.push_back(spectrum(1.0, 200.0, 50.0, 0.025)); // a misfire, left out
    samples.push_back(spectrum(1.0, 2000.0, 500.0, 0.025));

    const AngleMap map = angleMap(samples);
    ASSERT_EQ(map.angles, (std::vector<double>{0.0, 1.0}));
    ASSERT_EQ(map.wavelengths, samples.front().wavelengths);
    ASSERT_EQ(map.intensities.size(), 2u);
    const size_t line = size_t(std::lround((kLine - 390.0) / 0.05));
    EXPECT_NEAR(map.intensities[0][line], kBaseline + 1100.0 * std::exp(-0.5 * std::pow((390.0 + 0.05 * line - kLine) / (0.2 / 2.3548), 2)), 1e-6);
    EXPECT_NEAR(map.intensities[1][line] - kBaseline, (map.intensities[0][line] - kBaseline) * 2000.0 / 1100.0,
                0.05 * map.intensities[1][line]);
    EXPECT_DOUBLE_EQ(map.intensities[1][0], 0.0) << "below the shifted grid nothing covers the first point";
    EXPECT_NEAR(map.intensities[1][100], kBaseline, 1.0);
    EXPECT_TRUE(angleMap({}).angles.empty());
}
