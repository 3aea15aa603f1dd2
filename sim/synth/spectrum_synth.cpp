#include "spectrum_synth.h"

#include "plasma_lines.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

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

double partitionFunction(const std::string &element, int ion, double temperatureK)
{
    for (const SpeciesData &species : plasmaSpecies()) {
        if (species.element != element || species.ion != ion)
            continue;
        // The polynomial fits hold from 1000 to 16000 K.
        const double lnT = std::log(std::clamp(temperatureK, 1000.0, 16000.0));
        double exponent = 0.0;
        double power = 1.0;
        for (const double a : species.coefficients) {
            exponent += a * power;
            power *= lnT;
        }
        return std::exp(exponent);
    }
    return 1.0;
}

double responseAt(const std::vector<std::pair<double, double>> &response, double wavelengthNm)
{
    if (response.empty())
        return 1.0;
    if (wavelengthNm <= response.front().first)
        return response.front().second;
    if (wavelengthNm >= response.back().first)
        return response.back().second;
    const auto right = std::lower_bound(response.begin(), response.end(), wavelengthNm,
                                        [](const std::pair<double, double> &p, double wl) { return p.first < wl; });
    const auto left = right - 1;
    const double t = (wavelengthNm - left->first) / (right->first - left->first);
    return left->second + t * (right->second - left->second);
}

