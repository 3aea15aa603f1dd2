#include "libusbinterface.h"

#include <libusb.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace {
constexpr int INTERFACE_NUMBER = 0;
} // namespace

libusb_context *LibusbInterface::sUsbContext = nullptr;
int LibusbInterface::sInstanceCount = 0;
std::mutex LibusbInterface::sContextMutex;

LibusbInterface::LibusbInterface(uint16_t vendorId, uint16_t productId, uint8_t busNumber,
                                 uint8_t deviceAddress)
    : mVendorId(vendorId), mProductId(productId), mBusNumber(busNumber), mDeviceAddress(deviceAddress)
{
}

LibusbInterface::~LibusbInterface()
{
    close();
}

void LibusbInterface::initUsbContext()
{
    std::lock_guard<std::mutex> lock(sContextMutex);
    if (sUsbContext == nullptr) {
        if (libusb_init(&sUsbContext) != 0) {
            sUsbContext = nullptr;
            throw std::runtime_error("Failed to initialize libusb context");
        }
    }
    ++sInstanceCount;
}

void LibusbInterface::cleanupUsbContext()
{
    std::lock_guard<std::mutex> lock(sContextMutex);
    const int before = sInstanceCount--;
    if (before == 1 && sUsbContext != nullptr) {
        libusb_exit(sUsbContext);
        sUsbContext = nullptr;
    }
}

std::vector<std::tuple<uint8_t, uint8_t>> LibusbInterface::findDevices(uint16_t vendorId, uint16_t productId)
{
    // This reference is never given back: the context outlives every enumeration.
    initUsbContext();

    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(sUsbContext, &list);
    if (count < 0)
        throw std::runtime_error("Failed to get USB device list");

    std::vector<std::tuple<uint8_t, uint8_t>> found;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            continue;
        if (descriptor.idVendor == vendorId && descriptor.idProduct == productId)
            found.emplace_back(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
    }
    libusb_free_device_list(list, 1);
    return found;
}

namespace {

// Devices are opened and claimed one at a time, even when their start-ups run side by side: an
// open and a claim take well under a millisecond. On the emulated bus it is needed: umockdev's
// preload records each opened device node in a table of its own, without a lock, so two opens
// at the same moment can fill one entry with the file descriptor of one and the socket of the
// other; that handle then talks to the other device (its serial, its claim) and the other's
// descriptor reaches no emulation at all (its claim fails). The slow part of a start-up, the
// device's initialisation, still overlaps.
std::mutex sOpenMutex;

} // namespace

void LibusbInterface::open()
{
    if (mOpenFlag)
        return;
    std::lock_guard<std::mutex> opening(sOpenMutex);

    // A failed open keeps this reference; the context then lives to the end of the process.
    initUsbContext();

    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(sUsbContext, &list);
    if (count < 0)
        throw std::runtime_error("Failed to enumerate USB devices");

    libusb_device *target = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) == mBusNumber &&
            libusb_get_device_address(list[i]) == mDeviceAddress) {
            target = list[i];
            break;
        }
    }
    if (target == nullptr) {
        libusb_free_device_list(list, 1);
        throw std::runtime_error("Target device not found");
    }

    if (libusb_open(target, &mDevHandle) != 0) {
        mDevHandle = nullptr;
        libusb_free_device_list(list, 1);
        throw std::runtime_error("Failed to open USB device");
    }

    try {
        setupEndpoints(target);
        configureDevice();
    } catch (...) {
        libusb_close(mDevHandle);
        mDevHandle = nullptr;
        libusb_free_device_list(list, 1);
        throw;
    }

    libusb_free_device_list(list, 1);
    mDeviceGone = false;
    mOpenFlag = true;
}

