#include "spectrumplot.h"

#include "coverage.h"
#include "plotinterval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QWheelEvent>

#include <qwt_picker_machine.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_layout.h>
#include <qwt_plot_magnifier.h>
#include <qwt_plot_panner.h>
#include <qwt_plot_picker.h>
#include <qwt_plot_renderer.h>
#include <qwt_plot_zoneitem.h>
#include <qwt_plot_zoomer.h>
#include <qwt_scale_div.h>
#include <qwt_scale_draw.h>
#include <qwt_scale_map.h>
#include <qwt_scale_widget.h>
#include <qwt_text.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>

namespace oradel::window {

// A curve drawn in pieces: no line joins the last point of one piece to the first of the next,
// so a range that no spectrometer covers stays empty instead of being bridged.
class PiecewiseCurve : public QwtPlotCurve
{
public:
    using QwtPlotCurve::QwtPlotCurve;

    // Indices of the points that start a piece (the first point always does).
    void setPieceStarts(std::vector<int> starts) { m_starts = std::move(starts); }
    const std::vector<int> &pieceStarts() const { return m_starts; }

protected:
    void drawSeries(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap, const QRectF &canvasRect,
                    int from, int to) const override
    {
        if (to < 0)
            to = static_cast<int>(dataSize()) - 1;
        int pieceFrom = 0;
        for (size_t piece = 0; piece <= m_starts.size(); ++piece) {
            const int pieceTo = piece < m_starts.size() ? m_starts[piece] - 1 : static_cast<int>(dataSize()) - 1;
            const int a = std::max(from, pieceFrom);
            const int b = std::min(to, pieceTo);
            if (a < b)
                QwtPlotCurve::drawSeries(painter, xMap, yMap, canvasRect, a, b);
            pieceFrom = pieceTo + 1;
        }
    }

private:
    std::vector<int> m_starts;
};

// The spectrum's curve. Antialiased, its thousands of points take the canvas painting most of
// its time; so a new spectrum's curve is painted at once on a worker thread, into a transparent
// image for the canvas as it will be painted, and the canvas paint copies the image. Composed
// on the canvas it differs from the curve painted there by at most two levels of a colour in a
// few pixels' edges (rounding of the image's alpha). Any other view (a zoom, a pan, another
// canvas size or device) paints the curve there, as Qwt does.
class PrerenderedCurve : public PiecewiseCurve
{
public:
    using PiecewiseCurve::PiecewiseCurve;
    ~PrerenderedCurve() override { waitForImage(); }

    // Paints the curve's points, as they are now, for these maps and this canvas into `buffer`
    // (the plot's one image for it, so that a run does not allocate one per spectrum).
    void prerender(const QwtScaleMap &xMap, const QwtScaleMap &yMap, const QRectF &canvasRect, const QSize &canvasSize,
                   const std::shared_ptr<QImage> &buffer, QThreadPool &painter)
    {
        waitForImage();
        m_view = View{xMap, yMap, canvasRect};
        m_buffer = buffer;
        QVector<QPointF> points;
        points.reserve(static_cast<int>(dataSize()));
        for (size_t i = 0; i < dataSize(); ++i)
            points.push_back(sample(static_cast<int>(i)));
        const QPen curvePen = pen();
        const std::vector<int> starts = pieceStarts();
        auto promise = std::make_shared<std::promise<void>>();
        m_painted = promise->get_future().share();
        painter.start([promise, buffer, points, curvePen, starts, xMap, yMap, canvasRect, canvasSize] {
            PiecewiseCurve curve;
            curve.setPen(curvePen);
            curve.setPieceStarts(starts);
            curve.setSamples(points);
            if (buffer->size() != canvasSize)
                *buffer = QImage(canvasSize, QImage::Format_ARGB32_Premultiplied);
            buffer->fill(Qt::transparent);
            {
                QPainter painter(buffer.get());
                painter.setRenderHint(QPainter::Antialiasing, true);
                curve.draw(&painter, xMap, yMap, canvasRect);
            }
            promise->set_value();
        });
    }

protected:
    void drawSeries(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap, const QRectF &canvasRect,
                    int from, int to) const override
    {
        const bool whole = from == 0 && (to < 0 || to == static_cast<int>(dataSize()) - 1);
        if (m_painted.valid() && whole && fits(painter, xMap, yMap, canvasRect)) {
            m_painted.wait();
            painter->drawImage(QPointF(0, 0), *m_buffer);
            return;
        }
        PiecewiseCurve::drawSeries(painter, xMap, yMap, canvasRect, from, to);
    }

private:
    struct View
    {
        QwtScaleMap xMap;
        QwtScaleMap yMap;
        QRectF canvasRect;
    };

