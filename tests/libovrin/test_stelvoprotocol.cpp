// The device pool against emulated spectrometers behind real libusb: connection, index
// checks, pool-wide configuration and the end of the pool's life.

#include "pool_test_support.h"

#include "init_log_lines.h"

#include "libusbinterface.h"

#include <functional>
#include <regex>
#include <stdexcept>

using namespace pooltest;

namespace {

template <typename Exception>
std::string failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Exception &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("wrong exception type: ") + e.what();
    }
    return "no exception";
}

} // namespace

TEST(StelvoProtocolConnect, SkipsADeviceThatFailsInitialisationAndDoesNotConnectTwice)
{
    PoolRig rig({device("2411001", 180, 420), device("2411002", 400, 650)});
    // The device found first refuses the pixel count query, so the second one found becomes
    // pool index 0.
    const auto found = LibusbInterface::findDevices(StelvoProtocol::TARGET_VID, StelvoProtocol::TARGET_PID);
    ASSERT_EQ(found.size(), 2u);
    const size_t failingPosition = std::get<1>(found[0]) == 2 ? 0 : 1;
    FirmwareModel &failing = rig.model(failingPosition);
    FirmwareModel &connected = rig.model(1 - failingPosition);
    failing.setReturnCode(cmd::GET_PIXEL_COUNT, 0x0500);

    StelvoProtocol pool;
    StreamCapture first;
    pool.connectDevice();
    const auto out = first.outLines();
    const auto err = first.errLines();

    ASSERT_EQ(pool.getConnectedDeviceCount(), 1u);
    EXPECT_EQ(pool.getDevice(0)->m_serialNumber, connected.config().serial);
    EXPECT_EQ(linesStartingWith(out, "开始查找设备...").size(), 1u);
    EXPECT_EQ(linesStartingWith(out, "找到设备数量: 2").size(), 1u);
    for (size_t i = 0; i < found.size(); ++i) {
        const std::string line = "正在初始化设备 " + std::to_string(i) + ": bus=" +
                                 std::to_string(std::get<0>(found[i])) +
                                 ", address=" + std::to_string(std::get<1>(found[i]));
        EXPECT_EQ(linesStartingWith(out, line).size(), 1u) << line << "\n" << first.out();
    }
    EXPECT_EQ(linesStartingWith(err, "设备 0 初始化失败: Communication failed: The device does not support "
                                     "this operation. Device error (cmd:0x2007 ret:0x0500).")
                  .size(),
              1u)
        << first.err();
    // The log numbers positions in the found list, not pool indexes.
    EXPECT_EQ(linesStartingWith(out, "设备 1 初始化完成").size(), 1u);
    EXPECT_TRUE(linesStartingWith(out, "设备 0 初始化完成").empty());

    const uint64_t failedExchanges = failing.exchangeCount();
    const uint64_t connectedExchanges = connected.exchangeCount();
    StreamCapture second;
    pool.connectDevice();
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), "");
    EXPECT_EQ(pool.getConnectedDeviceCount(), 1u);
    EXPECT_EQ(failing.exchangeCount(), failedExchanges) << "a failed device is not retried";
    EXPECT_EQ(connected.exchangeCount(), connectedExchanges);
}

