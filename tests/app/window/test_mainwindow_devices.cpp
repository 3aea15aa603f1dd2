// Spectrometers that go away and come back, as the window shows and handles them: a device
// unplugged mid-run turns its status red and ends the run at once with a box naming it; the
// re-detection button finds a device plugged in again without a restart.
#include "test_mainwindow_stop_fixture.h"

#include "coverage.h"
#include "spectrumplot.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <QImage>
#include <QTableWidget>

#include <qwt_plot.h>
#include <qwt_plot_curve.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace runtest;

QString statusText(QWidget &window) { return child<QLabel>(window, "la_spectrometer")->text(); }
bool statusRed(QWidget &window) { return child<QLabel>(window, "la_spectrometer")->styleSheet().contains("red"); }

TEST_F(RunFixture, AnUnpluggedSpectrometerEndsTheRunAtOnceAndStaysRedUntilItIsDetectedAgain)
{
    addDevices(2);
    openHomedWindow();
    EXPECT_EQ(statusText(*window), QString::fromUtf8("连接成功"));
    setRunParameters(*window, 500, "100", "0", "0", "0");
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kRowStored) >= 2; }, 20000)) << logText().toStdString();

    const auto unpluggedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(usb->unplug(1, 3)); // the second spectrometer, 2411002
    ASSERT_TRUE(answerer->waitForBoxes(1, 20000)) << logText().toStdString();
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - unpluggedAt).count();
    const AnsweredBox box = answerer->boxes().first();
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.text, QString::fromUtf8("光谱仪2411002连接已断开，测量已停止"));
    // The watchdog would have waited for the driver's time-out and two retries first.
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("重新开始本次采集，重试次数：")), 0) << seconds << " s";
    EXPECT_TRUE(idle());
    EXPECT_EQ(statusText(*window), QString::fromUtf8("连接失败"));
    EXPECT_TRUE(statusRed(*window));
    EXPECT_EQ(csvFiles().size(), 1);
    // The system's notice came during the run: the re-detection is offered once it ended.
    EXPECT_TRUE(windowtest::waitUntil([&] { return button("but_redetect")->property("offered").toBool(); }, 10000));

    // Plugged in again: the re-detection finds both, and the status turns green.
    usb->addDevice(oradel::sim::standardChannelConfigs(2)[1], 1, 3);
    click("but_redetect");
    EXPECT_EQ(log.count(QString::fromUtf8("检测到设备： 2")), 2) << logText().toStdString();
    EXPECT_EQ(statusText(*window), QString::fromUtf8("连接成功"));
    EXPECT_FALSE(statusRed(*window));

    // And a run goes through on both again.
    answerer->clear();
    setRunParameters(*window, 500, "1", "0", "0", "0");
    const int stored = log.count(kRowStored);
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 30000)) << logText().toStdString();
    EXPECT_EQ(answerer->boxes().first().text.section(QLatin1Char('\n'), 0, 0), kAllDone);
    EXPECT_EQ(log.count(kRowStored), stored + 1);
}

// The system's notices while nothing runs: a spectrometer pulled out turns the status red at
// once, and the re-detection button offers itself until it is pressed.
TEST_F(RunFixture, APlugNoticeWhileIdleTurnsTheStatusAndOffersTheRedetection)
{
    addDevices(2);
    openHomedWindow();
    QPushButton *redetect = button("but_redetect");
    EXPECT_FALSE(redetect->property("offered").toBool());

    ASSERT_TRUE(usb->unplug(1, 3));
    ASSERT_TRUE(windowtest::waitUntil([&] { return redetect->property("offered").toBool(); }, 10000))
        << logText().toStdString();
    EXPECT_EQ(log.count(QString::fromUtf8("检测到光谱仪拔出")), 1);
    EXPECT_EQ(statusText(*window), QString::fromUtf8("连接失败"));
    EXPECT_TRUE(statusRed(*window));
    EXPECT_TRUE(redetect->isEnabled());
    EXPECT_FALSE(redetect->toolTip().isEmpty());

    usb->addDevice(oradel::sim::standardChannelConfigs(2)[1], 1, 3);
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(QString::fromUtf8("检测到光谱仪接入")) == 1; }, 10000))
        << logText().toStdString();
    EXPECT_TRUE(answerer->boxes().isEmpty()) << "the offer takes no box";
    click("but_redetect");
    EXPECT_EQ(log.count(QString::fromUtf8("检测到设备： 2")), 2) << logText().toStdString();
    EXPECT_EQ(statusText(*window), QString::fromUtf8("连接成功"));
    EXPECT_FALSE(redetect->property("offered").toBool());
    EXPECT_TRUE(redetect->toolTip().isEmpty());
}

