// Plasma analysis on spectra of the stand-in's physical mode: three overlapping channels as the
// stand-in rig has them, each synthesized with its own noise, stitched by the real
// preprocessing, then analysed.
#include "plasmaanalysis.h"
#include "plasmatext.h"

#include "firmware_model.h"
#include "plasma_lines.h"
#include "spectrum_synth.h"
#include "spectrumalgorithm.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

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

// The channels stitched into one spectrum as the application does it.
Combined stitched(const SpectrumAlgorithm::RawAcquisitions &raw)
{
    Combined combined;
    for (const auto &[wavelength, intensity] : SpectrumAlgorithm().handleRawSpectrumList(raw)) {
        combined.wavelengths.push_back(wavelength);
        combined.intensities.push_back(intensity);
    }
    return combined;
}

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
    return stitched(raw);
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

// The stand-in's three channels as the analysis' instrument files describe them: each its own
// width, one response curve across all (a grating and detector falling off in the ultraviolet
// and the near infrared).
struct Channel
{
    double firstNm;
    double lastNm;
    double fwhmNm;
};
const Channel CHANNELS[] = {{180.0, 420.0, 0.22}, {400.0, 650.0, 0.25}, {630.0, 900.0, 0.30}};
const std::vector<std::pair<double, double>> RESPONSE = {
    {180.0, 0.25}, {250.0, 0.55}, {350.0, 0.9}, {450.0, 1.0}, {600.0, 0.85}, {750.0, 0.6}, {900.0, 0.3}};

PlasmaAnalysis::Settings instrumentSettings()
{
    PlasmaAnalysis::Settings settings;
    for (const Channel &c : CHANNELS) {
        PlasmaAnalysis::InstrumentProfile profile;
        profile.firstNm = c.firstNm;
        profile.lastNm = c.lastNm;
        profile.fwhmNm = c.fwhmNm;
        for (const auto &[nm, response] : RESPONSE)
            profile.response.append(QPointF(nm, response));
        settings.instruments.append(profile);
    }
    return settings;
}

// A sample of eight elements in air with a little moisture, every channel with its own width.
Combined sampleSpectrum(PlasmaConditions conditions, unsigned seed, double noiseSigma = 12.0)
{
    SpectrumAlgorithm::RawAcquisitions raw(1);
    const std::vector<oradel::sim::DeviceConfig> channels = oradel::sim::standardChannelConfigs(3);
    conditions.spectralResponse = RESPONSE;
    // The synthesizer brings the brightest line of each channel's rendering to the same peak,
    // which a narrower instrument reaches with less light: one plasma must give every channel
    // the same radiance, so each is scaled back to the first channel's areas.
    PlasmaConditions first = conditions;
    first.instrumentFwhmNm = CHANNELS[0].fwhmNm;
    const double referenceArea = oradel::sim::plasmaLineList(first).front().areaCountsNm;
    for (size_t k = 0; k < channels.size(); ++k) {
        oradel::sim::SynthOptions options;
        options.noiseSigma = noiseSigma;
        options.plasma = conditions;
        options.plasma->instrumentFwhmNm = CHANNELS[k].fwhmNm;
        options.lineScale = referenceArea / oradel::sim::plasmaLineList(*options.plasma).front().areaCountsNm;
        const std::vector<float> wavelengths = oradel::sim::wavelengthTable(channels[k]);
        std::mt19937 rng(seed + unsigned(k));
        const std::vector<float> counts = oradel::sim::synthesizeSpectrum(wavelengths, options, rng);
        for (size_t i = 0; i < wavelengths.size(); ++i)
            raw[0][int(k)].emplace_back(wavelengths[i], counts[i]);
    }
    return stitched(raw);
}

const std::vector<oradel::sim::ElementShare> SAMPLE = {{"Fe", 40.0}, {"Si", 20.0}, {"Al", 15.0}, {"Ca", 10.0},
                                                       {"Mg", 6.0},  {"Ti", 5.0},  {"Na", 2.0},  {"Cu", 2.0}};
const std::vector<oradel::sim::ElementShare> AMBIENT = {{"O", 3.0}, {"N", 6.0}, {"H", 20.0}};