TEST(StelvoProtocolConnect, DevicesStartSideBySideWhileTheLogAndThePoolKeepTheFoundOrder)
{
    PoolRig rig({device("2411001", 200, 201, 3), device("2411002", 300, 301, 3), device("2411003", 400, 401, 3),
                 device("2411004", 500, 501, 3)});
    const auto found = LibusbInterface::findDevices(StelvoProtocol::TARGET_VID, StelvoProtocol::TARGET_PID);
    ASSERT_EQ(found.size(), 4u);
    // The rig puts its devices at addresses 2, 3, ... in the order they were given.
    auto modelAt = [&](size_t position) -> FirmwareModel & { return rig.model(std::get<1>(found[position]) - 2u); };
    // The device found first gets its serial number only once the one found last has been asked
    // for its own: were they started one by one, its read would give up long before.
    modelAt(0).holdReply(cmd::GET_SERIAL);
    modelAt(2).setReturnCode(cmd::GET_PIXEL_COUNT, 0x0500);

    StelvoProtocol pool;
    StreamCapture capture;
    std::thread connecting([&pool] { pool.connectDevice(); });
    const bool lastAsked = modelAt(3).waitForCommand(cmd::GET_SERIAL, 1, std::chrono::seconds(30));
    modelAt(0).releaseHeldReply();
    connecting.join();
    EXPECT_TRUE(lastAsked);

    // Pool indexes follow the found order, skipping the device that failed.
    ASSERT_EQ(pool.getConnectedDeviceCount(), 3u);
    const size_t pooled[] = {0, 1, 3};
    for (int index = 0; index < 3; ++index)
        EXPECT_EQ(pool.getDevice(index)->m_serialNumber, modelAt(pooled[index]).config().serial) << index;

    // The log reads as the devices' start-ups one after another, numbered by found position.
    std::vector<std::string> out = {"开始查找设备...", "找到设备数量: 4"};
    for (size_t i = 0; i < found.size(); ++i) {
        const DeviceConfig &config = modelAt(i).config();
        const int firstNm = static_cast<int>(config.coefficients[0]);
        const std::string number = std::to_string(i);
        out.insert(out.end(),
                   {"正在初始化设备 " + number + ": bus=" + std::to_string(std::get<0>(found[i]))
                        + ", address=" + std::to_string(std::get<1>(found[i])),
                    "创建USB接口成功，正在打开设备...", "设备打开成功，正在创建光谱仪对象...",
                    "开始初始化光谱仪设备..."});
        std::vector<std::string> init = initlog::initialisationLines(config.serial, firstNm);
        // The third device's pixel-count command is refused: its start-up ends there.
        if (i == 2) {
            out.insert(out.end(), init.begin(), init.begin() + initlog::kLinesBeforePixelCount);
            continue;
        }
        out.insert(out.end(), init.begin(), init.end());
        out.insert(out.end(), {"光谱仪对象创建成功", "设备 " + number + " 初始化完成"});
    }
    EXPECT_EQ(capture.outLines(), out) << capture.out();
    const std::string refused =
        "Communication failed: The device does not support this operation. Device error (cmd:0x2007 ret:0x0500).";
    EXPECT_EQ(capture.errLines(),
              (std::vector<std::string>{"设备初始化失败: " + refused, "设备 2 初始化失败: " + refused}))
        << capture.err();
}

TEST(StelvoProtocolConnect, WithoutMatchingDeviceEveryPoolOperationRefuses)
{
    DeviceConfig otherProduct = device("2411001", 180, 420);
    otherProduct.productId = 0x0102;
    PoolRig rig({otherProduct});

    RecordingCallback callback; // outlives the pool's threads
    StelvoProtocol pool;
    StreamCapture capture;
    pool.connectDevice();
    EXPECT_EQ(pool.getConnectedDeviceCount(), 0u);

    const std::vector<std::pair<const char *, std::function<void()>>> operations = {
        {"setTriggerMode", [&] { pool.setTriggerMode(SOFTWARE); }},
        {"takeDarkSpectrum all", [&] { pool.takeDarkSpectrum(1000, 1, -1); }},
        {"takeDarkSpectrum one", [&] { pool.takeDarkSpectrum(1000, 1, 0); }},
        {"setSubtractDark all", [&] { pool.setSubtractDark(true, -1); }},
        {"setSubtractDark one", [&] { pool.setSubtractDark(true, 0); }},
        {"startMeasurement", [&] { pool.startMeasurement(&callback, 1000, 1, 0, 1); }},
        {"startBatchMeasurement", [&] { pool.startBatchMeasurement(&callback, 1000, 2, 1, 0); }},
    };
    for (const auto &[name, operation] : operations)
        EXPECT_EQ(failureOf<std::runtime_error>(operation), "No devices connected") << name;
    pool.stopMeasurement();

    const auto out = capture.outLines();
    EXPECT_EQ(linesStartingWith(out, "找到设备数量: 0").size(), 1u);
    EXPECT_TRUE(linesStartingWith(out, "正在初始化设备").empty());
    // Both start operations and the explicit stop find nothing to stop.
    EXPECT_EQ(linesStartingWith(capture.errLines(), "No devices connected to stop measurement.").size(), 3u);
    EXPECT_EQ(rig.model(0).exchangeCount(), 0u);
    EXPECT_TRUE(callback.recorded().deliveries.empty());
}

