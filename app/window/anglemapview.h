#pragma once

#include "angleprofile.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QwtPlot;
class QwtPlotMagnifier;
class QwtPlotPanner;
class QwtPlotZoomer;

namespace oradel::window {

class SpectrumPlot;

// The wavelength x angle map of one run: each angle's mean spectrum (outliers left out unless
// asked for) as a row of a spectrogram, with the intensity's colour bar. The map zooms and pans
// as the main plot does (drag pans, Shift+drag zooms into a box, the wheel zooms the wavelengths
// about the cursor, a right click goes back one view, Ctrl+right click to the whole map); a
// click shows the spectrum of the angle under the cursor in the plot below it.
class AngleMapView : public QWidget
{
    Q_OBJECT
public:
    explicit AngleMapView(QWidget *parent = nullptr);
    ~AngleMapView() override;

    // The acquisitions to map (nothing: an empty map); the samples are shared, not copied.
    void setSamples(std::shared_ptr<const std::vector<oradel::analysis::ProfileSample>> samples,
                    bool includeOutliers);
    const oradel::analysis::AngleMap &map() const { return m_map; }

    // Shows the mean spectrum of the map's angle nearest `angleDeg`; false without a map.
    bool showAngle(double angleDeg);
    // The angle whose spectrum is shown below the map, if any.
    std::optional<double> shownAngle() const { return m_shownAngle; }

    QwtPlot *mapPlot() const { return m_mapPlot; }
    SpectrumPlot *spectrumPlot() const { return m_spectrumPlot; }
    QwtPlotZoomer *zoomer() const { return m_zoomer; }

signals:
    void angleShown(double angleDeg);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void redraw();

    std::shared_ptr<const std::vector<oradel::analysis::ProfileSample>> m_samples;
    bool m_includeOutliers = false;
    oradel::analysis::AngleMap m_map;
    std::optional<double> m_shownAngle;
    QPoint m_pressedAt;
    bool m_pressed = false;

    QwtPlot *m_mapPlot = nullptr;
    QwtPlotZoomer *m_zoomer = nullptr;
    QwtPlotPanner *m_panner = nullptr;
    QwtPlotMagnifier *m_magnifier = nullptr;
    SpectrumPlot *m_spectrumPlot = nullptr;
    QLabel *m_readout = nullptr;
};

} // namespace oradel::window
