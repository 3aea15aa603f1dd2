#include "anglemapview.h"

#include "profileplots.h"
#include "spectrumplot.h"

#include <QLabel>
#include <QMouseEvent>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <qwt_plot.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_magnifier.h>
#include <qwt_plot_panner.h>
#include <qwt_plot_zoomer.h>
#include <qwt_scale_div.h>
#include <qwt_text.h>

#include <cmath>

namespace oradel::window {

namespace {

// The wheel scales the wavelengths about the cursor, as on the main plot; the angles stay.
class MapMagnifier : public QwtPlotMagnifier
{
public:
    explicit MapMagnifier(QWidget *canvas) : QwtPlotMagnifier(canvas) {}

protected:
    void widgetWheelEvent(QWheelEvent *event) override
    {
        m_anchor = event->position().x();
        m_anchored = true;
        QwtPlotMagnifier::widgetWheelEvent(event);
        m_anchored = false;
    }

    void rescale(double factor) override
    {
        factor = std::fabs(factor);
        if (factor == 1.0 || factor == 0.0)
            return;
        QwtPlot *plot = this->plot();
        const QwtScaleDiv &div = plot->axisScaleDiv(QwtPlot::xBottom);
        const double lo = div.lowerBound(), hi = div.upperBound();
        const double anchor = m_anchored ? plot->invTransform(QwtPlot::xBottom, int(m_anchor)) : (lo + hi) / 2;
        const double nextLo = anchor + (lo - anchor) * factor, nextHi = anchor + (hi - anchor) * factor;
        if (!(nextHi - nextLo > 1e-6) || !std::isfinite(nextLo) || !std::isfinite(nextHi))
            return;
        plot->setAxisScale(QwtPlot::xBottom, nextLo, nextHi);
        plot->replot();
    }

private:
    double m_anchor = 0.0;
    bool m_anchored = false;
};

} // namespace

AngleMapView::AngleMapView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("angle_map"));
    m_mapPlot = new QwtPlot(this);
    m_mapPlot->setObjectName(QStringLiteral("plot_angle_map"));
    m_mapPlot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("波长 [nm]"));
    m_mapPlot->setAxisTitle(QwtPlot::yLeft, QStringLiteral("角度 [°]"));
    m_mapPlot->setAxisTitle(QwtPlot::yRight, QStringLiteral("强度 [counts]"));
    m_mapPlot->enableAxis(QwtPlot::yRight);
    m_mapPlot->setMinimumSize(300, 160);

    m_panner = new QwtPlotPanner(m_mapPlot->canvas());
    m_panner->setMouseButton(Qt::LeftButton, Qt::NoModifier);
    m_panner->setAxisEnabled(QwtPlot::yRight, false);
    m_zoomer = new QwtPlotZoomer(QwtPlot::xBottom, QwtPlot::yLeft, m_mapPlot->canvas(), false);
    m_zoomer->setTrackerMode(QwtPicker::AlwaysOff);
    m_zoomer->setRubberBandPen(QPen(QColor(255, 255, 255), 1, Qt::DashLine));
    m_zoomer->setMousePattern(QwtEventPattern::MouseSelect1, Qt::LeftButton, Qt::ShiftModifier);
    m_zoomer->setMousePattern(QwtEventPattern::MouseSelect2, Qt::RightButton, Qt::ControlModifier);
    m_zoomer->setMousePattern(QwtEventPattern::MouseSelect3, Qt::RightButton);
    m_zoomer->setMousePattern(QwtEventPattern::MouseSelect6, Qt::RightButton, Qt::ShiftModifier);
    // Pans and wheel steps go on the zoomer's stack, so a right click goes back over them too.
    connect(m_panner, &QwtPlotPanner::panned, this, [this] {
        const QwtScaleDiv &x = m_mapPlot->axisScaleDiv(QwtPlot::xBottom);
        const QwtScaleDiv &y = m_mapPlot->axisScaleDiv(QwtPlot::yLeft);
        m_zoomer->zoom(QRectF(QPointF(x.lowerBound(), y.lowerBound()), QPointF(x.upperBound(), y.upperBound())));
    });
    m_magnifier = new MapMagnifier(m_mapPlot->canvas());
    m_magnifier->setMouseButton(Qt::NoButton);
    m_magnifier->setAxisEnabled(QwtPlot::yLeft, false);
    m_magnifier->setAxisEnabled(QwtPlot::yRight, false);
    m_magnifier->setWheelFactor(1 / 0.8);
    m_magnifier->setZoomInKey(Qt::Key_unknown, Qt::NoModifier);
    m_magnifier->setZoomOutKey(Qt::Key_unknown, Qt::NoModifier);
    m_mapPlot->canvas()->installEventFilter(this);
    m_mapPlot->canvas()->setMouseTracking(true);

    m_spectrumPlot = new SpectrumPlot(this);
    m_spectrumPlot->setObjectName(QStringLiteral("plot_angle_spectrum"));
    m_spectrumPlot->setMinimumSize(300, 140);
    m_spectrumPlot->setCanvasBackground(Qt::white);
    m_readout = new QLabel(QStringLiteral("单击图中一点，下方显示该角度的平均光谱"), this);
    m_readout->setObjectName(QStringLiteral("la_map_readout"));
    connect(m_spectrumPlot, &SpectrumPlot::cursorTextChanged, this, [this](const QString &text) {
        if (!text.isEmpty())
            m_readout->setText(text);
    });

    auto *split = new QSplitter(Qt::Vertical, this);
    split->addWidget(m_mapPlot);
    split->addWidget(m_spectrumPlot);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(split, 1);
    layout->addWidget(m_readout);
}

