// The window on a machine without spectrometers and without the drive: construction, the
// status labels, the count and angle controls with their boxes, parameter validation at the
// start button and the gesture hook.
#include "mainwindow.h"
#include "messagebox_answerer.h"
#include "test_mainwindow_support.h"
#include "usb_rig.h"

#include <QGestureEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPinchGesture>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <qwt_plot.h>

#include <gtest/gtest.h>

#include <memory>

using windowtest::child;

namespace {

// Builds the expected warning box with its fixed title, so a comparison covers icon, title and
// text together.
const AnsweredBox warning(const char *text)
{
    return {QMessageBox::Warning, QString::fromUtf8("警告"), QString::fromUtf8(text)};
}

// Fixture with a window that finds no hardware. The rig is declared before the window and so
// outlives it, as do the log and the working directory, which the tests still read after
// destroying the window.
class WindowWithoutDevices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty testbed: the driver sees no spectrometer, whatever the host has.
        usb = std::make_unique<oradel::sim::EmulatedUsbRig>();
        // The port setting must be in place before the window is constructed, since the window
        // already tries the probe tube during construction.
        windowtest::prepareWindowStart(windowtest::kNoProbeTube);
        window = std::make_unique<MainWindow>();
        window->show();
        // Created last, so boxes recorded by a test come from its own clicks and not from the
        // construction.
        answerer = std::make_unique<MessageBoxAnswerer>();
    }

    QPushButton *button(const char *name) { return child<QPushButton>(*window, name); }
    QLineEdit *edit(const char *name) { return child<QLineEdit>(*window, name); }
    // Reads a line edit if one has this name and a label otherwise, so tests can check input
    // fields and displays in one loop.
    QString text(const char *name)
    {
        if (auto *e = edit(name))
            return e->text();
        return child<QLabel>(*window, name)->text();
    }
    void click(const char *name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    // A real mouse click and not just setFocus, because the angle buttons act on the field that
    // was clicked last.
    void clickField(const char *name) { QTest::mouseClick(edit(name), Qt::LeftButton); }

    windowtest::WorkingDirectory workdir;
    windowtest::LogCapture log;
    std::unique_ptr<oradel::sim::EmulatedUsbRig> usb;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MessageBoxAnswerer> answerer;
};

TEST_F(WindowWithoutDevices, OpensWithDefaultParametersAndBothDevicesShownAsNotConnected)
{
    EXPECT_EQ(child<QSpinBox>(*window, "sb_duration_integral")->value(), 53);
    EXPECT_EQ(text("le_collections_number"), "1");
    for (const char *field : {"le_rotation_angle", "le_max_elevation", "le_max_angle_depression", "la_current_angle"})
        EXPECT_EQ(text(field), QString::fromUtf8("0°")) << field;
    for (const char *label : {"la_spectrometer", "la_probe_tube"}) {
        EXPECT_EQ(text(label), QString::fromUtf8("连接失败")) << label;
        EXPECT_EQ(child<QLabel>(*window, label)->styleSheet(), "color: red; font-size: 24px;") << label;
    }
    // The search is limited to direct children, so timers deeper in the window's object tree are
    // not picked up by mistake.
    auto *timer = window->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isActive());

    // Construction order, as the run log shows it: peak search, device manager, probe tube,
    // status check, detection, parameters, homing.
    const QStringList expected = {
        "寻峰算法开始执行", "激光器串口连接\n", "探针管构造函数", "检查光谱仪连接状态", "探针管未连接！",
        "首次检测设备，开始连接...", "光谱仪未连接！", "开始初始化检测参数",
    };
    // Each search starts after the previous hit, so the messages must appear in this order, with
    // others allowed between them. A missing message gives -1, which is never above at, and stops
    // the test.
    int at = -1;
    for (const QString &line : expected) {
        const int next = log.indexOf(line, at + 1);
        ASSERT_GT(next, at) << line.toStdString();
        at = next;
    }
    // With the port not open only the first homing command goes out; nothing follows it.
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("发送")), 1);
    // Homing must come after the last message of the list, so the command does not go out before
    // the parameters are set up.
    EXPECT_GT(log.indexOf(QString::fromUtf8("发送归零指令： \"01 06 23 B0 00 01 42 69\"")), at);
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("默认导出目录：")), 1);
}

