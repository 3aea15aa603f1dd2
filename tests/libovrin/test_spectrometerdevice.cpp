// Device identity, initialisation, the message exchange, firmware gating, clock and gain,
// through real libusb against emulated devices (one process per test).

#include "test_spectrometerdevice_support.h"

#include "init_log_lines.h"

#include "byteconverter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

using namespace devtest;

namespace {

TEST(DeviceInit, LogsEveryStepAndReadsIdentity)
{
    EmulatedUsbRig rig;
    auto closedModel = rig.addDevice(smallDevice("SN-0001"), 1, 2);
    auto openedModel = rig.addDevice(smallDevice("SN-0002"), 1, 3);


    struct Case
    {
        uint8_t address;
        const char *serial;
        bool openFirst;
        std::shared_ptr<FirmwareModel> model;
    };
    const Case cases[] = {{2, "SN-0001", false, closedModel}, {3, "SN-0002", true, openedModel}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        auto usb = transportAt(1, c.address);
        if (c.openFirst)
            usb->open();

        LogCapture log;
        SpectrometerDevice device(std::move(usb));

        std::vector<std::string> expected = {"开始初始化光谱仪设备..."};
        if (!c.openFirst)
            expected.push_back("设备未打开，正在打开...");
        const std::vector<std::string> identityAndSetup = initlog::initialisationLines(c.serial, 200);
        expected.insert(expected.end(), identityAndSetup.begin(), identityAndSetup.end());
        EXPECT_EQ(log.outLines(), expected);
        EXPECT_EQ(log.err(), "");

        const SpectrometerParameters p = device.getParameters();
        EXPECT_EQ(p.serialNumber, c.serial);
        EXPECT_EQ(device.m_serialNumber, c.serial);
        EXPECT_EQ(p.startPixel, 0);
        EXPECT_EQ(p.endPixel, 2);
        EXPECT_EQ(p.pixelCount, 3u);
        EXPECT_EQ(p.wavelengths, (std::vector<float>{200.0f, 200.5f, 201.0f}));
        EXPECT_EQ(device.getWavelength(), p.wavelengths);

        const Trace expectedTrace = {
            {cmd::GET_SERIAL, -1},        {cmd::GET_START_PIXEL, -1},   {cmd::GET_END_PIXEL, -1},
            {cmd::GET_PIXEL_COUNT, -1},   {cmd::GET_COEFFICIENT_0, -1}, {cmd::GET_COEFFICIENT_0 + 1, -1},
            {cmd::GET_COEFFICIENT_0 + 2, -1}, {cmd::GET_COEFFICIENT_0 + 3, -1},
            {cmd::GET_FIRMWARE_VERSION, -1},
        };
        auto trace = commandTrace(*c.model);
        ASSERT_EQ(trace.size(), expectedTrace.size() + 2);
        EXPECT_EQ(Trace(trace.begin(), trace.begin() + expectedTrace.size()), expectedTrace);
        EXPECT_EQ(trace[expectedTrace.size()].first, cmd::SET_CLOCK);
        const std::pair<uint32_t, int64_t> gainCommand{cmd::SET_GAIN, 0};
        EXPECT_EQ(trace.back(), gainCommand);
    }
}

TEST(DeviceInit, WavelengthTableFollowsTheCubicInSinglePrecision)
{
    EmulatedUsbRig rig;
    DeviceConfig config = smallDevice("CUBIC", 2048);
    const std::array<float, 4> c = {180.25f, 0.117f, -1.5e-6f, 2.0e-10f};
    config.coefficients = c;
    rig.addDevice(config, 1, 2);

    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));
    const std::vector<float> w = device.getWavelength();
    ASSERT_EQ(w.size(), 2048u);
    for (size_t p = 0; p < w.size(); ++p) {
        const float x = static_cast<float>(p);
        const float nested = c[0] + x * (c[1] + x * (c[2] + x * c[3]));
        ASSERT_EQ(w[p], nested) << "pixel " << p;
        const double exact = double(c[0]) + p * (double(c[1]) + p * (double(c[2]) + p * double(c[3])));
        ASSERT_NEAR(w[p], exact, 1e-5 * exact) << "pixel " << p;
    }
    std::ostringstream range;
    range << "Wavelength range: " << w.front() << " to " << w.back() << " nm";
    EXPECT_TRUE(containsLine(log.outLines(), range.str())) << log.out();
}