namespace {

constexpr double ELECTRON_MASS_KG = 9.1093837015e-31;
constexpr double PLANCK_J_S = 6.62607015e-34;
constexpr double LIGHT_SPEED_CM_PER_S = 2.99792458e10;

double ionisationEnergyEv(const std::string &element)
{
    for (const SpeciesData &species : plasmaSpecies())
        if (species.element == element && species.ion == 1)
            return species.ionisationEnergyEv;
    return 0.0;
}

// n(ion) / n(atom) from Saha's equation.
double ionToAtomRatio(const std::string &element, double temperatureK, double electronDensityCm3)
{
    const double energy = ionisationEnergyEv(element);
    if (!(energy > 0.0) || !(electronDensityCm3 > 0.0))
        return 0.0;
    // 2 (2 pi m_e k T / h^2)^(3/2), per m^3, then per cm^3.
    const double thermal = 2.0 * std::pow(2.0 * PI * ELECTRON_MASS_KG * BOLTZMANN_J_PER_K * temperatureK
                                              / (PLANCK_J_S * PLANCK_J_S),
                                          1.5)
                           * 1e-6;
    return thermal / electronDensityCm3 * partitionFunction(element, 2, temperatureK)
           / partitionFunction(element, 1, temperatureK)
           * std::exp(-energy / (BOLTZMANN_EV_PER_K * temperatureK));
}

// The doubly charged ion over the singly charged one, from the second ionisation energy (the
// ion's row of the species table) and the doubly charged ion's partition function.
double secondIonToIonRatio(const std::string &element, double temperatureK, double electronDensityCm3)
{
    double energy = 0.0;
    bool haveThird = false;
    for (const SpeciesData &species : plasmaSpecies()) {
        if (species.element == element && species.ion == 2)
            energy = species.ionisationEnergyEv;
        haveThird = haveThird || (species.element == element && species.ion == 3);
    }
    if (!(energy > 0.0) || !haveThird || !(electronDensityCm3 > 0.0))
        return 0.0;
    const double thermal = 2.0 * std::pow(2.0 * PI * ELECTRON_MASS_KG * BOLTZMANN_J_PER_K * temperatureK
                                              / (PLANCK_J_S * PLANCK_J_S),
                                          1.5)
                           * 1e-6;
    return thermal / electronDensityCm3 * partitionFunction(element, 3, temperatureK)
           / partitionFunction(element, 2, temperatureK) * std::exp(-energy / (BOLTZMANN_EV_PER_K * temperatureK));
}

// Share of an element's particles in each stage (atom, ion, doubly charged ion).
std::array<double, 3> stageShares(const std::string &element, const PlasmaConditions &conditions)
{
    const double first = ionToAtomRatio(element, conditions.temperatureK, conditions.electronDensityCm3);
    const double second = conditions.doublyChargedIons && !conditions.composition.empty()
                              ? secondIonToIonRatio(element, conditions.temperatureK, conditions.electronDensityCm3)
                              : 0.0;
    const double sum = 1.0 + first + first * second;
    return {1.0 / sum, first / sum, first * second / sum};
}

// Lines of the sample's elements that the shared table leaves out, a few of them within the
// instrument width of a table line. Their data are rounded values of the usual compilations,
// good enough for light that an analysis must not mistake for its own lines.
const std::vector<PlasmaLine> &unlistedLines()
{
    static const std::vector<PlasmaLine> lines = {
        {"Fe", 1, 358.1193, 0.8590, 4.3202, 1.33e9, 55.845, 0, 0, 1, "", 0},
        {"Fe", 1, 370.5566, 0.0516, 3.3968, 2.33e7, 55.845, 0, 0, 1, "", 0},
        {"Fe", 1, 400.5242, 1.5574, 4.6520, 1.02e8, 55.845, 0, 0, 1, "", 0},
        {"Fe", 1, 495.7596, 2.8079, 5.3081, 4.60e8, 55.845, 0, 0, 1, "", 0},
        {"Fe", 1, 516.7488, 1.4849, 3.8835, 1.37e7, 55.845, 0, 0, 1, "", 0},
        {"Fe", 1, 527.0356, 1.6079, 3.9598, 1.10e7, 55.845, 0, 0, 1, "", 0},
        {"Ca", 2, 373.6902, 3.1510, 6.4679, 3.40e8, 40.078, 0, 0, 1, "", 0},
        {"Ca", 1, 445.6616, 1.8989, 4.6802, 1.10e8, 40.078, 0, 0, 1, "", 0},
        {"Ti", 1, 399.8636, 0.0481, 3.1479, 4.37e8, 47.867, 0, 0, 1, "", 0},
        {"Ti", 2, 307.8645, 0.0487, 4.0749, 1.20e9, 47.867, 0, 0, 1, "", 0},
        {"Mg", 1, 383.8292, 2.7166, 5.9459, 1.10e9, 24.305, 0, 0, 1, "", 0},
        {"Al", 1, 256.7984, 0.0000, 4.8266, 4.30e7, 26.982, 0, 0, 1, "", 0},
        {"Si", 1, 252.8508, 0.0277, 4.9300, 3.70e8, 28.085, 0, 0, 1, "", 0},
        {"Cu", 1, 261.8366, 1.3890, 6.1230, 1.20e8, 63.546, 0, 0, 1, "", 0},
    };
    return lines;
}

double elementMassU(const std::string &element)
{
    for (const PlasmaLine &line : plasmaLines())
        if (line.element == element)
            return line.massU;
    return 0.0;
}

// The emitted profile of a line that absorbs its own light, relative to the optically thin
// one: on a fine grid across the core, the difference between the slab's intrinsic profile
// and the thin one, which the instrument then blurs. Far from the core the line is thin.
struct SelfAbsorption
{
    double step = 0.0;
    double first = 0.0;                // offset of the first grid point from the centre
    std::vector<double> difference;    // (emitted - thin) intrinsic profile, 1/nm, per unit thin area
    double areaFactor = 1.0;

    SelfAbsorption(double opticalDepth, double dopplerSigma, double starkGamma, double instrumentSigma)
    {
        const double core = std::max(2.3548 * dopplerSigma, 2.0 * starkGamma);
        const double reach = std::min(3.0, std::max(6.0 * core, starkGamma * std::sqrt(opticalDepth / 0.01)));
        step = std::min(core, instrumentSigma) / 8.0;
        const int points = std::min(20000, int(2.0 * reach / step) + 1);
        step = 2.0 * reach / std::max(points - 1, 1);
        first = -reach;
        difference.resize(size_t(points));
        const double centre = voigtProfile(0.0, dopplerSigma, starkGamma);
        double lost = 0.0;
        for (int i = 0; i < points; ++i) {
            const double u = first + i * step;
            const double thin = voigtProfile(u, dopplerSigma, starkGamma);
            const double tau = opticalDepth * thin / centre;
            const double escape = tau > 1e-8 ? (1.0 - std::exp(-tau)) / tau : 1.0 - 0.5 * tau;
            difference[size_t(i)] = thin * (escape - 1.0);
            lost += difference[size_t(i)] * step;
        }
        areaFactor = 1.0 + lost;
    }

