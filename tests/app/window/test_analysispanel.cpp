// The analysis strip's plasma table: values shown plainly when they passed every check, grey
// with the reason as tool tip when not, the composition below them, and the matched lines the
// analysis found self-absorbed marked; targets no spectrometer covers listed as such, and the
// range the analysis had.
#include "analysispanel.h"
#include "plasmatext.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTableWidget>

using namespace oradel::analysis;
using namespace oradel::window;

namespace {

QTableWidget *table(AnalysisPanel &panel, const char *name)
{
    return panel.findChild<QTableWidget *>(QString::fromLatin1(name));
}

bool grey(const QTableWidgetItem *item)
{
    return item->foreground().color() == QColor(Qt::gray);
}

struct Strip
{
    QWidget plotArea;
    QWidget *plotHost = new QWidget(&plotArea);
    AnalysisPanel *panel = nullptr;

    Strip()
    {
        plotArea.resize(1200, 700);
        plotHost->setGeometry(0, 0, 1200, 700);
        panel = new AnalysisPanel(&plotArea, plotHost);
    }
};

PlasmaAnalysis::Result measured()
{
    PlasmaAnalysis::Result result;
    result.temperatureK = 11020.0;
    result.temperatureErrorK = 150.0;
    result.temperatureElement = QStringLiteral("Fe, Ca");
    result.electronDensityCm3 = 1.02e17;
    result.electronDensityErrorCm3 = 4e15;
    result.densityStatus = PlasmaAnalysis::DensityStatus::Measured;
    result.mcWhirterMinimumCm3 = 1.5e16;
    result.mcWhirterMet = true;
    result.composition = {{QStringLiteral("Fe"), 0.6, 12, 0.03}, {QStringLiteral("Al"), 0.4, 3, 0.004}};
    PlasmaAnalysis::FoundLine absorbed;
    absorbed.line.element = QStringLiteral("Al");
    absorbed.line.wavelengthNm = 396.152;
    absorbed.selfAbsorbed = true;
    PlasmaAnalysis::FoundLine thin;
    thin.line.element = QStringLiteral("Al");
    thin.line.wavelengthNm = 394.4006;
    result.lines = {thin, absorbed};
    return result;
}

TEST(AnalysisPanelPlasma, ValuesThatPassedAreShownPlainlyWithTheComposition)
{
    Strip strip;
    PeakFinder::PeakInfo a;
    a.matched = true;
    a.element = QStringLiteral("Al");
    a.targetWavelength = 394.40;
    a.wavelength = 394.41;
    PeakFinder::PeakInfo b = a;
    b.targetWavelength = 396.15;
    b.wavelength = 396.16;
    strip.panel->showPeaks({a, b});
    strip.panel->showPlasma(measured());

    QTableWidget *values = table(*strip.panel, "tw_plasma_values");
    ASSERT_EQ(values->rowCount(), 5);
    EXPECT_EQ(values->item(0, 1)->text(), QStringLiteral("11020 ± 150 K（Fe, Ca）"));
    EXPECT_EQ(values->item(1, 1)->text(), QStringLiteral("(1.02 ± 0.04)×10¹⁷ cm⁻³"));
    EXPECT_TRUE(values->item(2, 1)->text().startsWith(QStringLiteral("满足")));
    EXPECT_EQ(values->item(3, 0)->text(), QStringLiteral("Fe 质量分数"));
    EXPECT_EQ(values->item(3, 1)->text(), QStringLiteral("Fe 60 ± 3 % (12 条谱线)"));
    EXPECT_EQ(values->item(4, 1)->text(), QStringLiteral("Al 40.0 ± 0.4 % (3 条谱线)"));
    for (int row = 0; row < values->rowCount(); ++row) {
        EXPECT_FALSE(grey(values->item(row, 1))) << row;
        EXPECT_TRUE(values->item(row, 1)->toolTip().isEmpty()) << row;
    }

    QTableWidget *lines = table(*strip.panel, "tw_matched_lines");
    ASSERT_EQ(lines->rowCount(), 2);
    EXPECT_TRUE(lines->item(0, 5)->text().isEmpty());
    EXPECT_EQ(lines->item(1, 5)->text(), QStringLiteral("自吸收"));
    EXPECT_FALSE(lines->item(1, 5)->toolTip().isEmpty());
}

TEST(AnalysisPanelPlasma, ValuesThatFailedACheckAreGreyWithTheReason)
{
    struct Case
    {
        const char *name;
        PlasmaAnalysis::Result result;
        int greyRow;
        const char *reason;
    };
    PlasmaAnalysis::Result mcWhirter = measured();
    mcWhirter.mcWhirterMet = false;
    mcWhirter.temperatureFlags = mcWhirter.densityFlags = PlasmaAnalysis::McWhirterNotMet;
    PlasmaAnalysis::Result faint = measured();
    faint.electronDensityCm3.reset();
    faint.mcWhirterMet.reset();
    faint.densityStatus = PlasmaAnalysis::DensityStatus::TooFaint;
    faint.temperatureFlags = PlasmaAnalysis::AssumedDensity;
    PlasmaAnalysis::Result uncertain = measured();
    uncertain.temperatureFlags = PlasmaAnalysis::LargeUncertainty;
    PlasmaAnalysis::Result oneLine = measured();
    oneLine.composition[1].flags = PlasmaAnalysis::FewLines;
    PlasmaAnalysis::Result notQuantified = measured();
    notQuantified.composition[1].quantified = false;
    notQuantified.composition[1].flags = PlasmaAnalysis::NotQuantified | PlasmaAnalysis::Interference;
    const Case cases[] = {
        {"McWhirter not met", mcWhirter, 2, "McWhirter"},
        {"density too faint", faint, 1, "不可测"},
        {"temperature uncertain", uncertain, 0, "不确定度"},
        {"an element from one line", oneLine, 4, "一条谱线"},
        {"an element found but not quantified", notQuantified, 4, "未能定量"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Strip strip;
        strip.panel->showPlasma(c.result);
        QTableWidget *values = table(*strip.panel, "tw_plasma_values");
        QTableWidgetItem *item = values->item(c.greyRow, 1);
        EXPECT_TRUE(grey(item));
        EXPECT_TRUE(item->toolTip().contains(QString::fromUtf8(c.reason))) << item->toolTip().toStdString();
    }
    // Without a temperature nothing is computed: every value greyed, no composition rows.
    Strip strip;
    strip.panel->showPlasma(PlasmaAnalysis::Result());
    QTableWidget *values = table(*strip.panel, "tw_plasma_values");
    ASSERT_EQ(values->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(values->item(row, 1)->text(), PlasmaText::NO_VALUE);
        EXPECT_TRUE(grey(values->item(row, 1)));
    }
}

// A target in a range no spectrometer covers is listed as "未覆盖", greyed with the reason,
// whatever the peak finder made of the points around the gap; the plasma values do not touch it.
TEST(AnalysisPanelCoverage, TargetsInAGapAreListedAsNotCoveredAndTheRangeIsNamed)
{
    Strip strip;
    strip.panel->setTargetText(QStringLiteral("Al:394.40,396.15;Na:589.00,589.59"));
    PeakFinder::PeakInfo al;
    al.matched = true;
    al.element = QStringLiteral("Al");
    al.targetWavelength = 394.40;
    al.wavelength = 394.41;
    PeakFinder::PeakInfo na = al;
    na.element = QStringLiteral("Na");
    na.targetWavelength = 589.00;
    na.wavelength = 589.2; // nothing was measured there: such a match cannot stand
    const QVector<Interval> gaps{{420.3, 629.7}};
    strip.panel->showPeaks({al, na}, gaps);
    strip.panel->showPlasma(measured());

    QTableWidget *lines = table(*strip.panel, "tw_matched_lines");
    ASSERT_EQ(lines->rowCount(), 3);
    EXPECT_EQ(lines->item(0, 0)->text(), QStringLiteral("Al"));
    EXPECT_EQ(lines->item(0, 2)->text(), QStringLiteral("394.41"));
    const struct {
        int row;
        const char *target;
    } uncovered[] = {{1, "589.00"}, {2, "589.59"}};
    for (const auto &u : uncovered) {
        SCOPED_TRACE(u.target);
        EXPECT_EQ(lines->item(u.row, 0)->text(), QStringLiteral("Na"));
        EXPECT_EQ(lines->item(u.row, 1)->text(), QString::fromLatin1(u.target));
        EXPECT_EQ(lines->item(u.row, 2)->text(), QStringLiteral("未覆盖"));
        EXPECT_TRUE(grey(lines->item(u.row, 2)));
        EXPECT_TRUE(lines->item(u.row, 2)->toolTip().contains(QStringLiteral("420.3–629.7 nm")))
            << lines->item(u.row, 2)->toolTip().toStdString();
        EXPECT_TRUE(grey(lines->item(u.row, 5)));
    }

    auto *range = strip.panel->findChild<QLabel *>(QStringLiteral("la_analysis_range"));
    ASSERT_NE(range, nullptr);
    strip.panel->showAnalysedRange({{180.0, 420.0}, {630.0, 900.0}}, gaps);
    EXPECT_EQ(range->text(), QStringLiteral("分析范围：180.0–420.0、630.0–900.0 nm（未覆盖 420.3–629.7 nm）"));
    EXPECT_FALSE(range->toolTip().isEmpty());
    // Covered throughout: the range alone, nothing more to warn of.
    strip.panel->showPeaks({al, na}, {});
    EXPECT_EQ(lines->rowCount(), 2);
    strip.panel->showAnalysedRange({{180.0, 900.0}}, {});
    EXPECT_EQ(range->text(), QStringLiteral("分析范围：180.0–900.0 nm"));
    EXPECT_TRUE(range->toolTip().isEmpty());
}

} // namespace
