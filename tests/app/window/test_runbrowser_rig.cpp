// The history window on a database written by a real run: emulated spectrometers behind real
// libusb, the drive stand-in on a pseudo-terminal, the window running the sweep while the
// browser reads the same file again and again.
#include "angleprofileview.h"
#include "drive_standin.h"
#include "liveprofile.h"
#include "mainwindow.h"
#include "measurementstore.h"
#include "messagebox_answerer.h"
#include "runbrowser.h"
#include "spectrumplot.h"
#include "test_mainwindow_support.h"
#include "usb_rig.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <qwt_plot.h>
#include <qwt_plot_curve.h>

#include <gtest/gtest.h>

#include <memory>

using namespace oradel::storage;
using namespace oradel::window;

using windowtest::child;

namespace {

const AnsweredBox kRunOver{QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("所有转动测量完成")};

struct StoredSpectrum
{
    std::vector<double> wavelengths;
    std::vector<double> intensities;
};

// The run's rows as the window stored them, read on a connection of the test's own.
QVector<StoredSpectrum> storedSpectra(const QString &path)
{
    QVector<StoredSpectrum> spectra;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rig-reader"));
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT wavelength, intensity FROM spectrometer ORDER BY rowid")));
        while (q.next())
            spectra.append({MeasurementStore::decodeDoubles(q.value(0).toByteArray()),
                            MeasurementStore::decodeDoubles(q.value(1).toByteArray())});
    }
    QSqlDatabase::removeDatabase(QStringLiteral("rig-reader"));
    return spectra;
}

using RunBrowserOnRig = windowtest::RigWindowTest;

