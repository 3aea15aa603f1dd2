#pragma once

#include "ovrin_export.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LibusbInterface;

struct OVRIN_API FirmwareVersion
{
    uint8_t major;
    uint8_t minor;
    uint8_t build;
    uint8_t revision;

    FirmwareVersion(uint8_t major, uint8_t minor, uint8_t build, uint8_t revision);
    bool operator>=(const FirmwareVersion &other) const;
    std::string toString() const;
};

struct SpectrometerParameters
{
    std::string serialNumber;
    int startPixel = 0;
    int endPixel = 0;
    size_t pixelCount = 0;
    std::vector<float> wavelengths;
};

enum TriggerMode : int32_t { SOFTWARE = 0, EXTERNAL = 1 };

struct TriggerConfig
{
    uint8_t mode;      // 0 free running, 2 hardware trigger
    uint8_t edge;      // as stored in the device; 0 = rising
    uint16_t reserved; // always 0
};

enum SpectrStatus : int32_t {
    Idle = 0,
    WaitingForTrigger = 1,
    TakingSpectrum = 2,
    WaitingForTemperature = 3,
    PoweredOff = 8,
    SleepMode = 9,
    NotConnected = 10,
};

struct StatusInfo
{
    SpectrStatus status;
    uint16_t availableSpectra;
};

// The 64-byte header in front of the pixel values of a spectrum reply (little-endian on the wire).
#pragma pack(push, 1)
struct SpectrumHeader
{
    uint32_t ExposureTime;
    uint32_t Averaging;
    uint32_t Time;
    uint32_t Date;
    float LoadLevel;
    float SensorTemperature;
    uint16_t PixelCount;
    uint8_t DataFormat;
    uint8_t VersionNumber;
    uint16_t ExposureSettings;
    uint16_t AppliedProcessing;
    char Name[24];
    float DarkAvg;
    float ReadoutNoise;
};
#pragma pack(pop)
static_assert(sizeof(SpectrumHeader) == 64, "SpectrumHeader must be 64 bytes");

// One connected spectrometer: owns its transport, speaks the command protocol and caches
// what does not change while the device is attached. Callers serialise all exchanges
// (the pool holds a mutex per device).
class OVRIN_API SpectrometerDevice
{
public:
    std::string m_serialNumber;

    static constexpr int MAX_RX_LENGTH = 16492;

    explicit SpectrometerDevice(std::unique_ptr<LibusbInterface> usbInterface);
    ~SpectrometerDevice();

    SpectrometerDevice(const SpectrometerDevice &) = delete;
    SpectrometerDevice &operator=(const SpectrometerDevice &) = delete;

    SpectrometerParameters getParameters() const;
    std::vector<float> getWavelength();

    void setGain(uint32_t gain);

    // Control
    void setExposureParams(uint32_t exposureTime, uint32_t averaging);
    void setDelayParams(uint32_t delay);
    void setTriggerMode(TriggerMode mode);
    TriggerConfig getTriggerMode();
    StatusInfo getStatusInfo();
    SpectrStatus getStatus();
    void startMeasure();
    void startMeasure(uint32_t exposureCount);
    void stopMeasure();
    void cancelExposure();
    void standBy();
    void setSubtractDark(bool enable);
    void takeDarkSpectrum();
    void disconnect();

    // Readout
    std::vector<float> getSpectrum();
    std::vector<float> getSpectrum(uint32_t &time01ms, uint32_t &dateDays);
    std::vector<float> getSpectrum(uint32_t &time01ms, uint32_t &dateDays, uint32_t &exposureTimeUs,
                                   uint32_t &averaging);
    std::vector<std::vector<float>> getAllSpectrumData();
    void discardSpectrum();

private:
    void initialize();
    std::string getSerialNumber();
    int getStartPixel();
    int getEndPixel();
    size_t getPixelCount();
    std::vector<float> readWavelengthsFromDevice();
    FirmwareVersion readSoftwareVersion();
    void updateTimeInDevice();

    void ensureIdleForConfiguration();
    void setFreeRunningTrigger();
    void setHardwareRisingEdgeTrigger();

    // The transport found the device gone (unplugged, powered off) in some transfer.
    bool isGone() const;
    // The pool's stop: the stop command with its transfers cut short at `deadline`.
    void stopMeasureBefore(std::chrono::steady_clock::time_point deadline);

    std::vector<uint8_t> sendBulkReceiveMessage(
        const std::vector<uint8_t> &txData,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // The exchange without the return-code check: device errors come back as a reply. The
    // transfers end at `deadline` at the latest.
    std::vector<uint8_t> sendBulkReceiveRaw(
        const std::vector<uint8_t> &txData,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    std::vector<uint8_t> sendReceiveMessage(uint32_t command_code);
    std::vector<uint8_t> sendReceiveMessage(uint32_t command_code, uint32_t parameter);
    std::vector<uint8_t> sendReceiveMessage(uint32_t command_code, const std::vector<uint8_t> &payload);

    // Reads away what the device still sends after a failed exchange, before the next command.
    void discardLateReplies(uint32_t nextCommand);
    // Refuses a reply that cannot be the answer to the command: the device's real answer is
    // then still to come and is discarded before the next command.
    [[noreturn]] void rejectReply(const std::string &text);

    int m_startPixel = 0;
    int m_endPixel = 0;
    size_t m_pixelCount = 0;
    std::vector<float> m_wavelengths;
    std::unique_ptr<LibusbInterface> m_device;
    bool m_subtractDark = false;
    std::mutex m_darkSpectrumMutex; // guards m_subtractDark
    FirmwareVersion softwareVersion{4, 1, 3, 0};
    std::chrono::system_clock::time_point nextTimeUpdate = std::chrono::system_clock::time_point::min();
    // An exchange failed or its reply was refused: the device may still send (a late reply).
    bool m_replyPending = false;

    friend class StelvoProtocol;
};
