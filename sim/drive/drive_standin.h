#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oradel::sim {

// What the stand-in does with its answer to a register write (functions 06 and 10). A fault
// can be limited to writes of one register (and one value) and to a number of replies.
struct ReplyFault
{
    enum class Kind { Delay, NoReply, CorruptCrc, Split };

    Kind kind = Kind::Delay;
    std::chrono::milliseconds delay{0};  // pause before the reply (every kind)
    std::vector<size_t> pieces{5, 3};    // Split: sizes of the pieces written separately
    std::chrono::milliseconds gap{50};   // Split: pause between two pieces
    int onlyRegister = -1;               // -1: writes of any register; else the first register written
    int onlyValue = -1;                  // -1: any value; else the single register value written
    int remaining = -1;                  // replies still to affect; -1: all of them

    static ReplyFault delayed(std::chrono::milliseconds delay);
    static ReplyFault noReply();
    static ReplyFault corruptCrc();
    static ReplyFault split(std::vector<size_t> pieces, std::chrono::milliseconds gap);

    ReplyFault &onRegister(int address, int value = -1);
    ReplyFault &times(int count);
};

// One request the stand-in accepted (slave 1, valid CRC), as it came over the line.
struct DriveRequest
{
    std::vector<uint8_t> bytes;    // the whole frame, CRC included
    uint8_t function = 0;
    uint16_t address = 0;
    std::vector<uint16_t> values;  // registers written by 06 / 10, in order
    // When the line first showed the frame's bytes: tests hold the spacing of frames against it.
    std::chrono::steady_clock::time_point receivedAt;
};

// One write the stand-in made itself: a piece of a faulty or delayed reply, or sendRaw.
struct DriveWrite
{
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point writtenAt;
};

// What the drive made of the writes it accepted.
struct DriveState
{
    int32_t targetPosition = 0;          // last 32-bit write of 0x2320/0x2321, high word first
    int32_t position = 0;                // where the tube stands: 0 after homing, target after a move
    bool homed = false;                  // 0x23B0 := 1 seen
    int homings = 0;
    std::vector<int32_t> moves;          // target of every move (0x2316 going from 0 to 1), in order
    uint16_t controlMode = 0;            // 0x2310
    uint16_t targetSpeed = 0;            // single write of 0x2321
    uint16_t acceleration = 0;           // 0x2322
    uint16_t deceleration = 0;           // 0x2323
    int absolutePositionRequests = 0;    // 0x2311 := 1
};

// The probe tube's servo drive: a Modbus-RTU slave (id 1) on a pseudo-terminal. It answers
// every write as the drive does (06: echo; 10: address and count) and serves reads of its
// holding registers 0x2000-0x2FFF. Open portPath() with the serial port under test.
class DriveStandIn
{
public:
    static constexpr int kSlaveId = 1;
    static constexpr uint16_t kFirstRegister = 0x2000;
    static constexpr uint16_t kRegisterCount = 0x1000;

    DriveStandIn();  // creates the pseudo-terminal; throws std::runtime_error on failure
    ~DriveStandIn(); // stops the thread and closes the line
    DriveStandIn(const DriveStandIn &) = delete;
    DriveStandIn &operator=(const DriveStandIn &) = delete;

    const std::string &portPath() const { return m_portPath; }

    // Called on the serving thread after every move or homing, with where the tube now stands,
    // before the drive's reply goes out. Set before start(); it must not call back into the drive.
    void onPositionChanged(std::function<void(int32_t position)> observer) { m_positionObserver = std::move(observer); }
    void start(); // serves in a thread of its own until stop()
    void stop();

    // Faults are tried in the order added; the first one that matches a write applies.
    void addFault(const ReplyFault &fault);
    void clearFaults();

    // Writes bytes to the line as if the drive sent them unasked, in one write.
    void sendRaw(const std::vector<uint8_t> &bytes);
    // Bytes sent to the line that the serial port under test has not read yet.
    size_t bytesWaitingAtPort() const;

    std::vector<DriveRequest> requests() const;
    // Writes made by faulty or delayed replies and sendRaw; plain replies come from libmodbus.
    std::vector<DriveWrite> writes() const;
    DriveState state() const;
    uint16_t holdingRegister(uint16_t address) const; // 0 outside the register range
    int badCrcFrames() const;      // frames refused for their CRC
    int otherSlaveFrames() const;  // frames for another slave, ignored

    // Waits until at least count requests were accepted; false at the deadline.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until at least count frames were refused for their CRC; false at the deadline.
    bool waitForBadCrcFrames(int count, std::chrono::milliseconds timeout) const;

private:
    struct Modbus;

    void serve();
    void handleRequest(const uint8_t *frame, int length, std::chrono::steady_clock::time_point arrivedAt);
    void deliverReply(std::vector<uint8_t> reply, const ReplyFault &fault);
    bool takeFault(const DriveRequest &request, ReplyFault &fault);
    void applyWrite(const DriveRequest &request);
    void writeToLine(const uint8_t *bytes, size_t count);
    bool pauseUnlessStopped(std::chrono::milliseconds duration);

    std::string m_portPath;
    int m_master = -1;
    int m_slave = -1;           // held open so the master never sees a hang-up between clients
    int m_wakePipe[2] = {-1, -1};
    std::unique_ptr<Modbus> m_modbus;
    std::thread m_thread;

    std::function<void(int32_t)> m_positionObserver; // set before the serving thread starts
    mutable std::mutex m_mutex; //!< Protects everything below, the register map and line writes
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<ReplyFault> m_faults;
    std::vector<DriveRequest> m_requests;
    std::vector<DriveWrite> m_writes;
    DriveState m_state;
    int m_badCrcFrames = 0;
    int m_otherSlaveFrames = 0;
};

} // namespace oradel::sim
