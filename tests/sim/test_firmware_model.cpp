// The stand-in firmware on its own: command bytes in, reply bytes out.

#include "firmware_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

using namespace oradel::sim;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Least significant byte first, the order of the 32-bit fields in commands and replies: 0x4105
// becomes 05 41 00 00. The uint8_t casts drop the higher bits of each shifted value.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

Bytes msg(uint32_t code)
{
    return le32(code);
}

// The parameter follows the code at offset 4, so msg(0x0004, 3) is the eight bytes 04 00 00 00 03
// 00 00 00.
Bytes msg(uint32_t code, uint32_t parameter)
{
    Bytes out = le32(code);
    const Bytes p = le32(parameter);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Twelve bytes: code, time of day in steps of 0.1 ms, then a day count. 471072500 is 47107.25 s,
// or 13:05:07.25; a day has 864000000 steps, so that value is the first one out of range.
Bytes clockMsg(uint32_t time01ms, uint32_t dateDays)
{
    Bytes out = msg(0x4105, time01ms);
    const Bytes d = le32(dateDays);
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

// Inverse of le32 at an offset. The casts come before the shifts so that a top byte of 0x80 or
// more does not shift into the sign of an int. at() throws on a reply that is too short, which
// fails the test instead of reading past the end.
uint32_t rd32(const Bytes &b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}

// Reply to a command that must be answered.
Bytes ask(FirmwareModel &m, const Bytes &message)
{
    // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
    // A missing reply comes back as empty bytes, so the caller has to cope with that.
    CommandResponse r = m.handleCommand(message);
    EXPECT_FALSE(r.unplug);
    EXPECT_TRUE(r.reply.has_value());
    return r.reply.value_or(Bytes{});
}

// The first four bytes of a reply are its return code. A reply too short to hold one gives
// 0xFFFFFFFF, which matches none of the codes expected in these tests.
uint32_t returnCode(FirmwareModel &m, const Bytes &message)
{
    const Bytes r = ask(m, message);
    return r.size() >= 4 ? rd32(r, 0) : 0xFFFFFFFF;
}

// The status word follows the return code. Its low byte is the state and the bits above it count
// the spectra waiting to be read: 0x302 is three spectra while one is being taken. Asking is
// itself a command, so it adds to exchangeCount() and can use up a fault armed for 0x3000.
uint32_t status(FirmwareModel &m)
{
    return rd32(ask(m, msg(0x3000)), 4);
}

// spectraStored counts up over the life of the model and does not fall when a spectrum is read. A
// test that has read its first spectrum therefore waits for 2, not for 1 again. Returns false when
// the timeout runs out first.
bool waitStored(FirmwareModel &m, uint64_t count, std::chrono::milliseconds timeout = 5s)
{
    return m.waitFor([count](const DeviceSnapshot &s) { return s.spectraStored >= count; }, timeout);
}

// Call it after the start command has been answered: by then the state has already left IDLE, so
// the wait cannot succeed before the acquisition has begun.
bool waitIdle(FirmwareModel &m, std::chrono::milliseconds timeout = 5s)
{
    return m.waitFor([](const DeviceSnapshot &s) { return s.state == state::IDLE; }, timeout);
}

DeviceConfig smallDevice(const std::string &serial = "2411001")
{
    return makeDeviceConfig(serial, 180.0, 420.0, 512);
}

TEST(FirmwareModelTest, AnswersEveryIdentityAndSettingCommand)
{
    DeviceConfig config = makeDeviceConfig("2411001", 180.0, 420.0);
    // Both ends are inclusive: 2057 - 10 + 1 = 2048 pixels, the 0x0800 expected from 0x2007. The
    // end pixel 2057 is 0x0809 and comes back as 09 08.
    config.startPixel = 10;
    config.endPixel = 2057;
    config.coefficients = {200.0f, 0.5f, -1.0e-6f, 2.0e-10f};
    config.firmwareMajor = 4;
    config.firmwareMinor = 0;
    config.firmwareBuild = 7;
    // With 4.0.7 the revision decides whether the clock command exists; at 0 the clock rows below
    // would be answered with 0x0100.
    config.firmwareRevision = 1;
    FirmwareModel m(config);
    // Expected reply for a float: return code 0, then the four bytes of its bit pattern. memcpy
    // reads the pattern without breaking the aliasing rules.
    auto floatBytes = [](float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        Bytes out = le32(0);
        const Bytes b = le32(bits);
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    // The rows run in order against one model, so a row may depend on those before it: 0x1004
    // reads 0 first and the new word after 0x1104 has set it. Among the refusals, 0x0100 answers
    // an unknown code or a message shorter than a code, and 0x0200 a missing or unacceptable
    // parameter.
    const struct
    {
        Bytes message;
        Bytes reply;
    } cases[] = {
        {msg(0x2001), {0, 0, 0, 0, '2', '4', '1', '1', '0', '0', '1', 0}},
        {msg(0x2005), {0, 0, 0, 0, 1, 7, 0, 4}}, // revision, build, minor, major
        {msg(0x2007), {0, 0, 0, 0, 0x00, 0x08}},
        {msg(0x2009), {0, 0, 0, 0, 10, 0}},
        {msg(0x200A), {0, 0, 0, 0, 0x09, 0x08}},
        {msg(0x201C), floatBytes(200.0f)},
        {msg(0x201D), floatBytes(0.5f)},
        {msg(0x201E), floatBytes(-1.0e-6f)},
        {msg(0x201F), floatBytes(2.0e-10f)},
        {msg(0x1004), {0, 0, 0, 0, 0, 0, 0, 0}},
        {msg(0x1104, 0xAB0102), le32(0)},
        {msg(0x1004), {0, 0, 0, 0, 0x02, 0x01, 0xAB, 0x00}},
        {msg(0x1100, 2500), le32(0)},
        {msg(0x1101, 4), le32(0)},
        {msg(0x1105, 7), le32(0)},
        {msg(0x1106, 1), le32(0)},
        {msg(0x1109, 0), le32(0)},
        {msg(0x110D, 0), le32(0)},
        {msg(0x110E, 1), le32(0)},
        {msg(0x0001), le32(0)},
        {msg(0x0005), le32(0)},
        {msg(0x3000), {0, 0, 0, 0, 0, 0, 0, 0}},
        {msg(0x4000), {0x00, 0x0B, 0, 0}},
        {clockMsg(471072500, 19783), le32(0)},
        // refused
        {msg(0x7777), {0x00, 0x01, 0, 0}},
        {{0x01, 0x20}, {0x00, 0x01, 0, 0}},
        {msg(0x1100), {0x00, 0x02, 0, 0}},
        {msg(0x1101, 0), {0x00, 0x02, 0, 0}},
        {msg(0x0004, 0), {0x00, 0x02, 0, 0}},
        {msg(0x110E, 2), {0x00, 0x02, 0, 0}},
        {msg(0x4105, 5), {0x00, 0x02, 0, 0}},
        {clockMsg(864000000, 1), {0x00, 0x02, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        EXPECT_EQ(ask(m, c.message), c.reply);
    }
    // The refused rows must have left no trace: averaging is still 4 after the attempt to set 0,
    // and the exposure is still 2500 after the command without a parameter.
    const DeviceSettings s = m.settings();
    EXPECT_EQ(s.exposureUs, 2500u);
    EXPECT_EQ(s.averaging, 4u);
    EXPECT_EQ(s.triggerDelay, 7u);
    EXPECT_EQ(s.triggerSwitch, 1u);
    EXPECT_TRUE(s.subtractDark);
    EXPECT_TRUE(s.clockSet);

    // Every message is recorded with its bytes; counters follow.
    EXPECT_EQ(m.exchangeCount(), std::size(cases));
    const auto clockCommands = m.commandsWithCode(0x4105);
    // One accepted clock command and two refused ones, the first for its missing date and the
    // second for its time. Refused commands are recorded like the others.
    ASSERT_EQ(clockCommands.size(), 3u);
    EXPECT_EQ(clockCommands[0].bytes, clockMsg(471072500, 19783));
    EXPECT_EQ(m.commandCount(0x1100), 2u);
    EXPECT_EQ(m.commandsWithCode(0x1105).at(0).parameter(), 7u);
}

TEST(FirmwareModelTest, ClockCommandNeedsFirmware4071)
{
    for (const auto &[revision, expected] : {std::pair<uint8_t, uint32_t>{0, 0x0100}, {1, 0x0000}}) {
        DeviceConfig config = smallDevice();
        config.firmwareMinor = 0;
        config.firmwareBuild = 7;
        config.firmwareRevision = revision;
        FirmwareModel m(config);
        EXPECT_EQ(returnCode(m, clockMsg(1000, 19000)), expected) << "revision " << int(revision);
        EXPECT_EQ(m.settings().clockSet, expected == 0);
    }
}

TEST(FirmwareModelTest, StoredSpectraQueueAndStatusWord)
{
    FirmwareModel m(smallDevice());
    ask(m, msg(0x1100, 1500));
    ask(m, msg(0x1101, 2));
    // Puts finished spectra into the queue at once, without a start command or any waiting, using
    // the exposure and averaging set above.
    m.storeSpectra(3);
    EXPECT_EQ(status(m), 0x300u);
    EXPECT_EQ(m.statusWord(), 0x300u);

    uint64_t previousKey = 0;
    for (int i = 0; i < 3; ++i) {
        const Bytes r = ask(m, msg(0x4000));
        // 68 bytes come before the pixels, return code included, followed by one four-byte float
        // per pixel.
        ASSERT_EQ(r.size(), 68u + 4 * 512);
        auto rec = parseSpectrumReply(r);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rd32(r, 0), 0u);
        EXPECT_EQ(rec->exposureTime, 1500u);
        EXPECT_EQ(rec->averaging, 2u);
        EXPECT_EQ(rec->pixelCount, 512);
        EXPECT_EQ(rec->dataFormat, 0);
        EXPECT_EQ(rec->versionNumber, 0);
        EXPECT_EQ(rec->appliedProcessing, 0);
        EXPECT_EQ(rec->name, "OradelStandIn");
        EXPECT_FLOAT_EQ(rec->sensorTemperature, 24.5f);
        // The day goes into the upper half and the time into the lower, so keys compare in order
        // of time even across midnight. Spectra stored in one call must still get rising stamps.
        const uint64_t key = uint64_t(rec->dateDays) << 32 | rec->time01ms;
        EXPECT_GT(key, previousKey) << "every spectrum has its own Date/Time";
        previousKey = key;
        // Each read takes one spectrum out of the queue: after the first (i = 0) two are left,
        // giving 0x200.
        EXPECT_EQ(status(m), uint32_t(2 - i) << 8);
    }
    // Reading an empty queue yields a bare return code with no header, and the count of spectra
    // handed out stays at 3.
    EXPECT_EQ(ask(m, msg(0x4000)), le32(0x0B00));
    EXPECT_EQ(m.snapshot().spectraHandedOut, 3u);
}

TEST(FirmwareModelTest, SpectrumIsASynthesizedLibsSpectrumOverTheDevicesOwnRange)
{
    const auto configs = standardChannelConfigs(3);
    ASSERT_EQ(configs.size(), 3u);
    // Neighbouring channels overlap, by 20 nm each time: 400 to 420 and 630 to 650.
    const double ranges[3][2] = {{180, 420}, {400, 650}, {630, 900}};
    for (size_t i = 0; i < configs.size(); ++i) {
        FirmwareModel m(configs[i]);
        const auto wl = m.wavelengths();
        ASSERT_EQ(wl.size(), 2048u);
        EXPECT_NEAR(wl.front(), ranges[i][0], 1e-3);
        EXPECT_NEAR(wl.back(), ranges[i][1], 1e-2);
        EXPECT_EQ(configs[i].serial, std::to_string(2411001 + i));

        m.storeSpectra(1);
        auto rec = parseSpectrumReply(ask(m, msg(0x4000)));
        ASSERT_TRUE(rec);
        ASSERT_EQ(rec->pixels.size(), 2048u);
        // Close to the noise-free shape of the synthesizer at the power-up exposure (noise sigma
        // 12 counts).
        const auto expected = expectedSpectrum(configs[i], m.settings().exposureUs);
        double worst = 0;
        for (size_t p = 0; p < expected.size(); ++p)
            worst = std::max(worst, std::abs(double(rec->pixels[p]) - expected[p]));
        // More than eight times the noise sigma, so noise alone practically never gets there, even
        // as the worst of 2048 pixels. A line on the wrong pixel would.
        EXPECT_LT(worst, 100.0);
    }
    // The first channel shows the aluminium line at 396.15 nm as a peak well above the continuum.
    FirmwareModel m(configs[0]);
    m.storeSpectra(1);
    auto rec = parseSpectrumReply(ask(m, msg(0x4000)));
    const auto wl = m.wavelengths();
    // First pixel at or above the line. The channel covers 240 nm in 2047 steps, about 0.12 nm
    // each, so the comparison point 40 pixels on lies nearly 5 nm away from it.
    const size_t al = size_t(std::lower_bound(wl.begin(), wl.end(), 396.15f) - wl.begin());
    EXPECT_GT(rec->pixels[al], rec->pixels[al + 40] + 3000.0f);
}

TEST(FirmwareModelTest, ClockIsStampedIntoSpectraAndRollsOverMidnight)
{
    FirmwareModel m(smallDevice());
    // 2 ms before midnight; the 5 ms acquisition ends on the next day.
    ask(m, clockMsg(863999980, 19783));
    // 5 ms is 50 clock steps and 20 are left before midnight, so the stamp must be at least 30 on
    // day 19784. This holds because a spectrum carries the time at which its acquisition ended.
    ask(m, msg(0x1100, 5000));
    ask(m, msg(0x0004, 1));
    ASSERT_TRUE(waitStored(m, 1));
    auto rec = parseSpectrumReply(ask(m, msg(0x4000)));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->dateDays, 19784u);
    EXPECT_GE(rec->time01ms, 30u);
    EXPECT_LT(rec->time01ms, 30u + 20000u); // within 2 s of the expected instant

    // Advancing with the host's steady time from the moment it was set.
    ask(m, clockMsg(471072500, 19783));
    const auto [t0, d0] = m.deviceClock();
    EXPECT_EQ(d0, 19783u);
    EXPECT_GE(t0, 471072500u);
    ask(m, msg(0x1100, 20000));
    ask(m, msg(0x0004, 1));
    // The second spectrum of this model; the one already read still counts.
    ASSERT_TRUE(waitStored(m, 2));
    rec = parseSpectrumReply(ask(m, msg(0x4000)));
    EXPECT_EQ(rec->dateDays, 19783u);
    // 20000 us of exposure are 200 clock steps, and they pass after the clock was set.
    EXPECT_GE(rec->time01ms, 471072500u + 200u);
}

TEST(FirmwareModelTest, AcquisitionTakesExposureTimesAveragingAndSeriesStoreOneAfterAnother)
{
    FirmwareModel m(smallDevice());
    // One spectrum takes 20 ms * 3 = 60 ms and the series of three takes 180 ms.
    ask(m, msg(0x1100, 20000));
    ask(m, msg(0x1101, 3));
    // Taken before the start command, while the end times are taken after the waits. Delays in the
    // host can only lengthen the measured spans, so the lower bounds hold on a slow machine too.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(returnCode(m, msg(0x0004, 3)), 0u);
    // The low byte alone is compared, which leaves the count of stored spectra out of it.
    EXPECT_EQ(status(m) & 0xFF, state::TAKING_SPECTRUM);
    EXPECT_EQ(returnCode(m, msg(0x0004, 1)), 0x0400u) << "no second start while acquiring";
    EXPECT_EQ(returnCode(m, msg(0x0006)), 0x0400u);

    ASSERT_TRUE(waitStored(m, 1));
    const auto first = std::chrono::steady_clock::now();
    EXPECT_GE(first - start, 60ms);
    ASSERT_TRUE(waitStored(m, 3));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 180ms);
    ASSERT_TRUE(waitIdle(m));
    EXPECT_EQ(status(m), 0x300u);

    // Stop aborts a running series; what was stored stays.
    ask(m, msg(0x1100, 10000000));
    // Exposures of 10 s with averaging still at 3: no spectrum of this series can finish before
    // the stop, so the count must stay at 3.
    ASSERT_EQ(returnCode(m, msg(0x0004, 5)), 0u);
    EXPECT_EQ(status(m), 0x302u);
    ask(m, msg(0x0005));
    EXPECT_EQ(status(m), 0x300u);
    ASSERT_EQ(returnCode(m, msg(0x0004, 1)), 0u);
    // 0x0001 ends a running acquisition just as 0x0005 does.
    ask(m, msg(0x0001));
    EXPECT_EQ(status(m), 0x300u);
    EXPECT_EQ(m.snapshot().spectraStored, 3u);

    // The largest values a host can send make a very long acquisition, nothing worse.
    ask(m, msg(0x1100, 0xFFFFFFFF));
    ask(m, msg(0x1101, 0xFFFFFFFF));
    // The full duration is far beyond what 64 bits of microseconds can hold. A product that
    // wrapped round could come out short and store a spectrum at once, which the 20 ms wait would
    // notice. The test ends with the acquisition running, so destroying the model must not wait
    // for it.
    ASSERT_EQ(returnCode(m, msg(0x0004, 0xFFFFFFFF)), 0u);
    EXPECT_FALSE(waitStored(m, 4, 20ms));
    EXPECT_EQ(status(m), 0x302u);
}

TEST(FirmwareModelTest, DarkAcquisitionThenDarkSubtractedSpectra)
{
    // The synthesizer's dark level of 800 counts at this exposure.
    DeviceConfig config = smallDevice();
    // Equal to the exposure used below, so the synthesizer's counts apply unscaled and the dark
    // level is the full 800.
    config.referenceExposureUs = 30000;
    FirmwareModel m(config);
    ask(m, msg(0x1100, 30000));
    // Turning subtraction on has no effect until a dark has been taken; the header then reports 0
    // and the pixels keep their dark level.
    ask(m, msg(0x110E, 1));
    m.storeSpectra(1);
    auto plain = parseSpectrumReply(ask(m, msg(0x4000)));
    EXPECT_EQ(plain->appliedProcessing, 0) << "no dark taken yet";

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(returnCode(m, msg(0x0006)), 0u);
    // The whole word can be compared because the one stored spectrum has been read and the count
    // is 0.
    EXPECT_EQ(status(m), uint32_t(state::TAKING_SPECTRUM));
    ASSERT_TRUE(waitIdle(m));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_TRUE(m.settings().darkTaken);
    EXPECT_EQ(status(m), 0u) << "a dark acquisition stores no spectrum";

    m.storeSpectra(1);
    auto dark = parseSpectrumReply(ask(m, msg(0x4000)));
    EXPECT_EQ(dark->appliedProcessing, 0x0010);
    double before = 0, after = 0;
    for (size_t p = 0; p < plain->pixels.size(); ++p) {
        before += plain->pixels[p];
        after += dark->pixels[p];
    }
    // The mean over 512 pixels removes most of the noise: 12 counts in each of two spectra leave
    // about 12 * sqrt(2) / sqrt(512) = 0.75 in the difference, well inside the margin of 5.
    EXPECT_NEAR((before - after) / double(plain->pixels.size()), 800.0, 5.0);

    // A dark of half the exposure subtracts half the dark level from a spectrum of this one.
    ask(m, msg(0x1100, 15000));
    // This replaces the earlier dark with one of 800 * 15000 / 30000 = 400 counts. It is
    // subtracted as it was taken, not scaled up to the exposure of the spectrum.
    ASSERT_EQ(returnCode(m, msg(0x0006)), 0u);
    ASSERT_TRUE(waitIdle(m));
    ask(m, msg(0x1100, 30000));
    m.storeSpectra(1);
    auto halfDark = parseSpectrumReply(ask(m, msg(0x4000)));
    double halfAfter = 0;
    for (float v : halfDark->pixels)
        halfAfter += v;
    EXPECT_NEAR((before - halfAfter) / double(plain->pixels.size()), 400.0, 5.0);
}

// Signal and dark grow with the exposure and saturate at full scale; averaging keeps the level
// of one exposure and only lowers the noise. The header tells what was set.
TEST(FirmwareModelTest, SpectraScaleWithTheExposureAndAveragingAverages)
{
    struct Case
    {
        uint32_t exposureUs, averaging;
        double scale; // expected level over the synthesizer's counts
    };
    DeviceConfig config = smallDevice();
    // With a reference of 1000 us the scale of each case is its exposure divided by 1000.
    config.referenceExposureUs = 1000;
    const std::vector<float> synthesized = synthesizeSpectrumNoiseFree(wavelengthTable(config), config.synth);
    // The case with 16 averages separates the two settings: its level stays at 0.5 as for a single
    // 500 us exposure, while its noise drops from 12 to 12 / 4 = 3 counts.
    for (const Case c : {Case{1000, 1, 1.0}, Case{250, 1, 0.25}, Case{2000, 1, 2.0}, Case{500, 16, 0.5}, Case{1, 1, 0.001}}) {
        SCOPED_TRACE(std::to_string(c.exposureUs) + " us x " + std::to_string(c.averaging));
        FirmwareModel m(config);
        ask(m, msg(0x1100, c.exposureUs));
        ask(m, msg(0x1101, c.averaging));
        m.storeSpectra(1);
        const auto rec = parseSpectrumReply(ask(m, msg(0x4000)));
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->exposureTime, c.exposureUs);
        EXPECT_EQ(rec->averaging, c.averaging);
        EXPECT_NEAR(rec->darkAvg, 800.0 * c.scale, 1e-3 * 800.0 * c.scale);
        // Mean level against the scaled synthesizer, within what the noise allows, and the
        // noise around it: read noise of 12 counts whatever the exposure, over sqrt(averaging).
        const double n = double(synthesized.size());
        const double noise = 12.0 / std::sqrt(double(c.averaging));
        double level = 0, expectedLevel = 0, squares = 0;
        for (size_t p = 0; p < synthesized.size(); ++p) {
            const double d = rec->pixels[p] - synthesized[p] * c.scale;
            level += rec->pixels[p] / n;
            expectedLevel += synthesized[p] * c.scale / n;
            squares += d * d;
        }
        // Five standard errors of a mean over all pixels; without averaging that is 5 * 12 /
        // sqrt(512), about 2.7 counts.
        EXPECT_NEAR(level, expectedLevel, 5.0 * noise / std::sqrt(n));
        // A sigma estimated from 512 samples scatters by about 3 percent, so 15 percent allows for
        // chance yet still catches noise that grows with the exposure or ignores the averaging.
        EXPECT_NEAR(std::sqrt(squares / n), noise, 0.15 * noise);
    }

    // Long enough to saturate the upper part of the brightest line, not the rest: those pixels
    // read full scale exactly, none goes beyond it, the others still follow the exposure.
    const double brightest = *std::max_element(synthesized.begin(), synthesized.end());
    // Chosen so that the brightest pixel would reach one and a half times full scale, about 98300
    // counts, whatever the synthesizer's own peak is.
    const double scale = 1.5 * 65535.0 / brightest;
    const uint32_t exposure = uint32_t(1000.0 * scale);
    FirmwareModel m(config);
    ask(m, msg(0x1100, exposure));
    m.storeSpectra(1);
    const auto rec = parseSpectrumReply(ask(m, msg(0x4000)));
    ASSERT_TRUE(rec);
    const std::vector<float> expected = expectedSpectrum(config, exposure);
    size_t saturated = 0;
    for (size_t p = 0; p < rec->pixels.size(); ++p) {
        const double counts = synthesized[p] * exposure / 1000.0;
        EXPECT_LE(rec->pixels[p], 65535.0f);
        // Pixels within 100 counts of full scale are checked against the upper limit only, since
        // noise decides there whether they clip.
        if (counts > 65535.0 + 100.0) {
            EXPECT_EQ(rec->pixels[p], 65535.0f) << p;
            EXPECT_EQ(expected[p], 65535.0f) << p;
            ++saturated;
        } else if (counts < 65535.0 - 100.0) {
            EXPECT_NEAR(rec->pixels[p], counts, 100.0) << p;
            EXPECT_NEAR(expected[p], counts, 1e-3 * counts) << p;
        }
    }
    // Guards the loop above: without a saturated pixel its exact comparisons would never have run.
    EXPECT_GT(saturated, 0u);
    EXPECT_LT(saturated, rec->pixels.size() / 10);
}

TEST(FirmwareModelTest, TriggerWordLayoutDependsOnFirmware)
{
    struct Case
    {
        uint8_t minor, build; // firmware 4.<minor>.<build>.0
        uint32_t word;
        bool hardware;
    };
    // The same low bits mean different things: a word ending in 2 waits for the hardware trigger
    // on 4.1.7 (0xAB0002) but runs freely on 4.0.7, where 7 is the word that waits.
    const Case cases[] = {
        {1, 7, 0xAB0002, true},  {1, 7, 0xAB0100, false}, {1, 7, 0x000006, false},
        {0, 7, 0x000007, true},  {0, 7, 0x000001, false}, {0, 7, 0x000002, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "4." << int(c.minor) << "." << int(c.build) << " word 0x" << std::hex
                                        << c.word);
        DeviceConfig config = smallDevice();
        config.firmwareMinor = c.minor;
        config.firmwareBuild = c.build;
        FirmwareModel m(config);
        ask(m, msg(0x1104, c.word));
        // The switch has to be on for the word to matter; with 0 every case would run freely, as
        // the end of this test shows.
        ask(m, msg(0x1106, 1));
        ask(m, msg(0x1100, 1000));
        ASSERT_EQ(returnCode(m, msg(0x0004, 1)), 0u);
        if (c.hardware) {
            EXPECT_EQ(status(m), uint32_t(state::WAITING_FOR_TRIGGER));
            // Sent only once the status shows the device waiting. Without it the acquisition would
            // not begin and the wait below would time out.
            m.trigger();
        }
        ASSERT_TRUE(waitStored(m, 1, 2s));
        ASSERT_TRUE(waitIdle(m, 2s));
    }
    // Switch 0 means free running whatever the word says.
    FirmwareModel m(smallDevice());
    ask(m, msg(0x1104, 0x2));
    ask(m, msg(0x1106, 0));
    ask(m, msg(0x0004, 1));
    EXPECT_TRUE(waitStored(m, 1, 2s));
}

TEST(FirmwareModelTest, ReplyFaults)
{
    FirmwareModel m(smallDevice());
    // Error codes: the command is refused and not carried out, for the given number of times.
    m.setReturnCode(0x1100, 0x0601, 1);
    // The last argument of setReturnCode was 1, so this refusal uses the fault up and the same
    // command succeeds next time.
    EXPECT_EQ(ask(m, msg(0x1100, 777)), le32(0x0601));
    EXPECT_EQ(m.settings().exposureUs, 1000u);
    EXPECT_EQ(ask(m, msg(0x1100, 777)), le32(0));
    EXPECT_EQ(m.settings().exposureUs, 777u);

    // Small codes are only reported: the data and the effect stay.
    m.setReturnCode(0x2005, 5);
    EXPECT_EQ(ask(m, msg(0x2005)), (Bytes{5, 0, 0, 0, 0, 7, 1, 4}));
    EXPECT_EQ(ask(m, msg(0x2005)), (Bytes{5, 0, 0, 0, 0, 7, 1, 4}));
    m.clearFaults();
    EXPECT_EQ(ask(m, msg(0x2005)), (Bytes{0, 0, 0, 0, 0, 7, 1, 4}));

    // Cut to 6 bytes for two replies; the third has its full 8 again.
    m.truncateReply(0x2005, 6, 2);
    EXPECT_EQ(ask(m, msg(0x2005)).size(), 6u);
    EXPECT_EQ(ask(m, msg(0x2005)).size(), 6u);
    EXPECT_EQ(ask(m, msg(0x2005)).size(), 8u);

    m.stallReply(0x2005, 3, 1);
    // Called directly because ask() does not pass on the stalled flag. The three bytes sent are
    // the start of the usual reply.
    CommandResponse cut = m.handleCommand(msg(0x2005));
    EXPECT_EQ(cut.reply, (Bytes{0, 0, 0}));
    EXPECT_TRUE(cut.stalled);
    EXPECT_FALSE(m.handleCommand(msg(0x2005)).stalled);

    // Sent exactly as given, even with a length that differs from the real serial reply of 12
    // bytes.
    m.setReply(0x2001, {0, 0, 0, 0, '1', '2', '3', 0, 0}, 1);
    EXPECT_EQ(ask(m, msg(0x2001)), (Bytes{0, 0, 0, 0, '1', '2', '3', 0, 0}));
    EXPECT_EQ(ask(m, msg(0x2001)).size(), 12u);

    // Silence: the command is recorded and carried out, but nothing comes back.
    m.setSilent(1);
    // ask() would fail here, as it demands a reply. The new averaging proves that the command took
    // effect although the host hears nothing.
    CommandResponse silent = m.handleCommand(msg(0x1101, 9));
    EXPECT_FALSE(silent.reply);
    EXPECT_FALSE(silent.unplug);
    EXPECT_EQ(m.settings().averaging, 9u);
    EXPECT_TRUE(m.handleCommand(msg(0x3000)).reply);

    // Unplug after N answered exchanges: the next message never arrives, nor any later one.
    const uint64_t before = m.exchangeCount();
    // Counted from this call, not from the creation of the model, which has answered many
    // exchanges by now.
    m.setUnplugAfter(2);
    EXPECT_TRUE(m.handleCommand(msg(0x3000)).reply);
    EXPECT_TRUE(m.handleCommand(msg(0x3000)).reply);
    for (int i = 0; i < 2; ++i) {
        CommandResponse gone = m.handleCommand(msg(0x3000));
        EXPECT_TRUE(gone.unplug);
        EXPECT_FALSE(gone.reply);
    }
    EXPECT_TRUE(m.isUnplugged());
    // The two messages sent after the unplugging are not counted as exchanges.
    EXPECT_EQ(m.exchangeCount(), before + 2);
}

// A held reply marks itself for the USB emulation, and every command that arrives before its
// release is counted: another exchange broke into the open one.
TEST(FirmwareModelTest, HeldReplyCountsTheCommandsThatArriveBeforeItsRelease)
{
    FirmwareModel m(smallDevice());
    // Arms the hold for the next 0x3000; nothing is held until that command arrives.
    m.holdReply(0x3000);
    EXPECT_FALSE(m.handleCommand(msg(0x1100, 100)).held) << "only the command named";
    EXPECT_FALSE(m.replyHeld());

    const CommandResponse held = m.handleCommand(msg(0x3000));
    ASSERT_TRUE(held.reply.has_value());
    EXPECT_TRUE(held.held);
    EXPECT_EQ(rd32(*held.reply, 0), 0u) << "the reply itself is the usual one";
    EXPECT_TRUE(m.replyHeld());
    EXPECT_TRUE(m.snapshot().replyHeld);
    // The command whose reply is held does not count itself.
    EXPECT_EQ(m.snapshot().commandsWhileReplyHeld, 0u);

    EXPECT_FALSE(m.handleCommand(msg(0x0005)).held);
    EXPECT_FALSE(m.handleCommand(msg(0x3000)).held) << "one reply only";
    // Both 0x0005 and the second 0x3000 count, although their own replies went out normally.
    EXPECT_EQ(m.snapshot().commandsWhileReplyHeld, 2u);

    m.releaseHeldReply();
    EXPECT_FALSE(m.replyHeld());
    ask(m, msg(0x3000));
    // Releasing stops the counting but keeps the total, so a test can still read it afterwards.
    EXPECT_EQ(m.snapshot().commandsWhileReplyHeld, 2u);

    // Clearing the faults releases a held reply too.
    m.holdReply(0x3000);
    EXPECT_TRUE(m.handleCommand(msg(0x3000)).held);
    m.clearFaults();
    EXPECT_FALSE(m.replyHeld());
}

TEST(FirmwareModelTest, MalformedSpectrumFaults)
{
    struct Case
    {
        SpectrumFault fault;
        size_t length;
        uint16_t pixelCount;
        uint8_t format, version;
    };
    SpectrumFault pixels, version, format, shortReply;
    pixels.pixelCount = 511;
    version.versionNumber = 1;
    format.dataFormat = 2;
    // One byte less than the full 2116, so the last pixel is incomplete while the header still
    // announces 512. parseSpectrumReply must accept this for the loop below to inspect the header.
    shortReply.replyLength = 68 + 4 * 512 - 1;
    const Case cases[] = {
        {pixels, 68 + 4 * 512, 511, 0, 0},
        {version, 68 + 4 * 512, 512, 0, 1},
        {format, 68 + 4 * 512, 512, 2, 0},
        {shortReply, 68 + 4 * 512 - 1, 512, 0, 0},
    };
    for (const Case &c : cases) {
        FirmwareModel m(smallDevice());
        m.storeSpectra(3);
        // The ordinal starts at 0, so 1 hits the second spectrum; the ones before and after it
        // must come out intact.
        m.setSpectrumFault(c.fault, 1); // only the second one handed out
        for (int i = 0; i < 3; ++i) {
            const Bytes r = ask(m, msg(0x4000));
            auto rec = parseSpectrumReply(r);
            ASSERT_TRUE(rec);
            const bool faulty = i == 1;
            EXPECT_EQ(r.size(), faulty ? c.length : 68 + 4 * 512) << i;
            EXPECT_EQ(rec->pixelCount, faulty ? c.pixelCount : 512) << i;
            EXPECT_EQ(rec->dataFormat, faulty ? c.format : 0) << i;
            EXPECT_EQ(rec->versionNumber, faulty ? c.version : 0) << i;
        }
    }
    // Without an ordinal every spectrum is malformed.
    FirmwareModel m(smallDevice());
    m.setSpectrumFault(version);
    m.storeSpectra(2);
    EXPECT_EQ(parseSpectrumReply(ask(m, msg(0x4000)))->versionNumber, 1);
    EXPECT_EQ(parseSpectrumReply(ask(m, msg(0x4000)))->versionNumber, 1);
}

TEST(FirmwareModelTest, StaleRepeatDeliversTheLastSpectrumAgainBeforeTheNewOne)
{
    FirmwareModel m(smallDevice());
    ask(m, msg(0x1100, 2000));
    ask(m, msg(0x0004, 1));
    ASSERT_TRUE(waitIdle(m));
    auto first = parseSpectrumReply(ask(m, msg(0x4000)));

    m.setStaleRepeat(1);
    ask(m, msg(0x0004, 1));
    ASSERT_TRUE(waitIdle(m));
    // One acquisition has queued two spectra: the repeated one, which is read first, and its own.
    EXPECT_EQ(status(m), 0x200u);
    auto stale = parseSpectrumReply(ask(m, msg(0x4000)));
    auto fresh = parseSpectrumReply(ask(m, msg(0x4000)));
    EXPECT_EQ(stale->time01ms, first->time01ms);
    EXPECT_EQ(stale->dateDays, first->dateDays);
    EXPECT_EQ(stale->pixels, first->pixels);
    // Day and time joined as one number, so the comparison also holds if midnight falls between
    // the two.
    EXPECT_GT(uint64_t(fresh->dateDays) << 32 | fresh->time01ms, uint64_t(first->dateDays) << 32 | first->time01ms);

    // Used up: the next acquisition stores only its own.
    ask(m, msg(0x0004, 1));
    ASSERT_TRUE(waitIdle(m));
    EXPECT_EQ(status(m), 0x100u);
    ask(m, msg(0x4000));
    // Queues the last spectrum again at once, without an acquisition: the queue was empty after
    // the read above and the count is back at 1.
    m.repeatLastSpectrum();
    EXPECT_EQ(status(m), 0x100u);
}

TEST(FirmwareModelTest, BusyFaults)
{
    // Stuck from now on: stop, stand by and starts are acknowledged but nothing changes.
    {
        FirmwareModel m(smallDevice());
        // Stuck after zero further spectra, hence immediately and without any start command.
        m.setStuckBusy(0);
        for (const Bytes &command : {msg(0x0001), msg(0x0005), msg(0x0004, 1), msg(0x0006)})
            EXPECT_EQ(returnCode(m, command), 0u);
        EXPECT_FALSE(waitIdle(m, 50ms));
        EXPECT_EQ(status(m), uint32_t(state::TAKING_SPECTRUM));
        // Clearing the fault returns the device to idle. The count of 0 shows that the starts
        // acknowledged meanwhile stored nothing.
        m.setStuckBusy(std::nullopt);
        EXPECT_EQ(status(m), 0u);
    }
    // Stuck after two spectra of a series of five: two stay readable.
    {
        FirmwareModel m(smallDevice());
        ask(m, msg(0x1100, 1000));
        m.setStuckBusy(2);
        ask(m, msg(0x0004, 5));
        ASSERT_TRUE(waitStored(m, 2));
        EXPECT_FALSE(waitStored(m, 3, 50ms));
        // Two spectra readable in the upper part, still taking a spectrum in the low byte.
        EXPECT_EQ(status(m), 0x202u);
    }
    // Busy for a while after each stored spectrum: the spectrum is already counted.
    {
        FirmwareModel m(smallDevice());
        ask(m, msg(0x1100, 1000));
        m.setBusyAfterStore(300ms);
        ask(m, msg(0x0004, 1));
        ASSERT_TRUE(waitStored(m, 1));
        const auto stored = std::chrono::steady_clock::now();
        EXPECT_EQ(status(m), 0x102u);
        ASSERT_TRUE(waitIdle(m));
        // The clock was read after the wait had returned, a little later than the store itself.
        // Asking for 250 ms of the 300 leaves room for that delay.
        EXPECT_GE(std::chrono::steady_clock::now() - stored, 250ms);
        EXPECT_EQ(status(m), 0x100u);
    }
    // A forced state byte is reported as it is, with the real count.
    {
        FirmwareModel m(smallDevice());
        m.storeSpectra(3);
        m.forceState(state::WAITING_FOR_TRIGGER);
        EXPECT_EQ(status(m), 0x301u);
        m.forceState(std::nullopt);
        EXPECT_EQ(status(m), 0x300u);
    }
}

TEST(FirmwareModelTest, ArbitraryMessagesAlwaysGetAReturnCode)
{
    FirmwareModel m(smallDevice());
    // A fixed seed gives the same messages on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    const uint32_t known[] = {0x0001, 0x0004, 0x0005, 0x0006, 0x1004, 0x1100, 0x1101, 0x1104, 0x1105, 0x1106,
                              0x1109, 0x110D, 0x110E, 0x2001, 0x2005, 0x2007, 0x2009, 0x200A, 0x201C, 0x201F,
                              0x3000, 0x4000, 0x4105};
    for (int i = 0; i < 20000; ++i) {
        // Lengths from 0 to 19 cover the empty message, a cut-off code, missing parameters and
        // surplus bytes.
        Bytes message(rng() % 20);
        for (uint8_t &b : message)
            b = uint8_t(rng());
        // About half of the messages long enough for a code get a known one; a random 32-bit value
        // would hardly ever hit one, and the handlers behind the codes would go untested.
        if (message.size() >= 4 && rng() % 2) {
            const Bytes code = le32(known[rng() % std::size(known)]);
            std::copy(code.begin(), code.end(), message.begin());
            if (message.size() >= 8 && rng() % 2)
                message[4 + rng() % 4] = 0; // smaller parameters: short exposures and counts
        }
        const Bytes reply = ask(m, message);
        ASSERT_GE(reply.size(), 4u) << testing::PrintToString(message);
    }
    // Messages too short to hold a code count as exchanges too.
    EXPECT_EQ(m.exchangeCount(), 20000u);
}