PlasmaConditions sampleConditions(double temperatureK, double electronDensityCm3)
{
    PlasmaConditions conditions;
    conditions.temperatureK = temperatureK;
    conditions.electronDensityCm3 = electronDensityCm3;
    conditions.composition = SAMPLE;
    conditions.composition.insert(conditions.composition.end(), AMBIENT.begin(), AMBIENT.end());
    conditions.brightestPeakCounts = 40000.0;
    conditions.pathLengthCm = 0.05;
    return conditions;
}

PlasmaAnalysis::Result analysed(const Combined &spectrum)
{
    return PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities);
}

struct PlasmaCase
{
    double temperatureK;
    double electronDensityCm3;
    double noiseSigma;      // counts; the coolest plasmas need a long accumulation for H-alpha
    bool compositionHolds;  // the mass fractions come out within 20 % (else only all are there)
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
                                           PlasmaCase{11000, 3e17, 12, true}, PlasmaCase{13000, 3e16, 12, true},
                                           PlasmaCase{13000, 1e17, 12, true}, PlasmaCase{13000, 3e17, 12, true},
                                           PlasmaCase{15000, 1e17, 12, true}, PlasmaCase{15000, 3e17, 12, true}),
                         [](const ::testing::TestParamInfo<PlasmaCase> &info) {
                             return std::to_string(int(info.param.temperatureK)) + "K_"
                                    + std::to_string(int(info.param.electronDensityCm3 / 1e16)) + "e16";
                         });

TEST(SelfAbsorption, ThickDoubletIsFlaggedAndLeftOutThinOneIsUsed)
{
    // Sodium's D lines from the ground level: thin in a shallow plasma, thick in a deep one.
    struct Case
    {
        double pathLengthCm;
        bool selfAbsorbed;
    };
    for (const Case c : {Case{0.0, false}, Case{0.05, true}}) {
        SCOPED_TRACE(c.pathLengthCm);
        PlasmaConditions conditions = sampleConditions(11000, 1e17);
        conditions.composition = {{"Fe", 50.0}, {"Na", 30.0}, {"Ca", 20.0}, {"H", 20.0}};
        conditions.pathLengthCm = c.pathLengthCm;
        const Combined spectrum = sampleSpectrum(conditions, 31, 12.0);
        const PlasmaAnalysis::Result result =
            PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, instrumentSettings());
        int doubletLines = 0;
        for (const PlasmaAnalysis::FoundLine &line : result.lines) {
            if (line.line.element != "Na" || line.line.doubletNm == 0.0)
                continue;
            ++doubletLines;
            EXPECT_EQ(line.selfAbsorbed, c.selfAbsorbed) << line.line.wavelengthNm;
            if (c.selfAbsorbed) {
                EXPECT_FALSE(line.usedForTemperature);
            }
        }
        EXPECT_EQ(doubletLines, 2);
    }
}

TEST(SelfAbsorption, AWeakLineOnAThickNeighboursFlankIsNotTakenForClipped)
{
    // Aluminium 396.15 nm, weak in a hot plasma, sits 0.7 nm from calcium's self-absorbed
    // 396.85 nm, whose flank rises above it: its own top is no flat one.
    const Combined spectrum = sampleSpectrum(sampleConditions(15000, 1e17), 7100);
    const PlasmaAnalysis::Result result =
        PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, instrumentSettings());
    auto line = [&](const char *element, double wavelengthNm) {
        return std::find_if(result.lines.begin(), result.lines.end(), [&](const PlasmaAnalysis::FoundLine &f) {
            return f.line.element == element && std::fabs(f.line.wavelengthNm - wavelengthNm) < 0.01;
        });
    };
    const auto calcium = line("Ca", 396.847);
    const auto aluminium = line("Al", 396.152);
    ASSERT_NE(calcium, result.lines.end());
    ASSERT_NE(aluminium, result.lines.end());
    EXPECT_TRUE(calcium->selfAbsorbed);
    EXPECT_LT(aluminium->peakIntensity, 0.05 * calcium->peakIntensity);
    EXPECT_FALSE(aluminium->saturated);
    EXPECT_TRUE(aluminium->usedForTemperature);
}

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