TEST_F(WindowWithoutDevices, ClosingClosesTheDevicesBeforeTheProbeTube)
{
    // Clears the start-up messages, so both indexes below refer to the destruction of the window.
    log.clear();
    window.reset();
    const int devicesClosed = log.indexOf(QString::fromUtf8("所有设备已关闭并清理"));
    const int tubeClosed = log.indexOf(QString::fromUtf8("探针管析构函数"));
    // This also covers the second message: if it were missing, its index -1 could not exceed an
    // index of at least 0.
    ASSERT_GE(devicesClosed, 0);
    EXPECT_GT(tubeClosed, devicesClosed);
}

// Puts a text into the count field, presses one button and checks the new text and the box. It
// shows that the buttons work from what the field holds and not from a number kept elsewhere.
TEST_F(WindowWithoutDevices, CountButtonsReadTheFieldAndStayWithinOneToTheLimit)
{
    // Text that is no number counts as 0: adding to "abc" gives 1 without a box, while subtracting
    // would go below 1 and so gives 1 with a warning. 9999 may still rise to 10000; one step more
    // stays there and warns.
    const struct {
        const char *before;
        const char *button;
        const char *after;
        bool warns;
    } cases[] = {
        {"1", "but_collections_number_sub", "1", true},
        {"5", "but_collections_number_sub", "4", false},
        {"5", "but_collections_number_add", "6", false},
        {"abc", "but_collections_number_add", "1", false},
        {"abc", "but_collections_number_sub", "1", true},
        {"-7", "but_collections_number_add", "-6", false},
        {"9999", "but_collections_number_add", "10000", false},
        {"10000", "but_collections_number_add", "10000", true},
        {"123456789", "but_collections_number_add", "10000", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " " << c.button);
        answerer->clear();
        // setText is not filtered the way typing is, so texts such as "abc" do reach the buttons.
        edit("le_collections_number")->setText(c.before);
        click(c.button);
        EXPECT_EQ(text("le_collections_number"), c.after);
        // The end of the button's name decides which limit was hit and so which message is
        // expected.
        const bool up = QByteArray(c.button).endsWith("add");
        if (c.warns)
            EXPECT_EQ(answerer->boxes(),
                      QVector<AnsweredBox>({warning(up ? "每个角度的采集次数不能超过10000次！" : "采集次数不能小于1！")}));
        else
            EXPECT_TRUE(answerer->boxes().isEmpty());
    }
}

TEST_F(WindowWithoutDevices, AngleButtonsChangeOnlyTheFieldClickedLastAndRewriteAllDisplays)
{
    // Nothing clicked yet: typed text is replaced by the stored values.
    edit("le_rotation_angle")->setText("7");
    // The typed 7 and 3 are never taken over. A button press writes the stored angles back to all
    // four displays, and these are still 0 because no field has been clicked.
    edit("le_max_elevation")->setText("3");
    for (const char *b : {"but_angle_add_1", "but_angle_sub_1", "but_angle_add_2", "but_angle_sub_2"})
        click(b);
    for (const char *field : {"le_rotation_angle", "le_max_elevation", "le_max_angle_depression", "la_current_angle"})
        EXPECT_EQ(text(field), QString::fromUtf8("0°")) << field;

    // The last click on a field selects what the buttons change, so the depression gets its 1°
    // before the rotation is selected and must keep it through the ten presses that follow.
    clickField("le_max_angle_depression");
    click("but_angle_add_2");
    clickField("le_rotation_angle");
    for (int i = 0; i < 10; ++i)
        click("but_angle_add_1");
    // Ten steps of 0.1° must read as exactly 1°, without a rounding remainder from the repeated
    // addition.
    EXPECT_EQ(text("le_rotation_angle"), QString::fromUtf8("1°"));
    EXPECT_EQ(text("le_max_angle_depression"), QString::fromUtf8("1°"));
    EXPECT_EQ(text("le_max_elevation"), QString::fromUtf8("0°"));
    EXPECT_TRUE(answerer->boxes().isEmpty());
}

