#pragma once

#include "peakfinder.h"

#include <QList>

class QwtPlot;

// Marks the matched lines of a spectrum on its plot: a symbol at each matched peak and the
// element's symbol above it.
class SpectrumMarkers
{
public:
    // Attaches one marker per matched peak (unmatched peaks get none) and replots; returns how
    // many were attached. Markers are plot items: the plot deletes them with itself.
    static int attach(QwtPlot *plot, const QList<PeakFinder::PeakInfo> &peaks);
};
