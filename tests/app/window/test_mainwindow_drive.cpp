// The window's probe tube chains against the drive stand-in on a pseudo-terminal: homing and
// speeds at start-up, positioning for a measurement, lens zeroing and a broken echo.
#include "drive_standin.h"
#include "mainwindow.h"
#include "messagebox_answerer.h"
#include "test_mainwindow_support.h"
#include "usb_rig.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using oradel::sim::ReplyFault;
using windowtest::child;
using windowtest::kSpeedsConfigured;

namespace {

const QString kStepOne = QString::fromUtf8("配置第一步骤成功，回零相关指令执行完毕");
const QString kStepThree = QString::fromUtf8("配置第三步骤成功，位置相关指令执行完毕");

class WindowWithDrive : public windowtest::RigWindowTest
{
protected:
    void openWindow()
    {
        window = std::make_unique<MainWindow>();
        window->show();
    }

    // Opens the window, waits until homing and the speeds are through and forgets their log.
    void openHomedWindow()
    {
        RigWindowTest::openHomedWindow();
        log.clear();
    }

    QTimer *measureTimer() { return window->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly); }

    std::vector<uint16_t> requestedRegisters() const
    {
        std::vector<uint16_t> registers;
        for (const auto &r : drive.requests())
            registers.push_back(r.address);
        return registers;
    }
};

TEST_F(WindowWithDrive, HomesThenSetsTheSpeedsEachCommandAfterThePreviousEcho)
{
    // Every echo comes late: a command sent before the previous echo would show up early.
    drive.addFault(ReplyFault::delayed(300ms));
    openWindow();
    EXPECT_EQ(child<QLabel>(*window, "la_probe_tube")->text(), QString::fromUtf8("连接成功"));
    EXPECT_EQ(child<QLabel>(*window, "la_probe_tube")->styleSheet(), "color: green; font-size: 24px;");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kSpeedsConfigured) == 1; }, 15000));

    EXPECT_EQ(requestedRegisters(), std::vector<uint16_t>({0x23B0, 0x2109, 0x2310, 0x2311, 0x2321, 0x2322, 0x2323}));
    const auto requests = drive.requests();
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].receivedAt - requests[i - 1].receivedAt, 300ms) << "request " << i;
    EXPECT_EQ(log.count(kStepOne), 1);
    EXPECT_LT(log.indexOf(kStepOne), log.indexOf(kSpeedsConfigured));

    const auto state = drive.state();
    EXPECT_TRUE(state.homed);
    EXPECT_EQ(state.controlMode, 3);
    EXPECT_EQ(state.absolutePositionRequests, 1);
    EXPECT_EQ(state.targetSpeed, 20);
    EXPECT_EQ(state.acceleration, 100);
    EXPECT_EQ(state.deceleration, 100);
    EXPECT_TRUE(state.moves.empty());
    EXPECT_FALSE(measureTimer()->isActive());
}

TEST_F(WindowWithDrive, TheWindowIsUpWhileTheFirstHomingFramePausesAndTheChainKeepsItsOrder)
{
    openWindow();
    // The constructor wrote the homing frame and returned; its echo is reported only when the
    // event loop ends the frame's pause.
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(log.count(QString::fromUtf8("发送归零指令： \"01 06 23 B0 00 01 42 69\"")), 1);
    EXPECT_EQ(log.count(QString::fromUtf8("归零指令执行成功")), 0);

    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kSpeedsConfigured) == 1; }, 10000));
    EXPECT_EQ(requestedRegisters(), std::vector<uint16_t>({0x23B0, 0x2109, 0x2310, 0x2311, 0x2321, 0x2322, 0x2323}));
}

