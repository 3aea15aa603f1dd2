#pragma once

// Behaviour of one stand-in spectrometer as seen from its bulk endpoints: a command
// message goes in, the reply bytes come out. Plain C++, no USB: the USB emulation
// (usb_rig.h) feeds it, and unit tests call it directly.

#include "spectrum_synth.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace oradel::sim {

// Command codes the stand-in understands; anything else is answered with RC_UNKNOWN_COMMAND.
namespace cmd {
constexpr uint32_t STAND_BY = 0x0001;
constexpr uint32_t START = 0x0004;
constexpr uint32_t STOP = 0x0005;
constexpr uint32_t TAKE_DARK = 0x0006;
constexpr uint32_t GET_TRIGGER_WORD = 0x1004;
constexpr uint32_t SET_EXPOSURE = 0x1100;
constexpr uint32_t SET_AVERAGING = 0x1101;
constexpr uint32_t SET_TRIGGER_WORD = 0x1104;
constexpr uint32_t SET_TRIGGER_DELAY = 0x1105;
constexpr uint32_t SET_TRIGGER_SWITCH = 0x1106;
constexpr uint32_t SET_TRIGGER_SETTING = 0x1109;
constexpr uint32_t SET_GAIN = 0x110D;
constexpr uint32_t SET_SUBTRACT_DARK = 0x110E;
constexpr uint32_t GET_SERIAL = 0x2001;
constexpr uint32_t GET_FIRMWARE_VERSION = 0x2005;
constexpr uint32_t GET_PIXEL_COUNT = 0x2007;
constexpr uint32_t GET_START_PIXEL = 0x2009;
constexpr uint32_t GET_END_PIXEL = 0x200A;
constexpr uint32_t GET_COEFFICIENT_0 = 0x201C; // 0x201C..0x201F: coefficients 0..3
constexpr uint32_t GET_STATUS = 0x3000;
constexpr uint32_t GET_SPECTRUM = 0x4000;
constexpr uint32_t SET_CLOCK = 0x4105;
} // namespace cmd

// Return codes the stand-in produces by itself.
constexpr uint32_t RC_OK = 0x0000;
constexpr uint32_t RC_UNKNOWN_COMMAND = 0x0100;
constexpr uint32_t RC_INVALID_PARAMETER = 0x0200;  // missing parameter, averaging 0, start count 0, ...
constexpr uint32_t RC_NOT_ALLOWED = 0x0400;        // start or dark acquisition while not idle
constexpr uint32_t RC_NO_SPECTRUM = 0x0B00;        // spectrum requested while none is stored

// The device's state byte (bits 0-7 of the status word).
namespace state {
constexpr uint8_t IDLE = 0;
constexpr uint8_t WAITING_FOR_TRIGGER = 1;
constexpr uint8_t TAKING_SPECTRUM = 2;
constexpr uint8_t WAITING_FOR_TEMPERATURE = 3;
constexpr uint8_t POWERED_OFF = 8;
constexpr uint8_t SLEEP_MODE = 9;
constexpr uint8_t NOT_CONNECTED = 10;
} // namespace state

// Size of the header between the return code and the pixel values of a spectrum reply.
constexpr size_t SPECTRUM_HEADER_SIZE = 64;

// What one stand-in device is. Defaults: a 2048-pixel device covering 180-420 nm with the
// newer trigger-word layout (firmware 4.1.7.0).
struct DeviceConfig
{
    std::string serial = "2411001";
    uint8_t firmwareMajor = 4;
    uint8_t firmwareMinor = 1;
    uint8_t firmwareBuild = 7;
    uint8_t firmwareRevision = 0;
    uint16_t pixelCount = 2048;
    uint16_t startPixel = 0;
    uint16_t endPixel = 2047;
    // wavelength(p) = c0 + p*(c1 + p*(c2 + p*c3)) for p = 0 .. pixelCount-1
    std::array<float, 4> coefficients = {180.0f, 240.0f / 2047.0f, 0.0f, 0.0f};
    // How far the table above is off the light's true wavelengths, as a smooth correction over
    // x = p / (pixelCount - 1): true(p) = table(p) + e0 + e1*x + e2*x*x. The device renders its
    // lines on the true wavelengths, so only a calibration puts them where they belong.
    std::array<double, 3> tableErrorNm = {0.0, 0.0, 0.0};
    uint32_t triggerWord = 0;             // configuration word at power-up (read by 0x1004)
    std::string name = "OradelStandIn";   // header Name; cut to 24 bytes
    float sensorTemperature = 24.5f;      // degrees Celsius, in every header
    SynthOptions synth;                   // spectrum shape; noise shrinks with 1/sqrt(averaging)
    // The synthesizer's counts, signal and dark alike, are what an exposure of this many µs
    // collects: an acquisition scales them by its exposure over this one (53 µs is the
    // application's default integration time). The read noise does not scale; averaging averages.
    double referenceExposureUs = 53.0;
    float fullScaleCounts = 65535.0f;     // every raw pixel saturates here (16-bit converter)
    uint32_t noiseSeed = 1;               // per-device noise generator seed
    size_t storageCapacity = 1000;        // stored spectra beyond this are lost (oldest kept)
    // USB identity (used by the USB emulation only).
    uint16_t vendorId = 0x354F;
    uint16_t productId = 0x0101;
};

