// The atomic data the analysis ships: partition functions and ionisation energies, and the
// line table with the reading of its rows.
#include "plasmaanalysis.h"
#include "plasma_lines.h"
#include "spectrum_synth.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>
#include <set>
#include <string>

using namespace oradel::analysis;

namespace {

TEST(PartitionFunctions, ShippedFitsAgreeWithTheStandInsAndKnownValues)
{
    // The same published fits, evaluated by the analysis and by the stand-in independently.
    for (const char *element : {"H", "Na", "Mg", "Al", "Si", "Ca", "Ti", "Fe", "Cu", "O", "N"})
        for (const int ion : {1, 2})
            for (const double t : {5000.0, 8000.0, 12000.0, 16000.0}) {
                const double expected = oradel::sim::partitionFunction(element, ion, t);
                EXPECT_NEAR(PlasmaAnalysis::partitionFunction(element, ion, t), expected, 1e-9 * expected)
                    << element << ion << " " << t;
            }
    // Ground-term limits at low temperature: H I 2, Na II 1, Ca II 2; Fe I near 25 at 5000 K
    // (its ground term a5D has g = 25, low levels add a little).
    EXPECT_NEAR(PlasmaAnalysis::partitionFunction("H", 1, 5000.0), 2.0, 0.01);
    EXPECT_NEAR(PlasmaAnalysis::partitionFunction("Na", 2, 5000.0), 1.0, 0.01);
    EXPECT_NEAR(PlasmaAnalysis::partitionFunction("Ca", 2, 3000.0), 2.0, 0.1);
    EXPECT_NEAR(PlasmaAnalysis::partitionFunction("Fe", 1, 5000.0), 27.8, 1.0);
    EXPECT_NEAR(PlasmaAnalysis::ionisationEnergyEv("Fe"), 7.9024, 1e-4);
    EXPECT_EQ(PlasmaAnalysis::ionisationEnergyEv("Xx"), 0.0);
}

TEST(PlasmaLineTable, ShippedTableIsTheStandInsTableAndUsable)
{
    const QVector<PlasmaAnalysis::TableLine> &table = PlasmaAnalysis::builtInLineTable();
    const std::vector<oradel::sim::PlasmaLine> &standIn = oradel::sim::plasmaLines();
    ASSERT_EQ(size_t(table.size()), standIn.size());
    for (int i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].element.toStdString(), standIn[size_t(i)].element);
        EXPECT_EQ(table[i].wavelengthNm, standIn[size_t(i)].wavelengthNm);
        EXPECT_EQ(table[i].upperEnergyEv, standIn[size_t(i)].upperEnergyEv);
        EXPECT_EQ(table[i].gA, standIn[size_t(i)].gA);
        EXPECT_EQ(table[i].starkFwhmNm, standIn[size_t(i)].starkFwhmNm);
        EXPECT_EQ(table[i].ion, standIn[size_t(i)].ion);
        EXPECT_EQ(table[i].lowerEnergyEv, standIn[size_t(i)].lowerEnergyEv);
        EXPECT_EQ(table[i].selfAbsorbing, standIn[size_t(i)].flags.find('R') != std::string::npos);
    }
    EXPECT_EQ(PlasmaAnalysis::Settings().instrumentFwhmNm, oradel::sim::STANDIN_INSTRUMENT_FWHM_NM);

    // The default density line carries Stark data; lines closer than the fit can split are of
    // one ion (the analysis takes them as one line).
    const auto density = std::find_if(table.begin(), table.end(), [](const PlasmaAnalysis::TableLine &line) {
        return std::fabs(line.wavelengthNm - PlasmaAnalysis::Settings().densityLineNm) < 0.01;
    });
    ASSERT_NE(density, table.end());
    EXPECT_TRUE(density->hasStarkData());
    for (const PlasmaAnalysis::TableLine &a : table)
        for (const PlasmaAnalysis::TableLine &b : table)
            if (&a != &b && std::fabs(a.wavelengthNm - b.wavelengthNm) < 0.25 * PlasmaAnalysis::Settings().instrumentFwhmNm) {
                EXPECT_TRUE(a.element == b.element && a.ion == b.ion) << a.wavelengthNm << " " << b.wavelengthNm;
            }
    // Every doublet's other line is in the table, of the same ion, naming it back.
    for (const PlasmaAnalysis::TableLine &a : table) {
        if (a.doubletNm == 0.0)
            continue;
        const auto b = std::find_if(table.begin(), table.end(), [&](const auto &line) {
            return std::fabs(line.wavelengthNm - a.doubletNm) < 1e-4;
        });
        ASSERT_NE(b, table.end()) << a.wavelengthNm;
        EXPECT_EQ(b->element, a.element);
        EXPECT_EQ(b->ion, a.ion);
        EXPECT_NEAR(b->doubletNm, a.wavelengthNm, 1e-4);
        EXPECT_TRUE(a.selfAbsorbing);
    }
    // Ion lines of at least these elements, every element with its species data.
    for (const char *element : {"Ca", "Mg", "Fe", "Al", "Si", "Ti"})
        EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                                [&](const auto &line) { return line.element == element && line.ion == 2; }))
            << element;
    for (const PlasmaAnalysis::TableLine &line : table)
        EXPECT_GT(PlasmaAnalysis::ionisationEnergyEv(line.element), 0.0) << line.element.toStdString();

    const QVector<PeakFinder::ElementTarget> targets = PlasmaAnalysis::lineTargets(table);
    int targetLines = 0;
    for (const PeakFinder::ElementTarget &target : targets)
        targetLines += target.wavelengths.size();
    EXPECT_EQ(targetLines, table.size());
    EXPECT_EQ(targets.front().element, table.front().element);
}