// What the re-detection button shows while the detection holds the event loop: disabled, with
// its busy text, under the wait cursor.
class BusyWatch : public QObject
{
public:
    bool seen = false;
    QString text;
    bool waitCursor = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *button = qobject_cast<QPushButton *>(watched);
        if (button && event->type() == QEvent::Paint && !button->isEnabled()) {
            seen = true;
            text = button->text();
            waitCursor = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        }
        return false;
    }
};

// Two of the three spectrometers after a re-detection: the status is amber and names the missing
// one, a run asks first, the range nobody covers stays undrawn and its targets say so.
TEST_F(RunFixture, ARedetectionWithOneSpectrometerMissingShowsAmberLeavesTheGapUndrawnAndMarksItsTargets)
{
    addDevices(3);
    openHomedWindow();
    EXPECT_EQ(statusText(*window), QString::fromUtf8("连接成功"));
    ASSERT_TRUE(usb->unplug(1, 3)); // 2411002, 400-650 nm
    ASSERT_TRUE(windowtest::waitUntil([&] { return button("but_redetect")->property("offered").toBool(); }, 10000));

    BusyWatch busy;
    button("but_redetect")->installEventFilter(&busy);
    click("but_redetect");
    EXPECT_TRUE(busy.seen);
    EXPECT_EQ(busy.text, QString::fromUtf8("正在检测…"));
    EXPECT_TRUE(busy.waitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(button("but_redetect")->isEnabled());
    EXPECT_EQ(button("but_redetect")->text(), QString::fromUtf8("重新检测"));
    EXPECT_EQ(progress(), QString::fromUtf8("重新检测完成：2 台光谱仪，未连接 2411002"));

    auto *status = child<QLabel>(*window, "la_spectrometer");
    EXPECT_EQ(status->text(), QString::fromUtf8("部分连接 2/3"));
    EXPECT_FALSE(statusRed(*window));
    EXPECT_FALSE(status->styleSheet().contains("green"));
    EXPECT_TRUE(status->toolTip().contains("2411002")) << status->toolTip().toStdString();

    auto *targets = child<QLineEdit>(*window, "le_peak_targets");
    targets->setText("Al:394.40,396.15;Na:589.00");
    emit targets->editingFinished();
    auto *plot = window->findChild<oradel::window::SpectrumPlot *>();
    ASSERT_NE(plot, nullptr);
    const QVector<oradel::window::Interval> gaps = plot->gaps();
    ASSERT_EQ(gaps.size(), 1);
    EXPECT_NEAR(gaps[0].lo, 420, 0.5);
    EXPECT_NEAR(gaps[0].hi, 630, 0.5);

    // Asked first; the default answer keeps the run from starting and the plot as it was.
    windowtest::drawSpectrum(*window, {300, 400, 700}, {10, 20, 30});
    setRunParameters(*window, 53, "1", "0", "0", "0");
    click("but_start_measurement");
    ASSERT_EQ(answerer->boxes().size(), 1);
    const AnsweredBox question = answerer->boxes().first();
    EXPECT_EQ(question.icon, QMessageBox::Question);
    EXPECT_TRUE(question.text.contains("2411002")) << question.text.toStdString();
    EXPECT_TRUE(question.text.contains(oradel::window::rangesText(gaps))) << question.text.toStdString();
    EXPECT_EQ(log.count(QString::fromUtf8("缺少光谱仪，测量未开始")), 1);
    EXPECT_EQ(log.count(QString::fromUtf8("保存基本数据到数据库")), 0);
    EXPECT_EQ(plot->itemList(QwtPlotItem::Rtti_PlotCurve).size(), 1);

    answerer->clear();
    answerer->setPreferredButton(QMessageBox::Yes);
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(2, 60000)) << logText().toStdString();
    EXPECT_EQ(answerer->boxes()[1].text.section(QLatin1Char('\n'), 0, 0), kAllDone);

    // No point of the curve lies in the gap, and no line crosses it, painted aside or on the
    // canvas (a zoom paints it there).
    const QwtPlotItemList curves = plot->itemList(QwtPlotItem::Rtti_PlotCurve);
    ASSERT_EQ(curves.size(), 1);
    const auto *curve = static_cast<QwtPlotCurve *>(curves.first());
    for (size_t i = 0; i < curve->dataSize(); ++i)
        ASSERT_FALSE(curve->sample(static_cast<int>(i)).x() > gaps[0].lo && curve->sample(static_cast<int>(i)).x() < gaps[0].hi);
    const auto redColumns = [&](double from, double to) {
        const QImage image = plot->canvas()->grab().toImage();
        int red = 0;
        const int x0 = qRound(plot->transform(QwtPlot::xBottom, from));
        const int x1 = qRound(plot->transform(QwtPlot::xBottom, to));
        for (int x = std::max(0, x0); x <= std::min(image.width() - 1, x1); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 150 && c.green() < 110 && c.blue() < 110) {
                    ++red;
                    break;
                }
            }
        }
        return red;
    };
    for (const char *step : {"as drawn", "zoomed"}) {
        SCOPED_TRACE(step);
        if (std::string(step) == "zoomed")
            click("but_spectral_amplification");
        EXPECT_EQ(redColumns(gaps[0].lo + 2, gaps[0].hi - 2), 0);
        EXPECT_GT(redColumns(plot->wavelengthView().lo, gaps[0].lo - 2), 20);
        EXPECT_GT(redColumns(gaps[0].hi + 2, plot->wavelengthView().hi), 20);
    }

    // The line table lists the sodium line as not covered; the analysis names its range.
    auto *table = child<QTableWidget>(*window, "tw_matched_lines");
    const auto uncoveredRow = [&] {
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, 0)->text() == "Na" && table->item(row, 2)->text() == QString::fromUtf8("未覆盖"))
                return row;
        return -1;
    };
    ASSERT_TRUE(windowtest::waitUntil([&] { return uncoveredRow() >= 0; }, 30000));
    EXPECT_EQ(table->item(uncoveredRow(), 1)->text(), "589.00");
    const QString range = child<QLabel>(*window, "la_analysis_range")->text();
    EXPECT_TRUE(range.contains(QString::fromUtf8("未覆盖 ") + oradel::window::rangesText(gaps))) << range.toStdString();

    // Back with all three: green, nothing left out.
    usb->addDevice(oradel::sim::standardChannelConfigs(3)[1], 1, 3);
    click("but_redetect");
    EXPECT_EQ(statusText(*window), QString::fromUtf8("连接成功"));
    EXPECT_TRUE(plot->gaps().isEmpty());
    EXPECT_EQ(progress(), QString::fromUtf8("重新检测完成：3 台光谱仪"));
}

