#pragma once

#include <algorithm>
#include <vector>

// The spectrum as the plasma analysis reads it: finite points with strictly ascending
// wavelengths, and its noise.
namespace oradel::analysis {

struct Spectrum
{
    std::vector<double> x;
    std::vector<double> y;

    int lowerIndex(double value) const
    {
        return int(std::lower_bound(x.begin(), x.end(), value) - x.begin());
    }
    int upperIndex(double value) const
    {
        return int(std::upper_bound(x.begin(), x.end(), value) - x.begin());
    }
};

// The equally long leading parts of both arrays, without points that are not finite or do not
// continue the ascending wavelengths.
Spectrum sanitized(const std::vector<double> &wavelengths, const std::vector<double> &intensities);
double median(std::vector<double> values);
// Noise of the spectrum from its point-to-point differences, which the smooth continuum and
// the few lines hardly touch: the median absolute deviation, scaled to a standard deviation.
double noiseSigma(const std::vector<double> &y);

} // namespace oradel::analysis
