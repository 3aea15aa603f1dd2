#pragma once

// Stitched spectra of the stand-in's physical mode for the plasma analysis' tests: three
// overlapping channels as the stand-in rig has them, each synthesized with its own noise,
// stitched by the real preprocessing.
#include "plasmaanalysis.h"

#include "spectrum_synth.h"

#include <vector>

namespace plasmatest {

constexpr double PI = 3.14159265358979323846;

using oradel::sim::PlasmaConditions;
using oradel::sim::PlasmaElement;

struct Combined
{
    std::vector<double> wavelengths;
    std::vector<double> intensities;
};

// The channels with the stand-in's own synthesis, stitched as the application does it.
Combined stitchedSpectrum(const PlasmaConditions &conditions, unsigned seed);
// The points of the spectrum within [firstNm, lastNm].
Combined cropped(const Combined &spectrum, double firstNm, double lastNm);

// The stand-in's three channels as the analysis' instrument files describe them: each its own
// width, one response curve across all (a grating and detector falling off in the ultraviolet
// and the near infrared).
struct Channel
{
    double firstNm;
    double lastNm;
    double fwhmNm;
};
extern const Channel CHANNELS[3];
extern const std::vector<std::pair<double, double>> RESPONSE;
oradel::analysis::PlasmaAnalysis::Settings instrumentSettings();

// A sample of eight elements in air with a little moisture, every channel with its own width.
Combined sampleSpectrum(PlasmaConditions conditions, unsigned seed, double noiseSigma = 12.0);
extern const std::vector<oradel::sim::ElementShare> SAMPLE;
extern const std::vector<oradel::sim::ElementShare> AMBIENT;
PlasmaConditions sampleConditions(double temperatureK, double electronDensityCm3);

oradel::analysis::PlasmaAnalysis::Result analysed(const Combined &spectrum);

} // namespace plasmatest
