// The transport against emulated devices through real libusb. Each test runs in a process
// of its own with one rig, built before the first libusb call.

#include "test_spectrometerdevice_support.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

using namespace devtest;

namespace {

using BusAddress = std::tuple<uint8_t, uint8_t>;

std::vector<uint8_t> statusCommand()
{
    std::vector<uint8_t> message;
    putU32(message, cmd::GET_STATUS);
    return message;
}

// Matching devices in the order libusb itself lists them, from a context of the test's own.
std::vector<BusAddress> libusbOrder(uint16_t vid, uint16_t pid)
{
    libusb_context *ctx = nullptr;
    EXPECT_EQ(libusb_init(&ctx), 0);
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    std::vector<BusAddress> out;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vid && d.idProduct == pid)
            out.emplace_back(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return out;
}

struct EnumerationCase
{
    const char *name;
    std::vector<BusAddress> matching;
    std::vector<BusAddress> foreign; // other vendor or product id
};

void PrintTo(const EnumerationCase &c, std::ostream *os)
{
    *os << c.name;
}

class Enumeration : public testing::TestWithParam<EnumerationCase>
{
};

TEST_P(Enumeration, ListsEveryMatchingDeviceAndNothingElse)
{
    const EnumerationCase &c = GetParam();
    EmulatedUsbRig rig;
    for (const BusAddress &at : c.matching)
        rig.addDevice(smallDevice(), std::get<0>(at), std::get<1>(at));
    bool otherVendor = true;
    for (const BusAddress &at : c.foreign) {
        DeviceConfig config = smallDevice("FOREIGN");
        (otherVendor ? config.vendorId : config.productId) = 0x1234;
        otherVendor = !otherVendor;
        rig.addDevice(config, std::get<0>(at), std::get<1>(at));
    }

    const auto found = LibusbInterface::findDevices(VID, PID);

    std::vector<BusAddress> sortedFound = found, sortedExpected = c.matching;
    std::sort(sortedFound.begin(), sortedFound.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedFound, sortedExpected);
    EXPECT_EQ(found, libusbOrder(VID, PID)); // enumeration order is libusb's
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Enumeration,
    testing::Values(EnumerationCase{"none", {}, {}},
                    EnumerationCase{"one", {{1, 2}}, {}},
                    EnumerationCase{"two", {{1, 2}, {3, 7}}, {}},
                    EnumerationCase{"onlyForeign", {}, {{1, 2}, {1, 3}}},
                    EnumerationCase{"twoAmongForeign", {{1, 3}, {2, 5}}, {{1, 2}, {1, 4}}}),
    [](const testing::TestParamInfo<EnumerationCase> &info) { return std::string(info.param.name); });

TEST(Transport, OpenExchangeCloseAndReopen)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 4);
    LibusbInterface usb(VID, PID, 1, 4);

    EXPECT_FALSE(usb.isOpen());
    EXPECT_EQ(runtimeErrorOf([&] { usb.write(statusCommand()); }), "Device not open");
    EXPECT_EQ(runtimeErrorOf([&] { usb.read(64); }), "Device not open");
    usb.close(); // closing a closed object does nothing
    EXPECT_EQ(rig.deviceStats(1, 4).releases, 0u);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        usb.open();
        usb.open(); // already open: no second claim
        ASSERT_TRUE(usb.isOpen());
        EXPECT_EQ(rig.deviceStats(1, 4).claims, static_cast<uint64_t>(round + 1));

        usb.write(statusCommand());
        const std::vector<uint8_t> reply = usb.read(SpectrometerDevice::MAX_RX_LENGTH);
        EXPECT_EQ(reply, wordReply(model->statusWord())); // a short transfer yields exactly its bytes
        EXPECT_EQ(rig.deviceStats(1, 4).lastInEndpoint, 0x81);

        usb.close();
        EXPECT_FALSE(usb.isOpen());
        EXPECT_EQ(rig.deviceStats(1, 4).releases, static_cast<uint64_t>(round + 1));
    }
    EXPECT_EQ(model->commandCount(cmd::GET_STATUS), 2u);
}

