// The Saha-Boltzmann plot: a straight plot gives back its temperature, and an ion line's point
// is moved by the ionisation energy and the Saha equation's free-electron term.
#include "plasmaanalysis.h"
#include "sahaboltzmann.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace oradel::analysis;

namespace {

using oradel::analysis::FoundLine;

// In eV per kelvin, so that kT comes out in the unit of the level energies: 0.8617 eV at 10000 K.
constexpr double BOLTZMANN_EV_PER_K = 8.617333262e-5;

TEST(SahaBoltzmann, AStraightPlotGivesBackItsTemperature)
{
    for (const double temperatureK : {6000.0, 10000.0, 16000.0}) {
        SCOPED_TRACE(temperatureK);
        const double kT = BOLTZMANN_EV_PER_K * temperatureK;
        std::vector<FoundLine> lines(5);
        std::vector<FoundLine *> points;
        for (size_t i = 0; i < lines.size(); ++i) {
            lines[i].line.element = QStringLiteral("Fe");
            // The points lie exactly on one line, so no positive weighting of these areas and
            // errors can change the fitted slope.
            lines[i].area = 1000.0;
            lines[i].areaError = 10.0;
            lines[i].boltzmannX = 3.0 + double(i);
            // x runs from 3 to 7 eV, hence the span of 4 below; at 10000 K the slope is -1 /
            // 0.8617, about -1.16 per eV.
            lines[i].boltzmannY = 2.0 - lines[i].boltzmannX / kT;
            // These pointers stay valid because the vector got its full size up front and never
            // grows.
            points.push_back(&lines[i]);
        }
        oradel::analysis::ElementPlot plot;
        plot.element = QStringLiteral("Fe");
        plot.points = points;
        plot.fit = oradel::analysis::fitLine(points);
        EXPECT_EQ(plot.fit.count, 5);
        EXPECT_NEAR(plot.fit.span, 4.0, 1e-12);
        EXPECT_NEAR(plot.fit.slope, -1.0 / kT, 1e-9 / kT);
        EXPECT_NEAR(plot.fit.intercept, 2.0, 1e-9);
        const oradel::analysis::BoltzmannFit fit = oradel::analysis::boltzmannFitOf(plot);
        ASSERT_TRUE(fit.temperatureK.has_value());
        EXPECT_NEAR(*fit.temperatureK, temperatureK, 1e-6 * temperatureK);

        // Two lines give a slope but no temperature.
        plot.points.resize(2);
        // The fit is stored beside the points, so after the cut to two it must be redone, or the
        // five-point result would still be read.
        plot.fit = oradel::analysis::fitLine(plot.points);
        EXPECT_FALSE(oradel::analysis::boltzmannFitOf(plot).temperatureK.has_value());
    }
}

TEST(SahaBoltzmann, AnIonLineIsShiftedByTheIonisationEnergyAndTheSahaTerm)
{
    // 2 (2 pi m_e k T / h^2)^(3/2) from the constants themselves, in cm^-3.
    const double pi = 3.14159265358979323846;
    const double me = 9.1093837015e-31, k = 1.380649e-23, h = 6.62607015e-34;
    // The factor 1e-6 turns m^-3 into cm^-3, giving about 4.83e15; T^1.5 is left out here and
    // applied for each case.
    const double sahaConstantCm3 = 2.0 * std::pow(2.0 * pi * me * k / (h * h), 1.5) * 1e-6;
    const struct
    {
        int ion;
        double temperatureK;
        double densityCm3;
    } cases[] = {{1, 10000.0, 1e17}, {2, 10000.0, 1e17}, {2, 15000.0, 3e16}, {2, 8000.0, 3e17}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ion);
        SCOPED_TRACE(c.temperatureK);
        FoundLine f;
        f.line.element = QStringLiteral("Fe");
        f.line.ion = c.ion;
        f.line.wavelengthNm = 259.94;
        f.line.upperEnergyEv = 5.0;
        f.line.gA = 2e9;
        f.area = 500.0;
        // The call writes the coordinates into f, so the checks below mean nothing unless it
        // succeeds.
        ASSERT_TRUE(oradel::analysis::plotPoint(f, c.temperatureK, c.densityCm3));
        // ln(area * wavelength / gA), here about -9.64; an atom's point stays there whatever the
        // temperature and density.
        const double neutralY = std::log(500.0 * 259.94 / 2e9);
        if (c.ion == 1) {
            EXPECT_DOUBLE_EQ(f.boltzmannX, 5.0);
            EXPECT_DOUBLE_EQ(f.boltzmannY, neutralY);
        } else {
            EXPECT_NEAR(f.boltzmannX, 5.0 + PlasmaAnalysis::ionisationEnergyEv("Fe"), 1e-12);
            // At 10000 K and 1e17 cm^-3 the term is ln(4.83e4), about 10.79, which lowers the
            // point to about -20.43. The tolerance of 1e-3 in the logarithm allows the constant to
            // differ by about 0.1 %.
            EXPECT_NEAR(f.boltzmannY, neutralY - std::log(sahaConstantCm3 * std::pow(c.temperatureK, 1.5) / c.densityCm3),
                        1e-3);
        }
    }
    // An ion of an element without an ionisation energy has no point.
    FoundLine unknown;
    unknown.line.element = QStringLiteral("Xx");
    unknown.line.ion = 2;
    // Wavelength, gA and area are all positive, so the logarithm exists and the refusal comes from
    // the element.
    unknown.line.wavelengthNm = 400.0;
    unknown.line.gA = 1e8;
    unknown.area = 1.0;
    EXPECT_FALSE(oradel::analysis::plotPoint(unknown, 10000.0, 1e17));
}

} // namespace
