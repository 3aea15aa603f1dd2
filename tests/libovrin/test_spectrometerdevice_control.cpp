// Device control: configuration commands, trigger word layouts, status decoding, the idle
// check, the dark acquisition and transport failures, against emulated devices.

#include "test_spectrometerdevice_support.h"

#include <functional>
#include <optional>

using namespace devtest;

namespace {

DeviceConfig withFirmware(DeviceConfig config, uint8_t major, uint8_t minor, uint8_t build, uint8_t revision)
{
    config.firmwareMajor = major;
    config.firmwareMinor = minor;
    config.firmwareBuild = build;
    config.firmwareRevision = revision;
    return config;
}

TEST(DeviceControl, TriggerWordLayouts)
{
    EmulatedUsbRig rig;
    auto newModel = rig.addDevice(withFirmware(smallDevice("NEW"), 4, 1, 7, 0), 1, 2);
    auto oldModel = rig.addDevice(withFirmware(smallDevice("OLD"), 4, 1, 6, 9), 1, 3);
    LogCapture log;
    SpectrometerDevice newDevice(transportAt(1, 2));
    SpectrometerDevice oldDevice(transportAt(1, 3));

    struct Case
    {
        bool newLayout;
        uint32_t wordBefore;
        TriggerMode mode;
        uint32_t wordWritten;
        Trace after; // commands after the word is written
        uint8_t modeRead, edgeRead; // getTriggerMode on the written word
    };
    const Trace hardwareTail = {{cmd::SET_TRIGGER_DELAY, 0}, {cmd::SET_TRIGGER_SWITCH, 1}, {cmd::SET_TRIGGER_SETTING, 0}};
    const Trace freeTail = {{cmd::SET_TRIGGER_SWITCH, 0}, {cmd::SET_TRIGGER_SETTING, 0}};
    const Case cases[] = {
        {true, 0xAB0102, EXTERNAL, 0xAB0002, hardwareTail, 2, 0},
        {true, 0xAB0102, SOFTWARE, 0xAB0100, freeTail, 0, 1},
        {true, 0xFFFFFFFF, EXTERNAL, 0xFFFF0002, hardwareTail, 2, 0},
        {true, 0x00000302, SOFTWARE, 0x00000300, freeTail, 0, 3},
        {false, 0x1, EXTERNAL, 0x7, hardwareTail, 2, 0},
        {false, 0x1, SOFTWARE, 0x1, freeTail, 0, 0},
        {false, 0xF7, SOFTWARE, 0xF1, freeTail, 0, 0},
        {false, 0xAB0102, EXTERNAL, 0xAB0106, hardwareTail, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.newLayout ? "new" : "old") << std::hex << " 0x" << c.wordBefore
                                        << " mode " << c.mode);
        FirmwareModel &model = c.newLayout ? *newModel : *oldModel;
        SpectrometerDevice &device = c.newLayout ? newDevice : oldDevice;
        model.setTriggerWord(c.wordBefore);
        model.clearCommandLog();

        device.setTriggerMode(c.mode);

        Trace expected = {{cmd::GET_STATUS, -1}, {cmd::GET_TRIGGER_WORD, -1}, {cmd::SET_TRIGGER_WORD, c.wordWritten}};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(commandTrace(model), expected);
        EXPECT_EQ(model.settings().triggerWord, c.wordWritten);

        const TriggerConfig read = device.getTriggerMode();
        EXPECT_EQ(read.mode, c.modeRead);
        EXPECT_EQ(read.edge, c.edgeRead);
        EXPECT_EQ(read.reserved, 0);
    }

    // Old layout: hardware only when bits 1 and 2 are both set.
    for (uint32_t word : {0x2u, 0x4u, 0x0u}) {
        oldModel->setTriggerWord(word);
        EXPECT_EQ(oldDevice.getTriggerMode().mode, 0) << word;
    }

