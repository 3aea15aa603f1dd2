// The whole analysis on stitched spectra of the stand-in's physical mode: temperature, density
// and composition recovered, the density line's checks, what a spectrum that gives no value
// says, and malformed input.
#include "plasma_spectra.h"
#include "plasmaanalysis.h"
#include "plasma_lines.h"
#include "plasmatext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

using namespace oradel::analysis;

namespace {

using namespace plasmatest;

struct PlasmaCase
{
    double temperatureK;
    double electronDensityCm3;
    double noiseSigma;      // counts; the coolest plasmas need a long accumulation for H-alpha
    bool compositionHolds;  // the mass fractions come out within 20 % (else only all are there)
    // False where the doubly charged ions leave too few lines of the atoms and ions for the plot:
    // then whatever temperature comes out must be shown greyed, and everything resting on it.
    bool temperatureHolds = true;
};

void PrintTo(const PlasmaCase &c, std::ostream *os)
{
    *os << c.temperatureK << " K, " << c.electronDensityCm3 << " cm-3, noise " << c.noiseSigma;
}

class RecoveredPlasma : public ::testing::TestWithParam<PlasmaCase>
{
};

// A sample of eight elements with ion lines, real neighbours that blend, air lines, resonance
// lines that absorb their own light, three spectrometers of their own widths and a response.
TEST_P(RecoveredPlasma, TemperatureDensityAndCompositionFromTheSahaBoltzmannPlot)
{
    const PlasmaCase &c = GetParam();
    const PlasmaConditions conditions = sampleConditions(c.temperatureK, c.electronDensityCm3);
    const Combined spectrum = sampleSpectrum(conditions, 7100, c.noiseSigma);
    const PlasmaAnalysis::Result result =
        PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, instrumentSettings());

    if (!c.temperatureHolds) {
        if (result.temperatureK && std::fabs(*result.temperatureK - c.temperatureK) > 0.05 * c.temperatureK) {
            EXPECT_NE(result.temperatureFlags, 0u);
            for (const PlasmaAnalysis::ElementFraction &f : result.composition)
                EXPECT_NE(f.flags, 0u) << f.element.toStdString();
        }
        return;
    }
    ASSERT_TRUE(result.temperatureK.has_value());
    EXPECT_NEAR(*result.temperatureK, c.temperatureK, 0.05 * c.temperatureK) << result.temperatureElement.toStdString();
    EXPECT_GT(result.temperatureErrorK, 0.0);
    EXPECT_LT(result.temperatureErrorK, 0.05 * c.temperatureK);
    EXPECT_GE(result.temperatureLineCount, 10);
    // Ion lines join the neutral ones in the plot that gives the temperature.
    const bool ionsUsed = std::any_of(result.lines.begin(), result.lines.end(), [](const auto &line) {
        return line.usedForTemperature && line.line.ion == 2;
    });
    EXPECT_TRUE(ionsUsed);

    ASSERT_EQ(result.densityStatus, PlasmaAnalysis::DensityStatus::Measured);
    ASSERT_TRUE(result.electronDensityCm3.has_value());
    EXPECT_NEAR(*result.electronDensityCm3, c.electronDensityCm3, 0.15 * c.electronDensityCm3);
    EXPECT_GT(result.electronDensityErrorCm3, 0.0);
    EXPECT_LT(result.electronDensityErrorCm3, 0.15 * c.electronDensityCm3);
    ASSERT_TRUE(result.mcWhirterMinimumCm3.has_value());
    EXPECT_EQ(result.mcWhirterMet, *result.electronDensityCm3 >= *result.mcWhirterMinimumCm3);
    EXPECT_EQ((result.densityFlags & PlasmaAnalysis::McWhirterNotMet) != 0, !*result.mcWhirterMet);

    // Every line the table marks as self-absorbing that was drawn thick enough to lose half of
    // its light is kept out of the plots.
    for (const oradel::sim::SynthesizedLine &drawn : oradel::sim::plasmaLineList(conditions))
        if (drawn.selfAbsorptionFactor < 0.5)
            for (const PlasmaAnalysis::FoundLine &line : result.lines)
                if (line.line.selfAbsorbing && std::fabs(line.line.wavelengthNm - drawn.wavelengthNm) < 0.01
                    && line.line.element.toStdString() == drawn.element) {
                    EXPECT_FALSE(line.usedForTemperature) << drawn.element << " " << drawn.wavelengthNm;
                }

