#include "spectrummarkers.h"

#include <qwt_plot.h>
#include <qwt_plot_marker.h>
#include <qwt_symbol.h>
#include <qwt_text.h>

#include <cmath>

int SpectrumMarkers::attach(QwtPlot *plot, const QList<PeakFinder::PeakInfo> &peaks)
{
    if (!plot)
        return 0;
    int attached = 0;
    for (const PeakFinder::PeakInfo &peak : peaks) {
        if (!peak.matched || !std::isfinite(peak.wavelength) || !std::isfinite(peak.intensity))
            continue;
        auto *marker = new QwtPlotMarker(QString("%1 %2 nm").arg(peak.element).arg(peak.targetWavelength, 0, 'f', 2));
        marker->setValue(peak.wavelength, peak.intensity);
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
