// The line shape: the Voigt profile against the stand-in's independent integral and known
// values, and the widths' conversions.
#include "plasmaanalysis.h"
#include "voigtprofile.h"
#include "plasma_lines.h"
#include "spectrum_synth.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace oradel::analysis;

namespace {

constexpr double PI = 3.14159265358979323846;

TEST(VoigtProfile, AgreesWithTheStandInsIndependentIntegral)
{
    // The analysis evaluates the Faddeeva function, the stand-in integrates the convolution.
    const double sigma = 0.1;
    for (const double ratio : {0.01, 0.1, 1.0, 10.0}) {
        const double gamma = ratio * sigma;
        const double peak = PlasmaAnalysis::voigt(0.0, sigma, gamma);
        for (double x = -6.0 * (sigma + gamma); x <= 6.0 * (sigma + gamma); x += 0.05 * (sigma + gamma)) {
            const double expected = oradel::sim::voigtProfile(x, sigma, gamma);
            EXPECT_NEAR(PlasmaAnalysis::voigt(x, sigma, gamma), expected, 1e-5 * peak)
                << "x " << x << " gamma " << gamma;
        }
    }
    // Known values: the Gaussian and Lorentzian limits and w(i) = e erfc(1).
    const double sqrtHalf = std::sqrt(0.5);
    EXPECT_NEAR(PlasmaAnalysis::voigt(0.0, 2.0, 0.0), 1.0 / (2.0 * std::sqrt(2.0 * PI)), 1e-12);
    EXPECT_NEAR(PlasmaAnalysis::voigt(1.0, 0.0, 0.5), 0.5 / (PI * 1.25), 1e-12);
    EXPECT_NEAR(PlasmaAnalysis::voigt(0.0, sqrtHalf, 1.0), 0.427583576155807 / std::sqrt(PI), 1e-12);
}

// The Lorentzian width recovered from a Voigt width and its Gaussian part, across the range of
// Stark-to-instrument ratios the fits meet, and the Doppler width of iron at 10000 K.
TEST(VoigtProfile, LorentzianWidthIsRecoveredFromTheVoigtWidth)
{
    const double gaussian = 0.2;
    for (const double lorentz : {0.002, 0.02, 0.1, 0.2, 1.0, 5.0}) {
        const double voigt = oradel::analysis::voigtFwhm(lorentz, gaussian);
        EXPECT_GT(voigt, std::max(lorentz, gaussian));
        EXPECT_NEAR(oradel::analysis::lorentzFromVoigtFwhm(voigt, gaussian), lorentz, 1e-9 * (1.0 + lorentz));
    }
    EXPECT_EQ(oradel::analysis::lorentzFromVoigtFwhm(gaussian, gaussian), 0.0);
    // 7.16e-7 lambda sqrt(T / M): 0.00383 nm at 400 nm for iron at 10000 K.
    EXPECT_NEAR(oradel::analysis::dopplerFwhmNm(400.0, 10000.0, 55.845), 7.16e-7 * 400.0 * std::sqrt(10000.0 / 55.845),
                1e-3 * 0.00383);
    EXPECT_EQ(oradel::analysis::dopplerFwhmNm(400.0, 0.0, 55.845), 0.0);
}

} // namespace
