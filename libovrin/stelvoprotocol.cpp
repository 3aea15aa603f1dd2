#include "stelvoprotocol.h"

#include "driverlog.h"
#include "libusbinterface.h"

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

const uint16_t StelvoProtocol::TARGET_VID = 0x354F;
const uint16_t StelvoProtocol::TARGET_PID = 0x0101;

// Out of line so that the interface's vtable and type information live in (and leave) this library.
SpectrometerCallback::~SpectrometerCallback() = default;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds POLL_INTERVAL{50};
constexpr milliseconds IDLE_POLL_INTERVAL{10};
constexpr milliseconds IDLE_WAIT{2000};
constexpr milliseconds POLL_LOG_INTERVAL{200};
constexpr milliseconds HARD_STOP_GRACE{2000};
constexpr milliseconds BATCH_COLLECT_INTERVAL{500};
constexpr int DRAIN_ATTEMPTS = 50;
// A stop ends within one read time-out plus this much, however many devices are silent.
constexpr milliseconds STOP_BUDGET{LibusbInterface::READ_TIMEOUT_MS + 800};
constexpr milliseconds STOP_LOCK_POLL{2};
constexpr int READ_ATTEMPTS = 10;

struct LastSpectrumKeyState
{
    std::vector<uint64_t> keyByDevice;
    std::vector<bool> hasKeyByDevice;
};

std::unordered_map<const StelvoProtocol *, LastSpectrumKeyState> gLastSpectrumKeyByInstance;
std::mutex gLastSpectrumKeyMutex; // guards gLastSpectrumKeyByInstance and every record in it

// Caller holds gLastSpectrumKeyMutex.
LastSpectrumKeyState &ensureLastKeyState(const StelvoProtocol *instance, size_t deviceCount)
{
    LastSpectrumKeyState &state = gLastSpectrumKeyByInstance[instance];
    if (state.keyByDevice.size() < deviceCount)
        state.keyByDevice.resize(deviceCount, 0);
    if (state.hasKeyByDevice.size() < deviceCount)
        state.hasKeyByDevice.resize(deviceCount, false);
    return state;
}

template <typename... Parts>
void logOut(const Parts &...parts)
{
    std::ostringstream line;
    (line << ... << parts);
    ovrin_log::out(line.str());
}

template <typename... Parts>
void logErr(const Parts &...parts)
{
    std::ostringstream line;
    (line << ... << parts);
    ovrin_log::err(line.str());
}

// The device answers the spectrum command with a return code of class 0x0B when nothing is stored.
bool isNoMoreSpectrumError(const std::string &what)
{
    std::string lower(what);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("ret:0x0b") != std::string::npos;
}

// A device time of day in 0.1 ms units as HH:MM:SS.mmm.
std::string formatTime01ms(uint32_t t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", (t / 36000000u) % 24u, (t / 600000u) % 60u,
                  (t / 10000u) % 60u, (t / 10u) % 1000u);
    return text;
}

std::string formatLocalWallTime(std::chrono::system_clock::time_point wallTime)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wallTime);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char date[64];
    if (std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local) == 0)
        date[0] = '\0';
    long long millis =
        std::chrono::duration_cast<milliseconds>(wallTime.time_since_epoch()).count() % 1000;
    if (millis < 0)
        millis += 1000;
    char text[96];
    std::snprintf(text, sizeof text, "%s.%03lld", date, millis);
    return text;
}

uint64_t spectrumKey(uint32_t dateDays, uint32_t time01ms)
{
    return (static_cast<uint64_t>(dateDays) << 32) | time01ms;
}

} // namespace

StelvoProtocol::StelvoProtocol() = default;

StelvoProtocol::~StelvoProtocol()
{
    try {
        if (!mStopDone)
            stopMeasurement();
    } catch (const std::exception &e) {
        logErr("Exception in ~StelvoProtocol during stopMeasurement(): ", e.what());
    }
    try {
        disconnectDevice();
    } catch (const std::exception &e) {
        logErr("Exception in ~StelvoProtocol during disconnectDevice(): ", e.what());
    }
    joinMeasurementThreads();
}

