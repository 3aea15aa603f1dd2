// The real SpectrometerDevice on replies taken from the fuzz input: initialisation (serial
// number, pixel range, coefficients, firmware version), status and trigger words, and the
// spectrum reply with its header checks. Format: device_session.h.
//
// Properties beyond "no crash": a spectrum, status or trigger read succeeds exactly when the
// reply passes the protocol's checks, and then carries the reply's values unchanged (the
// trigger word decoded by the firmware's layout); setting a trigger mode writes back the word
// read with only its mode bits changed.

#include "device_session.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "libusbinterface.h"
#include "replay_transport.h"
#include "spectrometerdevice.h"

#include <cstring>
#include <optional>

namespace {

using oradel::fuzz::DeviceOp;

// Ends the session when the input has no reply left, or when it keeps the device exchanging
// (a status announcing 65535 stored spectra); not derived from std::exception, so the
// driver's handlers let it pass. Failing reads come from explicit kMissingBlock replies.
struct SessionOver
{
};
constexpr int kExchangeBudget = 2000;

class InputReplies : public oradel::fuzz::ReplySource
{
public:
    explicit InputReplies(oradel::fuzz::InputReader &in) : mIn(in) {}

    std::optional<std::vector<uint8_t>> reply(const std::vector<uint8_t> &command) override
    {
        if (++mExchanges > kExchangeBudget || mIn.empty())
            throw SessionOver{};
        mCommands.push_back(command);
        std::optional<std::vector<uint8_t>> answer;
        const uint16_t length = mIn.u16();
        if (length != oradel::fuzz::kMissingBlock) {
            answer = mIn.bytes(length);
            if (answer->size() > static_cast<size_t>(SpectrometerDevice::MAX_RX_LENGTH))
                answer->resize(SpectrometerDevice::MAX_RX_LENGTH);
        }
        mDelivered.push_back(answer);
        return answer;
    }