    // An unknown mode is refused before any traffic.
    const uint64_t exchanges = newModel->exchangeCount();
    try {
        newDevice.setTriggerMode(static_cast<TriggerMode>(2));
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Unsupported trigger mode");
    }
    EXPECT_EQ(newModel->exchangeCount(), exchanges);

    // A trigger reply too short to hold the word: nothing is written.
    newModel->clearCommandLog();
    newModel->truncateReply(cmd::GET_TRIGGER_WORD, 7);
    EXPECT_EQ(runtimeErrorOf([&] { newDevice.getTriggerMode(); }), "Trigger mode response too short");
    EXPECT_EQ(runtimeErrorOf([&] { newDevice.setTriggerMode(EXTERNAL); }), "Trigger mode response too short");
    EXPECT_EQ(newModel->commandCount(cmd::SET_TRIGGER_WORD), 0u);
}

TEST(DeviceControl, StatusWordDecoding)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    struct Case
    {
        uint32_t word;
        int32_t status;
        uint16_t available;
    };
    const Case cases[] = {
        {0x302, TakingSpectrum, 3}, {0x0, Idle, 0},           {0x10001, WaitingForTrigger, 0x100},
        {0xFFFFFF0A, NotConnected, 0xFFFF}, {0x12345678, 0x78, 0x3456}, {0x09, SleepMode, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        model->setReply(cmd::GET_STATUS, wordReply(c.word), 2);
        const StatusInfo info = device.getStatusInfo();
        EXPECT_EQ(static_cast<int32_t>(info.status), c.status);
        EXPECT_EQ(info.availableSpectra, c.available);
        EXPECT_EQ(static_cast<int32_t>(device.getStatus()), c.status);
    }

    // Live status: stored spectra count, idle state.
    model->storeSpectra(2);
    const StatusInfo live = device.getStatusInfo();
    EXPECT_EQ(live.status, Idle);
    EXPECT_EQ(live.availableSpectra, 2);
}

TEST(DeviceControl, ConfigurationNeedsAnIdleDevice)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));
    model->storeSpectra(2);

    for (uint8_t state : {1, 2, 3, 8, 9, 10, 0x7F}) {
        SCOPED_TRACE(int(state));
        model->forceState(state);
        model->clearCommandLog();
        const std::string expected = "Cannot configure device while status=" + std::to_string(state) +
                                     " availableSpectra=2";
        EXPECT_EQ(runtimeErrorOf([&] { device.setDelayParams(50); }), expected);
        EXPECT_EQ(runtimeErrorOf([&] { device.setTriggerMode(EXTERNAL); }), expected);
        EXPECT_EQ(commandTrace(*model), (Trace{{cmd::GET_STATUS, -1}, {cmd::GET_STATUS, -1}}));
    }

    // Idle with stored spectra is fine.
    model->forceState(std::nullopt);
    model->clearCommandLog();
    device.setDelayParams(50);
    EXPECT_EQ(commandTrace(*model), (Trace{{cmd::GET_STATUS, -1}, {cmd::SET_TRIGGER_DELAY, 50}}));
    EXPECT_EQ(model->settings().triggerDelay, 50u);
}

