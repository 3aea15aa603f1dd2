// The emulated rig seen through plain libusb, with the same call sequence the driver uses.

#include "usb_rig.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

using namespace oradel::sim;
using namespace std::chrono_literals;

namespace {

constexpr int MAX_REPLY = 16492;

struct Handle
{
    libusb_device_handle *h = nullptr;
    uint8_t in = 0, out = 0;
};

std::vector<uint8_t> le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

uint32_t readLe32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class UsbRigTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(libusb_init(&ctx), 0); }

    void TearDown() override
    {
        for (Handle &h : handles) {
            if (h.h) {
                libusb_release_interface(h.h, 0);
                libusb_close(h.h);
            }
        }
        libusb_exit(ctx);
    }

    std::vector<std::pair<int, int>> find(uint16_t vid = 0x354F, uint16_t pid = 0x0101)
    {
        std::vector<std::pair<int, int>> found;
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor dd{};
            if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == vid && dd.idProduct == pid)
                found.emplace_back(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
        }
        libusb_free_device_list(list, 1);
        return found;
    }

    // Opens by bus/address, keeps the last bulk endpoint of each direction, claims interface 0.
    Handle open(int bus, int address)
    {
        Handle out;
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address)
                continue;
            if (libusb_open(list[i], &out.h) != 0)
                break;
            libusb_config_descriptor *cfg = nullptr;
            if (libusb_get_active_config_descriptor(list[i], &cfg) == 0) {
                const libusb_interface_descriptor &alt = cfg->interface[0].altsetting[0];
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                    if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK)
                        continue;
                    (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN ? out.in : out.out) = ep.bEndpointAddress;
                }
                libusb_free_config_descriptor(cfg);
            }
            EXPECT_EQ(libusb_kernel_driver_active(out.h, 0), 0);
            EXPECT_EQ(libusb_claim_interface(out.h, 0), 0);
            break;
        }
        libusb_free_device_list(list, 1);
        handles.push_back(out);
        return out;
    }

    static int write(const Handle &h, std::vector<uint8_t> message)
    {
        int done = 0;
        const int r = libusb_bulk_transfer(h.h, h.out, message.data(), int(message.size()), &done, 1000);
        return r != 0 ? r : (done == int(message.size()) ? 0 : LIBUSB_ERROR_IO);
    }

    static int read(const Handle &h, std::vector<uint8_t> &reply, unsigned timeoutMs = 5000)
    {
        reply.assign(MAX_REPLY, 0);
        int got = 0;
        const int r = libusb_bulk_transfer(h.h, h.in, reply.data(), MAX_REPLY, &got, timeoutMs);
        reply.resize(size_t(got));
        return r;
    }

    EmulatedUsbRig rig; // before libusb_init: a context sees only devices of an existing testbed
    libusb_context *ctx = nullptr;
    std::vector<Handle> handles;
};

TEST_F(UsbRigTest, EnumeratesMatchingDevicesOnly)
{
    rig.addStandardChannels(2, 1, 2);
    DeviceConfig other = makeDeviceConfig("9999", 200, 300);
    other.productId = 0x0202;
    rig.addDevice(other, 1, 9);

    auto found = find();
    std::sort(found.begin(), found.end()); // libusb's enumeration order is its own
    EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{1, 2}, {1, 3}}));
    EXPECT_EQ(find(0x354F, 0x0202), (std::vector<std::pair<int, int>>{{1, 9}}));
}

TEST_F(UsbRigTest, ExchangesReachTheFirmwareModelAndFullSpectraArriveInOneRead)
{
    auto models = rig.addStandardChannels(2, 1, 2);
    Handle a = open(1, 2);
    Handle b = open(1, 3);
    ASSERT_TRUE(a.h && b.h);
    EXPECT_EQ(a.in, 0x81);
    EXPECT_EQ(a.out, 0x01);

    std::vector<uint8_t> reply;
    ASSERT_EQ(write(a, le32(0x2001)), 0);
    ASSERT_EQ(read(a, reply), 0);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0, 0, 0, '2', '4', '1', '1', '0', '0', '1', 0}));
    ASSERT_EQ(write(b, le32(0x2001)), 0);
    ASSERT_EQ(read(b, reply), 0);
    EXPECT_EQ(std::string(reply.begin() + 4, reply.end() - 1), "2411002");

    // The exact bytes written arrive at the device.
    std::vector<uint8_t> clock = le32(0x4105);
    for (uint32_t v : {471072500u, 19783u})
        for (uint8_t byte : le32(v))
            clock.push_back(byte);
    ASSERT_EQ(write(a, clock), 0);
    ASSERT_EQ(read(a, reply), 0);
    EXPECT_EQ(reply, le32(0));
    ASSERT_EQ(models[0]->commandsWithCode(0x4105).size(), 1u);
    EXPECT_EQ(models[0]->commandsWithCode(0x4105)[0].bytes, clock);
    EXPECT_EQ(models[1]->commandCount(0x4105), 0u);

    // A 2048-pixel spectrum (8260 bytes) and a 4106-pixel one (exactly 16492) each in one read.
    models[0]->storeSpectra(1);
    ASSERT_EQ(write(a, le32(0x4000)), 0);
    ASSERT_EQ(read(a, reply), 0);
    ASSERT_EQ(reply.size(), 68u + 4 * 2048);
    EXPECT_EQ(readLe32(reply, 0), 0u);
    EXPECT_EQ(readLe32(reply, 16), 19783u); // Date from the clock just set

    // Re-plugged at the same address: the new device answers, the old handle stays dead.
    ASSERT_TRUE(rig.unplug(1, 3));
    DeviceConfig wide = makeDeviceConfig("2411099", 180, 900, 4106);
    auto big = rig.addDevice(wide, 1, 3);
    EXPECT_EQ(write(b, le32(0x2001)), LIBUSB_ERROR_NO_DEVICE);
    Handle c = open(1, 3);
    ASSERT_TRUE(c.h);
    big->storeSpectra(1);
    ASSERT_EQ(write(c, le32(0x4000)), 0);
    ASSERT_EQ(read(c, reply), 0);
    EXPECT_EQ(reply.size(), size_t(MAX_REPLY));
    EXPECT_EQ(reply[28] | reply[29] << 8, 4106);
}