TEST_F(RunFixture, TheRedetectionButtonIsLockedDuringARun)
{
    addDevices(1);
    openHomedWindow();
    EXPECT_TRUE(button("but_redetect")->isEnabled());
    setRunParameters(*window, 500, "100", "0", "0", "0");
    click("but_start_measurement");
    EXPECT_FALSE(button("but_redetect")->isEnabled());
    click("but_stop_measurement");
    EXPECT_TRUE(button("but_redetect")->isEnabled());
}

} // namespace

namespace {

using namespace runtest;

const QString kProcessed = QString::fromUtf8("接收到处理后的数据，数据长度：");

// Rows in every table of the window's database (0 when there is none), on a connection of the
// test's own.
int rowsInAnyTable(const QString &workdir)
{
    const QString path = workdir + "/SQL/1208_02_duvadar.db";
    if (!QFileInfo::exists(path))
        return 0;
    int rows = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "any-table-reader");
        db.setDatabaseName(path);
        if (!db.open())
            return -1;
        QSqlQuery tables(db);
        if (!tables.exec("SELECT name FROM sqlite_master WHERE type = 'table'"))
            return -1;
        QStringList names;
        while (tables.next())
            names << tables.value(0).toString();
        for (const QString &name : names) {
            QSqlQuery count(db);
            if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM \"%1\"").arg(name)) || !count.next())
                return -1;
            rows += count.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase("any-table-reader");
    return rows;
}