namespace {

// Opens and initialises the device found at `index`; nullptr when it fails (the failure logged).
std::unique_ptr<SpectrometerDevice> startDevice(size_t index, int bus, int address, uint16_t vendorId,
                                                uint16_t productId)
{
    try {
        logOut("正在初始化设备 ", index, ": bus=", bus, ", address=", address);
        auto usb = std::make_unique<LibusbInterface>(vendorId, productId, static_cast<uint8_t>(bus),
                                                     static_cast<uint8_t>(address));
        logOut("创建USB接口成功，正在打开设备...");
        usb->open();
        logOut("设备打开成功，正在创建光谱仪对象...");
        auto device = std::make_unique<SpectrometerDevice>(std::move(usb));
        logOut("光谱仪对象创建成功");
        return device;
    } catch (const std::exception &e) {
        logErr("设备 ", index, " 初始化失败: ", e.what());
    } catch (...) {
        logErr("设备 ", index, " 初始化失败: 未知异常");
    }
    return nullptr;
}

} // namespace

void StelvoProtocol::connectDevice()
{
    if (!mDevicePool.empty())
        return;

    mStopDone = false;
    try {
        logOut("开始查找设备...");
        mFoundDevices = LibusbInterface::findDevices(TARGET_VID, TARGET_PID);
        logOut("找到设备数量: ", mFoundDevices.size());

        // Every device is opened and initialised on a thread of its own: a device's settling
        // time and exchanges do not wait for the others'. Each keeps its log lines until the
        // ones before it are done, so the log and the pool read as if they went one by one.
        struct Startup
        {
            std::unique_ptr<SpectrometerDevice> device;
            ovrin_log::Lines lines;
            std::thread thread;
            ~Startup()
            {
                if (thread.joinable())
                    thread.join();
            }
        };
        std::vector<Startup> startups(mFoundDevices.size());
        auto run = [this, &startups](size_t i) {
            ovrin_log::Capture capture(startups[i].lines);
            startups[i].device = startDevice(i, std::get<0>(mFoundDevices[i]), std::get<1>(mFoundDevices[i]),
                                             TARGET_VID, TARGET_PID);
        };
        // The first device is started on this thread, the others meanwhile on threads of their own.
        for (size_t i = 1; i < startups.size(); ++i) {
            try {
                startups[i].thread = std::thread(run, i);
            } catch (const std::system_error &) {
                run(i); // no thread to be had: this one waits for it
            }
        }
        if (!startups.empty())
            run(0);

        for (size_t i = 0; i < startups.size(); ++i) {
            Startup &startup = startups[i];
            if (startup.thread.joinable())
                startup.thread.join();
            ovrin_log::write(startup.lines);
            if (!startup.device)
                continue;
            try {
                // Allocate everything first so the three per-device containers never differ in length.
                auto flag = std::make_unique<std::atomic<bool>>(false);
                auto mutex = std::make_unique<std::mutex>();
                mDevicePool.reserve(mDevicePool.size() + 1);
                mDeviceMutexes.reserve(mDeviceMutexes.size() + 1);
                deviceMeasurementStatus.push_back(std::move(flag));
                mDevicePool.push_back(std::move(startup.device));
                mDeviceMutexes.push_back(std::move(mutex));
                logOut("设备 ", i, " 初始化完成");
            } catch (const std::exception &e) {
                logErr("设备 ", i, " 初始化失败: ", e.what());
            }
        }
    } catch (const std::exception &e) {
        logErr("connectDevice 失败: ", e.what());
        throw;
    } catch (...) {
        logErr("connectDevice 失败: 未知异常");
        throw;
    }

    std::lock_guard<std::mutex> keyLock(gLastSpectrumKeyMutex);
    ensureLastKeyState(this, mDevicePool.size());
}

void StelvoProtocol::disconnectDevice()
{
    // Measurement threads use the devices, so they must end before the devices go.
    const bool threadActive = std::any_of(deviceMeasurementStatus.begin(), deviceMeasurementStatus.end(),
                                          [](const std::unique_ptr<std::atomic<bool>> &flag) { return flag->load(); });
    if (threadActive)
        stopMeasurement();
    joinMeasurementThreads();

    for (auto &device : mDevicePool)
        device->disconnect();
    mDevicePool.clear();
    mDeviceMutexes.clear();
    deviceMeasurementStatus.clear();

    std::lock_guard<std::mutex> keyLock(gLastSpectrumKeyMutex);
    gLastSpectrumKeyByInstance.erase(this);
}

size_t StelvoProtocol::getConnectedDeviceCount() const
{
    return mDevicePool.size();
}

