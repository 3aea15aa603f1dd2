/*
 * Simulates the command side of a spectrometer: request bytes enter through handleCommand, and a
 * reply comes back, possibly marked as stalled, delayed or held, or else a sign that the write
 * failed or the device is gone. No thread runs here; advanceLocked replays the acquisition events
 * that have come due when a command, a query or a stimulus calls it. Finished spectra queue up in
 * mStored until a GET_SPECTRUM takes the oldest. Methods ending in Locked expect the caller to
 * hold mMutex, which guards the settings, queue, counters and armed faults shared between threads.
 * Faults are armed beforehand and spent as matching commands arrive, while waitFor sleeps on
 * mChanged until the state it wants is reached.
 */
#include "firmware_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

namespace oradel::sim {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t DAY_01MS = 864000000ULL; // 0.1 ms units in a day
constexpr size_t COMMAND_LOG_LIMIT = 100000; // older entries are dropped; counters stay exact

// The caller must guarantee four readable bytes. Each byte is widened before its shift, so a top
// byte of 0x80 or more does not shift into the sign of an int. Bytes 10 27 00 00 (hex) give 10000.
uint32_t readLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void appendLe32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void appendLe16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void appendFloat(std::vector<uint8_t> &out, float f)
{
    uint32_t bits;
    // The bits are copied rather than read through a cast pointer, which would break the aliasing
    // rules.
    std::memcpy(&bits, &f, sizeof bits);
    appendLe32(out, bits);
}

float readFloat(const uint8_t *p)
{
    const uint32_t bits = readLe32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::vector<uint8_t> codeOnly(uint32_t returnCode)
{
    std::vector<uint8_t> out;
    appendLe32(out, returnCode);
    return out;
}

bool firmwareAtLeast(const DeviceConfig &c, uint8_t major, uint8_t minor, uint8_t build, uint8_t revision)
{
    const auto have = std::make_tuple(c.firmwareMajor, c.firmwareMinor, c.firmwareBuild, c.firmwareRevision);
    return have >= std::make_tuple(major, minor, build, revision);
}

// Consumes one use of a limited fault; true when the fault is used up.
bool consume(std::optional<unsigned> &times)
{
    // A fault without a count has no limit and is never used up. With a count of 2 the first call
    // leaves 1 and returns false, the second leaves 0 and returns true, and the caller then
    // removes the fault.
    if (!times)
        return false;
    if (*times > 0)
        --*times;
    return *times == 0;
}

// Counts an exposure of exposureUs collects where the synthesizer's counts are those of the
// config's reference exposure.
double exposureScale(const DeviceConfig &c, uint32_t exposureUs)
{
    // A reference exposure of zero or less gives a scale of 0 instead of a division by zero. With
    // a reference of 10000 us, an exposure of 25000 us scales the counts by 2.5.
    return c.referenceExposureUs > 0.0 ? double(exposureUs) / c.referenceExposureUs : 0.0;
}

// One acquisition lasts exposure x averaging. Capped at a year so that any pair of values a
// host may send stays inside the steady clock's range.
std::chrono::microseconds acquisitionTime(const DeviceSettings &s)
{
    constexpr uint64_t yearUs = 365ULL * 24 * 3600 * 1000000;
    // The exposure is widened before the multiplication, so the product of two 32-bit values fits
    // in 64 bits and the cap sees the real value, not a wrapped one.
    return std::chrono::microseconds(std::min<uint64_t>(uint64_t(s.exposureUs) * s.averaging, yearUs));
}

} // namespace

uint32_t ReceivedCommand::parameter() const
{
    // The parameter follows the four bytes of the command code. A missing parameter reads as 0, so
    // only hasParameter() tells it apart from a 0 that was sent.
    return hasParameter() ? readLe32(bytes.data() + 4) : 0;
}

// Evaluates the cubic by Horner's scheme, in float as the coefficients are reported to the host.
// Coefficients {180, 0.5, 0, 0} put pixel 10 at 185 nm.
std::vector<float> wavelengthTable(const DeviceConfig &config)
{
    std::vector<float> out(config.pixelCount);
    const auto &c = config.coefficients;
    for (size_t p = 0; p < out.size(); ++p) {
        const float x = static_cast<float>(p);
        out[p] = c[0] + x * (c[1] + x * (c[2] + x * c[3]));
    }
    return out;
}

// Gives the wavelengths the light really falls on, as opposed to those the reported coefficients
// claim. The error polynomial runs over the pixel position scaled to 0..1: errors {0.1, 0.2, 0}
// shift the first pixel by 0.1 nm and the last by 0.3 nm.
std::vector<float> trueWavelengthTable(const DeviceConfig &config)
{
    std::vector<float> out = wavelengthTable(config);
    const auto &e = config.tableErrorNm;
    if (e[0] == 0.0 && e[1] == 0.0 && e[2] == 0.0)
        return out;
    // A table with a single pixel would otherwise divide by zero.
    const double n = out.size() > 1 ? double(out.size() - 1) : 1.0;
    for (size_t p = 0; p < out.size(); ++p) {
        const double x = double(p) / n;
        out[p] = float(out[p] + e[0] + e[1] * x + e[2] * x * x);
    }
    return out;
}

// The counts are limited after scaling, as in acquireLocked, but without noise and without dark
// subtraction. A spectrum taken with the dark subtracted lies lower than this by the dark offset.
std::vector<float> expectedSpectrum(const DeviceConfig &config, uint32_t exposureUs)
{
    std::vector<float> out = synthesizeSpectrumNoiseFree(trueWavelengthTable(config), config.synth);
    const double scale = exposureScale(config, exposureUs);
    for (float &v : out)
        v = static_cast<float>(std::min<double>(v * scale, config.fullScaleCounts));
    return out;
}

DeviceConfig makeDeviceConfig(const std::string &serial, double firstNm, double lastNm, uint16_t pixelCount)
{
    DeviceConfig c;
    c.serial = serial;
    c.pixelCount = pixelCount;
    c.startPixel = 0;
    c.endPixel = pixelCount > 0 ? uint16_t(pixelCount - 1) : 0;
    // There is one interval fewer than there are pixels, so the last pixel lands on lastNm: 180 to
    // 420 nm over 2049 pixels gives 240 / 2048 = 0.1171875 nm per pixel.
    const double span = pixelCount > 1 ? (lastNm - firstNm) / (pixelCount - 1) : 0.0;
    c.coefficients = {static_cast<float>(firstNm), static_cast<float>(span), 0.0f, 0.0f};
    // The same serial gives the same noise sequence from run to run with one standard library, but
    // std::hash may give another value with a different library.
    c.noiseSeed = static_cast<uint32_t>(std::hash<std::string>{}(serial));
    return c;
}

std::vector<DeviceConfig> standardChannelConfigs(unsigned channels)
{
    static const double ranges[3][2] = {{180.0, 420.0}, {400.0, 650.0}, {630.0, 900.0}};
    std::vector<DeviceConfig> out;
    for (unsigned i = 0; i < channels; ++i) {
        double first, last;
        if (i < 3) {
            first = ranges[i][0];
            last = ranges[i][1];
        } else {
            // Further channels go on in steps of 230 nm with a width of 250 nm, which keeps the 20
            // nm overlap of the fixed ranges: channel index 3 covers 880 to 1130 nm and index 4
            // covers 1110 to 1360 nm.
            first = 900.0 - 20.0 + 230.0 * (i - 3);
            last = first + 250.0;
        }
        out.push_back(makeDeviceConfig(std::to_string(2411001 + i), first, last));
    }
    return out;
}

// Decodes the layout that spectrumReplyLocked writes. The return code in the first four bytes is
// skipped and not checked, so the caller has to look at it first.
std::optional<SpectrumRecord> parseSpectrumReply(const std::vector<uint8_t> &reply)
{
    if (reply.size() < 4 + SPECTRUM_HEADER_SIZE)
        return std::nullopt;
    const uint8_t *h = reply.data() + 4;
    SpectrumRecord r;
    r.exposureTime = readLe32(h + 0);
    r.averaging = readLe32(h + 4);
    r.time01ms = readLe32(h + 8);
    r.dateDays = readLe32(h + 12);
    r.loadLevel = readFloat(h + 16);
    r.sensorTemperature = readFloat(h + 20);
    r.pixelCount = uint16_t(h[24] | h[25] << 8);
    r.dataFormat = h[26];
    r.versionNumber = h[27];
    r.exposureSettings = uint16_t(h[28] | h[29] << 8);
    r.appliedProcessing = uint16_t(h[30] | h[31] << 8);
    const char *name = reinterpret_cast<const char *>(h + 32);
    // A name that fills all 24 bytes has no terminator, so the length search must stop at the end
    // of the field.
    r.name.assign(name, strnlen(name, 24));
    r.darkAvg = readFloat(h + 56);
    r.readoutNoise = readFloat(h + 60);
    // The number of pixels comes from the reply's length, not from the header's pixelCount, so a
    // reply whose header disagrees with its data can still be read and compared. Bytes left over
    // after the last full float are dropped.
    const size_t n = (reply.size() - 4 - SPECTRUM_HEADER_SIZE) / 4;
    r.pixels.resize(n);
    for (size_t i = 0; i < n; ++i)
        r.pixels[i] = readFloat(reply.data() + 68 + 4 * i);
    return r;
}

// The two tables are computed from mConfig, so mConfig has to stay declared before them in the
// class; members are initialised in declaration order, whatever order is written here. The signal
// uses the true wavelengths while mWavelengths holds the reported ones.
FirmwareModel::FirmwareModel(DeviceConfig config)
    : mConfig(std::move(config)), mWavelengths(wavelengthTable(mConfig)),
      mNoiseFree(synthesizeSpectrumNoiseFree(trueWavelengthTable(mConfig), mConfig.synth)), mRng(mConfig.noiseSeed),
      mClockBaseTime(SteadyClock::now())
{
    mSettings.triggerWord = mConfig.triggerWord;
    // The unset clock starts at 0/0 on power-up; no spectrum is ever stamped 0/0 by itself.
    mHaveStamp = true;
}

// Starts from the configured synthesis options each time, so plasma set by an earlier call does
// not carry over. The spectrum is computed before the lock is taken, which keeps commands from
// waiting for it. Spectra already in the queue keep their old signal.
void FirmwareModel::setPlasma(const PlasmaConditions &plasma)
{
    SynthOptions synth = mConfig.synth;
    synth.plasma = plasma;
    std::vector<float> spectrum = synthesizeSpectrumNoiseFree(trueWavelengthTable(mConfig), synth);
    std::lock_guard<std::mutex> lock(mMutex);
    mNoiseFree = std::move(spectrum);
}

// ---- time-driven state ----

std::pair<uint32_t, uint32_t> FirmwareModel::clockAtLocked(SteadyTime when) const
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(when - mClockBaseTime).count();
    // A moment before the clock's base counts as no time elapsed; cast to unsigned, a negative
    // difference would become a huge number of ticks.
    const uint64_t ticks = elapsed > 0 ? uint64_t(elapsed) / 100 : 0;
    // Whole days carry over into the date. From a base of 863999990, 2 ms add 20 ticks, which
    // makes 864000010: time 10 on the next day.
    const uint64_t total = uint64_t(mClockBase01ms) + ticks;
    return {uint32_t(total % DAY_01MS), uint32_t(mClockBaseDate + total / DAY_01MS)};
}