TEST_F(UsbRigTest, EndpointLayoutVariants)
{
    rig.addDevice(makeDeviceConfig("1", 180, 420), 1, 2, EndpointLayout::InterruptInOnly);
    rig.addDevice(makeDeviceConfig("2", 180, 420), 1, 3, EndpointLayout::TwoBulkIn);

    Handle irq = open(1, 2);
    EXPECT_EQ(irq.in, 0) << "an interrupt endpoint is not a bulk IN endpoint";
    EXPECT_EQ(irq.out, 0x01);
    EXPECT_EQ(rig.deviceStats(1, 2).openClients, 1u);
    libusb_release_interface(irq.h, 0);
    libusb_close(irq.h);
    handles.back().h = nullptr;
    EXPECT_TRUE(waitUntil([&] { return rig.deviceStats(1, 2).openClients == 0; }));

    Handle two = open(1, 3);
    ASSERT_EQ(two.in, 0x82);
    std::vector<uint8_t> reply;
    ASSERT_EQ(write(two, le32(0x2001)), 0);
    ASSERT_EQ(read(two, reply), 0);
    EXPECT_EQ(std::string(reply.begin() + 4, reply.end() - 1), "2");
    EXPECT_EQ(rig.deviceStats(1, 3).lastInEndpoint, 0x82);
}

TEST_F(UsbRigTest, UnplugFailsPendingAndLaterTransfersAndLeavesTheBus)
{
    rig.addStandardChannels(2, 1, 2);
    Handle h = open(1, 3);
    ASSERT_TRUE(h.h);

    int pending = 1;
    std::thread reader([&] {
        std::vector<uint8_t> reply;
        pending = read(h, reply);
    });
    // The read is in flight once its URB reached the device.
    ASSERT_TRUE(waitUntil([&] { return rig.deviceStats(1, 3).inTransfers > 0; }));
    ASSERT_TRUE(rig.unplug(1, 3));
    reader.join();
    EXPECT_EQ(pending, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(write(h, le32(0x3000)), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(find(), (std::vector<std::pair<int, int>>{{1, 2}}));
    EXPECT_FALSE(rig.unplug(1, 3));
}

TEST_F(UsbRigTest, UnplugAfterNExchangesFailsTheNextWrite)
{
    auto model = rig.addDevice(DeviceConfig{}, 1, 2);
    Handle h = open(1, 2);
    model->setUnplugAfter(2);
    std::vector<uint8_t> reply;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(write(h, le32(0x3000)), 0);
        ASSERT_EQ(read(h, reply), 0);
    }
    EXPECT_EQ(write(h, le32(0x3000)), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(model->isUnplugged());
    EXPECT_EQ(model->exchangeCount(), 2u);
    EXPECT_TRUE(find().empty());
}

TEST_F(UsbRigTest, UnansweredReadTimesOutWithoutBurningTheCpu)
{
    auto model = rig.addDevice(DeviceConfig{}, 1, 2);
    Handle h = open(1, 2);
    model->setSilent(1);

    std::vector<uint8_t> reply;
    ASSERT_EQ(write(h, le32(0x3000)), 0);
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read(h, reply), LIBUSB_ERROR_TIMEOUT);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    EXPECT_GE(wall, 4.9);
    EXPECT_TRUE(reply.empty());
    // A spinning client would use about one core for the whole wait.
    EXPECT_LT(cpu, 0.5 * wall) << "cpu " << cpu << " s over " << wall << " s";
    EXPECT_GT(rig.stats().reapsParked, 0u);

    // The late command's reply never comes; the next exchange is answered normally.
    ASSERT_EQ(write(h, le32(0x2005)), 0);
    ASSERT_EQ(read(h, reply), 0);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0, 0, 0, 0, 7, 1, 4}));
}

TEST_F(UsbRigTest, StalledReplyEndsShortOrTimesOutHoldingWhatArrived)
{
    auto model = rig.addDevice(DeviceConfig{}, 1, 2);
    Handle h = open(1, 2);
    const struct
    {
        size_t bytesSent;
        int result; // of a 300 ms read
    } cases[] = {
        {100, 0},                      // a short packet ends the read
        {1024, LIBUSB_ERROR_TIMEOUT},  // two whole packets, then nothing
        {0, LIBUSB_ERROR_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytesSent);
        model->storeSpectra(1);
        model->stallReply(0x4000, c.bytesSent, 1);
        std::vector<uint8_t> reply;
        ASSERT_EQ(write(h, le32(0x4000)), 0);
        EXPECT_EQ(read(h, reply, 300), c.result);
        EXPECT_EQ(reply.size(), c.bytesSent);
    }
    // Nothing of the cut-off messages is left over for the next exchange.
    std::vector<uint8_t> reply;
    ASSERT_EQ(write(h, le32(0x3000)), 0);
    ASSERT_EQ(read(h, reply), 0);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
}

} // namespace