TEST(InstrumentFiles, WidthRangeAndResponseAreReadAndFaultsNamed)
{
    QString error;
    const std::optional<PlasmaAnalysis::InstrumentProfile> good = PlasmaAnalysis::parseInstrumentFile(
        "instrument_2411001.txt",
        "# channel 1\nfwhm_nm = 0.22\nrange_nm = 180 420\n# wavelength response\n200 0.4\n300, 0.8\n400 1.0\n", &error);
    ASSERT_TRUE(good.has_value()) << error.toStdString();
    EXPECT_DOUBLE_EQ(good->fwhmNm, 0.22);
    EXPECT_DOUBLE_EQ(good->firstNm, 180.0);
    EXPECT_DOUBLE_EQ(good->lastNm, 420.0);
    ASSERT_EQ(good->response.size(), 3);
    EXPECT_EQ(good->response[1], QPointF(300.0, 0.8));

    const struct
    {
        const char *text;
        int line;
    } broken[] = {
        {"fwhm_nm = 0.2\n", 2},                                  // no range
        {"fwhm_nm = -1\nrange_nm = 1 2\n", 1},                   // width not positive
        {"fwhm_nm = 0.2\nrange_nm = 400 300\n", 2},              // range reversed
        {"fwhm_nm = 0.2\nrange_nm = 1 900\n300 1\n200 1\n", 4},  // response not ascending
        {"fwhm_nm = 0.2\nrange_nm = 1 900\n300 abc\n", 3},       // not a number
        {"width = 0.2\n", 1},                                    // unknown key
    };
    for (const auto &b : broken) {
        SCOPED_TRACE(b.text);
        error.clear();
        EXPECT_FALSE(PlasmaAnalysis::parseInstrumentFile("f", b.text, &error).has_value());
        EXPECT_TRUE(error.startsWith(QStringLiteral("line %1:").arg(b.line))) << error.toStdString();
    }
}

TEST(InstrumentFiles, FolderWithoutFilesKeepsTheDefaultsAndSaysSo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList messages;
    PlasmaAnalysis::Settings settings = PlasmaAnalysis::settingsFromFolder(dir.path(), &messages);
    EXPECT_TRUE(settings.instruments.isEmpty());
    EXPECT_EQ(settings.instrumentFwhmNm, PlasmaAnalysis::Settings().instrumentFwhmNm);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("0.25")) << messages[0].toStdString();

    QFile good(dir.filePath("instrument_2411001.txt"));
    ASSERT_TRUE(good.open(QIODevice::WriteOnly));
    good.write("fwhm_nm = 0.3\nrange_nm = 630 900\n");
    good.close();
    QFile bad(dir.filePath("instrument_2411002.txt"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("fwhm_nm = x\n");
    bad.close();
    messages.clear();
    settings = PlasmaAnalysis::settingsFromFolder(dir.path(), &messages);
    ASSERT_EQ(settings.instruments.size(), 1);
    EXPECT_DOUBLE_EQ(settings.instruments[0].fwhmNm, 0.3);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[1].contains("instrument_2411002.txt")) << messages[1].toStdString();
}

TEST(InstrumentFiles, EachChannelsWidthAndResponseApplyOverItsRange)
{
    const PlasmaConditions conditions = sampleConditions(11000, 1e17);
    const Combined spectrum = sampleSpectrum(conditions, 88, 12.0);
    const PlasmaAnalysis::Result withFiles =
        PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, instrumentSettings());
    const PlasmaAnalysis::Result defaults = PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities);
    int compared = 0;
    for (const PlasmaAnalysis::FoundLine &line : withFiles.lines) {
        const auto same = std::find_if(defaults.lines.begin(), defaults.lines.end(), [&](const auto &other) {
            return other.line.wavelengthNm == line.line.wavelengthNm && other.line.element == line.line.element;
        });
        if (same == defaults.lines.end() || line.signalToNoise < 50.0 || !line.fitConverged || !same->fitConverged)
            continue;
        ++compared;
        // The Gaussian part of the fit is the channel's width (and a Doppler width far smaller).
        const double wl = line.line.wavelengthNm;
        const double channelWidth = wl < 410.0 ? 0.22 : wl < 640.0 ? 0.25 : 0.30;
        EXPECT_NEAR(line.gaussianFwhmNm, channelWidth, 0.01) << wl;
        EXPECT_NEAR(same->gaussianFwhmNm, 0.25, 0.01) << wl;
        // The area is counts over the response at the line.
        double response = 0.0;
        for (size_t i = 1; i < RESPONSE.size(); ++i)
            if (wl <= RESPONSE[i].first) {
                const double t = (wl - RESPONSE[i - 1].first) / (RESPONSE[i].first - RESPONSE[i - 1].first);
                response = RESPONSE[i - 1].second + t * (RESPONSE[i].second - RESPONSE[i - 1].second);
                break;
            }
        if (std::fabs(channelWidth - 0.25) < 1e-9) {
            EXPECT_NEAR(line.area * response, same->area, 0.02 * same->area) << wl;
        }
    }
    EXPECT_GE(compared, 10);
}

