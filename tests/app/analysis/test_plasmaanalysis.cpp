// Plasma analysis on spectra of the stand-in's physical mode: three overlapping channels as the
// stand-in rig has them, each synthesized with its own noise, stitched by the real
// preprocessing, then analysed.
#include "plasmaanalysis.h"

#include "firmware_model.h"
#include "plasma_lines.h"
#include "spectrum_synth.h"
#include "spectrumalgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>

namespace {

constexpr double PI = 3.14159265358979323846;

using oradel::sim::PlasmaConditions;
using oradel::sim::PlasmaElement;

struct Combined
{
    std::vector<double> wavelengths;
    std::vector<double> intensities;
};

Combined stitchedSpectrum(const PlasmaConditions &conditions, unsigned seed)
{
    oradel::sim::SynthOptions options;
    options.plasma = conditions;
    SpectrumAlgorithm::RawAcquisitions raw(1);
    const std::vector<oradel::sim::DeviceConfig> channels = oradel::sim::standardChannelConfigs(3);
    for (size_t k = 0; k < channels.size(); ++k) {
        const std::vector<float> wavelengths = oradel::sim::wavelengthTable(channels[k]);
        std::mt19937 rng(seed + unsigned(k));
        const std::vector<float> counts = oradel::sim::synthesizeSpectrum(wavelengths, options, rng);
        for (size_t i = 0; i < wavelengths.size(); ++i)
            raw[0][int(k)].emplace_back(wavelengths[i], counts[i]);
    }
    Combined combined;
    for (const auto &[wavelength, intensity] : SpectrumAlgorithm().handleRawSpectrumList(raw)) {
        combined.wavelengths.push_back(wavelength);
        combined.intensities.push_back(intensity);
    }
    return combined;
}

Combined cropped(const Combined &spectrum, double firstNm, double lastNm)
{
    Combined out;
    for (size_t i = 0; i < spectrum.wavelengths.size(); ++i)
        if (spectrum.wavelengths[i] >= firstNm && spectrum.wavelengths[i] <= lastNm) {
            out.wavelengths.push_back(spectrum.wavelengths[i]);
            out.intensities.push_back(spectrum.intensities[i]);
        }
    return out;
}

PlasmaAnalysis::Result analysed(const Combined &spectrum)
{
    return PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities);
}

struct PlasmaCase
{
    double temperatureK;
    double electronDensityCm3;
};

void PrintTo(const PlasmaCase &c, std::ostream *os)
{
    *os << c.temperatureK << " K, " << c.electronDensityCm3 << " cm-3";
}

class RecoveredPlasma : public ::testing::TestWithParam<PlasmaCase>
{
};

TEST_P(RecoveredPlasma, TemperatureWithinFivePercentAndDensityWithinFifteen)
{
    PlasmaConditions conditions;
    conditions.temperatureK = GetParam().temperatureK;
    conditions.electronDensityCm3 = GetParam().electronDensityCm3;
    const PlasmaAnalysis::Result result = analysed(stitchedSpectrum(conditions, 7100));

    ASSERT_TRUE(result.temperatureK.has_value());
    EXPECT_NEAR(*result.temperatureK, conditions.temperatureK, 0.05 * conditions.temperatureK);
    EXPECT_GE(result.temperatureLineCount, 10);
    EXPECT_EQ(result.temperatureElement, QStringLiteral("Fe"));
    EXPECT_GT(result.temperatureErrorK, 0.0);
    // Every element with a well-populated Boltzmann plot agrees, not only the one reported.
    for (const PlasmaAnalysis::BoltzmannFit &fit : result.boltzmannFits)
        if (fit.lineCount >= 8) {
            ASSERT_TRUE(fit.temperatureK.has_value()) << fit.element.toStdString();
            EXPECT_NEAR(*fit.temperatureK, conditions.temperatureK, 0.05 * conditions.temperatureK)
                << fit.element.toStdString();
        }

    ASSERT_EQ(result.densityStatus, PlasmaAnalysis::DensityStatus::Measured);
    ASSERT_TRUE(result.electronDensityCm3.has_value());
    EXPECT_NEAR(*result.electronDensityCm3, conditions.electronDensityCm3, 0.15 * conditions.electronDensityCm3);
}