void StelvoProtocol::setTriggerMode(TriggerMode mode)
{
    if (mDevicePool.empty())
        throw std::runtime_error("No devices connected");
    // The statuses are read in index order, one after another, and no device after one that is
    // not idle (or whose status read failed) is touched; the configuring exchanges of the
    // devices found idle overlap, each on a thread of its own.
    const size_t count = mDevicePool.size();
    std::mutex orderMutex;
    std::condition_variable orderChanged;
    size_t checked = 0;  // devices whose status has been read (or skipped), in index order
    bool halted = false; // a device was not idle or failed its status read
    std::vector<std::exception_ptr> failures(count);
    auto configure = [&](size_t i) {
        std::lock_guard<std::mutex> deviceLock(*mDeviceMutexes[i]);
        bool idle = false;
        {
            std::unique_lock<std::mutex> order(orderMutex);
            orderChanged.wait(order, [&] { return checked == i; });
            if (halted) {
                ++checked;
                orderChanged.notify_all();
                return;
            }
            try {
                idle = mDevicePool[i]->getStatus() == Idle;
                if (!idle)
                    failures[i] = std::make_exception_ptr(std::runtime_error("Cannot configure trigger: device not idle"));
            } catch (...) {
                failures[i] = std::current_exception();
            }
            halted = !idle;
            ++checked;
            orderChanged.notify_all();
        }
        if (!idle)
            return;
        try {
            mDevicePool[i]->setTriggerMode(mode);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t i = 1; i < count; ++i) {
        try {
            threads.emplace_back(configure, i);
        } catch (const std::system_error &) {
            break; // the rest are done on this thread, after the first
        }
    }
    configure(0);
    for (size_t i = threads.size() + 1; i < count; ++i)
        configure(i);
    for (std::thread &thread : threads)
        thread.join();
    for (const std::exception_ptr &failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
}

TriggerConfig StelvoProtocol::getTriggerMode(int deviceIndex)
{
    if (!isValidIndex(deviceIndex))
        throw std::out_of_range("Device index out of range");
    return mDevicePool[static_cast<size_t>(deviceIndex)]->getTriggerMode();
}

std::unique_ptr<SpectrometerDevice> &StelvoProtocol::getDevice(int deviceIndex)
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (!isValidIndex(deviceIndex))
        throw std::out_of_range("Device index out of range");
    return mDevicePool[static_cast<size_t>(deviceIndex)];
}

void StelvoProtocol::takeDarkSpectrum(int exposureTime, int averaging, int deviceIndex)
{
    logOut("invoke StelvoProtocol takeDarkSpectrum");
    logOut("addr exp=", static_cast<const void *>(&exposureTime), " avg=", static_cast<const void *>(&averaging),
           " dev=", static_cast<const void *>(&deviceIndex));
    if (mDevicePool.empty())
        throw std::runtime_error("No devices connected");

    if (deviceIndex == -1) {
        for (size_t i = 0; i < mDevicePool.size(); ++i) {
            try {
                std::lock_guard<std::mutex> lock(*mDeviceMutexes[i]);
                logOut("获取暗背景光谱：积分时间=", exposureTime, "，平均次数=", averaging, "，设备索引=", deviceIndex);
                mDevicePool[i]->setExposureParams(static_cast<uint32_t>(exposureTime),
                                                  static_cast<uint32_t>(averaging));
                mDevicePool[i]->takeDarkSpectrum();
            } catch (const std::exception &e) {
                logErr("设备 ", i, " 获取暗背景失败: ", e.what());
            }
        }
        return;
    }

    if (!isValidIndex(deviceIndex))
        throw std::out_of_range("Device index out of range");
    const size_t i = static_cast<size_t>(deviceIndex);
    std::lock_guard<std::mutex> lock(*mDeviceMutexes[i]);
    mDevicePool[i]->setExposureParams(static_cast<uint32_t>(exposureTime), static_cast<uint32_t>(averaging));
    mDevicePool[i]->takeDarkSpectrum();
}

void StelvoProtocol::setSubtractDark(bool enable, int deviceIndex)
{
    if (mDevicePool.empty())
        throw std::runtime_error("No devices connected");

    if (deviceIndex == -1) {
        for (size_t i = 0; i < mDevicePool.size(); ++i) {
            try {
                std::lock_guard<std::mutex> lock(*mDeviceMutexes[i]);
                mDevicePool[i]->setSubtractDark(enable);
            } catch (const std::exception &e) {
                logErr("设备 ", i, " 设置暗背景扣除失败: ", e.what());
            }
        }
        return;
    }

    if (!isValidIndex(deviceIndex))
        throw std::out_of_range("Device index out of range");
    const size_t i = static_cast<size_t>(deviceIndex);
    std::lock_guard<std::mutex> lock(*mDeviceMutexes[i]);
    mDevicePool[i]->setSubtractDark(enable);
}

void StelvoProtocol::startMeasurement(SpectrometerCallback *callback, int exposureTime, int averaging, int delayUs,
                                      int measureCount)
{
    stopMeasurement();
    if (mDevicePool.empty())
        throw std::runtime_error("No devices connected");
    const int effectiveCount = measureCount <= 0 ? 1 : measureCount;
    mRequestedExposure.store(exposureTime, std::memory_order_release);
    isStop.store(false, std::memory_order_release);
    mStopDone = false;

    for (size_t i = 0; i < mDevicePool.size(); ++i) {
        std::atomic<bool> &flag = *deviceMeasurementStatus[i];
        if (flag.load()) {
            logErr("Device ", mDevicePool[i]->m_serialNumber, " is already measuring.");
            continue;
        }
        flag.store(true);
        try {
            measurementThreads.emplace_back(&StelvoProtocol::measurementThreadBody, this, static_cast<int>(i),
                                            callback, exposureTime, averaging, delayUs, effectiveCount);
        } catch (...) {
            flag.store(false);
            throw;
        }
    }
}

void StelvoProtocol::changeExposure(int exposureTime)
{
    mRequestedExposure.store(exposureTime, std::memory_order_release);
}

void StelvoProtocol::stopMeasurement()
{
    if (mDevicePool.empty()) {
        logErr("No devices connected to stop measurement.");
        return;
    }
    isStop.store(true, std::memory_order_release);

    // Devices are stopped side by side, each within one read time-out plus a margin: a silent
    // device's thread may hold its lock for a whole read, and its stop command then gets what
    // is left. The threads see the stop request after their current exchange.
    const Clock::time_point deadline = Clock::now() + STOP_BUDGET;
    const size_t count = mDevicePool.size();
    for (size_t i = 0; i < count; ++i)
        logOut("Stopping measurement for device ", i);
    std::vector<std::string> failures(count);
    std::vector<std::thread> stoppers;
    for (size_t i = 1; i < count; ++i)
        stoppers.emplace_back([this, i, deadline, &failures] {
            failures[i] = stopDeviceMeasurement(static_cast<int>(i), deadline);
        });
    failures[0] = stopDeviceMeasurement(0, deadline);
    for (auto &stopper : stoppers)
        stopper.join();
    for (size_t i = 0; i < count; ++i) {
        if (!failures[i].empty())
            logErr("Error stopping measurement for device ", i, ": ", failures[i]);
        deviceMeasurementStatus[i]->store(false, std::memory_order_release);
        if (i < mBatchStopOutcomeCount)
            mBatchStopOutcome[i].store(failures[i].empty() ? 1 : 2, std::memory_order_release);
    }
    joinMeasurementThreads();
    isStop.store(false, std::memory_order_release);
    mStopDone = true;
}

std::string StelvoProtocol::stopDeviceMeasurement(int deviceIndex, Clock::time_point deadline)
{
    const size_t i = static_cast<size_t>(deviceIndex);
    std::mutex &deviceLock = *mDeviceMutexes[i];
    // Polled rather than a timed lock: every exchange holds the lock for one transfer pair at most.
    while (!deviceLock.try_lock()) {
        if (Clock::now() >= deadline)
            return "Device busy until the stop deadline";
        std::this_thread::sleep_for(STOP_LOCK_POLL);
    }
    std::lock_guard<std::mutex> lock(deviceLock, std::adopt_lock);
    try {
        mDevicePool[i]->stopMeasureBefore(deadline);
        deviceMeasurementStatus[i]->store(false);
    } catch (const std::exception &e) {
        return e.what();
    }
    return std::string();
}

void StelvoProtocol::startBatchMeasurement(SpectrometerCallback *callback, int exposureTime, int collections,
                                           int averaging, int delayUs)
{
    stopMeasurement();
    if (mDevicePool.empty())
        throw std::runtime_error("No devices connected");
    const int batchSize = collections < 1 ? 1 : collections;
    mBatchStopOutcomeCount = mDevicePool.size();
    mBatchStopOutcome = std::make_unique<std::atomic<int>[]>(mBatchStopOutcomeCount);
    isStop.store(false, std::memory_order_release);
    mStopDone = false;

    // Devices are identified by their serial number read as a decimal integer; a serial that is
    // not one fails here, before any thread starts.
    std::vector<int> serialByIndex;
    std::vector<std::pair<int, float>> order;
    for (const auto &device : mDevicePool) {
        const int serial = std::stoi(device->m_serialNumber);
        const std::vector<float> wavelengths = device->getWavelength();
        serialByIndex.push_back(serial);
        order.emplace_back(serial, wavelengths.empty() ? 0.0f : wavelengths.front());
    }
    for (size_t a = 0; a < order.size(); ++a) {
        for (size_t b = a + 1; b < order.size(); ++b) {
            if (order[a].second > order[b].second)
                std::swap(order[a], order[b]);
        }
    }

    for (const auto &entry : order) {
        const auto found = std::find(serialByIndex.begin(), serialByIndex.end(), entry.first);
        if (found == serialByIndex.end())
            continue;
        const size_t i = static_cast<size_t>(found - serialByIndex.begin());
        std::atomic<bool> &flag = *deviceMeasurementStatus[i];
        const std::string &serialNumber = mDevicePool[i]->m_serialNumber;
        if (flag.load()) {
            logErr("Device ", serialNumber, " is already measuring.");
            continue;
        }
        logErr("The current device number that is being started:", serialNumber);
        flag.store(true);
        try {
            measurementThreads.emplace_back(&StelvoProtocol::batchMeasurementThreadBody, this, static_cast<int>(i),
                                            callback, exposureTime, averaging, delayUs, batchSize);
        } catch (...) {
            flag.store(false);
            throw;
        }
    }
}

bool StelvoProtocol::isValidIndex(int deviceIndex) const
{
    return deviceIndex >= 0 && static_cast<size_t>(deviceIndex) < mDevicePool.size();
}

void StelvoProtocol::joinMeasurementThreads()
{
    for (auto &thread : measurementThreads) {
        if (thread.joinable())
            thread.join();
    }
    measurementThreads.clear();
}

bool StelvoProtocol::sleepUnlessStopped(std::chrono::milliseconds duration)
{
    const auto deadline = Clock::now() + duration;
    while (!isStop.load(std::memory_order_acquire)) {
        const auto now = Clock::now();
        if (now >= deadline)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, IDLE_POLL_INTERVAL));
    }
    return false;
}

