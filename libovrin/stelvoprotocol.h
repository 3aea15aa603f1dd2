#pragma once

#include "ovrin_export.h"
#include "spectrometercallback.h"
#include "spectrometerdevice.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// The pool of every attached spectrometer of the supported type, and the measurement threads
// that run on them (one per device). Public operations are called from one application thread.
class OVRIN_API StelvoProtocol
{
public:
    static const uint16_t TARGET_VID;
    static const uint16_t TARGET_PID;

    StelvoProtocol();
    ~StelvoProtocol();

    StelvoProtocol(const StelvoProtocol &) = delete;
    StelvoProtocol &operator=(const StelvoProtocol &) = delete;

    void connectDevice();
    void disconnectDevice();
    size_t getConnectedDeviceCount() const;

    void setTriggerMode(TriggerMode mode);
    TriggerConfig getTriggerMode(int deviceIndex);
    std::unique_ptr<SpectrometerDevice> &getDevice(int deviceIndex);

    void takeDarkSpectrum(int exposureTime, int averaging, int deviceIndex);
    void setSubtractDark(bool enable, int deviceIndex);

    void startMeasurement(SpectrometerCallback *callback, int exposureTime, int averaging, int delayUs,
                          int measureCount);
    void stopMeasurement();
    // The exposure of the measurement under way (startMeasurement's) for its cycles still to
    // come: each device takes it before its next start, so a long series need not be stopped
    // and configured anew. Safe from any thread; ignored by batch measurements.
    void changeExposure(int exposureTime);
    void startBatchMeasurement(SpectrometerCallback *callback, int exposureTime, int collections,
                               int averaging, int delayUs);

private:
    // Sends the stop command to one device unless the deadline passes first; returns the
    // failure text, empty on success.
    std::string stopDeviceMeasurement(int deviceIndex, std::chrono::steady_clock::time_point deadline);
    bool isValidIndex(int deviceIndex) const;
    void joinMeasurementThreads();
    // Sleeps in short slices; returns false as soon as a stop is requested.
    bool sleepUnlessStopped(std::chrono::milliseconds duration);
    void measurementThreadBody(int deviceIndex, SpectrometerCallback *callback, int exposureTime,
                               int averaging, int delayUs, int measureCount);
    void batchMeasurementThreadBody(int deviceIndex, SpectrometerCallback *callback, int exposureTime,
                                    int averaging, int delayUs, int batchSize);
    // A device found gone ends its thread with onError(DEVICE_LOST_MESSAGE).
    void reportDeviceLost(int deviceIndex, SpectrometerCallback *callback, const char *logPrefix);
    void prepareDevice(int deviceIndex);
    void drainAllSpectra(int deviceIndex, int maxAttempts);
    void checkStatusAndNotify(SpectrometerCallback *callback, int deviceIndex,
                              std::chrono::steady_clock::time_point startTime,
                              std::chrono::system_clock::time_point startWallTime, int exposureTimeUs,
                              int averaging);

    std::vector<std::tuple<uint8_t, uint8_t>> mFoundDevices;
    std::mutex deviceMutex; // guards only the index test of getDevice
    std::vector<std::unique_ptr<SpectrometerDevice>> mDevicePool;
    std::atomic<bool> isStop{true};
    // The exposure the cycles of the measurement under way are to use; see changeExposure().
    std::atomic<int> mRequestedExposure{0};
    std::deque<std::unique_ptr<std::atomic<bool>>> deviceMeasurementStatus; // per device: a thread is active
    std::vector<std::unique_ptr<std::mutex>> mDeviceMutexes; // per device: serialises every exchange
    std::vector<std::thread> measurementThreads;
    // Every device got its stop and no measurement started since: the destructor need not stop again.
    bool mStopDone = false;
    // Per device of the batch last started: 0 until a stop was tried on it, then 1 when the
    // stop command reached the device, 2 when it did not. A stopped batch reads the device
    // once more after its stop, so an acquisition completed in between is not left behind.
    std::unique_ptr<std::atomic<int>[]> mBatchStopOutcome;
    size_t mBatchStopOutcomeCount = 0;
};
