#include "plasma_spectra.h"

#include "firmware_model.h"
#include "plasma_lines.h"
#include "spectrumalgorithm.h"

#include <random>

using namespace oradel::analysis;

namespace plasmatest {

namespace {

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

} // namespace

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

Combined sampleSpectrum(PlasmaConditions conditions, unsigned seed, double noiseSigma)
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
    // A hot plasma holds much of its calcium, titanium and iron as doubly charged ions.
    conditions.doublyChargedIons = true;
    return conditions;
}

PlasmaAnalysis::Result analysed(const Combined &spectrum)
{
    return PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities);
}

} // namespace plasmatest
