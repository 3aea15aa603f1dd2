// Driver figures on the emulated rig, one rig size per process (a libusb context sees only the
// devices of the testbed it was created under):
//   bench_driver stop N   — N spectrometers go silent in the middle of a measurement; prints how
//                           long stopMeasurement and then the pool's destructor take.
//   bench_driver rate N   — N spectrometers acquire for a few seconds; prints device exchanges
//                           per second over all of them.
// bench/driver/driver_bench.sh runs both for 1, 3 and 8 spectrometers.

#include "firmware_model.h"
#include "spectrometercallback.h"
#include "stelvoprotocol.h"
#include "usb_rig.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace oradel::sim;
using Clock = std::chrono::steady_clock;

namespace {

class CountingCallback : public SpectrometerCallback
{
public:
    void onDataReceived(std::string, const std::vector<float> &, const std::vector<float> &) override { ++spectra; }
    void onDataReceivedBanch(std::string, const std::vector<float> &, const std::vector<std::vector<float>> &) override
    {
    }
    void onError(std::string, const std::string &) override { ++errors; }
    std::atomic<unsigned> spectra{0};
    std::atomic<unsigned> errors{0};
};

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The driver's own progress lines would drown the figures.
int silenceDriverOutput()
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
    return saved;
}

std::vector<DeviceConfig> configs(unsigned count)
{
    std::vector<DeviceConfig> out;
    for (unsigned i = 0; i < count; ++i) {
        const double first = 180.0 + 230.0 * i;
        out.push_back(makeDeviceConfig(std::to_string(2411001 + i), first, first + 250.0, 512));
    }
    return out;
}

int benchStop(EmulatedUsbRig &rig, unsigned count, FILE *report)
{
    std::vector<std::shared_ptr<FirmwareModel>> models;
    uint8_t address = 2;
    for (const DeviceConfig &config : configs(count))
        models.push_back(rig.addDevice(config, 1, address++));
    CountingCallback callback;
    double stopMs = 0;
    Clock::time_point destroyStart;
    {
        StelvoProtocol pool;
        pool.connectDevice();
        pool.startMeasurement(&callback, 1000, 1, 0, 100000);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (callback.spectra < count && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Every device stops answering; the stop starts once each has swallowed a command.
        std::vector<uint64_t> before;
        for (auto &m : models) {
            before.push_back(m->exchangeCount());
            m->setSilent(1000000);
        }
        for (size_t i = 0; i < models.size(); ++i)
            models[i]->waitFor([&](const DeviceSnapshot &s) { return s.exchanges > before[i]; },
                               std::chrono::seconds(10));
        const Clock::time_point stopStart = Clock::now();
        pool.stopMeasurement();
        stopMs = msSince(stopStart);
        destroyStart = Clock::now();
    }
    const double destroyMs = msSince(destroyStart);
    std::fprintf(report, "stop devices %u stopMeasurement_ms %.0f destructor_ms %.0f\n", count, stopMs, destroyMs);
    return 0;
}

int benchRate(EmulatedUsbRig &rig, unsigned count, FILE *report)
{
    std::vector<std::shared_ptr<FirmwareModel>> models;
    uint8_t address = 2;
    for (const DeviceConfig &config : configs(count))
        models.push_back(rig.addDevice(config, 1, address++));
    CountingCallback callback;
    StelvoProtocol pool;
    pool.connectDevice();
    auto total = [&] {
        uint64_t n = 0;
        for (auto &m : models)
            n += m->exchangeCount();
        return n;
    };
    pool.startMeasurement(&callback, 1000, 1, 0, 100000);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // past the preparation of every device
    const uint64_t first = total();
    const UsbRigStats usbFirst = rig.stats();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const uint64_t last = total();
    const UsbRigStats usbLast = rig.stats();
    const double seconds = msSince(start) / 1000.0;
    pool.stopMeasurement();
    // The USB traffic behind it: URBs submitted, and reaps that found nothing (libusb polls the
    // emulated nodes, which are always ready, and reaps each until it is empty).
    std::fprintf(report, "rate devices %u exchanges_per_s %.0f spectra %u submits_per_s %.0f empty_reaps_per_s %.0f\n",
                 count, (last - first) / seconds, callback.spectra.load(),
                 (usbLast.submits - usbFirst.submits) / seconds, (usbLast.reapsEmpty - usbFirst.reapsEmpty) / seconds);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_driver stop|rate N\n");
        return 2;
    }
    ensureUmockdevPreload(argc, argv);
    const std::string mode = argv[1];
    const unsigned count = static_cast<unsigned>(std::atoi(argv[2]));
    if (count < 1 || count > 16 || (mode != "stop" && mode != "rate")) {
        std::fprintf(stderr, "usage: bench_driver stop|rate N (N 1-16)\n");
        return 2;
    }
    FILE *report = fdopen(silenceDriverOutput(), "w");
    EmulatedUsbRig rig;
    const int status = mode == "stop" ? benchStop(rig, count, report) : benchRate(rig, count, report);
    std::fflush(report);
    return status;
}