TEST(DeviceControl, CommandsAndTheirParameters)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));
    device.setExposureParams(1000, 1);

    struct Case
    {
        const char *name;
        std::function<void()> action;
        Trace trace;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"exposure", [&] { device.setExposureParams(25000, 4); }, {{cmd::SET_EXPOSURE, 25000}, {cmd::SET_AVERAGING, 4}}, {}},
        {"start series", [&] { device.startMeasure(5); }, {{cmd::START, 5}}, {}},
        {"stop", [&] { device.stopMeasure(); }, {{cmd::STOP, -1}}, {}},
        {"start one", [&] { device.startMeasure(); }, {{cmd::START, 1}}, {}},
        {"cancel", [&] { device.cancelExposure(); }, {{cmd::STOP, -1}}, {}},
        {"stand by", [&] { device.standBy(); }, {{cmd::STAND_BY, -1}}, {}},
        {"dark on", [&] { device.setSubtractDark(true); }, {{cmd::SET_SUBTRACT_DARK, 1}}, {"暗背景扣除设置为: 启用"}},
        {"dark off", [&] { device.setSubtractDark(false); }, {{cmd::SET_SUBTRACT_DARK, 0}}, {"暗背景扣除设置为: 禁用"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model->clearCommandLog();
        log.clear();
        c.action();
        EXPECT_EQ(commandTrace(*model), c.trace);
        EXPECT_EQ(log.outLines(), c.out);
    }
    EXPECT_EQ(model->settings().exposureUs, 25000u);
    EXPECT_EQ(model->settings().averaging, 4u);

    // Cancelling swallows every failure; the dark switch logs and rethrows its own.
    model->setReturnCode(cmd::STOP, 0x0400, 1);
    EXPECT_NO_THROW(device.cancelExposure());
    log.clear();
    model->setReturnCode(cmd::SET_SUBTRACT_DARK, 0x0200, 1);
    const std::string error = runtimeErrorOf([&] { device.setSubtractDark(true); });
    EXPECT_EQ(error, "Communication failed: Invalid parameter sent to device. Device error (cmd:0x110e ret:0x0200).");
    EXPECT_EQ(log.errLines(), std::vector<std::string>{"设置暗背景扣除失败: " + error});
    EXPECT_EQ(log.out(), "");
}

TEST(DeviceDark, CompletesAndEnablesSubtraction)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));
    device.setExposureParams(150000, 2); // 300 ms: a few polls at the normal interval
    model->clearCommandLog();
    log.clear();

    device.takeDarkSpectrum();

    EXPECT_EQ(log.outLines(), (std::vector<std::string>{"Taking dark spectrum...", "暗光谱采集命令已发送",
                                                        "暗光谱采集完成", "暗背景扣除已启用"}));
    Trace trace = commandTrace(*model);
    ASSERT_GE(trace.size(), 5u);
    EXPECT_EQ(Trace(trace.begin(), trace.begin() + 2), (Trace{{cmd::SET_TRIGGER_SWITCH, 0}, {cmd::TAKE_DARK, -1}}));
    EXPECT_EQ(Trace(trace.end() - 2, trace.end()), (Trace{{cmd::SET_SUBTRACT_DARK, 1}, {cmd::SET_TRIGGER_SWITCH, 1}}));
    const size_t polls = trace.size() - 4;
    EXPECT_GE(polls, 2u); // busy for 300 ms, polled every 100 ms
    for (size_t i = 2; i < 2 + polls; ++i)
        EXPECT_EQ(trace[i].first, cmd::GET_STATUS);
    const DeviceSettings s = model->settings();
    EXPECT_TRUE(s.darkTaken);
    EXPECT_TRUE(s.subtractDark);
    EXPECT_EQ(s.triggerSwitch, 1u);
}

TEST(DeviceDark, RefusedCommands)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    struct Case
    {
        uint32_t command, returnCode;
        std::string error;
        std::string logLine; // "" = none
        uint64_t subtractCommands, statusPolls;
    };
    const Case cases[] = {
        {cmd::TAKE_DARK, 0x3, "TakeDarkSpectrum failed, returnCode=0x3", "暗光谱采集命令发送失败，错误码: 3", 0, 0},
        {cmd::TAKE_DARK, 0xff, "TakeDarkSpectrum failed, returnCode=0xff", "暗光谱采集命令发送失败，错误码: ff", 0, 0},
        {cmd::TAKE_DARK, 0x0400,
         "Communication failed: This operation is currently not allowed. Device error (cmd:0x0006 ret:0x0400).", "", 0,
         0},
        {cmd::SET_SUBTRACT_DARK, 0x7, "SetSubtractDark failed, returnCode=0x7", "启用暗背景扣除失败，错误码: 7", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        model->setReturnCode(c.command, c.returnCode, 1);
        model->clearCommandLog();
        log.clear();
        EXPECT_EQ(runtimeErrorOf([&] { device.takeDarkSpectrum(); }), c.error);
        if (!c.logLine.empty()) {
            EXPECT_EQ(log.outLines().back(), c.logLine);
        }
        EXPECT_EQ(model->commandCount(cmd::SET_SUBTRACT_DARK), c.subtractCommands);
        EXPECT_GE(model->commandCount(cmd::GET_STATUS), c.statusPolls);
        if (c.statusPolls == 0) {
            EXPECT_EQ(model->commandCount(cmd::GET_STATUS), 0u);
        }
        EXPECT_EQ(parametersOf(*model, cmd::SET_TRIGGER_SWITCH), std::vector<uint32_t>{0}); // never switched back
        ASSERT_TRUE(model->waitFor([](const DeviceSnapshot &s) { return s.state == state::IDLE; },
                                   std::chrono::seconds(5)));
    }
}

