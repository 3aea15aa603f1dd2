// The run browser's angle profile, wavelength x angle map and report on a synthesized stored
// run whose per-angle values are known: a line whose height changes with the angle, plasma
// values with one angle's temperature flagged, a composition, and one misfire.
#include "anglemapview.h"
#include "angleprofileview.h"
#include "messagebox_answerer.h"
#include "plasmastore.h"
#include "runarchive_fixture.h"
#include "runbrowser.h"
#include "spectrumplot.h"

#include <QCheckBox>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_intervalcurve.h>
#include <qwt_symbol.h>
#include <qwt_text.h>

#include <cmath>

using namespace oradel::storage;
using namespace oradel::window;

namespace {

constexpr double kLineNm = 396.15;
const std::vector<double> kAngles = {-1.0, 0.0, 1.0};
// Per angle, the line's height above the baseline and the temperature of each acquisition;
// the third acquisition at 0° is a misfire: a tenth of the light and a temperature far off.
const double kHeights[3][4] = {{900, 1000, 1100, 1000}, {1500, 1600, 160, 1700}, {2000, 2100, 2200, 2300}};
const double kTemperatures[3][4] = {{10000, 10200, 10400, 10200}, {11000, 11100, 5000, 11300}, {12000, 12100, 12200, 12300}};
constexpr int kMisfireAngle = 1;
constexpr int kMisfireIndex = 2;

struct MeanSd
{
    double mean;
    double sd;
};

MeanSd meanSd(const std::vector<double> &values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    const double mean = sum / double(values.size());
    double squares = 0;
    for (double v : values)
        squares += (v - mean) * (v - mean);
    return {mean, std::sqrt(squares / double(values.size() - 1))};
}

// The values of one angle, the misfire left out unless asked for.
std::vector<double> valuesAt(const double (&table)[3][4], int angle, bool withMisfire)
{
    std::vector<double> values;
    for (int i = 0; i < 4; ++i)
        if (withMisfire || angle != kMisfireAngle || i != kMisfireIndex)
            values.push_back(table[angle][i]);
    return values;
}

// A baseline of 100 counts with a narrow line on a 0.05 nm grid (the line's centre on a point).
StoredAcquisition profileAcquisition(int angle, int index, int seq)
{
    StoredAcquisition a = makeAcquisition(index + 1, kAngles[size_t(angle)], seq, {QStringLiteral("2411001")}, false);
    a.wavelengths.clear();
    a.intensities.clear();
    const double light = angle == kMisfireAngle && index == kMisfireIndex ? 0.1 : 1.0;
    const double height = angle == kMisfireAngle && index == kMisfireIndex ? kHeights[angle][index] / light
                                                                            : kHeights[angle][index];
    for (int p = 0; p <= 600; ++p) {
        const double x = 381.15 + 0.05 * p;
        a.wavelengths.push_back(x);
        a.intensities.push_back(light * (100.0 + height * std::exp(-0.5 * std::pow((x - kLineNm) / 0.05, 2))));
    }
    a.temperatureK = kTemperatures[angle][index];
    a.densityCm3 = 1e17 * (1.0 + 0.1 * angle);
    return a;
}

class RunBrowserProfileTest : public HistoryTest
{
public:
    MessageBoxAnswerer answerer;