TEST(DeviceInit, IdentityReplies)
{
    EmulatedUsbRig rig;
    // A serial reply padded with zeros on both sides.
    auto serialModel = rig.addDevice(smallDevice(), 1, 2);
    serialModel->setReply(cmd::GET_SERIAL, {0, 0, 0, 0, '1', '2', '3', 0, 0});
    // A pixel-count reply too short to hold its value ends the initialisation.
    auto shortModel = rig.addDevice(smallDevice(), 1, 3);
    shortModel->truncateReply(cmd::GET_PIXEL_COUNT, 5);

    {
        LogCapture log;
        SpectrometerDevice device(transportAt(1, 2));
        EXPECT_EQ(device.m_serialNumber, "123");
        EXPECT_TRUE(containsLine(log.outLines(), "序列号: 123"));
    }
    {
        LogCapture log;
        EXPECT_EQ(runtimeErrorOf([&] { SpectrometerDevice device(transportAt(1, 3)); }), "Data buffer overflow");
        EXPECT_EQ(log.errLines(), std::vector<std::string>{"设备初始化失败: Data buffer overflow"});
        EXPECT_TRUE(containsLine(log.outLines(), "获取像素数量..."));
        EXPECT_FALSE(containsLine(log.outLines(), "设备初始化完成"));
        EXPECT_EQ(rig.deviceStats(1, 3).releases, 1u); // the transport was closed again
        EXPECT_EQ(shortModel->commandCount(cmd::GET_COEFFICIENT_0), 0u);
    }
    {
        LogCapture log;
        EXPECT_EQ(runtimeErrorOf([&] { SpectrometerDevice device(nullptr); }), "USB设备接口为空");
        EXPECT_EQ(log.out(), "");
    }
    {
        LogCapture log;
        EXPECT_EQ(runtimeErrorOf([&] { SpectrometerDevice device(transportAt(7, 7)); }), "Target device not found");
        EXPECT_EQ(log.errLines(), std::vector<std::string>{"设备初始化失败: Target device not found"});
    }
}

TEST(DeviceInit, ShortIdentityReplies)
{
    EmulatedUsbRig rig;
    struct Case
    {
        uint32_t command;
        size_t length;
        std::string error; // "" = the device initialises
    };
    const std::string tooFew = "Communication failed: Not enough bytes received from device.";
    const std::vector<Case> cases = {
        {cmd::GET_SERIAL, 3, tooFew},
        {cmd::GET_SERIAL, 4, ""}, // an empty serial number
        {cmd::GET_START_PIXEL, 0, tooFew},
        {cmd::GET_START_PIXEL, 5, "Data buffer overflow"},
        {cmd::GET_START_PIXEL, 6, ""},
        {cmd::GET_END_PIXEL, 4, "Data buffer overflow"},
        {cmd::GET_PIXEL_COUNT, 2, tooFew},
        {cmd::GET_COEFFICIENT_0, 7, "Data buffer overflow"},
        {cmd::GET_COEFFICIENT_0 + 3, 4, "Data buffer overflow"},
        {cmd::GET_FIRMWARE_VERSION, 1, ""}, // version failures never end the initialisation
        {cmd::GET_FIRMWARE_VERSION, 7, ""},
        {cmd::SET_CLOCK, 0, ""},
        {cmd::SET_GAIN, 3, tooFew},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        rig.addDevice(smallDevice(), 1, static_cast<uint8_t>(2 + i))->truncateReply(cases[i].command, cases[i].length);

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << std::hex << "command 0x" << c.command << std::dec << " length " << c.length);
        LogCapture log;
        const std::string error =
            runtimeErrorOf([&] { SpectrometerDevice device(transportAt(1, static_cast<uint8_t>(2 + i))); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(containsLine(log.outLines(), "设备初始化完成"), c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(log.errLines(), std::vector<std::string>{"设备初始化失败: " + c.error});
        }
    }
}

TEST(DeviceInit, ZeroPixelDevice)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice("EMPTY", 0), 1, 2);

    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));
    const auto lines = log.outLines();
    EXPECT_TRUE(containsLine(lines, "像素数量: 0"));
    EXPECT_TRUE(containsLine(lines, "Wavelength range: none (pixel count 0)"));
    EXPECT_TRUE(containsLine(lines, "波长范围: 无 (像素数量为 0)"));
    EXPECT_TRUE(containsLine(lines, "设备初始化完成"));
    EXPECT_TRUE(device.getParameters().wavelengths.empty());

    model->storeSpectra(1);
    uint32_t time01ms = 0, dateDays = 0;
    EXPECT_TRUE(device.getSpectrum(time01ms, dateDays).empty());
    EXPECT_NE(dateDays, 0u);
}

