// The plot's interval arithmetic: fitting the intensity axis, zooming, pinching, resetting.
#include "plotinterval.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace oradel::window;

namespace {

// The margin is five percent of the span on each side: 100..1100 spans 1000, so each end moves by
// 50. A flat spectrum has no span, so five percent of the magnitude is used instead: 400 gives
// 380..420, and -400 gives -420..-380 with lo still below hi. Zero has no magnitude either and
// stays 0..0.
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
    // Both end points count: 100 and 1100 give the margin of 50. Were the 5000 at 600 taken in,
    // the upper end would be 5245.
    const auto inside = fitIntensityWithin(wl, in, {400, 500});
    ASSERT_TRUE(inside.has_value());
    EXPECT_DOUBLE_EQ(inside->lo, 50);
    EXPECT_DOUBLE_EQ(inside->hi, 1150);
    // No point lies between 410 and 490, so there is nothing to fit and no interval comes back, as
    // with empty vectors.
    EXPECT_FALSE(fitIntensityWithin(wl, in, {410, 490}).has_value());
    EXPECT_FALSE(fitIntensityWithin({}, {}, {0, 1000}).has_value());
}

TEST(WavelengthZoom, ButtonsScaleTheHalfWidthAroundTheMiddle)
{
    // The half width 200 becomes 160 around 500; 1.25 makes it 250.
    const Interval in = zoomInterval({300, 700}, 0.8);
    EXPECT_DOUBLE_EQ(in.lo, 340);
    EXPECT_DOUBLE_EQ(in.hi, 660);
    const Interval out = zoomInterval({300, 700}, 1.25);
    EXPECT_DOUBLE_EQ(out.lo, 250);
    EXPECT_DOUBLE_EQ(out.hi, 750);
}

TEST(WavelengthZoom, PinchDividesTheHalfWidthAndKeepsItBetweenOneNanometreAndTenWidths)
{
    // The lower limit wins over the cap: 500..500 has a cap of zero, yet ends up 1 nm either side.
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
    // Wavelengths run 200..219 and only indices 5 to 14 are positive, hence 205..214.
    const Interval r = resetInterval(wl, in);
    EXPECT_EQ(r.lo, 205);
    EXPECT_EQ(r.hi, 214);

    const Interval onePoint = resetInterval({321}, {5});
    EXPECT_EQ(onePoint.lo, 321);
    EXPECT_EQ(onePoint.hi, 321);
    // Without a positive point both ends fall back to the first wavelength.
    const Interval noPositive = resetInterval({200, 201, 202}, {0, -1, 0});
    EXPECT_EQ(noPositive.lo, 200);
    EXPECT_EQ(noPositive.hi, 200);
}

} // namespace
