#pragma once

#include "plotinterval.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <QVector>

#include <qwt_plot.h>

#include <memory>
#include <optional>
#include <vector>

class QThreadPool;
class QwtPlotMagnifier;
class QwtPlotPanner;
class QwtPlotPicker;
class QwtPlotZoomer;

namespace oradel::window {

// The plot of the current combined spectrum. One plot lives as long as the window; each new
// spectrum replaces its curve. The views the operator goes through (rubber band, wheel, pan,
// the zoom buttons, a pinch) are kept on the zoomer's stack, so a right click goes back one
// view. Every change of the wavelength view refits the intensity axis to the points in it.
//
// Mouse: drag pans the wavelengths, Shift+drag zooms into a box, the wheel zooms about the
// cursor, a right click goes back one view, Ctrl+right click goes back to the whole spectrum.
//
// A view the operator chose holds: while the stack stands above its base, the spectra of a
// run or of the live view replace the curve without moving the wavelengths (the intensities
// are refitted within them), until 光谱重置 or Ctrl+right click.
class SpectrumPlot : public QwtPlot
{
    Q_OBJECT

public:
    explicit SpectrumPlot(QWidget *parent = nullptr);
    ~SpectrumPlot() override;

    // An empty plot over the given wavelengths (the rig's range) before any spectrum.
    void frame(Interval wavelengths);
    // The points as the new current spectrum: the wavelength axis set to `wavelengthAxis`, the
    // intensity axis fitted to all points (0 to 0 without any), the zoom stack started afresh.
    void showSpectrum(const std::vector<double> &wavelengths, const std::vector<double> &intensities,
                      Interval wavelengthAxis);
    // The next spectrum of a stream: as showSpectrum, unless the operator holds a view of his
    // own (viewHeld); then the view stays, the intensity axis is refitted within it, and the
    // whole spectrum becomes the view that Ctrl+right click goes back to.
    void showLatestSpectrum(const std::vector<double> &wavelengths, const std::vector<double> &intensities,
                            Interval wavelengthAxis);
    // The points replace the curve's and the view stays: the intensity axis is refitted to it.
    void updateSpectrum(const std::vector<double> &wavelengths, const std::vector<double> &intensities);
    // Spectra drawn over each other (the run browser's), each in its colour and with its title in
    // the plot's legend, replacing whatever was drawn. The wavelength axis covers them all, or
    // keeps the view the operator zoomed or panned to when `keepView` is set and there is one;
    // the intensity axis is fitted to the points in view. The cursor readout reads the curve
    // nearest the cursor.
    struct Overlay
    {
        QString title;
        QColor colour;
        std::vector<double> wavelengths;
        std::vector<double> intensities;
    };
    void showOverlays(const QVector<Overlay> &overlays, bool keepView);
    int overlayCount() const { return static_cast<int>(m_overlays.size()); }
    // Removes the curve and everything marked on it; the view and its stack stay.
    void clearSpectrum();
    // Wavelength ranges that no spectrometer covers: the curve is not drawn across them and
    // the readout names them. Applies to the current curve and every later one.
    void setGaps(const QVector<Interval> &gaps);
    QVector<Interval> gaps() const { return m_gaps; }
    // The operator zoomed or panned away from the whole spectrum and has not gone back.
    bool viewHeld() const;
    // Shades these wavelength ranges (replacing any shaded before); none clears the shading.
    void shadeRanges(const QVector<Interval> &ranges);

    Interval wavelengthView() const;
    Interval intensityView() const;
    // A new view of these wavelengths, kept on the stack; the intensity axis is refitted to the
    // points within (left as it is when none lies within).
    void showWavelengths(Interval wavelengths);
    // Back one view on the stack; false at the first.
    bool zoomBack();
    int zoomDepth() const;
    // From the first to the last point with a positive intensity, the intensity axis on
    // autoscale (the whole axis on autoscale without points); the stack starts again there.
    void resetView();

    // The text of the status strip for a canvas position (in pixels): the wavelength there and
    // the intensity of the spectrum at its nearest point, or that no spectrometer covers it;
    // empty while no spectrum is drawn.
    QString cursorText(const QPoint &canvasPosition) const;

    // The plot as it stands, as a PNG, SVG or PDF file by the name's suffix; empty on success,
    // else why nothing was written.
    QString saveImage(const QString &fileName);

    QwtPlotZoomer *zoomer() const { return m_zoomer; }
    QwtPlotPanner *panner() const { return m_panner; }
    QwtPlotMagnifier *magnifier() const { return m_magnifier; }
    QwtPlotPicker *picker() const { return m_picker; }

signals:
    // The text for the status strip while the cursor is over the canvas; empty when it leaves.
    void cursorTextChanged(const QString &text);

private:
    friend class SpectrumZoomer;
    friend class SpectrumMagnifier;

    // Sets the wavelength axis and refits the intensity axis; the zoomer calls it for every view.
    void applyWavelengths(Interval wavelengths);
    // The intensity axis for the points of every curve within these wavelengths.
    std::optional<Interval> intensityFitWithin(Interval wavelengths) const;
    QString overlayCursorText(double wavelength, double height) const;
    // The points become the curve's (a curve is made when there is none); axes stay.
    void setCurve(const std::vector<double> &wavelengths, const std::vector<double> &intensities);
    // The intensity axis fitted to all points (0 to 0 without any).
    Interval fittedIntensities() const;
    void startZoomStack();
    void recordCurrentView();
    // Starts painting the curve for the current view on a worker thread (a live view or a run
    // shows spectra faster than the canvas paints them in the GUI thread).
    void prerenderCurve();

    std::vector<double> m_wavelengths;
    std::vector<double> m_intensities;
    QVector<Overlay> m_overlays; // drawn instead of the current spectrum when not empty
    QVector<Interval> m_gaps;
    QwtPlotZoomer *m_zoomer = nullptr;
    QwtPlotPanner *m_panner = nullptr;
    QwtPlotMagnifier *m_magnifier = nullptr;
    QwtPlotPicker *m_picker = nullptr;
    bool m_followZoomer = true; // false while the axes are set by other means
    // The image the current curve is painted into off the GUI thread; see prerenderCurve().
    std::shared_ptr<QImage> m_curveImage = std::make_shared<QImage>();
    QThreadPool *m_curvePainter = nullptr; // child; outlives the curves, which wait for it
};

} // namespace oradel::window