bool FirmwareModel::hardwareTriggeredLocked() const
{
    if (mSettings.triggerSwitch != 1)
        return false;
    if (firmwareAtLeast(mConfig, 4, 1, 7, 0))
        return (mSettings.triggerWord & 0xFF) == 2;
    return (mSettings.triggerWord & 0x6) == 0x6;
}

// Builds the spectrum from the settings in force at its completion, so an exposure changed while
// an acquisition runs shows up in that acquisition's header and counts, though its end was
// scheduled with the old value.
FirmwareModel::StoredSpectrum FirmwareModel::acquireLocked(SteadyTime when)
{
    StoredSpectrum s;
    s.exposureUs = mSettings.exposureUs;
    s.averaging = mSettings.averaging;
    auto [t, d] = clockAtLocked(when);
    // Acquisitions finishing in the same 0.1 ms still get distinct stamps, as on a real device.
    if (mHaveStamp && (uint64_t(d) << 32 | t) <= (uint64_t(mLastStampDate) << 32 | mLastStamp01ms)) {
        d = mLastStampDate;
        t = mLastStamp01ms + 1;
        // The nudged stamp may cross midnight: after 863999999 on day 5 comes 0 on day 6.
        if (t >= DAY_01MS) {
            t = 0;
            ++d;
        }
    }
    mLastStamp01ms = t;
    mLastStampDate = d;
    mHaveStamp = true;
    s.time01ms = t;
    s.dateDays = d;
    s.darkApplied = mSettings.subtractDark && mSettings.darkTaken;
    // Averaging n exposures lowers the noise by the square root of n: a sigma of 8 becomes 4 with
    // an averaging of 4.
    const double sigma = mConfig.synth.noiseSigma / std::sqrt(double(std::max<uint32_t>(1, s.averaging)));
    // The distribution requires a positive deviation, so 1.0 stands in when there is no noise; the
    // loop below then draws nothing from it.
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    s.pixels.resize(mNoiseFree.size());
    // Signal and dark grow with the exposure and saturate at full scale; the averaged series
    // keeps the level of one exposure. The stored dark is the one of the dark acquisition's own
    // exposure.
    const double scale = exposureScale(mConfig, s.exposureUs);
    const double full = mConfig.fullScaleCounts;
    const double offset = s.darkApplied ? mConfig.synth.darkLevel * exposureScale(mConfig, mDarkExposureUs) : 0.0;
    for (size_t i = 0; i < s.pixels.size(); ++i) {
        // The limit is applied before the dark is subtracted. A saturated pixel with a full scale
        // of 65535 and a dark offset of 500 therefore reads 65035.
        const double raw = std::min(mNoiseFree[i] * scale + (sigma > 0 ? noise(mRng) : 0.0), full);
        s.pixels[i] = static_cast<float>(raw - offset);
    }
    return s;
}