TEST(DeviceProtocol, DeviceErrorTextsByReturnCode)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    struct Case
    {
        uint32_t returnCode;
        std::string error; // "" = accepted
    };
    const std::string tail = "Device error (cmd:0x1100 ret:0x";
    const Case cases[] = {
        {0x0000, ""},
        {0x0005, ""}, // only bits 8 and up make an error
        {0x00FF, ""},
        {0x0100, "Unknown command code. " + tail + "0100)."},
        {0x0201, "Invalid parameter sent to device. " + tail + "0201)."},
        {0x0300, "Error code received from device. " + tail + "0300)."},
        {0x0400, "This operation is currently not allowed. " + tail + "0400)."},
        {0x05ff, "The device does not support this operation. " + tail + "05ff)."},
        {0x0601, "Invalid passcode for this operation. " + tail + "0601)."},
        {0x0700, "A communication error occurred. " + tail + "0700)."},
        {0x0800, "Internal error received from device. " + tail + "0800)."},
        {0x0900, "Error code received from device. " + tail + "0900)."},
        {0x0A00, "Cannot read from device memory. " + tail + "0a00)."},
        {0x0B00, "Error code received from device. " + tail + "0b00)."},
        {0xFF00, "Error code received from device. " + tail + "ff00)."},
        {0x12345, "Error code received from device. " + tail + "12345)."},
        {0xFFFFFFFF, "Error code received from device. " + tail + "ffffffff)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.returnCode);
        model->setReturnCode(cmd::SET_EXPOSURE, c.returnCode, 1);
        const std::string error = runtimeErrorOf([&] { device.setExposureParams(5000, 2); });
        EXPECT_EQ(error, c.error.empty() ? "" : "Communication failed: " + c.error);
    }

    // The command code in the text is the one of the message sent, also for 4-byte messages.
    model->setReturnCode(cmd::STAND_BY, 0x0400, 1);
    EXPECT_EQ(runtimeErrorOf([&] { device.standBy(); }),
              "Communication failed: This operation is currently not allowed. Device error (cmd:0x0001 ret:0x0400).");

    // Replies of fewer than 4 bytes; exactly 4 bytes with code 0 passes whole.
    for (size_t length : {0u, 1u, 3u}) {
        SCOPED_TRACE(length);
        model->truncateReply(cmd::STAND_BY, length, 1);
        EXPECT_EQ(runtimeErrorOf([&] { device.standBy(); }),
                  "Communication failed: Not enough bytes received from device.");
    }
    model->setReply(cmd::STAND_BY, {0, 0, 0, 0}, 1);
    EXPECT_EQ(runtimeErrorOf([&] { device.standBy(); }), "");

    // Data fields shorter than their type fail in decoding, also after a good exchange.
    model->truncateReply(cmd::GET_STATUS, 7, 1);
    EXPECT_EQ(runtimeErrorOf([&] { device.getStatusInfo(); }), "Status response too short");
    EXPECT_EQ(log.err(), "");
}

struct VersionCase
{
    const char *name;
    std::function<void(FirmwareModel &)> setup;
    std::vector<std::string> versionLines; // from the version read up to the clock step
    uint64_t clockCommands;
    uint8_t triggerModeOfWord6; // getTriggerMode for the word 0x106: old layout 2, new layout 6
};