    size_t mark() const { return mDelivered.size(); }
    const std::vector<std::optional<std::vector<uint8_t>>> &delivered() const { return mDelivered; }
    const std::vector<std::vector<uint8_t>> &commands() const { return mCommands; }

private:
    oradel::fuzz::InputReader &mIn;
    int mExchanges = 0;
    std::vector<std::optional<std::vector<uint8_t>>> mDelivered;
    std::vector<std::vector<uint8_t>> mCommands; // parallel to mDelivered
};

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The exchange accepts a reply of 4 bytes or more whose return code is below 0x100.
bool exchangeAccepts(const std::optional<std::vector<uint8_t>> &reply)
{
    return reply && reply->size() > 3 && (le32(*reply, 0) >> 8) == 0;
}

uint32_t commandCode(const std::vector<uint8_t> &command)
{
    return command.size() >= 4 ? le32(command, 0) : 0;
}

constexpr uint32_t kGetVersion = 0x2005;
constexpr uint32_t kGetTriggerWord = 0x1004;
constexpr uint32_t kSetTriggerWord = 0x1104;

// The trigger word has its newer layout (mode in bits 0-7, edge in bits 8-15) from firmware
// 4.1.7.0; before, hardware triggering is bits 1 and 2 together.
struct Firmware
{
    uint8_t major = 0, minor = 0, build = 0, revision = 0;
    bool newTriggerLayout() const
    {
        const uint32_t v = uint32_t(major) << 24 | uint32_t(minor) << 16 | uint32_t(build) << 8 | revision;
        return v >= 0x04010700u;
    }
};

// The version the initialisation read: bytes 7, 6, 5, 4 of an accepted reply of exactly 8
// bytes (a longer one does not fit the command and is refused), else 0.0.0.0.
Firmware firmwareOf(const InputReplies &replies)
{
    Firmware firmware;
    for (size_t k = 0; k < replies.commands().size(); ++k) {
        const auto &reply = replies.delivered()[k];
        if (commandCode(replies.commands()[k]) != kGetVersion)
            continue;
        if (exchangeAccepts(reply) && reply->size() == 8)
            firmware = {(*reply)[7], (*reply)[6], (*reply)[5], (*reply)[4]};
        break;
    }
    return firmware;
}

bool spectrumAccepted(const std::optional<std::vector<uint8_t>> &reply, size_t pixelCount)
{
    if (!exchangeAccepts(reply) || reply->size() < 68)
        return false;
    const std::vector<uint8_t> &r = *reply;
    const uint16_t headerPixels = static_cast<uint16_t>(r[28] | r[29] << 8);
    return headerPixels == static_cast<uint16_t>(pixelCount & 0xFFFF) && r[31] == 0 && r[30] == 0 &&
           (r.size() - 68) / 4 >= pixelCount;
}

void checkSpectrumValues(const std::vector<float> &spectrum, const std::vector<uint8_t> &reply, size_t pixelCount)
{
    FUZZ_CHECK(spectrum.size() == pixelCount);
    FUZZ_CHECK(pixelCount == 0 || std::memcmp(spectrum.data(), reply.data() + 68, 4 * pixelCount) == 0);
}

// One spectrum read: succeeds exactly for an accepted reply and returns its pixel values.
template <typename Read>
void checkSpectrumRead(Read read, const InputReplies &replies, size_t pixelCount)
{
    const size_t before = replies.mark();
    std::optional<std::vector<float>> spectrum;
    try {
        spectrum = read();
    } catch (const std::exception &) {
    }
    FUZZ_CHECK(replies.mark() == before + 1);
    const auto &reply = replies.delivered().back();
    FUZZ_CHECK(spectrum.has_value() == spectrumAccepted(reply, pixelCount));
    if (spectrum)
        checkSpectrumValues(*spectrum, *reply, pixelCount);
}

void checkStatusRead(SpectrometerDevice &device, const InputReplies &replies)
{
    std::optional<StatusInfo> info;
    try {
        info = device.getStatusInfo();
    } catch (const std::exception &) {
    }
    const auto &reply = replies.delivered().back();
    const bool accepted = exchangeAccepts(reply) && reply->size() == 8;
    FUZZ_CHECK(info.has_value() == accepted);
    if (info) {
        const uint32_t word = le32(*reply, 4);
        FUZZ_CHECK(static_cast<uint32_t>(info->status) == (word & 0xFF));
        FUZZ_CHECK(info->availableSpectra == ((word >> 8) & 0xFFFF));
    }
}

// Every stored spectrum the status announces is asked for once, until the transport fails (a
// device that no longer answers is not asked again); the accepted ones come back.
void checkReadAll(SpectrometerDevice &device, const InputReplies &replies, size_t pixelCount)
{
    const size_t before = replies.mark();
    std::vector<std::vector<float>> spectra;
    bool statusFailed = false;
    try {
        spectra = device.getAllSpectrumData();
    } catch (const std::exception &) {
        statusFailed = true;
    }
    const auto &log = replies.delivered();
    FUZZ_CHECK(log.size() > before);
    const auto &status = log[before];
    FUZZ_CHECK(statusFailed == !(exchangeAccepts(status) && status->size() == 8));
    if (statusFailed)
        return;
    const size_t announced = (le32(*status, 4) >> 8) & 0xFFFF;
    const size_t asked = log.size() - before - 1;
    FUZZ_CHECK(asked <= announced);
    for (size_t k = before + 1; k + 1 < log.size(); ++k)
        FUZZ_CHECK(log[k].has_value()); // no request after a transport failure
    FUZZ_CHECK(asked == announced || !log.back().has_value());
    size_t next = 0;
    for (size_t k = before + 1; k < log.size(); ++k) {
        if (!spectrumAccepted(log[k], pixelCount))
            continue;
        FUZZ_CHECK(next < spectra.size());
        checkSpectrumValues(spectra[next++], *log[k], pixelCount);
    }
    FUZZ_CHECK(next == spectra.size());
}

void checkTriggerRead(SpectrometerDevice &device, const InputReplies &replies, const Firmware &firmware)
{
    std::optional<TriggerConfig> config;
    try {
        config = device.getTriggerMode();
    } catch (const std::exception &) {
    }
    const auto &reply = replies.delivered().back();
    FUZZ_CHECK(config.has_value() == (exchangeAccepts(reply) && reply->size() == 8));
    if (!config)
        return;
    const uint32_t word = le32(*reply, 4);
    if (firmware.newTriggerLayout()) {
        FUZZ_CHECK(config->mode == (word & 0xFF) && config->edge == ((word >> 8) & 0xFF));
    } else {
        FUZZ_CHECK(config->mode == ((word & 0x6) == 0x6 ? 2 : 0) && config->edge == 0);
    }
    FUZZ_CHECK(config->reserved == 0);
}

// Setting a trigger mode reads the word and writes it back with only the mode bits changed.
void checkTriggerWrite(SpectrometerDevice &device, const InputReplies &replies, const Firmware &firmware,
                       TriggerMode mode)
{
    const size_t before = replies.mark();
    try {
        device.setTriggerMode(mode);
    } catch (const std::exception &) {
    }
    const auto &commands = replies.commands();
    for (size_t k = before; k + 1 < commands.size(); ++k) {
        if (commandCode(commands[k]) != kGetTriggerWord)
            continue;
        FUZZ_CHECK(commandCode(commands[k + 1]) == kSetTriggerWord);
        FUZZ_CHECK(commands[k + 1].size() == 8);
        const uint32_t read = le32(*replies.delivered()[k], 4);
        uint32_t expected;
        if (firmware.newTriggerLayout())
            expected = mode == SOFTWARE ? (read & ~0xFFu) : ((read & 0xFFFF0000u) | 0x2u);
        else
            expected = mode == SOFTWARE ? (read & ~0x6u) : (read | 0x6u);
        FUZZ_CHECK(le32(commands[k + 1], 4) == expected);
        return;
    }
}

void runOperation(DeviceOp op, SpectrometerDevice &device, const InputReplies &replies, size_t pixelCount,
                  const Firmware &firmware)
{
    uint32_t time01ms = 0, dateDays = 0, exposureUs = 0, averaging = 0;
    switch (op) {
    case DeviceOp::GetSpectrum:
        checkSpectrumRead([&] { return device.getSpectrum(); }, replies, pixelCount);
        return;
    case DeviceOp::GetSpectrumWithTime:
        checkSpectrumRead([&] { return device.getSpectrum(time01ms, dateDays); }, replies, pixelCount);
        return;
    case DeviceOp::GetSpectrumWithExposure:
        checkSpectrumRead([&] { return device.getSpectrum(time01ms, dateDays, exposureUs, averaging); }, replies,
                          pixelCount);
        return;
    case DeviceOp::GetAllSpectrumData:
        checkReadAll(device, replies, pixelCount);
        return;
    case DeviceOp::GetStatusInfo:
        checkStatusRead(device, replies);
        return;
    case DeviceOp::GetTriggerMode:
        checkTriggerRead(device, replies, firmware);
        return;
    case DeviceOp::SetSoftwareTrigger:
        checkTriggerWrite(device, replies, firmware, SOFTWARE);
        return;
    case DeviceOp::SetExternalTrigger:
        checkTriggerWrite(device, replies, firmware, EXTERNAL);
        return;
    default:
        break;
    }

    try {
        switch (op) {
        case DeviceOp::StartMeasure:
            device.startMeasure();
            break;
        case DeviceOp::TakeDarkSpectrum:
            device.takeDarkSpectrum();
            break;
        case DeviceOp::DiscardSpectrum:
            device.discardSpectrum();
            break;
        case DeviceOp::SetDelayParams:
            device.setDelayParams(0);
            break;
        case DeviceOp::SetExposureParams:
            device.setExposureParams(1000, 1);
            break;
        case DeviceOp::SetSubtractDark:
            device.setSubtractDark(true);
            break;
        case DeviceOp::StandBy:
            device.standBy();
            break;
        default:
            break;
        }
    } catch (const std::exception &) {
        // Failures are the driver's documented answer to bad replies.
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    oradel::fuzz::dropDriverLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    oradel::fuzz::InputReader in(data, size);
    std::vector<uint8_t> ops = in.bytes(in.u8());
    InputReplies replies(in);
    oradel::fuzz::setReplySource(&replies);
    oradel::fuzz::SkipDeviceWaits noWaits;

    try {
        std::unique_ptr<SpectrometerDevice> device;
        try {
            device = std::make_unique<SpectrometerDevice>(oradel::fuzz::makeReplayTransport());
        } catch (const std::exception &) {
            oradel::fuzz::setReplySource(nullptr);
            return 0;
        }
        const SpectrometerParameters parameters = device->getParameters();
        FUZZ_CHECK(parameters.wavelengths.size() == parameters.pixelCount);
        FUZZ_CHECK(parameters.pixelCount <= 0xFFFF);
        FUZZ_CHECK(parameters.serialNumber.find('\0') == std::string::npos);
        FUZZ_CHECK(parameters.serialNumber == device->m_serialNumber);

        const Firmware firmware = firmwareOf(replies);
        for (const uint8_t op : ops)
            runOperation(static_cast<DeviceOp>(op % oradel::fuzz::kDeviceOpCount), *device, replies,
                         parameters.pixelCount, firmware);
    } catch (const SessionOver &) {
    }
    oradel::fuzz::setReplySource(nullptr);
    return 0;
}
