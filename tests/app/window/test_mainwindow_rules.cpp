// The window's rules that need no widget: drive positions, the sweep, parameter checks,
// angle steps and the plot's interval arithmetic.
#include "mainwindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace oradel::window;

namespace {

TEST(AngleToPosition, IsTheIntegerPartOfTenTimesTheAnglePlus150)
{
    const struct {
        double angle;
        int position;
    } cases[] = {{-15, 0}, {-0.5, 145}, {0, 150}, {2.5, 175}, {15, 300}, {-0.7, 143}, {-0.55, 144}, {0.79, 157}};
    for (const auto &c : cases)
        EXPECT_EQ(angleToPosition(c.angle), c.position) << c.angle;
}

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
        while (!sweepEndReached(angle, c.end)) {
            angle = nextSweepAngle(angle, c.step, c.end);
            sent.push_back(angleToPosition(angle));
        }
        ASSERT_EQ(static_cast<int>(sent.size()), c.positions);
        for (int i = 0; i < c.positions; ++i)
            ASSERT_EQ(sent[i], c.firstPosition + i * c.positionStep) << "angle #" << i;
        EXPECT_EQ(angle, c.end);
    }
}

TEST(AngleText, ShowsSixSignificantDigitsAndReadsBackWithOrWithoutTheDegreeSign)
{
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
    for (const auto &c : cases)
        EXPECT_EQ(readAngleText(QString::fromUtf8(c.text)), c.value) << c.text;
}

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
    };
    for (const auto &c : cases) {
        EXPECT_EQ(collectionParameterError(c.integration, c.count, c.rotation, c.elevation, c.depression),
                  QString::fromUtf8(c.message))
            << c.integration << " " << c.count << " " << c.rotation << " " << c.elevation << " " << c.depression;
    }
}

TEST(AngleStep, SnapsDriftToZeroAndClampsInTheDirectionOfTheStep)
{
    const struct {
        double value, step, low, high;
        double result;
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
    EXPECT_EQ(v, 0.0);
}

TEST(TruncateToInt, TruncatesTowardZeroAndSaturates)
{
    EXPECT_EQ(truncateToInt(200.7), 200);
    EXPECT_EQ(truncateToInt(899.3), 899);
    EXPECT_EQ(truncateToInt(-1.7), -1);
    EXPECT_EQ(truncateToInt(std::nan("")), 0);
    EXPECT_EQ(truncateToInt(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(truncateToInt(-std::numeric_limits<double>::infinity()), std::numeric_limits<int>::min());
}

TEST(IntensityFit, AddsFivePercentOrScalesAFlatSpectrum)
{
    const struct {
        double min, max, lo, hi;
    } cases[] = {{100, 1100, 50, 1150}, {400, 400, 380, 420}, {-400, -400, -420, -380}, {0, 0, 0, 0}};
    for (const auto &c : cases) {
        const Interval fit = fitIntensity(c.min, c.max);
        EXPECT_DOUBLE_EQ(fit.lo, c.lo) << c.min << ".." << c.max;
        EXPECT_DOUBLE_EQ(fit.hi, c.hi) << c.min << ".." << c.max;
    }
}

TEST(IntensityFit, UsesOnlyPointsWithinTheWindowBoundsIncluded)
{
    const std::vector<double> wl{300, 400, 500, 600};
    const std::vector<double> in{1000, 100, 1100, 5000};
    const auto inside = fitIntensityWithin(wl, in, {400, 500});
    ASSERT_TRUE(inside.has_value());
    EXPECT_DOUBLE_EQ(inside->lo, 50);
    EXPECT_DOUBLE_EQ(inside->hi, 1150);
    EXPECT_FALSE(fitIntensityWithin(wl, in, {410, 490}).has_value());
    EXPECT_FALSE(fitIntensityWithin({}, {}, {0, 1000}).has_value());
}

TEST(WavelengthZoom, ButtonsScaleTheHalfWidthAroundTheMiddle)
{
    const Interval in = zoomInterval({300, 700}, 0.8);
    EXPECT_DOUBLE_EQ(in.lo, 340);
    EXPECT_DOUBLE_EQ(in.hi, 660);
    const Interval out = zoomInterval({300, 700}, 1.25);
    EXPECT_DOUBLE_EQ(out.lo, 250);
    EXPECT_DOUBLE_EQ(out.hi, 750);
}

TEST(WavelengthZoom, PinchDividesTheHalfWidthAndKeepsItBetweenOneNanometreAndTenWidths)
{
    const struct {
        Interval current;
        double scale;
        double lo, hi;
    } cases[] = {
        {{300, 700}, 2, 400, 600},
        {{500, 501.5}, 2, 499.75, 501.75},
        {{300, 700}, 0, 300, 700},      // a scale of 0 or less counts as 1
        {{300, 700}, -3, 300, 700},
        {{300, 700}, 0.001, -3500, 4500}, // half width capped at 10 × 400
        {{500, 500}, 2, 499, 501},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.current.lo << ".." << c.current.hi << " / " << c.scale);
        const auto next = pinchInterval(c.current, c.scale);
        ASSERT_TRUE(next.has_value());
        EXPECT_DOUBLE_EQ(next->lo, c.lo);
        EXPECT_DOUBLE_EQ(next->hi, c.hi);
    }
    // Where ±1 nm is below the resolution of the numbers the interval would be empty.
    EXPECT_FALSE(pinchInterval({1e17, 1e17}, 2).has_value());
    EXPECT_FALSE(pinchInterval({std::nan(""), 700}, 2).has_value());
}

TEST(WavelengthReset, RunsFromTheFirstToTheLastPositivePoint)
{
    std::vector<double> wl;
    std::vector<double> in;
    for (int i = 0; i < 20; ++i) {
        wl.push_back(200 + i);
        in.push_back(i < 5 || i >= 15 ? 0 : 10 + i);
    }
    const Interval r = resetInterval(wl, in);
    EXPECT_EQ(r.lo, 205);
    EXPECT_EQ(r.hi, 214);

    const Interval onePoint = resetInterval({321}, {5});
    EXPECT_EQ(onePoint.lo, 321);
    EXPECT_EQ(onePoint.hi, 321);
    const Interval noPositive = resetInterval({200, 201, 202}, {0, -1, 0});
    EXPECT_EQ(noPositive.lo, 200);
    EXPECT_EQ(noPositive.hi, 200);
}

} // namespace