// When the storage is full the new spectrum is dropped and the older ones stay. Callers are not
// told, and mSpectraStored in completeAcquisitionLocked goes up either way.
void FirmwareModel::storeLocked(SteadyTime /*when*/, const StoredSpectrum &spectrum)
{
    if (mStored.size() < mConfig.storageCapacity)
        mStored.push_back(spectrum);
}

void FirmwareModel::completeAcquisitionLocked(SteadyTime when)
{
    // A stale repeat puts the spectrum last handed out, with its old stamp, ahead of the new one.
    // It is not counted in mSpectraStored, and it stays armed until some spectrum has been handed
    // out.
    if (mStaleRepeats > 0 && mLastHandedOut) {
        --mStaleRepeats;
        storeLocked(when, *mLastHandedOut);
    }
    storeLocked(when, acquireLocked(when));
    ++mSpectraStored;
    // Checked after storing, so the spectrum that reaches the count is still delivered to the
    // queue before the device hangs.
    if (mStuckAtStoredCount && mSpectraStored >= *mStuckAtStoredCount) {
        mStuck = true;
        mStuckAtStoredCount.reset();
    }
}

// Catches up with the events due by now, one per pass. Each next event is scheduled from the time
// the last one was due, not from now, so late calls cause no drift. With a series of 3, an
// exposure of 100 ms and no busy time, a single call after 350 ms stores spectra for 100, 200 and
// 300 ms and then goes idle.
void FirmwareModel::advanceLocked(SteadyTime now)
{
    while (!mStuck) {
        if (mBusyUntil && *mBusyUntil <= now) {
            const SteadyTime t = *mBusyUntil;
            mBusyUntil.reset();
            if (mSeriesRemaining == 0) {
                // The series ends only here, after the busy time that follows its last spectrum,
                // so the device keeps reporting that it is measuring until then.
                mActivity = Activity::None;
            } else if (hardwareTriggeredLocked()) {
                // No event is scheduled now, so the loop ends; the series goes on when trigger()
                // is called.
                mWaitingForTrigger = true;
            } else {
                mNextCompletion = t + acquisitionTime(mSettings);
            }
            continue;
        }
        if (mNextCompletion && *mNextCompletion <= now) {
            const SteadyTime t = *mNextCompletion;
            mNextCompletion.reset();
            if (mActivity == Activity::Dark) {
                // A dark acquisition puts nothing in the queue. Only its exposure is kept, from
                // which acquireLocked works out the offset to subtract.
                mSettings.darkTaken = true;
                mDarkExposureUs = mSettings.exposureUs;
                mActivity = Activity::None;
                continue;
            }
            if (mSeriesRemaining > 0)
                --mSeriesRemaining;
            completeAcquisitionLocked(t);
            if (mStuck)
                break;
            mBusyUntil = t + mBusyAfterStore;
            continue;
        }
        break;
    }
    if (mStuck) {
        // A hung device has no pending events. Left in place, an overdue one would make waitFor
        // wake again and again without getting anywhere.
        mNextCompletion.reset();
        mBusyUntil.reset();
        mWaitingForTrigger = false;
    }
}

