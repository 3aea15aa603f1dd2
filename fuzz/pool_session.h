#pragma once

// One measurement of the pool on the replayed bus, shared by the pool target and the seed
// generator: the pool detects and initialises its one spectrometer, runs `cycles` single
// acquisitions on its measurement thread, and is stopped once that thread has ended by itself
// (the cycles are done, or a read failed). Waiting for the thread's end, not for a moment,
// keeps every session the same for the same replies.
//
// Input format of the pool target: u8 cycle count (1 + value % kMaxPoolCycles), then the
// replies in exchange order as in device_session.h (u16 length + bytes; kMissingBlock: the
// read fails).

#include "replay_transport.h"
#include "stelvoprotocol.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace oradel::fuzz {

constexpr int kMaxPoolCycles = 3;
// The acquisition's exposure in the session, in microseconds.
constexpr int kPoolExposureUs = 1000;

// A reply source that notices when the pool's measurement thread ends: the first reply asked
// for on any thread other than the one that made the source arms a thread-exit notice there.
class PoolReplySource : public ReplySource
{
public:
    std::optional<std::vector<uint8_t>> reply(const std::vector<uint8_t> &command) final
    {
        if (std::this_thread::get_id() != mOwner) {
            thread_local ExitNotice notice;
            notice.arm(this);
        }
        return answer(command);
    }

    // Blocks until the measurement thread has ended.
    void waitForMeasurementThread()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mThreadEnded; });
    }

protected:
    virtual std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t> &command) = 0;

private:
    struct ExitNotice
    {
        PoolReplySource *source = nullptr;
        void arm(PoolReplySource *s) { source = s; }
        ~ExitNotice()
        {
            if (source == nullptr)
                return;
            std::lock_guard<std::mutex> lock(source->mMutex);
            source->mThreadEnded = true;
            source->mChanged.notify_all();
        }
    };

    const std::thread::id mOwner = std::this_thread::get_id();
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mThreadEnded = false;
};

// Runs the session; false when no device came through the initialisation (nothing measured).
// `afterConnect` sees the initialised pool before the measurement starts.
template <typename AfterConnect>
bool runPoolSession(PoolReplySource &source, SpectrometerCallback &callback, int cycles, AfterConnect afterConnect)
{
    setReplySource(&source);
    bool measured = false;
    {
        StelvoProtocol pool;
        pool.connectDevice();
        if (pool.getConnectedDeviceCount() == 1) {
            afterConnect(pool);
            pool.startMeasurement(&callback, kPoolExposureUs, 1, 0, cycles);
            source.waitForMeasurementThread();
            pool.stopMeasurement();
            measured = true;
        }
    }
    setReplySource(nullptr);
    return measured;
}

} // namespace oradel::fuzz