INSTANTIATE_TEST_SUITE_P(StitchedChannels, RecoveredPlasma,
                         ::testing::Values(PlasmaCase{8000, 1e16}, PlasmaCase{8000, 1e17}, PlasmaCase{12000, 1e16},
                                           PlasmaCase{12000, 1e17}, PlasmaCase{16000, 1e16},
                                           PlasmaCase{16000, 1e17}),
                         [](const ::testing::TestParamInfo<PlasmaCase> &info) {
                             return std::to_string(int(info.param.temperatureK)) + "K_1e"
                                    + std::to_string(int(std::lround(std::log10(info.param.electronDensityCm3))));
                         });

TEST(PlasmaLines, OnlyElementsPresentAreReportedAndTheirClearLinesAllAre)
{
    PlasmaConditions conditions;
    conditions.temperatureK = 11000;
    conditions.electronDensityCm3 = 5e16;
    conditions.elements = {{"Fe", 9000}, {"Ca", 6000}, {"H", 3000}};
    const PlasmaAnalysis::Result result = analysed(stitchedSpectrum(conditions, 4242));

    const std::set<QString> present{QStringLiteral("Fe"), QStringLiteral("Ca"), QStringLiteral("H")};
    for (const PlasmaAnalysis::FoundLine &line : result.lines) {
        EXPECT_TRUE(present.count(line.line.element)) << line.line.element.toStdString() << " "
                                                      << line.line.wavelengthNm;
        EXPECT_NEAR(line.wavelengthNm, line.line.wavelengthNm, 0.05);
    }
    for (const PlasmaAnalysis::BoltzmannFit &fit : result.boltzmannFits)
        EXPECT_TRUE(present.count(fit.element)) << fit.element.toStdString();

    // Every line the synthesizer drew well above the noise is found.
    for (const oradel::sim::SynthesizedLine &drawn : oradel::sim::plasmaLineList(conditions)) {
        if (drawn.peakCounts < 15.0 * result.noiseSigma)
            continue;
        const bool found = std::any_of(result.lines.begin(), result.lines.end(), [&](const auto &line) {
            return line.line.wavelengthNm == drawn.wavelengthNm;
        });
        EXPECT_TRUE(found) << drawn.element << " " << drawn.wavelengthNm;
    }
}

