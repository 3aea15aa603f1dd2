#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace oradel::sim {

// One atomic emission line of a laser-induced plasma, drawn as a Lorentzian profile.
struct EmissionLine
{
    const char *element;
    double wavelengthNm;
    double amplitude;   // peak height above the continuum, in counts
    double halfWidthNm; // half width at half maximum
};

// Lines commonly seen in LIBS of soils, alloys and air (180-1000 nm), with plausible
// relative heights. Aluminium 394.40 and 396.15 nm are always among them.
const std::vector<EmissionLine> &libsLines();

struct SynthOptions
{
    double darkLevel = 800.0;         // sensor offset, counts
    double continuumPeak = 1500.0;    // height of the plasma's broad continuum, counts
    double continuumCentreNm = 450.0; // where the continuum is highest
    double lineScale = 1.0;           // multiplies every line amplitude
    double noiseSigma = 12.0;         // Gaussian read noise, counts
};

// Intensity of every pixel for the given wavelength table; deterministic for a given rng state.
std::vector<float> synthesizeSpectrum(const std::vector<float> &wavelengths, const SynthOptions &options,
                                      std::mt19937 &rng);

// Same, without noise: the expected value of every pixel.
std::vector<float> synthesizeSpectrumNoiseFree(const std::vector<float> &wavelengths, const SynthOptions &options);

} // namespace oradel::sim
