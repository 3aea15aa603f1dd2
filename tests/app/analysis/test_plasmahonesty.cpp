// Samples the analysis was not tuned on, with doubly charged ions, self-absorption and lines the
// table does not list: what it reports, and that what it shows black holds.
#include "plasma_spectra.h"
#include "plasmaanalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

using namespace oradel::analysis;
using namespace plasmatest;

namespace {

struct Sample
{
    const char *name;
    std::vector<oradel::sim::ElementShare> composition; // percent
    double temperatureK;
    double electronDensityCm3;
};

PlasmaConditions conditionsOf(const Sample &sample, bool unlisted)
{
    PlasmaConditions conditions = sampleConditions(sample.temperatureK, sample.electronDensityCm3);
    conditions.composition = sample.composition;
    conditions.composition.insert(conditions.composition.end(), AMBIENT.begin(), AMBIENT.end());
    conditions.unlistedLines = unlisted;
    return conditions;
}

PlasmaAnalysis::Result analyseSample(const Sample &sample, unsigned seed, bool unlisted = true)
{
    const Combined spectrum = sampleSpectrum(conditionsOf(sample, unlisted), seed);
    return PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, instrumentSettings());
}

const PlasmaAnalysis::ElementFraction *fractionOf(const PlasmaAnalysis::Result &result, const char *element)
{
    for (const PlasmaAnalysis::ElementFraction &f : result.composition)
        if (f.element == QLatin1String(element))
            return &f;
    return nullptr;
}

double truthOf(const Sample &sample, const std::string &element)
{
    double total = 0.0;
    double share = 0.0;
    for (const oradel::sim::ElementShare &s : sample.composition) {
        total += s.massFraction;
        if (s.element == element)
            share = s.massFraction;
    }
    return share / total;
}

// Majors within 20 %, minors of 1 % and more within x1.5, lesser ones within x2; an element the
// sample lacks is wrong from 0.5 %.
bool fractionRight(double truth, double found)
{
    if (!(truth > 0.0))
        return found < 0.005;
    if (truth >= 0.1)
        return std::fabs(found - truth) <= 0.2 * truth;
    const double factor = truth >= 0.01 ? 1.5 : 2.0;
    return found >= truth / factor && found <= truth * factor;
}

} // namespace

// In a hot plasma much of the calcium, titanium and iron is doubly ionised and shows no line:
// counted with the Saha balance of the second stage, the fractions still close on the truth.
TEST(PlasmaHonesty, DoublyChargedIonsAreCountedInTheComposition)
{
    std::vector<oradel::sim::ElementShare> sample = SAMPLE;
    const Sample hot{"sample at 15000 K", sample, 15000.0, 1e17};
    const PlasmaAnalysis::Result result = analyseSample(hot, 51, false);
    ASSERT_TRUE(result.temperatureK.has_value());
    ASSERT_NEAR(*result.temperatureK, 15000.0, 750.0);
    // Counting only atoms and singly charged ions would leave calcium and titanium at about
    // half their share against silicon, whose second ionisation energy keeps it singly charged.
    for (const char *element : {"Ca", "Ti", "Fe"}) {
        SCOPED_TRACE(element);
        const PlasmaAnalysis::ElementFraction *found = fractionOf(result, element);
        const PlasmaAnalysis::ElementFraction *silicon = fractionOf(result, "Si");
        ASSERT_TRUE(found && silicon);
        ASSERT_TRUE(found->quantified && silicon->quantified);
        const double expected = truthOf(hot, element) / truthOf(hot, "Si");
        EXPECT_NEAR(found->massFraction / silicon->massFraction, expected, 0.25 * expected);
    }
}

// An element read from one line that is another's light (Ca II 373.69 on Fe I 373.71, Fe I
// 516.75 on Mg I 516.73, Fe I 517.16 beside Mg I 517.27) is never shown as part of the sample:
// its other strong lines are missing, or the line is left out where the other element is
// present.
TEST(PlasmaHonesty, AnElementIsReportedOnlyWhereItsStrongerLinesAgree)
{
    const Sample samples[] = {
        {"slag without iron", {{"Ca", 45.0}, {"Si", 30.0}, {"Mg", 15.0}, {"Al", 10.0}}, 13000.0, 1e17},
        {"slag with 2 % iron", {{"Ca", 43.0}, {"Si", 30.0}, {"Mg", 15.0}, {"Al", 10.0}, {"Fe", 2.0}}, 12000.0, 1e17},
    };
    for (const Sample &sample : samples) {
        SCOPED_TRACE(sample.name);
        const PlasmaAnalysis::Result result = analyseSample(sample, 61);
        ASSERT_TRUE(result.temperatureK.has_value());
        const double iron = truthOf(sample, "Fe");
        const PlasmaAnalysis::ElementFraction *fe = fractionOf(result, "Fe");
        if (fe && fe->quantified && fe->flags == 0) {
            EXPECT_TRUE(fractionRight(iron, fe->massFraction)) << fe->massFraction;
        }
        if (fe && fe->quantified) {
            EXPECT_LT(fe->massFraction, std::max(0.05, 3.0 * iron)) << "iron read from calcium's light";
        }
        // Where calcium is present, Fe I 373.71 carries its light and stays out of every plot.
        for (const PlasmaAnalysis::FoundLine &line : result.lines)
            if (line.line.element == "Fe" && std::fabs(line.line.wavelengthNm - 373.7131) < 0.005) {
                EXPECT_TRUE(line.interfered);
                EXPECT_FALSE(line.usedForTemperature || line.usedForComposition);
            }
    }
}