TEST(PlasmaLines, IntegratedIntensitiesFollowTheDrawnAreas)
{
    PlasmaConditions conditions;
    conditions.temperatureK = 10000;
    conditions.electronDensityCm3 = 1e17;
    const PlasmaAnalysis::Result result = analysed(stitchedSpectrum(conditions, 99));
    int compared = 0;
    for (const oradel::sim::SynthesizedLine &drawn : oradel::sim::plasmaLineList(conditions)) {
        for (const PlasmaAnalysis::FoundLine &line : result.lines) {
            if (line.line.wavelengthNm != drawn.wavelengthNm || line.signalToNoise < 100.0)
                continue;
            ++compared;
            // Strong lines: area within 3 % and within four of its own standard deviations.
            EXPECT_NEAR(line.area, drawn.areaCountsNm, std::max(0.03 * drawn.areaCountsNm, 4.0 * line.areaError))
                << drawn.element << " " << drawn.wavelengthNm;
            EXPECT_NEAR(line.lorentzFwhmNm, drawn.lorentzFwhmNm, 0.2 * drawn.lorentzFwhmNm + 0.01)
                << drawn.element << " " << drawn.wavelengthNm;
        }
    }
    EXPECT_GE(compared, 20);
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
        EXPECT_EQ(PlasmaAnalysis::temperatureText(result), PlasmaAnalysis::NO_VALUE);
        EXPECT_EQ(result.temperatureLineCount, 0);
        for (const PlasmaAnalysis::BoltzmannFit &fit : result.boltzmannFits)
            EXPECT_LT(fit.lineCount, 3) << fit.element.toStdString();
    }
    EXPECT_EQ(result.densityStatus, c.density);
    EXPECT_EQ(result.electronDensityCm3.has_value(), c.density == PlasmaAnalysis::DensityStatus::Measured);
    if (c.density != PlasmaAnalysis::DensityStatus::Measured) {
        EXPECT_EQ(PlasmaAnalysis::densityText(result), PlasmaAnalysis::NO_VALUE);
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

TEST(PlasmaLineTable, ShippedTableIsTheStandInsTableAndUsable)
{
    const QVector<PlasmaAnalysis::TableLine> &table = PlasmaAnalysis::builtInLineTable();
    const std::vector<oradel::sim::PlasmaLine> &standIn = oradel::sim::plasmaLines();
    ASSERT_EQ(size_t(table.size()), standIn.size());
    for (int i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].element.toStdString(), standIn[size_t(i)].element);
        EXPECT_EQ(table[i].wavelengthNm, standIn[size_t(i)].wavelengthNm);
        EXPECT_EQ(table[i].upperEnergyEv, standIn[size_t(i)].upperEnergyEv);
        EXPECT_EQ(table[i].gA, standIn[size_t(i)].gA);
        EXPECT_EQ(table[i].starkFwhmNm, standIn[size_t(i)].starkFwhmNm);
    }
    EXPECT_EQ(PlasmaAnalysis::Settings().instrumentFwhmNm, oradel::sim::STANDIN_INSTRUMENT_FWHM_NM);

    // The default density line carries Stark data; lines stay far enough apart to fit.
    const auto density = std::find_if(table.begin(), table.end(), [](const PlasmaAnalysis::TableLine &line) {
        return std::fabs(line.wavelengthNm - PlasmaAnalysis::Settings().densityLineNm) < 0.01;
    });
    ASSERT_NE(density, table.end());
    EXPECT_TRUE(density->hasStarkData());
    std::vector<double> wavelengths;
    for (const PlasmaAnalysis::TableLine &line : table)
        wavelengths.push_back(line.wavelengthNm);
    std::sort(wavelengths.begin(), wavelengths.end());
    for (size_t i = 1; i < wavelengths.size(); ++i)
        EXPECT_GE(wavelengths[i] - wavelengths[i - 1], 2.0 * PlasmaAnalysis::Settings().instrumentFwhmNm)
            << wavelengths[i];

    const QVector<PeakFinder::ElementTarget> targets = PlasmaAnalysis::lineTargets(table);
    int targetLines = 0;
    for (const PeakFinder::ElementTarget &target : targets)
        targetLines += target.wavelengths.size();
    EXPECT_EQ(targetLines, table.size());
    EXPECT_EQ(targets.front().element, table.front().element);
}

