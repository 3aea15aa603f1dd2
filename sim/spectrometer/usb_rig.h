#pragma once

// Emulated USB spectrometers for real libusb: umockdev replaces /sys and /dev for the
// process, and one ioctl handler answers the usbdevfs calls of every emulated device
// from its FirmwareModel. The process must run under the umockdev preload from its
// start (ensureUmockdevPreload), and the rig must exist before libusb_init: a libusb
// context does not see devices of a testbed created after it.

#include "firmware_model.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace oradel::sim {

// Endpoints of interface 0.
enum class EndpointLayout
{
    Standard,        // bulk OUT 0x01, bulk IN 0x81
    InterruptInOnly, // bulk OUT 0x01, interrupt IN 0x81 (no bulk IN)
    TwoBulkIn,       // bulk OUT 0x01, bulk IN 0x81, bulk IN 0x82; replies go to whichever IN is read
};

// USB-level counters of one emulated device.
struct UsbDeviceStats
{
    uint64_t outTransfers = 0;        // bulk OUT URBs (command messages)
    uint64_t inTransfers = 0;         // IN URBs submitted
    uint8_t lastInEndpoint = 0;       // endpoint address of the last IN URB (0 = none yet)
    uint64_t claims = 0;              // CLAIMINTERFACE calls
    uint64_t releases = 0;            // RELEASEINTERFACE calls
    uint64_t claimsRefused = 0;       // claims that failed (held by another handle, or the fault)
    uint64_t lateReplies = 0;         // replies of the late-reply fault that have left the device
    bool open = false;                // some client has opened the node and talked to it
    // Open file descriptors on the node that talked to it. umockdev notices a close
    // asynchronously: wait for a drop with a deadline rather than asserting it at once.
    unsigned openClients = 0;
};

// Faults of one emulated device below the command protocol, as the kernel would report them.
struct UsbFaults
{
    bool openFails = false;         // the device node cannot be opened (libusb_open fails)
    bool configUnreadable = false;  // the active configuration is one the device does not describe
    bool kernelDriverBound = false; // a kernel driver holds interface 0 (detaching it succeeds)
    bool detachFails = false;       // a kernel driver holds interface 0 and cannot be detached
    bool claimFails = false;        // claiming interface 0 fails with EBUSY
};

// Counters of the whole rig (the handler's ioctl traffic).
struct UsbRigStats
{
    uint64_t submits = 0;
    uint64_t reapsDone = 0;
    uint64_t reapsEmpty = 0;   // EAGAIN answers
    uint64_t reapsParked = 0;  // empty reaps held back to keep an idle client from spinning
    uint64_t discards = 0;
    uint64_t unknownIoctls = 0;
};

// One umockdev testbed with its emulated devices. One rig per process at a time.
// Construct it on the main thread before other threads start (umockdev sets UMOCKDEV_DIR
// in the environment) and before any libusb context is created. Throws std::runtime_error
// when the umockdev preload is not active.
class EmulatedUsbRig
{
public:
    EmulatedUsbRig();
    // Unplugs what is still attached (pending transfers fail, later calls get ENODEV) and
    // removes the testbed. A libusb context may outlive the rig; its devices are then gone.
    ~EmulatedUsbRig();

    EmulatedUsbRig(const EmulatedUsbRig &) = delete;
    EmulatedUsbRig &operator=(const EmulatedUsbRig &) = delete;

    // Attaches a device at /dev/bus/usb/BBB/AAA (bus 1-255, address 1-127) with the vendor and
    // product id of the config. A device added after libusb_init arrives as a hot-plug.
    // Throws std::invalid_argument when that bus/address is already in use.
    std::shared_ptr<FirmwareModel> addDevice(const DeviceConfig &config, uint8_t bus, uint8_t address,
                                             EndpointLayout layout = EndpointLayout::Standard);

    // Attaches standardChannelConfigs(channels) at bus `bus`, addresses firstAddress, +1, ...
    std::vector<std::shared_ptr<FirmwareModel>> addStandardChannels(unsigned channels = 3, uint8_t bus = 1,
                                                                    uint8_t firstAddress = 2);

    // Unplugs as the kernel does: "remove" uevent, sysfs entry and node gone, pending URBs
    // complete with -ESHUTDOWN, further ioctls on open handles fail with ENODEV.
    // The address may be used again by addDevice afterwards. False when nothing is there.
    bool unplug(uint8_t bus, uint8_t address);

    // Faults for the device currently at bus/address, from the next call on (all clear by
    // default). Interface claims are exclusive regardless: while one open handle holds
    // interface 0, a claim through another fails with EBUSY, as the kernel's does. False when
    // nothing is there.
    bool setUsbFaults(uint8_t bus, uint8_t address, const UsbFaults &faults);

    // The model of the device currently at bus/address; null when none.
    std::shared_ptr<FirmwareModel> device(uint8_t bus, uint8_t address) const;

    UsbDeviceStats deviceStats(uint8_t bus, uint8_t address) const;
    UsbRigStats stats() const;

    struct Impl;

private:
    Impl *mImpl; // process-wide state, not owned: the ioctl handler may outlive the rig

};

// True when libumockdev-preload is loaded into this process.
bool umockdevPreloadActive();

// Makes sure the process runs under the umockdev preload: when it is not loaded, re-executes
// the program (/proc/self/exe with argv) with libumockdev-preload.so.0 prepended to
// LD_PRELOAD (and, in AddressSanitizer builds, verify_asan_link_order=0 added to
// ASAN_OPTIONS). Returns only when the preload is active; exits with status 127 when the
// re-exec fails.
void ensureUmockdevPreload(int argc, char **argv);

} // namespace oradel::sim