// A device covering firstNm..lastNm linearly over pixelCount pixels.
DeviceConfig makeDeviceConfig(const std::string &serial, double firstNm, double lastNm, uint16_t pixelCount = 2048);

// Three overlapping channels: "2411001" 180-420 nm, "2411002" 400-650 nm, "2411003" 630-900 nm
// (2048 pixels each, distinct noise seeds). Fewer channels: the first `channels` of them;
// more than three continue with 250 nm wide ranges overlapping by 20 nm.
std::vector<DeviceConfig> standardChannelConfigs(unsigned channels = 3);

// Wavelength table as the device's coefficients define it (single precision, nested order).
std::vector<float> wavelengthTable(const DeviceConfig &config);
// Where the light each pixel sees truly lies: the device's table with its error added.
std::vector<float> trueWavelengthTable(const DeviceConfig &config);

// What a device of this config reads without noise after an exposure of exposureUs: the
// synthesizer's counts scaled to the exposure and clipped at full scale, no dark subtracted.
std::vector<float> expectedSpectrum(const DeviceConfig &config, uint32_t exposureUs);

// One command message as the device received it.
struct ReceivedCommand
{
    uint32_t code = 0;           // bytes 0-3 little-endian; 0 when the message is shorter
    std::vector<uint8_t> bytes;  // the whole message as written
    std::chrono::system_clock::time_point wallTime;   // host wall clock at receipt
    std::chrono::steady_clock::time_point steadyTime; // host steady clock at receipt

    bool hasParameter() const { return bytes.size() >= 8; }
    uint32_t parameter() const; // bytes 4-7 little-endian; 0 without a parameter
};

// Decoded header of a spectrum reply (what the device sent, faults included).
struct SpectrumRecord
{
    uint32_t exposureTime = 0;
    uint32_t averaging = 0;
    uint32_t time01ms = 0;
    uint32_t dateDays = 0;
    float loadLevel = 0;
    float sensorTemperature = 0;
    uint16_t pixelCount = 0;
    uint8_t dataFormat = 0;
    uint8_t versionNumber = 0;
    uint16_t exposureSettings = 0;
    uint16_t appliedProcessing = 0;
    std::string name;
    float darkAvg = 0;
    float readoutNoise = 0;
    std::vector<float> pixels; // as many as the reply carries
};

// Parses a 0x4000 reply (return code + header + pixels); nullopt when shorter than 68 bytes.
std::optional<SpectrumRecord> parseSpectrumReply(const std::vector<uint8_t> &reply);

// Overrides applied to a spectrum reply when it is handed out (malformed-spectrum faults).
struct SpectrumFault
{
    std::optional<uint16_t> pixelCount;   // header PixelCount (pixels sent stay the device's count)
    std::optional<uint8_t> versionNumber; // header VersionNumber
    std::optional<uint8_t> dataFormat;    // header DataFormat
    std::optional<size_t> replyLength;    // cut the whole reply to this many bytes
};

// The device's settings as last written by the host (or power-up values).
struct DeviceSettings
{
    uint32_t exposureUs = 1000;
    uint32_t averaging = 1;
    uint32_t triggerWord = 0;
    uint32_t triggerDelay = 0;
    uint32_t triggerSwitch = 0;   // 0x1106
    uint32_t triggerSetting = 0;  // 0x1109
    uint32_t gain = 0;
    bool subtractDark = false;    // 0x110E
    bool darkTaken = false;       // a dark acquisition has completed
    bool clockSet = false;        // 0x4105 was accepted at least once
};

