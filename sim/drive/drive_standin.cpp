/*
 * Plays a Modbus RTU motor drive on a pseudo-terminal, so that a master can open the slave side
 * like a serial port. One thread waits on the line and a wake pipe, lets libmodbus gather each
 * frame, records it and applies register writes to a simulated motion state. A write that matches
 * a queued fault gets a hand-built reply that can be late, missing, damaged or split; other
 * requests are answered by libmodbus. The records, counters, fault queue, register map and motion
 * state are shared with calling threads under one mutex, whose condition variable announces new
 * frames and stopping.
 */
#include "drive_standin.h"

#include <modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace oradel::sim {

namespace {

constexpr uint8_t kWriteSingleRegister = 0x06;
constexpr uint8_t kWriteMultipleRegisters = 0x10;
constexpr uint16_t kTargetPositionHigh = 0x2320;
constexpr uint16_t kTargetPositionLow = 0x2321;
constexpr uint16_t kControlMode = 0x2310;
constexpr uint16_t kAbsolutePosition = 0x2311;
constexpr uint16_t kMoveTrigger = 0x2316;
constexpr uint16_t kAcceleration = 0x2322;
constexpr uint16_t kDeceleration = 0x2323;
constexpr uint16_t kHoming = 0x23B0;

// Computes the CRC that ends an RTU frame, starting from 0xFFFF and shifting right bit by bit. It
// is needed only for replies built by hand, since libmodbus adds its own. The caller must append
// the low byte first.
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

// Reads a big-endian register value, so bytes 0x23 0x20 give 0x2320. The caller must make sure
// that two bytes are there.
uint16_t word(const uint8_t *bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Takes 32 bits so that a start address plus a count can run past 0xFFFF without wrapping back to
// a small, seemingly valid address.
bool inRegisterRange(uint32_t address)
{
    return address >= DriveStandIn::kFirstRegister
           && address < uint32_t(DriveStandIn::kFirstRegister) + DriveStandIn::kRegisterCount;
}

} // namespace

ReplyFault ReplyFault::delayed(std::chrono::milliseconds delay)
{
    ReplyFault fault;
    fault.kind = Kind::Delay;
    fault.delay = delay;
    return fault;
}

ReplyFault ReplyFault::noReply()
{
    ReplyFault fault;
    fault.kind = Kind::NoReply;
    return fault;
}

ReplyFault ReplyFault::corruptCrc()
{
    ReplyFault fault;
    fault.kind = Kind::CorruptCrc;
    return fault;
}

ReplyFault ReplyFault::split(std::vector<size_t> pieces, std::chrono::milliseconds gap)
{
    ReplyFault fault;
    fault.kind = Kind::Split;
    fault.pieces = std::move(pieces);
    fault.gap = gap;
    return fault;
}

// Narrows the fault to writes that start at this address and carry this value; a negative number
// leaves that test out. It returns the same object so that calls can be chained.
ReplyFault &ReplyFault::onRegister(int address, int value)
{
    onlyRegister = address;
    onlyValue = value;
    return *this;
}

// A positive count is used up by matching writes, zero disables the fault and a negative count
// never runs out. The countdown happens on the copy that addFault stores, not on the caller's
// object.
ReplyFault &ReplyFault::times(int count)
{
    remaining = count;
    return *this;
}

// Owns the libmodbus context and register map together. Either pointer may still be null when
// set-up fails halfway, so each is tested before it is freed.
struct DriveStandIn::Modbus
{
    modbus_t *context = nullptr;
    modbus_mapping_t *map = nullptr;

