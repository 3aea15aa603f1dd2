#pragma once

#include "plasmaconstants.h"

#include <array>
#include <cmath>
#include <complex>
#include <vector>

// The line shape of the analysis: a Gaussian (instrument and Doppler) convolved with a
// Lorentzian (Stark), through the Faddeeva function, with the derivatives the fits need.
namespace oradel::analysis {

using Complex = std::complex<double>;

constexpr double SQRT_PI = 1.77245385090551602730;
constexpr int FIT_FADDEEVA_TERMS = 16;
// Beyond this many Gaussian deviations plus Lorentzian half widths a Voigt profile is its
// Lorentzian wing, bent slightly by the Gaussian.
constexpr double FAR_WING_SIGMAS = 40.0;
constexpr double FAR_WING_GAMMAS = 10.0;

// Faddeeva function w(z) = exp(-z^2) erfc(-iz) for Im z >= 0, from Weideman's rational
// expansion (SIAM J. Numer. Anal. 31 (1994) 1497-1518): 32 terms give about 1e-13, 16 terms
// about 1e-7, far below any spectrum's noise, at half the cost for the fits.
template <int TERMS>
class Faddeeva
{
public:
    static const Faddeeva &instance()
    {
        static const Faddeeva faddeeva;
        return faddeeva;
    }

    Complex operator()(Complex z) const
    {
        // Complex divisions written out: the library's careful division is the hot spot of
        // every fit, and these operands never come near overflow.
        const double lMinusRe = m_l + z.imag();
        const double lMinusIm = -z.real();
        const double lPlusRe = m_l - z.imag();
        const double lPlusIm = z.real();
        const double inverseNorm = 1.0 / (lMinusRe * lMinusRe + lMinusIm * lMinusIm);
        const double inverseRe = lMinusRe * inverseNorm;
        const double inverseIm = -lMinusIm * inverseNorm;
        const double ratioRe = lPlusRe * inverseRe - lPlusIm * inverseIm;
        const double ratioIm = lPlusRe * inverseIm + lPlusIm * inverseRe;
        double polyRe = 0.0;
        double polyIm = 0.0;
        for (int n = TERMS - 1; n >= 0; --n) {
            const double re = polyRe * ratioRe - polyIm * ratioIm + m_coefficients[size_t(n)];
            polyIm = polyRe * ratioIm + polyIm * ratioRe;
            polyRe = re;
        }
        const double inverseSquareRe = inverseRe * inverseRe - inverseIm * inverseIm;
        const double inverseSquareIm = 2.0 * inverseRe * inverseIm;
        return {2.0 * (polyRe * inverseSquareRe - polyIm * inverseSquareIm) + inverseRe / SQRT_PI,
                2.0 * (polyRe * inverseSquareIm + polyIm * inverseSquareRe) + inverseIm / SQRT_PI};
    }

private:
    Faddeeva()
    {
        // Coefficients: the cosine transform of exp(-t^2)(L^2 + t^2) sampled at
        // t = L tan(theta / 2) on 4 * TERMS equally spaced angles theta.
        const int m = 2 * TERMS;
        m_l = std::sqrt(TERMS / std::sqrt(2.0));
        std::vector<double> samples(2 * m, 0.0); // index k + m for k = -m .. m - 1; k = -m is 0
        for (int k = -m + 1; k < m; ++k) {
            const double t = m_l * std::tan(k * PI / m / 2.0);
            samples[k + m] = std::exp(-t * t) * (m_l * m_l + t * t);
        }
        for (int n = 1; n <= TERMS; ++n) {
            double sum = 0.0;
            for (int k = -m + 1; k < m; ++k)
                sum += samples[k + m] * std::cos(PI * k * n / m);
            m_coefficients[n - 1] = sum / (2.0 * m);
        }
    }

