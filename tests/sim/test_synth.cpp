// The synthesizer's physical mode: Boltzmann intensities, Stark and instrument widths, the
// elements present, detector clipping, and the line table it compiles in.
#include "firmware_model.h"
#include "plasma_lines.h"
#include "spectrum_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace oradel::sim;

constexpr double BOLTZMANN_EV_PER_K = 8.617333262e-5;
constexpr double PI = 3.14159265358979323846;

// A fine wavelength grid around one line.
std::vector<float> gridAround(double centreNm, double halfSpanNm, double stepNm)
{
    std::vector<float> grid;
    for (double wl = centreNm - halfSpanNm; wl <= centreNm + halfSpanNm; wl += stepNm)
        grid.push_back(static_cast<float>(wl));
    return grid;
}

// The lines' share of a noise-free spectrum: the spectrum minus the same without elements.
std::vector<double> linesOnly(const std::vector<float> &grid, const PlasmaConditions &conditions)
{
    SynthOptions options;
    options.noiseSigma = 0.0;
    options.plasma = conditions;
    const std::vector<float> withLines = synthesizeSpectrumNoiseFree(grid, options);
    options.plasma->elements.clear();
    options.plasma->composition.clear();
    const std::vector<float> continuum = synthesizeSpectrumNoiseFree(grid, options);
    std::vector<double> out(grid.size());
    for (size_t i = 0; i < grid.size(); ++i)
        out[i] = double(withLines[i]) - double(continuum[i]);
    return out;
}

const PlasmaLine &tableLine(double wavelengthNm)
{
    const auto &lines = plasmaLines();
    return *std::find_if(lines.begin(), lines.end(),
                         [&](const PlasmaLine &l) { return std::fabs(l.wavelengthNm - wavelengthNm) < 1e-3; });
}

class BoltzmannIntensities : public ::testing::TestWithParam<double>
{
};