TEST(DeviceFirmware, VersionGatesClockAndTriggerLayout)
{
    EmulatedUsbRig rig;
    const std::vector<VersionCase> cases = {
        {"exactly 4.0.7.1",
         [](FirmwareModel &m) { m.setReply(cmd::GET_FIRMWARE_VERSION, {0, 0, 0, 0, 0x01, 0x07, 0x00, 0x04}); },
         {"读取到软件版本: 4.0.7.1", "设备软件版本: 4.0.7.1", "最小支持版本: 4.0.7.1", "设备支持日期时间功能",
          "设备时间同步成功"},
         1,
         2},
        {"4.0.7.0",
         [](FirmwareModel &m) { m.setReply(cmd::GET_FIRMWARE_VERSION, {0, 0, 0, 0, 0x00, 0x07, 0x00, 0x04}); },
         {"读取到软件版本: 4.0.7.0", "设备软件版本: 4.0.7.0", "最小支持版本: 4.0.7.1",
          "设备不支持日期时间功能，需要固件版本 >= 4.0.7.1", "设备固件版本过低，不支持时间同步功能"},
         0,
         2},
        {"4.1.7.0 new trigger layout",
         [](FirmwareModel &m) { m.setReply(cmd::GET_FIRMWARE_VERSION, {0, 0, 0, 0, 0x00, 0x07, 0x01, 0x04}); },
         {"读取到软件版本: 4.1.7.0", "设备软件版本: 4.1.7.0", "最小支持版本: 4.0.7.1", "设备支持日期时间功能",
          "设备时间同步成功"},
         1,
         6},
        {"six-byte reply",
         [](FirmwareModel &m) { m.truncateReply(cmd::GET_FIRMWARE_VERSION, 6); },
         {"读取软件版本失败：响应数据不足，实际长度: 6", "设备软件版本: 0.0.0.0", "最小支持版本: 4.0.7.1",
          "设备不支持日期时间功能，需要固件版本 >= 4.0.7.1", "设备固件版本过低，不支持时间同步功能"},
         0,
         2},
        {"refused",
         [](FirmwareModel &m) { m.setReturnCode(cmd::GET_FIRMWARE_VERSION, 0x0100); },
         {"读取软件版本异常: Communication failed: Unknown command code. Device error (cmd:0x2005 ret:0x0100).",
          "设备软件版本: 0.0.0.0", "最小支持版本: 4.0.7.1", "设备不支持日期时间功能，需要固件版本 >= 4.0.7.1",
          "设备固件版本过低，不支持时间同步功能"},
         0,
         2},
    };
    std::vector<std::shared_ptr<FirmwareModel>> models;
    for (size_t i = 0; i < cases.size(); ++i) {
        models.push_back(rig.addDevice(smallDevice(), 1, static_cast<uint8_t>(2 + i)));
        cases[i].setup(*models.back());
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const VersionCase &c = cases[i];
        SCOPED_TRACE(c.name);
        LogCapture log;
        SpectrometerDevice device(transportAt(1, static_cast<uint8_t>(2 + i)));

        const auto lines = log.outLines();
        const auto first = std::find(lines.begin(), lines.end(), c.versionLines.front());
        ASSERT_NE(first, lines.end());
        EXPECT_EQ(std::vector<std::string>(first, first + std::min<size_t>(c.versionLines.size(), lines.end() - first)),
                  c.versionLines);
        EXPECT_EQ(models[i]->commandCount(cmd::SET_CLOCK), c.clockCommands);

        // Each later acquisition start syncs again only when the firmware supports it.
        log.clear();
        device.startMeasure();
        device.stopMeasure();
        EXPECT_EQ(containsLine(log.outLines(), "设备固件版本过低，不支持时间同步功能"), c.clockCommands == 0);
        EXPECT_EQ(models[i]->commandCount(cmd::SET_CLOCK), c.clockCommands); // within the minute: no resend

        // 0x106: bits 1 and 2 set, mode byte 6.
        models[i]->setTriggerWord(0x106);
        EXPECT_EQ(device.getTriggerMode().mode, c.triggerModeOfWord6);
    }
}

