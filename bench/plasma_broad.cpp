// The plasma analysis over a broad set of plasmas it was not tuned on: random samples of the
// eight sample elements of the line table (majors and minors down to 0.5 %) in air with some
// moisture, 8000-16000 K, 3e16-3e17 cm^-3, doubly charged ions in the Saha balance, lines that
// absorb their own light, real lines the table does not list and noise, rendered by the
// stand-in's synthesizer on its three channels and stitched by the real preprocessing.
//
// Prints the temperature and density errors (percentiles), the share of compositions right
// (majors of 10 % and more within 20 %, minors of 1 % and more within x1.5), and how honest the
// flags are: wrong values shown black, right values shown grey. Usage:
//   bench_plasma_broad [--cases N] [--seed S] [--verbose]
#include "plasmaanalysis.h"
#include "spectrumalgorithm.h"

#include "firmware_model.h"
#include "spectrum_synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using oradel::analysis::PlasmaAnalysis;

namespace {

const char *const SAMPLE_ELEMENTS[] = {"Fe", "Si", "Al", "Ca", "Mg", "Ti", "Na", "Cu"};

struct Channel
{
    double firstNm;
    double lastNm;
    double fwhmNm;
};
const Channel CHANNELS[3] = {{180.0, 420.0, 0.22}, {400.0, 650.0, 0.25}, {630.0, 900.0, 0.30}};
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

struct Case
{
    oradel::sim::PlasmaConditions conditions;
    std::map<std::string, double> truth; // sample elements, fractions of 1
    double noiseSigma = 12.0;
};

Case randomCase(std::mt19937 &rng)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Case c;
    c.conditions.temperatureK = 8000.0 + 8000.0 * unit(rng);
    c.conditions.electronDensityCm3 = 3e16 * std::pow(10.0, unit(rng));
    c.conditions.pathLengthCm = 0.01 * std::pow(10.0, unit(rng)); // 0.1 to 1 mm
    c.conditions.brightestPeakCounts = 20000.0 + 30000.0 * unit(rng);
    c.conditions.doublyChargedIons = true;
    c.conditions.unlistedLines = true;
    c.conditions.spectralResponse = RESPONSE;
    c.noiseSigma = 5.0 + 15.0 * unit(rng);

    std::vector<std::string> elements(std::begin(SAMPLE_ELEMENTS), std::end(SAMPLE_ELEMENTS));
    std::shuffle(elements.begin(), elements.end(), rng);
    const int majors = 1 + int(unit(rng) * 3.0);   // 1-3
    const int minors = 2 + int(unit(rng) * 4.0);   // 2-5
    std::map<std::string, double> weights;
    double minorSum = 0.0;
    for (int i = majors; i < majors + minors && i < int(elements.size()); ++i) {
        weights[elements[size_t(i)]] = 0.005 * std::pow(10.0, unit(rng)); // 0.5-5 %
        minorSum += weights[elements[size_t(i)]];
    }
    std::vector<double> majorShares;
    double majorSum = 0.0;
    for (int i = 0; i < majors; ++i) {
        majorShares.push_back(0.3 + unit(rng));
        majorSum += majorShares.back();
    }
    for (int i = 0; i < majors; ++i)
        weights[elements[size_t(i)]] = (1.0 - minorSum) * majorShares[size_t(i)] / majorSum;
    c.truth = weights;
    for (const auto &[element, fraction] : weights)
        c.conditions.composition.push_back({element, 100.0 * fraction});
    // The air around the plasma, with a varying moisture: not part of the sample.
    c.conditions.composition.push_back({"O", 2.0 + 4.0 * unit(rng)});
    c.conditions.composition.push_back({"N", 4.0 + 8.0 * unit(rng)});
    c.conditions.composition.push_back({"H", 5.0 + 25.0 * unit(rng)});
    return c;
}

struct Spectrum
{
    std::vector<double> wavelengths;
    std::vector<double> intensities;
};

