// Measurement threads against emulated spectrometers: one spectrum per cycle and device,
// the stale-spectrum rule, timeouts, stopping, failures confined to one device, and a
// stress run over four devices.

#include "libusbinterface.h"
#include "pool_test_support.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

using namespace pooltest;

namespace {

// Every delivery of a device: its own wavelength table, one value per pixel, the real data at
// the exposure the device was set to.
void expectDeliveriesOfDevice(const Recorded &r, FirmwareModel &model)
{
    const std::vector<float> expectedWavelengths = model.wavelengths();
    const std::vector<float> noiseFree = expectedSpectrum(model.config(), model.settings().exposureUs);
    std::set<std::thread::id> threads;
    for (const Delivery &d : r.deliveries) {
        if (d.serial != model.config().serial)
            continue;
        threads.insert(d.thread);
        EXPECT_EQ(d.wavelengths, expectedWavelengths) << d.serial;
        ASSERT_EQ(d.spectrum.size(), expectedWavelengths.size()) << d.serial;
        float worst = 0;
        for (size_t p = 0; p < noiseFree.size(); ++p)
            worst = std::max(worst, std::fabs(d.spectrum[p] - noiseFree[p]));
        // Read noise of the stand-in is 12 counts; a shifted or misread spectrum is off by hundreds.
        EXPECT_LT(worst, 100.0f) << d.serial;
    }
    EXPECT_LE(threads.size(), 1u) << "calls for one device come from one thread";
}

std::string formatTime01ms(uint32_t t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", t / 36000000u % 24u, t / 600000u % 60u,
                  t / 10000u % 60u, t / 10u % 1000u);
    return text;
}

} // namespace

TEST(StelvoProtocolMeasure, EveryDeviceDeliversOneSpectrumPerCycle)
{
    ConnectedPool cp(devices(3));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 3u);

    StreamCapture capture;
    cp.pool.startMeasurement(&cp.callback, 1000, 2, 0, 3);
    ASSERT_TRUE(cp.callback.waitFor([&](const Recorded &r) { return r.deliveries.size() == 9; }));
    cp.pool.stopMeasurement();
    const auto out = capture.outLines();
    const Recorded r = cp.callback.recorded();

    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.overlaps.empty());
    EXPECT_EQ(r.deliveries.size(), 9u);
    std::set<std::thread::id> deviceThreads;
    for (int i = 0; i < 3; ++i) {
        FirmwareModel &model = cp.rig.modelOf(cp.pool, i);
        const std::string serial = model.config().serial;
        EXPECT_EQ(r.deliveriesFor(serial), 3u) << serial;
        expectDeliveriesOfDevice(r, model);
        for (const Delivery &d : r.deliveries)
            if (d.serial == serial)
                deviceThreads.insert(d.thread);
        const std::vector<ReceivedCommand> starts = model.commandsWithCode(cmd::START);
        ASSERT_EQ(starts.size(), 3u) << serial;
        for (const ReceivedCommand &s : starts)
            EXPECT_EQ(s.parameter(), 1u);
        EXPECT_EQ(model.settings().exposureUs, 1000u);
        EXPECT_EQ(model.settings().averaging, 2u);
        EXPECT_EQ(model.settings().triggerSwitch, 0u);

        const std::string dev = "devIndex=" + std::to_string(i) + " ";
        const auto starts_logged = linesStartingWith(out, "[STP] checkStatusAndNotify start " + dev);
        ASSERT_EQ(starts_logged.size(), 3u);
        for (const std::string &line : starts_logged) {
            EXPECT_EQ(fieldOf(line, "exposureTimeUs"), "1000");
            EXPECT_EQ(fieldOf(line, "averaging"), "2");
            EXPECT_EQ(fieldOf(line, "timeoutMs"), "3000");
            EXPECT_TRUE(line.size() > 13 && line.compare(line.size() - 13, 13, " callback=yes") == 0) << line;
        }
        const auto reads = linesStartingWith(out, "[STP] read spectrum " + dev);
        ASSERT_EQ(reads.size(), 3u);
        std::set<std::string> keys;
        for (const std::string &line : reads) {
            EXPECT_EQ(fieldOf(line, "serial"), serial);
            EXPECT_EQ(fieldOf(line, "specExposureUs"), "1000");
            EXPECT_EQ(fieldOf(line, "specAveraging"), "2");
            const std::string time = fieldOf(line, "specTime01ms");
            EXPECT_EQ(fieldOf(line, "specTime"), formatTime01ms(static_cast<uint32_t>(std::stoul(time))));
            keys.insert(fieldOf(line, "specDateDays") + "/" + time);
        }
        EXPECT_EQ(keys.size(), 3u) << "three distinct acquisitions";
        EXPECT_EQ(linesStartingWith(out, "[STP] callback onDataReceived " + dev + "serial=" + serial).size(), 3u);
    }
    EXPECT_EQ(deviceThreads.size(), 3u) << "one thread per device";
    EXPECT_EQ(linesStartingWith(out, "光谱仪开始采集：积分时间=1000，平均次数=2").size(), 3u);
}

