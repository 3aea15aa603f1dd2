// ProbeTube against the drive stand-in: a real QSerialPort on a pseudo-terminal whose other
// end is a Modbus-RTU slave.
#include "crc16util.h"
#include "drive_standin.h"
#include "probe_tube.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using oradel::sim::DriveStandIn;
using oradel::sim::ReplyFault;
using namespace std::chrono_literals;

namespace {

// Every message the application logs, as the run log's handler receives it.
std::mutex gLogMutex;
QStringList gLogLines;
std::vector<std::chrono::steady_clock::time_point> gLogTimes; // when each line was logged

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.append(message);
    gLogTimes.push_back(std::chrono::steady_clock::now());
}

QStringList logLines()
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLogLines;
}

void clearLog()
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.clear();
    gLogTimes.clear();
}

bool logged(const QString &line)
{
    return logLines().contains(line);
}

template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
    return true;
}

std::vector<uint8_t> bytesOf(const char *frameText)
{
    return splitAndConvertToHex(frameText);
}

using Signal = void (ProbeTube::*)();

struct NamedSignal
{
    const char *name;
    Signal signal;
};

const NamedSignal kFinishSignals[] = {
    {"finishBakeZero", &ProbeTube::finishBakeZero},
    {"finishControlModeSelectionA", &ProbeTube::finishControlModeSelectionA},
    {"finishControlModeSelectionB", &ProbeTube::finishControlModeSelectionB},
    {"finishGetAbsolutePosition", &ProbeTube::finishGetAbsolutePosition},
    {"finishTargetSpeed", &ProbeTube::finishTargetSpeed},
    {"finishAcceleratedSpeed", &ProbeTube::finishAcceleratedSpeed},
    {"finishDecelerationSpeed", &ProbeTube::finishDecelerationSpeed},
    {"finishMoveTargetPositionA", &ProbeTube::finishMoveTargetPositionA},
    {"finishMoveTargetPositionB", &ProbeTube::finishMoveTargetPositionB},
    {"finishSetTargetPosition", &ProbeTube::finishSetTargetPosition},
};

// Counts every finish signal of one ProbeTube.
class FinishSignals
{
public:
    explicit FinishSignals(ProbeTube *tube)
    {
        for (const NamedSignal &s : kFinishSignals)
            m_spies.push_back(std::make_unique<QSignalSpy>(tube, s.signal));
    }

    // "name=count" for every signal emitted since the last reset, in declaration order.
    QStringList emitted() const
    {
        QStringList result;
        for (size_t i = 0; i < m_spies.size(); ++i) {
            if (m_spies[i]->count() > 0)
                result << QString("%1=%2").arg(kFinishSignals[i].name).arg(m_spies[i]->count());
        }
        return result;
    }

    int total() const
    {
        int sum = 0;
        for (const auto &spy : m_spies)
            sum += spy->count();
        return sum;
    }

    void reset()
    {
        for (auto &spy : m_spies)
            spy->clear();
    }

private:
    std::vector<std::unique_ptr<QSignalSpy>> m_spies;
};

class ProbeTubeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearLog();
        m_previousHandler = qInstallMessageHandler(recordMessage);
        drive.start();
        qputenv("ORADEL_PROBE_TUBE_PORT", drive.portPath().c_str());
        tube = std::make_unique<ProbeTube>();
        finishes = std::make_unique<FinishSignals>(tube.get());
        ASSERT_TRUE(tube->m_isConnected) << logLines().join('\n').toStdString();
        ASSERT_EQ(logLines(), QStringList({"探针管构造函数", "打开探测镜筒串口成功"}));
        clearLog();
    }

    void TearDown() override
    {
        finishes.reset();
        tube.reset();
        EXPECT_TRUE(logged("探针管析构函数"));
        qunsetenv("ORADEL_PROBE_TUBE_PORT");
        qInstallMessageHandler(m_previousHandler);
    }

    DriveStandIn drive; // outlives the port that has it open
    std::unique_ptr<ProbeTube> tube;
    std::unique_ptr<FinishSignals> finishes;