uint8_t FirmwareModel::stateLocked(SteadyTime /*now*/) const
{
    // A forced state changes only what is reported; acquisitions go on underneath. It also hides a
    // hang, which in turn hides the real activity.
    if (mForcedState)
        return *mForcedState;
    if (mStuck)
        return state::TAKING_SPECTRUM;
    if (mActivity == Activity::None)
        return state::IDLE;
    if (mWaitingForTrigger)
        return state::WAITING_FOR_TRIGGER;
    return state::TAKING_SPECTRUM;
}

uint32_t FirmwareModel::statusWordLocked(SteadyTime now) const
{
    // The count sits in the 16 bits above the state byte and is capped at 65535 so that it cannot
    // spill into the top byte. Three stored spectra add 0x300 to the state.
    const uint32_t stored = uint32_t(std::min<size_t>(mStored.size(), 0xFFFF));
    return uint32_t(stateLocked(now)) | stored << 8;
}

// Only copies the state, so callers run advanceLocked with the same time first.
DeviceSnapshot FirmwareModel::snapshotLocked(SteadyTime now) const
{
    DeviceSnapshot s;
    s.state = stateLocked(now);
    s.storedSpectra = uint16_t(std::min<size_t>(mStored.size(), 0xFFFF));
    s.exchanges = mExchanges;
    s.spectraStored = mSpectraStored;
    s.spectraHandedOut = mSpectraHandedOut;
    s.unplugged = mUnplugged;
    s.replyHeld = mReplyHeld;
    s.commandsWhileReplyHeld = mCommandsWhileReplyHeld;
    s.firmwareHeld = mFirmwareHeld;
    s.commandCounts = mCommandCounts;
    return s;
}

// Returns the earlier of the two scheduled events. An empty result means that time alone changes
// nothing more and waitFor may sleep until its deadline or a notification.
std::optional<FirmwareModel::SteadyTime> FirmwareModel::nextEventLocked() const
{
    std::optional<SteadyTime> next = mNextCompletion;
    if (mBusyUntil && (!next || *mBusyUntil < *next))
        next = mBusyUntil;
    return next;
}

// Starts the first acquisition of a series; the caller sets mSeriesRemaining. Later ones are
// scheduled by advanceLocked once the busy time is over.
void FirmwareModel::startAcquisitionLocked(SteadyTime now)
{
    mActivity = Activity::Series;
    if (hardwareTriggeredLocked()) {
        mWaitingForTrigger = true;
        return;
    }
    mWaitingForTrigger = false;
    mNextCompletion = now + acquisitionTime(mSettings);
}

void FirmwareModel::abortLocked()
{
    // A hung device ignores a stop. The callers that end a hang must therefore clear mStuck before
    // they call this. Spectra already stored survive an abort.
    if (mStuck)
        return;
    mActivity = Activity::None;
    mSeriesRemaining = 0;
    mWaitingForTrigger = false;
    mNextCompletion.reset();
    mBusyUntil.reset();
}

// ---- commands ----

std::vector<uint8_t> FirmwareModel::spectrumReplyLocked()
{
    // An empty queue answers with the return code alone and does not count as a spectrum handed
    // out, so a fault armed for a certain spectrum stays armed.
    if (mStored.empty())
        return codeOnly(RC_NO_SPECTRUM);
    StoredSpectrum s = std::move(mStored.front());
    mStored.pop_front();

    // Starting at 0 keeps the load level from going negative when the dark subtraction leaves
    // every pixel below zero.
    float peak = 0.0f;
    for (float v : s.pixels)
        peak = std::max(peak, v);
    std::vector<uint8_t> out;
    out.reserve(4 + SPECTRUM_HEADER_SIZE + 4 * s.pixels.size());
    appendLe32(out, RC_OK);
    appendLe32(out, s.exposureUs);
    appendLe32(out, s.averaging);
    appendLe32(out, s.time01ms);
    appendLe32(out, s.dateDays);
    appendFloat(out, peak / 65535.0f);
    appendFloat(out, mConfig.sensorTemperature);
    appendLe16(out, uint16_t(s.pixels.size()));
    out.push_back(0); // DataFormat
    out.push_back(0); // VersionNumber
    appendLe16(out, 0);
    appendLe16(out, uint16_t(s.darkApplied ? 0x0010 : 0x0000)); // unit Counts, dark flag
    char name[24] = {};
    // A name of 24 or more characters fills the field without a terminator; a shorter one is
    // padded with zeros.
    std::memcpy(name, mConfig.name.data(), std::min<size_t>(mConfig.name.size(), sizeof name));
    out.insert(out.end(), name, name + sizeof name);
    appendFloat(out, static_cast<float>(mConfig.synth.darkLevel * exposureScale(mConfig, s.exposureUs)));
    appendFloat(out, static_cast<float>(mConfig.synth.noiseSigma / std::sqrt(double(std::max<uint32_t>(1, s.averaging)))));
    for (float v : s.pixels)
        appendFloat(out, v);

    // The counter is compared before it is incremented, so ordinals count from 0 and match the sum
    // formed in setSpectrumFault.
    const bool faulty = mSpectrumFault && (!mSpectrumFaultOrdinal || *mSpectrumFaultOrdinal == mSpectraHandedOut);
    if (faulty) {
        const SpectrumFault &f = *mSpectrumFault;
        if (f.pixelCount) {
            out[4 + 24] = uint8_t(*f.pixelCount);
            out[4 + 25] = uint8_t(*f.pixelCount >> 8);
        }
        if (f.dataFormat)
            out[4 + 26] = *f.dataFormat;
        if (f.versionNumber)
            out[4 + 27] = *f.versionNumber;
        // The shortening comes after the header bytes are patched, since those writes rely on the
        // full length. A length that is not smaller changes nothing.
        if (f.replyLength && *f.replyLength < out.size())
            out.resize(*f.replyLength);
        if (mSpectrumFaultOrdinal) {
            // f refers to the object inside mSpectrumFault, so the reset has to come after its
            // last use.
            mSpectrumFault.reset();
            mSpectrumFaultOrdinal.reset();
        }
    }
    ++mSpectraHandedOut;
    // Keeps the spectrum as it was measured, without the reply fault, for stale repeats and
    // repeatLastSpectrum.
    mLastHandedOut = std::move(s);
    return out;
}