TEST_P(BoltzmannIntensities, IronLineAreasFollowTheUpperLevelPopulations)
{
    PlasmaConditions conditions;
    conditions.temperatureK = GetParam();
    conditions.electronDensityCm3 = 5e16;
    conditions.elements = {{"Fe", 10000.0}};
    const double kT = BOLTZMANN_EV_PER_K * conditions.temperatureK;
    // Lines far enough from their neighbours that +-0.5 nm holds one line only.
    const double wavelengths[] = {432.5762, 385.9911, 404.5812, 426.0474, 438.3545, 538.3369};
    auto areaOf = [&](double wavelengthNm) {
        const std::vector<float> grid = gridAround(wavelengthNm, 0.5, 0.002);
        const std::vector<double> lines = linesOnly(grid, conditions);
        double area = 0.0;
        for (size_t i = 1; i < grid.size(); ++i)
            area += 0.5 * (lines[i] + lines[i - 1]) * (double(grid[i]) - double(grid[i - 1]));
        return area;
    };
    auto expectedRatio = [&](const PlasmaLine &a, const PlasmaLine &b) {
        return (a.gA / a.wavelengthNm) / (b.gA / b.wavelengthNm) * std::exp(-(a.upperEnergyEv - b.upperEnergyEv) / kT);
    };
    const PlasmaLine &reference = tableLine(404.5812);
    const double referenceArea = areaOf(reference.wavelengthNm);
    for (const double wavelength : wavelengths) {
        const PlasmaLine &line = tableLine(wavelength);
        // Same profile for all iron lines: the share outside +-0.5 nm cancels in the ratio.
        EXPECT_NEAR(areaOf(wavelength) / referenceArea, expectedRatio(line, reference),
                    0.02 * expectedRatio(line, reference))
            << wavelength;
    }
    // The element's brightest line peaks at the brightness asked for.
    double brightest = 0.0;
    for (const SynthesizedLine &line : plasmaLineList(conditions))
        brightest = std::max(brightest, line.peakCounts);
    EXPECT_NEAR(brightest, 10000.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Temperatures, BoltzmannIntensities, ::testing::Values(8000.0, 12000.0, 16000.0));

// Saha's equation written out here once more, from its constants.
double ionToAtom(const std::string &element, double ionisationEnergyEv, double temperatureK, double densityCm3)
{
    const double me = 9.1093837015e-31, k = 1.380649e-23, h = 6.62607015e-34;
    const double thermal = 2.0 * std::pow(2.0 * PI * me * k * temperatureK / (h * h), 1.5) * 1e-6;
    return thermal / densityCm3 * partitionFunction(element, 2, temperatureK) / partitionFunction(element, 1, temperatureK)
           * std::exp(-ionisationEnergyEv / (BOLTZMANN_EV_PER_K * temperatureK));
}

TEST(PlasmaComposition, IonAndAtomLinesFollowSahaAndBoltzmannAndChargeBalance)
{
    for (const double temperature : {8000.0, 12000.0, 15000.0}) {
        SCOPED_TRACE(temperature);
        PlasmaConditions conditions;
        conditions.temperatureK = temperature;
        conditions.electronDensityCm3 = 1e17;
        conditions.composition = {{"Fe", 1.0}};
        const std::vector<SynthesizedLine> lines = plasmaLineList(conditions);
        auto area = [&](double wavelength) {
            return std::find_if(lines.begin(), lines.end(), [&](const SynthesizedLine &l) {
                       return std::fabs(l.wavelengthNm - wavelength) < 1e-3;
                   })->areaCountsNm;
        };
        const PlasmaLine &atom = tableLine(404.5812);
        const PlasmaLine &ion = tableLine(275.5737);
        const double kT = BOLTZMANN_EV_PER_K * temperature;
        const double expected = ionToAtom("Fe", 7.9024, temperature, 1e17) * partitionFunction("Fe", 1, temperature)
                                / partitionFunction("Fe", 2, temperature) * (ion.gA / ion.wavelengthNm)
                                / (atom.gA / atom.wavelengthNm) * std::exp(-(ion.upperEnergyEv - atom.upperEnergyEv) / kT);
        EXPECT_NEAR(area(275.5737) / area(404.5812), expected, 1e-6 * expected);
        double brightest = 0.0;
        for (const SynthesizedLine &l : lines) {
            brightest = std::max(brightest, l.peakCounts);
            EXPECT_EQ(l.selfAbsorptionFactor, 1.0); // no path length: optically thin
        }
        EXPECT_NEAR(brightest, conditions.brightestPeakCounts, 1e-6 * brightest);
    }
}

TEST(PlasmaComposition, DeeperPlasmaAbsorbsResonanceLinesMoreAlongTheCurveOfGrowth)
{
    // Calcium's H and K lines from the ion's ground level: 2:1 when thin, nearer 1:1 as both
    // saturate; the drawn profile carries the area the line list reports.
    double previousFactor = 1.0;
    double previousRatio = 0.0;
    double thinWindowShare = 0.0;
    for (const double path : {0.0, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1}) {
        SCOPED_TRACE(path);
        PlasmaConditions conditions;
        conditions.temperatureK = 9000.0;
        conditions.electronDensityCm3 = 5e16;
        conditions.composition = {{"Ca", 1.0}};
        conditions.pathLengthCm = path;
        const std::vector<SynthesizedLine> lines = plasmaLineList(conditions);
        auto line = [&](double wavelength) {
            return *std::find_if(lines.begin(), lines.end(),
                                 [&](const auto &l) { return std::fabs(l.wavelengthNm - wavelength) < 1e-3; });
        };
        const SynthesizedLine k = line(393.3663);
        const SynthesizedLine h = line(396.8469);
        EXPECT_LE(k.selfAbsorptionFactor, previousFactor);
        EXPECT_LE(k.selfAbsorptionFactor, h.selfAbsorptionFactor);
        const double ratio = k.areaCountsNm / h.areaCountsNm;
        if (path == 0.0)
            EXPECT_NEAR(ratio, (5.88e8 / 393.3663) / (2.8e8 / 396.8469) * std::exp(-(3.1510 - 3.1233) / (BOLTZMANN_EV_PER_K * 9000.0)), 1e-3);
        else
            EXPECT_LT(ratio, previousRatio);
        previousFactor = k.selfAbsorptionFactor;
        previousRatio = ratio;

        const std::vector<float> grid = gridAround(393.3663, 1.5, 0.001);
        const std::vector<double> drawn = linesOnly(grid, conditions);
        double sum = 0.0;
        for (size_t i = 1; i < grid.size(); ++i)
            sum += 0.5 * (drawn[i] + drawn[i - 1]) * (double(grid[i]) - double(grid[i - 1]));
        // The window misses the far wings, which stay thin while the core saturates moderately:
        // the same share of the area each time.
        if (path == 0.0)
            thinWindowShare = sum / k.areaCountsNm;
        if (path <= 1e-3) {
            EXPECT_NEAR(sum / k.areaCountsNm, thinWindowShare, 0.03);
        }
    }
    EXPECT_LT(previousFactor, 0.3);
    EXPECT_LT(previousRatio, 1.5);
}

TEST(PlasmaComposition, SpectralResponseScalesLinesAndContinuum)
{
    PlasmaConditions conditions;
    conditions.composition = {{"Fe", 1.0}};
    SynthOptions flat;
    flat.noiseSigma = 0.0;
    flat.plasma = conditions;
    SynthOptions sloped = flat;
    sloped.plasma->spectralResponse = {{300.0, 1.0}, {600.0, 0.4}};
    auto area = [](const PlasmaConditions &c, double wavelength) {
        for (const SynthesizedLine &l : plasmaLineList(c))
            if (std::fabs(l.wavelengthNm - wavelength) < 1e-3)
                return l.areaCountsNm;
        return 0.0;
    };
    const double ratioFlat = area(*flat.plasma, 538.3369) / area(*flat.plasma, 404.5812);
    const double ratioSloped = area(*sloped.plasma, 538.3369) / area(*sloped.plasma, 404.5812);
    EXPECT_NEAR(ratioSloped / ratioFlat, responseAt(sloped.plasma->spectralResponse, 538.3369)
                                             / responseAt(sloped.plasma->spectralResponse, 404.5812), 1e-9);
    // The continuum above the dark level follows the response as well.
    const std::vector<float> grid = {450.0f, 700.0f};
    for (SynthOptions *options : {&flat, &sloped}) {
        options->plasma->composition.clear();
        options->plasma->elements.clear();
    }
    const std::vector<float> a = synthesizeSpectrumNoiseFree(grid, flat);
    const std::vector<float> b = synthesizeSpectrumNoiseFree(grid, sloped);
    EXPECT_NEAR(double(b[0]) - flat.darkLevel, 0.7 * (double(a[0]) - flat.darkLevel), 0.01);
    EXPECT_NEAR(double(b[1]) - flat.darkLevel, 0.4 * (double(a[1]) - flat.darkLevel), 0.01);
    EXPECT_DOUBLE_EQ(responseAt({{300.0, 0.5}, {500.0, 1.0}}, 400.0), 0.75);
    EXPECT_DOUBLE_EQ(responseAt({}, 400.0), 1.0);
}

TEST(PlasmaWidths, HydrogenAlphaWidthFollowsDensityAndInstrument)
{
    const PlasmaLine &alpha = tableLine(656.279);
    ASSERT_GT(alpha.starkFwhmNm, 0.0);
    for (const double density : {1e16, 1e17, 1e18}) {
        PlasmaConditions conditions;
        conditions.temperatureK = 12000.0;
        conditions.electronDensityCm3 = density;
        conditions.elements = {{"H", 5000.0}};
        const std::vector<float> grid = gridAround(alpha.wavelengthNm, 30.0, 0.001);
        const std::vector<double> lines = linesOnly(grid, conditions);
        const size_t top = size_t(std::max_element(lines.begin(), lines.end()) - lines.begin());
        EXPECT_NEAR(lines[top], 5000.0, 5.0) << density;
        size_t left = top;
        while (left > 0 && lines[left] > 0.5 * lines[top])
            --left;
        size_t right = top;
        while (right + 1 < lines.size() && lines[right] > 0.5 * lines[top])
            ++right;
        const double measured = double(grid[right]) - double(grid[left]);

        const double lorentz = 1.098 * std::pow(density / 1e17, 0.67965);
        const double gaussian = std::hypot(STANDIN_INSTRUMENT_FWHM_NM,
                                           dopplerFwhmNm(alpha.wavelengthNm, conditions.temperatureK, 1.008));
        // Olivero and Longbothum's Voigt width, good to a few parts in ten thousand.
        const double voigt = 0.5346 * lorentz + std::sqrt(0.2166 * lorentz * lorentz + gaussian * gaussian);
        EXPECT_NEAR(measured, voigt, 0.005 * voigt) << density;
    }
    // Hydrogen's Doppler width at 10,000 K: 7.16e-7 * lambda * sqrt(T / M).
    EXPECT_NEAR(dopplerFwhmNm(656.279, 10000.0, 1.008), 7.16e-7 * 656.279 * std::sqrt(10000.0 / 1.008), 1e-4);
}

TEST(PlasmaElements, AbsentElementsDrawNothingAndFullScaleClips)
{
    PlasmaConditions conditions;
    conditions.elements = {{"Na", 20000.0}};
    conditions.fullScaleCounts = 9000.0;
    SynthOptions options;
    options.plasma = conditions;
    std::vector<float> grid;
    for (double wl = 280.0; wl <= 900.0; wl += 0.05)
        grid.push_back(static_cast<float>(wl));
    std::mt19937 rng(5);
    const std::vector<float> noisy = synthesizeSpectrum(grid, options, rng);
    EXPECT_LE(*std::max_element(noisy.begin(), noisy.end()), 9000.0f);
    EXPECT_GT(std::count(noisy.begin(), noisy.end(), 9000.0f), 3); // the D lines are clipped

    options.plasma->fullScaleCounts = 0.0;
    const std::vector<double> lines = linesOnly(grid, *options.plasma);
    // At every other table line only the smooth wings of the sodium lines remain: no bump
    // above the mean of the points half a nanometre either side.
    for (const PlasmaLine &line : plasmaLines()) {
        if (line.wavelengthNm < grid.front() + 0.5 || line.wavelengthNm > grid.back() - 0.5)
            continue; // the grid does not reach it
        const size_t at = size_t(std::lower_bound(grid.begin(), grid.end(), float(line.wavelengthNm)) - grid.begin());
        const double bump = lines[at] - 0.5 * (lines[at - 10] + lines[at + 10]);
        if (line.element == "Na")
            EXPECT_GT(bump, 100.0) << line.wavelengthNm;
        else
            EXPECT_LT(bump, 0.5) << line.element << " " << line.wavelengthNm;
    }
}

TEST(PlasmaElements, StandInDeviceDeliversThePlasmaOfItsConfiguration)
{
    DeviceConfig config = standardChannelConfigs(3)[2];
    config.synth.noiseSigma = 0.0;
    PlasmaConditions conditions;
    conditions.electronDensityCm3 = 2e17;
    conditions.elements = {{"H", 6000.0}};
    config.synth.plasma = conditions;
    // At the power-up exposure the device delivers the synthesizer's counts.
    config.referenceExposureUs = DeviceSettings{}.exposureUs;
    FirmwareModel device(config);
    device.storeSpectra(1);
    const CommandResponse response = device.handleCommand(std::vector<uint8_t>{0x00, 0x40, 0x00, 0x00});
    ASSERT_TRUE(response.reply.has_value());
    const std::optional<SpectrumRecord> spectrum = parseSpectrumReply(*response.reply);
    ASSERT_TRUE(spectrum.has_value());
    const std::vector<float> wavelengths = device.wavelengths();
    ASSERT_EQ(spectrum->pixels.size(), wavelengths.size());
    const size_t top = size_t(std::max_element(spectrum->pixels.begin(), spectrum->pixels.end()) - spectrum->pixels.begin());
    EXPECT_NEAR(wavelengths[top], 656.279, 0.07);
    // Peak above the continuum 10 nm away, which the broad line still lifts a little.
    const size_t aside = size_t(std::lower_bound(wavelengths.begin(), wavelengths.end(), 666.3f) - wavelengths.begin());
    EXPECT_NEAR(spectrum->pixels[top] - spectrum->pixels[aside], 6000.0, 300.0);
}

TEST(VoigtProfileSynth, IsNormalisedAndHasItsLimits)
{
    struct Case
    {
        double sigma;
        double gamma;
    };
    for (const Case c : {Case{0.1, 0.0}, Case{0.1, 0.001}, Case{0.1, 0.05}, Case{0.1, 1.0}, Case{0.0, 0.2}}) {
        // Trapezoid over +-2000 widths, on steps that grow with the distance from the centre,
        // plus the Lorentzian tails beyond.
        const double span = 2000.0 * (c.sigma + c.gamma);
        const double finest = std::min(c.sigma > 0 ? c.sigma : c.gamma, c.gamma > 0 ? c.gamma : c.sigma) / 20.0;
        double area = 0.0;
        double x = -span;
        double previous = voigtProfile(x, c.sigma, c.gamma);
        while (x < span) {
            const double step = std::min(std::max(std::fabs(x) / 200.0, finest), span - x);
            const double value = voigtProfile(x + step, c.sigma, c.gamma);
            area += 0.5 * (value + previous) * step;
            previous = value;
            x += step;
        }
        const double tails = c.gamma > 0 ? 1.0 - 2.0 / PI * std::atan(span / c.gamma) : 0.0;
        EXPECT_NEAR(area + tails, 1.0, 2e-4) << c.sigma << " " << c.gamma;
        EXPECT_NEAR(voigtProfile(0.3, c.sigma, c.gamma), voigtProfile(-0.3, c.sigma, c.gamma),
                    1e-6 * voigtProfile(0.0, c.sigma, c.gamma));
    }
    EXPECT_NEAR(voigtProfile(0.0, 0.1, 0.0), 1.0 / (0.1 * std::sqrt(2.0 * PI)), 1e-12);
    EXPECT_NEAR(voigtProfile(0.0, 0.0, 0.2), 1.0 / (PI * 0.2), 1e-12);
}

TEST(PlasmaLineTable, CompiledTableIsTheApplicationsDataFile)
{
    std::ifstream file(ORADEL_LINE_TABLE_FILE);
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), std::string(plasmaLineTableText()));

    std::vector<std::string> errors;
    const std::vector<PlasmaLine> parsed = parsePlasmaLines(plasmaLineTableText(), &errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(parsed.size(), plasmaLines().size());
    EXPECT_GE(parsed.size(), 40u);

    const std::string broken = "header\n"
                               "Fe,404.58,4.55,7.76e8,55.8,,,\n"
                               "Fe,404.58,4.55,7.76e8\n"
                               "Fe,404.58,4.55,-7.76e8,55.8,,,\n"
                               "H,656.28,12.09,7.9e8,1.0,1.1,1e17,\n";
    errors.clear();
    EXPECT_EQ(parsePlasmaLines(broken, &errors).size(), 1u);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("line 3:", 0), 0u);
    EXPECT_EQ(errors[2].rfind("line 5:", 0), 0u);
}

} // namespace
