#pragma once

#include <cstdint>
#include <mutex>
#include <tuple>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// Bulk transport to one USB device, found by bus number and device address.
// Knows nothing of the command protocol. Not thread-safe: the owner serialises transfers.
class LibusbInterface
{
public:
    LibusbInterface(uint16_t vendorId, uint16_t productId, uint8_t busNumber, uint8_t deviceAddress);
    ~LibusbInterface();

    LibusbInterface(const LibusbInterface &) = delete;
    LibusbInterface &operator=(const LibusbInterface &) = delete;

    void open();
    void close();
    bool isOpen() const;

    void write(const std::vector<uint8_t> &data);
    std::vector<uint8_t> read(int maxLength);
    // The same transfers with a shorter time limit (at least 1 ms; libusb reads 0 as no limit).
    void write(const std::vector<uint8_t> &data, unsigned int timeoutMs);
    std::vector<uint8_t> read(int maxLength, unsigned int timeoutMs);
    // What the device sends within `timeoutMs`: empty when nothing came, the bytes received
    // when the time ran out in the middle of a message. Fails only on other transfer errors.
    std::vector<uint8_t> readAvailable(int maxLength, unsigned int timeoutMs);

    // A transfer failed because the device is no longer attached (libusb's no-device error).
    bool deviceGone() const;

    static constexpr unsigned int WRITE_TIMEOUT_MS = 1000;
    static constexpr unsigned int READ_TIMEOUT_MS = 5000;

    static std::vector<std::tuple<uint8_t, uint8_t>> findDevices(uint16_t vendorId, uint16_t productId);

private:
    static void initUsbContext();
    static void cleanupUsbContext();
    void setupEndpoints(libusb_device *device);
    void configureDevice();
    void noteTransferResult(int result);
    // One bulk IN transfer; with timeoutEndsRead a timeout returns what arrived instead of failing.
    std::vector<uint8_t> bulkRead(int maxLength, unsigned int timeoutMs, bool timeoutEndsRead);

    libusb_device_handle *mDevHandle = nullptr;
    uint16_t mVendorId;
    uint16_t mProductId;
    uint8_t mBusNumber;
    uint8_t mDeviceAddress;
    bool mOpenFlag = false;
    uint8_t mEndpointOut = 0;
    uint8_t mEndpointIn = 0;
    bool mDeviceGone = false;

    // One context per process, shared by the devices a pool opens side by side.
    static libusb_context *sUsbContext;
    static int sInstanceCount;
    static std::mutex sContextMutex; // guards the two above
};