TEST(FirmwareModelTest, ConcurrentExchangesAndKnobsStayConsistent)
{
    FirmwareModel m(smallDevice());
    std::atomic<bool> done{false};
    std::thread host([&] {
        // Return codes are not checked here, because they depend on how the two threads
        // interleave: 0x3000 may meet the injected 0x0700 and 0x4000 may find the queue empty.
        // What must hold are the totals, 400 rounds of 4 commands.
        for (int i = 0; i < 400; ++i) {
            m.handleCommand(msg(0x1100, 100));
            m.handleCommand(msg(0x0004, 1));
            m.handleCommand(msg(0x3000));
            m.handleCommand(msg(0x4000));
        }
        done = true;
    });
    // Changes faults and reads snapshots for as long as the host thread runs. It sends no commands
    // itself, so the totals below stay exact.
    while (!done) {
        m.setReturnCode(0x3000, 0x0700, 1);
        m.setStaleRepeat(1);
        (void)m.snapshot();
        (void)m.commands();
        m.storeSpectra(1);
        m.clearFaults();
    }
    host.join();
    EXPECT_EQ(m.exchangeCount(), 1600u);
    EXPECT_EQ(m.commandCount(0x4000), 400u);
}

} // namespace

// A device whose table is off the truth renders its lines on the true wavelengths: read on the
// device's own table a line sits off by the error there, read on the calibrated table it sits
// where it belongs. Without an error both tables are the same.
TEST(FirmwareModelTest, LinesSitOnTheTrueWavelengthsNotOnTheDevicesTable)
{
    struct Case
    {
        // Coefficients of a polynomial in x, the position within the range from 0 to 1: constant,
        // linear and quadratic part, in nm.
        std::array<double, 3> error;
        double offsetAtLine; // true minus table where the line falls
    };
    DeviceConfig config = makeDeviceConfig("2411001", 380.0, 410.0, 1024);
    const double line = 396.15; // Al I, the strongest line of the range
    // 16.15 / 30, about 0.538. The second case then gives 0.12 - 0.027 + 0.023, about 0.116 nm or
    // four pixels, clearly more than the tolerance of one pixel.
    const double x = (line - 380.0) / 30.0;
    for (const Case c : {Case{{0.0, 0.0, 0.0}, 0.0}, Case{{0.12, -0.05, 0.08}, 0.12 - 0.05 * x + 0.08 * x * x},
                         Case{{-0.2, 0.0, 0.0}, -0.2}}) {
        SCOPED_TRACE(c.error[0]);
        config.tableErrorNm = c.error;
        const std::vector<float> table = wavelengthTable(config);
        const std::vector<float> truth = trueWavelengthTable(config);
        const std::vector<float> counts = expectedSpectrum(config, uint32_t(config.referenceExposureUs));
        size_t peak = 0;
        // The search stays within 1 nm of the line on the device's table, wide enough for the
        // largest error used here. A peak of 0 means nothing found yet.
        for (size_t p = 0; p < counts.size(); ++p)
            if (std::fabs(table[p] - line) < 1.0 && (peak == 0 || counts[p] > counts[peak]))
                peak = p;
        const double pixelNm = 30.0 / 1023.0;
        EXPECT_NEAR(truth[peak], line, pixelNm);
        // The error is true minus table, so a positive one makes the line read too low: with 0.116
        // nm the peak appears near 396.03.
        EXPECT_NEAR(table[peak], line - c.offsetAtLine, pixelNm);
        EXPECT_NEAR(truth[peak] - table[peak], c.offsetAtLine, 1e-3);
    }
}

