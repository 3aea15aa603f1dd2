// The drive stand-in seen from the serial line: a plain client on the pseudo-terminal.
#include "drive_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern char **environ;

using namespace std::chrono_literals;
using oradel::sim::DriveStandIn;
using oradel::sim::ReplyFault;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

uint16_t crc16(const Bytes &bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

Bytes withCrc(Bytes body)
{
    const uint16_t crc = crc16(body);
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

Bytes writeRegister(uint16_t address, uint16_t value)
{
    return withCrc({0x01, 0x06, uint8_t(address >> 8), uint8_t(address), uint8_t(value >> 8), uint8_t(value)});
}

Bytes writeTargetPosition(int32_t position)
{
    const uint32_t v = static_cast<uint32_t>(position);
    return withCrc({0x01, 0x10, 0x23, 0x20, 0x00, 0x02, 0x04, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8),
                    uint8_t(v)});
}

// The serial port's side of the line, raw 8N1 like the application's port.
class LineClient
{
public:
    explicit LineClient(const std::string &path)
    {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd >= 0) {
            termios t{};
            tcgetattr(m_fd, &t);
            cfmakeraw(&t);
            cfsetspeed(&t, B115200);
            tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~LineClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }

    void send(const Bytes &bytes) const
    {
        ASSERT_EQ(write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until count bytes arrived or the deadline passed.
    Bytes receive(size_t count, std::chrono::milliseconds timeout = 3000ms) const
    {
        Bytes bytes;
        const auto deadline = Clock::now() + timeout;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            uint8_t chunk[64];
            const ssize_t n = read(m_fd, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

private:
    int m_fd = -1;
};

class DriveStandInTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        drive.start();
        ASSERT_TRUE(client.isOpen()) << drive.portPath();
    }

    DriveStandIn drive;
    LineClient client{drive.portPath()};
};

TEST_F(DriveStandInTest, AnswersLikeTheDrive)
{
    struct Case { const char *what; Bytes request; Bytes reply; };
    const Case cases[] = {
        {"single write is echoed", writeRegister(0x23B0, 1), writeRegister(0x23B0, 1)},
        {"double write answers address and count", writeTargetPosition(150),
         {0x01, 0x10, 0x23, 0x20, 0x00, 0x02, 0x4B, 0x86}},
        {"holding registers can be read back", withCrc({0x01, 0x03, 0x23, 0x20, 0x00, 0x02}),
         withCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x96})},
        {"a register the drive lacks is refused", writeRegister(0x1000, 1), withCrc({0x01, 0x86, 0x02})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto sentAt = Clock::now();
        client.send(c.request);
        EXPECT_EQ(client.receive(c.reply.size()), c.reply);
        const auto answeredAt = Clock::now();
        const auto request = drive.requests().back();
        EXPECT_EQ(request.bytes, c.request);
        // The arrival time is the frame's own, between its sending and its answer.
        EXPECT_GE(request.receivedAt, sentAt);
        EXPECT_LE(request.receivedAt, answeredAt);
    }
    EXPECT_EQ(client.receive(1, 50ms), Bytes()) << "nothing beyond the replies";
}

TEST_F(DriveStandInTest, FrameWithBadCrcIsRefusedWithoutAnswer)
{
    Bytes corrupted = writeRegister(0x23B0, 1);
    corrupted.back() ^= 0x01;
    client.send(corrupted);
    ASSERT_TRUE(drive.waitForBadCrcFrames(1, 3s));
    EXPECT_TRUE(drive.requests().empty());
    EXPECT_FALSE(drive.state().homed);

    // The line stays usable and the refused frame left nothing behind.
    client.send(writeRegister(0x2322, 100));
    EXPECT_EQ(client.receive(8), writeRegister(0x2322, 100));
    EXPECT_EQ(drive.requests().size(), 1u);
}

TEST_F(DriveStandInTest, RegisterModelFollowsTheWrites)
{
    const Bytes sequence[] = {
        writeRegister(0x23B0, 1),   writeRegister(0x2109, 1),   writeRegister(0x2310, 3),
        writeRegister(0x2311, 1),   writeRegister(0x2321, 20),  writeRegister(0x2322, 100),
        writeRegister(0x2323, 100), writeTargetPosition(-10),   writeRegister(0x2316, 0),
        writeRegister(0x2316, 1),   writeRegister(0x2316, 1),   // no edge: no second move
        writeTargetPosition(300),   writeRegister(0x2316, 0),   writeRegister(0x2316, 1),
    };
    for (const Bytes &request : sequence) {
        client.send(request);
        ASSERT_EQ(client.receive(8).size(), 8u);
    }
    const oradel::sim::DriveState state = drive.state();
    EXPECT_TRUE(state.homed);
    EXPECT_EQ(state.homings, 1);
    EXPECT_EQ(state.controlMode, 3);
    EXPECT_EQ(state.absolutePositionRequests, 1);
    EXPECT_EQ(state.targetSpeed, 20);
    EXPECT_EQ(state.acceleration, 100);
    EXPECT_EQ(state.deceleration, 100);
    EXPECT_EQ(state.moves, (std::vector<int32_t>{-10, 300}));
    EXPECT_EQ(state.targetPosition, 300);
    EXPECT_EQ(state.position, 300);
    EXPECT_EQ(drive.holdingRegister(0x2320), 0);
    EXPECT_EQ(drive.holdingRegister(0x2321), 300);
    EXPECT_EQ(drive.holdingRegister(0x2109), 1);
    EXPECT_EQ(drive.holdingRegister(0x1000), 0);
}

// Whoever follows the tube (the rig's plasma that depends on the angle) hears of every homing
// and move before the drive's reply is on the line, and of nothing else.
TEST(DriveStandInObserver, HearsOfEveryMoveBeforeItsReply)
{
    DriveStandIn drive;
    std::mutex mutex;
    std::vector<int32_t> heard;
    drive.onPositionChanged([&](int32_t position) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(position);
    });
    drive.start();
    LineClient client{drive.portPath()};
    ASSERT_TRUE(client.isOpen());
    struct Step
    {
        Bytes request;
        std::vector<int32_t> heardAfterReply;
    };
    const Step steps[] = {
        {writeRegister(0x2321, 20), {}},         {writeRegister(0x23B0, 1), {0}},
        {writeTargetPosition(170), {0}},         {writeRegister(0x2316, 0), {0}},
        {writeRegister(0x2316, 1), {0, 170}},    {writeRegister(0x2316, 1), {0, 170}},
        {writeTargetPosition(140), {0, 170}},    {writeRegister(0x2316, 0), {0, 170}},
        {writeRegister(0x2316, 1), {0, 170, 140}},
    };
    for (const Step &step : steps) {
        client.send(step.request);
        ASSERT_EQ(client.receive(8).size(), 8u);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(heard, step.heardAfterReply);
    }
}

TEST_F(DriveStandInTest, FaultsShapeTheReply)
{
    const Bytes moveA = writeRegister(0x2316, 0);
    const Bytes moveB = writeRegister(0x2316, 1);

    // No reply: the next request's echo is the first thing on the line.
    drive.addFault(ReplyFault::noReply().onRegister(0x23B0).times(1));
    client.send(writeRegister(0x23B0, 1));
    client.send(moveB);
    EXPECT_EQ(client.receive(8), moveB);
    EXPECT_TRUE(drive.state().homed) << "the drive still carried the write out";

    // Bad CRC on the echo of one value only, once.
    drive.clearFaults();
    drive.addFault(ReplyFault::corruptCrc().onRegister(0x2316, 0).times(1));
    struct Step { const Bytes &request; bool corrupted; };
    for (const Step &step : {Step{moveB, false}, Step{moveA, true}, Step{moveA, false}}) {
        client.send(step.request);
        const Bytes reply = client.receive(8);
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(reply != step.request, step.corrupted);
        // Only the CRC's last byte is spoiled.
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 7), Bytes(step.request.begin(), step.request.begin() + 7));
    }
    ASSERT_EQ(drive.writes().size(), 1u);

    // Split into 5 and 3 bytes, written apart.
    drive.clearFaults();
    drive.addFault(ReplyFault::split({5, 3}, 80ms));
    client.send(moveA);
    EXPECT_EQ(client.receive(8), moveA);
    const auto pieces = drive.writes();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1].bytes, Bytes(moveA.begin(), moveA.begin() + 5));
    EXPECT_EQ(pieces[2].bytes, Bytes(moveA.begin() + 5, moveA.end()));
    EXPECT_GE(pieces[2].writtenAt - pieces[1].writtenAt, 80ms);

    // Delayed: nothing can arrive before the delay has passed.
    drive.clearFaults();
    drive.addFault(ReplyFault::delayed(150ms));
    const auto sentAt = Clock::now();
    client.send(moveB);
    EXPECT_EQ(client.receive(8), moveB);
    EXPECT_GE(Clock::now() - sentAt, 150ms);
}