// Carries out one command and builds its reply, which begins with the return code. The time must
// be the one advanceLocked was just called with, so that the checks on activity and the status see
// the current state.
std::vector<uint8_t> FirmwareModel::executeLocked(uint32_t code, const uint8_t *data, size_t length, SteadyTime now)
{
    const bool hasParam = length >= 8;
    const uint32_t param = hasParam ? readLe32(data + 4) : 0;
    // Refuses a command shorter than eight bytes before the setting is touched. Bytes after the
    // parameter are ignored.
    auto withParam = [&](auto &&apply) {
        if (!hasParam)
            return codeOnly(RC_INVALID_PARAMETER);
        return apply();
    };
    auto u16Reply = [](uint16_t v) {
        std::vector<uint8_t> out = codeOnly(RC_OK);
        appendLe16(out, v);
        return out;
    };

    switch (code) {
    case cmd::STAND_BY:
    case cmd::STOP:
        abortLocked();
        return codeOnly(RC_OK);
    case cmd::START:
        return withParam([&] {
            if (param == 0)
                return codeOnly(RC_INVALID_PARAMETER);
            if (mStuck)
                return codeOnly(RC_OK); // a hung device still acknowledges
            if (mActivity != Activity::None)
                return codeOnly(RC_NOT_ALLOWED);
            mSeriesRemaining = param;
            startAcquisitionLocked(now);
            return codeOnly(RC_OK);
        });
    case cmd::TAKE_DARK:
        if (mStuck)
            return codeOnly(RC_OK);
        if (mActivity != Activity::None)
            return codeOnly(RC_NOT_ALLOWED);
        mActivity = Activity::Dark;
        // A dark lasts one exposure whatever the averaging is, unlike a spectrum. A 32-bit
        // exposure is at most about 72 minutes, so it needs no cap.
        mNextCompletion = now + std::chrono::microseconds(mSettings.exposureUs);
        return codeOnly(RC_OK);
    case cmd::GET_TRIGGER_WORD: {
        std::vector<uint8_t> out = codeOnly(RC_OK);
        appendLe32(out, mSettings.triggerWord);
        return out;
    }
    case cmd::SET_EXPOSURE:
        return withParam([&] {
            mSettings.exposureUs = param;
            return codeOnly(RC_OK);
        });
    case cmd::SET_AVERAGING:
        return withParam([&] {
            if (param == 0)
                return codeOnly(RC_INVALID_PARAMETER);
            mSettings.averaging = param;
            return codeOnly(RC_OK);
        });
    case cmd::SET_TRIGGER_WORD:
        return withParam([&] {
            mSettings.triggerWord = param;
            return codeOnly(RC_OK);
        });
    case cmd::SET_TRIGGER_DELAY:
        return withParam([&] {
            mSettings.triggerDelay = param;
            return codeOnly(RC_OK);
        });
    case cmd::SET_TRIGGER_SWITCH:
        return withParam([&] {
            if (param > 1)
                return codeOnly(RC_INVALID_PARAMETER);
            mSettings.triggerSwitch = param;
            return codeOnly(RC_OK);
        });
    case cmd::SET_TRIGGER_SETTING:
        return withParam([&] {
            mSettings.triggerSetting = param;
            return codeOnly(RC_OK);
        });
    case cmd::SET_GAIN:
        return withParam([&] {
            mSettings.gain = param;
            return codeOnly(RC_OK);
        });
    case cmd::SET_SUBTRACT_DARK:
        return withParam([&] {
            if (param > 1)
                return codeOnly(RC_INVALID_PARAMETER);
            mSettings.subtractDark = param == 1;
            return codeOnly(RC_OK);
        });
    case cmd::GET_SERIAL: {
        std::vector<uint8_t> out = codeOnly(RC_OK);
        out.insert(out.end(), mConfig.serial.begin(), mConfig.serial.end());
        out.push_back(0);
        return out;
    }
    case cmd::GET_FIRMWARE_VERSION: {
        std::vector<uint8_t> out = codeOnly(RC_OK);
        out.push_back(mConfig.firmwareRevision);
        out.push_back(mConfig.firmwareBuild);
        out.push_back(mConfig.firmwareMinor);
        out.push_back(mConfig.firmwareMajor);
        return out;
    }
    case cmd::GET_PIXEL_COUNT:
        return u16Reply(mConfig.pixelCount);
    case cmd::GET_START_PIXEL:
        return u16Reply(mConfig.startPixel);
    case cmd::GET_END_PIXEL:
        return u16Reply(mConfig.endPixel);
    case cmd::GET_COEFFICIENT_0:
    case cmd::GET_COEFFICIENT_0 + 1:
    case cmd::GET_COEFFICIENT_0 + 2:
    case cmd::GET_COEFFICIENT_0 + 3: {
        std::vector<uint8_t> out = codeOnly(RC_OK);
        // The four coefficient codes are consecutive, so the distance from the first one is the
        // index.
        appendFloat(out, mConfig.coefficients[code - cmd::GET_COEFFICIENT_0]);
        return out;
    }
    case cmd::GET_STATUS: {
        std::vector<uint8_t> out = codeOnly(RC_OK);
        appendLe32(out, statusWordLocked(now));
        return out;
    }
    case cmd::GET_SPECTRUM:
        return spectrumReplyLocked();
    case cmd::SET_CLOCK: {
        // Firmware before 4.0.7.1 has no clock command.
        if (!firmwareAtLeast(mConfig, 4, 0, 7, 1))
            return codeOnly(RC_UNKNOWN_COMMAND);
        // The command is exactly code, time and date, four bytes each; other lengths are refused
        // and leave the clock as it was.
        if (length != 12)
            return codeOnly(RC_INVALID_PARAMETER);
        const uint32_t t = readLe32(data + 4);
        const uint32_t d = readLe32(data + 8);
        if (t >= DAY_01MS)
            return codeOnly(RC_INVALID_PARAMETER);
        mClockBase01ms = t;
        mClockBaseDate = d;
        mClockBaseTime = now;
        mSettings.clockSet = true;
        // Stamps restart from the new clock; only ones within a single 0.1 ms tick are nudged.
        mHaveStamp = false;
        return codeOnly(RC_OK);
    }
    default:
        return codeOnly(RC_UNKNOWN_COMMAND);
    }
}