    ~Modbus()
    {
        if (map)
            modbus_mapping_free(map);
        // The line's descriptors belong to the stand-in: free without modbus_close().
        if (context)
            modbus_free(context);
    }
};

DriveStandIn::DriveStandIn() : m_modbus(std::make_unique<Modbus>())
{
    // Raw mode keeps the terminal layer from echoing, translating or line-buffering the binary
    // frames.
    termios settings{};
    cfmakeraw(&settings);
    cfsetspeed(&settings, B115200);
    settings.c_cflag |= CLOCAL | CREAD;
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, &settings, nullptr) < 0)
        throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
    m_portPath = name;
    // A reply nobody reads must not block the drive (and every caller waiting on its lock).
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);

    // Both ends are non-blocking: the drain loop in stop() relies on read failing once the pipe is
    // empty. The destructor does not run when a constructor throws, so the failure paths from here
    // on close the descriptors themselves.
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        close(m_master);
        close(m_slave);
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }

    m_modbus->context = modbus_new_rtu(m_portPath.c_str(), 115200, 'N', 8, 1);
    // The map starts at kFirstRegister, so tab_registers[0] holds that register and every direct
    // access must subtract it.
    m_modbus->map = modbus_mapping_new_start_address(0, 0, 0, 0, kFirstRegister, kRegisterCount, 0, 0);
    if (!m_modbus->context || !m_modbus->map) {
        m_modbus.reset();
        for (int fd : {m_master, m_slave, m_wakePipe[0], m_wakePipe[1]})
            close(fd);
        throw std::runtime_error("libmodbus set-up failed");
    }
    modbus_set_slave(m_modbus->context, kSlaveId);
    // A pseudo-terminal master has no path to open: hand libmodbus the descriptor. Neither
    // RS-485 mode nor modem lines exist on it, so those are left alone.
    modbus_set_socket(m_modbus->context, m_master);
    // Allows 100 ms between the bytes of one frame, so a request that arrives in pieces is still
    // gathered as one.
    modbus_set_byte_timeout(m_modbus->context, 0, 100000);
}

// The thread must be joined first, because it uses both the libmodbus objects and the descriptors
// released here.
DriveStandIn::~DriveStandIn()
{
    stop();
    m_modbus.reset();
    for (int fd : {m_master, m_slave, m_wakePipe[0], m_wakePipe[1]})
        close(fd);
}

// Does nothing while a thread is held. That includes a thread whose loop has ended by itself: it
// stays joinable until stop() joins it, and only then can a new one start.
void DriveStandIn::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_thread = std::thread(&DriveStandIn::serve, this);
}

// Ends the serving thread by two routes, since it may be sleeping in either place: the condition
// variable cuts short a pause in a delayed reply, and the pipe byte wakes poll. Recorded requests
// and motion state are kept.
void DriveStandIn::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable())
            return;
        // Set under the mutex so that a pause cannot test the flag, miss the notification and then
        // sleep on for its full time.
        m_stopping = true;
    }
    m_changed.notify_all();
    const char wake = 1;
    while (write(m_wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
    }
    // Joined without the mutex, which the thread may still need to finish its current request.
    m_thread.join();
    char drained[16];
    // Removes the wake byte; left in the pipe, it would make the thread of a later start() return
    // at once.
    while (read(m_wakePipe[0], drained, sizeof drained) > 0) {
    }
}

void DriveStandIn::addFault(const ReplyFault &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

void DriveStandIn::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// Puts arbitrary bytes on the line without a request. The lock is held for this one write only, so
// the bytes may land between two pieces of a split reply.
void DriveStandIn::sendRaw(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    writeToLine(bytes.data(), bytes.size());
}

size_t DriveStandIn::bytesWaitingAtPort() const
{
    int count = 0;
    if (ioctl(m_slave, FIONREAD, &count) < 0)
        return 0;
    return static_cast<size_t>(count);
}

std::vector<DriveRequest> DriveStandIn::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Returns what went through writeToLine, meaning shaped replies and sendRaw bytes. Replies that
// libmodbus sends itself do not pass through there.
std::vector<DriveWrite> DriveStandIn::writes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

DriveState DriveStandIn::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

// An address outside the map gives 0, which cannot be told apart from a register holding 0.
uint16_t DriveStandIn::holdingRegister(uint16_t address) const
{
    if (!inRegisterRange(address))
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_modbus->map->tab_registers[address - kFirstRegister];
}

int DriveStandIn::badCrcFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_badCrcFrames;
}

int DriveStandIn::otherSlaveFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_otherSlaveFrames;
}

// The count covers every request recorded so far, not just those after the call, so to wait for
// one more pass the present number plus one. Returns false if the timeout passes first.
bool DriveStandIn::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

bool DriveStandIn::waitForBadCrcFrames(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_badCrcFrames >= count; });
}