void StelvoProtocol::prepareDevice(int deviceIndex)
{
    const size_t i = static_cast<size_t>(deviceIndex);
    SpectrometerDevice &device = *mDevicePool[i];
    std::mutex &deviceLock = *mDeviceMutexes[i];
    {
        std::lock_guard<std::mutex> lock(deviceLock);
        device.standBy();
        device.stopMeasure();
    }
    const auto deadline = Clock::now() + IDLE_WAIT;
    while (Clock::now() < deadline) {
        SpectrStatus status;
        {
            std::lock_guard<std::mutex> lock(deviceLock);
            status = device.getStatus();
        }
        if (status == Idle)
            break;
        std::this_thread::sleep_for(IDLE_POLL_INTERVAL);
    }
    {
        std::lock_guard<std::mutex> lock(deviceLock);
        if (device.getStatus() != Idle)
            throw std::runtime_error("Device is not idle after stopMeasure");
    }
    drainAllSpectra(deviceIndex, DRAIN_ATTEMPTS);
}

void StelvoProtocol::drainAllSpectra(int deviceIndex, int maxAttempts)
{
    const size_t i = static_cast<size_t>(deviceIndex);
    for (int attempt = 0; attempt < maxAttempts && !isStop.load(std::memory_order_acquire); ++attempt) {
        try {
            std::lock_guard<std::mutex> lock(*mDeviceMutexes[i]);
            uint32_t time01ms = 0, dateDays = 0, exposureUs = 0, averaging = 0;
            mDevicePool[i]->getSpectrum(time01ms, dateDays, exposureUs, averaging);
        } catch (const std::exception &e) {
            if (!isNoMoreSpectrumError(e.what()))
                logErr("[STP] drain spectrum failed devIndex=", deviceIndex, " what=", e.what());
            return;
        }
    }
}

