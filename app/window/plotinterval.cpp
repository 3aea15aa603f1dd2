/*
 * Computes the visible range of a plot axis for fitting, zooming, pinching and resetting. The
 * functions keep no state: each takes the present interval or the curve's points and returns a new
 * interval, which the caller applies. A fit over a wavelength window first finds the lowest and
 * highest intensity inside it and then adds the margin of the plain fit.
 */
#include "plotinterval.h"

#include <algorithm>
#include <utility>

namespace oradel::window {

Interval fitIntensity(double minIntensity, double maxIntensity)
{
    const double span = maxIntensity - minIntensity;
    // A margin of 5 % of the span on both sides: 100 to 300 becomes 90 to 310.
    if (span > 0)
        return {minIntensity - 0.05 * span, maxIntensity + 0.05 * span};
    // Equal values have no span, so the margin comes from the value itself: 200 becomes 190 to
    // 210.
    if (minIntensity > 0)
        return {0.95 * minIntensity, 1.05 * maxIntensity};
    // For negative values the larger factor gives the lower bound: -100 becomes -105 to -95.
    return {1.05 * minIntensity, 0.95 * maxIntensity};
}

std::optional<Interval> fitIntensityWithin(const std::vector<double> &wavelengths,
                                           const std::vector<double> &intensities, Interval window)
{
    const size_t n = std::min(wavelengths.size(), intensities.size());
    std::optional<std::pair<double, double>> range;
    for (size_t i = 0; i < n; ++i) {
        if (wavelengths[i] < window.lo || wavelengths[i] > window.hi)
            continue;
        if (!range)
            range.emplace(intensities[i], intensities[i]);
        range->first = std::min(range->first, intensities[i]);
        range->second = std::max(range->second, intensities[i]);
    }
    if (!range)
        return std::nullopt;
    return fitIntensity(range->first, range->second);
}

Interval zoomInterval(Interval current, double factor)
{
    const double mid = (current.lo + current.hi) / 2;
    const double half = (current.hi - current.lo) / 2 * factor;
    return {mid - half, mid + half};
}

std::optional<Interval> pinchInterval(Interval current, double lastScaleFactor)
{
    // A scale factor of zero or less counts as no zoom, which also avoids the division by zero.
    const double scale = lastScaleFactor <= 0 ? 1.0 : lastScaleFactor;
    const double width = current.hi - current.lo;
    const double mid = (current.lo + current.hi) / 2;
    double half = (width / 2) / scale;
    if (half < 1.0)
        half = 1.0;
    else if (half > 10 * width)
        half = 10 * width;
    const Interval next{mid - half, mid + half};
    // Written as a negation so that NaN bounds are refused too.
    if (!(next.hi > next.lo))
        return std::nullopt;
    return next;
}

Interval resetInterval(const std::vector<double> &wavelengths, const std::vector<double> &intensities)
{
    const size_t n = std::min(wavelengths.size(), intensities.size());
    size_t first = 0;
    for (size_t i = 0; i < n; ++i) {
        if (intensities[i] > 0) {
            first = i;
            break;
        }
    }
    size_t last = 0;
    // Visits n-1 down to 1; index 0 needs no visit because last already starts there.
    for (size_t i = n; i-- > 1;) {
        if (intensities[i] > 0) {
            last = i;
            break;
        }
    }
    return {wavelengths[first], wavelengths[last]};
}

} // namespace oradel::window
