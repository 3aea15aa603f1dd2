// The analysis strip's plasma table: values shown plainly when they passed every check, grey
// with the reason as tool tip when not, the composition below them, and the matched lines the
// analysis found self-absorbed marked.
#include "analysispanel.h"
#include "plasmatext.h"

#include <gtest/gtest.h>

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
    result.composition = {{QStringLiteral("Fe"), 0.6, 12}, {QStringLiteral("Al"), 0.4, 3}};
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
    EXPECT_EQ(values->item(3, 1)->text(), QStringLiteral("60.0 %"));
    EXPECT_EQ(values->item(4, 1)->text(), QStringLiteral("40.0 %"));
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
    const Case cases[] = {
        {"McWhirter not met", mcWhirter, 2, "McWhirter"},
        {"density too faint", faint, 1, "不可测"},
        {"temperature uncertain", uncertain, 0, "不确定度"},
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

} // namespace