    // The run, then its analysis rows as the application stores them: the last angle's
    // temperatures flagged, Al and Ca in every acquisition.
    StoredRun storeProfileRun()
    {
        StoredRun run;
        run.collections = 4;
        int seq = 0;
        for (int angle = 0; angle < 3; ++angle)
            for (int index = 0; index < 4; ++index)
                run.acquisitions.append(profileAcquisition(angle, index, seq++));
        run.record.sample = QStringLiteral("铝合金 7075");
        run.record.note = QStringLiteral("抛光后");
        storeRun(run);
        EXPECT_TRUE(PlasmaStore::createTable());
        for (int k = 0; k < run.acquisitions.size(); ++k) {
            const StoredAcquisition &a = run.acquisitions[k];
            PlasmaStore::Row row;
            row.spectrometerId = a.spectrometerId;
            row.measureId = run.measureId;
            row.measureIndex = a.measureIndex;
            row.temperatureK = a.temperatureK;
            row.electronDensityCm3 = a.densityCm3;
            row.temperatureFlags = k / 4 == 2 ? 1u : 0u;
            row.composition = {{QStringLiteral("Al"), 0.6, 3}, {QStringLiteral("Ca"), 0.4, 2}};
            EXPECT_TRUE(PlasmaStore::save(row));
        }
        return run;
    }
};

struct DrawnProfile
{
    QVector<QPointF> means;                  // the line joining the means
    QVector<QwtIntervalSample> bars;         // mean ± sd
    QVector<QPointF> hollow;                 // means drawn hollow
};

// What a profile plot draws for its series `name`, read from the plot's items.
DrawnProfile drawnProfile(QwtPlot *plot, const QString &name)
{
    DrawnProfile drawn;
    for (QwtPlotItem *item : plot->itemList()) {
        if (item->title().text() != name)
            continue;
        if (auto *bars = dynamic_cast<QwtPlotIntervalCurve *>(item)) {
            for (size_t i = 0; i < bars->dataSize(); ++i)
                drawn.bars.append(bars->sample(int(i)));
        } else if (auto *curve = dynamic_cast<QwtPlotCurve *>(item)) {
            QVector<QPointF> points;
            for (size_t i = 0; i < curve->dataSize(); ++i)
                points.append(curve->sample(int(i)));
            if (curve->style() != QwtPlotCurve::NoCurve)
                drawn.means = points;
            else if (curve->symbol() && curve->symbol()->brush().color() == Qt::white)
                drawn.hollow = points;
        }
    }
    return drawn;
}

void expectProfile(const DrawnProfile &drawn, const std::vector<MeanSd> &expected, double tolerance)
{
    ASSERT_EQ(drawn.means.size(), int(expected.size()));
    ASSERT_EQ(drawn.bars.size(), int(expected.size()));
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_DOUBLE_EQ(drawn.means[int(k)].x(), kAngles[k]);
        EXPECT_NEAR(drawn.means[int(k)].y(), expected[k].mean, tolerance) << k;
        EXPECT_DOUBLE_EQ(drawn.bars[int(k)].value, kAngles[k]);
        EXPECT_NEAR(drawn.bars[int(k)].interval.minValue(), expected[k].mean - expected[k].sd, tolerance) << k;
        EXPECT_NEAR(drawn.bars[int(k)].interval.maxValue(), expected[k].mean + expected[k].sd, tolerance) << k;
    }
}

std::vector<MeanSd> expectedProfile(const double (&table)[3][4], bool withMisfire)
{
    std::vector<MeanSd> expected;
    for (int angle = 0; angle < 3; ++angle)
        expected.push_back(meanSd(valuesAt(table, angle, withMisfire)));
    return expected;
}

