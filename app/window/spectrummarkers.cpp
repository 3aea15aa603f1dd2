/*
 * Puts a labelled diamond on the drawn curve for each matched peak with a finite position and
 * intensity. The height is looked up on the curve for each peak, and the plot is redrawn once
 * after the last marker. Nothing is kept between calls, so markers from an earlier call stay until
 * they are detached.
 */
#include "spectrummarkers.h"

#include <qwt_plot.h>
#include <qwt_plot_marker.h>
#include <qwt_symbol.h>
#include <qwt_text.h>

#include <algorithm>
#include <cmath>

namespace oradel::window {

double SpectrumMarkers::markerHeight(const PeakFinder::PeakInfo &peak, const std::vector<double> &curveWavelengths,
                                     const std::vector<double> &curveIntensities)
{
    // Half the width on either side, or zero when the width is unusable. A peak at 396.15 nm with
    // width 0.10 takes in points at 396.12 (900) and 396.17 (950) and gives 950, even if its own
    // intensity is 1000.
    const double reach = std::isfinite(peak.fwhm) && peak.fwhm > 0 ? peak.fwhm / 2 : 0.0;
    const size_t points = std::min(curveWavelengths.size(), curveIntensities.size());
    double height = peak.intensity;
    bool found = false;
    for (size_t i = 0; i < points; ++i) {
        if (std::fabs(curveWavelengths[i] - peak.wavelength) > reach || !std::isfinite(curveIntensities[i]))
            continue;
        if (!found || curveIntensities[i] > height)
            height = curveIntensities[i];
        found = true;
    }
    // Without any point within the width, the nearest point of the curve.
    if (!found && reach == 0.0 && points > 0) {
        // Reached only with a zero reach: a peak with a usable width but no point inside it keeps
        // its own intensity. Of two equally near points the earlier one wins.
        size_t nearest = 0;
        for (size_t i = 1; i < points; ++i)
            if (std::fabs(curveWavelengths[i] - peak.wavelength) < std::fabs(curveWavelengths[nearest] - peak.wavelength))
                nearest = i;
        if (std::isfinite(curveIntensities[nearest]))
            height = curveIntensities[nearest];
    }
    return height;
}

int SpectrumMarkers::attach(QwtPlot *plot, const QList<PeakFinder::PeakInfo> &peaks,
                            const std::vector<double> &curveWavelengths, const std::vector<double> &curveIntensities)
{
    if (!plot)
        return 0;
    int attached = 0;
    for (const PeakFinder::PeakInfo &peak : peaks) {
        if (!peak.matched || !std::isfinite(peak.wavelength) || !std::isfinite(peak.intensity))
            continue;
        // The title carries the target wavelength, while the marker sits at the found one.
        auto *marker = new QwtPlotMarker(QString("%1 %2 nm").arg(peak.element).arg(peak.targetWavelength, 0, 'f', 2));
        marker->setValue(peak.wavelength, markerHeight(peak, curveWavelengths, curveIntensities));
        marker->setSymbol(new QwtSymbol(QwtSymbol::Diamond, QBrush(QColor(0, 90, 200)), QPen(QColor(0, 90, 200)),
                                        QSize(9, 9)));
        QwtText label(peak.element);
        label.setColor(QColor(0, 90, 200));
        QFont font = label.font();
        font.setBold(true);
        label.setFont(font);
        marker->setLabel(label);
        marker->setLabelAlignment(Qt::AlignTop | Qt::AlignHCenter);
        marker->setSpacing(6);
        marker->attach(plot);
        ++attached;
    }
    if (attached > 0)
        plot->replot();
    return attached;
}

} // namespace oradel::window