TEST(PartitionFunctions, ShippedFitsAgreeWithTheStandInsAndKnownValues)
{
    // The same published fits, evaluated by the analysis and by the stand-in independently.
    for (const char *element : {"H", "Na", "Mg", "Al", "Si", "Ca", "Ti", "Fe", "Cu", "O", "N"})
        for (const int ion : {1, 2})
            for (const double t : {5000.0, 8000.0, 12000.0, 16000.0}) {
                const double expected = oradel::sim::partitionFunction(element, ion, t);
                EXPECT_NEAR(PlasmaAnalysis::partitionFunction(element, ion, t), expected, 1e-9 * expected)
                    << element << ion << " " << t;
            }
    // Ground-term limits at low temperature: H I 2, Na II 1, Ca II 2; Fe I near 25 at 5000 K
    // (its ground term a5D has g = 25, low levels add a little).
    EXPECT_NEAR(PlasmaAnalysis::partitionFunction("H", 1, 5000.0), 2.0, 0.01);
    EXPECT_NEAR(PlasmaAnalysis::partitionFunction("Na", 2, 5000.0), 1.0, 0.01);
    EXPECT_NEAR(PlasmaAnalysis::partitionFunction("Ca", 2, 3000.0), 2.0, 0.1);
    EXPECT_NEAR(PlasmaAnalysis::partitionFunction("Fe", 1, 5000.0), 27.8, 1.0);
    EXPECT_NEAR(PlasmaAnalysis::ionisationEnergyEv("Fe"), 7.9024, 1e-4);
    EXPECT_EQ(PlasmaAnalysis::ionisationEnergyEv("Xx"), 0.0);
}