// Each fraction carries its line count, an uncertainty and its own flags: one line, an assumed
// density or a temperature shown grey grey it; nothing is renormalised silently (an element
// found but not quantified is listed as such).
TEST(PlasmaHonesty, EachFractionCarriesItsLineCountUncertaintyAndFlags)
{
    const Sample alloy{"aluminium bronze", {{"Cu", 80.0}, {"Al", 10.0}, {"Fe", 5.0}, {"Si", 3.0}, {"Ti", 1.0}, {"Na", 1.0}},
                       12000.0, 1e17};
    const PlasmaAnalysis::Result result = analyseSample(alloy, 71);
    ASSERT_TRUE(result.temperatureK.has_value());
    ASSERT_FALSE(result.composition.isEmpty());
    double total = 0.0;
    for (const PlasmaAnalysis::ElementFraction &f : result.composition) {
        SCOPED_TRACE(f.element.toStdString());
        EXPECT_GE(f.lineCount, 1);
        if (!f.quantified) {
            EXPECT_TRUE(f.flags & PlasmaAnalysis::NotQuantified);
            continue;
        }
        total += f.massFraction;
        EXPECT_GT(f.uncertainty, 0.0);
        EXPECT_EQ((f.flags & PlasmaAnalysis::FewLines) != 0, f.lineCount < 2);
        EXPECT_EQ((f.flags & PlasmaAnalysis::AssumedDensity) != 0, !result.electronDensityCm3.has_value());
        if (result.temperatureFlags & ~unsigned(PlasmaAnalysis::AssumedDensity)) {
            EXPECT_TRUE(f.flags & PlasmaAnalysis::TemperatureUnsure);
        }
    }
    EXPECT_NEAR(total, 1.0, 1e-9);
}

// A small set of unseen samples (an aluminium alloy, a low-alloy steel, a slag, a sample without
// magnesium; 9000-15000 K): no value shown black is wrong, and a black temperature's stated
// uncertainty covers its error.
TEST(PlasmaHonesty, NoWrongValueIsShownBlack)
{
    const Sample samples[] = {
        {"aluminium alloy 9000 K", {{"Al", 90.0}, {"Mg", 5.0}, {"Si", 3.0}, {"Fe", 1.0}, {"Ti", 1.0}}, 9000.0, 5e16},
        {"aluminium alloy 13000 K", {{"Al", 90.0}, {"Mg", 5.0}, {"Si", 3.0}, {"Fe", 1.0}, {"Ti", 1.0}}, 13000.0, 1e17},
        {"low-alloy steel 12000 K", {{"Fe", 97.0}, {"Si", 1.0}, {"Ti", 1.0}, {"Cu", 1.0}}, 12000.0, 1e17},
        {"low-alloy steel 15000 K", {{"Fe", 97.0}, {"Si", 1.0}, {"Ti", 1.0}, {"Cu", 1.0}}, 15000.0, 2e17},
        {"slag 11000 K", {{"Ca", 40.0}, {"Si", 35.0}, {"Mg", 10.0}, {"Al", 10.0}, {"Fe", 5.0}}, 11000.0, 1e17},
        {"sample without magnesium", {{"Fe", 40.0}, {"Si", 25.0}, {"Al", 15.0}, {"Ca", 12.0}, {"Ti", 5.0}, {"Na", 3.0}},
         10000.0, 1e17},
    };
    unsigned seed = 81;
    for (const Sample &sample : samples) {
        SCOPED_TRACE(sample.name);
        const PlasmaAnalysis::Result result = analyseSample(sample, seed++);
        if (result.temperatureK && result.temperatureFlags == 0) {
            const double error = std::fabs(*result.temperatureK - sample.temperatureK);
            EXPECT_LE(error, 0.05 * sample.temperatureK) << *result.temperatureK;
            EXPECT_LE(error, 3.0 * result.temperatureErrorK) << *result.temperatureK << " ± " << result.temperatureErrorK;
        }
        if (result.electronDensityCm3 && result.densityFlags == 0) {
            EXPECT_NEAR(*result.electronDensityCm3, sample.electronDensityCm3, 0.15 * sample.electronDensityCm3);
        }
        for (const PlasmaAnalysis::ElementFraction &f : result.composition)
            if (f.quantified && f.flags == 0) {
                const double truth = truthOf(sample, f.element.toStdString());
                EXPECT_TRUE(fractionRight(truth, f.massFraction))
                    << f.element.toStdString() << " " << f.massFraction << " ± " << f.uncertainty << " (" << f.lineCount
                    << " lines) for " << truth;
            }
    }
}