// Handles one exchange in a fixed order: firmware hold, time, unplug, write failure, log,
// execution, and then the faults that act on the reply. The order decides what a fault leaves
// behind: an exchange ended by an unplug or a write failure is neither logged nor counted, while
// one with a lost reply has taken effect.
CommandResponse FirmwareModel::handleCommand(const uint8_t *data, size_t length)
{
    const auto wall = std::chrono::system_clock::now();
    SteadyTime now = SteadyClock::now();
    std::unique_lock<std::mutex> lock(mMutex);
    if (mHoldFirmwareCommand && length >= 4 && readLe32(data) == *mHoldFirmwareCommand && !mUnplugged) {
        mHoldFirmwareCommand.reset();
        mFirmwareHeld = true;
        mChanged.notify_all();
        // Waiting gives up the mutex, so other threads can still query the model and call
        // releaseFirmware. An unplug ends the wait too.
        mChanged.wait(lock, [this] { return !mFirmwareHeld || mUnplugged; });
        mFirmwareHeld = false;
        // Time has passed during the hold; with the old value, acquisitions that ended meanwhile
        // would be missing from this reply.
        now = SteadyClock::now();
    }
    advanceLocked(now);
    CommandResponse response;
    // After setUnplugAfter(2) two more exchanges are counted and the third attempt finds the
    // device gone.
    if (mUnplugged || (mUnplugAtExchange && mExchanges >= *mUnplugAtExchange)) {
        mUnplugged = true;
        mUnplugAtExchange.reset();
        response.unplug = true;
        mChanged.notify_all();
        return response;
    }

    const uint32_t code = length >= 4 ? readLe32(data) : 0;
    // A command of 0 matches any code. The bytes count as not received, so this returns before the
    // command can have an effect.
    if (mWriteFailures > 0 && (mWriteFailureCommand == 0 || mWriteFailureCommand == code)) {
        --mWriteFailures;
        response.writeFailed = true;
        mChanged.notify_all();
        return response;
    }
    if (mReplyHeld)
        ++mCommandsWhileReplyHeld;
    ++mExchanges;
    ++mCommandCounts[code];
    // Drops a tenth of the log at once, 10000 entries, so that the costly shift of the vector does
    // not happen on each command at the limit.
    if (mLog.size() >= COMMAND_LOG_LIMIT)
        mLog.erase(mLog.begin(), mLog.begin() + COMMAND_LOG_LIMIT / 10);
    mLog.push_back(ReceivedCommand{code, std::vector<uint8_t>(data, data + length), wall, now});

    std::vector<uint8_t> reply;
    auto faultIt = mReplyFaults.find(code);
    ReplyFault *fault = faultIt != mReplyFaults.end() ? &faultIt->second : nullptr;
    // Injected codes from 0x100 up stand in for execution, so the command has no effect. Smaller
    // ones are written over the reply of a command that did run. An injected reply likewise
    // replaces the answer but not the effect.
    if (fault && fault->returnCode && *fault->returnCode >= 0x100) {
        reply = codeOnly(*fault->returnCode);
        if (consume(fault->returnCodeTimes))
            fault->returnCode.reset();
    } else {
        reply = executeLocked(code, data, length, now);
        if (fault && fault->reply) {
            reply = *fault->reply;
            if (consume(fault->replyTimes))
                fault->reply.reset();
        }
        if (fault && fault->returnCode) {
            // An injected reply may be shorter than a return code, so it is padded before the four
            // bytes are overwritten.
            if (reply.size() < 4)
                reply.resize(4, 0);
            for (int i = 0; i < 4; ++i)
                reply[i] = uint8_t(*fault->returnCode >> (8 * i));
            if (consume(fault->returnCodeTimes))
                fault->returnCode.reset();
        }
    }
    if (fault && fault->truncate) {
        if (reply.size() > *fault->truncate)
            reply.resize(*fault->truncate);
        // A use is spent even if the reply was already short enough.
        if (consume(fault->truncateTimes))
            fault->truncate.reset();
    }
    if (fault && fault->stall) {
        if (reply.size() > *fault->stall) {
            reply.resize(*fault->stall);
            // A stalled reply is flagged as having more to come, whereas a truncated one looks
            // finished. The flag is set only if bytes are really held back.
            response.stalled = true;
        }
        if (consume(fault->stallTimes))
            fault->stall.reset();
    }
    // Erasing the entry leaves fault dangling, so nothing below may use it.
    if (fault && !fault->returnCode && !fault->reply && !fault->truncate && !fault->stall)
        mReplyFaults.erase(faultIt);

    // Silence drops only the reply; the command was executed and logged above. An armed hold or
    // late reply is not used up by a silent exchange.
    if (mSilentExchanges > 0) {
        --mSilentExchanges;
        response.stalled = false;
    } else {
        response.reply = std::move(reply);
        if (mHoldCommand && *mHoldCommand == code) {
            mHoldCommand.reset();
            mReplyHeld = true;
            response.held = true;
        }
    }
    if (response.reply && mLateReplies > 0 && (mLateReplyCommand == 0 || mLateReplyCommand == code)) {
        --mLateReplies;
        response.delay = mLateReplyDelay;
    }
    mChanged.notify_all();
    return response;
}