TEST(PlasmaLines, OnlyElementsPresentAreReportedAndTheirClearLinesAllAre)
{
    PlasmaConditions conditions;
    conditions.temperatureK = 11000;
    conditions.electronDensityCm3 = 5e16;
    conditions.elements = {{"Fe", 9000}, {"Ca", 6000}, {"H", 3000}};
    const PlasmaAnalysis::Result result = analysed(stitchedSpectrum(conditions, 4242));

    const std::set<QString> present{QStringLiteral("Fe"), QStringLiteral("Ca"), QStringLiteral("H")};
    const std::vector<oradel::sim::SynthesizedLine> drawnLines = oradel::sim::plasmaLineList(conditions);
    // A line with a neighbour closer than twice the instrument width is a blend: its fit may
    // leave it out, and its centre may move further.
    auto blended = [&](double wavelengthNm) {
        return std::any_of(drawnLines.begin(), drawnLines.end(), [&](const auto &other) {
            const double distance = std::fabs(other.wavelengthNm - wavelengthNm);
            return distance > 1e-6 && distance < 2.0 * oradel::sim::STANDIN_INSTRUMENT_FWHM_NM;
        });
    };
    for (const PlasmaAnalysis::FoundLine &line : result.lines) {
        EXPECT_TRUE(present.count(line.line.element)) << line.line.element.toStdString() << " "
                                                      << line.line.wavelengthNm;
        EXPECT_NEAR(line.wavelengthNm, line.line.wavelengthNm, blended(line.line.wavelengthNm) ? 0.1 : 0.05);
    }
    for (const PlasmaAnalysis::BoltzmannFit &fit : result.boltzmannFits)
        EXPECT_TRUE(present.count(fit.element)) << fit.element.toStdString();

    // Every line the synthesizer drew well above the noise is found.
    for (const oradel::sim::SynthesizedLine &drawn : drawnLines) {
        if (drawn.peakCounts < 15.0 * result.noiseSigma || blended(drawn.wavelengthNm))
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
            // Its width within 20 % or four of its own standard deviations: a line blended with a
            // neighbour closer than the instrument width shares its wings with it.
            EXPECT_NEAR(line.lorentzFwhmNm, drawn.lorentzFwhmNm,
                        std::max(0.2 * drawn.lorentzFwhmNm + 0.01, 4.0 * line.lorentzRelativeError * line.lorentzFwhmNm))
                << drawn.element << " " << drawn.wavelengthNm;
        }
    }
    EXPECT_GE(compared, 15);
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
        EXPECT_EQ(table[i].ion, standIn[size_t(i)].ion);
        EXPECT_EQ(table[i].lowerEnergyEv, standIn[size_t(i)].lowerEnergyEv);
        EXPECT_EQ(table[i].selfAbsorbing, standIn[size_t(i)].flags.find('R') != std::string::npos);
    }
    EXPECT_EQ(PlasmaAnalysis::Settings().instrumentFwhmNm, oradel::sim::STANDIN_INSTRUMENT_FWHM_NM);

    // The default density line carries Stark data; lines closer than the fit can split are of
    // one ion (the analysis takes them as one line).
    const auto density = std::find_if(table.begin(), table.end(), [](const PlasmaAnalysis::TableLine &line) {
        return std::fabs(line.wavelengthNm - PlasmaAnalysis::Settings().densityLineNm) < 0.01;
    });
    ASSERT_NE(density, table.end());
    EXPECT_TRUE(density->hasStarkData());
    for (const PlasmaAnalysis::TableLine &a : table)
        for (const PlasmaAnalysis::TableLine &b : table)
            if (&a != &b && std::fabs(a.wavelengthNm - b.wavelengthNm) < 0.25 * PlasmaAnalysis::Settings().instrumentFwhmNm) {
                EXPECT_TRUE(a.element == b.element && a.ion == b.ion) << a.wavelengthNm << " " << b.wavelengthNm;
            }
    // Every doublet's other line is in the table, of the same ion, naming it back.
    for (const PlasmaAnalysis::TableLine &a : table) {
        if (a.doubletNm == 0.0)
            continue;
        const auto b = std::find_if(table.begin(), table.end(), [&](const auto &line) {
            return std::fabs(line.wavelengthNm - a.doubletNm) < 1e-4;
        });
        ASSERT_NE(b, table.end()) << a.wavelengthNm;
        EXPECT_EQ(b->element, a.element);
        EXPECT_EQ(b->ion, a.ion);
        EXPECT_NEAR(b->doubletNm, a.wavelengthNm, 1e-4);
        EXPECT_TRUE(a.selfAbsorbing);
    }
    // Ion lines of at least these elements, every element with its species data.
    for (const char *element : {"Ca", "Mg", "Fe", "Al", "Si", "Ti"})
        EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                                [&](const auto &line) { return line.element == element && line.ion == 2; }))
            << element;
    for (const PlasmaAnalysis::TableLine &line : table)
        EXPECT_GT(PlasmaAnalysis::ionisationEnergyEv(line.element), 0.0) << line.element.toStdString();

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
        EXPECT_EQ(PlasmaText::formatScientific(c.value, c.digits), QString::fromUtf8(c.text)) << c.value;

    PlasmaAnalysis::Result result;
    EXPECT_EQ(PlasmaText::temperatureText(result), QStringLiteral("—"));
    EXPECT_EQ(PlasmaText::densityText(result), QStringLiteral("—"));
    result.temperatureK = 11980.4;
    result.temperatureErrorK = 239.6;
    result.electronDensityCm3 = 1.0234e17;
    EXPECT_EQ(PlasmaText::temperatureText(result), QStringLiteral("11980 ± 240 K"));
    EXPECT_EQ(PlasmaText::densityText(result), QStringLiteral("1.02×10¹⁷ cm⁻³"));

    // The uncertainty keeps at least one significant digit, up to four decimals.
    const struct
    {
        double error;
        const char *text;
    } withError[] = {
        {0.0816e17, "(1.02 ± 0.08)×10¹⁷ cm⁻³"},   {0.0041e17, "(1.023 ± 0.004)×10¹⁷ cm⁻³"},
        {0.00006e17, "(1.0234 ± 0.0001)×10¹⁷ cm⁻³"}, {0.0, "(1.02 ± 0.00)×10¹⁷ cm⁻³"},
    };
    for (const auto &c : withError) {
        result.electronDensityErrorCm3 = c.error;
        EXPECT_EQ(PlasmaText::densityWithErrorText(result), QString::fromUtf8(c.text)) << c.error;
    }
}

} // namespace