TEST_F(WindowWithoutDevices, AngleButtonsClampAtTheLimitsWithAWarning)
{
    // A button and how often it is pressed in a row.
    struct Presses {
        const char *button;
        int times;
    };
    // Each case goes on from the values the previous ones left.
    const struct {
        // The buttons ending in 2 step by 1° and those ending in 1 by 0.1°. So 14 and 5 presses
        // give 14.5°, and one more whole step would be 15.5°, which is cut to 15° with a warning.
        // Rotation runs from 0° to 15°, the other two from -15° to 15°.
        const char *field;
        QVector<Presses> presses;
        const char *shown;
        const char *warningText; // nullptr: no box
    } cases[] = {
        {"le_rotation_angle", {{"but_angle_add_1", 1}, {"but_angle_sub_1", 1}}, "0°", nullptr},
        {"le_rotation_angle", {{"but_angle_sub_1", 1}}, "0°", "角度不能小于0°！"},
        {"le_rotation_angle", {{"but_angle_add_2", 14}, {"but_angle_add_1", 5}}, "14.5°", nullptr},
        {"le_rotation_angle", {{"but_angle_add_2", 1}}, "15°", "角度不能大于15°！"},
        {"le_max_elevation", {{"but_angle_sub_2", 14}, {"but_angle_sub_1", 5}}, "-14.5°", nullptr},
        {"le_max_elevation", {{"but_angle_sub_2", 1}}, "-15°", "角度不能小于-15°！"},
        {"le_max_angle_depression", {{"but_angle_add_2", 16}}, "15°", "角度不能大于15°！"},
        {"le_max_angle_depression", {{"but_angle_sub_2", 31}}, "-15°", "角度不能小于-15°！"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.field << " -> " << c.shown);
        clickField(c.field);
        // Emptied once per case and not per press, so the list covers the whole series of presses.
        answerer->clear();
        for (const Presses &p : c.presses)
            for (int i = 0; i < p.times; ++i)
                click(p.button);
        EXPECT_EQ(text(c.field), QString::fromUtf8(c.shown));
        const QVector<AnsweredBox> boxes = answerer->boxes();
        // Exactly one box for a series shows that reaching the limit is silent and only the step
        // beyond it warns: of 16 presses from 0°, the 15th arrives at 15° and the 16th brings the
        // box. From there, 30 steps down reach -15° and the 31st warns.
        if (c.warningText)
            EXPECT_EQ(boxes, QVector<AnsweredBox>({warning(c.warningText)}));
        else
            EXPECT_TRUE(boxes.isEmpty());
    }
}