    // The blurred difference at offset x from the centre.
    double blurred(double x, double instrumentSigma) const
    {
        double sum = 0.0;
        const double reach = 6.0 * instrumentSigma;
        const int lo = std::max(0, int(std::floor((x - reach - first) / step)));
        const int hi = std::min(int(difference.size()) - 1, int(std::ceil((x + reach - first) / step)));
        for (int i = lo; i <= hi; ++i)
            sum += difference[size_t(i)] * gaussian(x - (first + i * step), instrumentSigma);
        return sum * step;
    }
};

struct DrawnLine
{
    SynthesizedLine line;
    double dopplerSigma = 0.0;
    double instrumentSigma = 0.0;
    double thinArea = 0.0;
    std::shared_ptr<SelfAbsorption> absorption;
};

std::vector<DrawnLine> drawnLines(const PlasmaConditions &conditions)
{
    std::vector<DrawnLine> out;
    if (!(conditions.temperatureK > 0.0))
        return out;
    const double temperature = conditions.temperatureK;
    const double kT = BOLTZMANN_EV_PER_K * temperature;
    const std::vector<PlasmaLine> &table = plasmaLines();
    const bool byComposition = !conditions.composition.empty();

    // Number density of each element: relative ones in the brightness mode, absolute ones from
    // charge neutrality with a composition.
    std::vector<std::pair<std::string, double>> densities;
    if (byComposition) {
        double weightSum = 0.0;
        for (const ElementShare &share : conditions.composition)
            if (share.massFraction > 0.0 && elementMassU(share.element) > 0.0)
                weightSum += share.massFraction / elementMassU(share.element);
        double ionsPerParticle = 0.0;
        for (const ElementShare &share : conditions.composition) {
            if (!(share.massFraction > 0.0) || !(elementMassU(share.element) > 0.0))
                continue;
            const double numberFraction = share.massFraction / elementMassU(share.element) / weightSum;
            const std::array<double, 3> shares = stageShares(share.element, conditions);
            ionsPerParticle += numberFraction * (shares[1] + 2.0 * shares[2]);
            densities.emplace_back(share.element, numberFraction);
        }
        const double total = ionsPerParticle > 0.0 ? conditions.electronDensityCm3 / ionsPerParticle : 0.0;
        for (auto &density : densities)
            density.second *= total;
    } else {
        for (const PlasmaElement &e : conditions.elements)
            if (e.strongestPeakCounts > 0.0)
                densities.emplace_back(e.element, 1.0);
    }

    for (const auto &[element, density] : densities) {
        const std::array<double, 3> shares = stageShares(element, conditions);
        const double stageDensity[2] = {density * shares[0], density * shares[1]};
        const size_t begin = out.size();
        double brightest = 0.0;
        std::vector<const PlasmaLine *> lines;
        for (const PlasmaLine &line : table)
            lines.push_back(&line);
        if (conditions.unlistedLines)
            for (const PlasmaLine &line : unlistedLines())
                lines.push_back(&line);
        for (const PlasmaLine *drawn : lines) {
            const PlasmaLine &line = *drawn;
            if (line.element != element)
                continue;
            DrawnLine d;
            SynthesizedLine &s = d.line;
            s.element = line.element;
            s.ion = line.ion;
            s.wavelengthNm = line.wavelengthNm;
            const double doppler = dopplerFwhmNm(line.wavelengthNm, temperature, line.massU);
            const double instrument = std::max(0.0, conditions.instrumentFwhmNm);
            s.gaussianFwhmNm = std::hypot(instrument, doppler);
            s.lorentzFwhmNm = starkFwhmNm(line, conditions.electronDensityCm3);
            d.dopplerSigma = doppler / FWHM_PER_SIGMA;
            d.instrumentSigma = instrument / FWHM_PER_SIGMA;
            const double population = stageDensity[line.ion - 1] / partitionFunction(element, line.ion, temperature);
            // Emitted power per unit volume: proportional to (g_k A_ki / lambda) n / U exp(-E_k / kT).
            d.thinArea = line.gA / line.wavelengthNm * population * std::exp(-line.upperEnergyEv / kT)
                         * responseAt(conditions.spectralResponse, line.wavelengthNm);
            if (byComposition && conditions.pathLengthCm > 0.0 && d.dopplerSigma > 0.0) {
                // Integrated absorption coefficient lambda^4 / (8 pi c) g_k A_ki n_i / g_i, with
                // stimulated emission, over the intrinsic (Doppler and Stark) profile.
                const double lambdaCm = line.wavelengthNm * 1e-7;
                const double integrated = std::pow(lambdaCm, 4) / (8.0 * PI * LIGHT_SPEED_CM_PER_S) * line.gA
                                          * population * std::exp(-line.lowerEnergyEv / kT)
                                          * (1.0 - std::exp(-(line.upperEnergyEv - line.lowerEnergyEv) / kT));
                const double centrePerCm = voigtProfile(0.0, d.dopplerSigma, s.lorentzFwhmNm / 2.0) * 1e7;
                s.opticalDepth = conditions.pathLengthCm * integrated * centrePerCm;
                if (s.opticalDepth > 1e-4 && d.instrumentSigma > 0.0) {
                    d.absorption = std::make_shared<SelfAbsorption>(s.opticalDepth, d.dopplerSigma,
                                                                    s.lorentzFwhmNm / 2.0, d.instrumentSigma);
                    s.selfAbsorptionFactor = d.absorption->areaFactor;
                }
            }
            s.areaCountsNm = d.thinArea * s.selfAbsorptionFactor;
            const double thinPeak = voigtProfile(0.0, s.gaussianFwhmNm / FWHM_PER_SIGMA, s.lorentzFwhmNm / 2.0);
            s.peakCounts = d.thinArea * (thinPeak + (d.absorption ? d.absorption->blurred(0.0, d.instrumentSigma) : 0.0));
            brightest = std::max(brightest, s.peakCounts);
            out.push_back(d);
        }
        if (!byComposition) {
            const PlasmaElement *present = findElement(conditions, element);
            const double scale = brightest > 0.0 ? present->strongestPeakCounts / brightest : 0.0;
            for (size_t i = begin; i < out.size(); ++i) {
                out[i].thinArea *= scale;
                out[i].line.areaCountsNm *= scale;
                out[i].line.peakCounts *= scale;
            }
        }
    }
    if (byComposition) {
        double brightest = 0.0;
        for (const DrawnLine &d : out)
            brightest = std::max(brightest, d.line.peakCounts);
        const double scale = brightest > 0.0 ? conditions.brightestPeakCounts / brightest : 0.0;
        for (DrawnLine &d : out) {
            d.thinArea *= scale;
            d.line.areaCountsNm *= scale;
            d.line.peakCounts *= scale;
        }
    }
    return out;
}

} // namespace

