#include "spectrum_synth.h"

#include <cmath>

namespace oradel::sim {

const std::vector<EmissionLine> &libsLines()
{
    static const std::vector<EmissionLine> lines = {
        {"C", 247.86, 2600, 0.06},  {"Fe", 259.94, 3100, 0.05}, {"Mg", 279.55, 9000, 0.05},
        {"Mg", 280.27, 6500, 0.05}, {"Mg", 285.21, 4200, 0.05}, {"Si", 288.16, 5200, 0.06},
        {"Al", 308.22, 3800, 0.06}, {"Al", 309.27, 5600, 0.06}, {"Cu", 324.75, 4800, 0.05},
        {"Cu", 327.40, 3300, 0.05}, {"Fe", 358.12, 2900, 0.05}, {"Fe", 371.99, 3400, 0.05},
        {"Ca", 393.37, 12000, 0.07}, {"Al", 394.40, 8200, 0.07}, {"Al", 396.15, 11000, 0.07},
        {"Ca", 396.85, 9500, 0.07}, {"Ca", 422.67, 6100, 0.06}, {"Fe", 438.35, 2500, 0.05},
        {"Ti", 498.17, 2200, 0.05}, {"Mg", 518.36, 3700, 0.05}, {"Na", 588.99, 9800, 0.06},
        {"Na", 589.59, 7300, 0.06}, {"H", 656.28, 5400, 0.45},  {"K", 766.49, 6300, 0.07},
        {"K", 769.90, 4700, 0.07},  {"O", 777.19, 5900, 0.12},  {"N", 821.63, 2100, 0.10},
        {"O", 844.64, 2600, 0.12},
    };
    return lines;
}

std::vector<float> synthesizeSpectrumNoiseFree(const std::vector<float> &wavelengths, const SynthOptions &options)
{
    std::vector<float> out(wavelengths.size());
    const double sigma = 220.0; // width of the continuum hump, nm
    for (size_t i = 0; i < wavelengths.size(); ++i) {
        const double wl = wavelengths[i];
        const double d = (wl - options.continuumCentreNm) / sigma;
        double value = options.darkLevel + options.continuumPeak * std::exp(-0.5 * d * d);
        for (const EmissionLine &line : libsLines()) {
            const double x = (wl - line.wavelengthNm) / line.halfWidthNm;
            if (std::fabs(x) < 400.0)
                value += options.lineScale * line.amplitude / (1.0 + x * x);
        }
        out[i] = static_cast<float>(value);
    }
    return out;
}

std::vector<float> synthesizeSpectrum(const std::vector<float> &wavelengths, const SynthOptions &options,
                                      std::mt19937 &rng)
{
    std::vector<float> out = synthesizeSpectrumNoiseFree(wavelengths, options);
    if (options.noiseSigma > 0.0) {
        std::normal_distribution<double> noise(0.0, options.noiseSigma);
        for (float &v : out)
            v = static_cast<float>(v + noise(rng));
    }
    return out;
}

} // namespace oradel::sim