AngleMapView::~AngleMapView()
{
    m_mapPlot->canvas()->removeEventFilter(this);
}

void AngleMapView::setSamples(std::shared_ptr<const std::vector<oradel::analysis::ProfileSample>> samples,
                              bool includeOutliers)
{
    m_samples = std::move(samples);
    m_includeOutliers = includeOutliers;
    redraw();
}

void AngleMapView::redraw()
{
    oradel::analysis::ProfileOptions options;
    options.includeOutliers = m_includeOutliers;
    m_map = m_samples ? oradel::analysis::angleMap(*m_samples, options) : oradel::analysis::AngleMap{};
    drawAngleMap(m_mapPlot, m_map);
    if (m_map.angles.empty())
        m_mapPlot->enableAxis(QwtPlot::yRight);
    m_mapPlot->updateAxes();
    m_zoomer->setZoomBase(false);
    const std::optional<double> previous = m_shownAngle;
    m_shownAngle.reset();
    if (previous && showAngle(*previous))
        return;
    m_spectrumPlot->showOverlays({}, false);
}

bool AngleMapView::showAngle(double angleDeg)
{
    if (m_map.angles.empty())
        return false;
    size_t nearest = 0;
    for (size_t k = 1; k < m_map.angles.size(); ++k)
        if (std::fabs(m_map.angles[k] - angleDeg) < std::fabs(m_map.angles[nearest] - angleDeg))
            nearest = k;
    m_shownAngle = m_map.angles[nearest];
    const QString title = QStringLiteral("%1° 平均光谱").arg(QString::number(*m_shownAngle, 'g', 6));
    m_spectrumPlot->showOverlays({{title, QColor(0xd6, 0x27, 0x28), m_map.wavelengths, m_map.intensities[nearest]}},
                                 true);
    m_readout->setText(title);
    emit angleShown(*m_shownAngle);
    return true;
}

bool AngleMapView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_mapPlot->canvas())
        return QWidget::eventFilter(watched, event);
    // A click (press and release in one place, no modifier) picks the angle; a drag pans.
    if (event->type() == QEvent::MouseButtonPress) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        m_pressed = mouse->button() == Qt::LeftButton && mouse->modifiers() == Qt::NoModifier;
        m_pressedAt = mouse->pos();
    } else if (event->type() == QEvent::MouseButtonRelease && m_pressed) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        m_pressed = false;
        if (mouse->button() == Qt::LeftButton && (mouse->pos() - m_pressedAt).manhattanLength() <= 3)
            showAngle(m_mapPlot->invTransform(QwtPlot::yLeft, mouse->pos().y()));
    } else if (event->type() == QEvent::MouseMove && !m_map.angles.empty()) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->buttons() == Qt::NoButton)
            m_readout->setText(QStringLiteral("波长 %1 nm，角度 %2°")
                                   .arg(m_mapPlot->invTransform(QwtPlot::xBottom, mouse->pos().x()), 0, 'f', 2)
                                   .arg(m_mapPlot->invTransform(QwtPlot::yLeft, mouse->pos().y()), 0, 'f', 2));
    }
    return false;
}

} // namespace oradel::window
