#pragma once

// Shared pieces of the device tests: every test builds its own emulated rig (before the
// driver touches libusb), connects through the real transport and inspects the firmware
// model behind it.

#include "firmware_model.h"
#include "libusbinterface.h"
#include "drivertuning.h"
#include "spectrometerdevice.h"
#include "usb_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Reaches the dark acquisition's poll interval so that its 1000-poll limit runs in seconds.
struct SpectrometerDeviceTestAccess
{
    static void setDarkPollIntervalMs(int ms) { ovrin_tuning::darkPollIntervalMs() = ms; }
};

namespace devtest {

using namespace oradel::sim;

constexpr uint16_t VID = 0x354F;
constexpr uint16_t PID = 0x0101;

inline std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Collects what the driver writes to standard output and standard error while alive.
class LogCapture
{
public:
    LogCapture() : mOldOut(std::cout.rdbuf(mOut.rdbuf())), mOldErr(std::cerr.rdbuf(mErr.rdbuf())) {}
    ~LogCapture()
    {
        std::cout.rdbuf(mOldOut);
        std::cerr.rdbuf(mOldErr);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string out() const { return mOut.str(); }
    std::string err() const { return mErr.str(); }
    std::vector<std::string> outLines() const { return splitLines(mOut.str()); }
    std::vector<std::string> errLines() const { return splitLines(mErr.str()); }
    void clear()
    {
        mOut.str(std::string());
        mErr.str(std::string());
    }

private:
    std::ostringstream mOut;
    std::ostringstream mErr;
    std::streambuf *mOldOut;
    std::streambuf *mOldErr;
};

inline bool containsLine(const std::vector<std::string> &lines, const std::string &line)
{
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

inline void putU32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void putU16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void putF32(std::vector<uint8_t> &out, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    putU32(out, bits);
}

// A reply carrying one 32-bit word after the return code (status, trigger word, ...).
inline std::vector<uint8_t> wordReply(uint32_t word, uint32_t returnCode = 0)
{
    std::vector<uint8_t> out;
    putU32(out, returnCode);
    putU32(out, word);
    return out;
}

struct HeaderFields
{
    uint32_t exposureTime = 12000;
    uint32_t averaging = 3;
    uint32_t time01ms = 471072500;
    uint32_t dateDays = 19783;
    float loadLevel = 0.25f;
    float sensorTemperature = 24.5f;
    uint16_t pixelCount = 3;
    uint8_t dataFormat = 0;
    uint8_t versionNumber = 0;
    uint16_t exposureSettings = 7;
    uint16_t appliedProcessing = 0x0011;
    std::string name = "StandIn-A";
    float darkAvg = 812.5f;
    float readoutNoise = 3.75f;
};

// A complete 0x4000 reply built byte by byte, independent of the driver's header struct.
inline std::vector<uint8_t> spectrumReply(const HeaderFields &h, const std::vector<float> &pixels)
{
    std::vector<uint8_t> out;
    putU32(out, 0);
    putU32(out, h.exposureTime);
    putU32(out, h.averaging);
    putU32(out, h.time01ms);
    putU32(out, h.dateDays);
    putF32(out, h.loadLevel);
    putF32(out, h.sensorTemperature);
    putU16(out, h.pixelCount);
    out.push_back(h.dataFormat);
    out.push_back(h.versionNumber);
    putU16(out, h.exposureSettings);
    putU16(out, h.appliedProcessing);
    for (size_t i = 0; i < 24; ++i)
        out.push_back(i < h.name.size() ? static_cast<uint8_t>(h.name[i]) : 0);
    putF32(out, h.darkAvg);
    putF32(out, h.readoutNoise);
    for (float p : pixels)
        putF32(out, p);
    return out;
}

// A small device whose wavelength table is easy to state: 200, 200.5, 201, ...
inline DeviceConfig smallDevice(const std::string &serial = "SN-0001", uint16_t pixels = 3)
{
    DeviceConfig config;
    config.serial = serial;
    config.pixelCount = pixels;
    config.startPixel = 0;
    config.endPixel = static_cast<uint16_t>(pixels == 0 ? 0 : pixels - 1);
    config.coefficients = {200.0f, 0.5f, 0.0f, 0.0f};
    return config;
}

inline std::unique_ptr<LibusbInterface> transportAt(uint8_t bus, uint8_t address)
{
    return std::make_unique<LibusbInterface>(VID, PID, bus, address);
}

inline std::unique_ptr<SpectrometerDevice> connectAt(uint8_t bus, uint8_t address)
{
    return std::make_unique<SpectrometerDevice>(transportAt(bus, address));
}

// Runs `action` and returns the text of the std::runtime_error it throws ("" when none).
template <typename Action>
std::string runtimeErrorOf(Action &&action)
{
    try {
        action();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return std::string();
}

// The parameters (bytes 4-7) of every recorded command with this code, in order.
inline std::vector<uint32_t> parametersOf(const FirmwareModel &model, uint32_t code)
{
    std::vector<uint32_t> out;
    for (const ReceivedCommand &c : model.commandsWithCode(code))
        out.push_back(c.parameter());
    return out;
}

// Recorded commands as (code, parameter); a command without a parameter shows parameter -1.
using Trace = std::vector<std::pair<uint32_t, int64_t>>;

inline Trace commandTrace(const FirmwareModel &model)
{
    Trace out;
    for (const ReceivedCommand &c : model.commands())
        out.emplace_back(c.code, c.hasParameter() ? static_cast<int64_t>(c.parameter()) : -1);
    return out;
}

} // namespace devtest