TEST(StelvoProtocolMeasure, StaleSpectrumIsDiscardedAndTheNextOneDelivered)
{
    ConnectedPool cp(devices(1));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 1u);
    FirmwareModel &model = cp.rig.model(0);

    std::string firstRead;
    {
        StreamCapture capture;
        cp.pool.startMeasurement(&cp.callback, 1000, 1, 0, 1);
        ASSERT_TRUE(cp.callback.waitFor([](const Recorded &r) { return r.deliveries.size() == 1; }));
        cp.pool.stopMeasurement();
        const auto reads = linesStartingWith(capture.outLines(), "[STP] read spectrum devIndex=0 ");
        ASSERT_EQ(reads.size(), 1u);
        firstRead = reads[0];
    }
    const std::string firstDate = fieldOf(firstRead, "specDateDays");
    const std::string firstTime = fieldOf(firstRead, "specTime01ms");

    // The next acquisition stores a copy of the spectrum just delivered in front of its own.
    model.setStaleRepeat(1);
    StreamCapture capture;
    cp.pool.startMeasurement(&cp.callback, 1000, 1, 0, 1);
    ASSERT_TRUE(cp.callback.waitFor([](const Recorded &r) { return r.deliveries.size() == 2; }));
    cp.pool.stopMeasurement();
    const auto out = capture.outLines();

    const auto discarded = linesStartingWith(out, "[STP] discard stale spectrum devIndex=0 ");
    ASSERT_EQ(discarded.size(), 1u) << capture.out();
    EXPECT_EQ(discarded[0], "[STP] discard stale spectrum devIndex=0 serial=" + model.config().serial +
                                " specDateDays=" + firstDate + " specTime01ms=" + firstTime +
                                " specTime=" + formatTime01ms(static_cast<uint32_t>(std::stoul(firstTime))));
    const auto reads = linesStartingWith(out, "[STP] read spectrum devIndex=0 ");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(fieldOf(reads[0], "specTime01ms"), firstTime);

    const Recorded r = cp.callback.recorded();
    ASSERT_EQ(r.deliveries.size(), 2u);
    EXPECT_NE(r.deliveries[0].spectrum, r.deliveries[1].spectrum);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(model.snapshot().spectraHandedOut, 3u);
    EXPECT_EQ(model.snapshot().storedSpectra, 0u);
}

struct TimeoutCase
{
    const char *name;
    std::function<void(FirmwareModel &)> fault;
    int averaging;
    const char *message;
    size_t deliveries;
};