// The thread's loop. It holds no lock while polling or receiving, so callers can read state while
// the line is idle or a frame is still coming in.
void DriveStandIn::serve()
{
    uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        pollfd watched[2] = {{m_master, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before the line, so a stop wins over requests that are still waiting.
        if (watched[1].revents != 0)
            return;
        if (!(watched[0].revents & POLLIN))
            return; // the line itself failed; nothing more will arrive

        // Taken before libmodbus gathers the rest of the frame, which may come in pieces.
        const auto arrivedAt = std::chrono::steady_clock::now();
        const int length = modbus_receive(m_modbus->context, frame);
        if (length > 0) {
            handleRequest(frame, length, arrivedAt);
            continue;
        }
        // Saved at once, because taking the lock could overwrite errno.
        const int error = errno;
        std::lock_guard<std::mutex> lock(m_mutex);
        // libmodbus returns 0 for a frame addressed to another slave, which gets no answer.
        if (length == 0) {
            ++m_otherSlaveFrames;
        } else if (error == EMBBADCRC) {
            ++m_badCrcFrames;
        } else if (error != ETIMEDOUT && error != EINTR && error != EAGAIN) {
            return; // the line is gone
        }
        m_changed.notify_all();
    }
}

// Records one frame, applies it if it is a register write, and answers it. Reads, and writes that
// leave the register range, change no motion state and are never matched against faults; libmodbus
// answers them.
void DriveStandIn::handleRequest(const uint8_t *frame, int length, std::chrono::steady_clock::time_point arrivedAt)
{
    DriveRequest request;
    request.bytes.assign(frame, frame + length);
    request.function = frame[1];
    request.address = word(frame + 2);
    request.receivedAt = arrivedAt;
    // Eight bytes are slave, function, address (2), value (2) and CRC (2).
    if (request.function == kWriteSingleRegister && length >= 8) {
        request.values.push_back(word(frame + 4));
    } else if (request.function == kWriteMultipleRegisters && length >= 9) {
        const int count = word(frame + 4);
        // Values start at byte 7, after the byte count, and must end before the CRC. With two
        // registers the frame has 13 bytes: i = 1 reads bytes 9 and 10, and i = 2 fails because 12
        // is not below 11, even if the count field claims more.
        for (int i = 0; i < count && 7 + 2 * i + 1 < length - 2; ++i)
            request.values.push_back(word(frame + 7 + 2 * i));
    }

    // Both the first and the last register must lie in the range, so applyWrite can index the map
    // without checks of its own.
    const bool isWrite = !request.values.empty()
                         && inRegisterRange(request.address)
                         && inRegisterRange(uint32_t(request.address) + request.values.size() - 1);
    ReplyFault fault;
    bool shaped = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
        if (isWrite) {
            shaped = takeFault(request, fault);
            const size_t moves = m_state.moves.size();
            const int homings = m_state.homings;
            // Applied even when the reply will be withheld or damaged, so a master that retries is
            // repeating a write that already took effect. It must also come before modbus_reply,
            // which stores the same values in the map and would hide the trigger's previous value.
            applyWrite(request);
            // Told before the reply goes out: whoever follows the tube sees it arrive first.
            if (m_positionObserver && (m_state.moves.size() != moves || m_state.homings != homings))
                m_positionObserver(m_state.position);
        }
        if (!shaped)
            modbus_reply(m_modbus->context, frame, length, m_modbus->map);
    }
    // Waiters may wake before a shaped reply is sent, while an unshaped one has already been
    // handed to libmodbus. Shaped replies go out after the lock is released because their pauses
    // and writes take it themselves.
    m_changed.notify_all();

    if (shaped) {
        // Both write functions answer with slave, function, address and the echoed value
        // or register count, followed by the CRC.
        std::vector<uint8_t> reply(frame, frame + 6);
        const uint16_t crc = modbusCrc(reply.data(), reply.size());
        reply.push_back(static_cast<uint8_t>(crc & 0xFF));
        reply.push_back(static_cast<uint8_t>(crc >> 8));
        deliverReply(std::move(reply), fault);
    }
}

// Picks the first fault in the order added that still has uses left and fits the request. The
// caller must hold the mutex, as the use is counted here. Spent faults stay in the list and are
// passed over.
bool DriveStandIn::takeFault(const DriveRequest &request, ReplyFault &fault)
{
    for (ReplyFault &candidate : m_faults) {
        if (candidate.remaining == 0)
            continue;
        if (candidate.onlyRegister >= 0 && candidate.onlyRegister != request.address)
            continue;
        // A value filter fits only writes of a single register; a write of several registers never
        // matches it.
        if (candidate.onlyValue >= 0
            && (request.values.size() != 1 || candidate.onlyValue != request.values.front()))
            continue;
        if (candidate.remaining > 0)
            --candidate.remaining;
        fault = candidate;
        return true;
    }
    return false;
}

