// oradel-rig-probe: reports what a program started on the stand-in rig sees: its working
// directory, the spectrometers (as plain libusb lists them and as the driver reads them)
// and the probe tube drive. With --cycles it also runs acquisitions through the driver,
// which measures how fast the emulated devices exchange messages.
#include "stelvoprotocol.h"
#include "spectrometercallback.h"
#include "spectrometerdevice.h"

#include <libusb.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char *const kUsage =
    "Usage: oradel-rig-probe [--cycles N] [--exposure US]\n"
    "\n"
    "Prints, one finding per line on standard output:\n"
    "  cwd PATH\n"
    "  usb BUS/ADDRESS VID:PID SERIAL        every spectrometer libusb lists\n"
    "  spectrometer INDEX SERIAL PIXELS FIRST_NM LAST_NM   as the driver reads them\n"
    "  drive PORT ok|unreachable|no-echo     a register write to ORADEL_PROBE_TUBE_PORT\n"
    "With --cycles N, then runs N acquisitions on all spectrometers through the driver\n"
    "(exposure US microseconds, default 1) and prints\n"
    "  cycles N spectra M errors E start EPOCH end EPOCH\n"
    "The driver's own log goes to standard error. Exit status 1 when something is missing.\n";

constexpr uint16_t kVendorId = 0x354F;
constexpr uint16_t kProductId = 0x0101;

FILE *gOut = stdout;

double epochNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void listUsb()
{
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0) {
        std::fprintf(gOut, "usb unavailable\n");
        return;
    }
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != kVendorId || d.idProduct != kProductId)
            continue;
        char serial[64] = "?";
        libusb_device_handle *handle = nullptr;
        if (d.iSerialNumber && libusb_open(list[i], &handle) == 0) {
            if (libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, reinterpret_cast<unsigned char *>(serial),
                                                   sizeof serial) < 0)
                std::strcpy(serial, "?");
            libusb_close(handle);
        }
        std::fprintf(gOut, "usb %03u/%03u %04x:%04x %s\n", unsigned(libusb_get_bus_number(list[i])),
                     unsigned(libusb_get_device_address(list[i])), unsigned(d.idVendor), unsigned(d.idProduct),
                     serial);
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(context);
}

uint16_t crc16Modbus(const uint8_t *data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// Writes the drive's "report absolute position" register and expects the 8-byte echo.
bool checkDrive()
{
    const char *port = std::getenv("ORADEL_PROBE_TUBE_PORT");
    if (!port || !*port) {
        std::fprintf(gOut, "drive (unset) unreachable\n");
        return false;
    }
    const int fd = open(port, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(gOut, "drive %s unreachable\n", port);
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B115200);
        tcsetattr(fd, TCSANOW, &tio);
    }
    uint8_t frame[8] = {0x01, 0x06, 0x23, 0x11, 0x00, 0x01, 0, 0};
    const uint16_t crc = crc16Modbus(frame, 6);
    frame[6] = uint8_t(crc & 0xFF);
    frame[7] = uint8_t(crc >> 8);
    bool ok = write(fd, frame, sizeof frame) == ssize_t(sizeof frame);
    uint8_t reply[8];
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ok && got < sizeof reply) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            continue;
        const ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n > 0)
            got += size_t(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
    close(fd);
    ok = ok && got == sizeof reply && std::memcmp(reply, frame, sizeof frame) == 0;
    std::fprintf(gOut, "drive %s %s\n", port, ok ? "ok" : "no-echo");
    return ok;
}

class CountingCallback : public SpectrometerCallback
{
public:
    void onDataReceived(std::string, const std::vector<float> &, const std::vector<float> &) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mSpectra;
        mChanged.notify_all();
    }
    void onDataReceivedBanch(std::string serial, const std::vector<float> &wavelengths,
                             const std::vector<std::vector<float>> &spectra) override
    {
        for (const std::vector<float> &spectrum : spectra)
            onDataReceived(serial, wavelengths, spectrum);
    }
    void onError(std::string, const std::string &) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mErrors;
        mChanged.notify_all();
    }

    // Waits until `count` cycles have ended (a spectrum or an error each).
    bool waitForOutcomes(unsigned count, std::chrono::seconds timeout)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return mSpectra + mErrors >= count; });
    }
    unsigned spectra()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSpectra;
    }
    unsigned errors()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mErrors;
    }

private:
    std::mutex mMutex; //!< Guards the counters
    std::condition_variable mChanged;
    unsigned mSpectra = 0;
    unsigned mErrors = 0;
};

bool parseCount(const char *text, long max, long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end && *end == '\0' && *text && value >= 0 && value <= max;
}

} // namespace

int main(int argc, char **argv)
{
    long cycles = 0;
    long exposure = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--cycles" && i + 1 < argc && parseCount(argv[i + 1], 100000, cycles)) {
            ++i;
        } else if (a == "--exposure" && i + 1 < argc && parseCount(argv[i + 1], 60000000, exposure)) {
            ++i;
        } else {
            std::fprintf(stderr, "oradel-rig-probe: bad argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }

    // Findings keep standard output to themselves; the driver logs there too, so it gets stderr.
    const int findings = dup(STDOUT_FILENO);
    if (findings < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || !(gOut = fdopen(findings, "w"))) {
        std::perror("oradel-rig-probe");
        return 2;
    }
    setvbuf(gOut, nullptr, _IOLBF, 0);

    bool ok = true;
    std::vector<char> cwd(4096);
    std::fprintf(gOut, "cwd %s\n", getcwd(cwd.data(), cwd.size()) ? cwd.data() : "?");
    listUsb();
    try {
        StelvoProtocol pool;
        pool.connectDevice();
        const size_t devices = pool.getConnectedDeviceCount();
        for (size_t i = 0; i < devices; ++i) {
            const SpectrometerParameters p = pool.getDevice(int(i))->getParameters();
            std::fprintf(gOut, "spectrometer %zu %s %zu %.2f %.2f\n", i, p.serialNumber.c_str(), p.pixelCount,
                         p.wavelengths.empty() ? 0.0 : double(p.wavelengths.front()),
                         p.wavelengths.empty() ? 0.0 : double(p.wavelengths.back()));
        }
        ok = checkDrive() && ok;
        if (cycles > 0 && devices > 0) {
            pool.setTriggerMode(SOFTWARE);
            CountingCallback callback;
            const double start = epochNow();
            for (long c = 1; c <= cycles; ++c) {
                pool.startMeasurement(&callback, int(exposure), 1, 0, 1);
                if (!callback.waitForOutcomes(unsigned(c * long(devices)), std::chrono::seconds(15))) {
                    ok = false;
                    break;
                }
            }
            const double end = epochNow();
            pool.stopMeasurement();
            std::fprintf(gOut, "cycles %ld spectra %u errors %u start %.6f end %.6f\n", cycles, callback.spectra(),
                         callback.errors(), start, end);
            ok = ok && callback.errors() == 0;
        } else if (cycles > 0) {
            ok = false;
        }
    } catch (const std::exception &error) {
        std::fprintf(gOut, "driver failed %s\n", error.what());
        ok = false;
    }
    std::fflush(gOut);
    return ok ? 0 : 1;
}