void PrintTo(const TimeoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class StelvoProtocolTimeout : public testing::TestWithParam<TimeoutCase>
{
};

// Short exposure: the run warns 3 s after the start and gives up 2 s later.
TEST_P(StelvoProtocolTimeout, ReportsOnceAtTheHardStop)
{
    const TimeoutCase &c = GetParam();
    ConnectedPool cp(devices(1));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 1u);
    FirmwareModel &model = cp.rig.model(0);
    c.fault(model);

    StreamCapture capture;
    cp.pool.startMeasurement(&cp.callback, 1000, c.averaging, 0, 1);
    ASSERT_TRUE(cp.callback.waitFor([](const Recorded &r) { return !r.errors.empty(); }));
    cp.pool.stopMeasurement();
    const auto out = capture.outLines();
    const auto err = capture.errLines();
    const Recorded r = cp.callback.recorded();

    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].serial, model.config().serial);
    EXPECT_EQ(r.errors[0].message, c.message);
    EXPECT_EQ(r.deliveries.size(), c.deliveries);

    // The cycle's start time lies between the drain read before the start and the start command
    // (a clock update may come in between).
    const auto commands = model.commands();
    auto start = std::find_if(commands.begin(), commands.end(),
                              [](const ReceivedCommand &received) { return received.code == cmd::START; });
    ASSERT_NE(start, commands.end());
    auto drain = std::find_if(std::make_reverse_iterator(start), commands.rend(),
                              [](const ReceivedCommand &received) { return received.code == cmd::GET_SPECTRUM; });
    ASSERT_NE(drain, commands.rend());
    const auto beforeStart = drain->steadyTime;
    EXPECT_GE(r.errors[0].when - beforeStart, std::chrono::milliseconds(5000));

    const auto warnings = linesStartingWith(out, "[STP] warn long-wait devIndex=0 ");
    ASSERT_EQ(warnings.size(), 1u) << capture.out();
    EXPECT_GE(std::stol(fieldOf(warnings[0], "elapsedMs")), 3000);
    EXPECT_EQ(fieldOf(warnings[0], "exposureTimeUs"), "1000");
    EXPECT_EQ(fieldOf(warnings[0], "averaging"), std::to_string(c.averaging));
    EXPECT_EQ(fieldOf(warnings[0], "callback"), std::to_string(c.deliveries));
    EXPECT_FALSE(linesStartingWith(out, "[STP] poll devIndex=0 ").empty());
    // The device's "nothing stored" answer is never reported as a failure.
    EXPECT_EQ(countContaining(err, "[STP] getSpectrum exception"), 0u) << capture.err();
    EXPECT_EQ(countContaining(err, "[STP] drain spectrum failed"), 0u) << capture.err();
    EXPECT_EQ(countContaining(err, "Exception in measurement thread"), 0u) << capture.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StelvoProtocolTimeout,
    testing::Values(
        // Exposure x averaging is 20 s: longer than the hard stop, which averaging does not move.
        TimeoutCase{"NeverFinishes", [](FirmwareModel &) {}, 20000, "Timeout waiting for spectrum.", 0},
        // Spectra are stored, but every read is answered "none stored" (return code 0x0B00).
        TimeoutCase{"AnswersNoSpectrum", [](FirmwareModel &m) { m.setReturnCode(cmd::GET_SPECTRUM, RC_NO_SPECTRUM); },
                    1, "Timeout waiting for spectrum.", 0},
        // The spectrum arrives, then the device hangs busy.
        TimeoutCase{"BusyAfterSpectrum", [](FirmwareModel &m) { m.setStuckBusy(1u); }, 1,
                    "Timeout waiting for device idle after spectrum.", 1}),
    [](const testing::TestParamInfo<TimeoutCase> &info) { return info.param.name; });

TEST(StelvoProtocolMeasure, StopDuringACycleEndsQuietlyAndTheNextStartWorks)
{
    ConnectedPool cp(devices(2));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 2u);

    StreamCapture capture;
    cp.pool.startMeasurement(&cp.callback, 1000, 20000, 0, 5);
    for (size_t i = 0; i < cp.rig.size(); ++i)
        ASSERT_TRUE(cp.rig.model(i).waitForCommand(cmd::START, 1, WAIT_LIMIT));
    cp.pool.stopMeasurement();
    for (size_t i = 0; i < cp.rig.size(); ++i) {
        EXPECT_EQ(cp.rig.model(i).commandCount(cmd::START), 1u) << "no cycle after the stop";
        EXPECT_GE(countAfterLast(cp.rig.model(i).commands(), cmd::START, cmd::STOP), 1u);
        EXPECT_EQ(cp.rig.model(i).snapshot().state, state::IDLE);
    }
    EXPECT_TRUE(cp.callback.recorded().errors.empty());
    EXPECT_TRUE(cp.callback.recorded().deliveries.empty());

    // A stop leaves the pool ready: flags cleared and the stop request withdrawn.
    cp.pool.startMeasurement(&cp.callback, 1000, 1, 0, 1);
    ASSERT_TRUE(cp.callback.waitFor([](const Recorded &r) { return r.deliveries.size() == 2; }));
    cp.pool.stopMeasurement();
    const Recorded r = cp.callback.recorded();
    for (size_t i = 0; i < cp.rig.size(); ++i)
        EXPECT_EQ(r.deliveriesFor(cp.rig.model(i).config().serial), 1u);
    EXPECT_TRUE(r.errors.empty());
    const auto err = capture.errLines();
    EXPECT_EQ(countContaining(err, "is already measuring."), 0u) << capture.err();
    EXPECT_EQ(countContaining(err, "Exception"), 0u) << capture.err();
}

