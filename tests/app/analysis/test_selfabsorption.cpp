// Lines that absorb their own light: a doublet's ratio tells a thick pair from a thin one, and a
// line on a thick neighbour's flank is still measured.
#include "plasma_spectra.h"
#include "plasmaanalysis.h"
#include "selfabsorption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace oradel::analysis;

namespace {

using namespace plasmatest;

TEST(SelfAbsorption, ThickDoubletIsFlaggedAndLeftOutThinOneIsUsed)
{
    // Sodium's D lines from the ground level: thin in a shallow plasma, thick in a deep one.
    struct Case
    {
        double pathLengthCm;
        bool selfAbsorbed;
    };
    for (const Case c : {Case{0.0, false}, Case{0.05, true}}) {
        SCOPED_TRACE(c.pathLengthCm);
        PlasmaConditions conditions = sampleConditions(11000, 1e17);
        conditions.composition = {{"Fe", 50.0}, {"Na", 30.0}, {"Ca", 20.0}, {"H", 20.0}};
        conditions.pathLengthCm = c.pathLengthCm;
        const Combined spectrum = sampleSpectrum(conditions, 31, 12.0);
        const PlasmaAnalysis::Result result =
            PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, instrumentSettings());
        int doubletLines = 0;
        for (const PlasmaAnalysis::FoundLine &line : result.lines) {
            if (line.line.element != "Na" || line.line.doubletNm == 0.0)
                continue;
            ++doubletLines;
            EXPECT_EQ(line.selfAbsorbed, c.selfAbsorbed) << line.line.wavelengthNm;
            if (c.selfAbsorbed) {
                EXPECT_FALSE(line.usedForTemperature);
            }
        }
        EXPECT_EQ(doubletLines, 2);
    }
}

TEST(SelfAbsorption, AWeakLineOnAThickNeighboursFlankIsNotTakenForClipped)
{
    // Aluminium 396.15 nm, weak in a hot plasma, sits 0.7 nm from calcium's self-absorbed
    // 396.85 nm, whose flank rises above it: its own top is no flat one. (Calcium kept singly
    // charged, as doubly charged ions would thin the line this scenario needs thick.)
    PlasmaConditions conditions = sampleConditions(15000, 1e17);
    conditions.doublyChargedIons = false;
    const Combined spectrum = sampleSpectrum(conditions, 7100);
    const PlasmaAnalysis::Result result =
        PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, instrumentSettings());
    auto line = [&](const char *element, double wavelengthNm) {
        return std::find_if(result.lines.begin(), result.lines.end(), [&](const PlasmaAnalysis::FoundLine &f) {
            return f.line.element == element && std::fabs(f.line.wavelengthNm - wavelengthNm) < 0.01;
        });
    };
    const auto calcium = line("Ca", 396.847);
    const auto aluminium = line("Al", 396.152);
    ASSERT_NE(calcium, result.lines.end());
    ASSERT_NE(aluminium, result.lines.end());
    EXPECT_TRUE(calcium->selfAbsorbed);
    EXPECT_LT(aluminium->peakIntensity, 0.05 * calcium->peakIntensity);
    EXPECT_FALSE(aluminium->saturated);
    EXPECT_TRUE(aluminium->usedForTemperature);
}

// The doublet check alone: sodium's D lines with the areas of a thin pair, and with the ratio
// drawn towards 1:1 as thick lines show it.
TEST(SelfAbsorption, DoubletRatioOffTheThinOneMarksBothLines)
{
    const double temperatureK = 10000.0;
    const double kT = 8.617333262e-5 * temperatureK;
    std::vector<oradel::analysis::FoundLine> lines;
    for (const PlasmaAnalysis::TableLine &line : PlasmaAnalysis::builtInLineTable())
        if (line.element == "Na" && line.doubletNm > 0.0) {
            oradel::analysis::FoundLine found;
            found.line = line;
            found.wavelengthNm = line.wavelengthNm;
            found.area = line.gA / line.wavelengthNm * std::exp(-line.upperEnergyEv / kT);
            found.areaError = 0.01 * found.area;
            lines.push_back(found);
        }
    ASSERT_EQ(lines.size(), 2u);
    const double thinRatio = lines[0].area / lines[1].area;
    const struct
    {
        double ratioFactor; // the first line's area over its thin value
        bool selfAbsorbed;
    } cases[] = {{1.0, false}, {1.05, false}, {1.0 / thinRatio, true}, {0.8, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ratioFactor);
        std::vector<oradel::analysis::FoundLine> copy = lines;
        copy[0].area *= c.ratioFactor;
        copy[0].areaError *= c.ratioFactor;
        const std::vector<oradel::analysis::FoundLine *> thin =
            oradel::analysis::opticallyThinLines({&copy[0], &copy[1]}, temperatureK, true);
        for (const oradel::analysis::FoundLine &f : copy)
            EXPECT_EQ(f.selfAbsorbed, c.selfAbsorbed) << f.line.wavelengthNm;
        EXPECT_EQ(thin.size(), c.selfAbsorbed ? 0u : 2u);
    }
}

} // namespace
