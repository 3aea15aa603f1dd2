#pragma once

#include "acquisitionset.h"
#include "plotinterval.h"

#include <QString>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstddef>

// Where the raw spectra of an acquisition reach their spectrometer's full scale: counts there
// are clipped, so the lines' heights and everything computed from them are too low.
namespace oradel::window {

using oradel::run::kFullScaleCounts;

struct SaturatedSpectrum
{
    QString serial;
    QVector<Interval> ranges; // runs of neighbouring pixels at full scale, in wavelengths
};

// The runs of pixels at or above `fullScale` in a spectrum of n pixels, read through
// wavelength(i) and intensity(i) so that any layout of the points is scanned where it lies. A
// run of one pixel is widened by half the spacing to its neighbours, so it can be seen.
template <typename Wavelength, typename Intensity>
QVector<Interval> saturatedRanges(std::size_t n, Wavelength wavelength, Intensity intensity,
                                                  double fullScale = kFullScaleCounts)
{
    QVector<Interval> ranges;
    for (std::size_t i = 0; i < n;) {
        if (!(intensity(i) >= fullScale)) {
            ++i;
            continue;
        }
        std::size_t last = i;
        while (last + 1 < n && intensity(last + 1) >= fullScale)
            ++last;
        // Half a pixel on either side: the shading covers the pixels, not just their centres.
        const double before = i > 0 ? (wavelength(i) - wavelength(i - 1)) / 2
                                    : (last + 1 < n ? (wavelength(last + 1) - wavelength(last)) / 2 : 0.0);
        const double after = last + 1 < n ? (wavelength(last + 1) - wavelength(last)) / 2 : before;
        ranges.push_back({std::min(wavelength(i), wavelength(last)) - std::fabs(before),
                          std::max(wavelength(i), wavelength(last)) + std::fabs(after)});
        i = last + 1;
    }
    return ranges;
}

// The status strip's warning naming the saturated spectrometers and their ranges; empty when
// none saturated.
QString saturationWarning(const QVector<SaturatedSpectrum> &saturated);

} // namespace oradel::window
