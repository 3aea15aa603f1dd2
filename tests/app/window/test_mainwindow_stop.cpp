// The stop button, the start button's lock while a run goes, and the progress display.
#include "test_mainwindow_stop_fixture.h"

using namespace oradel::run;
using namespace oradel::window;

namespace {

using namespace runtest;

TEST_F(RunFixture, StopEndsTheRunAtOnceKeepsStoredRowsAndExportsTheAngleInProgress)
{
    addDevices(1);
    openHomedWindow();
    EXPECT_TRUE(idle());
    EXPECT_EQ(button("but_stop_measurement")->text(), QString::fromUtf8("停止测量"));
    EXPECT_EQ(button("but_stop_measurement")->geometry(), QRect(140, 710, 111, 41));
    EXPECT_FALSE(button("but_stop_measurement")->geometry().intersects(button("but_start_measurement")->geometry()));

    setRunParameters(*window, 500, "100", "0", "0", "0");
    click("but_start_measurement");
    EXPECT_FALSE(button("but_start_measurement")->isEnabled());
    EXPECT_TRUE(button("but_stop_measurement")->isEnabled());
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kRowStored) >= 2; }, 20000)) << logText().toStdString();
    EXPECT_TRUE(progress().contains(QString::fromUtf8("角度 1/1（0°）"))) << progress().toStdString();

    EXPECT_FALSE(button("but_dark_background")->isEnabled());
    click("but_stop_measurement");
    EXPECT_TRUE(idle());
    EXPECT_TRUE(button("but_dark_background")->isEnabled());
    EXPECT_EQ(log.count(QString::fromUtf8("测量已停止")), 1);
    EXPECT_EQ(csvFiles().size(), 1);
    const int stored = log.count(kRowStored);
    // Nothing arrives after the stop: a late spectrum would add a row.
    ASSERT_TRUE(responsive());
    EXPECT_EQ(log.count(kRowStored), stored);
    EXPECT_EQ(spectrumRows(), stored);
    EXPECT_TRUE(answerer->boxes().isEmpty());

    // A stop while the tube is still moving: nothing was taken at the new angle, so no file, and
    // the late confirmation starts no acquisition.
    click("but_start_measurement");
    click("but_stop_measurement");
    EXPECT_TRUE(idle());
    ASSERT_TRUE(windowtest::waitUntil(
        [&] { return log.count(QString::fromUtf8("没有等待定位的测量，不开始采集")) == 1; }, 10000));
    EXPECT_TRUE(idle());
    EXPECT_EQ(csvFiles().size(), 1);
    EXPECT_EQ(log.count(kRowStored), stored);
}

TEST_F(RunFixture, ProgressFollowsAnglesAndAcquisitionsAndClearsAtTheEnd)
{
    addDevices(1);
    openHomedWindow();
    setRunParameters(*window, 500, "2", "1", "-1", "1");
    // What the strip says once each acquisition has started: queued, so it runs after the
    // start's own update and before any spectrum of that acquisition comes back.
    QStringList atStart;
    QObject::connect(window->runController(), &RunController::acquisitionStarted, window.get(),
                     [&] { atStart << progress(); }, Qt::QueuedConnection);
    click("but_start_measurement");
    QStringList seen;
    ASSERT_TRUE(windowtest::waitUntil(
        [&] {
            if (!seen.contains(progress()) && !progress().isEmpty())
                seen << progress();
            // A second start press while the run goes is refused.
            if (!button("but_start_measurement")->isEnabled())
                window->on_but_start_measurement_clicked();
            return !answerer->boxes().isEmpty();
        },
        60000))
        << logText().toStdString();
    EXPECT_EQ(answerer->boxes().first().text.section(QLatin1Char('\n'), 0, 0), kAllDone);
    EXPECT_EQ(log.count(QString::fromUtf8("measure表数据保存成功")), 1);
    EXPECT_EQ(log.count(kRowStored), 6);
    EXPECT_TRUE(idle());
    // The last acquisition of every angle is shown; the ones in between may pass unsampled.
    for (const char *text : {"测量进度：角度 1/3（-1°），采集 2/2", "测量进度：角度 2/3（0°），采集 2/2",
                             "测量进度：角度 3/3（1°），采集 2/2"})
        EXPECT_TRUE(seen.contains(QString::fromUtf8(text))) << text << "\n" << seen.join('\n').toStdString();
    // While the j-th acquisition of an angle is taken, the strip says j, not the j-1 done.
    QStringList expectedAtStart;
    const char *angles[] = {"1/3（-1°）", "2/3（0°）", "3/3（1°）"};
    for (const char *angle : angles)
        for (int j = 1; j <= 2; ++j)
            expectedAtStart << QString::fromUtf8("测量进度：角度 %1，采集 %2/2").arg(QString::fromUtf8(angle)).arg(j);
    EXPECT_EQ(atStart, expectedAtStart);
}

TEST_F(RunFixture, ARunWithoutSpectrometerEndsWithABoxInsteadOfPollingForEver)
{
    openHomedWindow();
    setRunParameters(*window, 500, "1", "0", "0", "0");
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 15000)) << logText().toStdString();
    EXPECT_EQ(answerer->boxes(), QVector<AnsweredBox>({{QMessageBox::Warning, QString::fromUtf8("警告"),
                                                        QString::fromUtf8("未检测到光谱仪，测量已停止")}}));
    EXPECT_EQ(log.count(QString::fromUtf8("开启测量失败,设备故障，请重启本程序")), 1);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(responsive());
}

} // namespace
