// The probe tube's reply handling, fed through a real serial port: the ProbeTube opens the
// slave end of a pseudo-terminal and the input's bytes arrive at it in the input's pieces.
// Input: steps; a step byte 0xFF is the partial-reply timer firing, any other byte b is
// followed by a piece of (b & 0x3F) bytes written to the line.
//
// Property: the finish signals are exactly those of the CRC-valid, known 8-byte replies that
// the bytes form when cut into 8-byte frames, a timer firing dropping any partial frame.

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "probe_tube.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

enum Finish {
    BakeZero,
    ControlModeSelectionA,
    ControlModeSelectionB,
    GetAbsolutePosition,
    TargetSpeed,
    AcceleratedSpeed,
    DecelerationSpeed,
    MoveTargetPositionA,
    MoveTargetPositionB,
    SetTargetPosition,
    NoFinish,
};

constexpr size_t kMaxSteps = 64;
// Replies sit in the buffer for at most 100 ms; a slower run may see a partial reply dropped
// by its age, which the expected list does not model.
constexpr qint64 kDeterministicWithinMs = 80;

int gDriveFd = -1; // the master end: what the drive would write
int gPortFd = -1;  // a second handle on the slave end, to see what is still unread
ProbeTube *gTube = nullptr;
std::vector<Finish> gEmitted;

void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_probe_tube: %s\n", what);
    std::abort();
}

int unreadBytes()
{
    int count = 0;
    if (::ioctl(gPortFd, FIONREAD, &count) != 0)
        fail("FIONREAD failed");
    return count;
}

// Writes one piece and returns when the ProbeTube has read all of it.
void deliver(const std::vector<uint8_t> &piece)
{
    size_t written = 0;
    while (written < piece.size()) {
        const ssize_t n = ::write(gDriveFd, piece.data() + written, piece.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::perror("write");
            fail("write to the pseudo-terminal failed");
        }
        written += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The terminal layer hands the bytes to the slave end asynchronously.
    while (unreadBytes() < static_cast<int>(piece.size())) {
        pollfd fd{gPortFd, POLLIN, 0};
        ::poll(&fd, 1, 1);
        if (std::chrono::steady_clock::now() > deadline)
            fail("the written bytes never reached the port");
    }
    while (unreadBytes() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (std::chrono::steady_clock::now() > deadline)
            fail("the probe tube never read the bytes (hang)");
    }
}

uint16_t modbusCrc(const uint8_t *bytes, size_t count)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

Finish expectedFinish(const uint8_t *frame)
{
    const uint16_t crc = modbusCrc(frame, 6);
    if (frame[6] != (crc & 0xFF) || frame[7] != (crc >> 8))
        return NoFinish;
    switch (frame[3]) {
    case 0x09: return ControlModeSelectionA;
    case 0x10: return ControlModeSelectionB;
    case 0x11: return GetAbsolutePosition;
    case 0x16: return frame[5] == 0 ? MoveTargetPositionA : frame[5] == 1 ? MoveTargetPositionB : NoFinish;
    case 0x20: return SetTargetPosition;
    case 0x21: return TargetSpeed;
    case 0x22: return AcceleratedSpeed;
    case 0x23: return DecelerationSpeed;
    case 0xB0: return BakeZero;
    default: return NoFinish;
    }
}

void dropPartialReply()
{
    if (!QMetaObject::invokeMethod(gTube, "dropPartialFrame", Qt::DirectConnection))
        fail("no dropPartialFrame slot");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    new QCoreApplication(*argc, *argv); // lives for the whole process

    int slave = -1;
    if (::openpty(&gDriveFd, &slave, nullptr, nullptr, nullptr) != 0)
        fail("openpty failed");
    gPortFd = slave;
    qputenv("ORADEL_PROBE_TUBE_PORT", QByteArray(::ttyname(slave)));

    gTube = new ProbeTube();
    if (!gTube->m_isConnected)
        fail("the probe tube could not open the pseudo-terminal");
    QObject::connect(gTube, &ProbeTube::finishBakeZero, [] { gEmitted.push_back(BakeZero); });
    QObject::connect(gTube, &ProbeTube::finishControlModeSelectionA, [] { gEmitted.push_back(ControlModeSelectionA); });
    QObject::connect(gTube, &ProbeTube::finishControlModeSelectionB, [] { gEmitted.push_back(ControlModeSelectionB); });
    QObject::connect(gTube, &ProbeTube::finishGetAbsolutePosition, [] { gEmitted.push_back(GetAbsolutePosition); });
    QObject::connect(gTube, &ProbeTube::finishTargetSpeed, [] { gEmitted.push_back(TargetSpeed); });
    QObject::connect(gTube, &ProbeTube::finishAcceleratedSpeed, [] { gEmitted.push_back(AcceleratedSpeed); });
    QObject::connect(gTube, &ProbeTube::finishDecelerationSpeed, [] { gEmitted.push_back(DecelerationSpeed); });
    QObject::connect(gTube, &ProbeTube::finishMoveTargetPositionA, [] { gEmitted.push_back(MoveTargetPositionA); });
    QObject::connect(gTube, &ProbeTube::finishMoveTargetPositionB, [] { gEmitted.push_back(MoveTargetPositionB); });
    QObject::connect(gTube, &ProbeTube::finishSetTargetPosition, [] { gEmitted.push_back(SetTargetPosition); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    oradel::fuzz::InputReader in(data, size);
    dropPartialReply(); // every input starts on an empty line
    gEmitted.clear();

    std::vector<Finish> expected;
    std::vector<uint8_t> pending;
    QElapsedTimer clock;
    clock.start();
    for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
        const uint8_t b = in.u8();
        if (b == 0xFF) {
            dropPartialReply();
            pending.clear();
            continue;
        }
        const std::vector<uint8_t> piece = in.bytes(b & 0x3F);
        if (piece.empty())
            continue;
        deliver(piece);
        pending.insert(pending.end(), piece.begin(), piece.end());
        const size_t complete = pending.size() / 8 * 8;
        for (size_t offset = 0; offset < complete; offset += 8) {
            const Finish finish = expectedFinish(pending.data() + offset);
            if (finish != NoFinish)
                expected.push_back(finish);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(complete));
    }
    if (clock.elapsed() < kDeterministicWithinMs)
        FUZZ_CHECK(gEmitted == expected);
    else
        FUZZ_CHECK(gEmitted.size() <= size / 8);
    return 0;
}
