/*
 * Reduces a measured spectrum to points whose wavelengths can be binary-searched, and estimates
 * noise through medians, which a few outlying steps barely move.
 */
#include "plasmaspectrum.h"

#include <cmath>

namespace oradel::analysis {

Spectrum sanitized(const std::vector<double> &wavelengths, const std::vector<double> &intensities)
{
    Spectrum s;
    const size_t n = std::min(wavelengths.size(), intensities.size());
    s.x.reserve(n);
    s.y.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(wavelengths[i]) || !std::isfinite(intensities[i]))
            continue;
        // Measured against the last kept point: of 500, 510, 505, 512 only 505 goes.
        if (!s.x.empty() && !(wavelengths[i] > s.x.back()))
            continue;
        s.x.push_back(wavelengths[i]);
        s.y.push_back(intensities[i]);
    }
    return s;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    // For an even count this is the upper middle value: 3 of 1, 2, 3, 4.
    const auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double noiseSigma(const std::vector<double> &y)
{
    if (y.size() < 3)
        return 0.0;
    std::vector<double> differences(y.size() - 1);
    for (size_t i = 0; i + 1 < y.size(); ++i)
        differences[i] = y[i + 1] - y[i];
    const double centre = median(differences);
    for (double &d : differences)
        d = std::fabs(d - centre);
    // Differencing two independent points doubles the variance, hence the root of 2.
    return 1.4826 * median(std::move(differences)) / std::sqrt(2.0);
}

} // namespace oradel::analysis