// A stop waits for the exchange a measurement thread has open on the device. Held in the middle
// of a status poll (its command written, its read waiting), the device receives nothing else
// until the reply is released: a stop that skipped the device's lock would reach it at once
// and cross the open exchange on the wire.
TEST(StelvoProtocolMeasure, StopWaitsForTheExchangeInProgressOnTheDevice)
{
    ConnectedPool cp(devices(1));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 1u);
    FirmwareModel &model = cp.rig.model(0);

    StreamCapture capture;
    // 20 s acquisitions: the thread polls the status until the stop.
    cp.pool.startMeasurement(&cp.callback, 1000, 20000, 0, 1);
    ASSERT_TRUE(model.waitForCommand(cmd::START, 1, WAIT_LIMIT));
    model.holdReply(cmd::GET_STATUS);
    ASSERT_TRUE(model.waitFor([](const DeviceSnapshot &s) { return s.replyHeld; }, WAIT_LIMIT));
    const uint64_t stopsBefore = model.commandCount(cmd::STOP);

    std::thread stopping([&] { cp.pool.stopMeasurement(); });
    // Long enough for a stop that does not wait to reach the device, even in sanitizer builds.
    const bool brokeIn =
        model.waitFor([](const DeviceSnapshot &s) { return s.commandsWhileReplyHeld > 0; }, std::chrono::milliseconds(500));
    model.releaseHeldReply();
    stopping.join();

    EXPECT_FALSE(brokeIn) << "a command reached the device while its status exchange was open";
    EXPECT_EQ(model.snapshot().commandsWhileReplyHeld, 0u);
    EXPECT_GT(model.commandCount(cmd::STOP), stopsBefore) << "the stop reached the device after the exchange";
    EXPECT_EQ(model.snapshot().state, state::IDLE);
    EXPECT_TRUE(cp.callback.recorded().errors.empty());
    EXPECT_EQ(countContaining(capture.errLines(), "Exception"), 0u) << capture.err();
    EXPECT_EQ(countContaining(capture.errLines(), "Error stopping"), 0u) << capture.err();
}

// A device whose thread is caught in a read that will time out does not hold up the stop of
// the others: their stop commands go out while the silent device's is still waiting.
TEST(StelvoProtocolStop, DevicesAreStoppedSideBySide)
{
    ConnectedPool cp(devices(3));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 3u);
    FirmwareModel &silent = cp.rig.modelOf(cp.pool, 0);

    StreamCapture capture;
    cp.pool.startMeasurement(&cp.callback, 1000, 1, 0, 100000);
    ASSERT_TRUE(cp.callback.waitFor([&](const Recorded &r) { return r.deliveriesFor(silent.config().serial) >= 1; }));
    const uint64_t answered = silent.exchangeCount();
    silent.setSilent(1000);
    ASSERT_TRUE(silent.waitFor([&](const DeviceSnapshot &s) { return s.exchanges > answered; }, WAIT_LIMIT));
    const auto stopCalled = std::chrono::steady_clock::now();
    cp.pool.stopMeasurement();
    const auto stopTook =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopCalled);
    // One budget for all: the silent device's stop gets what its thread's read left of it, not
    // a read time-out of its own on top (which would make it two read time-outs).
    EXPECT_LT(stopTook.count(), LibusbInterface::READ_TIMEOUT_MS * 3 / 2);

    const std::vector<ReceivedCommand> silentStops = silent.commandsWithCode(cmd::STOP);
    ASSERT_FALSE(silentStops.empty());
    for (int i = 1; i < 3; ++i) {
        const std::vector<ReceivedCommand> stops = cp.rig.modelOf(cp.pool, i).commandsWithCode(cmd::STOP);
        ASSERT_FALSE(stops.empty()) << i;
        EXPECT_LT(stops.back().steadyTime, silentStops.back().steadyTime) << i;
    }
    const auto out = capture.outLines();
    // The start stops first too; the lines of the explicit stop are the last three, in pool order.
    auto stopping = linesStartingWith(out, "Stopping measurement for device ");
    ASSERT_GE(stopping.size(), 3u);
    stopping.erase(stopping.begin(), stopping.end() - 3);
    EXPECT_EQ(stopping, (std::vector<std::string>{"Stopping measurement for device 0",
                                                  "Stopping measurement for device 1",
                                                  "Stopping measurement for device 2"}));
    EXPECT_EQ(countContaining(capture.errLines(), "Error stopping measurement for device 1"), 0u) << capture.err();
}