private:
    QtMessageHandler m_previousHandler = nullptr;
};

struct CommandCase
{
    const char *what;
    std::function<void(ProbeTube &)> send;
    const char *wire;       // bytes the drive must receive
    const char *sentLine;   // log line of the command; nullptr: the command logs none
    const char *reply;      // the drive's answer as the data log line shows it
    const char *replyLine;  // log line of the drive's answer
    const char *finished;   // the finish signal it must emit
};

const CommandCase kCommands[] = {
    {"homing", [](ProbeTube &t) { t.doBakeZero(); },
     "01 06 23 B0 00 01 42 69",
     "发送归零指令： \"01 06 23 B0 00 01 42 69\"",
     "01 06 23 b0 00 01 42 69", "归零指令执行成功", "finishBakeZero=1"},
    {"control mode A", [](ProbeTube &t) { t.doControlModeSelectionA(); },
     "01 06 21 09 00 01 92 34",
     "发送控制模式选择指令A： \"01 06 21 09 00 01 92 34\"",
     "01 06 21 09 00 01 92 34", "控制模式选择A指令执行成功", "finishControlModeSelectionA=1"},
    {"control mode B", [](ProbeTube &t) { t.doControlModeSelectionB(); },
     "01 06 23 10 00 03 C3 8A",
     "发送控制模式选择指令B： \"01 06 23 10 00 03 c3 8a\"",
     "01 06 23 10 00 03 c3 8a", "控制模式选择B指令执行成功", "finishControlModeSelectionB=1"},
    {"absolute position", [](ProbeTube &t) { t.doGetAbsolutePosition(); },
     "01 06 23 11 00 01 13 8B",
     "发送获取绝对位置指令： \"01 06 23 11 00 01 13 8b\"",
     "01 06 23 11 00 01 13 8b", "绝对位置指令执行成功", "finishGetAbsolutePosition=1"},
    {"target speed 20", [](ProbeTube &t) { t.doTargetSpeed(20); },
     "01 06 23 21 00 14 D2 4B",
     "发送目标速度指令： \"01 06 23 21 00 14 d2 4b\"",
     "01 06 23 21 00 14 d2 4b", "目标速度指令执行成功", "finishTargetSpeed=1"},
    {"target speed beyond 16 bits", [](ProbeTube &t) { t.doTargetSpeed(70000); },
     "01 06 23 21 11 70 DF F0",
     "发送目标速度指令： \"01 06 23 21 11 70 df f0\"",
     "01 06 23 21 11 70 df f0", "目标速度指令执行成功", "finishTargetSpeed=1"},
    {"acceleration", [](ProbeTube &t) { t.doAcceleratedSpeed(100); },
     "01 06 23 22 00 64 23 AF",
     "发送加速速度指令： \"01 06 23 22 00 64 23 af\"",
     "01 06 23 22 00 64 23 af", "加速速度指令执行成功", "finishAcceleratedSpeed=1"},
    {"deceleration", [](ProbeTube &t) { t.doDecelerationSpeed(100); },
     "01 06 23 23 00 64 72 6F",
     nullptr,
     "01 06 23 23 00 64 72 6f", "减速速度指令执行成功", "finishDecelerationSpeed=1"},
    {"move A", [](ProbeTube &t) { t.doMoveTargetPositionA(); },
     "01 06 23 16 00 00 63 8A",
     "发送移动目标位置指令： \"01 06 23 16 00 00 63 8a\"",
     "01 06 23 16 00 00 63 8a", "执行当前位置A指令成功", "finishMoveTargetPositionA=1"},
    {"move B", [](ProbeTube &t) { t.doMoveTargetPositionB(); },
     "01 06 23 16 00 01 A2 4A",
     "发送移动目标位置指令： \"01 06 23 16 00 01 a2 4a\"",
     "01 06 23 16 00 01 a2 4a", "执行当前位置B指令成功", "finishMoveTargetPositionB=1"},
    {"target position 150", [](ProbeTube &t) { t.doSetTargetPosition(150); },
     "01 10 23 20 00 02 04 00 00 00 96 FC E8",
     "发送设置目标位置指令： \"01 10 23 20 00 02 04 00 00 00 96 fc e8\"",
     "01 10 23 20 00 02 4b 86", "设置目标位置指令执行成功", "finishSetTargetPosition=1"},
    {"target position -10", [](ProbeTube &t) { t.doSetTargetPosition(-10); },
     "01 10 23 20 00 02 04 FF FF FF F6 BD 14",
     "发送设置目标位置指令： \"01 10 23 20 00 02 04 FF FF FF F6 bd 14\"",
     "01 10 23 20 00 02 4b 86", "设置目标位置指令执行成功", "finishSetTargetPosition=1"},
};