Spectrum render(const Case &c, unsigned seed)
{
    SpectrumAlgorithm::RawAcquisitions raw(1);
    const std::vector<oradel::sim::DeviceConfig> channels = oradel::sim::standardChannelConfigs(3);
    // One plasma, one radiance: each channel's rendering scaled back to the first channel's areas.
    oradel::sim::PlasmaConditions first = c.conditions;
    first.instrumentFwhmNm = CHANNELS[0].fwhmNm;
    const double referenceArea = oradel::sim::plasmaLineList(first).front().areaCountsNm;
    for (size_t k = 0; k < channels.size(); ++k) {
        oradel::sim::SynthOptions options;
        options.noiseSigma = c.noiseSigma;
        options.plasma = c.conditions;
        options.plasma->instrumentFwhmNm = CHANNELS[k].fwhmNm;
        options.lineScale = referenceArea / oradel::sim::plasmaLineList(*options.plasma).front().areaCountsNm;
        const std::vector<float> wavelengths = oradel::sim::wavelengthTable(channels[k]);
        std::mt19937 rng(seed + unsigned(k));
        const std::vector<float> counts = oradel::sim::synthesizeSpectrum(wavelengths, options, rng);
        for (size_t i = 0; i < wavelengths.size(); ++i)
            raw[0][int(k)].emplace_back(wavelengths[i], counts[i]);
    }
    Spectrum s;
    for (const auto &[nm, counts] : SpectrumAlgorithm().handleRawSpectrumList(raw)) {
        s.wavelengths.push_back(nm);
        s.intensities.push_back(counts);
    }
    return s;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const double position = p * double(values.size() - 1);
    const size_t below = size_t(std::floor(position));
    const size_t above = std::min(values.size() - 1, below + 1);
    return values[below] + (position - double(below)) * (values[above] - values[below]);
}

// A fraction judged against its truth: majors (10 % and more) within 20 %, minors of 1 % and
// more within x1.5, lesser minors within x2; an element not in the sample is wrong from 0.5 %.
bool fractionRight(double truth, double found)
{
    if (!(truth > 0.0))
        return found < 0.005;
    if (truth >= 0.1)
        return std::fabs(found - truth) <= 0.2 * truth;
    const double factor = truth >= 0.01 ? 1.5 : 2.0;
    return found >= truth / factor && found <= truth * factor;
}

struct Tally
{
    int blackRight = 0;
    int blackWrong = 0;
    int greyRight = 0;
    int greyWrong = 0;
    int missing = 0; // no value where there is one to find
    void add(bool black, bool right)
    {
        (black ? (right ? blackRight : blackWrong) : (right ? greyRight : greyWrong))++;
    }
};

void printTally(const char *name, const Tally &t)
{
    std::printf("  %-12s black right %4d  black WRONG %4d  grey right %4d  grey wrong %4d  none %4d\n", name,
                t.blackRight, t.blackWrong, t.greyRight, t.greyWrong, t.missing);
}

} // namespace