// A stop already done is not repeated by the destructor; a pool that was never stopped is.
TEST(StelvoProtocolStop, TheDestructorStopsOnlyWhatIsNotStopped)
{
    PoolRig rig(devices(2));
    for (const bool stopFirst : {true, false}) {
        std::vector<uint64_t> stopsBefore;
        {
            RecordingCallback callback;
            StelvoProtocol pool;
            pool.connectDevice();
            ASSERT_EQ(pool.getConnectedDeviceCount(), 2u);
            pool.startMeasurement(&callback, 1000, 1, 0, 1);
            ASSERT_TRUE(callback.waitFor([](const Recorded &r) { return r.deliveries.size() == 2; }));
            if (stopFirst)
                pool.stopMeasurement();
            for (size_t i = 0; i < rig.size(); ++i)
                stopsBefore.push_back(rig.model(i).commandCount(cmd::STOP));
        }
        for (size_t i = 0; i < rig.size(); ++i)
            EXPECT_EQ(rig.model(i).commandCount(cmd::STOP), stopsBefore[i] + (stopFirst ? 0 : 1))
                << "stopped first: " << stopFirst << ", device " << i;
    }
}

// A device that goes away in the middle of a cycle ends its thread with onError and the
// device-lost text, at once rather than through the acquisition time-out; the others go on.
// Both ways a device vanishes: unplugged while idle on the bus, and gone in the middle of a
// command (its message never arrives).
class StelvoProtocolDeviceLoss : public testing::TestWithParam<bool>
{
};

TEST_P(StelvoProtocolDeviceLoss, IsReportedAtOnceAndTheOthersGoOn)
{
    const bool duringCommand = GetParam();
    ConnectedPool cp(devices(2));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 2u);
    FirmwareModel &healthy = cp.rig.modelOf(cp.pool, 0);
    FirmwareModel &lost = cp.rig.modelOf(cp.pool, 1);
    const std::string lostSerial = lost.config().serial;

    StreamCapture capture;
    // 200 ms acquisitions: the loss falls into a cycle's polling.
    cp.pool.startMeasurement(&cp.callback, 200000, 1, 0, 100000);
    ASSERT_TRUE(cp.callback.waitFor([&](const Recorded &r) { return r.deliveriesFor(lostSerial) >= 1; }));
    const uint64_t starts = lost.commandCount(cmd::START);
    ASSERT_TRUE(lost.waitForCommand(cmd::START, starts + 1, WAIT_LIMIT));
    if (duringCommand) {
        lost.setUnplugAfter(0u);
    } else {
        ASSERT_TRUE(cp.rig.unplug(lost));
    }
    ASSERT_TRUE(cp.callback.waitFor([&](const Recorded &r) { return r.errorsFor(lostSerial) >= 1; }));
    const size_t healthyBefore = cp.callback.recorded().deliveriesFor(healthy.config().serial);
    ASSERT_TRUE(cp.callback.waitFor(
        [&](const Recorded &r) { return r.deliveriesFor(healthy.config().serial) >= healthyBefore + 2; }));
    cp.pool.stopMeasurement();

    const Recorded r = cp.callback.recorded();
    ASSERT_EQ(r.errorsFor(lostSerial), 1u);
    for (const ErrorReport &e : r.errors) {
        if (e.serial == lostSerial) {
            EXPECT_EQ(e.message, DEVICE_LOST_MESSAGE);
        }
    }
    EXPECT_EQ(r.errorsFor(healthy.config().serial), 0u);
    EXPECT_EQ(countContaining(capture.errLines(), "Exception in measurement thread: "), 1u) << capture.err();
}

INSTANTIATE_TEST_SUITE_P(Ways, StelvoProtocolDeviceLoss, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "GoneDuringACommand" : "UnpluggedFromTheBus";
                         });

struct FailingDeviceCase
{
    const char *name;
    std::function<void(FirmwareModel &)> fault;
    const char *logLine;
};

