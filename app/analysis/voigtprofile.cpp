#include "voigtprofile.h"

#include <algorithm>

namespace oradel::analysis {

constexpr double BOLTZMANN_J_PER_K = 1.380649e-23;
constexpr double ATOMIC_MASS_KG = 1.66053906660e-27;
constexpr double LIGHT_SPEED_M_PER_S = 299792458.0;

double dopplerFwhmNm(double wavelengthNm, double temperatureK, double massU)
{
    if (!(temperatureK > 0.0) || !(massU > 0.0))
        return 0.0;
    const double ratio = 8.0 * BOLTZMANN_J_PER_K * temperatureK * std::log(2.0)
                         / (massU * ATOMIC_MASS_KG * LIGHT_SPEED_M_PER_S * LIGHT_SPEED_M_PER_S);
    return wavelengthNm * std::sqrt(ratio);
}

double lorentzFromVoigtFwhm(double voigtFwhm, double gaussianFwhm)
{
    if (!(voigtFwhm > gaussianFwhm))
        return 0.0;
    const double a = 0.2166 - 0.5346 * 0.5346;
    const double b = 2.0 * 0.5346 * voigtFwhm;
    const double c = gaussianFwhm * gaussianFwhm - voigtFwhm * voigtFwhm;
    // a f^2 + b f + c = 0 with a < 0, c < 0: the smaller positive root.
    const double discriminant = b * b - 4.0 * a * c;
    if (discriminant < 0.0)
        return voigtFwhm;
    return (-b + std::sqrt(discriminant)) / (2.0 * a);
}

double voigtFwhm(double lorentzFwhm, double gaussianFwhm)
{
    return 0.5346 * lorentzFwhm + std::sqrt(0.2166 * lorentzFwhm * lorentzFwhm + gaussianFwhm * gaussianFwhm);
}

double voigtProfile(double x, double sigma, double gamma)
{
    if (!(sigma > 0.0)) {
        if (!(gamma > 0.0))
            return 0.0;
        return gamma / (PI * (x * x + gamma * gamma));
    }
    return voigtWithDerivatives<32>(x, sigma, std::max(gamma, 0.0)).value;
}

} // namespace oradel::analysis