TEST(PlasmaLineTable, RowsThatCannotBeReadAreSkippedAndNamed)
{
    const QString text = QStringLiteral(
        "# comment\n"
        "element,wavelength_nm,upper_energy_ev,gA_per_s,atomic_mass_u,stark_fwhm_nm,stark_ref_density_cm3,"
        "stark_density_exponent\n"
        "Fe,404.5812,4.5485,7.758e+08,55.845,,,\n"          // 3: good
        "Fe,404.5812,4.5485,7.758e+08,55.845\n"             // 4: too few fields
        "Fe,abc,4.5485,7.758e+08,55.845,,,\n"                // 5: not a number
        "Fe,404.5812,-1,7.758e+08,55.845,,,\n"               // 6: negative energy
        ",404.5812,4.5485,7.758e+08,55.845,,,\n"             // 7: no element
        "H,656.279,12.0875,7.938e+08,1.008,1.098,,0.67965\n" // 8: Stark data incomplete
        "Fe,nan,4.5485,7.758e+08,55.845,,,\n"                // 9: not finite
        "\n"
        "H,656.279,12.0875,7.938e+08,1.008,1.098,1e17,0.67965\r\n"); // 11: good
    QStringList errors;
    const QVector<PlasmaAnalysis::TableLine> table = PlasmaAnalysis::parseLineTable(text, &errors);
    ASSERT_EQ(table.size(), 2);
    EXPECT_EQ(table[0].element, QStringLiteral("Fe"));
    EXPECT_FALSE(table[0].hasStarkData());
    EXPECT_TRUE(table[1].hasStarkData());
    EXPECT_DOUBLE_EQ(table[1].starkRefDensityCm3, 1e17);
    ASSERT_EQ(errors.size(), 6);
    const int expectedLines[] = {4, 5, 6, 7, 8, 9};
    for (int i = 0; i < errors.size(); ++i)
        EXPECT_TRUE(errors[i].startsWith(QStringLiteral("line %1:").arg(expectedLines[i]))) << errors[i].toStdString();
}

TEST(VoigtProfile, AgreesWithTheStandInsIndependentIntegral)
{
    // The analysis evaluates the Faddeeva function, the stand-in integrates the convolution.
    const double sigma = 0.1;
    for (const double ratio : {0.01, 0.1, 1.0, 10.0}) {
        const double gamma = ratio * sigma;
        const double peak = PlasmaAnalysis::voigt(0.0, sigma, gamma);
        for (double x = -6.0 * (sigma + gamma); x <= 6.0 * (sigma + gamma); x += 0.05 * (sigma + gamma)) {
            const double expected = oradel::sim::voigtProfile(x, sigma, gamma);
            EXPECT_NEAR(PlasmaAnalysis::voigt(x, sigma, gamma), expected, 1e-5 * peak)
                << "x " << x << " gamma " << gamma;
        }
    }
    // Known values: the Gaussian and Lorentzian limits and w(i) = e erfc(1).
    const double sqrtHalf = std::sqrt(0.5);
    EXPECT_NEAR(PlasmaAnalysis::voigt(0.0, 2.0, 0.0), 1.0 / (2.0 * std::sqrt(2.0 * PI)), 1e-12);
    EXPECT_NEAR(PlasmaAnalysis::voigt(1.0, 0.0, 0.5), 0.5 / (PI * 1.25), 1e-12);
    EXPECT_NEAR(PlasmaAnalysis::voigt(0.0, sqrtHalf, 1.0), 0.427583576155807 / std::sqrt(PI), 1e-12);
}

TEST(PlasmaText, ValuesAsTheWindowShowsThem)
{
    struct Case
    {
        double value;
        int digits;
        const char *text;
    };
    const Case cases[] = {
        {1.234e17, 3, "1.23×10¹⁷"},   {9.996e16, 3, "1.00×10¹⁷"}, {-2.5e-3, 2, "-2.5×10⁻³"},
        {1.0, 1, "1×10⁰"},            {0.0, 3, "0.00"},           {std::numeric_limits<double>::infinity(), 3, "—"},
        {std::nan(""), 3, "—"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PlasmaAnalysis::formatScientific(c.value, c.digits), QString::fromUtf8(c.text)) << c.value;

    PlasmaAnalysis::Result result;
    EXPECT_EQ(PlasmaAnalysis::temperatureText(result), QStringLiteral("—"));
    EXPECT_EQ(PlasmaAnalysis::densityText(result), QStringLiteral("—"));
    result.temperatureK = 11980.4;
    result.temperatureErrorK = 239.6;
    result.electronDensityCm3 = 1.0234e17;
    EXPECT_EQ(PlasmaAnalysis::temperatureText(result), QStringLiteral("11980 ± 240 K"));
    EXPECT_EQ(PlasmaAnalysis::densityText(result), QStringLiteral("1.02×10¹⁷ cm⁻³"));
}

} // namespace
