#pragma once

// Shared pieces of the device pool tests: an emulated rig built before the driver touches
// libusb, a callback that records every call and lets a test wait on what arrived, and a
// capture of what the driver writes to standard output and standard error.

#include "firmware_model.h"
#include "spectrometercallback.h"
#include "stelvoprotocol.h"
#include "usb_rig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pooltest {

using namespace oradel::sim;
using Clock = std::chrono::steady_clock;

// Generous: sanitizer builds run the emulation several times slower.
constexpr std::chrono::milliseconds WAIT_LIMIT{30000};

inline std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline std::vector<std::string> linesStartingWith(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &line : lines)
        if (startsWith(line, prefix))
            out.push_back(line);
    return out;
}

inline size_t countContaining(const std::vector<std::string> &lines, const std::string &part)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(part) != std::string::npos;
    }));
}

// The value after "key=" in a "[STP] ..." line, up to the next blank.
inline std::string fieldOf(const std::string &line, const std::string &key)
{
    const std::string marker = " " + key + "=";
    const size_t at = line.find(marker);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = at + marker.size();
    return line.substr(begin, line.find(' ', begin) - begin);
}

// GoogleTest writes an assertion's failure text to standard output, which a StreamCapture
// swallows: while one is active, this listener writes the text to the standard output of
// before the capture as well.
class CapturedFailureEcho : public testing::EmptyTestEventListener
{
public:
    // The descriptor to echo to while a capture runs; -1 when none does.
    static std::atomic<int> &target()
    {
        static std::atomic<int> fd{-1};
        return fd;
    }

    static void installOnce()
    {
        static const bool installed = [] {
            testing::UnitTest::GetInstance()->listeners().Append(new CapturedFailureEcho);
            return true;
        }();
        (void)installed;
    }

    void OnTestPartResult(const testing::TestPartResult &result) override
    {
        const int fd = target().load();
        if (fd < 0 || !result.failed())
            return;
        std::ostringstream text;
        text << (result.file_name() ? result.file_name() : "unknown file");
        if (result.line_number() >= 0)
            text << ':' << result.line_number();
        text << ": Failure\n" << result.message() << "\n";
        const std::string bytes = text.str();
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
};

// Captures standard output and standard error at the descriptor level, so lines written by
// several driver threads at once arrive as the process wrote them. Failures of assertions
// made meanwhile still reach the real standard output.
class StreamCapture
{
public:
    StreamCapture()
    {
        CapturedFailureEcho::installOnce();
        std::fflush(stdout);
        mRealStdout = ::dup(STDOUT_FILENO);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Nested captures are not used; the outermost one keeps the real descriptor.
        int none = -1;
        CapturedFailureEcho::target().compare_exchange_strong(none, mRealStdout);
    }
    ~StreamCapture()
    {
        finish();
        if (mRealStdout >= 0)
            ::close(mRealStdout);
    }
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;

    // Ends the capture; call once every driver thread that writes has been joined.
    void finish()
    {
        if (mDone)
            return;
        mDone = true;
        int mine = mRealStdout;
        CapturedFailureEcho::target().compare_exchange_strong(mine, -1);
        mOut = testing::internal::GetCapturedStdout();
        mErr = testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> outLines()
    {
        finish();
        return splitLines(mOut);
    }
    std::vector<std::string> errLines()
    {
        finish();
        return splitLines(mErr);
    }
    const std::string &out()
    {
        finish();
        return mOut;
    }
    const std::string &err()
    {
        finish();
        return mErr;
    }

private:
    bool mDone = false;
    int mRealStdout = -1;
    std::string mOut, mErr;
};

struct Delivery
{
    std::string serial;
    std::vector<float> wavelengths;
    std::vector<float> spectrum;
    std::thread::id thread;
};

struct BatchDelivery
{
    std::string serial;
    std::vector<float> wavelengths;
    std::vector<std::vector<float>> spectra;
    std::thread::id thread;
};

struct ErrorReport
{
    std::string serial;
    std::string message;
    Clock::time_point when;
};

struct Recorded
{
    std::vector<Delivery> deliveries;
    std::vector<BatchDelivery> batches;
    std::vector<ErrorReport> errors;
    std::vector<std::string> overlaps; // serials whose calls overlapped

