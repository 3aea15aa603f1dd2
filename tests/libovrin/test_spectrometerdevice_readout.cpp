// Spectrum readout: reply checks in their order, the three read forms, the header log,
// reading every stored spectrum and discarding, against emulated devices.

#include "test_spectrometerdevice_support.h"

#include <gmock/gmock.h>

#include <functional>
#include <regex>

using namespace devtest;

namespace {

const std::vector<float> THREE_PIXELS = {101.5f, -2.25f, 65535.0f};

enum class Form { Logged, Two, Four };

struct ReadResult
{
    std::vector<float> spectrum;
    std::string error;
    uint32_t time01ms = 0xDEADBEEF, dateDays = 0xDEADBEEF, exposureUs = 0xDEADBEEF, averaging = 0xDEADBEEF;
};

ReadResult readWith(SpectrometerDevice &device, Form form)
{
    ReadResult r;
    try {
        switch (form) {
        case Form::Logged:
            r.spectrum = device.getSpectrum();
            break;
        case Form::Two:
            r.spectrum = device.getSpectrum(r.time01ms, r.dateDays);
            break;
        case Form::Four:
            r.spectrum = device.getSpectrum(r.time01ms, r.dateDays, r.exposureUs, r.averaging);
            break;
        }
    } catch (const std::runtime_error &e) {
        r.error = e.what();
    }
    return r;
}

TEST(DeviceReadout, ReplyChecksInOrder)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    const HeaderFields good;
    const std::vector<uint8_t> exact = spectrumReply(good, THREE_PIXELS);
    auto with = [&](const std::function<void(HeaderFields &)> &change) {
        HeaderFields h = good;
        change(h);
        return spectrumReply(h, THREE_PIXELS);
    };
    auto cut = [&](size_t length) { return std::vector<uint8_t>(exact.begin(), exact.begin() + length); };
    std::vector<uint8_t> extra = exact;
    extra.insert(extra.end(), {1, 2, 3, 4, 5, 6, 7});

    const std::string SHORT = "接收到的光谱数据长度不足";
    struct Case
    {
        const char *name;
        std::vector<uint8_t> reply;
        std::string error;      // for the forms without four out-values; "" = passes
        std::string fourError;  // for the four-value form
    };
    const std::vector<Case> cases = {
        {"exact length", exact, "", ""},
        {"extra bytes ignored", extra, "", ""},
        {"one byte short", cut(exact.size() - 1), "Received spectrum is incomplete.", ""},
        {"header only", cut(68), "Received spectrum is incomplete.", ""},
        {"67 bytes", cut(67), SHORT, "The received spectral data is insufficient in length."},
        {"return code only", cut(4), SHORT, "The received spectral data is insufficient in length."},
        {"pixel count", with([](HeaderFields &h) { h.pixelCount = 2; }), "Unexpected PixelCount in received spectrum.", ""},
        {"pixel count high bits", with([](HeaderFields &h) { h.pixelCount = 3 + 0x100; }),
         "Unexpected PixelCount in received spectrum.", ""},
        {"version before format", with([](HeaderFields &h) { h.versionNumber = 1; h.dataFormat = 1; }),
         "Spectrum data version not supported.", ""},
        {"format", with([](HeaderFields &h) { h.dataFormat = 2; }), "Spectrum data format not supported.", ""},
        {"pixel count before version, short", [&] {
             HeaderFields h = good;
             h.pixelCount = 9;
             h.versionNumber = 1;
             auto r = spectrumReply(h, THREE_PIXELS);
             r.resize(70);
             return r;
         }(),
         "Unexpected PixelCount in received spectrum.", ""},
    };
    for (const Case &c : cases) {
        for (Form form : {Form::Logged, Form::Two, Form::Four}) {
            SCOPED_TRACE(testing::Message() << c.name << " form " << int(form));
            model->setReply(cmd::GET_SPECTRUM, c.reply, 1);
            log.clear();
            const ReadResult r = readWith(device, form);
            const std::string expected = (form == Form::Four && !c.fourError.empty()) ? c.fourError : c.error;
            EXPECT_EQ(r.error, expected);
            if (expected.empty()) {
                EXPECT_EQ(r.spectrum, THREE_PIXELS);
                if (form != Form::Logged) {
                    EXPECT_EQ(r.time01ms, good.time01ms);
                    EXPECT_EQ(r.dateDays, good.dateDays);
                }
                if (form == Form::Four) {
                    EXPECT_EQ(r.exposureUs, good.exposureTime);
                    EXPECT_EQ(r.averaging, good.averaging);
                }
            } else {
                // Out-values are written only for a reply that passed every check.
                EXPECT_EQ(r.time01ms, 0xDEADBEEF);
                EXPECT_EQ(r.dateDays, 0xDEADBEEF);
                EXPECT_EQ(r.exposureUs, 0xDEADBEEF);
            }
            const auto lines = log.outLines();
            const bool shortLogged = containsLine(lines, "接收到的光谱数据长度不足，长度为: " + std::to_string(c.reply.size()));
            EXPECT_EQ(shortLogged, form == Form::Logged && c.error == SHORT);
            if (form != Form::Logged) {
                EXPECT_TRUE(lines.empty());
            }
        }
    }
}