// A consistent view of the device at one moment, for waits and assertions.
struct DeviceSnapshot
{
    uint8_t state = state::IDLE;
    uint16_t storedSpectra = 0;
    uint64_t exchanges = 0;        // command messages received
    uint64_t spectraStored = 0;    // acquisitions completed since power-up
    uint64_t spectraHandedOut = 0; // spectrum replies sent (0x4000 answered with data)
    bool unplugged = false;
    bool replyHeld = false;        // a reply is held back (holdReply)
    uint64_t commandsWhileReplyHeld = 0; // commands that arrived while a reply was held back
    bool firmwareHeld = false;     // the firmware is busy with a command (holdFirmware)
    std::map<uint32_t, uint64_t> commandCounts; // per command code
};

// What the device does with one command message.
struct CommandResponse
{
    std::optional<std::vector<uint8_t>> reply; // nullopt: the device sends nothing (read times out)
    bool unplug = false; // the device is gone: the message never arrived (unplug-after-N fault)
    // The device stops after `reply` although the message was longer (stall fault). When the
    // bytes sent end on a whole 512-byte packet no short packet ends the host's read: it stays
    // open holding them until it times out.
    bool stalled = false;
    // The reply waits until FirmwareModel::replyHeld() turns false (holdReply): the USB
    // emulation queues it but hands it to no read before.
    bool held = false;
    // The reply leaves the device this long after the command (late-reply fault); zero: at once.
    std::chrono::milliseconds delay{0};
    // The command message was refused on the wire (write-failure fault): it never arrived,
    // was neither recorded nor carried out, and the host's write fails.
    bool writeFailed = false;
};

// One emulated device's firmware. Thread-safe: every public member takes the device's
// mutex, so the USB handler thread may call handleCommand while a test thread sets
// faults or inspects. Time-driven state (acquisitions finishing) follows the host's
// steady clock and is brought up to date at every call.
class FirmwareModel
{
public:
    explicit FirmwareModel(DeviceConfig config = DeviceConfig{});

    FirmwareModel(const FirmwareModel &) = delete;
    FirmwareModel &operator=(const FirmwareModel &) = delete;

    // One exchange: the command message as written to bulk OUT, the reply for bulk IN.
    CommandResponse handleCommand(const uint8_t *data, size_t length);
    CommandResponse handleCommand(const std::vector<uint8_t> &message)
    {
        return handleCommand(message.data(), message.size());
    }

    const DeviceConfig &config() const { return mConfig; }
    // Renders the lines of this plasma from the next acquisition on, as when the probe tube
    // looks at another part of it; the rest of the spectrum's shape stays the config's.
    void setPlasma(const PlasmaConditions &plasma);
    std::vector<float> wavelengths() const { return mWavelengths; }

    // ---- inspection ----
    DeviceSnapshot snapshot() const;
    DeviceSettings settings() const;
    uint32_t statusWord() const;          // as 0x3000 would report it now
    uint64_t exchangeCount() const;
    // Every command in order (the oldest are dropped beyond 100000 entries; counters stay exact).
    std::vector<ReceivedCommand> commands() const;
    std::vector<ReceivedCommand> commandsWithCode(uint32_t code) const;
    uint64_t commandCount(uint32_t code) const;
    void clearCommandLog();               // forget recorded commands (counters restart too)
    // Device clock now (0.1 ms since midnight, days since 1970-01-01); power-up value 0/0.
    std::pair<uint32_t, uint32_t> deviceClock() const;

    // Waits until `condition` holds for a snapshot or the timeout passes; re-evaluated on
    // every exchange, knob change and acquisition event. True when it held.
    bool waitFor(const std::function<bool(const DeviceSnapshot &)> &condition, std::chrono::milliseconds timeout);
    // Waits until at least `count` commands with `code` were received since power-up or the
    // last clearCommandLog().
    bool waitForCommand(uint32_t code, uint64_t count, std::chrono::milliseconds timeout);