TEST_F(ProbeTubeTest, EveryCommandGoesOutAsItsFrameAndItsEchoFinishesIt)
{
    size_t sent = 0;
    for (const CommandCase &c : kCommands) {
        SCOPED_TRACE(c.what);
        clearLog();
        finishes->reset();

        c.send(*tube);
        ++sent;
        ASSERT_TRUE(drive.waitForRequests(sent, 5s));
        EXPECT_EQ(drive.requests().back().bytes, bytesOf(c.wire));
        if (c.sentLine) {
            ASSERT_FALSE(logLines().isEmpty());
            EXPECT_EQ(logLines().first(), c.sentLine);
        } else {
            EXPECT_TRUE(logLines().isEmpty()) << logLines().join('\n').toStdString();
        }

        ASSERT_TRUE(waitUntil([&] { return logged(c.replyLine); })) << logLines().join('\n').toStdString();
        EXPECT_EQ(finishes->emitted(), QStringList{c.finished});
        EXPECT_TRUE(logged("探针管串口读取数据"));
        EXPECT_TRUE(logged(QString("m_readBuffer数据: \"%1\" 大小: 8").arg(c.reply)))
            << logLines().join('\n').toStdString();
    }
    const oradel::sim::DriveState state = drive.state();
    EXPECT_EQ(state.targetPosition, -10);
    EXPECT_EQ(state.moves, std::vector<int32_t>{0}); // the move ran before any target was set
    EXPECT_TRUE(state.homed);
}