TEST(Transport, ReadsOnTheLastBulkInEndpointListed)
{
    EmulatedUsbRig rig;
    rig.addDevice(smallDevice(), 1, 2, EndpointLayout::TwoBulkIn);
    LibusbInterface usb(VID, PID, 1, 2);
    usb.open();
    usb.write(statusCommand());
    EXPECT_EQ(usb.read(SpectrometerDevice::MAX_RX_LENGTH).size(), 8u);
    EXPECT_EQ(rig.deviceStats(1, 2).lastInEndpoint, 0x82);
}

TEST(Transport, OpenFailuresLeaveNothingOpen)
{
    EmulatedUsbRig rig;
    rig.addDevice(smallDevice(), 1, 2, EndpointLayout::InterruptInOnly);
    rig.addDevice(smallDevice(), 1, 3);
    // Creates the shared context first, so that its own descriptors are not counted below.
    ASSERT_EQ(LibusbInterface::findDevices(VID, PID).size(), 2u);

    struct Case
    {
        uint8_t bus, address;
        const char *error;
    };
    const Case cases[] = {
        {1, 2, "Valid endpoints not found"},
        {1, 9, "Target device not found"},
        {4, 3, "Target device not found"},
    };
    // The emulation notices a closed handle a moment after close() returns, so wait for it.
    const auto noClientLeft = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (rig.deviceStats(1, 2).openClients != 0 || rig.deviceStats(1, 3).openClients != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        LibusbInterface usb(VID, PID, c.bus, c.address);
        EXPECT_EQ(runtimeErrorOf([&] { usb.open(); }), c.error);
        EXPECT_FALSE(usb.isOpen());
        EXPECT_TRUE(noClientLeft()); // the device handle was closed again
        EXPECT_EQ(runtimeErrorOf([&] { usb.write(statusCommand()); }), "Device not open");
    }
    EXPECT_EQ(rig.deviceStats(1, 2).claims, 0u);

    // Vendor and product id are not compared when opening: bus and address decide.
    LibusbInterface otherIds(0x1111, 0x2222, 1, 3);
    otherIds.open();
    EXPECT_TRUE(otherIds.isOpen());
}

TEST(Transport, ReadTimeoutThenRecovers)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LibusbInterface usb(VID, PID, 1, 2);
    usb.open();

    model->setSilent(1);
    usb.write(statusCommand());
    EXPECT_EQ(runtimeErrorOf([&] { usb.read(SpectrometerDevice::MAX_RX_LENGTH); }), "Data read failed");

    usb.write(statusCommand());
    EXPECT_EQ(usb.read(SpectrometerDevice::MAX_RX_LENGTH).size(), 8u);
}

TEST(Transport, ReadCutOffMidMessageFailsWithNothingPartialReturned)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(DeviceConfig{}, 1, 2); // 2048 pixels: the spectrum spans many packets
    LibusbInterface usb(VID, PID, 1, 2);
    usb.open();
    model->storeSpectra(1);
    model->stallReply(cmd::GET_SPECTRUM, 1024, 1); // two whole packets arrive, then nothing

    std::vector<uint8_t> spectrumCommand;
    putU32(spectrumCommand, cmd::GET_SPECTRUM);
    usb.write(spectrumCommand);
    EXPECT_EQ(runtimeErrorOf([&] { usb.read(SpectrometerDevice::MAX_RX_LENGTH); }), "Data read failed");

    usb.write(statusCommand());
    EXPECT_EQ(usb.read(SpectrometerDevice::MAX_RX_LENGTH).size(), 8u);
}

TEST(Transport, UnpluggedDeviceFailsTransfers)
{
    EmulatedUsbRig rig;
    rig.addDevice(smallDevice(), 1, 2);
    LibusbInterface usb(VID, PID, 1, 2);
    usb.open();
    ASSERT_TRUE(rig.unplug(1, 2));

    EXPECT_EQ(runtimeErrorOf([&] { usb.write(statusCommand()); }), "Data write failed");
    EXPECT_EQ(runtimeErrorOf([&] { usb.read(64); }), "Data read failed");
    usb.close();
    EXPECT_FALSE(usb.isOpen());
    EXPECT_EQ(runtimeErrorOf([&] { usb.open(); }), "Target device not found");
}

} // namespace

