// Where the marker of a matched line is drawn: on the curve the operator sees, not at the
// height of the peak finder's smoothed spectrum.
#include "spectrummarkers.h"

#include <qwt_plot.h>
#include <qwt_plot_marker.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace oradel::window;

namespace {

PeakFinder::PeakInfo peakAt(double wavelength, double intensity, double fwhm, bool matched = true)
{
    PeakFinder::PeakInfo peak;
    peak.wavelength = wavelength;
    peak.intensity = intensity;
    peak.fwhm = fwhm;
    peak.element = "Al";
    peak.targetWavelength = wavelength;
    peak.matched = matched;
    return peak;
}

const std::vector<double> kWavelengths{394.0, 394.2, 394.4, 394.6, 394.8, 396.2};
const std::vector<double> kIntensities{100.0, 900.0, 2400.0, 1100.0, 150.0, 50.0};

TEST(SpectrumMarkers, MarkerSitsOnTheCurveNearTheFoundWavelength)
{
    struct Case
    {
        const char *name;
        PeakFinder::PeakInfo peak;
        double height;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"highest point within half the width", peakAt(394.38, 1500.0, 0.5), 2400.0},
        {"only the points within reach count", peakAt(394.78, 300.0, 0.1), 150.0},
        {"no point within reach keeps the peak's height", peakAt(395.5, 77.0, 0.2), 77.0},
        {"no usable width takes the nearest point", peakAt(396.1, 40.0, nan), 50.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(SpectrumMarkers::markerHeight(c.peak, kWavelengths, kIntensities), c.height);
    }
    EXPECT_DOUBLE_EQ(SpectrumMarkers::markerHeight(peakAt(394.4, 5.0, 0.5), {}, {}), 5.0);
}

TEST(SpectrumMarkers, OnlyMatchedPeaksAreMarked)
{
    QwtPlot plot;
    const QList<PeakFinder::PeakInfo> peaks{peakAt(394.38, 1500.0, 0.5), peakAt(396.2, 40.0, 0.3, false)};
    EXPECT_EQ(SpectrumMarkers::attach(&plot, peaks, kWavelengths, kIntensities), 1);
    const QwtPlotItemList markers = plot.itemList(QwtPlotItem::Rtti_PlotMarker);
    ASSERT_EQ(markers.size(), 1);
    const auto *marker = static_cast<const QwtPlotMarker *>(markers.first());
    EXPECT_DOUBLE_EQ(marker->xValue(), 394.38);
    EXPECT_DOUBLE_EQ(marker->yValue(), 2400.0);
    EXPECT_EQ(marker->label().text(), "Al");
}

} // namespace