TEST_F(RunFixture, TheLiveViewPlotsSpectrumAfterSpectrumStoresNothingAndStopEndsItAtOnce)
{
    addDevices(2);
    openHomedWindow();
    child<QSpinBox>(*window, "sb_duration_integral")->setValue(1);
    click("but_live_view");
    EXPECT_TRUE(button("but_live_view")->isChecked());
    EXPECT_FALSE(button("but_start_measurement")->isEnabled());
    EXPECT_FALSE(button("but_redetect")->isEnabled());
    EXPECT_TRUE(button("but_stop_measurement")->isEnabled());
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.countStartingWith(kProcessed) >= 5; }, 30000))
        << logText().toStdString();
    EXPECT_TRUE(progress().startsWith(QString::fromUtf8("连续采集中"))) << progress().toStdString();
    ASSERT_NE(window->findChild<QwtPlot *>(), nullptr);

    click("but_stop_measurement");
    EXPECT_TRUE(idle());
    EXPECT_FALSE(button("but_live_view")->isChecked());
    const int shown = log.countStartingWith(kProcessed);
    ASSERT_TRUE(responsive());
    EXPECT_EQ(log.countStartingWith(kProcessed), shown);
    // Nothing of it reached the database, the CSV folder or the drive.
    EXPECT_EQ(log.count(QString::fromUtf8("保存基本数据到数据库")), 0);
    EXPECT_EQ(log.count(QString::fromUtf8("保存光谱数据到数据库")), 0);
    EXPECT_TRUE(csvFiles().isEmpty());
    EXPECT_TRUE(drive->state().moves.empty());
    EXPECT_TRUE(answerer->boxes().isEmpty());

    // Its own button ends it as well, and closing the window ends it without asking.
    click("but_live_view");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.countStartingWith(kProcessed) > shown; }, 30000));
    click("but_live_view");
    EXPECT_TRUE(idle());
    click("but_live_view");
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(answerer->boxes().isEmpty());
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("连续采集已停止")), 3);
    // Not a row of any kind (spectra, raw spectra, plasma values of the frames' analyses), also
    // once the window is gone and what it still held was written.
    window.reset();
    EXPECT_EQ(rowsInAnyTable(workdir.path()), 0);
}

// The highest point of the drawn spectrum's curve ("当前光谱"); -1 without one.
double drawnMaximum(QWidget &window)
{
    auto *plot = window.findChild<QwtPlot *>();
    if (!plot)
        return -1;
    for (QwtPlotItem *item : plot->itemList(QwtPlotItem::Rtti_PlotCurve)) {
        auto *curve = static_cast<QwtPlotCurve *>(item);
        if (curve->title().text() != QString::fromUtf8("当前光谱"))
            continue;
        double highest = -1;
        for (size_t i = 0; i < curve->dataSize(); ++i)
            highest = std::max(highest, curve->sample(i).y());
        return highest;
    }
    return -1;
}

// Aligning the optics, the operator tries another integration time: the live view goes on
// drawing, the devices take the new time in the series they run (no stop, no preparation
// again), and the frames drawn from then on were taken with it.
TEST_F(RunFixture, TheLiveViewKeepsDrawingWhileTheIntegrationTimeChanges)
{
    const auto models = addDevices(2);
    openHomedWindow();
    auto *integration = child<QSpinBox>(*window, "sb_duration_integral");
    integration->setValue(53);
    click("but_live_view");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.countStartingWith(kProcessed) >= 3; }, 30000))
        << logText().toStdString();
    EXPECT_TRUE(integration->isEnabled()) << "the live view takes a new integration time";
    const double before = drawnMaximum(*window);
    ASSERT_GT(before, 0);
    std::vector<uint64_t> prepared;
    for (const auto &model : models)
        prepared.push_back(model->commandCount(oradel::sim::cmd::STAND_BY));

    integration->setValue(106);
    ASSERT_TRUE(windowtest::waitUntil(
        [&] {
            return std::all_of(models.begin(), models.end(),
                               [](const auto &model) { return model->settings().exposureUs == 106u; });
        },
        20000))
        << logText().toStdString();
    // A cycle under way at the change may still end with the old time; the frames after it may not.
    const int framesAtChange = log.countStartingWith(kProcessed);
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.countStartingWith(kProcessed) >= framesAtChange + 3; }, 30000))
        << logText().toStdString();
    const double after = drawnMaximum(*window);
    EXPECT_NEAR(after / before, 2.0, 0.4) << before << " -> " << after;
    EXPECT_EQ(log.count(QString::fromUtf8("连续采集积分时间更改为： 106")), 1) << logText().toStdString();
    for (size_t i = 0; i < models.size(); ++i)
        EXPECT_EQ(models[i]->commandCount(oradel::sim::cmd::STAND_BY), prepared[i]) << "device " << i;
    EXPECT_TRUE(progress().startsWith(QString::fromUtf8("连续采集中"))) << progress().toStdString();

    click("but_live_view");
    EXPECT_TRUE(idle());
    EXPECT_TRUE(integration->isEnabled());
    EXPECT_TRUE(answerer->boxes().isEmpty());
}

} // namespace

namespace {

using namespace runtest;

int rawRows(const QString &workdir)
{
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw-reader");
    int rows = -1;
    {
        db.setDatabaseName(workdir + "/SQL/1208_02_duvadar.db");
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec("SELECT COUNT(*) FROM raw_spectrum") && q.next())
                rows = q.value(0).toInt();
        }
        db.close();
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("raw-reader");
    return rows;
}