// Every way the kernel can refuse an open ends in its own text, with nothing left open, and
// the device opens once the fault is gone.
TEST(Transport, KernelRefusalsOfAnOpenEndInTheirOwnTexts)
{
    EmulatedUsbRig rig;
    rig.addDevice(smallDevice(), 1, 2);
    ASSERT_EQ(LibusbInterface::findDevices(VID, PID).size(), 1u);

    struct Case
    {
        const char *error;
        UsbFaults faults;
    };
    const Case cases[] = {
        {"Failed to open USB device", UsbFaults{true, false, false, false, false}},
        {"Failed to get config descriptor", UsbFaults{false, true, false, false, false}},
        {"Failed to detach kernel driver", UsbFaults{false, false, false, true, false}},
        {"Failed to claim interface", UsbFaults{false, false, false, false, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        ASSERT_TRUE(rig.setUsbFaults(1, 2, c.faults));
        LibusbInterface usb(VID, PID, 1, 2);
        EXPECT_EQ(runtimeErrorOf([&] { usb.open(); }), c.error);
        EXPECT_FALSE(usb.isOpen());
        EXPECT_EQ(runtimeErrorOf([&] { usb.read(64); }), "Device not open");
    }
    EXPECT_EQ(rig.deviceStats(1, 2).claimsRefused, 1u);

    // A kernel driver that lets go is detached, and the interface is then claimed.
    ASSERT_TRUE(rig.setUsbFaults(1, 2, UsbFaults{false, false, true, false, false}));
    LibusbInterface usb(VID, PID, 1, 2);
    usb.open();
    EXPECT_TRUE(usb.isOpen());
    usb.write(statusCommand());
    EXPECT_EQ(usb.read(64).size(), 8u);
}

// Claims are exclusive as the kernel's are: a second handle on a claimed device fails to open,
// and once the first one closes, the device can be had again.
TEST(Transport, ASecondClaimOfAClaimedDeviceFails)
{
    EmulatedUsbRig rig;
    rig.addDevice(smallDevice(), 1, 2);
    LibusbInterface first(VID, PID, 1, 2);
    first.open();
    LibusbInterface second(VID, PID, 1, 2);
    EXPECT_EQ(runtimeErrorOf([&] { second.open(); }), "Failed to claim interface");
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(rig.deviceStats(1, 2).claimsRefused, 1u);

    first.write(statusCommand());
    EXPECT_EQ(first.read(64).size(), 8u) << "the holder goes on undisturbed";
    first.close();
    second.open();
    EXPECT_TRUE(second.isOpen());
}

// A write the device refuses on the wire fails as "Data write failed"; the device has not
// received the command, and the next one goes through.
TEST(Transport, AWriteRefusedOnTheWireFails)
{
    EmulatedUsbRig rig;
    auto model = rig.addDevice(smallDevice(), 1, 2);
    LibusbInterface usb(VID, PID, 1, 2);
    usb.open();
    model->setWriteFailure(0x3000);
    EXPECT_EQ(runtimeErrorOf([&] { usb.write(statusCommand()); }), "Data write failed");
    EXPECT_EQ(model->exchangeCount(), 0u);
    usb.write(statusCommand());
    EXPECT_EQ(usb.read(64).size(), 8u);
    EXPECT_EQ(model->exchangeCount(), 1u);
}

// Several devices opened at the same moment, each on a thread of its own, round after round:
// every handle must reach its own device (its claim granted, its exchange counted there).
TEST(Transport, DevicesOpenedAtOnceEachReachTheirOwnDevice)
{
    constexpr unsigned DEVICES = 6;
    constexpr unsigned ROUNDS = 60;
    EmulatedUsbRig rig;
    std::vector<std::shared_ptr<FirmwareModel>> models;
    for (unsigned i = 0; i < DEVICES; ++i)
        models.push_back(rig.addDevice(smallDevice(), 1, uint8_t(2 + i)));

    std::mutex gate;
    std::condition_variable turn;
    unsigned ready = 0, round = 0;
    std::vector<std::string> failures(DEVICES);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < DEVICES; ++i) {
        threads.emplace_back([&, i] {
            LibusbInterface usb(VID, PID, 1, uint8_t(2 + i));
            for (unsigned r = 0; r < ROUNDS; ++r) {
                {
                    // All threads leave this gate together, so their opens overlap.
                    std::unique_lock<std::mutex> lock(gate);
                    if (++ready == DEVICES) {
                        ready = 0;
                        ++round;
                        turn.notify_all();
                    } else {
                        turn.wait(lock, [&] { return round > r; });
                    }
                }
                if (!failures[i].empty())
                    continue; // still at the gate every round, so the others are not kept waiting
                try {
                    usb.open();
                    usb.write(statusCommand());
                    usb.read(SpectrometerDevice::MAX_RX_LENGTH);
                    usb.close();
                } catch (const std::exception &e) {
                    failures[i] = "round " + std::to_string(r) + ": " + e.what();
                    usb.close();
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (unsigned i = 0; i < DEVICES; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(failures[i], "");
        if (failures[i].empty()) {
            EXPECT_EQ(models[i]->commandCount(cmd::GET_STATUS), ROUNDS) << "exchanges reached another device";
        }
    }
}

// Exchanges with different devices are served side by side: while one device's firmware is busy
// with a command (its write not even acknowledged), another device answers exchange after
// exchange; the busy one then completes its own. A guard releases the busy device after a long
// deadline so that a rig serving one exchange at a time fails here instead of hanging.
TEST(Transport, ADeviceBusyWithACommandHoldsUpNoOtherDevice)
{
    constexpr unsigned EXCHANGES = 50;
    EmulatedUsbRig rig;
    auto busy = rig.addDevice(smallDevice(), 1, 2);
    auto other = rig.addDevice(smallDevice(), 1, 3);
    LibusbInterface usbBusy(VID, PID, 1, 2);
    LibusbInterface usbOther(VID, PID, 1, 3);
    usbBusy.open();
    usbOther.open();

    busy->holdFirmware(cmd::GET_STATUS);
    std::string busyError;
    std::vector<uint8_t> busyReply;
    std::thread busyExchange([&] {
        try {
            usbBusy.write(statusCommand(), 120000);
            busyReply = usbBusy.read(SpectrometerDevice::MAX_RX_LENGTH, 120000);
        } catch (const std::exception &e) {
            busyError = e.what();
        }
    });
    std::atomic<bool> done{false};
    std::thread guard([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        busy->releaseFirmware();
    });
    EXPECT_TRUE(busy->waitFor([](const DeviceSnapshot &s) { return s.firmwareHeld; }, std::chrono::seconds(10)));

    std::string otherError;
    unsigned answered = 0;
    try {
        for (; answered < EXCHANGES; ++answered) {
            usbOther.write(statusCommand());
            EXPECT_EQ(usbOther.read(SpectrometerDevice::MAX_RX_LENGTH), wordReply(other->statusWord()));
        }
    } catch (const std::exception &e) {
        otherError = e.what();
    }
    const DeviceSnapshot whileBusy = busy->snapshot();
    done = true;
    busy->releaseFirmware();
    guard.join();
    busyExchange.join();

    EXPECT_EQ(otherError, "");
    EXPECT_EQ(answered, EXCHANGES);
    EXPECT_TRUE(whileBusy.firmwareHeld) << "the other device was served only once the busy one was released";
    EXPECT_EQ(whileBusy.exchanges, 0u);
    EXPECT_EQ(busyError, "");
    EXPECT_EQ(busyReply, wordReply(busy->statusWord()));
    EXPECT_EQ(busy->commandCount(cmd::GET_STATUS), 1u);
    EXPECT_EQ(other->commandCount(cmd::GET_STATUS), EXCHANGES);
}
