// The lines of the table measured in stitched spectra of the stand-in's physical mode: which
// are found, and their areas; lines the instrument cannot separate are fitted as one.
#include "plasma_spectra.h"
#include "linemeasurement.h"
#include "plasmaanalysis.h"
#include "plasma_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace oradel::analysis;

namespace {

using namespace plasmatest;

TEST(PlasmaLines, OnlyElementsPresentAreReportedAndTheirClearLinesAllAre)
{
    PlasmaConditions conditions;
    conditions.temperatureK = 11000;
    conditions.electronDensityCm3 = 5e16;
    conditions.elements = {{"Fe", 9000}, {"Ca", 6000}, {"H", 3000}};
    const PlasmaAnalysis::Result result = analysed(stitchedSpectrum(conditions, 4242));

    const std::set<QString> present{QStringLiteral("Fe"), QStringLiteral("Ca"), QStringLiteral("H")};
    const std::vector<oradel::sim::SynthesizedLine> drawnLines = oradel::sim::plasmaLineList(conditions);
    // A line with a neighbour closer than twice the instrument width is a blend: its fit may
    // leave it out, and its centre may move further.
    auto blended = [&](double wavelengthNm) {
        return std::any_of(drawnLines.begin(), drawnLines.end(), [&](const auto &other) {
            const double distance = std::fabs(other.wavelengthNm - wavelengthNm);
            return distance > 1e-6 && distance < 2.0 * oradel::sim::STANDIN_INSTRUMENT_FWHM_NM;
        });
    };
    for (const PlasmaAnalysis::FoundLine &line : result.lines) {
        EXPECT_TRUE(present.count(line.line.element)) << line.line.element.toStdString() << " "
                                                      << line.line.wavelengthNm;
        EXPECT_NEAR(line.wavelengthNm, line.line.wavelengthNm, blended(line.line.wavelengthNm) ? 0.1 : 0.05);
    }
    for (const PlasmaAnalysis::BoltzmannFit &fit : result.boltzmannFits)
        EXPECT_TRUE(present.count(fit.element)) << fit.element.toStdString();

    // Every line the synthesizer drew well above the noise is found.
    for (const oradel::sim::SynthesizedLine &drawn : drawnLines) {
        if (drawn.peakCounts < 15.0 * result.noiseSigma || blended(drawn.wavelengthNm))
            continue;
        const bool found = std::any_of(result.lines.begin(), result.lines.end(), [&](const auto &line) {
            return line.line.wavelengthNm == drawn.wavelengthNm;
        });
        EXPECT_TRUE(found) << drawn.element << " " << drawn.wavelengthNm;
    }
}

TEST(PlasmaLines, IntegratedIntensitiesFollowTheDrawnAreas)
{
    PlasmaConditions conditions;
    conditions.temperatureK = 10000;
    conditions.electronDensityCm3 = 1e17;
    const PlasmaAnalysis::Result result = analysed(stitchedSpectrum(conditions, 99));
    int compared = 0;
    for (const oradel::sim::SynthesizedLine &drawn : oradel::sim::plasmaLineList(conditions)) {
        for (const PlasmaAnalysis::FoundLine &line : result.lines) {
            if (line.line.wavelengthNm != drawn.wavelengthNm || line.signalToNoise < 100.0)
                continue;
            ++compared;
            // Strong lines: area within 3 % and within four of its own standard deviations.
            EXPECT_NEAR(line.area, drawn.areaCountsNm, std::max(0.03 * drawn.areaCountsNm, 4.0 * line.areaError))
                << drawn.element << " " << drawn.wavelengthNm;
            // Its width within 20 % or four of its own standard deviations: a line blended with a
            // neighbour closer than the instrument width shares its wings with it.
            EXPECT_NEAR(line.lorentzFwhmNm, drawn.lorentzFwhmNm,
                        std::max(0.2 * drawn.lorentzFwhmNm + 0.01, 4.0 * line.lorentzRelativeError * line.lorentzFwhmNm))
                << drawn.element << " " << drawn.wavelengthNm;
        }
    }
    EXPECT_GE(compared, 15);
}

// Lines of one species closer than a quarter of the instrument width are one line: their gA
// summed, the wavelength and energies gA-weighted; other species or farther lines stay apart.
TEST(PlasmaLines, LinesTheInstrumentCannotSeparateAreMergedWithinTheirSpecies)
{
    auto line = [](const char *element, int ion, double nm, double gA) {
        oradel::analysis::TableLine l;
        l.element = element;
        l.ion = ion;
        l.wavelengthNm = nm;
        l.upperEnergyEv = nm / 100.0;
        l.lowerEnergyEv = nm / 1000.0;
        l.gA = gA;
        l.massU = 56.0;
        return l;
    };
    const auto fwhm = [](double) { return 0.2; };
    const struct
    {
        const char *what;
        QVector<oradel::analysis::TableLine> table;
        int merged;
    } cases[] = {
        {"one species within a quarter width", {line("Fe", 1, 400.00, 1e8), line("Fe", 1, 400.04, 3e8)}, 1},
        {"farther than a quarter width", {line("Fe", 1, 400.00, 1e8), line("Fe", 1, 400.06, 3e8)}, 2},
        {"atom and ion", {line("Fe", 1, 400.00, 1e8), line("Fe", 2, 400.01, 3e8)}, 2},
        {"two elements", {line("Fe", 1, 400.00, 1e8), line("Ti", 1, 400.01, 3e8)}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QVector<oradel::analysis::TableLine> merged = oradel::analysis::mergedTable(c.table, fwhm);
        ASSERT_EQ(merged.size(), c.merged);
        if (c.merged == 1) {
            EXPECT_DOUBLE_EQ(merged[0].gA, 4e8);
            EXPECT_NEAR(merged[0].wavelengthNm, 400.03, 1e-9);
            EXPECT_NEAR(merged[0].upperEnergyEv, 4.0003, 1e-9);
            EXPECT_NEAR(merged[0].lowerEnergyEv, 0.40003, 1e-9);
        }
    }
}

} // namespace
