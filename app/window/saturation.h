#pragma once

#include "measurementstore.h"

#include <QString>
#include <QVector>

#include <vector>

// Where the raw spectra of an acquisition reach their spectrometer's full scale: counts there
// are clipped, so the lines' heights and everything computed from them are too low.
namespace oradel::window {

// The spectrometers' converter gives 16 bits: 65535 counts is the most a pixel reads (the
// emulated devices clip there too). The driver does not report a full scale of its own.
constexpr double kFullScaleCounts = 65535.0;

struct SaturatedSpectrum
{
    struct Range
    {
        double lo = 0.0;
        double hi = 0.0;
    };
    QString serial;
    QVector<Range> ranges; // runs of neighbouring pixels at full scale, in wavelengths
};

// The spectrometers with at least one pixel at or above `fullScale`, in the order given. A run
// of one pixel is widened by half the spacing to its neighbours, so it can be seen.
QVector<SaturatedSpectrum> findSaturation(const std::vector<AcquisitionRecord::RawSpectrum> &raw,
                                          double fullScale = kFullScaleCounts);
// The status strip's warning naming the saturated spectrometers and their ranges; empty when
// none saturated.
QString saturationWarning(const QVector<SaturatedSpectrum> &saturated);

} // namespace oradel::window