TEST(DeviceDark, GivesUpAfterAThousandPolls)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));
    SpectrometerDeviceTestAccess::setDarkPollIntervalMs(1);

    struct Case
    {
        std::optional<unsigned> busyPolls; // polls answered TakingSpectrum; nullopt = every one
        uint64_t polls;
        bool timesOut;
    };
    const Case cases[] = {{999, 1000, false}, {1000, 1001, true}, {std::nullopt, 1001, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "busy polls " << (c.busyPolls ? int(*c.busyPolls) : -1));
        model->clearFaults();
        model->setReply(cmd::GET_STATUS, wordReply(state::TAKING_SPECTRUM), c.busyPolls);
        model->clearCommandLog();
        log.clear();

        const std::string error = runtimeErrorOf([&] { device.takeDarkSpectrum(); });

        EXPECT_EQ(model->commandCount(cmd::GET_STATUS), c.polls);
        if (c.timesOut) {
            EXPECT_EQ(error, "暗光谱采集超时");
            EXPECT_EQ(log.outLines().back(), "暗光谱采集超时");
            EXPECT_EQ(model->commandCount(cmd::SET_SUBTRACT_DARK), 0u);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(log.outLines().back(), "暗背景扣除已启用");
        }
    }
    SpectrometerDeviceTestAccess::setDarkPollIntervalMs(100);
}

TEST(DeviceTransport, ReadTimeoutLeavesTheDeviceUsable)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    model->setSilent(1);
    EXPECT_EQ(runtimeErrorOf([&] { device.getStatusInfo(); }), "Communication failed: Data read failed");
    model->storeSpectra(1);
    EXPECT_EQ(device.getStatusInfo().availableSpectra, 1);
}

TEST(DeviceTransport, UnpluggedAndDisconnected)
{
    EmulatedUsbRig rig;
    rig.addDevice(smallDevice(), 1, 2);
    rig.addDevice(smallDevice(), 1, 3);
    LogCapture log;
    auto unplugged = connectAt(1, 2);
    auto disconnected = connectAt(1, 3);

    ASSERT_TRUE(rig.unplug(1, 2));
    EXPECT_EQ(runtimeErrorOf([&] { unplugged->getStatus(); }), "Communication failed: Data write failed");
    EXPECT_EQ(runtimeErrorOf([&] { unplugged->setExposureParams(1000, 1); }), "Communication failed: Data write failed");
    EXPECT_NO_THROW(unplugged->cancelExposure());
    EXPECT_EQ(unplugged->getParameters().pixelCount, 3u); // cached identity stays readable
    unplugged.reset();

    disconnected->disconnect();
    EXPECT_EQ(rig.deviceStats(1, 3).releases, 1u);
    EXPECT_EQ(runtimeErrorOf([&] { disconnected->standBy(); }), "Communication failed: Device not open");
    disconnected.reset();
    EXPECT_EQ(rig.deviceStats(1, 3).releases, 1u); // destruction does not release twice
}

} // namespace