TEST_F(RunFixture, RawSpectraAreStoredUnlessSwitchedOffAndTheStatusNamesWhichDeviceIsCalibrated)
{
    addDevices(2);
    // A calibration table of one value per pixel for the first spectrometer only.
    ASSERT_TRUE(workdir.dir().mkpath("wavelength_calibrated_files"));
    QFile calibration(workdir.path() + "/wavelength_calibrated_files/wavelength_calibrated_2411001.txt");
    ASSERT_TRUE(calibration.open(QIODevice::WriteOnly | QIODevice::Text));
    for (int p = 0; p < 2048; ++p)
        calibration.write(QByteArray::number(180.0 + 0.117 * p, 'f', 4) + "\n");
    calibration.close();
    openHomedWindow();
    const QString tip = child<QLabel>(*window, "la_spectrometer")->toolTip();
    EXPECT_TRUE(tip.contains(QString::fromUtf8("2411001：已校准"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QString::fromUtf8("2411002：未校准（无校准文件）"))) << tip.toStdString();

    auto *rawBox = child<QCheckBox>(*window, "cb_store_raw_spectra");
    ASSERT_NE(rawBox, nullptr);
    EXPECT_TRUE(rawBox->isChecked());
    setRunParameters(*window, 500, "2", "0", "0", "0");
    click("but_start_measurement");
    EXPECT_FALSE(rawBox->isEnabled());
    ASSERT_TRUE(answerer->waitForBoxes(1, 30000)) << logText().toStdString();
    EXPECT_EQ(rawRows(workdir.path()), 4); // two acquisitions of two spectrometers

    rawBox->setChecked(false);
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(2, 30000)) << logText().toStdString();
    EXPECT_EQ(spectrumRows(), 4);
    EXPECT_EQ(rawRows(workdir.path()), 4);
}

} // namespace

namespace {

using namespace runtest;

TEST_F(RunFixture, EachAcquisitionRecordsTheAngleAndPositionTheDriveWasSentToAndItsTimes)
{
    addDevices(2);
    openHomedWindow();
    setRunParameters(*window, 500, "2", "0.7", "-1", "0");
    const QDateTime before = QDateTime::currentDateTimeUtc();
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    ASSERT_EQ(drive->state().moves, std::vector<int32_t>({140, 147, 150}));

    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "record-reader");
    {
        db.setDatabaseName(workdir.path() + "/SQL/1208_02_duvadar.db");
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("SELECT a.angle, a.position, a.started_at, a.finished_at, a.integration_time, a.serials, "
                           "s.measure_index FROM acquisition a JOIN spectrometer s USING (spectrometer_id) "
                           "ORDER BY a.spectrometer_id"));
        const std::vector<std::pair<double, int>> expected = {{-1, 140}, {-1, 140}, {-0.3, 147},
                                                              {-0.3, 147}, {0, 150}, {0, 150}};
        QDateTime previous = before.addMSecs(-1);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_TRUE(q.next()) << i;
            EXPECT_NEAR(q.value(0).toDouble(), expected[i].first, 1e-9) << i;
            EXPECT_EQ(q.value(1).toInt(), expected[i].second) << i;
            const QDateTime started = QDateTime::fromString(q.value(2).toString(), Qt::ISODateWithMs);
            const QDateTime finished = QDateTime::fromString(q.value(3).toString(), Qt::ISODateWithMs);
            EXPECT_TRUE(q.value(2).toString().endsWith('Z')) << q.value(2).toString().toStdString();
            EXPECT_GE(started, previous) << i;
            EXPECT_GE(finished, started) << i;
            previous = finished;
            EXPECT_EQ(q.value(4).toInt(), 500);
            QStringList serials = q.value(5).toString().split(',');
            serials.sort();
            EXPECT_EQ(serials, QStringList({"2411001", "2411002"}));
            EXPECT_EQ(q.value(6).toInt(), static_cast<int>(i % 2) + 1);
        }
        EXPECT_FALSE(q.next());
        // The raw spectra are the devices' own: each within its own range and pixel count.
        ASSERT_TRUE(q.exec("SELECT serial, length(wavelength) / 8, length(intensity) / 8 FROM raw_spectrum "
                           "WHERE spectrometer_id = 1 ORDER BY serial"));
        for (const char *serial : {"2411001", "2411002"}) {
            ASSERT_TRUE(q.next());
            EXPECT_EQ(q.value(0).toString(), serial);
            EXPECT_EQ(q.value(1).toInt(), 2048);
            EXPECT_EQ(q.value(2).toInt(), 2048);
        }
        db.close();
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("record-reader");
}

} // namespace