int main(int argc, char **argv)
{
    int cases = 120;
    unsigned seed = 20261218;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--cases") && i + 1 < argc)
            cases = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (!std::strcmp(argv[i], "--verbose"))
            verbose = true;
        else {
            std::fprintf(stderr, "usage: %s [--cases N] [--seed S] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    const PlasmaAnalysis::Settings settings = instrumentSettings();
    std::mt19937 rng(seed);
    std::vector<double> temperatureErrors;
    std::vector<double> densityErrors;
    int temperatureWithin5 = 0;
    int compositionsRight = 0;
    Tally temperature;
    Tally density;
    Tally fractions;
    int densityBlackWithin15 = 0;
    int densityBlack = 0;
    for (int n = 0; n < cases; ++n) {
        const Case c = randomCase(rng);
        const Spectrum spectrum = render(c, seed + 17u * unsigned(n));
        const PlasmaAnalysis::Result r = PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, settings);
        const double trueT = c.conditions.temperatureK;
        const double trueNe = c.conditions.electronDensityCm3;
        if (r.temperatureK) {
            const double error = (*r.temperatureK - trueT) / trueT;
            temperatureErrors.push_back(std::fabs(error));
            temperatureWithin5 += std::fabs(error) <= 0.05 ? 1 : 0;
            temperature.add(r.temperatureFlags == 0, std::fabs(error) <= 0.05);
        } else {
            temperature.missing++;
        }
        if (r.electronDensityCm3) {
            const double error = (*r.electronDensityCm3 - trueNe) / trueNe;
            densityErrors.push_back(std::fabs(error));
            density.add(r.densityFlags == 0, std::fabs(error) <= 0.15);
            if (r.densityFlags == 0) {
                densityBlack++;
                densityBlackWithin15 += std::fabs(error) <= 0.15 ? 1 : 0;
            }
        } else {
            density.missing++;
        }
        bool allRight = r.temperatureK.has_value();
        std::map<std::string, const PlasmaAnalysis::ElementFraction *> reported;
        for (const PlasmaAnalysis::ElementFraction &f : r.composition)
            reported[f.element.toStdString()] = &f;
        for (const char *element : SAMPLE_ELEMENTS) {
            const auto truth = c.truth.find(element);
            const double trueFraction = truth == c.truth.end() ? 0.0 : truth->second;
            const auto found = reported.find(element);
            if (found == reported.end() || !found->second->quantified) {
                // Missing: wrong when it mattered (a major, or a minor of 1 % and more).
                if (trueFraction >= 0.01) {
                    allRight = false;
                    fractions.missing++;
                }
                continue;
            }
            const double value = found->second->massFraction;
            const bool right = fractionRight(trueFraction, value);
            const bool judged = trueFraction >= 0.01 || trueFraction == 0.0;
            if (judged && !right)
                allRight = false;
            fractions.add(found->second->flags == 0, right);
        }
        compositionsRight += allRight ? 1 : 0;
        if (verbose) {
            std::printf("#%03d T %6.0f K n_e %.2e path %.3f cm:", n, trueT, trueNe, c.conditions.pathLengthCm);
            for (const auto &[element, fraction] : c.truth)
                std::printf(" %s %.1f", element.c_str(), 100.0 * fraction);
            std::printf("\n     T %s%6.0f (%+.1f %%) n_e %s%.2e:", r.temperatureFlags ? "~" : "",
                        r.temperatureK.value_or(0.0), r.temperatureK ? 100.0 * (*r.temperatureK - trueT) / trueT : 0.0,
                        r.densityFlags ? "~" : "", r.electronDensityCm3.value_or(0.0));
            for (const PlasmaAnalysis::ElementFraction &f : r.composition)
                std::printf(" %s%s %.1f±%.1f(%d)%s", f.flags ? "~" : "", f.element.toStdString().c_str(),
                            100.0 * f.massFraction, 100.0 * f.uncertainty, f.lineCount,
                            f.flags ? ("[" + PlasmaAnalysis::flagNames(f.flags).join(QLatin1Char(',')).toStdString() + "]").c_str() : "");
            std::printf("%s\n", allRight ? "" : "  <- composition wrong");
        }
    }
    std::printf("broad plasma benchmark: %d cases, seed %u\n", cases, seed);
    std::printf("temperature: given in %zu, |error| p50 %.1f %%  p90 %.1f %%  p95 %.1f %%  max %.1f %%; within 5 %% in %d "
                "(%.0f %% of all)\n",
                temperatureErrors.size(), 100.0 * percentile(temperatureErrors, 0.5),
                100.0 * percentile(temperatureErrors, 0.9), 100.0 * percentile(temperatureErrors, 0.95),
                100.0 * percentile(temperatureErrors, 1.0), temperatureWithin5, 100.0 * temperatureWithin5 / cases);
    std::printf("density:     given in %zu, |error| p50 %.1f %%  p90 %.1f %%  p95 %.1f %%  max %.1f %%; black %d, of "
                "them within 15 %% %d\n",
                densityErrors.size(), 100.0 * percentile(densityErrors, 0.5), 100.0 * percentile(densityErrors, 0.9),
                100.0 * percentile(densityErrors, 0.95), 100.0 * percentile(densityErrors, 1.0), densityBlack,
                densityBlackWithin15);
    std::printf("composition right: %d of %d (%.0f %%)\n", compositionsRight, cases, 100.0 * compositionsRight / cases);
    std::printf("flags (T within 5 %%, n_e within 15 %%, fractions as judged):\n");
    printTally("temperature", temperature);
    printTally("density", density);
    printTally("fractions", fractions);
    const int wrongBlack = temperature.blackWrong + density.blackWrong + fractions.blackWrong;
    const int rightGrey = temperature.greyRight + density.greyRight + fractions.greyRight;
    std::printf("wrong values shown black: %d; right values shown grey: %d\n", wrongBlack, rightGrey);
    return 0;
}
