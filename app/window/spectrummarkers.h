#pragma once

#include "peakfinder.h"

#include <QList>

#include <vector>

class QwtPlot;

namespace oradel::window {

// Marks the matched lines of a spectrum on its plot: a symbol at each matched peak and the
// element's symbol above it.
class SpectrumMarkers
{
public:
    // Attaches one marker per matched peak (unmatched peaks get none) and replots; returns how
    // many were attached. Markers are plot items: the plot deletes them with itself.
    // Each marker sits on the drawn curve: at its highest point within half the peak's width of
    // the found wavelength (the peak finder reports the height of its smoothed spectrum).
    static int attach(QwtPlot *plot, const QList<PeakFinder::PeakInfo> &peaks,
                      const std::vector<double> &curveWavelengths, const std::vector<double> &curveIntensities);

    // The height the marker of a peak is drawn at; the peak's own intensity when the curve has
    // no point within reach.
    static double markerHeight(const PeakFinder::PeakInfo &peak, const std::vector<double> &curveWavelengths,
                               const std::vector<double> &curveIntensities);
};

} // namespace oradel::window