void LibusbInterface::setupEndpoints(libusb_device *device)
{
    // A reopened device is searched afresh: endpoints of an earlier open must not satisfy the check.
    mEndpointIn = 0;
    mEndpointOut = 0;

    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr)
        throw std::runtime_error("Failed to get config descriptor");

    if (config->bNumInterfaces > 0 && config->interface != nullptr &&
        config->interface[0].num_altsetting > 0 && config->interface[0].altsetting != nullptr) {
        const libusb_interface_descriptor &setting = config->interface[0].altsetting[0];
        for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor &endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN)
                mEndpointIn = endpoint.bEndpointAddress;
            else
                mEndpointOut = endpoint.bEndpointAddress;
        }
    }
    libusb_free_config_descriptor(config);

    if (mEndpointIn == 0 || mEndpointOut == 0)
        throw std::runtime_error("Valid endpoints not found");
}

void LibusbInterface::configureDevice()
{
    if (libusb_kernel_driver_active(mDevHandle, INTERFACE_NUMBER) == 1) {
        if (libusb_detach_kernel_driver(mDevHandle, INTERFACE_NUMBER) != 0)
            throw std::runtime_error("Failed to detach kernel driver");
    }
    if (libusb_claim_interface(mDevHandle, INTERFACE_NUMBER) != 0)
        throw std::runtime_error("Failed to claim interface");
}

void LibusbInterface::close()
{
    if (!mOpenFlag)
        return;
    libusb_release_interface(mDevHandle, INTERFACE_NUMBER);
    libusb_close(mDevHandle);
    mDevHandle = nullptr;
    mOpenFlag = false;
    cleanupUsbContext();
}

void LibusbInterface::noteTransferResult(int result)
{
    if (result == LIBUSB_ERROR_NO_DEVICE)
        mDeviceGone = true;
}

bool LibusbInterface::deviceGone() const
{
    return mDeviceGone;
}

bool LibusbInterface::isOpen() const
{
    return mOpenFlag;
}

void LibusbInterface::write(const std::vector<uint8_t> &data)
{
    write(data, WRITE_TIMEOUT_MS);
}

std::vector<uint8_t> LibusbInterface::read(int maxLength)
{
    return read(maxLength, READ_TIMEOUT_MS);
}

void LibusbInterface::write(const std::vector<uint8_t> &data, unsigned int timeoutMs)
{
    if (!mOpenFlag)
        throw std::runtime_error("Device not open");

    int transferred = 0;
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    const int result = libusb_bulk_transfer(mDevHandle, mEndpointOut, const_cast<uint8_t *>(data.data()),
                                            static_cast<int>(data.size()), &transferred, std::max(timeoutMs, 1u));
    noteTransferResult(result);
    if (result != 0 || static_cast<size_t>(transferred) != data.size())
        throw std::runtime_error("Data write failed");
}

std::vector<uint8_t> LibusbInterface::read(int maxLength, unsigned int timeoutMs)
{
    // A timeout may have delivered part of a message; it is still a failed read.
    return bulkRead(maxLength, timeoutMs, false);
}

std::vector<uint8_t> LibusbInterface::readAvailable(int maxLength, unsigned int timeoutMs)
{
    return bulkRead(maxLength, timeoutMs, true);
}

std::vector<uint8_t> LibusbInterface::bulkRead(int maxLength, unsigned int timeoutMs, bool timeoutEndsRead)
{
    if (!mOpenFlag)
        throw std::runtime_error("Device not open");
    if (maxLength < 0)
        throw std::runtime_error("Data read failed");

    std::vector<uint8_t> buffer(static_cast<size_t>(maxLength));
    int transferred = 0;
    const int result =
        libusb_bulk_transfer(mDevHandle, mEndpointIn, buffer.data(), maxLength, &transferred, std::max(timeoutMs, 1u));
    noteTransferResult(result);
    if (result != 0 && !(timeoutEndsRead && result == LIBUSB_ERROR_TIMEOUT))
        throw std::runtime_error("Data read failed");
    if (transferred < 0 || transferred > maxLength)
        throw std::runtime_error("Data read failed");
    buffer.resize(static_cast<size_t>(transferred));
    return buffer;
}