// The clock payload against the host's local time at the moment the device received it.
class DeviceClock : public testing::TestWithParam<const char *>
{
};

TEST_P(DeviceClock, PayloadIsLocalTimeOfDayAndCivilDate)
{
    // Set before the rig starts its threads; each test runs in a process of its own.
    setenv("TZ", GetParam(), 1);
    tzset();

    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    const auto clockCommands = model->commandsWithCode(cmd::SET_CLOCK);
    ASSERT_EQ(clockCommands.size(), 1u);
    const ReceivedCommand &sent = clockCommands.front();
    ASSERT_EQ(sent.bytes.size(), 12u);
    const uint32_t time01ms = ByteConverter::fromLittleEndian(sent.bytes.data(), 4);
    const uint32_t dateDays = ByteConverter::fromLittleEndian(sent.bytes.data(), 8);

    const std::time_t wall = std::chrono::system_clock::to_time_t(sent.wallTime);
    std::tm local{};
    localtime_r(&wall, &local);
    const int64_t wallMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(sent.wallTime.time_since_epoch()).count() % 1000;
    const int64_t expectedTime = ((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 + wallMs) * 10;
    std::tm civil = local;
    const int64_t expectedDate = static_cast<int64_t>(timegm(&civil)) / 86400; // the local calendar date

    constexpr int64_t DAY = 864000000; // 0.1 ms units
    const int64_t sentAt = static_cast<int64_t>(dateDays) * DAY + time01ms;
    const int64_t receivedAt = expectedDate * DAY + expectedTime;
    EXPECT_LE(sentAt, receivedAt);
    EXPECT_LT(receivedAt - sentAt, 20000); // sent within 2 s before receipt
    EXPECT_LT(time01ms, DAY);
    EXPECT_EQ(time01ms % 10, 0u);
}

INSTANTIATE_TEST_SUITE_P(Zones, DeviceClock, testing::Values("UTC0", "XXX-14", "YYY+11", "ZZZ-5:30"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string("zone") + std::to_string(info.index);
                         });

TEST(DeviceClockSync, RetriedUntilAcceptedThenOncePerMinute)
{
    EmulatedUsbRig rig;
    auto refusedOnce = rig.addDevice(smallDevice(), 1, 2);
    refusedOnce->setReturnCode(cmd::SET_CLOCK, 0x0005, 1);
    auto unsupported = rig.addDevice(smallDevice(), 1, 3);
    unsupported->setReturnCode(cmd::SET_CLOCK, 0x0500, 1);

    struct Case
    {
        uint8_t address;
        std::shared_ptr<FirmwareModel> model;
        std::string initLine;
    };
    const Case cases[] = {
        {2, refusedOnce, "设备时间同步失败，错误码: 5"},
        {3, unsupported,
         "时间同步异常: Communication failed: The device does not support this operation. Device error "
         "(cmd:0x4105 ret:0x0500)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.initLine);
        LogCapture log;
        SpectrometerDevice device(transportAt(1, c.address));
        EXPECT_TRUE(containsLine(log.outLines(), c.initLine));
        EXPECT_TRUE(containsLine(log.outLines(), "设备初始化完成"));
        EXPECT_EQ(c.model->commandCount(cmd::SET_CLOCK), 1u);

        for (int start = 0; start < 3; ++start) {
            device.startMeasure();
            device.stopMeasure();
        }
        // The first start retries and succeeds; the next ones fall within the minute.
        EXPECT_EQ(c.model->commandCount(cmd::SET_CLOCK), 2u);
        EXPECT_EQ(c.model->commandCount(cmd::START), 3u);
        EXPECT_TRUE(containsLine(log.outLines(), "设备时间同步成功"));
    }
}

TEST(DeviceGain, RefusalsAreLoggedTransportFailureEndsInit)
{
    EmulatedUsbRig rig;
    struct Case
    {
        std::optional<uint32_t> returnCode;
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, "设置增益成功 0"},
        {0x0003, "设置增益失败3"},
        {0x00ab, "设置增益失败ab"},
        {0x0500, "设置增益失败：当前传感器不支持高增益 500"},
        {0x0201, "设置增益失败：当前传感器不支持高增益 201"},
    };
    std::vector<std::shared_ptr<FirmwareModel>> models;
    for (size_t i = 0; i < std::size(cases); ++i) {
        models.push_back(rig.addDevice(smallDevice(), 1, static_cast<uint8_t>(2 + i)));
        if (cases[i].returnCode)
            models.back()->setReturnCode(cmd::SET_GAIN, *cases[i].returnCode);
    }
    auto vanishing = rig.addDevice(smallDevice(), 2, 2);
    vanishing->setUnplugAfter(10); // the gain command is the eleventh exchange

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line);
        LogCapture log;
        SpectrometerDevice device(transportAt(1, static_cast<uint8_t>(2 + i)));
        const auto lines = log.outLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], cases[i].line);
        EXPECT_EQ(lines.back(), "设备初始化完成");
        EXPECT_EQ(parametersOf(*models[i], cmd::SET_GAIN), std::vector<uint32_t>{0});
        EXPECT_EQ(log.err(), "");
    }

    LogCapture log;
    const std::string error = runtimeErrorOf([&] { SpectrometerDevice device(transportAt(2, 2)); });
    EXPECT_EQ(error, "Communication failed: Data write failed");
    EXPECT_EQ(log.errLines(), std::vector<std::string>{"设备初始化失败: " + error});
    EXPECT_FALSE(containsLine(log.outLines(), "设备初始化完成"));
}

} // namespace

