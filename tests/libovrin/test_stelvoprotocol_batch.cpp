// Batch runs against emulated spectrometers: start order by spectral range, the size of the
// batch handed over, stopping, and a collection window longer than 32 bits of milliseconds.

#include "pool_test_support.h"

#include <climits>

using namespace pooltest;

TEST(StelvoProtocolBatch, StartsInWavelengthOrderAndRunsABatchOfOneForZeroCollections)
{
    ConnectedPool cp({device("3001", 520.0, 700.0), device("3002", 180.5, 400.0), device("3003", 350.2, 560.0)});
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 3u);

    StreamCapture capture;
    cp.pool.startBatchMeasurement(&cp.callback, 1000, 0, 1, 0);
    ASSERT_TRUE(cp.callback.waitFor([](const Recorded &r) { return r.batches.size() == 3; }));
    cp.pool.stopMeasurement();

    const auto started = linesStartingWith(capture.errLines(), "The current device number that is being started:");
    EXPECT_EQ(started, (std::vector<std::string>{"The current device number that is being started:3002",
                                                 "The current device number that is being started:3003",
                                                 "The current device number that is being started:3001"}));
    EXPECT_EQ(linesStartingWith(capture.outLines(), "光谱仪开始批处理采集：积分时间=1000，平均次数=1，批处理大小=1").size(),
              3u);
    const Recorded r = cp.callback.recorded();
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < cp.rig.size(); ++i) {
        FirmwareModel &model = cp.rig.model(i);
        const BatchDelivery *batch = r.batchFor(model.config().serial);
        ASSERT_NE(batch, nullptr) << model.config().serial;
        threads.insert(batch->thread);
        EXPECT_EQ(batch->spectra.size(), 1u);
        EXPECT_EQ(batch->wavelengths, model.wavelengths());
        for (const auto &spectrum : batch->spectra)
            EXPECT_EQ(spectrum.size(), model.wavelengths().size());
        EXPECT_EQ(model.commandCount(cmd::START), 1u);
        EXPECT_EQ(model.commandsWithCode(cmd::START).at(0).parameter(), 1u);
    }
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_TRUE(r.deliveries.empty());
    EXPECT_TRUE(r.errors.empty());
}

TEST(StelvoProtocolBatch, HandsOverExactlyTheBatchWhenTheDeviceStoredMore)
{
    ConnectedPool cp(devices(1));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 1u);
    FirmwareModel &model = cp.rig.model(0);

    StreamCapture capture;
    // The driver waits for START's reply while the extra spectra go in: on a loaded machine the
    // ten acquisitions could otherwise be read before the test stores the two more.
    model.holdReply(cmd::START);
    cp.pool.startBatchMeasurement(&cp.callback, 100000, 10, 1, 0); // 10 acquisitions of 100 ms
    ASSERT_TRUE(model.waitForCommand(cmd::START, 1, WAIT_LIMIT));
    model.storeSpectra(2); // two more than asked for, read with the others
    model.releaseHeldReply();
    ASSERT_TRUE(cp.callback.waitFor([](const Recorded &r) { return r.batches.size() == 1; }));
    cp.pool.stopMeasurement();

    const Recorded r = cp.callback.recorded();
    ASSERT_EQ(r.batches.size(), 1u);
    EXPECT_EQ(r.batches[0].spectra.size(), 10u);
    EXPECT_EQ(model.snapshot().spectraHandedOut, 12u);
    EXPECT_EQ(model.commandsWithCode(cmd::START).at(0).parameter(), 10u);
    EXPECT_EQ(linesStartingWith(capture.outLines(), "[STP] Truncated spectra to 10 measurements").size(), 1u)
        << capture.out();
}

TEST(StelvoProtocolBatch, StopDuringABatchStillHandsOverWhatWasCollected)
{
    ConnectedPool cp(devices(2));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 2u);

    StreamCapture capture;
    cp.pool.startBatchMeasurement(&cp.callback, 100000, 100, 1, 0); // 10 s of acquisitions
    for (size_t i = 0; i < cp.rig.size(); ++i)
        ASSERT_TRUE(cp.rig.model(i).waitFor([](const DeviceSnapshot &s) { return s.spectraHandedOut >= 3; }, WAIT_LIMIT));
    EXPECT_TRUE(cp.callback.recorded().batches.empty());
    cp.pool.stopMeasurement();

    const Recorded r = cp.callback.recorded();
    ASSERT_EQ(r.batches.size(), 2u) << "the stop returns after every batch was handed over";
    for (size_t i = 0; i < cp.rig.size(); ++i) {
        FirmwareModel &model = cp.rig.model(i);
        const BatchDelivery *batch = r.batchFor(model.config().serial);
        ASSERT_NE(batch, nullptr);
        const DeviceSnapshot s = model.snapshot();
        // Everything read from the device is handed over.
        EXPECT_EQ(batch->spectra.size(), s.spectraHandedOut);
        EXPECT_GE(batch->spectra.size(), 3u);
        EXPECT_LT(batch->spectra.size(), 100u);
        // The batch reads the device once more after its stop: an acquisition that completed
        // between the last read and the stop is handed over too, none stays behind.
        EXPECT_EQ(s.storedSpectra, 0u);
        EXPECT_EQ(s.state, state::IDLE);
    }
    EXPECT_EQ(countContaining(capture.errLines(), "Exception"), 0u) << capture.err();
}

// 1 s x 2200 acquisitions: the window's milliseconds overflow 32 bits. A wrapped (negative)
// window would end the collection at once and hand over a near-empty batch within seconds.
TEST(StelvoProtocolBatch, CollectionWindowBeyondThirtyTwoBitsKeepsCollecting)
{
    static_assert(1000000LL * 2200 > INT_MAX, "the product must overflow a 32-bit int");
    ConnectedPool cp(devices(1));
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 1u);
    FirmwareModel &model = cp.rig.model(0);

    StreamCapture capture;
    cp.pool.startBatchMeasurement(&cp.callback, 1000000, 2200, 1, 0);
    ASSERT_TRUE(model.waitFor([](const DeviceSnapshot &s) { return s.spectraHandedOut >= 3; }, WAIT_LIMIT));
    EXPECT_TRUE(cp.callback.recorded().batches.empty()) << "collection ended before its window";
    cp.pool.stopMeasurement();

    const Recorded r = cp.callback.recorded();
    ASSERT_EQ(r.batches.size(), 1u);
    EXPECT_EQ(r.batches[0].spectra.size(), model.snapshot().spectraHandedOut);
    EXPECT_EQ(model.commandsWithCode(cmd::START).at(0).parameter(), 2200u);
}

TEST(StelvoProtocolBatch, ASerialThatIsNotANumberFailsBeforeAnyThreadStarts)
{
    ConnectedPool cp({device("3001", 180.0, 400.0), device("SN-7", 400.0, 650.0)});
    ASSERT_EQ(cp.pool.getConnectedDeviceCount(), 2u);

    StreamCapture capture;
    EXPECT_THROW(cp.pool.startBatchMeasurement(&cp.callback, 1000, 1, 1, 0), std::invalid_argument);
    cp.pool.stopMeasurement();
    EXPECT_TRUE(linesStartingWith(capture.errLines(), "The current device number").empty());
    for (size_t i = 0; i < cp.rig.size(); ++i)
        EXPECT_EQ(cp.rig.model(i).commandCount(cmd::START), 0u);
    EXPECT_TRUE(cp.callback.recorded().batches.empty());
}