void StelvoProtocol::measurementThreadBody(int deviceIndex, SpectrometerCallback *callback, int exposureTime,
                                           int averaging, int delayUs, int measureCount)
{
    const size_t i = static_cast<size_t>(deviceIndex);
    try {
        SpectrometerDevice &device = *mDevicePool[i];
        std::mutex &deviceLock = *mDeviceMutexes[i];
        prepareDevice(deviceIndex);
        {
            std::lock_guard<std::mutex> lock(deviceLock);
            logOut("光谱仪开始采集：积分时间=", exposureTime, "，平均次数=", averaging);
            device.setTriggerMode(SOFTWARE);
            device.setDelayParams(static_cast<uint32_t>(delayUs));
            device.setExposureParams(static_cast<uint32_t>(exposureTime), static_cast<uint32_t>(averaging));
        }
        int cycleExposure = exposureTime;
        for (int cycle = 0; cycle < measureCount && !isStop.load(std::memory_order_acquire); ++cycle) {
            drainAllSpectra(deviceIndex, DRAIN_ATTEMPTS);
            Clock::time_point startTime;
            std::chrono::system_clock::time_point startWallTime;
            {
                std::lock_guard<std::mutex> lock(deviceLock);
                // Tested under the lock: a stop that already reached the device is never undone by a start.
                if (isStop.load(std::memory_order_acquire))
                    break;
                const int requested = mRequestedExposure.load(std::memory_order_acquire);
                if (requested != cycleExposure) {
                    logOut("光谱仪更改积分时间：积分时间=", requested, "，平均次数=", averaging);
                    device.setExposureParams(static_cast<uint32_t>(requested), static_cast<uint32_t>(averaging));
                    cycleExposure = requested;
                }
                startTime = Clock::now();
                startWallTime = std::chrono::system_clock::now();
                device.startMeasure();
            }
            checkStatusAndNotify(callback, deviceIndex, startTime, startWallTime, cycleExposure, averaging);
        }
    } catch (const std::exception &e) {
        logErr("Exception in measurement thread: ", e.what());
        reportDeviceLost(deviceIndex, callback, "Exception in measurement thread: ");
    } catch (...) {
        // Only a callback can throw something else; it must not take the process down.
        logErr("Exception in measurement thread: 未知异常");
    }
    deviceMeasurementStatus[i]->store(false);
}