TEST(PlasmaLineTable, RowsThatCannotBeReadAreSkippedAndNamed)
{
    const QString text = QStringLiteral(
        "# comment\n"
        "element,wavelength_nm,upper_energy_ev,gA_per_s,atomic_mass_u,stark_fwhm_nm,stark_ref_density_cm3,"
        "stark_density_exponent\n"
        "Fe,404.5812,4.5485,7.758e+08,55.845,,,\n"          // 3: good
        "Fe,404.5812,4.5485,7.758e+08,55.845\n"             // 4: too few fields
        "Fe,abc,4.5485,7.758e+08,55.845,,,\n"                // 5: not a number
        "Fe,404.5812,-1,7.758e+08,55.845,,,\n"               // 6: negative energy
        ",404.5812,4.5485,7.758e+08,55.845,,,\n"             // 7: no element
        "H,656.279,12.0875,7.938e+08,1.008,1.098,,0.67965\n" // 8: Stark data incomplete
        "Fe,nan,4.5485,7.758e+08,55.845,,,\n"                // 9: not finite
        "\n"
        "H,656.279,12.0875,7.938e+08,1.008,1.098,1e17,0.67965\r\n"); // 11: good
    QStringList errors;
    const QVector<PlasmaAnalysis::TableLine> table = PlasmaAnalysis::parseLineTable(text, &errors);
    ASSERT_EQ(table.size(), 2);
    EXPECT_EQ(table[0].element, QStringLiteral("Fe"));
    EXPECT_FALSE(table[0].hasStarkData());
    EXPECT_TRUE(table[1].hasStarkData());
    EXPECT_DOUBLE_EQ(table[1].starkRefDensityCm3, 1e17);
    ASSERT_EQ(errors.size(), 6);
    const int expectedLines[] = {4, 5, 6, 7, 8, 9};
    for (int i = 0; i < errors.size(); ++i)
        EXPECT_TRUE(errors[i].startsWith(QStringLiteral("line %1:").arg(expectedLines[i]))) << errors[i].toStdString();
}

} // namespace
