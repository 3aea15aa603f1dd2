// The acquisition set without a window: which device delivered, when a set is complete, the
// record stored with the result, the silent devices and the driver's start ticket.
#include "acquisitionset.h"

#include <gtest/gtest.h>

#include <limits>

using namespace oradel::run;
using namespace oradel::storage;

namespace {

// Returns n values that rise by one, so a test can work out any point from its index: ramp(5, 100)
// gives 100, 101, 102, 103, 104.
QVector<float> ramp(int n, float from)
{
    QVector<float> values;
    for (int i = 0; i < n; ++i)
        values << from + static_cast<float>(i);
    return values;
}

QStringList list(std::initializer_list<const char *> items)
{
    QStringList out;
    for (const char *item : items)
        out << QString::fromUtf8(item);
    return out;
}

// Each row feeds spectra in the given arrival order, then compares what add(), silentDevices(),
// record() and spectrumMapList() report. Arrival order differs from detection order in the first
// two rows, so a result sorted by arrival would fail.
TEST(AcquisitionSet, CompletesOnceEveryDeviceDeliveredAndRecordsThemInDetectionOrder)
{
    const struct {
        const char *scenario;
        QStringList devices;
        QStringList deliveries;     // serials in the order their spectra arrive
        int completesAt;            // index of the delivery that completes the set; -1: none
        QStringList recordSerials;  // who delivered, in detection order
        // After the completing delivery the set already counts for the next acquisition, so a
        // complete row lists every device here. An incomplete row lists just those that have not
        // delivered.
        QStringList silent;
        // Keys come out in ascending order. AB-1, AB-2 and C_3 get -1, -2 and -3 by their place in
        // the device list, so they are read back as -3, -2, -1.
        std::vector<int> keys;      // the keys of the handed-on set
    } cases[] = {
        {"numeric serials answer in reverse", list({"1001", "1002"}), list({"1002", "1001"}), 1,
         list({"1001", "1002"}), list({"1001", "1002"}), {1001, 1002}},
        {"serials with letters keep distinct keys", list({"AB-1", "AB-2", "C_3"}), list({"C_3", "AB-1", "AB-2"}), 2,
         list({"AB-1", "AB-2", "C_3"}), list({"AB-1", "AB-2", "C_3"}), {-3, -2, -1}},
        {"one device silent", list({"1001", "1002"}), list({"1002"}), -1, list({"1002"}), list({"1001"}), {}},
        {"a single device", list({"7"}), list({"7"}), 0, list({"7"}), list({"7"}), {7}},
        {"no device delivered", list({"A", "B"}), {}, -1, {}, list({"A", "B"}), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        AcquisitionSet set;
        set.setDevices(c.devices);
        set.begin();
        int completedAt = -1;
        for (int i = 0; i < c.deliveries.size(); ++i) {
            // The wavelengths start 10 higher with each delivery, which marks whose spectrum is
            // whose; the intensities are the same for all devices.
            if (set.add(c.deliveries[i], ramp(5, 300.0f + 10 * i), ramp(5, 100.0f)))
                completedAt = i;
        }
        EXPECT_EQ(completedAt, c.completesAt);
        EXPECT_EQ(set.silentDevices(), c.silent);
        // record() is called for incomplete sets as well: it then holds the devices that did
        // deliver.
        const AcquisitionRecord record = set.record(145, 53, true);
        EXPECT_EQ(record.serials, c.recordSerials);
        // Position 150 is angle 0 and one position is 0.1°, so 145 gives (145 - 150) / 10 = -0.5.
        EXPECT_EQ(record.angle, -0.5);
        EXPECT_EQ(record.position, 145);
        EXPECT_EQ(record.integrationTime, 53);
        EXPECT_LE(record.startedAt, record.finishedAt);
        // Must stop the test on a mismatch, because the loop below indexes recordSerials with the
        // same counter.
        ASSERT_EQ(static_cast<int>(record.rawSpectra.size()), c.recordSerials.size());
        for (size_t i = 0; i < record.rawSpectra.size(); ++i) {
            EXPECT_EQ(record.rawSpectra[i].serial, c.recordSerials[static_cast<int>(i)]);
            // Finds which delivery brought this serial. In the first row 1001 is recorded first
            // but arrived second, at index 1, so its wavelengths must start at 310.
            const int delivery = c.deliveries.indexOf(record.rawSpectra[i].serial);
            EXPECT_EQ(record.rawSpectra[i].wavelengths.front(), 300.0 + 10 * delivery);
        }
        // An incomplete set hands nothing on to the averaging, so the key checks below apply to
        // complete sets alone.
        if (c.completesAt < 0) {
            EXPECT_TRUE(set.spectrumMapList().empty());
            continue;
        }
        ASSERT_EQ(set.spectrumMapList().size(), 1u);
        std::vector<int> keys;
        for (const auto &entry : set.spectrumMapList().front())
            keys.push_back(entry.first);
        EXPECT_EQ(keys, c.keys);
        // The averaging gets each device's points unchanged.
        const auto raw = AcquisitionSet::toRawSpectra(set.spectrumMapList());
        ASSERT_EQ(raw.size(), 1u);
        for (const auto &[key, points] : raw.front()) {
            ASSERT_EQ(points.size(), 5u) << key;
            // The fifth intensity of ramp(5, 100) is 100 + 4 = 104.
            EXPECT_EQ(points[4].second, 104.0) << key;
        }
    }
}

// begin() and discard() must both clear the spectra and the count of deliveries; otherwise one
// result could mix spectra of two acquisitions.
TEST(AcquisitionSet, EachAcquisitionStartsAfreshAndADiscardedOneLeavesNothing)
{
    AcquisitionSet set;
    set.setDevices(list({"1001", "1002"}));
    // The first acquisition failed after one device delivered: the next set must not be
    // completed by its first spectrum.
    set.begin();
    EXPECT_FALSE(set.add("1001", ramp(4, 200), ramp(4, 1)));
    set.begin();
    EXPECT_FALSE(set.add("1002", ramp(4, 200), ramp(4, 1)));
    // 1001 delivered to the first acquisition, which no longer counts, so it is silent in this
    // one.
    EXPECT_EQ(set.silentDevices(), list({"1001"}));
    // A device without a spectrum in the current acquisition gives a null pointer, so callers have
    // to check before reading.
    EXPECT_EQ(set.spectrumOf("1001"), nullptr);
    EXPECT_TRUE(set.add("1001", ramp(4, 200), ramp(4, 1)));
    ASSERT_EQ(set.spectrumMapList().size(), 1u);

    // The ticket is set just before the discard to show that discard() clears it along with the
    // spectra.
    set.setStartTicket(7);
    set.discard();
    EXPECT_TRUE(set.spectrumMapList().empty());
    EXPECT_EQ(set.spectrumOf("1002"), nullptr);
    EXPECT_FALSE(set.takeStartTicket(7)) << "a refusal of a discarded start ends nothing";
    // After a discard the count starts from zero too.
    EXPECT_FALSE(set.add("1002", ramp(4, 200), ramp(4, 1)));
}

TEST(AcquisitionSet, ShortIntensityListsAreCutAndRawCopiesAreKeptOnlyWhenAsked)
{
    AcquisitionSet set;
    set.setDevices(list({"S1"}));
    set.begin();
    // Six wavelengths meet four intensities: only the four pairs are kept, the last being 500 + 3
    // = 503 with 10 + 3 = 13. The short list still counts as a delivery and completes the set.
    ASSERT_TRUE(set.add("S1", ramp(6, 500), ramp(4, 10)));
    const std::vector<SampleSpectrum> *points = set.spectrumOf("S1");
    ASSERT_NE(points, nullptr);
    ASSERT_EQ(points->size(), 4u);
    EXPECT_EQ(points->back().wavelength, 503.0);
    EXPECT_EQ(points->back().intensity, 13.0);

    // record() does not use up the spectra: it is called again below on the same set. The flag
    // decides about the raw copies only; the serials are recorded either way.
    EXPECT_EQ(set.record(150, 53, true).rawSpectra.size(), 1u);
    const AcquisitionRecord withoutCopies = set.record(150, 53, false);
    EXPECT_TRUE(withoutCopies.rawSpectra.empty());
    EXPECT_EQ(withoutCopies.serials, list({"S1"}));
    EXPECT_FALSE(withoutCopies.storeRawSpectra);
}

TEST(AcquisitionSet, ASpectrumThatReachesFullScaleAnywhereIsRecordedAsSaturated)
{
    AcquisitionSet set;
    // The detection order C, A, B differs from both the alphabet and the arrival order B, A, C
    // used below, so the expected lists can come from detection order alone.
    set.setDevices(list({"C", "A", "B"}));
    const struct {
        const char *scenario;
        // Full scale is 65535 and the test is "at least": 70000 counts too, while 65534.9, which a
        // float still tells apart from 65535, does not.
        float peakA, peakB, peakC; // the highest count of each device's spectrum
        QStringList saturated;     // in detection order
    } cases[] = {
        {"none reaches full scale", 65534.0f, 100.0f, 65534.9f, {}},
        {"one at full scale exactly", 65535.0f, 100.0f, 10.0f, list({"A"})},
        {"two, listed in detection order", 70000.0f, 100.0f, 65535.0f, list({"C", "A"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        // The set is shared by all rows, so begin() must also drop the saturated devices of the
        // row before.
        set.begin();
        // The peak in the middle of the spectrum: any pixel counts, not only the ends.
        const auto spectrum = [](float peak) { return QVector<float>{5.0f, 7.0f, peak, 6.0f}; };
        set.add("B", ramp(4, 600), spectrum(c.peakB));
        set.add("A", ramp(4, 400), spectrum(c.peakA));
        ASSERT_TRUE(set.add("C", ramp(4, 200), spectrum(c.peakC)));
        EXPECT_EQ(set.saturatedDevices(), c.saturated);
        // Recorded whether or not the raw copies are kept.
        EXPECT_EQ(set.record(150, 53, false).saturatedSerials, c.saturated);
        EXPECT_EQ(set.record(150, 53, true).saturatedSerials, c.saturated);
    }
}

// The angle is compared exactly, so it has to be the double nearest the decimal: -7 / 10.0 equals
// -0.7, while -7 * 0.1 does not. No devices or spectra are needed for this part of the record.
TEST(AcquisitionSet, TheStoredAngleIsTheOneTheDriveWasSentTo)
{
    AcquisitionSet set;
    const struct {
        int position;
        double angle;
    } cases[] = {{0, -15}, {141, -0.9}, {143, -0.7}, {150, 0}, {175, 2.5}, {300, 15}};
    for (const auto &c : cases) {
        const AcquisitionRecord record = set.record(c.position, 53, false);
        EXPECT_EQ(record.position, c.position);
        EXPECT_EQ(record.angle, c.angle) << c.position;
    }
}

TEST(AcquisitionSet, TheStartTicketMatchesOnlyTheAcquisitionUnderWayAndOnlyOnce)
{
    AcquisitionSet set;
    EXPECT_FALSE(set.takeStartTicket(1)) << "no start under way";
    set.setStartTicket(3);
    // A ticket that does not match must leave the stored one in place, as the next line still
    // takes 3.
    EXPECT_FALSE(set.takeStartTicket(2)) << "an earlier start's refusal";
    EXPECT_TRUE(set.takeStartTicket(3));
    EXPECT_FALSE(set.takeStartTicket(3)) << "used up";
}

// A serial that is the plain text of a number gets that number as its key. Others get minus their
// place in the list counted from one: "0012" would collide with "12" as a number, so it gets -1,
// and "X", third, gets -3. An unlisted serial gets the lowest int, far from any place in the list.
TEST(AcquisitionSet, KeysFollowTheSerialsText)
{
    AcquisitionSet set;
    set.setDevices(list({"0012", "12", "X"}));
    const struct {
        const char *serial;
        int key;
    } cases[] = {{"12", 12}, {"0012", -1}, {"X", -3}, {"unknown", std::numeric_limits<int>::min()}};
    for (const auto &c : cases)
        EXPECT_EQ(set.spectrumKey(QString::fromUtf8(c.serial)), c.key) << c.serial;
}

} // namespace