void PrintTo(const FailingDeviceCase &c, std::ostream *os)
{
    *os << c.name;
}

class StelvoProtocolFailingDevice : public testing::TestWithParam<FailingDeviceCase>
{
};

TEST_P(StelvoProtocolFailingDevice, EndsOnlyThatDevicesThread)
{
    ConnectedPool cp(devices(2));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 2u);
    FirmwareModel &healthy = cp.rig.modelOf(cp.pool, 0);
    FirmwareModel &failing = cp.rig.modelOf(cp.pool, 1);
    GetParam().fault(failing);

    StreamCapture capture;
    cp.pool.startMeasurement(&cp.callback, 1000, 1, 0, 3);
    ASSERT_TRUE(cp.callback.waitFor([&](const Recorded &r) { return r.deliveriesFor(healthy.config().serial) == 3; }));
    cp.pool.stopMeasurement();

    const Recorded r = cp.callback.recorded();
    EXPECT_EQ(r.deliveriesFor(failing.config().serial), 0u);
    EXPECT_TRUE(r.errors.empty()) << "failures are logged, not reported as timeouts";
    EXPECT_EQ(failing.commandCount(cmd::START), 0u);
    const auto err = capture.errLines();
    EXPECT_EQ(linesStartingWith(err, GetParam().logLine).size(), 1u) << capture.err();
    EXPECT_EQ(countContaining(err, "Exception in measurement thread: "), 1u) << capture.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StelvoProtocolFailingDevice,
    testing::Values(FailingDeviceCase{"RefusesExposure",
                                      [](FirmwareModel &m) { m.setReturnCode(cmd::SET_EXPOSURE, RC_INVALID_PARAMETER); },
                                      "Exception in measurement thread: Communication failed: Invalid parameter sent to "
                                      "device. Device error (cmd:0x1100 ret:0x0200)."},
                    // Hung before the start: stand-by and stop do not bring it back within 2 s.
                    FailingDeviceCase{"NeverIdle", [](FirmwareModel &m) { m.setStuckBusy(0u); },
                                      "Exception in measurement thread: Device is not idle after stopMeasure"}),
    [](const testing::TestParamInfo<FailingDeviceCase> &info) { return info.param.name; });

TEST(StelvoProtocolMeasure, WithoutCallbackTheCyclesRunAndNothingIsDelivered)
{
    PoolRig rig(devices(1));
    StelvoProtocol pool;
    pool.connectDevice();
    ASSERT_EQ(pool.getConnectedDeviceCount(), 1u);
    FirmwareModel &model = rig.model(0);

    StreamCapture capture;
    pool.startMeasurement(nullptr, 1000, 1, 0, 2);
    ASSERT_TRUE(model.waitFor([](const DeviceSnapshot &s) { return s.spectraHandedOut >= 2; }, WAIT_LIMIT));
    pool.stopMeasurement();
    const auto out = capture.outLines();

    const auto starts = linesStartingWith(out, "[STP] checkStatusAndNotify start devIndex=0 ");
    ASSERT_EQ(starts.size(), 2u);
    for (const std::string &line : starts)
        EXPECT_TRUE(line.size() > 12 && line.compare(line.size() - 12, 12, " callback=no") == 0) << line;
    EXPECT_EQ(linesStartingWith(out, "[STP] read spectrum devIndex=0 ").size(), 2u);
    EXPECT_TRUE(linesStartingWith(out, "[STP] callback onDataReceived").empty());
    EXPECT_EQ(countContaining(capture.errLines(), "Exception"), 0u) << capture.err();
}