TEST_F(RunBrowserProfileTest, ProfileTabDrawsMeansWithDeviationsLeavesTheMisfireOutUntilSwitchedBackIn)
{
    const StoredRun run = storeProfileRun();
    RunBrowser browser(databasePath());
    browser.setLineTargets(QStringLiteral("Al:396.15;Ca:393.37"));
    browser.show();
    browser.runTable()->selectRow(0);
    browser.tabs()->setCurrentIndex(1);
    EXPECT_EQ(browser.tabs()->tabText(1), QStringLiteral("角度分布"));
    AngleProfileView *profile = browser.profileView();

    // The lines offered are the targets', all ticked; the intensity is the height above the
    // local baseline.
    ASSERT_EQ(profile->linesList()->count(), 2);
    EXPECT_EQ(profile->linesList()->item(0)->text(), QStringLiteral("Al_396.15"));
    EXPECT_EQ(profile->linesList()->item(1)->checkState(), Qt::Checked);
    EXPECT_EQ(profile->linePlot()->title().text(), QStringLiteral("谱线峰高（局部基线以上）"));

    expectProfile(drawnProfile(profile->temperaturePlot(), QStringLiteral("T")), expectedProfile(kTemperatures, false), 1e-6);
    expectProfile(drawnProfile(profile->linePlot(), QStringLiteral("Al_396.15")), expectedProfile(kHeights, false), 1e-6);
    // The flagged temperatures of the last angle are drawn hollow, and only they.
    EXPECT_EQ(drawnProfile(profile->temperaturePlot(), QStringLiteral("T")).hollow, (QVector<QPointF>{{1.0, meanSd(valuesAt(kTemperatures, 2, false)).mean}}));
    EXPECT_TRUE(drawnProfile(profile->densityPlot(), QStringLiteral("nₑ")).hollow.isEmpty());
    const DrawnProfile aluminium = drawnProfile(profile->fractionPlot(), QStringLiteral("Al"));
    ASSERT_EQ(aluminium.means.size(), 3);
    EXPECT_NEAR(aluminium.means[0].y(), 60.0, 1e-9);
    EXPECT_EQ(aluminium.hollow.size(), 1); // a fraction from a flagged temperature is flagged too

    // The misfire is marked in the acquisition table, and nothing else is.
    QStringList marks;
    for (int row = 0; row < browser.acquisitionTable()->rowCount(); ++row)
        marks << browser.acquisitionTable()->item(row, 8)->text();
    QStringList expectedMarks;
    for (int row = 0; row < 12; ++row)
        expectedMarks << QString();
    expectedMarks[kMisfireAngle * 4 + kMisfireIndex] = QStringLiteral("离群");
    EXPECT_EQ(marks, expectedMarks);
    EXPECT_TRUE(profile->summaryText().contains(QStringLiteral("其中离群 1 次（未计入均值）"))) << profile->summaryText().toStdString();

    // The switch puts it back into the means, and takes it out again.
    profile->outliersCheck()->setChecked(true);
    expectProfile(drawnProfile(profile->temperaturePlot(), QStringLiteral("T")), expectedProfile(kTemperatures, true), 1e-6);
    expectProfile(drawnProfile(profile->linePlot(), QStringLiteral("Al_396.15")), expectedProfile(kHeights, true), 1e-6);
    EXPECT_EQ(profile->rows()[kMisfireAngle].acquisitions, 4);
    profile->outliersCheck()->setChecked(false);
    expectProfile(drawnProfile(profile->temperaturePlot(), QStringLiteral("T")), expectedProfile(kTemperatures, false), 1e-6);

    // A line ticked off leaves the plot; lines written into the field replace the list.
    profile->linesList()->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_TRUE(drawnProfile(profile->linePlot(), QStringLiteral("Al_396.15")).means.isEmpty());
    profile->linesEdit()->setText(QStringLiteral("Al:396.15,394.40"));
    emit profile->linesEdit()->editingFinished();
    ASSERT_EQ(profile->linesList()->count(), 2);
    EXPECT_EQ(profile->linesList()->item(0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(profile->linesList()->item(1)->text(), QStringLiteral("Al_394.40"));
    // Text that lists no line keeps the lines and says so.
    profile->linesEdit()->setText(QStringLiteral("396.15"));
    emit profile->linesEdit()->editingFinished();
    EXPECT_EQ(profile->linesList()->count(), 2);
    EXPECT_TRUE(profile->summaryText().startsWith(QStringLiteral("谱线无法识别"))) << profile->summaryText().toStdString();
    EXPECT_TRUE(answerer.boxes().isEmpty());
    (void)run;
}

TEST_F(RunBrowserProfileTest, ClickingTheMapShowsThatAnglesMeanSpectrum)
{
    storeProfileRun();
    RunBrowser browser(databasePath());
    browser.show();
    browser.runTable()->selectRow(0);
    browser.tabs()->setCurrentIndex(2);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));
    AngleMapView *map = browser.mapView();
    ASSERT_EQ(map->map().angles, kAngles);
    QwtPlot *plot = map->mapPlot();
    plot->replot();

    for (int angle : {2, 0}) {
        const QPoint at(int(plot->transform(QwtPlot::xBottom, 390.0)), int(plot->transform(QwtPlot::yLeft, kAngles[size_t(angle)] + 0.2)));
        QTest::mouseClick(plot->canvas(), Qt::LeftButton, Qt::NoModifier, at);
        ASSERT_EQ(map->shownAngle(), kAngles[size_t(angle)]);
        const QwtPlotItemList curves = map->spectrumPlot()->itemList(QwtPlotItem::Rtti_PlotCurve);
        ASSERT_EQ(curves.size(), 1);
        auto *curve = static_cast<QwtPlotCurve *>(curves.first());
        EXPECT_EQ(curve->title().text(), QStringLiteral("%1° 平均光谱").arg(kAngles[size_t(angle)]));
        // The line's peak in the mean spectrum is the mean height over the baseline.
        const int peak = 300; // 396.15 nm on the grid
        EXPECT_NEAR(curve->sample(peak).x(), kLineNm, 1e-9);
        EXPECT_NEAR(curve->sample(peak).y(), 100.0 + meanSd(valuesAt(kHeights, angle, false)).mean, 1e-6);
    }

    // The misfire is out of the map's mean too, until the profile's switch puts it back.
    map->showAngle(0.0);
    auto meanPeak = [&] {
        auto *curve = static_cast<QwtPlotCurve *>(map->spectrumPlot()->itemList(QwtPlotItem::Rtti_PlotCurve).first());
        return curve->sample(300).y();
    };
    EXPECT_NEAR(meanPeak(), 100.0 + meanSd(valuesAt(kHeights, 1, false)).mean, 1e-6);
    browser.profileView()->outliersCheck()->setChecked(true);
    EXPECT_NEAR(meanPeak(), (3 * 100.0 + 1500 + 1600 + 1700 + 0.1 * (100.0 + 1600)) / 4, 1e-6);

    // A drag pans the map instead of picking; the wheel zooms the wavelengths about the cursor.
    const double before = plot->axisScaleDiv(QwtPlot::xBottom).range();
    const QPointF wheelAt(plot->canvas()->width() / 2, 20);
    QWheelEvent wheel(wheelAt, plot->canvas()->mapToGlobal(wheelAt.toPoint()), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(plot->canvas(), &wheel);
    EXPECT_LT(plot->axisScaleDiv(QwtPlot::xBottom).range(), before);
    EXPECT_TRUE(answerer.boxes().isEmpty());
}

TEST_F(RunBrowserProfileTest, ReportButtonWritesThePdfAndTheProfileOrSaysWhyNot)
{
    const StoredRun run = storeProfileRun();
    StoredRun old;
    for (int index = 1; index <= 3; ++index)
        old.acquisitions.append(makeAcquisition(index, 0.0, index, {}, false));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("out")));
    ASSERT_TRUE(writeFile(QStringLiteral("out/a file"), "not a folder"));

    RunBrowser browser(databasePath());
    browser.setLineTargets(QStringLiteral("Al:396.15"));
    browser.show();
    QString chosen;
    browser.setFolderChooser([&](QWidget *, const QString &caption, const QString &) {
        EXPECT_EQ(caption, QStringLiteral("选择报告的存储目录"));
        return chosen;
    });
    EXPECT_FALSE(browser.reportButton()->isEnabled());
    browser.runTable()->selectRow(0);
    ASSERT_TRUE(browser.reportButton()->isEnabled());

    // Closing the chooser writes nothing.
    browser.reportButton()->click();
    EXPECT_TRUE(answerer.boxes().isEmpty());

    chosen = workPath(QStringLiteral("out/reports"));
    browser.reportButton()->click();
    const QString pdf = chosen + QStringLiteral("/run_%1_report.pdf").arg(run.measureId);
    EXPECT_EQ(answerer.boxes(), (QVector<AnsweredBox>{{QMessageBox::Information, QStringLiteral("完成"),
                                                        QStringLiteral("报告已生成：") + pdf}}));
    QProcess info;
    info.start(QStringLiteral("pdfinfo"), {pdf});
    ASSERT_TRUE(info.waitForFinished(30000));
    EXPECT_EQ(info.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(info.readAllStandardOutput()).contains(QRegularExpression(QStringLiteral("Pages:\\s+3\\n"))));
    // The run's sample and note, as listed in the browser, head the report.
    EXPECT_EQ(browser.runTable()->item(0, 9)->text(), QStringLiteral("铝合金 7075"));
    EXPECT_EQ(browser.runTable()->item(0, 10)->text(), QStringLiteral("抛光后"));
    QProcess text;
    text.start(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
    ASSERT_TRUE(text.waitForFinished(30000));
    const QString pdfText = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(pdfText.contains(QStringLiteral("样品名称：铝合金 7075")) && pdfText.contains(QStringLiteral("备注：抛光后")))
        << pdfText.left(400).toStdString();
    QFile csv(chosen + QStringLiteral("/run_%1_profile.csv").arg(run.measureId));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QStringList csvLines = QString::fromUtf8(csv.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(csvLines.size(), 4);
    EXPECT_TRUE(csvLines[0].startsWith(QStringLiteral("angle_deg,acquisitions,outliers,temperature_k,temperature_sd_k,"
                                                       "electron_density_cm3,electron_density_sd_cm3,Al_396.15_intensity,")));
    EXPECT_TRUE(csvLines[2].startsWith(QStringLiteral("0,4,1,"))) << csvLines[2].toStdString();

    // A folder that cannot be made: a warning naming why.
    answerer.clear();
    chosen = workPath(QStringLiteral("out/a file"));
    browser.reportButton()->click();
    ASSERT_EQ(answerer.boxes().size(), 1);
    EXPECT_EQ(answerer.boxes()[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(answerer.boxes()[0].text.startsWith(QStringLiteral("报告生成失败！"))) << answerer.boxes()[0].text.toStdString();

    // A run stored before angles were recorded has no profile to report.
    closeInspectDb();
    answerer.clear();
    storeOldRun(old, 99, 1000);
    browser.reload();
    browser.runTable()->selectRow(1);
    chosen = workPath(QStringLiteral("out/reports"));
    browser.reportButton()->click();
    ASSERT_EQ(answerer.boxes().size(), 1);
    EXPECT_EQ(answerer.boxes()[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(answerer.boxes()[0].text.contains(QStringLiteral("no recorded angles"))) << answerer.boxes()[0].text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(chosen + QStringLiteral("/run_99_report.pdf")));
}

} // namespace
