/*
 * Drives the history window through its own widgets and compares its tables, curves, legend,
 * status text and export boxes with runs stored in a database beforehand. A run selected in the
 * upper table fills the acquisition table, and the rows selected there, together with the
 * raw-spectra tick, decide what is plotted. The helpers read cells and curve data back, so
 * expectations are compared with the stored numbers themselves. Runs are stored before the browser
 * is constructed; rows written later appear only after its refresh button is clicked.
 */
#include "messagebox_answerer.h"
#include "runarchive_fixture.h"
#include "runbrowser.h"
#include "spectrumplot.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QScreen>
#include <QWheelEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSet>
#include <QTableWidget>

#include <qwt_legend.h>
#include <qwt_legend_data.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_text.h>

using namespace oradel::window;

namespace {

// A copy of one plotted curve. It holds values and no pointers into the plot, so it can still be
// compared after a new selection has replaced the curves.
struct Curve
{
    QString title;
    QColor colour;
    std::vector<double> x;
    std::vector<double> y;
    // True only if the curve asks for a legend entry and the legend really holds a widget for it.
    bool inLegend = false;
};

// What the plot draws, read from its curves' data (not from pixels).
QVector<Curve> curvesOf(QwtPlot *plot)
{
    QVector<Curve> curves;
    // Null when the plot has no legend; the curves are then still read, with inLegend false.
    auto *legend = qobject_cast<QwtLegend *>(plot->legend());
    for (QwtPlotItem *item : plot->itemList(QwtPlotItem::Rtti_PlotCurve)) {
        // The Rtti_PlotCurve filter on the list is what makes this cast valid, since plot items
        // are not QObjects and cannot go through qobject_cast.
        auto *plotCurve = static_cast<QwtPlotCurve *>(item);
        Curve curve;
        curve.title = plotCurve->title().text();
        curve.colour = plotCurve->pen().color();
        for (size_t i = 0; i < plotCurve->dataSize(); ++i) {
            curve.x.push_back(plotCurve->sample(static_cast<int>(i)).x());
            curve.y.push_back(plotCurve->sample(static_cast<int>(i)).y());
        }
        // The null test has to come first, because the last operand calls into the legend.
        curve.inLegend = legend && plotCurve->testItemAttribute(QwtPlotItem::Legend)
                         && !legend->legendWidgets(plot->itemToInfo(plotCurve)).isEmpty();
        curves.append(curve);
    }
    return curves;
}

// Reads one column from top to bottom. Each cell must hold an item, because item() returns null
// for a cell that was never filled.
QStringList columnTexts(QTableWidget *table, int column)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << table->item(row, column)->text();
    return texts;
}

// Reads one row from left to right, hidden columns included, with the same need for filled cells
// as columnTexts.
QStringList rowTexts(QTableWidget *table, int row)
{
    QStringList texts;
    for (int column = 0; column < table->columnCount(); ++column)
        texts << table->item(row, column)->text();
    return texts;
}