// A refused start says why in one box, the failed parameter's own, and leaves the plot with
// the spectrum it showed.
TEST_F(WindowWithoutDevices, InvalidParametersShowOneBoxLeaveThePlotAndNeitherStoreNorMove)
{
    // Each row breaks one rule, so its box must name that rule. In the sixth, both angles are
    // allowed by themselves, but a depression of 2 lies below the elevation of 3. The values
    // appear with and without the degree sign, and both forms are read.
    const struct {
        int integration;
        const char *count, *rotation, *elevation, *depression;
        const char *message;
    } cases[] = {
        {0, "1", "0°", "0°", "0°", "采集参数的积分时间不合法！"},
        {53, "abc", "0°", "0°", "0°", "采集参数的采集次数不合法！"},
        {53, "1", "15.1", "0°", "0°", "采集参数的步进角度不合法！"},
        {53, "1", "1°", "-15.1°", "0°", "采集参数的最大仰角不合法！"},
        {53, "1", "1°", "0", "15.5°", "采集参数的最大俯角不合法！"},
        {53, "1", "1°", "3°", "2", "采集参数的最大俯角不能小于最大仰角！"},
        // Text that is no number fails its field's check instead of running as 0.
        {53, "1", "xyz", "0°", "0°", "采集参数的步进角度不合法！"},
        {53, "1", "1°", "xyz", "0°", "采集参数的最大仰角不合法！"},
        {53, "1", "1°", "0°", "1°x", "采集参数的最大俯角不合法！"},
        // A step the drive cannot make would never advance the sweep.
        {53, "1", "1e-10", "0°", "1°", "采集参数的步进角度小于探针管的最小步距0.1°！"},
        {53, "1", "0.05°", "0°", "1°", "采集参数的步进角度小于探针管的最小步距0.1°！"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        answerer->clear();
        log.clear();
        // The plot gets one known curve before each start, so finding one curve afterwards proves
        // that the refused start neither cleared nor added anything.
        windowtest::drawSpectrum(*window, {300, 400, 500}, {10, 200, 30});
        child<QSpinBox>(*window, "sb_duration_integral")->setValue(c.integration);
        edit("le_collections_number")->setText(c.count);
        edit("le_rotation_angle")->setText(QString::fromUtf8(c.rotation));
        edit("le_max_elevation")->setText(QString::fromUtf8(c.elevation));
        edit("le_max_angle_depression")->setText(QString::fromUtf8(c.depression));
        click("but_start_measurement");
        // There is no drive here either, yet the parameter's box is the only one. The parameters
        // are thus checked before the missing drive is reported.
        EXPECT_EQ(answerer->boxes(), QVector<AnsweredBox>({warning(c.message)}));
        EXPECT_EQ(log.count(QString::fromUtf8(c.message)), 1);
        EXPECT_EQ(log.count(QString::fromUtf8("采集参数配置失败！")), 1);
        EXPECT_EQ(window->findChild<QwtPlot *>()->itemList(QwtPlotItem::Rtti_PlotCurve).size(), 1)
            << "the plot was cleared";
        EXPECT_EQ(log.countStartingWith(QString::fromUtf8("发送设置目标位置指令：")), 0);
        EXPECT_EQ(log.count(QString::fromUtf8("保存基本数据到数据库")), 0);
    }
    // The database file is created in the test's own working directory, so its absence shows that
    // none of the refused starts got as far as storing.
    EXPECT_FALSE(workdir.dir().exists("SQL/1208_02_duvadar.db"));
}

// Checks both sides of the limit: 10001 is refused for the count, while 10000 passes that check
// and is stopped by the missing drive instead. Either refusal must leave the plot, the drive and
// the database alone.
TEST_F(WindowWithoutDevices, ACountAboveTheLimitIsRefusedWithItsOwnBoxBeforeAnythingIsClearedOrWritten)
{
    const QString noDrive = QString::fromUtf8("探针管%1未连接或未完成初始化，无法开始测量")
                                .arg(QString::fromLocal8Bit(windowtest::kNoProbeTube));
    const struct {
        const char *count;
        bool refusedForTheCount; // otherwise the start goes on to the missing drive
    } cases[] = {{"999999999", true}, {"100000", true}, {"10001", true}, {"10000", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        answerer->clear();
        log.clear();
        windowtest::drawSpectrum(*window, {300, 400, 500}, {10, 200, 30});
        ASSERT_FALSE(window->findChild<QwtPlot *>()->itemList().isEmpty());
        // The other parameters are valid, so the count is the one thing that can be refused before
        // the drive is looked at.
        windowtest::setRunParameters(*window, 53, c.count, "1", "0", "2");
        click("but_start_measurement");
        const QString limit = QString::fromUtf8("每个角度的采集次数不能超过10000次！");
        if (c.refusedForTheCount) {
            EXPECT_EQ(answerer->boxes(), QVector<AnsweredBox>({warning(limit.toUtf8().constData())}));
            EXPECT_EQ(log.count(limit), 1);
            EXPECT_FALSE(window->findChild<QwtPlot *>()->itemList().isEmpty()) << "the plot was cleared";
            // The count is refused before the configuration of the parameters begins, so its first
            // log line must be missing.
            EXPECT_EQ(log.count(QString::fromUtf8("开始配置采集参数")), 0);
        } else {
            // The box for the missing drive takes the place of the one for the count; a start
            // reports a single reason.
            EXPECT_EQ(answerer->boxes(), QVector<AnsweredBox>({warning(noDrive.toUtf8().constData())}));
            EXPECT_EQ(log.count(limit), 0);
            EXPECT_FALSE(window->findChild<QwtPlot *>()->itemList().isEmpty()) << "the plot was cleared";
        }
        EXPECT_EQ(log.countStartingWith(QString::fromUtf8("发送设置目标位置指令：")), 0);
        EXPECT_EQ(log.count(QString::fromUtf8("保存基本数据到数据库")), 0);
    }
    EXPECT_FALSE(workdir.dir().exists("SQL/1208_02_duvadar.db"));
}

TEST_F(WindowWithoutDevices, WithoutADrivePortTheStartIsRefusedAtOnceNamingThePort)
{
    // The default parameters are valid, so this start fails on the drive alone.
    click("but_start_measurement");
    const QString message = QString::fromUtf8("探针管%1未连接或未完成初始化，无法开始测量")
                                .arg(QString::fromLocal8Bit(windowtest::kNoProbeTube));
    EXPECT_EQ(answerer->boxes(), QVector<AnsweredBox>({warning(message.toUtf8().constData())}));
    // The refused start must leave the status label showing the failed connection in red.
    EXPECT_EQ(text("la_probe_tube"), QString::fromUtf8("连接失败"));
    EXPECT_TRUE(child<QLabel>(*window, "la_probe_tube")->styleSheet().contains("red"));
    EXPECT_EQ(log.count(QString::fromUtf8("保存基本数据到数据库")), 0);
    EXPECT_FALSE(workdir.dir().exists("SQL/1208_02_duvadar.db"));
}

TEST_F(WindowWithoutDevices, TheRunFieldsTakeNumbersOnly)
{
    for (const char *name : {"le_collections_number", "le_rotation_angle", "le_max_elevation", "le_max_angle_depression"}) {
        QLineEdit *field = edit(name);
        field->clear();
        // Typed keys pass through the field's input check one at a time, so the letters are
        // dropped and the 1 stays.
        QTest::keyClicks(field, "x1y");
        EXPECT_EQ(field->text(), "1") << name;
    }
    edit("le_max_elevation")->clear();
    // The angle fields must also let through the sign, the point and the degree sign, including
    // half-typed states such as "-" and "-2.", or the text could not be entered key by key.
    QTest::keyClicks(edit("le_max_elevation"), QString::fromUtf8("-2.5°"));
    EXPECT_EQ(edit("le_max_elevation")->text(), QString::fromUtf8("-2.5°"));
}

TEST_F(WindowWithoutDevices, LensZeroingSendsPositionZeroAndShowsZeroDegrees)
{
    // Gives the stored elevation a value other than 0, so the last check can tell that zeroing the
    // lens leaves the setting alone.
    clickField("le_max_elevation");
    click("but_angle_add_2");
    log.clear();
    click("but_angle_restoration");
    EXPECT_EQ(text("la_current_angle"), QString::fromUtf8("0°"));
    // The log was cleared just before the click, so the first line must come from this button.
    // value(0) gives an empty string when nothing was logged, and the comparison then fails
    // normally.
    EXPECT_EQ(log.lines().value(0), QString::fromUtf8("镜头置零按钮触发"));
    // The frame waits for the pause after the start-up's homing frame, if that still runs.
    EXPECT_TRUE(windowtest::waitUntil(
        [&] {
            return log.countStartingWith(QString::fromUtf8("发送设置目标位置指令： \"01 10 23 20 00 02 04 00 00 00 00 ")) == 1;
        },
        2000))
        << log.lines().join('\n').toStdString();
    // The stored elevation is untouched.
    EXPECT_EQ(text("le_max_elevation"), QString::fromUtf8("1°"));
}

// Records the gesture events that reach a widget.
class GestureLog : public QObject
{
public:
    // Counts the events and returns false, so the window still receives them as if no filter were
    // installed. One pinch brings several gesture events, which is why the test asks for more than
    // 0 and not for a fixed number.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Gesture) {
            if (static_cast<QGestureEvent *>(event)->gesture(Qt::PinchGesture))
                ++pinchEvents;
        }
        return false;
    }
    int pinchEvents = 0;
};

