#include "replay_transport.h"

#include "libusbinterface.h"

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <time.h>

namespace {

oradel::fuzz::ReplySource *gSource = nullptr;
// Process-wide: the pool's measurement threads wait through the same wrapper.
std::atomic<int> gSkipWaits{0};

// The command written last (one device at a time talks to the replay transport); the reply
// is asked for when the device reads.
std::vector<uint8_t> gLastCommand;

} // namespace

// The executables link with --wrap=nanosleep: std::this_thread::sleep_for ends up here.
extern "C" int __real_nanosleep(const struct timespec *request, struct timespec *remaining);
extern "C" int __wrap_nanosleep(const struct timespec *request, struct timespec *remaining)
{
    if (gSkipWaits.load(std::memory_order_relaxed) > 0)
        return 0;
    return __real_nanosleep(request, remaining);
}

namespace oradel::fuzz {

void dropDriverLog()
{
    std::cout.rdbuf(nullptr);
    std::cerr.rdbuf(nullptr);
}

void setReplySource(ReplySource *source)
{
    gSource = source;
}

std::unique_ptr<LibusbInterface> makeReplayTransport()
{
    return std::make_unique<LibusbInterface>(0x354F, 0x0101, 1, 2);
}

SkipDeviceWaits::SkipDeviceWaits()
{
    ++gSkipWaits;
}

SkipDeviceWaits::~SkipDeviceWaits()
{
    --gSkipWaits;
}

} // namespace oradel::fuzz

// ---------------------------------------------------------------------------------------------
// The transport's interface, answered by the reply source instead of libusb.

libusb_context *LibusbInterface::sUsbContext = nullptr;
int LibusbInterface::sInstanceCount = 0;

LibusbInterface::LibusbInterface(uint16_t vendorId, uint16_t productId, uint8_t busNumber, uint8_t deviceAddress)
    : mVendorId(vendorId), mProductId(productId), mBusNumber(busNumber), mDeviceAddress(deviceAddress)
{
}

LibusbInterface::~LibusbInterface()
{
    close();
}

void LibusbInterface::open()
{
    if (mVendorId == 0 && mProductId == 0)
        throw std::runtime_error("Target device not found");
    mOpenFlag = true;
}

void LibusbInterface::close()
{
    mOpenFlag = false;
}

bool LibusbInterface::isOpen() const
{
    return mOpenFlag;
}

void LibusbInterface::write(const std::vector<uint8_t> &data)
{
    if (!mOpenFlag)
        throw std::runtime_error("Device not open");
    gLastCommand = data;
}

std::vector<uint8_t> LibusbInterface::read(int maxLength)
{
    if (!mOpenFlag || maxLength < 0 || gSource == nullptr)
        throw std::runtime_error("Data read failed");
    std::optional<std::vector<uint8_t>> reply = gSource->reply(gLastCommand);
    if (!reply)
        throw std::runtime_error("Data read failed");
    // A bulk read never returns more than the buffer it was given.
    if (reply->size() > static_cast<size_t>(maxLength))
        reply->resize(static_cast<size_t>(maxLength));
    return *reply;
}

void LibusbInterface::write(const std::vector<uint8_t> &data, unsigned int)
{
    write(data);
}

std::vector<uint8_t> LibusbInterface::read(int maxLength, unsigned int)
{
    return read(maxLength);
}

std::vector<uint8_t> LibusbInterface::readAvailable(int, unsigned int)
{
    if (!mOpenFlag)
        throw std::runtime_error("Device not open");
    return {}; // a replayed device has always answered in time
}

bool LibusbInterface::deviceGone() const
{
    return false;
}

// The replayed bus holds one spectrometer while a reply source is set.
std::vector<std::tuple<uint8_t, uint8_t>> LibusbInterface::findDevices(uint16_t, uint16_t)
{
    if (gSource == nullptr)
        return {};
    return {std::make_tuple(uint8_t{1}, uint8_t{2})};
}
