#include "spectrum_synth.h"

#include "plasma_lines.h"

#include <algorithm>
#include <cmath>

namespace oradel::sim {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double FWHM_PER_SIGMA = 2.3548200450309493; // 2 sqrt(2 ln 2)
constexpr double BOLTZMANN_EV_PER_K = 8.617333262e-5;
constexpr double BOLTZMANN_J_PER_K = 1.380649e-23;
constexpr double ATOMIC_MASS_KG = 1.66053906660e-27;
constexpr double LIGHT_SPEED_M_PER_S = 299792458.0;

double continuum(double wavelengthNm, const SynthOptions &options)
{
    const double sigma = 220.0; // width of the continuum hump, nm
    const double d = (wavelengthNm - options.continuumCentreNm) / sigma;
    return options.darkLevel + options.continuumPeak * std::exp(-0.5 * d * d);
}

double gaussian(double x, double sigma)
{
    return std::exp(-0.5 * (x / sigma) * (x / sigma)) / (sigma * std::sqrt(2.0 * PI));
}

double lorentzian(double x, double gamma)
{
    return gamma / (PI * (x * x + gamma * gamma));
}

double starkFwhmNm(const PlasmaLine &line, double electronDensityCm3)
{
    const double density = std::max(0.0, electronDensityCm3);
    if (line.starkFwhmNm > 0.0)
        return line.starkFwhmNm * std::pow(density / line.starkRefDensityCm3, line.starkDensityExponent);
    return GENERIC_STARK_FWHM_NM_AT_1E16 * density / 1e16;
}

const PlasmaElement *findElement(const PlasmaConditions &conditions, const std::string &element)
{
    for (const PlasmaElement &e : conditions.elements)
        if (e.element == element)
            return &e;
    return nullptr;
}

} // namespace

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

double voigtProfile(double x, double sigma, double gamma)
{
    if (!(sigma > 0.0) && !(gamma > 0.0))
        return 0.0;
    if (!(sigma > 0.0))
        return lorentzian(x, gamma);
    if (!(gamma > 1e-6 * sigma))
        return gaussian(x, sigma);
    // Far out the Gaussian only bends the Lorentzian wing slightly: the second-order term of
    // its expansion in sigma is enough.
    if (std::fabs(x) > 40.0 * sigma + 10.0 * gamma) {
        const double r2 = x * x + gamma * gamma;
        return lorentzian(x, gamma) * (1.0 + sigma * sigma * (3.0 * x * x - gamma * gamma) / (r2 * r2));
    }
    // V(x) = integral of L(u) G(x - u) du over the span where the Gaussian matters, by Simpson's
    // rule on panels no wider than the scale on which either factor changes there: sigma for
    // the Gaussian, max(|u|, gamma) for the Lorentzian.
    const double first = x - 9.0 * sigma;
    const double last = x + 9.0 * sigma;
    auto integrand = [&](double u) { return lorentzian(u, gamma) * gaussian(x - u, sigma); };
    double sum = 0.0;
    double u = first;
    while (u < last) {
        const double h = std::min(std::min(sigma, std::max(std::fabs(u), gamma)) / 16.0, (last - u) / 2.0);
        sum += h / 3.0 * (integrand(u) + 4.0 * integrand(u + h) + integrand(u + 2.0 * h));
        u += 2.0 * h;
    }
    return sum;
}

double dopplerFwhmNm(double wavelengthNm, double temperatureK, double massU)
{
    if (!(temperatureK > 0.0) || !(massU > 0.0))
        return 0.0;
    const double ratio = 8.0 * BOLTZMANN_J_PER_K * temperatureK * std::log(2.0)
                         / (massU * ATOMIC_MASS_KG * LIGHT_SPEED_M_PER_S * LIGHT_SPEED_M_PER_S);
    return wavelengthNm * std::sqrt(ratio);
}