TEST_F(RunBrowserOnRig, BrowsingDuringASweepLeavesItWholeAndShowsWhatItStored)
{
    usb->addStandardChannels(3);
    openHomedWindow();
    windowtest::setRunParameters(*window, 500, "2", "1°", "-1°", "1°");

    // Open before the run has written anything, and reading all the time it writes: every
    // 100 ms, faster than anyone clicks 刷新 (much faster, and the reads alone would keep the
    // GUI thread busy in a sanitizer build, starving the run of its drive replies).
    RunBrowser browser(RunBrowser::defaultDatabasePath());
    browser.show();
    const auto read = [&] {
        browser.reload();
        if (browser.runTable()->rowCount() == 0)
            return -1;
        browser.runTable()->selectRow(0);
        const int rows = browser.acquisitionTable()->rowCount();
        if (rows > 0)
            browser.acquisitionTable()->selectRow(rows - 1);
        return rows;
    };
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, &browser, [&] { read(); });
    reader.start(100);
    // And right after each row is stored, whatever the sweep's pace: how many reads the timer
    // gets in depends on how fast the sweep goes, these do not.
    constexpr int kRows = 6;
    QVector<int> seenAfterRow(kRows, -2);
    for (int row = 1; row <= kRows; ++row) {
        log.postAfter(QStringLiteral("spectrometer表数据保存成功"), row, &browser,
                      [&, row] { seenAfterRow[row - 1] = read(); });
    }

    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 90000)) << log.lines().join('\n').toStdString();
    reader.stop();
    QCoreApplication::processEvents(); // a read posted after the last row
    EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>{kRunOver});
    for (int row = 1; row <= kRows; ++row)
        EXPECT_GE(seenAfterRow[row - 1], row) << "the browser's read after row " << row << " of the run";
    EXPECT_LT(seenAfterRow[0], kRows) << "the first read saw the run under way, not finished";
    EXPECT_EQ(log.count(QStringLiteral("spectrometer表数据保存成功")), kRows);
    EXPECT_EQ(log.countStartingWith(QStringLiteral("spectrometer表数据保存失败")), 0);
    EXPECT_EQ(log.countStartingWith(QStringLiteral("measure表数据保存失败")), 0);

    const QVector<StoredSpectrum> stored = storedSpectra(RunBrowser::defaultDatabasePath());
    ASSERT_EQ(stored.size(), 6);

    browser.reload();
    ASSERT_EQ(browser.runTable()->rowCount(), 1);
    EXPECT_EQ(browser.runTable()->item(0, 8)->text(), QStringLiteral("6"));
    browser.runTable()->selectRow(0);
    QTableWidget *acquisitions = browser.acquisitionTable();
    ASSERT_EQ(acquisitions->rowCount(), 6);
    // By angle: the drive's angles where the run recorded them, else the angle's number.
    const QStringList angles{QStringLiteral("-1°"), QStringLiteral("0°"), QStringLiteral("1°")};
    for (int row = 0; row < 6; ++row) {
        const QString angle = acquisitions->item(row, 0)->text();
        EXPECT_TRUE(angle == angles[row / 2] || angle == QStringLiteral("第%1组").arg(row / 2 + 1))
            << row << ' ' << angle.toStdString();
        EXPECT_EQ(acquisitions->item(row, 1)->text(), QString::number(row % 2 + 1)) << row;
    }

    // Each acquisition plots as the window stored it.
    acquisitions->clearSelection();
    for (int row = 0; row < 6; ++row) {
        acquisitions->selectionModel()->select(acquisitions->model()->index(row, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    const QwtPlotItemList curves = browser.plot()->itemList(QwtPlotItem::Rtti_PlotCurve);
    ASSERT_EQ(curves.size(), 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto *curve = static_cast<QwtPlotCurve *>(curves[i]);
        ASSERT_EQ(curve->dataSize(), stored[i].wavelengths.size());
        ASSERT_GT(curve->dataSize(), 2u * 2048u);
        for (size_t p = 0; p < curve->dataSize(); p += 97) {
            EXPECT_EQ(curve->sample(static_cast<int>(p)).x(), stored[i].wavelengths[p]);
            EXPECT_EQ(curve->sample(static_cast<int>(p)).y(), stored[i].intensities[p]);
        }
    }
}

// The live profile beside the main plot grows by one angle as each angle of the sweep completes,
// from what the run stored, and ends with every angle and acquisition of the run.
TEST_F(RunBrowserOnRig, LiveProfileGrowsAngleByAngleDuringTheSweep)
{
    usb->addStandardChannels(3);
    openHomedWindow();
    windowtest::setRunParameters(*window, 500, "2", "1°", "-1°", "1°");
    LiveProfileWindow *live = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<LiveProfileWindow *>(top))
            live = found;
    ASSERT_NE(live, nullptr);
    EXPECT_FALSE(live->isVisible());

    // What the profile held each time it was drawn again: angles, and acquisitions in all.
    QVector<QPair<int, int>> seen;
    QObject::connect(live->view(), &AngleProfileView::profileChanged, live, [&] {
        int acquisitions = 0;
        for (const auto &row : live->view()->rows())
            acquisitions += row.acquisitions;
        seen.append({int(live->view()->rows().size()), acquisitions});
    });

    click("but_start_measurement");
    EXPECT_TRUE(live->isVisible());
    ASSERT_TRUE(answerer->waitForBoxes(1, 90000)) << log.lines().join('\n').toStdString();
    EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>{kRunOver});

    // Empty at the start, then each angle whole as the tube leaves it, and all three at the end.
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.first(), qMakePair(0, 0));
    EXPECT_TRUE(seen.contains(qMakePair(1, 2))) << seen.size();
    EXPECT_TRUE(seen.contains(qMakePair(2, 4))) << seen.size();
    EXPECT_EQ(seen.last(), qMakePair(3, 6));
    for (int i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i].second, seen[i - 1].second) << i;
    const std::vector<oradel::analysis::AngleProfileRow> &rows = live->view()->rows();
    ASSERT_EQ(rows.size(), 3u);
    for (size_t k = 0; k < rows.size(); ++k)
        EXPECT_EQ(rows[k].acquisitions, 2) << k;
    EXPECT_EQ(live->measureId(), 1);
}

} // namespace