TEST_F(WindowWithDrive, AStopWhileTheTubeIsPositionedTakesEffectAtOnceAndTheBegunMoveStillCompletes)
{
    usb->addStandardChannels(1);
    openHomedWindow();
    child<QLineEdit>(*window, "le_max_elevation")->setText("2.5");
    child<QLineEdit>(*window, "le_max_angle_depression")->setText(QString::fromUtf8("3°"));
    child<QLineEdit>(*window, "le_collections_number")->setText("100");
    click("but_start_measurement");
    ASSERT_EQ(log.countStartingWith(QString::fromUtf8("发送设置目标位置指令：")), 1);

    // One pass of the event loop for the click: the run is over while the drive still pauses
    // after the target frame.
    click("but_stop_measurement");
    EXPECT_TRUE(child<QPushButton>(*window, "but_start_measurement")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*window, "but_stop_measurement")->isEnabled());
    EXPECT_EQ(log.count(QString::fromUtf8("测量已停止")), 1);
    EXPECT_EQ(log.count(QString::fromUtf8("设置目标位置指令执行成功")), 0);

    // The move already begun goes on to its end as one, so the tube stands where the window
    // says; nothing is acquired there.
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kStepThree) == 1; }, 10000));
    EXPECT_EQ(drive.state().moves, std::vector<int32_t>({175}));
    EXPECT_EQ(child<QLabel>(*window, "la_current_angle")->text(), QString::fromUtf8("2.5°"));
    EXPECT_EQ(log.count(QString::fromUtf8("没有等待定位的测量，不开始采集")), 1);
    EXPECT_FALSE(measureTimer()->isActive());
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("定时器超时处理函数")), 0);
    EXPECT_TRUE(answerer->boxes().isEmpty());
}

TEST_F(WindowWithDrive, APositioningChainForAMeasurementStartsTheTimerWithoutABox)
{
    // One spectrometer, so that the timer's first tick starts a real acquisition.
    usb->addStandardChannels(1);
    openHomedWindow();
    child<QLineEdit>(*window, "le_max_elevation")->setText("2.5");
    child<QLineEdit>(*window, "le_max_angle_depression")->setText(QString::fromUtf8("3°"));
    // More acquisitions than the test waits for: no end-of-run box can come.
    child<QLineEdit>(*window, "le_collections_number")->setText("100");
    click("but_start_measurement");

    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kStepThree) == 1; }, 10000));
    EXPECT_EQ(drive.state().moves, std::vector<int32_t>({175}));
    EXPECT_EQ(child<QLabel>(*window, "la_current_angle")->text(), QString::fromUtf8("2.5°"));
    ASSERT_TRUE(windowtest::waitUntil(
        [&] {
            return log.count(QString::fromUtf8("定时器超时处理函数，当前采集次数： 0 ，总采集次数： 100 ，当前角度： 2.5 °")) == 1;
        },
        5000));
    EXPECT_TRUE(answerer->boxes().isEmpty());
}

TEST_F(WindowWithDrive, LensZeroingEndsWithItsBoxAndDoesNotStartTheTimer)
{
    // A spectrometer, so that the run started below measures instead of ending for want of one.
    usb->addStandardChannels(1);
    openHomedWindow();
    click("but_angle_restoration");
    ASSERT_TRUE(answerer->waitForBoxes(1, 10000));
    EXPECT_EQ(answerer->boxes(), QVector<AnsweredBox>({{QMessageBox::Information, QString::fromUtf8("提示"),
                                                        QString::fromUtf8("当前角度已复位，请重新开始")}}));
    EXPECT_EQ(drive.state().moves, std::vector<int32_t>({0}));
    EXPECT_EQ(log.count(kStepThree), 1);
    EXPECT_EQ(log.count(QString::fromUtf8("当前角度已复位，请重新开始")), 1);
    EXPECT_FALSE(measureTimer()->isActive());

    // The request was used up: the next positioning chain belongs to a measurement again.
    answerer->clear();
    // More acquisitions than the test waits for: no end-of-run box can come.
    child<QLineEdit>(*window, "le_collections_number")->setText("100");
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kStepThree) == 2; }, 10000));
    EXPECT_TRUE(answerer->boxes().isEmpty());
    EXPECT_EQ(drive.state().moves, std::vector<int32_t>({0, 150}));
}

TEST_F(WindowWithDrive, ABadCrcOnTheFirstMoveEchoStopsTheChain)
{
    openHomedWindow();
    const size_t before = drive.requests().size();
    drive.addFault(ReplyFault::corruptCrc().onRegister(0x2316, 0));
    click("but_start_measurement");
    // The chain goes on, if at all, inside the read handler that logs the CRC error.
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.countStartingWith(QString::fromUtf8("crc16校验错误")) == 1; },
                                      10000));
    const auto requests = drive.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].address, 0x2320);
    EXPECT_EQ(requests[before + 1].address, 0x2316);
    EXPECT_EQ(requests[before + 1].values, std::vector<uint16_t>({0}));
    EXPECT_EQ(log.count(kStepThree), 0);
    EXPECT_FALSE(measureTimer()->isActive());
    EXPECT_TRUE(answerer->boxes().isEmpty());
}

} // namespace