    static bool sameMap(const QwtScaleMap &a, const QwtScaleMap &b)
    {
        return a.s1() == b.s1() && a.s2() == b.s2() && a.p1() == b.p1() && a.p2() == b.p2()
               && a.transformation() == nullptr && b.transformation() == nullptr;
    }

    // The image holds what the curve would paint here: the same view, on a raster device of
    // one pixel per point, moved by whole pixels at most.
    bool fits(const QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap, const QRectF &canvasRect) const
    {
        if (!sameMap(xMap, m_view.xMap) || !sameMap(yMap, m_view.yMap) || canvasRect != m_view.canvasRect)
            return false;
        const QPaintEngine *engine = painter->paintEngine();
        if (engine == nullptr || engine->type() != QPaintEngine::Raster || painter->device() == nullptr
            || painter->device()->devicePixelRatioF() != 1.0)
            return false;
        const QTransform transform = painter->deviceTransform();
        return transform.type() <= QTransform::TxTranslate && transform.dx() == std::round(transform.dx())
               && transform.dy() == std::round(transform.dy())
               && painter->testRenderHint(QPainter::Antialiasing);
    }

    void waitForImage() const
    {
        if (m_painted.valid())
            m_painted.wait();
    }

    View m_view;
    std::shared_ptr<QImage> m_buffer;    // written by the worker until m_painted is ready
    std::shared_future<void> m_painted; // invalid until the first prerender
};

// The zoomer keeps only the wavelengths of a view: the intensity axis of every view it shows
// is fitted to the points in it, so going back never shows a stale height.
class SpectrumZoomer : public QwtPlotZoomer
{
public:
    SpectrumZoomer(SpectrumPlot *plot) : QwtPlotZoomer(plot->canvas(), false), m_plot(plot) {}

protected:
    void rescale() override
    {
        if (!m_plot->m_followZoomer)
            return;
        const QRectF rect = zoomRect();
        m_plot->applyWavelengths({rect.left(), rect.right()});
    }

private:
    SpectrumPlot *m_plot;
};

// The wheel scales the wavelengths about the cursor instead of about the middle of the axis.
class SpectrumMagnifier : public QwtPlotMagnifier
{
public:
    SpectrumMagnifier(SpectrumPlot *plot) : QwtPlotMagnifier(plot->canvas()), m_plot(plot) {}

protected:
    void widgetWheelEvent(QWheelEvent *event) override
    {
        m_anchor = event->position().toPoint();
        m_anchored = true;
        QwtPlotMagnifier::widgetWheelEvent(event);
        m_anchored = false;
    }