    // ---- direct stimuli ----
    // Stores `count` finished spectra at once, stamped with the current device clock, as if
    // acquisitions had just completed with the current settings.
    void storeSpectra(unsigned count);
    // A hardware trigger pulse: starts one acquisition of a series that waits for triggers.
    void trigger();
    void setTriggerWord(uint32_t word);

    // ---- fault knobs (any time, from any thread) ----
    // `times`: how many exchanges of that command the fault affects; nullopt = until cleared.

    // Answer `command` with `returnCode`. Codes from 0x100 up: a 4-byte reply and the command
    // is not carried out (the device refuses it). Codes below: carried out as usual, only the
    // return code field of the reply differs.
    void setReturnCode(uint32_t command, uint32_t returnCode, std::optional<unsigned> times = std::nullopt);
    // Replace the reply to `command` with these bytes (the command is still carried out).
    void setReply(uint32_t command, std::vector<uint8_t> reply, std::optional<unsigned> times = std::nullopt);
    // Cut the reply to `command` to at most `length` bytes (a complete, shorter message).
    void truncateReply(uint32_t command, size_t length, std::optional<unsigned> times = std::nullopt);
    // Send only the first `bytesSent` bytes of the reply to `command`, then stop (a message cut
    // off in transfer; see CommandResponse::stalled). Use a multiple of 512 for a read that
    // times out after part of the message arrived.
    void stallReply(uint32_t command, size_t bytesSent, std::optional<unsigned> times = std::nullopt);
    // Malform spectrum replies: every one, or only the nth handed out after this call (0 = next).
    void setSpectrumFault(const SpectrumFault &fault, std::optional<unsigned> onlyNth = std::nullopt);
    // Stale repeat: each of the next `times` completed acquisitions first stores a copy of the
    // spectrum handed out last (same Date/Time), then its own. Nothing is copied before the
    // first spectrum was read.
    void setStaleRepeat(unsigned times = 1);
    // Queue a copy of the spectrum handed out last, now (no-op before the first read).
    void repeatLastSpectrum();
    // Stuck busy: after `afterSpectra` more stored spectra the device stays in TakingSpectrum
    // for good (stop, stand by and new starts do not help); 0 = stuck from now on. nullopt clears.
    void setStuckBusy(std::optional<unsigned> afterSpectra);
    // Report this state byte instead of the real one (e.g. WaitingForTrigger); nullopt clears.
    void forceState(std::optional<uint8_t> stateByte);
    // Stay TakingSpectrum for this long after each stored spectrum (spectrum already counted).
    void setBusyAfterStore(std::chrono::microseconds duration);
    // Send no reply to the next `exchanges` commands (they are still recorded and carried
    // out), so the host's read times out.
    void setSilent(unsigned exchanges = 1);
    // After `exchanges` more answered commands the device vanishes: the next message gets
    // CommandResponse::unplug. nullopt clears.
    void setUnplugAfter(std::optional<unsigned> exchanges);
    // Hold the reply to the next `command` back until releaseHeldReply(): the host's exchange
    // stays open between its write and its read, and any command that arrives meanwhile is
    // counted in DeviceSnapshot::commandsWhileReplyHeld (an exchange broke into another).
    void holdReply(uint32_t command);
    void releaseHeldReply();
    bool replyHeld() const;
    // The firmware takes the next `command` and stays busy with it until releaseFirmware() (or
    // an unplug): handleCommand returns only then. The USB emulation does not acknowledge the
    // host's write of that message meanwhile, and this device serves no other command; other
    // devices are not concerned.
    void holdFirmware(uint32_t command);
    void releaseFirmware();
    // Answer the next `times` commands with this code (0: any command) `delay` after they
    // arrived instead of at once: with a delay past the host's read time-out, the reply comes
    // late and waits in the device until the host reads again.
    void setLateReply(uint32_t command, std::chrono::milliseconds delay, unsigned times = 1);
    // The next `times` command messages with this code (0: any command) fail on the wire.
    void setWriteFailure(uint32_t command, unsigned times = 1);
    // Clears every fault knob (a held reply and held firmware are released).
    void clearFaults();
    bool isUnplugged() const;
    // Marks the device as gone (the USB emulation calls this on unplug); later messages are
    // not answered.
    void markUnplugged();

private:
    using SteadyTime = std::chrono::steady_clock::time_point;

