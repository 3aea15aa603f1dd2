// The pool's single-acquisition loop on replies taken from the fuzz input: detection and
// initialisation, the settling before the first start, then per cycle the start, the status
// polls and the spectrum reads with their stale-spectrum test, all on the pool's own
// measurement thread. Format: pool_session.h.
//
// Properties beyond "no crash, no hang": at most one spectrum per cycle reaches the
// application, each after a start command of its own; it is the device's serial number, the
// device's wavelength table and exactly the pixel values of the last spectrum reply that
// passed the protocol's checks and was not the spectrum delivered before (same device clock
// stamp); onError carries one of the driver's texts.

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "pool_session.h"
#include "spectrometercallback.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

constexpr uint32_t kStartMeasure = 0x0004;
constexpr uint32_t kGetSpectrum = 0x4000;

struct Exchange
{
    uint32_t command = 0;
    std::optional<std::vector<uint8_t>> reply;
    bool measurementThread = false;
};

class InputReplies : public oradel::fuzz::PoolReplySource
{
public:
    explicit InputReplies(oradel::fuzz::InputReader &in) : mIn(in) {}

    std::vector<Exchange> log() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLog;
    }
    size_t mark() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLog.size();
    }

protected:
    // A device that has said everything stops answering: its reads fail.
    std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t> &command) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Exchange exchange;
        exchange.command = command.size() >= 4 ? le32(command, 0) : 0;
        exchange.measurementThread = std::this_thread::get_id() != mMainThread;
        if (!mIn.empty()) {
            const uint16_t length = mIn.u16();
            if (length != oradel::fuzz::kMissingBlock) {
                exchange.reply = mIn.bytes(length);
                if (exchange.reply->size() > static_cast<size_t>(SpectrometerDevice::MAX_RX_LENGTH))
                    exchange.reply->resize(SpectrometerDevice::MAX_RX_LENGTH);
            }
        }
        mLog.push_back(exchange);
        return exchange.reply;
    }

private:
    oradel::fuzz::InputReader &mIn;
    const std::thread::id mMainThread = std::this_thread::get_id();
    mutable std::mutex mMutex;
    std::vector<Exchange> mLog;
};

// A spectrum reply the driver accepts: return code below 0x100, the 68-byte header with this
// device's pixel count, version and format 0, and every pixel present.
bool spectrumAccepted(const std::optional<std::vector<uint8_t>> &reply, size_t pixelCount)
{
    if (!reply || reply->size() < 68 || (le32(*reply, 0) >> 8) != 0)
        return false;
    const std::vector<uint8_t> &r = *reply;
    const uint16_t headerPixels = static_cast<uint16_t>(r[28] | r[29] << 8);
    return headerPixels == static_cast<uint16_t>(pixelCount & 0xFFFF) && r[30] == 0 && r[31] == 0 &&
           (r.size() - 68) / 4 >= pixelCount;
}

uint64_t clockStamp(const std::vector<uint8_t> &reply)
{
    return uint64_t(le32(reply, 16)) << 32 | le32(reply, 12);
}

struct Delivery
{
    std::string serial;
    std::vector<float> wavelengths;
    std::vector<float> spectrum;
    size_t exchangesBefore = 0; // the length of the exchange log when it arrived
};

class Recorder : public SpectrometerCallback
{
public:
    explicit Recorder(const InputReplies &replies) : mReplies(replies) {}

    void onDataReceived(std::string serialNumber, const std::vector<float> &wavelengths,
                        const std::vector<float> &spectrum) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        deliveries.push_back({serialNumber, wavelengths, spectrum, mReplies.mark()});
    }
    void onDataReceivedBanch(std::string, const std::vector<float> &, const std::vector<std::vector<float>> &) override
    {
        FUZZ_CHECK(!"a single acquisition delivers no batch");
    }
    void onError(std::string serialNumber, const std::string &message) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        errors.emplace_back(std::move(serialNumber), message);
    }

    std::vector<Delivery> deliveries;
    std::vector<std::pair<std::string, std::string>> errors;

private:
    const InputReplies &mReplies;
    std::mutex mMutex;
};

void checkDeliveries(const Recorder &recorder, const std::vector<Exchange> &log, const std::string &serial,
                     const std::vector<float> &wavelengths, int cycles)
{
    FUZZ_CHECK(recorder.deliveries.size() <= static_cast<size_t>(cycles));
    const size_t pixelCount = wavelengths.size();
    size_t previousEnd = 0;
    std::optional<uint64_t> previousStamp;
    for (const Delivery &delivery : recorder.deliveries) {
        FUZZ_CHECK(delivery.serial == serial);
        FUZZ_CHECK(delivery.wavelengths == wavelengths);
        FUZZ_CHECK(delivery.exchangesBefore <= log.size());

        // A start of its own since the previous delivery.
        bool started = false;
        for (size_t k = previousEnd; k < delivery.exchangesBefore; ++k)
            started = started || (log[k].measurementThread && log[k].command == kStartMeasure);
        FUZZ_CHECK(started);

        // The last accepted spectrum that is not the one delivered before.
        std::optional<size_t> source;
        for (size_t k = delivery.exchangesBefore; k-- > previousEnd;) {
            if (!log[k].measurementThread || log[k].command == kStartMeasure)
                break;
            if (log[k].command != kGetSpectrum || !spectrumAccepted(log[k].reply, pixelCount))
                continue;
            if (previousStamp && clockStamp(*log[k].reply) == *previousStamp)
                continue;
            source = k;
            break;
        }
        FUZZ_CHECK(source.has_value());
        const std::vector<uint8_t> &reply = *log[*source].reply;
        FUZZ_CHECK(delivery.spectrum.size() == pixelCount);
        FUZZ_CHECK(pixelCount == 0 || std::memcmp(delivery.spectrum.data(), reply.data() + 68, 4 * pixelCount) == 0);

        // A stamp of 0 is not remembered: the device's clock was never set.
        const uint64_t stamp = clockStamp(reply);
        if (stamp != 0)
            previousStamp = stamp;
        previousEnd = delivery.exchangesBefore;
    }
    for (const auto &[errorSerial, message] : recorder.errors) {
        FUZZ_CHECK(errorSerial == serial);
        FUZZ_CHECK(message == "Timeout waiting for spectrum." ||
                   message == "Timeout waiting for device idle after spectrum." || message == DEVICE_LOST_MESSAGE);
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
    const int cycles = 1 + in.u8() % oradel::fuzz::kMaxPoolCycles;
    InputReplies replies(in);
    Recorder recorder(replies);
    oradel::fuzz::SkipDeviceWaits noWaits;

    std::string serial;
    std::vector<float> wavelengths;
    const bool measured = oradel::fuzz::runPoolSession(replies, recorder, cycles, [&](StelvoProtocol &pool) {
        SpectrometerDevice &device = *pool.getDevice(0);
        serial = device.m_serialNumber;
        wavelengths = device.getWavelength();
    });
    if (!measured) {
        FUZZ_CHECK(recorder.deliveries.empty() && recorder.errors.empty());
        return 0;
    }
    checkDeliveries(recorder, replies.log(), serial, wavelengths, cycles);
    return 0;
}