TEST(StelvoProtocolConnect, IndexesOutsideThePoolAreRefusedBeforeAnyTraffic)
{
    PoolRig rig(devices(2));
    StelvoProtocol pool;
    pool.connectDevice();
    ASSERT_EQ(pool.getConnectedDeviceCount(), 2u);
    const uint64_t before0 = rig.model(0).exchangeCount();
    const uint64_t before1 = rig.model(1).exchangeCount();

    const std::vector<std::pair<const char *, std::function<void()>>> operations = {
        {"getDevice(-1)", [&] { pool.getDevice(-1); }},
        {"getDevice(2)", [&] { pool.getDevice(2); }},
        {"getTriggerMode(-1)", [&] { pool.getTriggerMode(-1); }},
        {"getTriggerMode(2)", [&] { pool.getTriggerMode(2); }},
        {"takeDarkSpectrum(-2)", [&] { pool.takeDarkSpectrum(1000, 1, -2); }},
        {"takeDarkSpectrum(2)", [&] { pool.takeDarkSpectrum(1000, 1, 2); }},
        {"setSubtractDark(-2)", [&] { pool.setSubtractDark(true, -2); }},
        {"setSubtractDark(2)", [&] { pool.setSubtractDark(true, 2); }},
    };
    {
        StreamCapture quiet; // takeDarkSpectrum logs its arguments before the check
        for (const auto &[name, operation] : operations)
            EXPECT_EQ(failureOf<std::out_of_range>(operation), "Device index out of range") << name;
    }
    EXPECT_EQ(rig.model(0).exchangeCount(), before0);
    EXPECT_EQ(rig.model(1).exchangeCount(), before1);
    EXPECT_EQ(pool.getDevice(1)->m_serialNumber.empty(), false);
}

TEST(StelvoProtocolConfigure, TriggerModeStopsAtTheFirstBusyDevice)
{
    PoolRig rig(devices(2));
    StelvoProtocol pool;
    pool.connectDevice();
    ASSERT_EQ(pool.getConnectedDeviceCount(), 2u);
    FirmwareModel &first = rig.modelOf(pool, 0);
    FirmwareModel &second = rig.modelOf(pool, 1);
    const uint32_t secondWordBefore = second.settings().triggerWord;
    second.forceState(state::TAKING_SPECTRUM);

    EXPECT_EQ(failureOf<std::runtime_error>([&] { pool.setTriggerMode(EXTERNAL); }),
              "Cannot configure trigger: device not idle");
    EXPECT_EQ(first.settings().triggerWord & 0xFFFF, 0x0002u);
    EXPECT_EQ(first.settings().triggerSwitch, 1u);
    EXPECT_EQ(pool.getTriggerMode(0).mode, 2);
    EXPECT_EQ(second.commandCount(cmd::SET_TRIGGER_WORD), 0u);
    EXPECT_EQ(second.settings().triggerWord, secondWordBefore);

    second.forceState(std::nullopt);
    pool.setTriggerMode(SOFTWARE);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(pool.getTriggerMode(i).mode, 0) << "device " << i;
        EXPECT_EQ(rig.modelOf(pool, i).settings().triggerSwitch, 0u) << "device " << i;
    }
}