// Replies no command of ours provokes, sent by the drive unasked.
TEST_F(ProbeTubeTest, RepliesAreRecognisedByTheirRegisterLowByte)
{
    struct Case { const char *frame; const char *line; QStringList finished; };
    const Case cases[] = {
        {"01 06 23 16 00 02 E2 4B", "执行当前位置指令失败", {}},
        {"01 06 23 55 00 01 53 9E", "未知数据ID", {}},
        {"07 03 21 09 12 34 92 E5", "控制模式选择A指令执行成功", {"finishControlModeSelectionA=1"}},
        {"01 06 23 16 00 02 E2 4A", "crc16校验错误 crc16Str: \"E2 4A\" crc16StrCal: \"E2 4B\"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        clearLog();
        finishes->reset();
        drive.sendRaw(bytesOf(c.frame));
        ASSERT_TRUE(waitUntil([&] { return logged(c.line); })) << logLines().join('\n').toStdString();
        QCoreApplication::processEvents();
        EXPECT_EQ(finishes->emitted(), c.finished);
    }
}

TEST_F(ProbeTubeTest, EchoWithBadCrcIsLoggedAndFinishesNothing)
{
    drive.addFault(ReplyFault::corruptCrc().onRegister(0x23B0).times(1));
    tube->doBakeZero();
    ASSERT_TRUE(waitUntil([] { return logged("crc16校验错误 crc16Str: \"42 96\" crc16StrCal: \"42 69\""); }))
        << logLines().join('\n').toStdString();
    EXPECT_FALSE(logged("归零指令执行成功"));
    EXPECT_EQ(finishes->emitted(), QStringList());

    // The next command is unaffected.
    tube->doBakeZero();
    ASSERT_TRUE(waitUntil([] { return logged("归零指令执行成功"); }));
    EXPECT_EQ(finishes->emitted(), QStringList{"finishBakeZero=1"});
}

TEST_F(ProbeTubeTest, MissingEchoFinishesNothing)
{
    drive.addFault(ReplyFault::noReply().onRegister(0x23B0));
    tube->doBakeZero();
    tube->doControlModeSelectionA();
    // The drive answers in order, so once the second echo is in, the first will never come.
    ASSERT_TRUE(waitUntil([] { return logged("控制模式选择A指令执行成功"); }));
    EXPECT_EQ(drive.requests().size(), 2u);
    EXPECT_EQ(finishes->emitted(), QStringList{"finishControlModeSelectionA=1"});
    EXPECT_FALSE(logged("归零指令执行成功"));
}

TEST_F(ProbeTubeTest, ReplySplitAcrossReadsStillFinishesItsCommand)
{
    drive.sendRaw(bytesOf("01 10 23 20 00"));
    ASSERT_TRUE(waitUntil([] { return logged("m_readBuffer数据: \"01 10 23 20 00\" 大小: 5"); }))
        << logLines().join('\n').toStdString();
    EXPECT_EQ(finishes->emitted(), QStringList());

    drive.sendRaw(bytesOf("02 4B 86"));
    ASSERT_TRUE(waitUntil([] { return logged("设置目标位置指令执行成功"); }))
        << logLines().join('\n').toStdString();
    EXPECT_TRUE(logged("m_readBuffer数据: \"01 10 23 20 00 02 4b 86\" 大小: 8"));
    EXPECT_EQ(finishes->emitted(), QStringList{"finishSetTargetPosition=1"});
}

// The drive's pause is when its echo is due: pieces spread over more than a torn reply's
// lifetime, but within the pause, still make up the echo.
TEST_F(ProbeTubeTest, AnEchoInPiecesAllThroughThePauseStillFinishesItsCommand)
{
    drive.addFault(ReplyFault::split({3, 2, 3}, 80ms).onRegister(0x2320));
    tube->doSetTargetPosition(150);
    ASSERT_TRUE(waitUntil([] { return logged("设置目标位置指令执行成功"); })) << logLines().join('\n').toStdString();
    EXPECT_TRUE(logged("m_readBuffer数据: \"01 10 23\" 大小: 3"));
    EXPECT_TRUE(logged("m_readBuffer数据: \"01 10 23 20 00 02 4b 86\" 大小: 8"));
    EXPECT_TRUE(logLines().filter(QRegularExpression("^丢弃")).isEmpty()) << logLines().join('\n').toStdString();
    EXPECT_EQ(finishes->emitted(), QStringList{"finishSetTargetPosition=1"});
}

TEST_F(ProbeTubeTest, TwoRepliesInOneReadAreBothHandledAndATornTailIsDropped)
{
    // Two echoes and the start of a third, all waiting before the port reads once.
    const std::vector<uint8_t> burst = bytesOf("01 06 23 21 00 14 D2 4B 01 06 23 22 00 64 23 AF 01 06 23");
    drive.sendRaw(burst);
    QDeadlineTimer deadline(5000);
    while (drive.bytesWaitingAtPort() < burst.size() && !deadline.hasExpired())
        std::this_thread::yield();
    ASSERT_EQ(drive.bytesWaitingAtPort(), burst.size());

    ASSERT_TRUE(waitUntil([] { return logged("加速速度指令执行成功"); })) << logLines().join('\n').toStdString();
    EXPECT_TRUE(logged("目标速度指令执行成功"));
    EXPECT_EQ(finishes->emitted(), QStringList({"finishTargetSpeed=1", "finishAcceleratedSpeed=1"}));
    EXPECT_TRUE(logged("m_readBuffer数据: \"01 06 23 21 00 14 d2 4b 01 06 23 22 00 64 23 af 01 06 23\" 大小: 19"));

    // The three stray bytes never complete a reply: they go, and the next echo stays aligned.
    ASSERT_TRUE(waitUntil([] { return logged("丢弃不完整的应答数据: \"01 06 23\" 大小: 3"); }))
        << logLines().join('\n').toStdString();
    finishes->reset();
    tube->doMoveTargetPositionB();
    ASSERT_TRUE(waitUntil([] { return logged("执行当前位置B指令成功"); })) << logLines().join('\n').toStdString();
    EXPECT_EQ(finishes->emitted(), QStringList{"finishMoveTargetPositionB=1"});
}

// The frames' own log lines ("发送…"), in the order they were written.
QStringList sentLines()
{
    return logLines().filter(QRegularExpression("^发送"));
}

// When each of those lines was logged: just before its frame was handed to the port.
std::vector<std::chrono::steady_clock::time_point> sentTimes()
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::vector<std::chrono::steady_clock::time_point> times;
    for (int i = 0; i < gLogLines.size(); ++i) {
        if (gLogLines[i].startsWith("发送"))
            times.push_back(gLogTimes[size_t(i)]);
    }
    return times;
}