    // Ambient gas is no part of the sample; the fractions close to 100 %.
    double total = 0.0;
    for (const PlasmaAnalysis::ElementFraction &f : result.composition) {
        EXPECT_TRUE(f.element != "H" && f.element != "O" && f.element != "N") << f.element.toStdString();
        total += f.massFraction;
    }
    EXPECT_NEAR(total, 1.0, 1e-9);
    // Every element of the sample of at least 5 % is there, even one whose lines are all
    // self-absorbed (then from their corrected areas).
    double sampleTotal = 0.0;
    for (const oradel::sim::ElementShare &share : SAMPLE)
        sampleTotal += share.massFraction;
    for (const oradel::sim::ElementShare &share : SAMPLE) {
        const double expected = share.massFraction / sampleTotal;
        if (expected < 0.05)
            continue;
        const auto found = std::find_if(result.composition.begin(), result.composition.end(),
                                        [&](const auto &f) { return f.element.toStdString() == share.element; });
        ASSERT_NE(found, result.composition.end()) << share.element;
        if (c.compositionHolds) {
            EXPECT_NEAR(found->massFraction, expected, 0.2 * expected) << share.element;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SampleInAir, RecoveredPlasma,
                         ::testing::Values(PlasmaCase{8000, 3e16, 0.3, true}, PlasmaCase{8000, 1e17, 0.3, true},
                                           PlasmaCase{11000, 3e16, 12, true}, PlasmaCase{11000, 1e17, 12, true},
                                           PlasmaCase{11000, 3e17, 12, true}, PlasmaCase{13000, 3e16, 12, true, false},
                                           PlasmaCase{13000, 1e17, 12, true}, PlasmaCase{13000, 3e17, 12, true},
                                           PlasmaCase{15000, 1e17, 12, true}, PlasmaCase{15000, 3e17, 12, true}),
                         [](const ::testing::TestParamInfo<PlasmaCase> &info) {
                             return std::to_string(int(info.param.temperatureK)) + "K_"
                                    + std::to_string(int(info.param.electronDensityCm3 / 1e16)) + "e16";
                         });

TEST(DensityLine, FaintHydrogenAlphaIsNotMeasurableAndTheTemperatureSaysSo)
{
    // At 8000 K and 3e16 cm^-3 H-alpha barely stands out: a width from it would be a guess.
    PlasmaConditions conditions = sampleConditions(8000, 3e16);
    const Combined spectrum = sampleSpectrum(conditions, 2024, 2.0);
    const PlasmaAnalysis::Result result =
        PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, instrumentSettings());
    const auto alpha = std::find_if(result.lines.begin(), result.lines.end(),
                                    [](const auto &line) { return line.line.element == "H"; });
    ASSERT_NE(alpha, result.lines.end());
    EXPECT_GE(alpha->signalToNoise, PlasmaAnalysis::Settings().minSignalToNoise);
    EXPECT_LT(alpha->signalToNoise, PlasmaAnalysis::Settings().minDensitySignalToNoise);
    EXPECT_EQ(result.densityStatus, PlasmaAnalysis::DensityStatus::TooFaint);
    EXPECT_FALSE(result.electronDensityCm3.has_value());
    EXPECT_EQ(PlasmaText::densityText(result), PlasmaText::NO_VALUE);
    EXPECT_FALSE(result.mcWhirterMet.has_value());
    ASSERT_TRUE(result.temperatureK.has_value());
    EXPECT_TRUE(result.temperatureFlags & PlasmaAnalysis::AssumedDensity);
}

struct MissingValueCase
{
    const char *name;
    std::vector<PlasmaElement> elements;
    double firstNm;
    double lastNm;
    double fullScaleCounts;
    bool temperatureExpected;
    PlasmaAnalysis::DensityStatus density;
};

void PrintTo(const MissingValueCase &c, std::ostream *os)
{
    *os << c.name;
}

class MissingValues : public ::testing::TestWithParam<MissingValueCase>
{
};

TEST_P(MissingValues, GiveNoValueAndTheReason)
{
    const MissingValueCase &c = GetParam();
    PlasmaConditions conditions;
    conditions.temperatureK = 10000;
    conditions.electronDensityCm3 = 1e17;
    conditions.elements = c.elements;
    conditions.fullScaleCounts = c.fullScaleCounts;
    const PlasmaAnalysis::Result result = analysed(cropped(stitchedSpectrum(conditions, 515), c.firstNm, c.lastNm));

    EXPECT_EQ(result.temperatureK.has_value(), c.temperatureExpected);
    if (!c.temperatureExpected) {
        EXPECT_EQ(PlasmaText::temperatureText(result), PlasmaText::NO_VALUE);
        EXPECT_EQ(result.temperatureLineCount, 0);
        for (const PlasmaAnalysis::BoltzmannFit &fit : result.boltzmannFits)
            EXPECT_LT(fit.lineCount, 3) << fit.element.toStdString();
    }
    EXPECT_EQ(result.densityStatus, c.density);
    EXPECT_EQ(result.electronDensityCm3.has_value(), c.density == PlasmaAnalysis::DensityStatus::Measured);
    if (c.density != PlasmaAnalysis::DensityStatus::Measured) {
        EXPECT_EQ(PlasmaText::densityText(result), PlasmaText::NO_VALUE);
    }
}

using Status = PlasmaAnalysis::DensityStatus;
INSTANTIATE_TEST_SUITE_P(
    Spectra, MissingValues,
    ::testing::Values(
        // Sodium's two D lines and hydrogen only: two lines are no Boltzmann plot.
        MissingValueCase{"TwoLinesOnly", {{"Na", 9000}, {"H", 4000}}, 400, 700, 0, false, Status::Measured},
        MissingValueCase{"ContinuumOnly", {}, 180, 900, 0, false, Status::LineAbsent},
        MissingValueCase{"NoHydrogen", {{"Fe", 9000}}, 180, 900, 0, true, Status::LineAbsent},
        MissingValueCase{"DensityLineOutOfRange", {{"Fe", 9000}, {"H", 4000}}, 180, 640, 0, true,
                         Status::LineOutOfRange},
        // The detector clips hydrogen's line, whose top then reads flat; iron stays below full scale.
        MissingValueCase{"DensityLineSaturated", {{"Fe", 3000}, {"H", 20000}}, 180, 900, 8000, true,
                         Status::LineSaturated}),
    [](const ::testing::TestParamInfo<MissingValueCase> &info) { return std::string(info.param.name); });

TEST(PlasmaInput, MalformedSpectraGiveNoValuesWithoutFailing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Combined real = stitchedSpectrum(PlasmaConditions{}, 3);
    Combined reversed = real;
    std::reverse(reversed.wavelengths.begin(), reversed.wavelengths.end());
    Combined poisoned = real;
    for (size_t i = 0; i < poisoned.intensities.size(); i += 7)
        poisoned.intensities[i] = (i % 2) ? nan : inf;
    Combined huge = real;
    for (double &v : huge.intensities)
        v *= 1e300;

    struct Case
    {
        const char *name;
        std::vector<double> wavelengths;
        std::vector<double> intensities;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"lengths differ", {400.0, 401.0, 402.0}, {1.0}},
        {"few points", {656.0, 656.2, 656.4}, {0.0, 5000.0, 0.0}},
        {"all zero", std::vector<double>(500, 0.0), std::vector<double>(500, 0.0)},
        {"descending wavelengths", reversed.wavelengths, reversed.intensities},
        {"not finite", poisoned.wavelengths, poisoned.intensities},
        {"overflowing", huge.wavelengths, huge.intensities},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PlasmaAnalysis::Result result = PlasmaAnalysis::analyse(c.wavelengths, c.intensities);
        if (result.temperatureK) {
            EXPECT_TRUE(std::isfinite(*result.temperatureK));
            EXPECT_GT(*result.temperatureK, 0.0);
        }
        if (result.electronDensityCm3) {
            EXPECT_TRUE(std::isfinite(*result.electronDensityCm3));
        }
        for (const PlasmaAnalysis::FoundLine &line : result.lines)
            EXPECT_TRUE(std::isfinite(line.area) && std::isfinite(line.wavelengthNm));
    }
    // Missing points (not finite) do not stop the rest of the spectrum from being analysed.
    EXPECT_TRUE(analysed(poisoned).temperatureK.has_value());
}

} // namespace