TEST(StelvoProtocolConfigure, TriggerModeConfiguresDevicesSideBySideAfterReadingTheirStatusesInOrder)
{
    PoolRig rig(devices(3));
    StelvoProtocol pool;
    pool.connectDevice();
    ASSERT_EQ(pool.getConnectedDeviceCount(), 3u);

    // The first device's last configuring exchange waits until the last device has had its own.
    rig.modelOf(pool, 0).holdReply(cmd::SET_TRIGGER_SETTING);
    std::thread configuring([&pool] { pool.setTriggerMode(EXTERNAL); });
    const bool lastConfigured = rig.modelOf(pool, 2).waitForCommand(cmd::SET_TRIGGER_SETTING, 1, std::chrono::seconds(30));
    rig.modelOf(pool, 0).releaseHeldReply();
    configuring.join();
    EXPECT_TRUE(lastConfigured);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pool.getTriggerMode(i).mode, 2) << "device " << i;

    // A busy device in the middle: the one before it is configured, the one after it hears nothing.
    rig.modelOf(pool, 1).forceState(state::TAKING_SPECTRUM);
    const uint64_t lastExchanges = rig.modelOf(pool, 2).exchangeCount();
    EXPECT_EQ(failureOf<std::runtime_error>([&] { pool.setTriggerMode(SOFTWARE); }),
              "Cannot configure trigger: device not idle");
    EXPECT_EQ(rig.modelOf(pool, 0).settings().triggerSwitch, 0u);
    EXPECT_EQ(rig.modelOf(pool, 1).settings().triggerSwitch, 1u);
    EXPECT_EQ(rig.modelOf(pool, 2).exchangeCount(), lastExchanges);
}

TEST(StelvoProtocolConfigure, AllDeviceDarkOperationsGoOnAfterAFailingDevice)
{
    PoolRig rig(devices(2));
    StelvoProtocol pool;
    pool.connectDevice();
    ASSERT_EQ(pool.getConnectedDeviceCount(), 2u);
    FirmwareModel &failing = rig.modelOf(pool, 0);
    FirmwareModel &healthy = rig.modelOf(pool, 1);
    failing.setReturnCode(cmd::TAKE_DARK, RC_NOT_ALLOWED);
    failing.setReturnCode(cmd::SET_SUBTRACT_DARK, RC_NOT_ALLOWED);

    StreamCapture capture;
    pool.takeDarkSpectrum(1000, 1, -1);
    pool.setSubtractDark(false, -1);
    const auto out = capture.outLines();
    const auto err = capture.errLines();

    EXPECT_EQ(linesStartingWith(out, "invoke StelvoProtocol takeDarkSpectrum").size(), 1u);
    const auto addresses = linesStartingWith(out, "addr exp=");
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_TRUE(std::regex_match(addresses[0], std::regex("addr exp=0x[0-9a-f]+ avg=0x[0-9a-f]+ dev=0x[0-9a-f]+")))
        << addresses[0];
    EXPECT_EQ(linesStartingWith(out, "获取暗背景光谱：积分时间=1000，平均次数=1，设备索引=-1").size(), 2u);
    EXPECT_EQ(linesStartingWith(err, "设备 0 获取暗背景失败: Communication failed: This operation is currently not "
                                     "allowed. Device error (cmd:0x0006 ret:0x0400).")
                  .size(),
              1u)
        << capture.err();
    EXPECT_EQ(linesStartingWith(err, "设备 0 设置暗背景扣除失败: Communication failed: This operation is currently "
                                     "not allowed. Device error (cmd:0x110e ret:0x0400).")
                  .size(),
              1u)
        << capture.err();
    EXPECT_TRUE(linesStartingWith(err, "设备 1 ").empty()) << capture.err();

    for (FirmwareModel *m : {&failing, &healthy}) {
        EXPECT_EQ(m->settings().exposureUs, 1000u);
        EXPECT_EQ(m->settings().averaging, 1u);
    }
    EXPECT_FALSE(failing.settings().darkTaken);
    EXPECT_TRUE(healthy.settings().darkTaken);
    // The dark acquisition switched subtraction on; the pool-wide switch turned it off again.
    EXPECT_EQ(healthy.commandCount(cmd::SET_SUBTRACT_DARK), 2u);
    EXPECT_FALSE(healthy.settings().subtractDark);
}