// A reply that comes after the read gave up never passes for the answer to a later command:
// either it is read away before the next command goes out, or it arrives in its place, is
// refused, and the next command reads away the answer it displaced. Exchanges then go on as
// usual.
TEST(DeviceProtocol, LateReplyIsDiscardedNeverTakenForAnotherAnswer)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));
    // 300 ms past the read's time-out: the spectrum reply of 68 + 3 * 4 bytes.
    const auto late = std::chrono::milliseconds(LibusbInterface::READ_TIMEOUT_MS + 300);
    uint32_t time01ms = 0, dateDays = 0, exposureUs = 0, averaging = 0;
    auto readSpectrum = [&] { device.getSpectrum(time01ms, dateDays, exposureUs, averaging); };
    auto expectNormalExchanges = [&] {
        StatusInfo info{};
        EXPECT_EQ(runtimeErrorOf([&] { info = device.getStatusInfo(); }), "");
        EXPECT_EQ(info.status, Idle);
        EXPECT_EQ(info.availableSpectra, 0u);
        EXPECT_EQ(runtimeErrorOf([&] { device.setExposureParams(4000, 2); }), "");
        EXPECT_EQ(model->settings().exposureUs, 4000u);
        EXPECT_EQ(runtimeErrorOf([&] { device.getStatusInfo(); }), "");
    };

    // The late reply is there by the next command: read away first, logged once.
    model->storeSpectra(1);
    model->setLateReply(cmd::GET_SPECTRUM, late);
    EXPECT_EQ(runtimeErrorOf(readSpectrum), "Communication failed: Data read failed");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rig.deviceStats(1, 2).lateReplies < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(rig.deviceStats(1, 2).lateReplies, 1u);
    log.clear();
    expectNormalExchanges();
    EXPECT_EQ(log.errLines(), std::vector<std::string>{"Discarded 1 late reply (80 bytes) before command 0x3000"});

    // The next command goes out before the late reply comes: the spectrum arrives as its
    // answer and is refused; the status answer behind it is read away before the command after.
    model->storeSpectra(1);
    model->setLateReply(cmd::GET_SPECTRUM, late);
    EXPECT_EQ(runtimeErrorOf(readSpectrum), "Communication failed: Data read failed");
    log.clear();
    EXPECT_EQ(runtimeErrorOf([&] { device.getStatusInfo(); }),
              "Communication failed: Reply of 80 bytes does not fit command 0x3000.");
    expectNormalExchanges();
    EXPECT_EQ(log.errLines(), std::vector<std::string>{"Discarded 1 late reply (8 bytes) before command 0x3000"});
    EXPECT_EQ(model->snapshot().storedSpectra, 0u) << "both spectra were handed out, in the late replies";
}