// ---- inspection ----

DeviceSnapshot FirmwareModel::snapshot() const
{
    // Queries bring the state up to date first, or a finished acquisition would go unseen until
    // the next command. That is why this const method casts const away.
    const SteadyTime now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    const_cast<FirmwareModel *>(this)->advanceLocked(now);
    return snapshotLocked(now);
}

DeviceSettings FirmwareModel::settings() const
{
    const SteadyTime now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    const_cast<FirmwareModel *>(this)->advanceLocked(now);
    return mSettings;
}

uint32_t FirmwareModel::statusWord() const
{
    const SteadyTime now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    const_cast<FirmwareModel *>(this)->advanceLocked(now);
    return statusWordLocked(now);
}

uint64_t FirmwareModel::exchangeCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mExchanges;
}

std::vector<ReceivedCommand> FirmwareModel::commands() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLog;
}

std::vector<ReceivedCommand> FirmwareModel::commandsWithCode(uint32_t code) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<ReceivedCommand> out;
    for (const ReceivedCommand &c : mLog)
        if (c.code == code)
            out.push_back(c);
    return out;
}

uint64_t FirmwareModel::commandCount(uint32_t code) const
{
    // Read from the counters, not the log, so the result stays right after old log entries have
    // been dropped.
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mCommandCounts.find(code);
    return it == mCommandCounts.end() ? 0 : it->second;
}

void FirmwareModel::clearCommandLog()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLog.clear();
    mCommandCounts.clear();
    mExchanges = 0;
    mCommandsWhileReplyHeld = 0;
    // The unplug point is a value of mExchanges, which restarts at 0 here, so an old one would
    // come too late.
    mUnplugAtExchange.reset();
}

std::pair<uint32_t, uint32_t> FirmwareModel::deviceClock() const
{
    const SteadyTime now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    return clockAtLocked(now);
}

// The condition runs with mMutex held, so it must use only the snapshot; calling back into the
// model would lock the mutex twice. It is tested before the deadline, so a timeout of 0 still
// checks once.
bool FirmwareModel::waitFor(const std::function<bool(const DeviceSnapshot &)> &condition,
                            std::chrono::milliseconds timeout)
{
    const SteadyTime deadline = SteadyClock::now() + timeout;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        const SteadyTime now = SteadyClock::now();
        advanceLocked(now);
        if (condition(snapshotLocked(now)))
            return true;
        if (now >= deadline)
            return false;
        SteadyTime wake = deadline;
        // Nobody signals the end of an acquisition, so the wait must end by itself at the next
        // scheduled event.
        if (auto next = nextEventLocked(); next && *next < wake)
            wake = *next;
        mChanged.wait_until(lock, wake);
    }
}

bool FirmwareModel::waitForCommand(uint32_t code, uint64_t count, std::chrono::milliseconds timeout)
{
    return waitFor(
        [code, count](const DeviceSnapshot &s) {
            auto it = s.commandCounts.find(code);
            return it != s.commandCounts.end() && it->second >= count;
        },
        timeout);
}

// ---- stimuli ----

void FirmwareModel::storeSpectra(unsigned count)
{
    const SteadyTime now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    advanceLocked(now);
    // Stores at once, without using up a running series or changing its schedule. The spectra
    // share one time, and acquireLocked gives them distinct stamps. The loop ends early if one of
    // them sets off an armed hang.
    for (unsigned i = 0; i < count && !mStuck; ++i)
        completeAcquisitionLocked(now);
    mChanged.notify_all();
}

void FirmwareModel::trigger()
{
    const SteadyTime now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    advanceLocked(now);
    // A trigger that arrives while nothing waits for it is lost, not queued.
    if (mActivity == Activity::Series && mWaitingForTrigger && !mStuck) {
        mWaitingForTrigger = false;
        mNextCompletion = now + acquisitionTime(mSettings);
    }
    mChanged.notify_all();
}

void FirmwareModel::setTriggerWord(uint32_t word)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSettings.triggerWord = word;
    mChanged.notify_all();
}

// ---- faults ----

void FirmwareModel::setReturnCode(uint32_t command, uint32_t returnCode, std::optional<unsigned> times)
{
    // Without a count the fault lasts until it is cleared or replaced; a count of 0 disarms it.
    // The kinds of fault for one command share an entry but keep separate counts, so they can be
    // combined.
    std::lock_guard<std::mutex> lock(mMutex);
    ReplyFault &f = mReplyFaults[command];
    f.returnCode = returnCode;
    f.returnCodeTimes = times;
    if (times && *times == 0)
        f.returnCode.reset();
}