TEST_F(DriveStandInTest, StopsPromptlyWhileAReplyIsHeldBack)
{
    drive.addFault(ReplyFault::delayed(60s));
    client.send(writeRegister(0x23B0, 1));
    ASSERT_TRUE(drive.waitForRequests(1, 3s));
    drive.stop(); // must not wait out the delay; the test's timeout catches a hang
    EXPECT_EQ(client.receive(1, 50ms), Bytes());
}

#ifdef ORADEL_DRIVE_STANDIN_PROGRAM
// Runs the program with its standard output and error on pipes.
struct Program
{
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    explicit Program(std::vector<std::string> args)
    {
        int outPipe[2], errPipe[2];
        if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        posix_spawn_file_actions_addclose(&actions, outPipe[0]);
        posix_spawn_file_actions_addclose(&actions, errPipe[0]);
        args.insert(args.begin(), ORADEL_DRIVE_STANDIN_PROGRAM);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        close(errPipe[1]);
        out = outPipe[0];
        err = errPipe[0];
    }
    ~Program()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
        close(err);
    }

    static std::string readLine(int fd)
    {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 5000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    static std::string readAll(int fd)
    {
        std::string text;
        char chunk[256];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<size_t>(n));
        return text;
    }

    int wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(DriveStandInProgram, HelpAndBadOptions)
{
    Program help({"--help"});
    EXPECT_NE(Program::readAll(help.out).find("Usage: oradel-drive-standin"), std::string::npos);
    EXPECT_EQ(help.wait(), 0);

    Program bad({"--fault", "sometimes"});
    EXPECT_NE(Program::readAll(bad.err).find("bad --fault"), std::string::npos);
    EXPECT_EQ(bad.wait(), 2);
}

TEST(DriveStandInProgram, PrintsItsPortServesAndEndsOnTerminate)
{
    Program program({"--fault", "bad-crc", "--only", "0x2316=0"});
    ASSERT_GT(program.pid, 0);
    const std::string path = Program::readLine(program.out);
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;

    LineClient client(path);
    ASSERT_TRUE(client.isOpen());
    const Bytes target = writeTargetPosition(175);
    client.send(target);
    EXPECT_EQ(client.receive(8), (Bytes{0x01, 0x10, 0x23, 0x20, 0x00, 0x02, 0x4B, 0x86}));
    const Bytes moveA = writeRegister(0x2316, 0);
    client.send(moveA);
    EXPECT_NE(client.receive(8), moveA);
    client.send(writeRegister(0x2316, 1));
    EXPECT_EQ(client.receive(8), writeRegister(0x2316, 1));

    kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    EXPECT_EQ(Program::readAll(program.err), "requests 3, homed no, position 175, moves 175\n");
}
#endif

} // namespace