    double m_l = 0.0;
    std::array<double, TERMS> m_coefficients{};
};

// Beyond |z| = 8 (about 11 Gaussian deviations from the centre) the asymptotic series of w(z)
// serves: its coefficients (2n - 1)!! / 2^n.
constexpr double ASYMPTOTIC_Z = 8.0;
constexpr int ASYMPTOTIC_TERMS = 6;
constexpr std::array<double, ASYMPTOTIC_TERMS> ASYMPTOTIC_COEFFICIENTS = {1.0, 0.5, 0.75, 1.875, 6.5625, 29.53125};

struct VoigtValue
{
    double value;
    double dx;     // derivative by the offset
    double dgamma; // derivative by the Lorentzian half width
};

// The widths of one profile and what every point of it needs from them, computed once.
struct VoigtShape
{
    VoigtShape(double sigma_, double gamma_)
        : sigma(sigma_), gamma(gamma_), inverseScale(1.0 / (sigma_ * std::sqrt(2.0))),
          norm(1.0 / (sigma_ * std::sqrt(2.0 * PI))), farWing(FAR_WING_SIGMAS * sigma_ + FAR_WING_GAMMAS * gamma_)
    {
    }
    double sigma;
    double gamma;
    double inverseScale; // 1 / (sigma sqrt 2)
    double norm;         // 1 / (sigma sqrt (2 pi))
    double farWing;
};

template <int TERMS = FIT_FADDEEVA_TERMS>
VoigtValue voigtWithDerivatives(double x, const VoigtShape &shape)
{
    const double sigma = shape.sigma;
    const double gamma = shape.gamma;
    // Far out the Gaussian only bends the Lorentzian wing slightly: its second-order expansion
    // in sigma, V = L (1 + sigma^2 (3x^2 - gamma^2) / (x^2 + gamma^2)^2), is exact to 1e-6 there.
    if (std::fabs(x) > shape.farWing) {
        const double r2 = x * x + gamma * gamma;
        const double inverseR2 = 1.0 / r2;
        const double inverseR4 = inverseR2 * inverseR2;
        const double s2 = sigma * sigma;
        const double lorentz = gamma * inverseR2 / PI;
        const double bend = 1.0 + s2 * (3.0 * x * x - gamma * gamma) * inverseR4;
        const double dLorentzDx = -2.0 * x * lorentz * inverseR2;
        const double dLorentzDgamma = (r2 - 2.0 * gamma * gamma) * inverseR4 / PI;
        const double dBendDx = s2 * (6.0 * x * r2 - 4.0 * x * (3.0 * x * x - gamma * gamma)) * inverseR4 * inverseR2;
        const double dBendDgamma =
            s2 * (-2.0 * gamma * r2 - 4.0 * gamma * (3.0 * x * x - gamma * gamma)) * inverseR4 * inverseR2;
        return {lorentz * bend, dLorentzDx * bend + lorentz * dBendDx, dLorentzDgamma * bend + lorentz * dBendDgamma};
    }
    const Complex z(x * shape.inverseScale, gamma * shape.inverseScale);
    Complex w;
    Complex dw;
    if (std::norm(z) >= ASYMPTOTIC_Z * ASYMPTOTIC_Z) {
        // Away from the core w(z) follows its asymptotic series in the upper half plane,
        // w = i / (sqrt(pi) z) sum (2n - 1)!! / (2 z^2)^n, and its derivative term by term;
        // six terms are exact to a few parts in 1e9 there, at a third of the rational's cost.
        const double inverseNorm = 1.0 / std::norm(z);
        const Complex u(z.real() * inverseNorm, -z.imag() * inverseNorm);
        const Complex u2 = u * u;
        Complex series(ASYMPTOTIC_COEFFICIENTS[ASYMPTOTIC_TERMS - 1], 0.0);
        Complex derivative((2 * ASYMPTOTIC_TERMS - 1) * ASYMPTOTIC_COEFFICIENTS[ASYMPTOTIC_TERMS - 1], 0.0);
        for (int n = ASYMPTOTIC_TERMS - 2; n >= 0; --n) {
            series = series * u2 + ASYMPTOTIC_COEFFICIENTS[size_t(n)];
            derivative = derivative * u2 + (2 * n + 1) * ASYMPTOTIC_COEFFICIENTS[size_t(n)];
        }
        const Complex iOverSqrtPi(0.0, 1.0 / SQRT_PI);
        w = iOverSqrtPi * u * series;
        dw = -iOverSqrtPi * u2 * derivative;
    } else {
        w = Faddeeva<TERMS>::instance()(z);
        dw = -2.0 * z * w + Complex(0.0, 2.0 / SQRT_PI);
    }
    const double derivativeNorm = shape.inverseScale * shape.norm;
    return {w.real() * shape.norm, dw.real() * derivativeNorm, -dw.imag() * derivativeNorm};
}

template <int TERMS = FIT_FADDEEVA_TERMS>
VoigtValue voigtWithDerivatives(double x, double sigma, double gamma)
{
    return voigtWithDerivatives<TERMS>(x, VoigtShape(sigma, gamma));
}

// Area-normalised Voigt profile at offset x from the centre (Gaussian deviation sigma,
// Lorentzian half width gamma), to about 1e-13.
double voigtProfile(double x, double sigma, double gamma);

// Doppler FWHM of a line of an emitter of this mass at this temperature; 0 without either.
double dopplerFwhmNm(double wavelengthNm, double temperatureK, double massU);
// Lorentzian FWHM that, with this Gaussian FWHM, gives the Voigt FWHM (Olivero and
// Longbothum's approximation, inverted); 0 when the Voigt is not wider than the Gaussian.
double lorentzFromVoigtFwhm(double voigtFwhm, double gaussianFwhm);
// Olivero and Longbothum's approximation of the Voigt FWHM.
double voigtFwhm(double lorentzFwhm, double gaussianFwhm);

} // namespace oradel::analysis
