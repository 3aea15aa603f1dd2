#pragma once

#include <optional>
#include <vector>

// The one interval type of the plot: wavelength and intensity views, shaded ranges and the
// arithmetic of zooming, fitting and resetting them. No widget is needed to compute any of it.
namespace oradel::window {

struct Interval
{
    double lo = 0.0;
    double hi = 0.0;
};

// The intensity axis fitted to values between minIntensity and maxIntensity.
Interval fitIntensity(double minIntensity, double maxIntensity);
// The fit over the points whose wavelength lies within `wavelengths` (bounds included);
// nothing when no point does.
std::optional<Interval> fitIntensityWithin(const std::vector<double> &wavelengths,
                                           const std::vector<double> &intensities, Interval window);
// The interval around the same middle with its half width multiplied by `factor`.
Interval zoomInterval(Interval current, double factor);
// The interval after a pinch with the given last scale factor; nothing when it would be empty.
std::optional<Interval> pinchInterval(Interval current, double lastScaleFactor);
// From the first to the last point with a positive intensity; needs at least one point.
Interval resetInterval(const std::vector<double> &wavelengths, const std::vector<double> &intensities);

} // namespace oradel::window