TEST_F(WindowWithoutDevices, APinchBeforeTheFirstSpectrumReachesTheWindowAndDrawsNothing)
{
    // The window must be on the screen before touches are sent to it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    GestureLog gestures;
    window->installEventFilter(&gestures);
    // Taken before the touches, so that a widget created or deleted by the gesture shows up as a
    // different count at the end.
    const int widgetsBefore = static_cast<int>(window->findChildren<QWidget *>().size());
    QTouchDevice *device = QTest::createTouchDevice();
    // Inside the spectrum area, on the part of the window that the 800 × 600 offscreen screen shows.
    const QPoint c(560, 400);
    // Two fingers start 100 pixels apart, at x = 510 and 610. Both points are chained in one
    // statement because the sequence is sent when the temporary is destroyed, so they arrive as
    // one touch event.
    QTest::touchEvent(window.get(), device).press(0, c - QPoint(50, 0), window.get()).press(1, c + QPoint(50, 0), window.get());
    // The fingers move apart in four steps, from 160 to 400 pixels. The outermost points, x = 360
    // and 760, still lie within the 800 pixels of the screen.
    for (int half = 80; half <= 200; half += 40)
        QTest::touchEvent(window.get(), device).move(0, c - QPoint(half, 0), window.get()).move(1, c + QPoint(half, 0), window.get());
    QTest::touchEvent(window.get(), device).release(0, c - QPoint(200, 0), window.get()).release(1, c + QPoint(200, 0), window.get());
    // Handles what the touches left in the event queue before the results are read.
    QCoreApplication::processEvents();

    // Without this check, the test would also pass if no pinch had been recognised and the window
    // had nothing to react to.
    EXPECT_GT(gestures.pinchEvents, 0);
    // The plot is the empty frame it was.
    ASSERT_NE(window->findChild<QwtPlot *>(), nullptr);
    EXPECT_TRUE(window->findChild<QwtPlot *>()->itemList().isEmpty());
    EXPECT_EQ(window->findChildren<QWidget *>().size(), widgetsBefore); // no widget made or lost
}

} // namespace
