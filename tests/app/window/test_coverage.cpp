// What the spectrometers at hand cover against those the rig is known to have: the missing
// ones, the gaps they leave, where the curve breaks and the ranges read from calibration files.
#include "coverage.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace oradel::window;

namespace {

void expectRanges(const QVector<Interval> &actual, const QVector<Interval> &expected)
{
    ASSERT_EQ(actual.size(), expected.size()) << rangesText(actual).toStdString();
    for (int i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].lo, expected[i].lo, 1e-9) << i;
        EXPECT_NEAR(actual[i].hi, expected[i].hi, 1e-9) << i;
    }
}

TEST(Coverage, MissingSpectrometersAndTheGapsTheyLeave)
{
    const Interval blue{180, 420}, green{400, 650}, red{630, 900};
    const SpectrometerRanges rig{{"2411001", blue}, {"2411002", green}, {"2411003", red}};
    const struct {
        const char *name;
        SpectrometerRanges expected, present;
        QStringList missing;
        int expectedCount;
        QVector<Interval> covered, gaps;
    } cases[] = {
        {"all present", rig, rig, {}, 3, {{180, 900}}, {}},
        {"the middle one missing", rig, {{"2411001", blue}, {"2411003", red}}, {"2411002"}, 3,
         {{180, 420}, {630, 900}}, {{420, 630}}},
        {"the last one missing", rig, {{"2411001", blue}, {"2411002", green}}, {"2411003"}, 3, {{180, 650}},
         {{650, 900}}},
        {"none present", rig, {}, {"2411001", "2411002", "2411003"}, 3, {}, {{180, 900}}},
        // Nothing expected there, yet nothing covers it either: the curve must not bridge it.
        {"a hole between two present ones", {}, {{"2411001", blue}, {"2411003", red}}, {}, 2,
         {{180, 420}, {630, 900}}, {{420, 630}}},
        // A newcomer counts as expected while it is here.
        {"one more than expected", {{"2411001", blue}}, {{"2411001", blue}, {"2411009", red}}, {}, 2,
         {{180, 420}, {630, 900}}, {{420, 630}}},
        // A missing spectrometer whose range is unknown is still missing, but leaves no known gap.
        {"missing without a known range", {{"2411001", blue}, {"2411002", std::nullopt}}, {{"2411001", blue}},
         {"2411002"}, 2, {{180, 420}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Coverage coverage = coverageOf(c.expected, c.present);
        EXPECT_EQ(coverage.missing, c.missing);
        EXPECT_EQ(coverage.expected.size(), c.expectedCount);
        EXPECT_EQ(coverage.present, static_cast<int>(c.present.size()));
        expectRanges(coverage.covered, c.covered);
        expectRanges(coverage.gaps, c.gaps);
    }
}

TEST(Coverage, ATableCoversHalfAPixelBeyondItsEndsSoNeighboursThatAbutLeaveNoGap)
{
    const auto range = tableRange({400.0, 400.5, 401.0, std::nan(""), 401.5});
    ASSERT_TRUE(range.has_value());
    EXPECT_NEAR(range->lo, 399.75, 1e-9);
    EXPECT_NEAR(range->hi, 401.75, 1e-9);
    EXPECT_FALSE(tableRange({}).has_value());
    EXPECT_FALSE(tableRange({std::numeric_limits<double>::infinity()}).has_value());

    // The next device starts one pixel after the last one ends: no gap between them.
    const Coverage abutting = coverageOf({}, {{"a", tableRange({400.0, 400.5, 401.0})},
                                              {"b", tableRange({401.5, 402.0, 402.5})}});
    EXPECT_TRUE(abutting.gaps.isEmpty()) << rangesText(abutting.gaps).toStdString();
}

TEST(Coverage, TheCurveBreaksOnlyWhereTwoNeighboursStraddleAGap)
{
    const QVector<Interval> gaps{{420, 630}};
    const struct {
        const char *name;
        std::vector<double> wavelengths;
        std::vector<int> starts;
        QVector<Interval> pieces;
    } cases[] = {
        {"one gap", {400, 410, 419, 631, 640, 650}, {3}, {{400, 419}, {631, 650}}},
        {"no gap crossed", {400, 410, 419}, {}, {{400, 419}}},
        {"a point in the gap stands alone", {410, 500, 640}, {1, 2}, {{410, 410}, {500, 500}, {640, 640}}},
        {"a non-finite wavelength breaks nothing", {410, std::nan(""), 640}, {}, {{410, 640}}},
        {"no points", {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> starts = pieceStarts(c.wavelengths, gaps);
        EXPECT_EQ(starts, c.starts);
        expectRanges(pieceRanges(c.wavelengths, starts), c.pieces);
    }
    EXPECT_TRUE(pieceStarts({400, 700}, {}).empty());
    EXPECT_EQ(rangesText({{180, 420}, {630, 900}}), QStringLiteral("180.0–420.0、630.0–900.0 nm"));
    EXPECT_TRUE(rangesText({}).isEmpty());
}

TEST(Coverage, CalibrationFilesNameTheirSpectrometersAndRanges)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct {
        const char *file;
        QByteArray content;
    } files[] = {
        {"wavelength_calibrated_2411001.txt", "180.0\n180.5 181.0\r\n181.5\n"},
        {"wavelength_calibrated_2411002.txt", "400.0 oops 401.0\n"},
        {"wavelength_calibrated_.txt", "1 2 3\n"},
        {"instrument_2411001.txt", "0.1\n"},
    };
    for (const auto &f : files) {
        QFile file(dir.filePath(QString::fromLatin1(f.file)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(f.content);
    }
    const SpectrometerRanges ranges = calibrationFileRanges(dir.path());
    ASSERT_EQ(ranges.size(), 2u);
    ASSERT_TRUE(ranges.at("2411001").has_value());
    EXPECT_NEAR(ranges.at("2411001")->lo, 179.75, 1e-9);
    EXPECT_NEAR(ranges.at("2411001")->hi, 181.75, 1e-9);
    // Unreadable values: the spectrometer is still one the rig has, its range unknown.
    EXPECT_FALSE(ranges.at("2411002").has_value());
    EXPECT_TRUE(calibrationFileRanges(dir.filePath("absent")).empty());
}

} // namespace