QString sentLine(const char *prefix, const std::string &frameText)
{
    return QString("%1 \"%2\"").arg(QString::fromUtf8(prefix), QString::fromStdString(frameText));
}

QStringList readLines(const char *reply)
{
    return {"探针管串口读取数据", QString("m_readBuffer数据: \"%1\" 大小: 8").arg(reply)};
}

// Frames asked for while the drive pauses after the previous one wait their turn: the caller is
// never held, and the drive still gets every frame, in order, at least the pause after the last.
TEST_F(ProbeTubeTest, FramesLeaveInTheOrderAskedAtLeastThePauseApartWithoutHoldingTheCaller)
{
    const std::string target = buildFrameText("01 10 23 20 00 02 04", 175, 4);
    const std::string moveA = buildFrameText("01 06 23 16 00 00");
    const std::string moveB = buildFrameText("01 06 23 16 00 01");
    const std::string speed = buildFrameText("01 06 23 21", 20, 2);
    const QStringList positioningLog = QStringList{sentLine("发送设置目标位置指令：", target)}
                                       + readLines("01 10 23 20 00 02 4b 86")
                                       + QStringList{"设置目标位置指令执行成功", sentLine("发送移动目标位置指令：", moveA)}
                                       + readLines("01 06 23 16 00 00 63 8a")
                                       + QStringList{"执行当前位置A指令成功", sentLine("发送移动目标位置指令：", moveB)}
                                       + readLines("01 06 23 16 00 01 a2 4a") + QStringList{"执行当前位置B指令成功"};
    struct Case
    {
        const char *what;
        bool chained;                       // each move's echo asks for the next frame
        std::function<void(ProbeTube &)> ask;
        std::vector<uint16_t> registers;     // as the drive receives them
        std::vector<int32_t> moves;
        QStringList log;                     // the whole log, when it is fixed
    };
    const Case cases[] = {
        {"homing frames asked for at once", false,
         [](ProbeTube &t) {
             t.doBakeZero();
             t.doControlModeSelectionA();
             t.doControlModeSelectionB();
             t.doGetAbsolutePosition();
         },
         {0x23B0, 0x2109, 0x2310, 0x2311}, {}, {}},
        {"a positioning chain on the echoes", true, [](ProbeTube &t) { t.doSetTargetPosition(175); },
         {0x2320, 0x2316, 0x2316}, {175}, positioningLog},
        {"a frame asked for while a chain runs goes before the chain's next", true,
         [](ProbeTube &t) {
             t.doSetTargetPosition(175);
             t.doTargetSpeed(20);
         },
         {0x2320, 0x2321, 0x2316, 0x2316}, {175}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QObject chain;
        if (c.chained) {
            QObject::connect(tube.get(), &ProbeTube::finishSetTargetPosition, &chain, [&] { tube->doMoveTargetPositionA(); });
            QObject::connect(tube.get(), &ProbeTube::finishMoveTargetPositionA, &chain, [&] { tube->doMoveTargetPositionB(); });
        }
        const size_t before = drive.requests().size();
        const std::vector<int32_t> movesBefore = drive.state().moves;
        clearLog();
        finishes->reset();

        c.ask(*tube);
        // Only the first frame went out; no reply is reported before its pause is over.
        EXPECT_EQ(sentLines().size(), 1) << logLines().join('\n').toStdString();

        ASSERT_TRUE(waitUntil([&] { return drive.requests().size() == before + c.registers.size(); }, 10000));
        ASSERT_TRUE(waitUntil([&] { return sentLines().size() == int(c.registers.size()); }));
        const std::vector<oradel::sim::DriveRequest> requests = drive.requests();
        const auto sent = sentTimes();
        ASSERT_EQ(requests.size(), before + c.registers.size());
        for (size_t i = 0; i < c.registers.size(); ++i) {
            EXPECT_EQ(requests[before + i].address, c.registers[i]) << "frame " << i;
            // Measured from the previous frame's hand-over to the port, which the drive's own
            // clock cannot place late the way a busy machine delays its reading of that frame.
            if (i > 0) {
                EXPECT_GE(requests[before + i].receivedAt - sent[i - 1], 200ms) << "frame " << i;
            }
        }
        if (!c.log.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] { return logged(c.log.last()); }));
            EXPECT_EQ(logLines(), c.log);
        }
        // Every echo is reported, so the last pause is over before the next case asks.
        ASSERT_TRUE(waitUntil([&] { return finishes->total() == int(c.registers.size()); }));
        std::vector<int32_t> moves = movesBefore;
        moves.insert(moves.end(), c.moves.begin(), c.moves.end());
        EXPECT_EQ(drive.state().moves, moves);
    }
}