struct EndOfLifeCase
{
    const char *name;
    bool stillMeasuring; // disconnect while the threads are still acquiring
};

void PrintTo(const EndOfLifeCase &c, std::ostream *os)
{
    *os << c.name;
}

class StelvoProtocolEndOfLife : public testing::TestWithParam<EndOfLifeCase>
{
};

TEST_P(StelvoProtocolEndOfLife, DisconnectThenDestroyEndsCleanly)
{
    PoolRig rig(devices(2));
    RecordingCallback callback;
    {
        StelvoProtocol pool;
        pool.connectDevice();
        ASSERT_EQ(pool.getConnectedDeviceCount(), 2u);
        if (GetParam().stillMeasuring) {
            // 20 s acquisitions: the threads are polling when the devices go.
            pool.startMeasurement(&callback, 1000, 20000, 0, 1);
            for (size_t i = 0; i < rig.size(); ++i)
                ASSERT_TRUE(rig.model(i).waitForCommand(cmd::START, 1, WAIT_LIMIT));
        } else {
            pool.startMeasurement(&callback, 1000, 1, 0, 1);
            ASSERT_TRUE(callback.waitFor([](const Recorded &r) { return r.deliveries.size() == 2; }));
        }

        StreamCapture capture;
        pool.disconnectDevice();
        EXPECT_EQ(pool.getConnectedDeviceCount(), 0u);
        std::vector<uint64_t> exchangesAfterDisconnect;
        for (size_t i = 0; i < rig.size(); ++i)
            exchangesAfterDisconnect.push_back(rig.model(i).exchangeCount());
        if (GetParam().stillMeasuring) {
            // The running acquisitions were stopped on the devices before they were closed.
            for (size_t i = 0; i < rig.size(); ++i) {
                const auto commands = rig.model(i).commands();
                EXPECT_GE(countAfterLast(commands, cmd::START, cmd::STOP), 1u) << "device " << i;
                EXPECT_EQ(rig.model(i).snapshot().state, state::IDLE);
            }
        }
        EXPECT_THROW(pool.getDevice(0), std::out_of_range);
        capture.finish();
        for (size_t i = 0; i < rig.size(); ++i)
            EXPECT_EQ(rig.model(i).exchangeCount(), exchangesAfterDisconnect[i]) << "a thread outlived disconnect";
        EXPECT_EQ(countContaining(capture.errLines(), "Exception"), 0u) << capture.err();
    }
    const Recorded r = callback.recorded();
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.deliveries.size(), GetParam().stillMeasuring ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StelvoProtocolEndOfLife,
                         testing::Values(EndOfLifeCase{"AfterFinishedMeasurement", false},
                                         EndOfLifeCase{"WhileMeasuring", true}),
                         [](const testing::TestParamInfo<EndOfLifeCase> &info) { return info.param.name; });

// A device another pool holds cannot be claimed: the second pool logs the failure and skips
// it, while the first goes on using it.
TEST(StelvoProtocolConnect, ADeviceHeldByAnotherPoolIsSkipped)
{
    PoolRig rig(devices(1));
    StelvoProtocol first;
    first.connectDevice();
    ASSERT_EQ(first.getConnectedDeviceCount(), 1u);

    StelvoProtocol second;
    StreamCapture capture;
    second.connectDevice();
    EXPECT_EQ(second.getConnectedDeviceCount(), 0u);
    EXPECT_EQ(linesStartingWith(capture.errLines(), "设备 0 初始化失败: Failed to claim interface").size(), 1u)
        << capture.err();
    EXPECT_EQ(first.getDevice(0)->getStatus(), Idle);
}