    size_t deliveriesFor(const std::string &serial) const
    {
        return static_cast<size_t>(std::count_if(deliveries.begin(), deliveries.end(),
                                                 [&](const Delivery &d) { return d.serial == serial; }));
    }
    size_t errorsFor(const std::string &serial) const
    {
        return static_cast<size_t>(std::count_if(errors.begin(), errors.end(),
                                                 [&](const ErrorReport &e) { return e.serial == serial; }));
    }
    const BatchDelivery *batchFor(const std::string &serial) const
    {
        for (const BatchDelivery &b : batches)
            if (b.serial == serial)
                return &b;
        return nullptr;
    }
};

// Records every call; tests wait on conditions over what was recorded, with a deadline.
class RecordingCallback : public SpectrometerCallback
{
public:
    void onDataReceived(std::string serialNumber, const std::vector<float> &wavelengths,
                        const std::vector<float> &spectrum) override
    {
        enter(serialNumber);
        Delivery d{serialNumber, wavelengths, spectrum, std::this_thread::get_id()};
        leave(serialNumber, [&] { mRecorded.deliveries.push_back(std::move(d)); });
    }

    void onDataReceivedBanch(std::string serialNumber, const std::vector<float> &wavelengths,
                             const std::vector<std::vector<float>> &spectra) override
    {
        enter(serialNumber);
        BatchDelivery b{serialNumber, wavelengths, spectra, std::this_thread::get_id()};
        leave(serialNumber, [&] { mRecorded.batches.push_back(std::move(b)); });
    }

    void onError(std::string serialNumber, const std::string &message) override
    {
        enter(serialNumber);
        ErrorReport e{serialNumber, message, Clock::now()};
        leave(serialNumber, [&] { mRecorded.errors.push_back(std::move(e)); });
    }

    bool waitFor(const std::function<bool(const Recorded &)> &condition,
                 std::chrono::milliseconds timeout = WAIT_LIMIT)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return condition(mRecorded); });
    }

    Recorded recorded() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecorded;
    }

private:
    void enter(const std::string &serial)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mInCall.insert(serial).second)
            mRecorded.overlaps.push_back(serial);
    }

    template <typename Record>
    void leave(const std::string &serial, Record &&record)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            record();
            mInCall.erase(serial);
        }
        mChanged.notify_all();
    }

    mutable std::mutex mMutex; //!< Guards mRecorded and mInCall
    std::condition_variable mChanged;
    Recorded mRecorded;
    std::set<std::string> mInCall;
};

// Emulated devices on bus 1 from address 2 on, created before any libusb context.
class PoolRig
{
public:
    explicit PoolRig(const std::vector<DeviceConfig> &configs)
    {
        uint8_t address = 2;
        for (const DeviceConfig &config : configs)
            mModels.push_back(mRig.addDevice(config, 1, address++));
    }

    FirmwareModel &model(size_t position) { return *mModels.at(position); }

    // The model behind a pool index (pool indexes follow the found order, not ours).
    FirmwareModel &modelOf(StelvoProtocol &pool, int poolIndex)
    {
        const std::string serial = pool.getDevice(poolIndex)->m_serialNumber;
        for (auto &m : mModels)
            if (m->config().serial == serial)
                return *m;
        throw std::runtime_error("no model with serial " + serial);
    }

    size_t size() const { return mModels.size(); }

    // Unplugs the device of this model as the kernel does (see EmulatedUsbRig::unplug).
    bool unplug(const FirmwareModel &model)
    {
        for (size_t i = 0; i < mModels.size(); ++i)
            if (mModels[i].get() == &model)
                return mRig.unplug(1, static_cast<uint8_t>(2 + i));
        return false;
    }

    EmulatedUsbRig &usb() { return mRig; }

private:
    EmulatedUsbRig mRig;
    std::vector<std::shared_ptr<FirmwareModel>> mModels;
};

// A rig, a recorder and a pool connected to the rig's devices. Members are built in this
// order and torn down in reverse: the recorder outlives the pool's threads.
struct ConnectedPool
{
    explicit ConnectedPool(const std::vector<DeviceConfig> &configs) : rig(configs) { pool.connectDevice(); }

    PoolRig rig;
    RecordingCallback callback;
    StelvoProtocol pool;
};

// Small devices keep the emulated exchanges short; the range sets the first wavelength.
inline DeviceConfig device(const std::string &serial, double firstNm, double lastNm, uint16_t pixels = 512)
{
    return makeDeviceConfig(serial, firstNm, lastNm, pixels);
}

inline std::vector<DeviceConfig> devices(unsigned count, uint16_t pixels = 512)
{
    std::vector<DeviceConfig> out;
    for (unsigned i = 0; i < count; ++i) {
        const double first = 180.0 + 230.0 * i;
        out.push_back(device(std::to_string(2411001 + i), first, first + 250.0, pixels));
    }
    return out;
}

// Commands of one code received after the last command with `after`.
inline size_t countAfterLast(const std::vector<ReceivedCommand> &commands, uint32_t after, uint32_t code)
{
    size_t count = 0;
    for (const ReceivedCommand &c : commands) {
        if (c.code == after)
            count = 0;
        else if (c.code == code)
            ++count;
    }
    return count;
}

} // namespace pooltest