std::vector<SynthesizedLine> plasmaLineList(const PlasmaConditions &conditions)
{
    std::vector<SynthesizedLine> out;
    for (const DrawnLine &d : drawnLines(conditions))
        out.push_back(d.line);
    return out;
}

std::vector<float> synthesizeSpectrumNoiseFree(const std::vector<float> &wavelengths, const SynthOptions &options)
{
    std::vector<double> values(wavelengths.size());
    for (size_t i = 0; i < wavelengths.size(); ++i) {
        const double response = options.plasma ? responseAt(options.plasma->spectralResponse, wavelengths[i]) : 1.0;
        values[i] = options.darkLevel + response * (continuum(wavelengths[i], options) - options.darkLevel);
    }

    if (options.plasma) {
        for (const DrawnLine &d : drawnLines(*options.plasma)) {
            const SynthesizedLine &line = d.line;
            const double sigma = line.gaussianFwhmNm / FWHM_PER_SIGMA;
            const double gamma = line.lorentzFwhmNm / 2.0;
            const double area = options.lineScale * d.thinArea;
            const double reach = d.absorption ? -d.absorption->first + 6.0 * d.instrumentSigma : 0.0;
            for (size_t i = 0; i < wavelengths.size(); ++i) {
                const double x = wavelengths[i] - line.wavelengthNm;
                double profile = voigtProfile(x, sigma, gamma);
                if (d.absorption && std::fabs(x) < reach)
                    profile += d.absorption->blurred(x, d.instrumentSigma);
                values[i] += area * profile;
            }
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