TEST(DeviceReadout, EveryReplyLengthIsCheckedBeforeDecoding)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    const std::vector<uint8_t> exact = spectrumReply(HeaderFields{}, THREE_PIXELS);
    for (size_t length = 0; length <= exact.size(); ++length) {
        SCOPED_TRACE(length);
        std::string expected;
        if (length < 4)
            expected = "Communication failed: Not enough bytes received from device.";
        else if (length < 68)
            expected = "The received spectral data is insufficient in length.";
        else if (length < exact.size())
            expected = "Received spectrum is incomplete.";
        model->setReply(cmd::GET_SPECTRUM, std::vector<uint8_t>(exact.begin(), exact.begin() + length), 1);
        EXPECT_EQ(readWith(device, Form::Four).error, expected);
    }
}

TEST(DeviceReadout, LoggedFormWritesTheHeader)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    struct Case
    {
        uint16_t flags;
        std::string name;
        std::vector<std::string> flagLines;
    };
    const Case cases[] = {
        {0x0011, "StandIn-A",
         {"应用的处理标志位 (AppliedProcessing): 0x11", "  强度单位 (IntensityUnit): Counts/ms",
          "  暗背景扣除 (Dark Subtraction): 已应用", "  保留 (Reserved): 0x0"}},
        {0x0000, "",
         {"应用的处理标志位 (AppliedProcessing): 0x0", "  强度单位 (IntensityUnit): Counts",
          "  暗背景扣除 (Dark Subtraction): 未应用", "  保留 (Reserved): 0x0"}},
        {0x0006, "X",
         {"应用的处理标志位 (AppliedProcessing): 0x6", "  强度单位 (IntensityUnit): Evaluated",
          "  暗背景扣除 (Dark Subtraction): 未应用", "  保留 (Reserved): 0x0"}},
        {0xA987, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", // 26 characters: the field holds 24, unterminated
         {"应用的处理标志位 (AppliedProcessing): 0xa987", "  强度单位 (IntensityUnit): 未知(7)",
          "  暗背景扣除 (Dark Subtraction): 已应用", "  保留 (Reserved): 0x9",
          "  处理错误标志 (Error Flags): 0xa"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        HeaderFields h;
        h.appliedProcessing = c.flags;
        h.name = c.name;
        model->setReply(cmd::GET_SPECTRUM, spectrumReply(h, THREE_PIXELS), 1);
        log.clear();

        EXPECT_EQ(device.getSpectrum(), THREE_PIXELS);

        std::vector<std::string> lines = log.outLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines.front(),
                                     std::regex("获取光谱数据时间: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}")))
            << lines.front();
        std::vector<std::string> expected = {
            "曝光时间: 12000 微秒",
            "平均次数: 3",
            "时间戳: 471072500 0.1ms",
            "日期戳: 19783",
            "负载水平: 0.25",
            "传感器温度: 24.5 摄氏度",
            "像素数量: 3",
            "数据格式: 0",
            "版本号: 0",
            "曝光设置: 7",
            "应用的处理标志位: " + std::to_string(c.flags),
            "名称: " + c.name.substr(0, 24),
            "暗电流平均值: 812.5",
            "读出噪声: 3.75",
        };
        expected.insert(expected.end(), c.flagLines.begin(), c.flagLines.end());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
    }
}