std::vector<SynthesizedLine> plasmaLineList(const PlasmaConditions &conditions)
{
    std::vector<SynthesizedLine> out;
    if (!(conditions.temperatureK > 0.0))
        return out;
    const double kT = BOLTZMANN_EV_PER_K * conditions.temperatureK;
    const std::vector<PlasmaLine> &table = plasmaLines();

    // Per element: relative areas from the Boltzmann factor, then one scale that brings the
    // brightest peak to the element's brightness.
    std::vector<std::string> elementsDone;
    for (const PlasmaLine &first : table) {
        if (std::find(elementsDone.begin(), elementsDone.end(), first.element) != elementsDone.end())
            continue;
        elementsDone.push_back(first.element);
        const PlasmaElement *present = findElement(conditions, first.element);
        if (!present || !(present->strongestPeakCounts > 0.0))
            continue;

        const size_t begin = out.size();
        double brightest = 0.0;
        for (const PlasmaLine &line : table) {
            if (line.element != first.element)
                continue;
            SynthesizedLine s;
            s.element = line.element;
            s.wavelengthNm = line.wavelengthNm;
            const double doppler = dopplerFwhmNm(line.wavelengthNm, conditions.temperatureK, line.massU);
            s.gaussianFwhmNm = std::hypot(std::max(0.0, conditions.instrumentFwhmNm), doppler);
            s.lorentzFwhmNm = starkFwhmNm(line, conditions.electronDensityCm3);
            // Emitted power per unit volume: proportional to (g_k A_ki / lambda) exp(-E_k / kT).
            s.areaCountsNm = line.gA / line.wavelengthNm * std::exp(-line.upperEnergyEv / kT);
            s.peakCounts = s.areaCountsNm * voigtProfile(0.0, s.gaussianFwhmNm / FWHM_PER_SIGMA, s.lorentzFwhmNm / 2.0);
            brightest = std::max(brightest, s.peakCounts);
            out.push_back(s);
        }
        const double scale = brightest > 0.0 ? present->strongestPeakCounts / brightest : 0.0;
        for (size_t i = begin; i < out.size(); ++i) {
            out[i].areaCountsNm *= scale;
            out[i].peakCounts *= scale;
        }
    }
    return out;
}

std::vector<float> synthesizeSpectrumNoiseFree(const std::vector<float> &wavelengths, const SynthOptions &options)
{
    std::vector<double> values(wavelengths.size());
    for (size_t i = 0; i < wavelengths.size(); ++i)
        values[i] = continuum(wavelengths[i], options);

    if (options.plasma) {
        for (const SynthesizedLine &line : plasmaLineList(*options.plasma)) {
            const double sigma = line.gaussianFwhmNm / FWHM_PER_SIGMA;
            const double gamma = line.lorentzFwhmNm / 2.0;
            const double area = options.lineScale * line.areaCountsNm;
            for (size_t i = 0; i < wavelengths.size(); ++i)
                values[i] += area * voigtProfile(wavelengths[i] - line.wavelengthNm, sigma, gamma);
        }
        if (options.plasma->fullScaleCounts > 0.0)
            for (double &v : values)
                v = std::min(v, options.plasma->fullScaleCounts);
    } else {
        for (size_t i = 0; i < wavelengths.size(); ++i) {
            const double wl = wavelengths[i];
            for (const EmissionLine &line : libsLines()) {
                const double x = (wl - line.wavelengthNm) / line.halfWidthNm;
                if (std::fabs(x) < 400.0)
                    values[i] += options.lineScale * line.amplitude / (1.0 + x * x);
            }
        }
    }

    std::vector<float> out(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        out[i] = static_cast<float>(values[i]);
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
    if (options.plasma && options.plasma->fullScaleCounts > 0.0)
        for (float &v : out)
            v = std::min(v, static_cast<float>(options.plasma->fullScaleCounts));
    return out;
}

} // namespace oradel::sim