void FirmwareModel::setReply(uint32_t command, std::vector<uint8_t> reply, std::optional<unsigned> times)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ReplyFault &f = mReplyFaults[command];
    f.reply = std::move(reply);
    f.replyTimes = times;
    if (times && *times == 0)
        f.reply.reset();
}

void FirmwareModel::truncateReply(uint32_t command, size_t length, std::optional<unsigned> times)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ReplyFault &f = mReplyFaults[command];
    f.truncate = length;
    f.truncateTimes = times;
    if (times && *times == 0)
        f.truncate.reset();
}

void FirmwareModel::stallReply(uint32_t command, size_t bytesSent, std::optional<unsigned> times)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ReplyFault &f = mReplyFaults[command];
    f.stall = bytesSent;
    f.stallTimes = times;
    if (times && *times == 0)
        f.stall.reset();
}

void FirmwareModel::setSpectrumFault(const SpectrumFault &fault, std::optional<unsigned> onlyNth)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSpectrumFault = fault;
    mSpectrumFaultOrdinal.reset();
    // Counts from 0 relative to now: with 3 spectra handed out, a value of 1 gives ordinal 4, the
    // second one from here.
    if (onlyNth)
        mSpectrumFaultOrdinal = mSpectraHandedOut + *onlyNth;
}

void FirmwareModel::setStaleRepeat(unsigned times)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStaleRepeats = times;
}

void FirmwareModel::repeatLastSpectrum()
{
    const SteadyTime now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    // The copy keeps its old stamp and is not counted as a new spectrum; it is lost if the storage
    // is full.
    if (mLastHandedOut)
        storeLocked(now, *mLastHandedOut);
    mChanged.notify_all();
}

// No value releases the device, 0 hangs it now, and a larger number hangs it after that many more
// spectra: with 5 counted, a value of 2 sets the limit at 7.
void FirmwareModel::setStuckBusy(std::optional<unsigned> afterSpectra)
{
    const SteadyTime now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    advanceLocked(now);
    mStuckAtStoredCount.reset();
    if (!afterSpectra) {
        if (mStuck) {
            // Released from the hang: the device comes back idle.
            mStuck = false;
            abortLocked();
        }
    } else if (*afterSpectra == 0) {
        mStuck = true;
        // The first call above completed what was already due; this one removes the events still
        // pending.
        advanceLocked(now);
    } else {
        mStuckAtStoredCount = mSpectraStored + *afterSpectra;
    }
    mChanged.notify_all();
}

void FirmwareModel::forceState(std::optional<uint8_t> stateByte)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mForcedState = stateByte;
    mChanged.notify_all();
}

void FirmwareModel::setBusyAfterStore(std::chrono::microseconds duration)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Read when an acquisition completes, so a busy period already running keeps its length.
    mBusyAfterStore = duration;
}

void FirmwareModel::setSilent(unsigned exchanges)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSilentExchanges = exchanges;
}

void FirmwareModel::setUnplugAfter(std::optional<unsigned> exchanges)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mUnplugAtExchange.reset();
    if (exchanges)
        mUnplugAtExchange = mExchanges + *exchanges;
}

void FirmwareModel::holdReply(uint32_t command)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Holds the reply to one matching command, after it was executed. holdFirmware stops earlier,
    // before the command has any effect.
    mHoldCommand = command;
}

void FirmwareModel::releaseHeldReply()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Also disarms a hold that no command has met yet.
    mHoldCommand.reset();
    mReplyHeld = false;
    mChanged.notify_all();
}

void FirmwareModel::holdFirmware(uint32_t command)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHoldFirmwareCommand = command;
}

void FirmwareModel::releaseFirmware()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHoldFirmwareCommand.reset();
    // Clearing the flag is what lets the blocked handleCommand go on; the notification only makes
    // it look again.
    mFirmwareHeld = false;
    mChanged.notify_all();
}

bool FirmwareModel::replyHeld() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReplyHeld;
}

void FirmwareModel::clearFaults()
{
    const SteadyTime now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    // Time up to now is settled while the old faults are still in force, so clearing them does not
    // change what has already happened.
    advanceLocked(now);
    mHoldCommand.reset();
    mReplyHeld = false;
    mHoldFirmwareCommand.reset();
    mFirmwareHeld = false;
    mReplyFaults.clear();
    mSpectrumFault.reset();
    mSpectrumFaultOrdinal.reset();
    mStaleRepeats = 0;
    mStuckAtStoredCount.reset();
    if (mStuck) {
        // Must come before the abort, which does nothing on a hung device.
        mStuck = false;
        abortLocked();
    }
    mForcedState.reset();
    mBusyAfterStore = std::chrono::microseconds(0);
    mSilentExchanges = 0;
    // Only a planned unplug is cancelled; a device that is already unplugged stays so.
    mUnplugAtExchange.reset();
    mLateReplies = 0;
    mWriteFailures = 0;
    mChanged.notify_all();
}

void FirmwareModel::setLateReply(uint32_t command, std::chrono::milliseconds delay, unsigned times)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // As with write failures, a command of 0 matches any code. A new call replaces the earlier
    // setting instead of adding to it.
    mLateReplyCommand = command;
    mLateReplyDelay = delay;
    mLateReplies = times;
}

void FirmwareModel::setWriteFailure(uint32_t command, unsigned times)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWriteFailureCommand = command;
    mWriteFailures = times;
}

bool FirmwareModel::isUnplugged() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mUnplugged;
}

void FirmwareModel::markUnplugged()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mUnplugged = true;
    // Wakes a handleCommand blocked by holdFirmware, which then reports the unplug.
    mChanged.notify_all();
}

} // namespace oradel::sim
