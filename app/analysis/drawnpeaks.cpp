#include "drawnpeaks.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

struct Measured
{
    std::size_t index = 0;
    double height = 0.0;
    double fwhm = 0.0;
};

// Walks downhill from the maximum until the curve rises again: the valley on that side.
std::size_t valley(const std::vector<double> &y, std::size_t top, int direction)
{
    std::size_t i = top;
    while (direction < 0 ? i > 0 && y[i - 1] <= y[i] : i + 1 < y.size() && y[i + 1] <= y[i])
        i = direction < 0 ? i - 1 : i + 1;
    return i;
}

// The wavelength where the curve crosses `level` between `inside` (above it) and `outside`.
double crossing(const std::vector<double> &x, const std::vector<double> &y, std::size_t inside, std::size_t outside,
                double level)
{
    const double dy = y[inside] - y[outside];
    if (!(dy > 0.0))
        return x[outside];
    return x[outside] + (x[inside] - x[outside]) * (level - y[outside]) / dy;
}

Measured measure(const std::vector<double> &x, const std::vector<double> &y, std::size_t top)
{
    Measured m;
    m.index = top;
    const std::size_t left = valley(y, top, -1);
    const std::size_t right = valley(y, top, +1);
    // The local baseline under the peak: the line through both valleys.
    double baseline = std::min(y[left], y[right]);
    if (right > left && x[right] != x[left])
        baseline = y[left] + (y[right] - y[left]) * (x[top] - x[left]) / (x[right] - x[left]);
    m.height = y[top] - baseline;
    if (!(m.height > 0.0))
        return m;
    const double half = baseline + m.height / 2;
    std::size_t l = top;
    while (l > left && y[l - 1] > half)
        --l;
    std::size_t r = top;
    while (r < right && y[r + 1] > half)
        ++r;
    // On a shoulder the valley itself may stay above half height: the width ends there.
    const double xl = l > left ? crossing(x, y, l, l - 1, half) : x[left];
    const double xr = r < right ? crossing(x, y, r, r + 1, half) : x[right];
    m.fwhm = std::max(0.0, xr - xl);
    return m;
}

} // namespace

namespace oradel::analysis::DrawnPeaks {

QList<PeakFinder::PeakInfo> onDrawnCurve(const QList<PeakFinder::PeakInfo> &peaks,
                                         const std::vector<double> &wavelengths,
                                         const std::vector<double> &intensities, double tolerance)
{
    QList<PeakFinder::PeakInfo> result = peaks;
    const std::size_t n = std::min(wavelengths.size(), intensities.size());
    if (n < 3)
        return result;
    const std::vector<double> x(wavelengths.begin(), wavelengths.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<double> y(intensities.begin(), intensities.begin() + static_cast<std::ptrdiff_t>(n));

    // Which table row holds each drawn maximum, to find targets that share one.
    std::map<std::size_t, int> owner;
    for (int k = 0; k < result.size(); ++k) {
        PeakFinder::PeakInfo &peak = result[k];
        if (!peak.matched || !std::isfinite(peak.targetWavelength))
            continue;
        const double lo = std::min(peak.targetWavelength, peak.wavelength) - tolerance;
        const double hi = std::max(peak.targetWavelength, peak.wavelength) + tolerance;
        const std::size_t first = static_cast<std::size_t>(std::lower_bound(x.begin(), x.end(), lo) - x.begin());
        const std::size_t last = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), hi) - x.begin());
        if (first >= last)
            continue;
        // The drawn local maximum nearest the target line.
        std::size_t best = n;
        for (std::size_t i = std::max<std::size_t>(first, 1); i < std::min(last, n - 1); ++i) {
            if (!(y[i] >= y[i - 1] && y[i] > y[i + 1]))
                continue;
            if (best == n || std::fabs(x[i] - peak.targetWavelength) < std::fabs(x[best] - peak.targetWavelength))
                best = i;
        }
        if (best == n)
            continue;
        const Measured m = measure(x, y, best);
        peak.wavelength = x[best];
        peak.intensity = m.height;
        peak.fwhm = m.fwhm;

        const auto shared = owner.find(best);
        if (shared == owner.end()) {
            owner.emplace(best, k);
            continue;
        }
        // Two targets on one drawn maximum: the farther one is shown as unresolved.
        PeakFinder::PeakInfo &other = result[shared->second];
        const bool thisFarther = std::fabs(peak.targetWavelength - x[best]) > std::fabs(other.targetWavelength - x[best]);
        PeakFinder::PeakInfo &unresolved = thisFarther ? peak : other;
        if (!unresolved.element.endsWith(kUnresolvedSuffix))
            unresolved.element += kUnresolvedSuffix;
        if (!thisFarther)
            shared->second = k;
    }
    return result;
}

} // namespace oradel::analysis::DrawnPeaks