TEST(DeviceReadout, SpectraFromTheDevice)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(DeviceConfig{}, 1, 2); // 2048 pixels: replies of 8260 bytes
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));
    device.setExposureParams(20000, 2);

    device.startMeasure();
    ASSERT_TRUE(model->waitFor([](const DeviceSnapshot &s) { return s.storedSpectra == 1 && s.state == state::IDLE; },
                               std::chrono::seconds(5)));
    const auto [clockTime, clockDate] = model->deviceClock();

    ReadResult r = readWith(device, Form::Four);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.spectrum.size(), 2048u);
    EXPECT_EQ(r.exposureUs, 20000u);
    EXPECT_EQ(r.averaging, 2u);
    EXPECT_EQ(r.dateDays, clockDate);
    EXPECT_LE(r.time01ms, clockTime); // stamped by the device clock the driver set
    EXPECT_GT(r.time01ms + 50000, clockTime);

    // Nothing left: the device's own answer, recognisable by its return-code class.
    const ReadResult none = readWith(device, Form::Two);
    EXPECT_EQ(none.error,
              "Communication failed: Error code received from device. Device error (cmd:0x4000 ret:0x0b00).");

    model->storeSpectra(2);
    device.discardSpectrum();
    EXPECT_EQ(device.getStatusInfo().availableSpectra, 1);
    device.discardSpectrum();
    EXPECT_EQ(runtimeErrorOf([&] { device.discardSpectrum(); }),
              "Communication failed: Error code received from device. Device error (cmd:0x4000 ret:0x0b00).");
}

TEST(DeviceReadout, AllStoredSpectraSkipsAMalformedOne)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(DeviceConfig{}, 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    struct Case
    {
        unsigned stored;
        std::optional<SpectrumFault> secondFault;
        size_t returned;
        std::vector<std::string> errors;
    };
    SpectrumFault badVersion;
    badVersion.versionNumber = 1;
    SpectrumFault cutShort;
    cutShort.replyLength = 40;
    const Case cases[] = {
        {0, std::nullopt, 0, {}},
        {3, std::nullopt, 3, {}},
        {3, badVersion, 2, {"Error reading spectrum 1: Spectrum data version not supported."}},
        {3, cutShort, 2, {"Error reading spectrum 1: The received spectral data is insufficient in length."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << " stored, errors " << c.errors.size());
        model->clearFaults();
        if (c.secondFault)
            model->setSpectrumFault(*c.secondFault, 1);
        model->storeSpectra(c.stored);
        model->clearCommandLog();
        log.clear();

        const auto spectra = device.getAllSpectrumData();

        EXPECT_EQ(spectra.size(), c.returned);
        for (const auto &s : spectra)
            EXPECT_EQ(s.size(), 2048u);
        EXPECT_EQ(log.errLines(), c.errors);
        EXPECT_EQ(log.out(), "");
        EXPECT_EQ(model->commandCount(cmd::GET_STATUS), 1u);
        EXPECT_EQ(model->commandCount(cmd::GET_SPECTRUM), c.stored);
        EXPECT_EQ(model->snapshot().storedSpectra, 0u); // a malformed spectrum is consumed too
    }
}

TEST(DeviceReadout, AllStoredSpectraStopsWhenTheDeviceNoLongerAnswers)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(DeviceConfig{}, 1, 2);
    LogCapture log;
    SpectrometerDevice device(transportAt(1, 2));

    model->storeSpectra(3);
    model->clearCommandLog();
    model->setUnplugAfter(1); // the status is answered, then the device is gone
    log.clear();

    // One failed read, not one (each up to the read timeout) per announced spectrum.
    EXPECT_TRUE(device.getAllSpectrumData().empty());
    ASSERT_EQ(log.errLines().size(), 1u);
    EXPECT_THAT(log.errLines()[0], testing::MatchesRegex(
                                       "Error reading spectrum 0: Communication failed: Data (read|write) failed"));
    EXPECT_EQ(model->commandCount(cmd::GET_STATUS), 1u);
}

} // namespace