    void rescale(double factor) override
    {
        factor = std::fabs(factor);
        if (factor == 1.0 || factor == 0.0)
            return;
        const Interval view = m_plot->wavelengthView();
        const double anchor = m_anchored ? m_plot->invTransform(QwtPlot::xBottom, m_anchor.x())
                                         : (view.lo + view.hi) / 2;
        const Interval next{anchor + (view.lo - anchor) * factor, anchor + (view.hi - anchor) * factor};
        // A view narrower than this shows no more than the points between two pixels.
        if (!(next.hi - next.lo > 1e-6) || !std::isfinite(next.lo) || !std::isfinite(next.hi))
            return;
        m_plot->showWavelengths(next);
    }

private:
    SpectrumPlot *m_plot;
    QPoint m_anchor;
    bool m_anchored = false;
};

SpectrumPlot::SpectrumPlot(QWidget *parent) : QwtPlot(parent)
{
    setObjectName(QStringLiteral("spectrum_plot"));
    QwtText wavelengthTitle(QStringLiteral("波长 [nm]"));
    wavelengthTitle.setColor(QColor("#000000"));
    setAxisTitle(QwtPlot::xBottom, wavelengthTitle);
    QwtText intensityTitle(QStringLiteral("强度 [counts]"));
    intensityTitle.setColor(QColor("#000000"));
    setAxisTitle(QwtPlot::yLeft, intensityTitle);
    for (int axis : {QwtPlot::xBottom, QwtPlot::yLeft}) {
        QwtScaleWidget *scale = axisWidget(axis);
        QPalette palette = scale->palette();
        palette.setBrush(QPalette::All, QPalette::WindowText, QBrush(Qt::black));
        palette.setBrush(QPalette::All, QPalette::Text, QBrush(Qt::black));
        scale->setPalette(palette);
        // The titles read at the size of the window's other labels.
        QFont font = scale->font();
        font.setPixelSize(16);
        scale->setFont(font);
        QwtText title = axisTitle(axis);
        QFont titleFont = title.font();
        titleFont.setPixelSize(18);
        title.setFont(titleFont);
        setAxisTitle(axis, title);
    }
    // Room for six-digit counts from the start: the canvas does not jump sideways when a zoom
    // changes the labels, so the wavelength under the cursor stays under it.
    axisScaleDraw(QwtPlot::yLeft)->setMinimumExtent(QFontMetrics(axisWidget(QwtPlot::yLeft)->font()).horizontalAdvance(QStringLiteral("-000000")) + 12);
    plotLayout()->setAlignCanvasToScales(true);
    plotLayout()->setCanvasMargin(5);
    // A replot marks the canvas for painting instead of painting it there and then: the curve,
    // the saturated ranges and the line markers set in one turn of the event loop are painted
    // once, when the loop comes back.
    // Every replot paints the canvas afresh, so a copy of it kept aside (Qwt's backing store)
    // only costs a pixmap to fill and to copy each time; the window's own buffer keeps what
    // the canvas painted, pixel for pixel the same.
    if (auto *plotCanvas = qobject_cast<QwtPlotCanvas *>(canvas())) {
        plotCanvas->setPaintAttribute(QwtPlotCanvas::ImmediatePaint, false);
        plotCanvas->setPaintAttribute(QwtPlotCanvas::BackingStore, false);
    }
    // One thread paints the curves, keeping its memory in one place (a thread of its own holds
    // on to what it freed).
    m_curvePainter = new QThreadPool(this);
    m_curvePainter->setMaxThreadCount(1);

    // Touches reach the canvas; the window, which grabs the pinch, recognises it from them. A
    // grab here as well would make the canvas's own gesture swallow the pinch's first steps.
    for (QWidget *target : {static_cast<QWidget *>(this), canvas()})
        target->setAttribute(Qt::WA_AcceptTouchEvents);

    m_panner = new QwtPlotPanner(canvas());
    m_panner->setAxisEnabled(QwtPlot::yLeft, false);
    m_panner->setMouseButton(Qt::LeftButton, Qt::NoModifier);
    // The panner has moved the axes when this runs; the view goes on the stack and the
    // intensities are refitted.
    connect(m_panner, &QwtPlotPanner::panned, this, [this] { recordCurrentView(); });

    m_zoomer = new SpectrumZoomer(this);
    m_zoomer->setTrackerMode(QwtPicker::AlwaysOff);
    m_zoomer->setRubberBandPen(QPen(QColor(0, 90, 200), 1, Qt::DashLine));
    m_zoomer->setMousePattern(QwtEventPattern::MouseSelect1, Qt::LeftButton, Qt::ShiftModifier);
    m_zoomer->setMousePattern(QwtEventPattern::MouseSelect2, Qt::RightButton, Qt::ControlModifier);
    m_zoomer->setMousePattern(QwtEventPattern::MouseSelect3, Qt::RightButton);
    m_zoomer->setMousePattern(QwtEventPattern::MouseSelect6, Qt::RightButton, Qt::ShiftModifier);

    m_magnifier = new SpectrumMagnifier(this);
    m_magnifier->setAxisEnabled(QwtPlot::yLeft, false);
    m_magnifier->setMouseButton(Qt::NoButton);
    // Wheel away from the operator zooms in; the zoomer's own keys go back and forth.
    m_magnifier->setWheelFactor(1 / 0.8);
    m_magnifier->setZoomInKey(Qt::Key_unknown, Qt::NoModifier);
    m_magnifier->setZoomOutKey(Qt::Key_unknown, Qt::NoModifier);

    m_picker = new QwtPlotPicker(QwtPlot::xBottom, QwtPlot::yLeft, QwtPicker::NoRubberBand, QwtPicker::AlwaysOff,
                                 canvas());
    m_picker->setStateMachine(new QwtPickerTrackerMachine);
    canvas()->setMouseTracking(true); // the readout follows the cursor without a button held
    // The tracker appends the cursor's first position as it comes onto the canvas and moves
    // it from then on.
    const auto track = [this](const QPointF &point) {
        emit cursorTextChanged(cursorText(QPoint(qRound(transform(QwtPlot::xBottom, point.x())),
                                                 qRound(transform(QwtPlot::yLeft, point.y())))));
    };
    connect(m_picker, QOverload<const QPointF &>::of(&QwtPlotPicker::appended), this, track);
    connect(m_picker, QOverload<const QPointF &>::of(&QwtPlotPicker::moved), this, track);
    connect(m_picker, &QwtPicker::activated, this, [this](bool on) {
        if (!on)
            emit cursorTextChanged(QString());
    });
}

SpectrumPlot::~SpectrumPlot()
{
    // The canvas sends its tools a leave event while QWidget's destructor runs; their signals
    // must not reach this object's slots once it is no longer a SpectrumPlot.
    for (QObject *tool : findChildren<QObject *>())
        disconnect(tool, nullptr, this, nullptr);
}

void SpectrumPlot::frame(Interval wavelengths)
{
    m_wavelengths.clear();
    m_intensities.clear();
    m_overlays.clear();
    detachItems(QwtPlotItem::Rtti_PlotItem, true);
    m_followZoomer = false;
    setAxisScale(QwtPlot::xBottom, wavelengths.lo, wavelengths.hi, 0);
    setAxisScale(QwtPlot::yLeft, 0, 1000, 0);
    updateAxes();
    startZoomStack();
    replot();
}

void SpectrumPlot::setCurve(const std::vector<double> &wavelengths, const std::vector<double> &intensities)
{
    m_wavelengths = wavelengths;
    m_intensities = intensities;
    const size_t points = std::min(m_wavelengths.size(), m_intensities.size());
    m_wavelengths.resize(points);
    m_intensities.resize(points);
    if (!m_overlays.isEmpty()) {
        m_overlays.clear();
        detachItems(QwtPlotItem::Rtti_PlotCurve, true);
    }
    PrerenderedCurve *curve = nullptr;
    const QwtPlotItemList curves = itemList(QwtPlotItem::Rtti_PlotCurve);
    if (!curves.isEmpty())
        curve = dynamic_cast<PrerenderedCurve *>(curves.first());
    if (!curve) {
        curve = new PrerenderedCurve(QStringLiteral("当前光谱"));
        curve->setRenderHint(QwtPlotItem::RenderAntialiased, true);
        curve->setPen(QPen(QColor(255, 0, 0), 1, Qt::SolidLine));
        curve->attach(this);
    }
    curve->setPieceStarts(pieceStarts(m_wavelengths, m_gaps));
    curve->setSamples(m_wavelengths.data(), m_intensities.data(), static_cast<int>(points));
}

Interval SpectrumPlot::fittedIntensities() const
{
    if (m_intensities.empty())
        return {};
    const auto [low, high] = std::minmax_element(m_intensities.begin(), m_intensities.end());
    return fitIntensity(*low, *high);
}

void SpectrumPlot::showSpectrum(const std::vector<double> &wavelengths, const std::vector<double> &intensities,
                                Interval wavelengthAxis)
{
    detachItems(QwtPlotItem::Rtti_PlotItem, true);
    setCurve(wavelengths, intensities);
    const Interval intensityRange = fittedIntensities();
    m_followZoomer = false;
    setAxisScale(QwtPlot::xBottom, wavelengthAxis.lo, wavelengthAxis.hi, 0);
    setAxisScale(QwtPlot::yLeft, intensityRange.lo, intensityRange.hi, 0);
    updateAxes();
    startZoomStack();
    replot();
    prerenderCurve();
}

void SpectrumPlot::showLatestSpectrum(const std::vector<double> &wavelengths, const std::vector<double> &intensities,
                                      Interval wavelengthAxis)
{
    if (!viewHeld()) {
        showSpectrum(wavelengths, intensities, wavelengthAxis);
        return;
    }
    detachItems(QwtPlotItem::Rtti_PlotMarker, true);
    detachItems(QwtPlotItem::Rtti_PlotZone, true);
    setCurve(wavelengths, intensities);
    // The new spectrum as a whole becomes the bottom of the stack: going all the way back
    // shows it, not the first spectrum of the stream.
    QStack<QRectF> stack = m_zoomer->zoomStack();
    const Interval intensityRange = fittedIntensities();
    stack[0] = QRectF(wavelengthAxis.lo, intensityRange.lo, wavelengthAxis.hi - wavelengthAxis.lo,
                      intensityRange.hi - intensityRange.lo);
    m_followZoomer = false;
    m_zoomer->setZoomStack(stack, static_cast<int>(m_zoomer->zoomRectIndex()));
    m_followZoomer = true;
    applyWavelengths(wavelengthView());
    prerenderCurve();
}

bool SpectrumPlot::viewHeld() const
{
    return m_zoomer->zoomRectIndex() > 0;
}

void SpectrumPlot::clearSpectrum()
{
    m_wavelengths.clear();
    m_intensities.clear();
    m_overlays.clear();
    detachItems(QwtPlotItem::Rtti_PlotItem, true);
    replot();
    emit cursorTextChanged(QString());
}

void SpectrumPlot::setGaps(const QVector<Interval> &gaps)
{
    m_gaps = gaps;
    const QwtPlotItemList curves = itemList(QwtPlotItem::Rtti_PlotCurve);
    if (curves.isEmpty())
        return;
    if (auto *curve = dynamic_cast<PrerenderedCurve *>(curves.first())) {
        curve->setPieceStarts(pieceStarts(m_wavelengths, m_gaps));
        replot();
        prerenderCurve();
    }
}

void SpectrumPlot::prerenderCurve()
{
    const QwtPlotItemList curves = itemList(QwtPlotItem::Rtti_PlotCurve);
    if (curves.isEmpty())
        return;
    if (auto *curve = dynamic_cast<PrerenderedCurve *>(curves.first())) {
        // The maps the canvas paint will use unless the layout changes before it.
        curve->prerender(canvasMap(QwtPlot::xBottom), canvasMap(QwtPlot::yLeft), canvas()->contentsRect(),
                         canvas()->size(), m_curveImage, *m_curvePainter);
    }
}

void SpectrumPlot::updateSpectrum(const std::vector<double> &wavelengths, const std::vector<double> &intensities)
{
    const QwtPlotItemList curves = itemList(QwtPlotItem::Rtti_PlotCurve);
    if (curves.isEmpty() || !m_overlays.isEmpty()) {
        showSpectrum(wavelengths, intensities, wavelengthView());
        return;
    }
    setCurve(wavelengths, intensities);
    applyWavelengths(wavelengthView());
    prerenderCurve();
}

void SpectrumPlot::shadeRanges(const QVector<Interval> &ranges)
{
    detachItems(QwtPlotItem::Rtti_PlotZone, true);
    for (const Interval &range : ranges) {
        auto *zone = new QwtPlotZoneItem;
        zone->setTitle(QStringLiteral("饱和"));
        zone->setOrientation(Qt::Vertical);
        zone->setInterval(range.lo, range.hi);
        zone->setBrush(QColor(255, 160, 0, 70));
        zone->setPen(QPen(QColor(255, 120, 0), 1));
        zone->setZ(-1); // under the curve
        zone->attach(this);
    }
    replot();
}

Interval SpectrumPlot::wavelengthView() const
{
    const QwtScaleDiv &div = axisScaleDiv(QwtPlot::xBottom);
    return {div.lowerBound(), div.upperBound()};
}

Interval SpectrumPlot::intensityView() const
{
    const QwtScaleDiv &div = axisScaleDiv(QwtPlot::yLeft);
    return {div.lowerBound(), div.upperBound()};
}

void SpectrumPlot::applyWavelengths(Interval wavelengths)
{
    setAxisScale(QwtPlot::xBottom, wavelengths.lo, wavelengths.hi);
    if (const auto intensity = intensityFitWithin(wavelengths))
        setAxisScale(QwtPlot::yLeft, intensity->lo, intensity->hi);
    replot();
}

void SpectrumPlot::showWavelengths(Interval wavelengths)
{
    m_followZoomer = true;
    applyWavelengths(wavelengths);
    recordCurrentView();
}

void SpectrumPlot::recordCurrentView()
{
    m_followZoomer = true;
    const Interval x = wavelengthView();
    const Interval y = intensityView();
    const QRectF view(x.lo, y.lo, x.hi - x.lo, y.hi - y.lo);
    // A view equal to the one on top of the stack is not pushed again; the zoomer refits it
    // when it is pushed.
    if (view != m_zoomer->zoomRect())
        m_zoomer->zoom(view);
    else
        applyWavelengths(x);
}

void SpectrumPlot::startZoomStack()
{
    // The base is the view as set now; the zoomer must not refit it on the way in.
    m_followZoomer = false;
    m_zoomer->setZoomBase(false);
    m_followZoomer = true;
}

bool SpectrumPlot::zoomBack()
{
    if (m_zoomer->zoomRectIndex() == 0)
        return false;
    m_followZoomer = true;
    m_zoomer->zoom(-1);
    return true;
}

int SpectrumPlot::zoomDepth() const
{
    return static_cast<int>(m_zoomer->zoomRectIndex());
}

void SpectrumPlot::resetView()
{
    m_followZoomer = false;
    if (!m_overlays.isEmpty()) {
        std::optional<Interval> range;
        for (const Overlay &overlay : m_overlays) {
            if (overlay.wavelengths.empty() || overlay.intensities.empty())
                continue;
            const Interval own = resetInterval(overlay.wavelengths, overlay.intensities);
            range = range ? Interval{std::min(range->lo, own.lo), std::max(range->hi, own.hi)} : own;
        }
        if (range && range->hi > range->lo)
            setAxisScale(QwtPlot::xBottom, range->lo, range->hi);
        else
            setAxisAutoScale(QwtPlot::xBottom);
    } else if (m_wavelengths.empty()) {
        setAxisAutoScale(QwtPlot::xBottom);
    } else {
        const Interval range = resetInterval(m_wavelengths, m_intensities);
        setAxisScale(QwtPlot::xBottom, range.lo, range.hi);
    }
    setAxisAutoScale(QwtPlot::yLeft);
    replot();
    // The autoscaled intensities stay on autoscale; the stack starts again at this view.
    m_zoomer->setZoomBase(false);
    m_followZoomer = true;
}

QString SpectrumPlot::cursorText(const QPoint &canvasPosition) const
{
    const double wavelength = invTransform(QwtPlot::xBottom, canvasPosition.x());
    if (!m_overlays.isEmpty())
        return overlayCursorText(wavelength, invTransform(QwtPlot::yLeft, canvasPosition.y()));
    // Nothing drawn, nothing to read: the cursor's height is no intensity.
    if (m_wavelengths.empty())
        return {};
    if (withinAny(wavelength, m_gaps))
        return QStringLiteral("波长 %1 nm，无光谱仪覆盖").arg(wavelength, 0, 'f', 2);
    const auto next = std::lower_bound(m_wavelengths.begin(), m_wavelengths.end(), wavelength);
    size_t index = static_cast<size_t>(std::distance(m_wavelengths.begin(), next));
    if (index == m_wavelengths.size())
        index = m_wavelengths.size() - 1;
    else if (index > 0 && std::fabs(m_wavelengths[index - 1] - wavelength) < std::fabs(m_wavelengths[index] - wavelength))
        index -= 1;
    const double intensity = m_intensities[index];
    return QStringLiteral("波长 %1 nm，强度 %2 counts").arg(wavelength, 0, 'f', 2).arg(intensity, 0, 'f', 0);
}

namespace {

// The point of a curve nearest `wavelength` (the curve's wavelengths ascending); none when the
// wavelength lies outside the curve.
std::optional<size_t> nearestPoint(const std::vector<double> &wavelengths, size_t points, double wavelength)
{
    if (points == 0 || wavelength < wavelengths.front() || wavelength > wavelengths[points - 1])
        return std::nullopt;
    const auto next = std::lower_bound(wavelengths.begin(), wavelengths.begin() + static_cast<long>(points), wavelength);
    size_t index = static_cast<size_t>(std::distance(wavelengths.begin(), next));
    if (index == points)
        index = points - 1;
    else if (index > 0 && std::fabs(wavelengths[index - 1] - wavelength) < std::fabs(wavelengths[index] - wavelength))
        index -= 1;
    return index;
}

} // namespace

void SpectrumPlot::showOverlays(const QVector<Overlay> &overlays, bool keepView)
{
    // Nothing to draw leaves the view as it is, so that a selection emptied on the way to the
    // next one keeps the operator's zoom.
    const bool holdView = keepView && zoomDepth() > 0;
    const Interval heldView = wavelengthView();
    m_wavelengths.clear();
    m_intensities.clear();
    m_overlays = overlays;
    detachItems(QwtPlotItem::Rtti_PlotItem, true);
    for (Overlay &overlay : m_overlays) {
        const size_t points = std::min(overlay.wavelengths.size(), overlay.intensities.size());
        overlay.wavelengths.resize(points);
        overlay.intensities.resize(points);
        auto *curve = new QwtPlotCurve(overlay.title);
        curve->setPen(QPen(overlay.colour, 1));
        curve->setRenderHint(QwtPlotItem::RenderAntialiased, true);
        curve->setSamples(overlay.wavelengths.data(), overlay.intensities.data(), static_cast<int>(points));
        curve->attach(this);
    }
    if (m_overlays.isEmpty() && keepView) {
        replot();
        return;
    }
    if (holdView) {
        // The stack keeps the operator's views; only the intensities follow the new curves.
        m_followZoomer = true;
        applyWavelengths(heldView);
        return;
    }
    resetView();
}

std::optional<Interval> SpectrumPlot::intensityFitWithin(Interval wavelengths) const
{
    if (m_overlays.isEmpty())
        return fitIntensityWithin(m_wavelengths, m_intensities, wavelengths);
    std::optional<Interval> range;
    for (const Overlay &overlay : m_overlays) {
        const size_t n = std::min(overlay.wavelengths.size(), overlay.intensities.size());
        for (size_t i = 0; i < n; ++i) {
            if (overlay.wavelengths[i] < wavelengths.lo || overlay.wavelengths[i] > wavelengths.hi)
                continue;
            const double y = overlay.intensities[i];
            range = range ? Interval{std::min(range->lo, y), std::max(range->hi, y)} : Interval{y, y};
        }
    }
    if (!range)
        return std::nullopt;
    return fitIntensity(range->lo, range->hi);
}

QString SpectrumPlot::overlayCursorText(double wavelength, double height) const
{
    // Of the curves that reach this wavelength, the one whose point there lies nearest the
    // cursor's height: that is the curve the operator points at.
    const Overlay *nearest = nullptr;
    double intensity = 0.0;
    for (const Overlay &overlay : m_overlays) {
        const auto index = nearestPoint(overlay.wavelengths, overlay.wavelengths.size(), wavelength);
        if (!index)
            continue;
        const double value = overlay.intensities[*index];
        if (nearest == nullptr || std::fabs(value - height) < std::fabs(intensity - height)) {
            nearest = &overlay;
            intensity = value;
        }
    }
    if (nearest == nullptr)
        return QStringLiteral("波长 %1 nm").arg(wavelength, 0, 'f', 2);
    return QStringLiteral("波长 %1 nm，强度 %2 counts（%3）")
        .arg(wavelength, 0, 'f', 2)
        .arg(intensity, 0, 'f', 0)
        .arg(nearest->title);
}

QString SpectrumPlot::saveImage(const QString &fileName)
{
    const QString format = QFileInfo(fileName).suffix().toLower();
    if (format != QLatin1String("png") && format != QLatin1String("svg") && format != QLatin1String("pdf"))
        return QStringLiteral("不支持的图像格式“%1”，请选择 PNG、SVG 或 PDF").arg(QFileInfo(fileName).suffix());
    // The target is opened before anything is drawn: a folder that cannot take the file is
    // reported with the system's reason, and a failed write leaves no partial file behind.
    QSaveFile target(fileName);
    if (!target.open(QIODevice::WriteOnly))
        return QStringLiteral("无法写入文件 %1：%2").arg(QDir::toNativeSeparators(fileName), target.errorString());
    // The renderer writes its document without saying whether it succeeded: it writes aside,
    // and what it wrote is read back and checked.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return QStringLiteral("无法创建临时文件夹：%1").arg(scratch.errorString());
    const QString drawn = scratch.filePath(QStringLiteral("plot.") + format);
    constexpr int kResolution = 96;
    const QSizeF sizeMm = QSizeF(size()) * 25.4 / kResolution;
    QwtPlotRenderer renderer;
    renderer.renderDocument(this, drawn, format, sizeMm, kResolution);
    QFile document(drawn);
    const QByteArray bytes = document.open(QIODevice::ReadOnly) ? document.readAll() : QByteArray();
    if (bytes.isEmpty())
        return QStringLiteral("无法生成%1图像").arg(format.toUpper());
    if (target.write(bytes) != bytes.size() || !target.commit())
        return QStringLiteral("无法写入文件 %1：%2").arg(QDir::toNativeSeparators(fileName), target.errorString());
    return {};
}

} // namespace oradel::window