// Four devices cycling as fast as the emulation allows, stopped in the middle.
TEST(StelvoProtocolStress, FourDevicesStoppedInTheMiddle)
{
    ConnectedPool cp(devices(4, 256));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 4u);

    StreamCapture capture;
    cp.pool.startMeasurement(&cp.callback, 100, 1, 0, 100000);
    ASSERT_TRUE(cp.callback.waitFor([&](const Recorded &r) {
        for (size_t i = 0; i < cp.rig.size(); ++i)
            if (r.deliveriesFor(cp.rig.model(i).config().serial) < 10)
                return false;
        return true;
    }));
    cp.pool.stopMeasurement();
    const Recorded stopped = cp.callback.recorded();

    EXPECT_TRUE(stopped.errors.empty());
    EXPECT_TRUE(stopped.overlaps.empty());
    for (size_t i = 0; i < cp.rig.size(); ++i) {
        FirmwareModel &model = cp.rig.model(i);
        const size_t delivered = stopped.deliveriesFor(model.config().serial);
        // One delivery per started cycle at most; the cycle cut by the stop may deliver nothing.
        EXPECT_LE(delivered, model.commandCount(cmd::START));
        EXPECT_GE(delivered + 1, model.commandCount(cmd::START));
        expectDeliveriesOfDevice(stopped, model);
    }

    // After the stop returned nothing more arrives; a new start delivers exactly one more each.
    cp.pool.startMeasurement(&cp.callback, 100, 1, 0, 1);
    ASSERT_TRUE(cp.callback.waitFor(
        [&](const Recorded &r) { return r.deliveries.size() == stopped.deliveries.size() + cp.rig.size(); }));
    cp.pool.stopMeasurement();
    const Recorded after = cp.callback.recorded();
    for (size_t i = 0; i < cp.rig.size(); ++i) {
        const std::string serial = cp.rig.model(i).config().serial;
        EXPECT_EQ(after.deliveriesFor(serial), stopped.deliveriesFor(serial) + 1) << serial;
    }
    EXPECT_EQ(countContaining(capture.errLines(), "Exception"), 0u) << capture.err();
}

// What one acquisition cycle costs on the wire, and how long it takes on the stand-in at the
// shortest exposure (printed, not asserted: the emulation is not a speed measure of the driver).
// A live view changes the exposure of a long series while it runs: every device takes the new
// exposure before one of its next starts, without being stopped or prepared again, and what it
// delivers from then on was taken at that exposure.
TEST(StelvoProtocolMeasure, AnExposureChangedDuringASeriesAppliesAtTheNextCyclesWithoutARestart)
{
    ConnectedPool cp(devices(2));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 2u);
    auto deliveredEach = [&](size_t n) {
        return [&cp, n](const Recorded &r) {
            for (int i = 0; i < 2; ++i)
                if (r.deliveriesFor(cp.rig.modelOf(cp.pool, i).config().serial) < n)
                    return false;
            return true;
        };
    };

    StreamCapture capture;
    cp.pool.startMeasurement(&cp.callback, 200, 1, 0, 100000);
    ASSERT_TRUE(cp.callback.waitFor(deliveredEach(2)));
    cp.pool.changeExposure(600);
    const size_t before = cp.callback.recorded().deliveries.size();
    // One cycle under way may still finish at the old exposure; the ones after it may not.
    ASSERT_TRUE(cp.callback.waitFor(deliveredEach(before / 2 + 3)));
    cp.pool.stopMeasurement();
    const auto out = capture.outLines();
    const Recorded r = cp.callback.recorded();

    EXPECT_TRUE(r.errors.empty());
    for (int i = 0; i < 2; ++i) {
        FirmwareModel &model = cp.rig.modelOf(cp.pool, i);
        const std::string serial = model.config().serial;
        std::vector<uint32_t> exposures;
        for (const ReceivedCommand &c : model.commandsWithCode(cmd::SET_EXPOSURE))
            exposures.push_back(c.parameter());
        EXPECT_EQ(exposures, (std::vector<uint32_t>{200, 600})) << serial;
        EXPECT_EQ(model.commandCount(cmd::STAND_BY), 1u) << serial << ": the series was not prepared again";
        EXPECT_EQ(model.settings().exposureUs, 600u) << serial;
        // Starts went on after the new exposure was set.
        const auto commands = model.commands();
        size_t setAt = commands.size(), startsAfter = 0;
        for (size_t k = 0; k < commands.size(); ++k) {
            if (commands[k].code == cmd::SET_EXPOSURE && commands[k].parameter() == 600)
                setAt = k;
            else if (commands[k].code == cmd::START && k > setAt)
                ++startsAfter;
        }
        EXPECT_GE(startsAfter, 2u) << serial;
        // The last spectrum is the new exposure's: three times the counts of the old one.
        const Delivery *last = nullptr;
        for (const Delivery &d : r.deliveries)
            if (d.serial == serial)
                last = &d;
        ASSERT_NE(last, nullptr);
        const std::vector<float> expected = expectedSpectrum(model.config(), 600);
        ASSERT_EQ(last->spectrum.size(), expected.size());
        float worst = 0;
        for (size_t p = 0; p < expected.size(); ++p)
            worst = std::max(worst, std::fabs(last->spectrum[p] - expected[p]));
        EXPECT_LT(worst, 100.0f) << serial;
    }
    EXPECT_EQ(linesStartingWith(out, "光谱仪更改积分时间：积分时间=600，平均次数=1").size(), 2u);
}

