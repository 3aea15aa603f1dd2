// The run's rules that need no widget: drive positions, the sweep, the parameters and their
// checks, angle text and angle steps.
#include "runparameters.h"
#include "sweeprules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace oradel::run;

namespace {


// The fraction is cut after 150 has been added, so negative angles go down and not toward zero:
// -0.55 gives 150 - 5.5 = 144.5 and thus 144, where cutting -5.5 first would give 145.
TEST(AngleToPosition, IsTheIntegerPartOfTenTimesTheAnglePlus150)
{
    const struct {
        double angle;
        int position;
    } cases[] = {{-15, 0}, {-0.5, 145}, {0, 150}, {2.5, 175}, {15, 300}, {-0.7, 143}, {-0.55, 144}, {0.79, 157}};
    for (const auto &c : cases)
        EXPECT_EQ(angleToPosition(c.angle), c.position) << c.angle;
}

TEST(AngleToPosition, ThePositionsAngleIsTheAngleForEveryPositionAndTheNextOneBelowBetweenThem)
{
    // Every position of the range must survive the way to an angle and back; a rounding error just
    // below a whole number would lose one position here.
    for (int position = 0; position <= 300; ++position)
        ASSERT_EQ(angleToPosition(positionToAngle(position)), position) << position;
    const struct {
        double angle;
        double driveAngle;
    } cases[] = {{-0.85, -0.9}, {-0.95, -1}, {0.15, 0.1}, {-14.95, -15}, {2.5, 2.5}};
    // Not the nearest angle but the one below: -0.85 gives 141.5, cut to 141, which is -0.9.
    for (const auto &c : cases)
        EXPECT_EQ(positionToAngle(angleToPosition(c.angle)), c.driveAngle) << c.angle;
}

// The next angle is the smaller of current plus step and the end: 0.5 + 0.7 = 1.2 becomes 1. From
// an angle already past the end, as 2 with end 1, it also returns the end.
TEST(Sweep, EndsWhenTheCurrentAngleIsNoLongerBelowTheEndAndClampsTheLastStep)
{
    const struct {
        double current, step, end, next;
        bool endReached;
    } cases[] = {
        {-1, 0.5, 1, -0.5, false},
        {0.5, 0.5, 1, 1, false},
        {0.5, 0.7, 1, 1, false}, // the last step would pass the end: it stops on the end
        {1, 0.5, 1, 1, true},
        {2, 0.5, 1, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.current << " + " << c.step << " -> " << c.end);
        EXPECT_EQ(sweepEndReached(c.current, c.end), c.endReached);
        EXPECT_EQ(nextSweepAngle(c.current, c.step, c.end), c.next);
    }
}

TEST(Sweep, ManySmallStepsLandOnEveryDrivePositionAndEndExactlyOnTheLimit)
{
    // Summing 0.1 a hundred times drifts below the decimal angles; unsnapped, 5.1° would be
    // sent as position 200 instead of 201 and 15° would be missed by a hair.
    const struct {
        double start, step, end;
        // The start is sent too, so there is one position more than steps: 0 to 15 by 0.1 is 150
        // steps and 151 positions.
        int firstPosition, positions, positionStep;
    } cases[] = {
        {0, 0.1, 15, 150, 151, 1},
        {-15, 0.1, 15, 0, 301, 1},
        {-1, 0.5, 1, 140, 5, 5},
        {-15, 0.3, 15, 0, 101, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " step " << c.step);
        double angle = c.start;
        std::vector<int> sent{angleToPosition(angle)};
        // The end is checked before each step, so the end angle itself is still sent. The loop
        // relies on the positive step that each row has.
        while (!sweepEndReached(angle, c.end)) {
            angle = nextSweepAngle(angle, c.step, c.end);
            sent.push_back(angleToPosition(angle));
        }
        // Must stop the test on a wrong count, since the loop below reads sent by index.
        ASSERT_EQ(static_cast<int>(sent.size()), c.positions);
        for (int i = 0; i < c.positions; ++i)
            ASSERT_EQ(sent[i], c.firstPosition + i * c.positionStep) << "angle #" << i;
        // Compared exactly: an angle a hair below the end would make sweepEndReached() ask for one
        // more step.
        EXPECT_EQ(angle, c.end);
    }
}

TEST(AngleText, ShowsSixSignificantDigitsAndReadsBackWithOrWithoutTheDegreeSign)
{
    // Ten additions of 0.1 give slightly less than 1; with six significant digits the text is
    // still "1°".
    double tenSteps = 0;
    for (int i = 0; i < 10; ++i)
        tenSteps += 0.1;
    EXPECT_EQ(formatAngle(0), QString::fromUtf8("0°"));
    EXPECT_EQ(formatAngle(2.5), QString::fromUtf8("2.5°"));
    EXPECT_EQ(formatAngle(-15), QString::fromUtf8("-15°"));
    EXPECT_EQ(formatAngle(tenSteps), QString::fromUtf8("1°"));

    const struct {
        const char *text;
        double value;
    } cases[] = {{"2.5°", 2.5}, {"2.5", 2.5}, {"-15°", -15}, {"abc", 0}, {"", 0}, {"2.5°°", 0}, {" 3 ", 3}};
    // One degree sign and surrounding blanks are accepted. A second sign leaves text that is no
    // number, and such text reads as 0, which the result alone does not tell apart from a real 0.
    for (const auto &c : cases)
        EXPECT_EQ(readAngleText(QString::fromUtf8(c.text)), c.value) << c.text;
}

// The checks run in a fixed order: integration time, count, step, elevation, depression, then
// depression against elevation. The row 0, 0, 20, 20, -20 breaks several rules but reports the
// integration time. An empty message means accepted. The sweep runs from the elevation to the
// depression, hence the last check: 3 and 3 passes, 3 and 2 does not.
TEST(CollectionParameters, FirstFailingCheckGivesItsMessageAndLimitsAreInclusive)
{
    const struct {
        int integration, count;
        double rotation, elevation, depression;
        const char *message;
    } cases[] = {
        {53, 1, 0, 0, 0, ""},
        {53, 1, 15, -15, 15, ""},
        {1, 1, 0, 3, 3, ""},
        {0, 0, 20, 20, -20, "采集参数的积分时间不合法！"},
        {-1, 1, 0, 0, 0, "采集参数的积分时间不合法！"},
        {53, 0, 20, 0, 0, "采集参数的采集次数不合法！"},
        {53, 1, 15.1, 0, 0, "采集参数的步进角度不合法！"},
        {53, 1, -0.1, 0, 0, "采集参数的步进角度不合法！"},
        {53, 1, 0, -15.1, 0, "采集参数的最大仰角不合法！"},
        {53, 1, 0, 15.1, 0, "采集参数的最大仰角不合法！"},
        {53, 1, 0, 0, 15.1, "采集参数的最大俯角不合法！"},
        {53, 1, 0, -1, -15.1, "采集参数的最大俯角不合法！"},
        {53, 1, 0, 3, 2, "采集参数的最大俯角不能小于最大仰角！"},
        {53, 10000, 0, 0, 0, ""},
        {53, 10001, 20, 0, 0, "每个角度的采集次数不能超过10000次！"},
        {53, 999999999, 0, 0, 0, "每个角度的采集次数不能超过10000次！"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(collectionParameterError(c.integration, c.count, c.rotation, c.elevation, c.depression),
                  QString::fromUtf8(c.message))
            << c.integration << " " << c.count << " " << c.rotation << " " << c.elevation << " " << c.depression;
    }
}

// Unreadable text has to be an error of its own here: "abc" as a step reads as 0, and 0 is a step
// that collectionParameterError() accepts.
TEST(CollectionParameters, FieldTextIsReadAndCheckedBeforeARunTakesIt)
{
    const struct {
        const char *count, *step, *elevation, *depression;
        const char *message;
        // The parameters are filled in even when there is an error, for example 10001 collections,
        // so a caller must look at the error before using them.
        int collections;
        double rotation;
    } cases[] = {
        {"3", "0.5°", "-1°", "1", "", 3, 0.5},
        {"10000", "0.1", "0", "0", "", 10000, 0.1},
        {"10001", "0.1", "0", "0", "每个角度的采集次数不能超过10000次！", 10001, 0.1},
        {"999999999", "1", "0", "0", "每个角度的采集次数不能超过10000次！", 999999999, 1},
        {"", "1", "0", "0", "采集参数的采集次数不合法！", 0, 1},
        {"3", "abc", "0", "0", "采集参数的步进角度不合法！", 3, 0},
        {"3", "1", "x", "0", "采集参数的最大仰角不合法！", 3, 1},
        {"3", "1", "0", "°", "采集参数的最大俯角不合法！", 3, 1},
        {"3", "0.05", "0", "1", "采集参数的步进角度小于探针管的最小步距0.1°！", 3, 0.05},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " / " << c.step << " / " << c.elevation << " / " << c.depression);
        // A step of 0.05 lies within the range of 0 to 15 but is only half a drive position, so it
        // gets a message of its own.
        const RunParameterReading r = readRunParameters(53, QString::fromUtf8(c.count), QString::fromUtf8(c.step),
                                                        QString::fromUtf8(c.elevation), QString::fromUtf8(c.depression));
        EXPECT_EQ(r.error, QString::fromUtf8(c.message));
        EXPECT_EQ(r.parameters.integrationTime, 53);
        EXPECT_EQ(r.parameters.collectionsCount, c.collections);
        EXPECT_DOUBLE_EQ(r.parameters.rotationAngle, c.rotation);
    }
}

TEST(AngleStep, SnapsDriftToZeroAndClampsInTheDirectionOfTheStep)
{
    const struct {
        double value, step, low, high;
        double result;
        // Names the limit that stopped the step: 1 the high one, -1 the low one, 0 neither.
        // Landing exactly on a limit is no clamp: 0.1 - 0.1 gives 0 with 0, and only the next step
        // down gives -1.
        int clamped;
    } cases[] = {
        {0.1, -0.1, 0, 15, 0, 0},
        {0, -0.1, 0, 15, 0, -1},
        {14.5, 1, 0, 15, 15, 1},
        {-14.5, -1, -15, 15, -15, -1},
        {14.5, 1, -15, 15, 15, 1},
        {14.5, -1, 0, 15, 13.5, 0},
        {20, -0.1, 0, 15, 19.9, 0}, // only the limit in the step's direction is tested
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " + " << c.step);
        const AngleStep r = stepAngle(c.value, c.step, c.low, c.high);
        EXPECT_DOUBLE_EQ(r.value, c.result);
        EXPECT_EQ(r.clamped, c.clamped);
    }
    // 0.3 - 0.1 - 0.1 - 0.1 leaves about 5.6e-17 without the snap.
    double v = 0.3;
    for (int i = 0; i < 3; ++i)
        v = stepAngle(v, -0.1, 0, 15).value;
    // Exact comparison on purpose: a tiny remainder would not be zero.
    EXPECT_EQ(v, 0.0);
}

// Converting a NaN or a double outside the int range directly is undefined in C++, so these inputs
// need fixed results: NaN gives 0, and values too large or too small give the nearest int limit.
TEST(TruncateToInt, TruncatesTowardZeroAndSaturates)
{
    EXPECT_EQ(truncateToInt(200.7), 200);
    EXPECT_EQ(truncateToInt(899.3), 899);
    EXPECT_EQ(truncateToInt(-1.7), -1);
    EXPECT_EQ(truncateToInt(std::nan("")), 0);
    EXPECT_EQ(truncateToInt(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(truncateToInt(-std::numeric_limits<double>::infinity()), std::numeric_limits<int>::min());
}

} // namespace