void StelvoProtocol::reportDeviceLost(int deviceIndex, SpectrometerCallback *callback, const char *logPrefix)
{
    SpectrometerDevice &device = *mDevicePool[static_cast<size_t>(deviceIndex)];
    if (callback == nullptr || !device.isGone())
        return;
    try {
        callback->onError(device.m_serialNumber, DEVICE_LOST_MESSAGE);
    } catch (const std::exception &e) {
        logErr(logPrefix, e.what());
    } catch (...) {
        logErr(logPrefix, "未知异常");
    }
}

void StelvoProtocol::checkStatusAndNotify(SpectrometerCallback *callback, int deviceIndex,
                                          std::chrono::steady_clock::time_point startTime,
                                          std::chrono::system_clock::time_point startWallTime, int exposureTimeUs,
                                          int averaging)
{
    const size_t i = static_cast<size_t>(deviceIndex);
    SpectrometerDevice &device = *mDevicePool[i];
    std::mutex &deviceLock = *mDeviceMutexes[i];

    std::vector<float> wavelength;
    try {
        std::lock_guard<std::mutex> lock(deviceLock);
        wavelength = device.getWavelength();
    } catch (const std::exception &) {
        wavelength.clear();
    }

    const int64_t exposureMs = exposureTimeUs / 1000;
    const int64_t timeoutMs = std::max<int64_t>(exposureMs + 2000, 3000);
    const Clock::time_point timeoutSteadyTime = startTime + milliseconds(timeoutMs);
    const Clock::time_point hardStopSteadyTime = timeoutSteadyTime + HARD_STOP_GRACE;
    Clock::time_point lastPollLogTime = startTime;
    bool warnedLongWait = false;
    uint64_t callbackCount = 0;

    logOut("[STP] checkStatusAndNotify start devIndex=", deviceIndex,
           " startWallTime=", formatLocalWallTime(startWallTime), " exposureTimeUs=", exposureTimeUs,
           " averaging=", averaging, " timeoutMs=", timeoutMs, " callback=", callback ? "yes" : "no");

    bool hasLastDeliveredKey = false;
    uint64_t lastDeliveredKey = 0;
    {
        std::lock_guard<std::mutex> keyLock(gLastSpectrumKeyMutex);
        const auto record = gLastSpectrumKeyByInstance.find(this);
        if (record != gLastSpectrumKeyByInstance.end() && i < record->second.hasKeyByDevice.size() &&
            i < record->second.keyByDevice.size()) {
            hasLastDeliveredKey = record->second.hasKeyByDevice[i];
            lastDeliveredKey = record->second.keyByDevice[i];
        }
    }
    bool sawNonIdleStatus = false;
    bool gotSpectrumForThisMeasure = false;

    while (!isStop.load(std::memory_order_acquire)) {
        StatusInfo info;
        {
            std::lock_guard<std::mutex> lock(deviceLock);
            info = device.getStatusInfo();
        }
        if (info.status != Idle)
            sawNonIdleStatus = true;
        const Clock::time_point now = Clock::now();
        const int64_t elapsedMs = std::chrono::duration_cast<milliseconds>(now - startTime).count();

        if (!warnedLongWait && now >= timeoutSteadyTime) {
            logOut("[STP] warn long-wait devIndex=", deviceIndex, " elapsedMs=", elapsedMs,
                   " exposureTimeUs=", exposureTimeUs, " averaging=", averaging,
                   " status=", static_cast<int>(info.status), " availableSpectra=", info.availableSpectra,
                   " callback=", callbackCount);
            warnedLongWait = true;
        }
        if (now >= hardStopSteadyTime) {
            if (callback) {
                callback->onError(device.m_serialNumber, gotSpectrumForThisMeasure
                                                              ? "Timeout waiting for device idle after spectrum."
                                                              : "Timeout waiting for spectrum.");
            }
            return;
        }
        if (now - lastPollLogTime >= POLL_LOG_INTERVAL) {
            logOut("[STP] poll devIndex=", deviceIndex, " elapsedMs=", elapsedMs,
                   " status=", static_cast<int>(info.status), " availableSpectra=", info.availableSpectra,
                   " callback=", callbackCount);
            lastPollLogTime = now;
        }

        if (!gotSpectrumForThisMeasure) {
            const bool shouldRead = info.availableSpectra > 0 || (sawNonIdleStatus && info.status == Idle) ||
                                    warnedLongWait;
            if (shouldRead) {
                try {
                    bool accepted = false;
                    std::vector<float> spectrum;
                    std::string serial;
                    uint32_t specTime = 0, specDate = 0, specExposure = 0, specAveraging = 0;
                    for (int attempt = 0; attempt < READ_ATTEMPTS && !isStop.load(std::memory_order_acquire);
                         ++attempt) {
                        std::vector<float> candidate;
                        std::string candidateSerial;
                        uint32_t time01ms = 0, dateDays = 0, exposureUs = 0, averagingRead = 0;
                        try {
                            std::lock_guard<std::mutex> lock(deviceLock);
                            candidate = device.getSpectrum(time01ms, dateDays, exposureUs, averagingRead);
                            candidateSerial = device.m_serialNumber;
                        } catch (const std::exception &e) {
                            if (isNoMoreSpectrumError(e.what()))
                                break;
                            throw;
                        }
                        const uint64_t key = spectrumKey(dateDays, time01ms);
                        if (hasLastDeliveredKey && key == lastDeliveredKey) {
                            logOut("[STP] discard stale spectrum devIndex=", deviceIndex, " serial=", candidateSerial,
                                   " specDateDays=", dateDays, " specTime01ms=", time01ms,
                                   " specTime=", formatTime01ms(time01ms));
                            continue;
                        }
                        accepted = true;
                        spectrum = std::move(candidate);
                        serial = std::move(candidateSerial);
                        specTime = time01ms;
                        specDate = dateDays;
                        specExposure = exposureUs;
                        specAveraging = averagingRead;
                    }
                    if (!accepted)
                        continue; // poll again at once, without the interval

                    logOut("[STP] read spectrum devIndex=", deviceIndex, " serial=", serial, " specDateDays=", specDate,
                           " specTime01ms=", specTime, " specTime=", formatTime01ms(specTime),
                           " specExposureUs=", specExposure, " specAveraging=", specAveraging,
                           " elapsedMs=", elapsedMs);
                    gotSpectrumForThisMeasure = true;
                    if (callback) {
                        ++callbackCount;
                        logOut("[STP] callback onDataReceived devIndex=", deviceIndex, " serial=", serial,
                               " elapsedMs=", elapsedMs);
                        callback->onDataReceived(serial, wavelength, spectrum);
                    }
                    const uint64_t key = spectrumKey(specDate, specTime);
                    if (key != 0 && i < mDevicePool.size()) {
                        std::lock_guard<std::mutex> keyLock(gLastSpectrumKeyMutex);
                        LastSpectrumKeyState &state = ensureLastKeyState(this, mDevicePool.size());
                        state.keyByDevice[i] = key;
                        state.hasKeyByDevice[i] = true;
                    }
                } catch (const std::exception &e) {
                    if (!isNoMoreSpectrumError(e.what()))
                        logErr("[STP] getSpectrum exception devIndex=", deviceIndex, " what=", e.what());
                }
            }
        }

        if (info.status == Idle && gotSpectrumForThisMeasure)
            return;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

void StelvoProtocol::batchMeasurementThreadBody(int deviceIndex, SpectrometerCallback *callback, int exposureTime,
                                                int averaging, int delayUs, int batchSize)
{
    const size_t i = static_cast<size_t>(deviceIndex);
    try {
        SpectrometerDevice &device = *mDevicePool[i];
        std::mutex &deviceLock = *mDeviceMutexes[i];
        prepareDevice(deviceIndex);
        {
            std::lock_guard<std::mutex> lock(deviceLock);
            logOut("光谱仪开始批处理采集：积分时间=", exposureTime, "，平均次数=", averaging, "，批处理大小=", batchSize);
            device.setTriggerMode(SOFTWARE);
            device.setDelayParams(static_cast<uint32_t>(delayUs));
            device.setExposureParams(static_cast<uint32_t>(exposureTime), static_cast<uint32_t>(averaging));
        }
        {
            std::lock_guard<std::mutex> lock(deviceLock);
            // Tested under the lock: a stop that already reached the device is never undone by a start.
            if (!isStop.load(std::memory_order_acquire))
                device.startMeasure(static_cast<uint32_t>(batchSize));
        }

        const Clock::time_point startTime = Clock::now();
        // 64-bit product: long exposures times thousands of acquisitions overflow 32 bits.
        const int64_t windowMs = static_cast<int64_t>(exposureTime) * batchSize / 1000 + 5000;
        const Clock::time_point timeoutTime = startTime + milliseconds(windowMs);

        std::vector<std::vector<float>> spectraVec;
        int totalRead = 0;
        while (totalRead < batchSize && Clock::now() < timeoutTime && !isStop.load(std::memory_order_acquire)) {
            StatusInfo info;
            {
                std::lock_guard<std::mutex> lock(deviceLock);
                info = device.getStatusInfo();
            }
            std::vector<std::vector<float>> collected;
            {
                std::lock_guard<std::mutex> lock(deviceLock);
                collected = device.getAllSpectrumData();
            }
            for (auto &spectrum : collected)
                spectraVec.push_back(std::move(spectrum));
            totalRead = static_cast<int>(spectraVec.size());
            if (info.status == Idle && totalRead >= batchSize)
                break;
            sleepUnlessStopped(BATCH_COLLECT_INTERVAL);
        }

        // Stopped: the reads below wait for the device's stop, so they also collect an
        // acquisition that completed after the last read above. A device the stop did not
        // reach is not asked again: it hands over what it gave.
        bool readAgain = true;
        if (isStop.load(std::memory_order_acquire)) {
            int outcome = 0;
            while ((outcome = mBatchStopOutcome[i].load(std::memory_order_acquire)) == 0)
                std::this_thread::sleep_for(STOP_LOCK_POLL);
            readAgain = outcome == 1;
        }
        if (readAgain) {
            StatusInfo finalStatusInfo;
            {
                std::lock_guard<std::mutex> lock(deviceLock);
                finalStatusInfo = device.getStatusInfo();
            }
            if (finalStatusInfo.status != Idle) {
                const auto deadline = Clock::now() + IDLE_WAIT;
                while (Clock::now() < deadline && !isStop.load(std::memory_order_acquire)) {
                    {
                        std::lock_guard<std::mutex> lock(deviceLock);
                        finalStatusInfo = device.getStatusInfo();
                    }
                    if (finalStatusInfo.status == Idle)
                        break;
                    std::this_thread::sleep_for(IDLE_POLL_INTERVAL);
                }
            }

            if (totalRead < batchSize) {
                std::vector<std::vector<float>> lastRead;
                {
                    std::lock_guard<std::mutex> lock(deviceLock);
                    lastRead = device.getAllSpectrumData();
                }
                if (!lastRead.empty()) {
                    const size_t justRead = lastRead.size();
                    for (auto &spectrum : lastRead)
                        spectraVec.push_back(std::move(spectrum));
                    totalRead = static_cast<int>(spectraVec.size());
                    logOut("[STP] Final read ", justRead, " spectra, total: ", totalRead, "/", batchSize);
                }
            }
        }

        if (spectraVec.size() > static_cast<size_t>(batchSize)) {
            spectraVec.resize(static_cast<size_t>(batchSize));
            logOut("[STP] Truncated spectra to ", batchSize, " measurements");
        }

        const std::string serialNumber = device.m_serialNumber;
        std::vector<float> wavelength;
        {
            std::lock_guard<std::mutex> lock(deviceLock);
            wavelength = device.getWavelength();
        }
        if (callback)
            callback->onDataReceivedBanch(serialNumber, wavelength, spectraVec);
    } catch (const std::exception &e) {
        logErr("Exception in batch measurement thread: ", e.what());
        reportDeviceLost(deviceIndex, callback, "Exception in batch measurement thread: ");
    } catch (...) {
        logErr("Exception in batch measurement thread: 未知异常");
    }
    deviceMeasurementStatus[i]->store(false);
}