TEST(StelvoProtocolCycleCost, ASingleAcquisitionCycleIsStartStatusAndThreeReads)
{
    ConnectedPool cp(devices(1));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 1u);
    FirmwareModel &model = cp.rig.model(0);
    constexpr int cycles = 40;

    StreamCapture capture;
    cp.pool.startMeasurement(&cp.callback, 1, 1, 0, cycles);
    ASSERT_TRUE(cp.callback.waitFor([](const Recorded &r) { return r.deliveries.size() == cycles; }));
    cp.pool.stopMeasurement();
    capture.finish();

    // From one start command to the next: the whole cycle, the next cycle's drain included.
    const auto commands = model.commands();
    std::vector<size_t> startAt;
    for (size_t k = 0; k < commands.size(); ++k)
        if (commands[k].code == cmd::START)
            startAt.push_back(k);
    ASSERT_EQ(startAt.size(), static_cast<size_t>(cycles));
    std::map<uint32_t, size_t> total;
    for (size_t c = 0; c + 1 < startAt.size(); ++c) {
        std::map<uint32_t, size_t> perCycle;
        for (size_t k = startAt[c] + 1; k < startAt[c + 1]; ++k)
            ++perCycle[commands[k].code];
        // Read, "none left", and the next cycle's drain; everything else is status polling
        // (and at most one clock update a minute).
        EXPECT_EQ(perCycle[cmd::GET_SPECTRUM], 3u) << "cycle " << c;
        EXPECT_GE(perCycle[cmd::GET_STATUS], 1u) << "cycle " << c;
        EXPECT_LE(perCycle[cmd::SET_CLOCK], 1u) << "cycle " << c;
        for (const auto &[code, count] : perCycle) {
            EXPECT_TRUE(code == cmd::GET_SPECTRUM || code == cmd::GET_STATUS || code == cmd::SET_CLOCK)
                << "cycle " << c << " sent command 0x" << std::hex << code;
            total[code] += count;
        }
    }
    const double measured = static_cast<double>(startAt.size() - 1);
    size_t exchanges = 0;
    for (const auto &[code, count] : total)
        exchanges += count;
    const double perCycleExchanges = 1.0 + static_cast<double>(exchanges) / measured; // + the start itself
    const double cycleMs =
        std::chrono::duration<double, std::milli>(commands[startAt.back()].steadyTime - commands[startAt.front()].steadyTime)
            .count() /
        measured;
    std::cout << "cycle cost at 1 us exposure: " << perCycleExchanges << " exchanges, " << cycleMs
              << " ms per cycle on the stand-in (status polls " << static_cast<double>(total[cmd::GET_STATUS]) / measured
              << " per cycle)\n";
    RecordProperty("exchanges_per_cycle", std::to_string(perCycleExchanges));
    RecordProperty("ms_per_cycle", std::to_string(cycleMs));

    // The application starts one single-cycle measurement per acquisition: stop, preparation,
    // configuration and the cycle.
    constexpr int acquisitions = 10;
    model.clearCommandLog();
    const auto begin = Clock::now();
    for (int k = 0; k < acquisitions; ++k) {
        StreamCapture quiet;
        cp.pool.startMeasurement(&cp.callback, 1, 1, 0, 1);
        ASSERT_TRUE(cp.callback.waitFor(
            [&](const Recorded &r) { return r.deliveries.size() == static_cast<size_t>(cycles + k + 1); }));
    }
    const double acquisitionMs =
        std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / acquisitions;
    EXPECT_EQ(model.commandCount(cmd::START), static_cast<uint64_t>(acquisitions));
    const double perAcquisition = static_cast<double>(model.exchangeCount()) / acquisitions;
    std::cout << "one single-acquisition measurement: " << perAcquisition << " exchanges, " << acquisitionMs
              << " ms on the stand-in\n";
    RecordProperty("exchanges_per_single_measurement", std::to_string(perAcquisition));
}