// Stores the values in ascending address order and updates the motion state. Moves and homing
// finish at once: the position jumps to its end value. The caller must hold the mutex and have
// checked the range.
void DriveStandIn::applyWrite(const DriveRequest &request)
{
    uint16_t *registers = m_modbus->map->tab_registers;
    for (size_t i = 0; i < request.values.size(); ++i) {
        const uint16_t address = static_cast<uint16_t>(request.address + i);
        const uint16_t value = request.values[i];
        const uint16_t previous = registers[address - kFirstRegister];
        registers[address - kFirstRegister] = value;
        switch (address) {
        case kTargetPositionLow:
            // Written alone, this register sets the speed; as the second word of a 32-bit write it
            // is the low half of the target position, handled below.
            if (request.function == kWriteSingleRegister)
                m_state.targetSpeed = value;
            break;
        case kAcceleration:
            m_state.acceleration = value;
            break;
        case kDeceleration:
            m_state.deceleration = value;
            break;
        case kControlMode:
            m_state.controlMode = value;
            break;
        case kAbsolutePosition:
            if (value == 1)
                ++m_state.absolutePositionRequests;
            break;
        case kHoming:
            if (value == 1) {
                m_state.homed = true;
                ++m_state.homings;
                m_state.position = 0;
            }
            break;
        case kMoveTrigger:
            // The drive starts a move on the trigger's rising edge.
            if (previous == 0 && value == 1) {
                m_state.moves.push_back(m_state.targetPosition);
                m_state.position = m_state.targetPosition;
            }
            break;
        default:
            break;
        }
        // The 32-bit target takes effect once both of its words came in one write.
        if (request.function == kWriteMultipleRegisters && address == kTargetPositionLow && i > 0) {
            const uint32_t high = registers[kTargetPositionHigh - kFirstRegister];
            m_state.targetPosition = static_cast<int32_t>((high << 16) | value);
        }
    }
}

// Sends a hand-built reply as the fault demands. The initial delay applies to every kind, and a
// stop during a pause drops whatever has not been sent.
void DriveStandIn::deliverReply(std::vector<uint8_t> reply, const ReplyFault &fault)
{
    if (!pauseUnlessStopped(fault.delay))
        return;
    switch (fault.kind) {
    case ReplyFault::Kind::NoReply:
        return;
    case ReplyFault::Kind::CorruptCrc:
        // Flipping every bit of the last byte guarantees a CRC mismatch while the length stays
        // right.
        reply.back() ^= 0xFF;
        break;
    case ReplyFault::Kind::Split: {
        size_t offset = 0;
        // The extra round past the last piece sends the remainder. An 8-byte reply with pieces 3
        // and 2 goes out as 3, 2 and 3 bytes; a piece that is too long is cut to what is left, and
        // a zero piece is skipped without a gap.
        for (size_t i = 0; i <= fault.pieces.size() && offset < reply.size(); ++i) {
            const size_t size = i < fault.pieces.size() ? std::min(fault.pieces[i], reply.size() - offset)
                                                        : reply.size() - offset;
            if (size == 0)
                continue;
            if (offset > 0 && !pauseUnlessStopped(fault.gap))
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            writeToLine(reply.data() + offset, size);
            offset += size;
        }
        return;
    }
    case ReplyFault::Kind::Delay:
        break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    writeToLine(reply.data(), reply.size());
}

// The caller must hold the mutex, which guards m_writes. The record keeps the full bytes asked
// for, even if a full line cut the write short.
void DriveStandIn::writeToLine(const uint8_t *bytes, size_t count)
{
    DriveWrite record;
    record.bytes.assign(bytes, bytes + count);
    size_t written = 0;
    while (written < count) {
        const ssize_t n = write(m_master, bytes + written, count - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // nobody reads the line and it is full: the rest is lost, as on a wire
        written += static_cast<size_t>(n);
    }
    record.writtenAt = std::chrono::steady_clock::now();
    m_writes.push_back(std::move(record));
}

// Waits without holding the mutex and returns false once a stop is requested. A zero duration
// skips the wait but still checks for the stop.
bool DriveStandIn::pauseUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (duration.count() > 0)
        m_changed.wait_for(lock, duration, [&] { return m_stopping; });
    return !m_stopping;
}

} // namespace oradel::sim