// The rig moves a device's plasma with the probe tube: from the next acquisition on, the device
// reads what a device configured with the new plasma reads, and nothing else of it changes.
TEST(FirmwareModelTest, ANewPlasmaShowsFromTheNextAcquisition)
{
    DeviceConfig config = makeDeviceConfig("2411001", 380.0, 660.0, 1024);
    // Without noise the spectra can be compared for exact equality below.
    config.synth.noiseSigma = 0.0;
    PlasmaConditions cool;
    cool.temperatureK = 8000.0;
    cool.electronDensityCm3 = 5e16;
    // Copied from the cool plasma, so the two differ in temperature and electron density alone.
    PlasmaConditions hot = cool;
    hot.temperatureK = 14000.0;
    hot.electronDensityCm3 = 2e17;
    config.synth.plasma = cool;
    DeviceConfig hotConfig = config;
    hotConfig.synth.plasma = hot;
    const uint32_t exposure = uint32_t(config.referenceExposureUs);

    FirmwareModel m(config);
    ask(m, msg(0x1100, exposure));
    // Stores one spectrum with the plasma valid at that moment and reads it back. An unreadable
    // reply gives an empty vector, which fails the comparisons below.
    auto read = [&m] {
        m.storeSpectra(1);
        const auto rec = parseSpectrumReply(ask(m, msg(0x4000)));
        return rec ? rec->pixels : std::vector<float>{};
    };
    const std::vector<float> before = read();
    m.setPlasma(hot);
    const std::vector<float> after = read();
    EXPECT_EQ(before, expectedSpectrum(config, exposure));
    EXPECT_EQ(after, expectedSpectrum(hotConfig, exposure));
    EXPECT_NE(before, after);
    // The wavelength table belongs to the device and must not move with the plasma.
    EXPECT_EQ(m.wavelengths(), wavelengthTable(config));
}
