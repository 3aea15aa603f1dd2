// Writes a synthetic LIBS spectrum as "wavelength,intensity" lines after one header line:
// one 2048-pixel spectrometer over about 365-435 nm, which holds the aluminium lines at
// 394.40 and 396.15 nm beside the calcium lines around them.
#include "spectrum_synth.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int PIXELS = 2048;

// A grating spectrometer's calibration: slightly nonlinear in the pixel index.
float wavelengthOfPixel(int pixel)
{
    const double p = pixel;
    return static_cast<float>(365.0 + 0.0345 * p - 2.0e-7 * p * p);
}

int usage(const char *program)
{
    std::fprintf(stderr, "usage: %s OUTPUT.csv [--seed N] [--noise SIGMA]\n", program);
    return 2;
}

bool parseNumber(const char *text, double &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-')
        return usage(argv[0]);
    const std::string output = argv[1];
    double seed = 20240315;
    oradel::sim::SynthOptions options;
    options.noiseSigma = 6.0;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage(argv[0]);
        double value = 0;
        if (!parseNumber(argv[i + 1], value))
            return usage(argv[0]);
        if (std::strcmp(argv[i], "--seed") == 0 && value >= 0 && value <= 4294967295.0 && value == std::floor(value))
            seed = value;
        else if (std::strcmp(argv[i], "--noise") == 0 && value >= 0)
            options.noiseSigma = value;
        else
            return usage(argv[0]);
    }

    std::vector<float> wavelengths(PIXELS);
    for (int p = 0; p < PIXELS; ++p)
        wavelengths[p] = wavelengthOfPixel(p);
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    const std::vector<float> intensities = oradel::sim::synthesizeSpectrum(wavelengths, options, rng);

    // Written beside the target and renamed, so an interrupted run never leaves a partial file.
    const std::string temporary = output + ".tmp";
    std::FILE *file = std::fopen(temporary.c_str(), "w");
    if (!file) {
        std::fprintf(stderr, "cannot write %s: %s\n", temporary.c_str(), std::strerror(errno));
        return 1;
    }
    bool ok = std::fprintf(file, "wavelength_nm,intensity\n") > 0;
    for (int p = 0; p < PIXELS && ok; ++p)
        ok = std::fprintf(file, "%.4f,%.2f\n", wavelengths[p], intensities[p]) > 0;
    ok = std::fclose(file) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", output.c_str(), std::strerror(errno));
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
