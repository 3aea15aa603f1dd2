// Inputs on which the fuzz targets found a component misbehaving, kept as ordinary tests so
// that every build checks them, sanitizers included.

#include "peakfinder.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// The peak helpers accept any index and answer 0 outside the spectrum (the valley right of
// index -1 starts at the first point); their range tests must not overflow at INT_MAX.
TEST(FuzzRegressions, PeakHelpersAnswerZeroForIndicesOutsideTheSpectrum)
{
    const QVector<float> y{1.0f, 3.0f, 2.0f};
    struct Case
    {
        int index;
        double interpolated;  // interpolateY(y, index, 0.5)
        float valleyRight;    // scanLocalValleyRight(y, index)
    };
    const Case cases[] = {
        {INT_MIN, 0.0, 0.0f}, {-1, 0.0, 1.0f}, {0, 1.0, 2.0f}, {1, 3.0 - 0.5 * (1.0 - 2.0) * 0.25, 2.0f},
        {2, 2.0, 2.0f},       {3, 0.0, 0.0f},  {INT_MAX - 1, 0.0, 0.0f}, {INT_MAX, 0.0, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_DOUBLE_EQ(PeakFinder::interpolateY(y, c.index, 0.5), c.interpolated);
        EXPECT_FLOAT_EQ(PeakFinder::scanLocalValleyRight(y, c.index), c.valleyRight);
    }
}

} // namespace