TEST(ProbeTubeWithoutPort, EveryCommandIsLoggedInItsTurnAndThoseStillWaitingAtTheEndAreDropped)
{
    clearLog();
    const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
    qputenv("ORADEL_PROBE_TUBE_PORT", "/nonexistent/oradel-probe-tube");
    {
        ProbeTube tube;
        FinishSignals finishes(&tube);
        EXPECT_FALSE(tube.m_isConnected);
        ASSERT_GE(logLines().size(), 2);
        EXPECT_EQ(logLines().at(0), "探针管构造函数");
        EXPECT_TRUE(logLines().at(1).startsWith("打开探测镜筒串口失败 \"")) << logLines().at(1).toStdString();

        clearLog();
        QStringList expected;
        for (const CommandCase &c : kCommands) {
            c.send(tube);
            if (c.sentLine)
                expected << c.sentLine;
        }
        // Every call returned at once; the frames after the first wait for their turns.
        EXPECT_EQ(sentLines(), expected.mid(0, 1));
        ASSERT_TRUE(waitUntil([&] { return sentLines().size() == expected.size(); }, 10000))
            << logLines().join('\n').toStdString();
        EXPECT_EQ(sentLines(), expected);
        QCoreApplication::processEvents();
        EXPECT_EQ(finishes.emitted(), QStringList());
        EXPECT_FALSE(logged("探针管串口读取数据"));

        // The last frame's pause runs until the event loop ends it: two more wait behind it,
        // and when the tube goes first they are dropped, each with its frame in the log.
        clearLog();
        tube.doBakeZero();
        tube.doTargetSpeed(20);
        EXPECT_EQ(sentLines(), QStringList());
    }
    EXPECT_EQ(logLines(), QStringList({"探针管析构函数", "探针管关闭，丢弃未发送的指令： \"01 06 23 B0 00 01 42 69\"",
                                       "探针管关闭，丢弃未发送的指令： \"01 06 23 21 00 14 d2 4b\""}));
    qunsetenv("ORADEL_PROBE_TUBE_PORT");
    qInstallMessageHandler(previous);
}

} // namespace