    struct StoredSpectrum
    {
        uint32_t exposureUs;
        uint32_t averaging;
        uint32_t time01ms;
        uint32_t dateDays;
        bool darkApplied;
        std::vector<float> pixels;
    };

    struct ReplyFault
    {
        std::optional<uint32_t> returnCode;
        std::optional<std::vector<uint8_t>> reply;
        std::optional<size_t> truncate;
        std::optional<size_t> stall;
        std::optional<unsigned> returnCodeTimes, replyTimes, truncateTimes, stallTimes;
    };

    enum class Activity { None, Series, Dark };

    void advanceLocked(SteadyTime now);
    void completeAcquisitionLocked(SteadyTime when);
    void storeLocked(SteadyTime when, const StoredSpectrum &spectrum);
    StoredSpectrum acquireLocked(SteadyTime when);
    std::pair<uint32_t, uint32_t> clockAtLocked(SteadyTime when) const;
    uint8_t stateLocked(SteadyTime now) const;
    uint32_t statusWordLocked(SteadyTime now) const;
    DeviceSnapshot snapshotLocked(SteadyTime now) const;
    std::optional<SteadyTime> nextEventLocked() const;
    std::vector<uint8_t> executeLocked(uint32_t code, const uint8_t *data, size_t length, SteadyTime now);
    std::vector<uint8_t> spectrumReplyLocked();
    bool hardwareTriggeredLocked() const;
    void startAcquisitionLocked(SteadyTime now);
    void abortLocked();

    const DeviceConfig mConfig;
    const std::vector<float> mWavelengths;
    // Expected pixel values at the reference exposure, no dark subtracted; read and replaced
    // (setPlasma) under mMutex.
    std::vector<float> mNoiseFree;
    std::mt19937 mRng;

    mutable std::mutex mMutex; //!< Guards everything below
    std::condition_variable mChanged;
    DeviceSettings mSettings;
    std::deque<StoredSpectrum> mStored;
    std::optional<StoredSpectrum> mLastHandedOut;

    // Acquisition in progress.
    Activity mActivity = Activity::None;
    uint32_t mSeriesRemaining = 0;       // acquisitions still to complete in the series
    bool mWaitingForTrigger = false;     // series waits for the next trigger pulse
    std::optional<SteadyTime> mNextCompletion;
    std::optional<SteadyTime> mBusyUntil;
    uint32_t mLastStamp01ms = 0, mLastStampDate = 0;
    bool mHaveStamp = false;

    // Device clock: value set by 0x4105 and the steady time it was set.
    uint32_t mClockBase01ms = 0, mClockBaseDate = 0;
    SteadyTime mClockBaseTime;

    // Counters and log.
    uint64_t mExchanges = 0;
    uint64_t mSpectraStored = 0;
    uint64_t mSpectraHandedOut = 0;
    std::vector<ReceivedCommand> mLog;
    std::map<uint32_t, uint64_t> mCommandCounts;

    // Faults.
    std::map<uint32_t, ReplyFault> mReplyFaults;
    std::optional<SpectrumFault> mSpectrumFault;
    std::optional<uint64_t> mSpectrumFaultOrdinal; // mSpectraHandedOut value it applies to
    unsigned mStaleRepeats = 0;
    std::optional<uint64_t> mStuckAtStoredCount;   // stuck once mSpectraStored reaches this
    bool mStuck = false;
    std::optional<uint8_t> mForcedState;
    std::chrono::microseconds mBusyAfterStore{0};
    unsigned mSilentExchanges = 0;
    std::optional<uint64_t> mUnplugAtExchange;     // unplug when mExchanges reaches this
    uint32_t mLateReplyCommand = 0;                // 0: any command
    std::chrono::milliseconds mLateReplyDelay{0};
    unsigned mLateReplies = 0;
    uint32_t mWriteFailureCommand = 0;             // 0: any command
    unsigned mWriteFailures = 0;
    bool mUnplugged = false;
    std::optional<uint32_t> mHoldCommand;          // the next reply to this command is held
    bool mReplyHeld = false;
    uint64_t mCommandsWhileReplyHeld = 0;
    std::optional<uint32_t> mHoldFirmwareCommand;  // the firmware stays busy with this command
    bool mFirmwareHeld = false;
    uint32_t mDarkExposureUs = 0;                  // exposure of the last dark acquisition
};

} // namespace oradel::sim