// Replaces the selection with exactly these rows. They are added through the selection model with
// Select, which keeps the rows already added, and Rows widens each index to the full row. The
// selection is empty for a moment and then grows row by row, so handlers may run on the steps in
// between.
void selectRows(QTableWidget *table, const QVector<int> &rows)
{
    table->clearSelection();
    for (const int row : rows)
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Builds the expected start time in the time zone of the machine running the test, so the
// expectation is not tied to one zone.
QString localTime(const QString &iso)
{
    return QDateTime::fromString(iso, Qt::ISODateWithMs).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Adds the box answerer to the database fixture. As a member it is built after the HistoryTest
// part and destroyed before it, and it is there during the whole test body.
class RunBrowserTest : public HistoryTest
{
public:
    // Records icon, title and text of the boxes that appear, so a test can compare them once the
    // click that raised them has returned. It can also cancel a progress dialog.
    MessageBoxAnswerer answerer;
};

TEST_F(RunBrowserTest, ListsRunsAndPlotsOneOrSeveralAcquisitionsCombinedOrRaw)
{
    StoredRun first = threeAngleRun();
    StoredRun second = oneAngleRun();
    ASSERT_NO_FATAL_FAILURE(storeRun(first));
    ASSERT_NO_FATAL_FAILURE(storeRun(second));

    RunBrowser browser(databasePath());
    browser.show();
    EXPECT_EQ(browser.windowTitle(), QStringLiteral("历史数据"));
    QTableWidget *runs = browser.runTable();
    ASSERT_EQ(runs->rowCount(), 2);
    // The six acquisitions are three angles measured twice each. The start time shown for the run
    // is that of its first acquisition.
    EXPECT_EQ(rowTexts(runs, 0),
              (QStringList{QString::number(first.measureId), localTime(first.acquisitions.first().startedAt),
                           QStringLiteral("2"), QStringLiteral("0"), QStringLiteral("53"), QStringLiteral("1°"),
                           QStringLiteral("0°"), QStringLiteral("-1°, 0°, 1°"), QStringLiteral("6"),
                           first.record.sample, first.record.note}));
    EXPECT_EQ(rowTexts(runs, 1).at(7), QStringLiteral("2.5°"));
    EXPECT_FALSE(browser.exportButton()->isEnabled());

    runs->selectRow(0);
    QTableWidget *acquisitions = browser.acquisitionTable();
    ASSERT_EQ(acquisitions->rowCount(), 6);
    // The rows follow the order of first.acquisitions, angle by angle and then by repeat. The
    // checks below rely on this when they use a row number as an index into that vector.
    EXPECT_EQ(columnTexts(acquisitions, 0), (QStringList{QStringLiteral("-1°"), QStringLiteral("-1°"), QStringLiteral("0°"),
                                                         QStringLiteral("0°"), QStringLiteral("1°"), QStringLiteral("1°")}));
    EXPECT_EQ(columnTexts(acquisitions, 1), (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("1"),
                                                         QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_EQ(acquisitions->item(0, 3)->text(), QStringLiteral("2411001, 2411002, 2411003"));
    EXPECT_EQ(acquisitions->item(1, 5)->text(), QStringLiteral("12035"));
    // Only row 2, the first acquisition at 0°, names spectrometers that reached full scale; the
    // other rows leave the column empty.
    EXPECT_EQ(columnTexts(acquisitions, 8), (QStringList{QString(), QString(), QStringLiteral("饱和：2411001, 2411003"),
                                                         QString(), QString(), QString()}));
    // Choosing a run is enough to enable the export, while the plot stays empty until an
    // acquisition is chosen.
    EXPECT_TRUE(browser.exportButton()->isEnabled());
    EXPECT_TRUE(curvesOf(browser.plot()).isEmpty());

    // One acquisition: its combined spectrum as stored.
    selectRows(acquisitions, {2});
    QVector<Curve> curves = curvesOf(browser.plot());
    ASSERT_EQ(curves.size(), 1);
    // It reached full scale on two spectrometers: the curve says so, as its row does.
    EXPECT_EQ(curves[0].title, QStringLiteral("0° 第1次（饱和）"));
    EXPECT_EQ(curves[0].x, first.acquisitions[2].wavelengths);
    EXPECT_EQ(curves[0].y, first.acquisitions[2].intensities);
    EXPECT_TRUE(curves[0].inLegend);

    // Several: overlaid in distinct colours, each in the legend.
    selectRows(acquisitions, {0, 3, 5});
    curves = curvesOf(browser.plot());
    ASSERT_EQ(curves.size(), 3);
    // A colour used twice would leave the set smaller than the number of curves.
    QSet<QRgb> colours;
    for (int i = 0; i < 3; ++i) {
        // Curves come in row order, so curve 1 belongs to row 3, the second acquisition at 0°.
        // That one did not reach full scale, and its title has no suffix.
        const int row = QVector<int>{0, 3, 5}[i];
        EXPECT_EQ(curves[i].y, first.acquisitions[row].intensities) << i;
        EXPECT_TRUE(curves[i].inLegend) << i;
        colours.insert(curves[i].colour.rgb());
    }
    EXPECT_EQ(colours.size(), 3);
    EXPECT_EQ(curves[1].title, QStringLiteral("0° 第2次"));

    // Raw: each spectrometer's spectrum of each selected acquisition instead.
    selectRows(acquisitions, {1, 4});
    // Ticking the box redraws the current selection at once; the rows are not selected again.
    browser.rawSpectraCheck()->setChecked(true);
    curves = curvesOf(browser.plot());
    ASSERT_EQ(curves.size(), 6);
    colours.clear();
    for (int i = 0; i < 6; ++i) {
        // Two acquisitions with three spectrometers each give six curves, grouped by acquisition.
        // Curve 4, for example, is acquisitions[4] with raw[1], the second spectrometer at 1°.
        const StoredAcquisition &stored = first.acquisitions[i < 3 ? 1 : 4];
        EXPECT_EQ(curves[i].title, (i < 3 ? QStringLiteral("-1° 第2次 ") : QStringLiteral("1° 第1次 ")) + stored.raw[i % 3].serial);
        EXPECT_EQ(curves[i].x, stored.raw[i % 3].wavelengths);
        EXPECT_EQ(curves[i].y, stored.raw[i % 3].intensities);
        EXPECT_TRUE(curves[i].inLegend);
        colours.insert(curves[i].colour.rgb());
    }
    EXPECT_EQ(colours.size(), 6);
    browser.rawSpectraCheck()->setChecked(false);
    EXPECT_EQ(curvesOf(browser.plot()).size(), 2);

    // Another run: its acquisitions replace the list and the plot is cleared.
    runs->selectRow(1);
    EXPECT_EQ(acquisitions->rowCount(), 3);
    EXPECT_TRUE(curvesOf(browser.plot()).isEmpty());
    selectRows(acquisitions, {0});
    // This run was stored without raw spectra, so ticking the box leaves nothing to draw and the
    // status line gives the reason.
    browser.rawSpectraCheck()->setChecked(true);
    EXPECT_TRUE(curvesOf(browser.plot()).isEmpty());
    EXPECT_EQ(browser.statusText(), QStringLiteral("所选采集没有保存原始光谱"));
    // None of the steps above may raise a box, the absent raw spectra included.
    EXPECT_TRUE(answerer.boxes().isEmpty());
}

// The status and the legend say what the plot draws, whatever was drawn before: after another
// run is chosen, after several runs are overlaid, after the selection empties.
TEST_F(RunBrowserTest, SeveralRunsOverlayWithALegendAndTheLabelsSayWhatIsDrawn)
{
    StoredRun first = threeAngleRun();
    StoredRun second = oneAngleRun();
    ASSERT_NO_FATAL_FAILURE(storeRun(first));
    ASSERT_NO_FATAL_FAILURE(storeRun(second));
    RunBrowser browser(databasePath());
    browser.show();
    QTableWidget *runs = browser.runTable();
    QTableWidget *acquisitions = browser.acquisitionTable();
    // Counts legend widgets over all items attached to the plot, not just curves, so an entry for
    // any other kind of item would change the number. The plot must have a legend.
    auto legendEntries = [&browser] {
        int entries = 0;
        auto *legend = qobject_cast<QwtLegend *>(browser.plot()->legend());
        for (QwtPlotItem *item : browser.plot()->itemList())
            entries += legend->legendWidgets(browser.plot()->itemToInfo(item)).size();
        return entries;
    };

    runs->selectRow(0);
    // With no acquisition selected, the status falls back to the number of runs.
    EXPECT_EQ(browser.statusText(), QStringLiteral("共 2 次测量"));
    selectRows(acquisitions, {0, 1});
    EXPECT_EQ(browser.statusText(), QStringLiteral("显示 2 条曲线"));
    EXPECT_EQ(legendEntries(), 2);

    // Another run: nothing of the first stays drawn, listed or counted.
    runs->selectRow(1);
    EXPECT_TRUE(curvesOf(browser.plot()).isEmpty());
    EXPECT_EQ(legendEntries(), 0);
    EXPECT_EQ(browser.statusText(), QStringLiteral("共 2 次测量"));
    // Column 7 holds the run number, which would be the same in each row while a single run is
    // listed.
    EXPECT_TRUE(acquisitions->isColumnHidden(7));

    // Both runs: their acquisitions listed together, each naming its run, overlaid with a legend.
    runs->selectAll();
    // Six acquisitions of the first run come before three of the second, so rows 0 to 5 and 6 to 8
    // belong to them respectively.
    ASSERT_EQ(acquisitions->rowCount(), 9);
    EXPECT_FALSE(acquisitions->isColumnHidden(7));
    EXPECT_EQ(acquisitions->item(0, 7)->text(), QString::number(first.measureId));
    EXPECT_EQ(acquisitions->item(8, 7)->text(), QString::number(second.measureId));
    // Export and report are both disabled while two runs are selected.
    EXPECT_FALSE(browser.exportButton()->isEnabled());
    EXPECT_FALSE(browser.reportButton()->isEnabled());
    // Row 7 is the second run's acquisition 1, since its rows start at 6. With several runs
    // listed, each title starts with the run number, because angle and repeat alone could match in
    // both.
    selectRows(acquisitions, {2, 7});
    const QVector<Curve> curves = curvesOf(browser.plot());
    ASSERT_EQ(curves.size(), 2);
    EXPECT_EQ(curves[0].title, QStringLiteral("测量%1 0° 第1次（饱和）").arg(first.measureId));
    EXPECT_EQ(curves[0].y, first.acquisitions[2].intensities);
    EXPECT_EQ(curves[1].title, QStringLiteral("测量%1 2.5° 第2次").arg(second.measureId));
    EXPECT_EQ(curves[1].y, second.acquisitions[1].intensities);
    EXPECT_NE(curves[0].colour, curves[1].colour);
    EXPECT_TRUE(curves[0].inLegend && curves[1].inLegend);
    EXPECT_EQ(legendEntries(), 2);
    EXPECT_EQ(browser.statusText(), QStringLiteral("显示 2 条曲线"));

    // The readout names the curve nearest the cursor.
    SpectrumPlot *plot = browser.plot();
    // The widest gap among points 5 to 19 is searched so that rounding to whole pixels cannot
    // bring the cursor closer to the other curve.
    size_t apart = 5; // where the two curves lie farthest apart
    for (size_t i = 5; i < 20; ++i)
        if (std::fabs(first.acquisitions[2].intensities[i] - second.acquisitions[1].intensities[i])
            > std::fabs(first.acquisitions[2].intensities[apart] - second.acquisitions[1].intensities[apart]))
            apart = i;
    // Converts the chosen point of the first curve from nanometres and counts to canvas pixels,
    // the form in which cursorText takes its position.
    const QPoint nearFirst(int(plot->transform(QwtPlot::xBottom, first.acquisitions[2].wavelengths[apart])),
                           int(plot->transform(QwtPlot::yLeft, first.acquisitions[2].intensities[apart])));
    // Only the ending is compared, as the text before it depends on the cursor position. The
    // curve's own title stands inside the outer brackets, full-scale suffix included.
    EXPECT_TRUE(plot->cursorText(nearFirst).endsWith(QStringLiteral("（测量%1 0° 第1次（饱和））").arg(first.measureId)))
        << plot->cursorText(nearFirst).toStdString();

    // Nothing selected: nothing drawn, and the status says so no longer.
    acquisitions->clearSelection();
    EXPECT_TRUE(curvesOf(browser.plot()).isEmpty());
    EXPECT_EQ(legendEntries(), 0);
    EXPECT_EQ(browser.statusText(), QStringLiteral("共 2 次测量"));
}

// The browser fits the screen it opens on and its plot behaves as the main plot: the wheel
// away from the operator zooms in about the cursor, a right click goes back, 光谱重置 shows
// every curve again, the intensity axis is in counts.
TEST_F(RunBrowserTest, OpensWithinTheScreenAndItsPlotZoomsAsTheMainPlot)
{
    StoredRun run = threeAngleRun();
    ASSERT_NO_FATAL_FAILURE(storeRun(run));
    RunBrowser browser(databasePath());
    browser.show();
    // The available geometry leaves out space reserved by the desktop, such as a task bar, so the
    // window has to fit in what remains.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.contains(browser.geometry()))
        << browser.geometry().x() << "," << browser.geometry().y() << " " << browser.width() << "x" << browser.height()
        << " on " << screen.width() << "x" << screen.height();
    SpectrumPlot *plot = browser.plot();
    EXPECT_EQ(plot->axisTitle(QwtPlot::yLeft).text(), QStringLiteral("强度 [counts]"));

    browser.runTable()->selectRow(0);
    selectRows(browser.acquisitionTable(), {0, 3});
    // The view before any zooming, against which the zoom and the final reset are measured.
    const Interval whole = plot->wavelengthView();
    // A quarter of the way across, not the middle: a zoom that ignored the cursor and worked about
    // the centre would then move the anchor wavelength.
    const QPoint at(plot->canvas()->width() / 4, plot->canvas()->height() / 2);
    const double anchor = plot->invTransform(QwtPlot::xBottom, at.x());
    // An angle delta of 120 is one notch of an ordinary wheel, and a positive value means turned
    // away from the user.
    QWheelEvent wheel(at, plot->canvas()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(plot->canvas(), &wheel);
    const Interval zoomed = plot->wavelengthView();
    EXPECT_LT(zoomed.hi - zoomed.lo, whole.hi - whole.lo);
    // The wavelength under the cursor must stay put to within one percent of the original width.
    EXPECT_NEAR(plot->invTransform(QwtPlot::xBottom, at.x()), anchor, (whole.hi - whole.lo) / 100);
    // Another acquisition added keeps the view the operator chose.
    selectRows(browser.acquisitionTable(), {0, 3, 4});
    // selectRows clears the selection before adding rows, so the chosen view has to outlast that
    // as well.
    EXPECT_DOUBLE_EQ(plot->wavelengthView().lo, zoomed.lo);
    // True because the wheel step left an earlier view to return to.
    EXPECT_TRUE(plot->zoomBack());
    browser.resetButton()->click();
    EXPECT_DOUBLE_EQ(plot->wavelengthView().lo, whole.lo);
    // A reset leaves no zoom steps behind, so nothing remains to go back to.
    EXPECT_EQ(plot->zoomDepth(), 0);
}

// A run in the old form has neither start time nor angles. The browser says so in the run table
// and tells the angles apart by their order, as group 1 and group 2.
TEST_F(RunBrowserTest, DatabaseFromBeforeOpensAndBrowses)
{
    StoredRun old;
    // Counts on over both groups, 0 to 5, so no two acquisitions are made with the same number.
    int seq = 0;
    for (int angle = 0; angle < 2; ++angle) {
        for (int index = 1; index <= 3; ++index)
            old.acquisitions.append(makeAcquisition(index, 0.0, seq++, {}, false));
    }
    ASSERT_NO_FATAL_FAILURE(storeOldRun(old, 1, 1));

    RunBrowser browser(databasePath());
    ASSERT_EQ(browser.runTable()->rowCount(), 1);
    EXPECT_EQ(browser.runTable()->item(0, 1)->text(), QStringLiteral("未记录"));
    EXPECT_EQ(browser.runTable()->item(0, 7)->text(), QStringLiteral("2 个（角度未记录）"));
    browser.runTable()->selectRow(0);
    // The groups are numbered from 1; the 0.0 passed as the angle must not show up as 0°.
    EXPECT_EQ(columnTexts(browser.acquisitionTable(), 0),
              (QStringList{QStringLiteral("第1组"), QStringLiteral("第1组"), QStringLiteral("第1组"),
                           QStringLiteral("第2组"), QStringLiteral("第2组"), QStringLiteral("第2组")}));
    // Row 4 is past the three rows of the first group, so it is the second repeat of group 2.
    selectRows(browser.acquisitionTable(), {4});
    const QVector<Curve> curves = curvesOf(browser.plot());
    ASSERT_EQ(curves.size(), 1);
    EXPECT_EQ(curves[0].title, QStringLiteral("第2组 第2次"));
    EXPECT_EQ(curves[0].y, old.acquisitions[4].intensities);
    browser.rawSpectraCheck()->setChecked(true);
    EXPECT_TRUE(curvesOf(browser.plot()).isEmpty());
    EXPECT_EQ(browser.statusText(), QStringLiteral("所选采集没有保存原始光谱"));
}

// A database that cannot be opened is reported in the status line, and the window still comes up
// with an empty list.
TEST_F(RunBrowserTest, MissingDatabaseShowsWhyAndListsNothing)
{
    RunBrowser browser(workPath(QStringLiteral("SQL/none.db")));
    EXPECT_EQ(browser.runTable()->rowCount(), 0);
    EXPECT_TRUE(browser.statusText().startsWith(QStringLiteral("无法读取数据库："))) << browser.statusText().toStdString();
    // SQLite by default creates a file when asked to open a path that does not exist; merely
    // browsing must not leave one behind.
    EXPECT_FALSE(QFileInfo::exists(workPath(QStringLiteral("SQL/none.db"))));
    EXPECT_FALSE(browser.exportButton()->isEnabled());
}

// The browser stays open while a run writes: the writer's commits go through without waiting
// (busy time-out 0), and 刷新 shows what they added, keeping the selected run and acquisitions.
TEST_F(RunBrowserTest, OpenBrowserNeverBlocksTheRunAndRefreshShowsItsNewRows)
{
    StoredRun run = threeAngleRun();
    ASSERT_NO_FATAL_FAILURE(storeRun(run));
    // Closed first so that a lock held by the test's own connection cannot be mistaken for one
    // held by the browser.
    closeInspectDb();

    RunBrowser browser(databasePath());
    browser.runTable()->selectRow(0);
    selectRows(browser.acquisitionTable(), {0, 1});
    browser.rawSpectraCheck()->setChecked(true);
    // Two acquisitions with three raw spectra each; the same number must be there after the
    // refreshes.
    ASSERT_EQ(curvesOf(browser.plot()).size(), 6);

    QSqlDatabase writer = openWriter();
    ASSERT_TRUE(writer.isOpen());
    // The transaction stays open over the first refresh, so the browser reads while the writer has
    // uncommitted rows.
    ASSERT_TRUE(writer.transaction());
    QSqlQuery insert(writer);
    ASSERT_TRUE(insert.exec(QStringLiteral("INSERT INTO spectrometer (spectrometer_id, measure_id, measure_index) "
                                           "VALUES (99, %1, 1)")
                                .arg(run.measureId)));
    ASSERT_TRUE(insert.exec(QStringLiteral("INSERT INTO acquisition (spectrometer_id, measure_id, angle) VALUES (99, %1, 2)")
                                .arg(run.measureId)));
    // The uncommitted acquisition must not be counted yet, so the column still says 6. The refresh
    // must also finish its reading: with no busy time-out, a read left open could make the commit
    // below fail at once.
    browser.refreshButton()->click();
    EXPECT_EQ(browser.runTable()->item(0, 8)->text(), QStringLiteral("6"));
    EXPECT_TRUE(writer.commit()) << writer.lastError().text().toStdString();

    // Only now is the new row committed, and the count goes from 6 to 7 with 2° added to the
    // angles.
    browser.refreshButton()->click();
    EXPECT_EQ(browser.runTable()->item(0, 8)->text(), QStringLiteral("7"));
    EXPECT_EQ(browser.runTable()->item(0, 7)->text(), QStringLiteral("-1°, 0°, 1°, 2°"));
    // As many selected cells as there are columns means that exactly one full row is still
    // selected.
    ASSERT_EQ(browser.runTable()->selectedItems().size(), browser.runTable()->columnCount());
    EXPECT_EQ(browser.acquisitionTable()->rowCount(), 7);
    // The new angle is the largest, so its row comes last and the rows already selected keep their
    // places.
    EXPECT_EQ(browser.acquisitionTable()->item(6, 0)->text(), QStringLiteral("2°"));
    // The acquisitions on the plot stay there.
    EXPECT_EQ(curvesOf(browser.plot()).size(), 6);
}

// Takes one browser through the four outcomes of an export in turn: chooser closed, cancelled,
// failed and done. Boxes are cleared between the outcomes, so each comparison sees only its own.
TEST_F(RunBrowserTest, ExportReportsDoneCancelledOrFailedInABox)
{
    StoredRun run = threeAngleRun();
    ASSERT_NO_FATAL_FAILURE(storeRun(run));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("out")));
    // An ordinary file stands where a folder is expected. Creating a folder beneath it fails
    // whatever rights the user has, which a permission setting would not ensure.
    ASSERT_TRUE(writeFile(QStringLiteral("out/a file"), "not a folder"));
    const QString runFolder = workPath(QStringLiteral("out/run_%1").arg(run.measureId));

    RunBrowser browser(databasePath());
    browser.show();
    QString chosen;
    int asked = 0;
    // Stands in for the folder dialog and checks what the browser passes to it. It captures chosen
    // by reference, so each later assignment changes the next answer; the initial empty string
    // acts as a closed dialog.
    browser.setFolderChooser([&](QWidget *parent, const QString &caption, const QString &start) {
        ++asked;
        EXPECT_EQ(parent, &browser);
        EXPECT_EQ(caption, QStringLiteral("选择导出数据的存储目录"));
        EXPECT_EQ(start, QDir::homePath());
        return chosen;
    });
    browser.runTable()->selectRow(0);

    // The operator closes the chooser: nothing happens.
    browser.exportButton()->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(answerer.boxes().isEmpty());

    // Cancelled from the progress dialog: a warning, and no folder.
    chosen = workPath(QStringLiteral("out"));
    answerer.setProgressCancelAt(3);
    browser.exportButton()->click();
    EXPECT_EQ(answerer.cancelledProgressDialogs(), 1);
    EXPECT_EQ(answerer.boxes(), (QVector<AnsweredBox>{{QMessageBox::Warning, QStringLiteral("警告"),
                                                        QStringLiteral("历史数据导出已取消，未保存任何文件！")}}));
    // Cancelling must leave no run folder behind, in line with the warning that nothing was saved.
    EXPECT_FALSE(QFileInfo::exists(runFolder));

    // A target that cannot take a folder: a warning naming why.
    answerer.clear();
    // Switches the cancelling off again, so the next export ends through its own failure.
    answerer.setProgressCancelAt(-1);
    chosen = workPath(QStringLiteral("out/a file"));
    browser.exportButton()->click();
    ASSERT_EQ(answerer.boxes().size(), 1);
    EXPECT_EQ(answerer.boxes()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answerer.boxes()[0].title, QStringLiteral("警告"));
    // Only the beginning is compared, because the reason after it can differ between systems.
    EXPECT_TRUE(answerer.boxes()[0].text.startsWith(QStringLiteral("历史数据导出失败！")))
        << answerer.boxes()[0].text.toStdString();

    // Done: the run's folder with a file per acquisition and run.json.
    answerer.clear();
    chosen = workPath(QStringLiteral("out"));
    browser.exportButton()->click();
    // Seven files are one for each of the six acquisitions plus run.json.
    EXPECT_EQ(answerer.boxes(),
              (QVector<AnsweredBox>{{QMessageBox::Information, QStringLiteral("完成"),
                                     QStringLiteral("历史数据导出完成！共导出了 7 个文件：") + runFolder}}));
    // Counting the files on disk checks the number in the message and would also reveal leftover
    // temporary files.
    EXPECT_EQ(QDir(runFolder).entryList(QDir::Files).size(), 7);
    EXPECT_TRUE(QFileInfo::exists(runFolder + QStringLiteral("/run.json")));
}

} // namespace
