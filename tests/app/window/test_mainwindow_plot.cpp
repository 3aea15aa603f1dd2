// The spectrum plot on known data: the axes after a redraw, the zoom buttons, the reset
// button and the pinch gesture, read back from the real QwtPlot.
#include "mainwindow.h"
#include "messagebox_answerer.h"
#include "test_mainwindow_support.h"
#include "usb_rig.h"

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_panner.h>
#include <qwt_scale_div.h>
#include <qwt_scale_widget.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

using windowtest::child;

namespace {

struct Axis
{
    double lo, hi;
};

class WindowPlot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        usb = std::make_unique<oradel::sim::EmulatedUsbRig>();
        windowtest::prepareWindowStart(windowtest::kNoProbeTube);
        window = std::make_unique<MainWindow>();
        window->show();
    }

    void draw(const std::vector<double> &wavelengths, const std::vector<double> &intensities)
    {
        windowtest::drawSpectrum(*window, wavelengths, intensities);
    }

    QwtPlot *plot() const { return window->findChild<QwtPlot *>(); }
    Axis axis(int id) const
    {
        const QwtScaleDiv &div = plot()->axisScaleDiv(id);
        return {div.lowerBound(), div.upperBound()};
    }
    void click(const char *name) { QTest::mouseClick(child<QPushButton>(*window, name), Qt::LeftButton); }

    windowtest::WorkingDirectory workdir;
    windowtest::LogCapture log;
    std::unique_ptr<oradel::sim::EmulatedUsbRig> usb;
    std::unique_ptr<MainWindow> window;
};

#define EXPECT_AXIS(actual, lo_, hi_)                                                                             \
    do {                                                                                                         \
        const Axis a_ = (actual);                                                                                \
        EXPECT_DOUBLE_EQ(a_.lo, (lo_));                                                                          \
        EXPECT_DOUBLE_EQ(a_.hi, (hi_));                                                                          \
    } while (0)

// Wavelengths lo, lo + step, ... hi with the given intensities function.
template <typename F>
void ramp(double lo, double hi, double step, F intensity, std::vector<double> &wl, std::vector<double> &in)
{
    wl.clear();
    in.clear();
    for (double w = lo; w <= hi + 1e-9; w += step) {
        wl.push_back(w);
        in.push_back(intensity(w));
    }
}

TEST_F(WindowPlot, RedrawShowsTruncatedWavelengthsFittedIntensitiesAndOneRedCurve)
{
    // Before the first spectrum the plot is an empty frame.
    ASSERT_NE(plot(), nullptr);
    EXPECT_TRUE(plot()->itemList(QwtPlotItem::Rtti_PlotCurve).isEmpty());
    std::vector<double> wl{200.7, 400, 650.2, 899.3};
    std::vector<double> in{100, 1100, 600, 300};
    draw(wl, in);
    ASSERT_NE(plot(), nullptr);
    EXPECT_AXIS(axis(QwtPlot::xBottom), 200, 899);
    EXPECT_AXIS(axis(QwtPlot::yLeft), 50, 1150);

    const QwtPlotItemList curves = plot()->itemList(QwtPlotItem::Rtti_PlotCurve);
    ASSERT_EQ(curves.size(), 1);
    auto *curve = static_cast<QwtPlotCurve *>(curves.first());
    EXPECT_EQ(curve->title().text(), QString::fromUtf8("当前光谱"));
    EXPECT_EQ(curve->pen().color(), QColor(255, 0, 0));
    EXPECT_TRUE(curve->testRenderHint(QwtPlotItem::RenderAntialiased));
    ASSERT_EQ(curve->dataSize(), 4u);
    EXPECT_EQ(curve->sample(2), QPointF(650.2, 600));
    EXPECT_EQ(plot()->axisTitle(QwtPlot::xBottom).text(), QString::fromUtf8("波长 [nm]"));
    EXPECT_EQ(plot()->axisTitle(QwtPlot::yLeft).text(), QString::fromUtf8("强度 [counts]"));
    EXPECT_EQ(plot()->axisWidget(QwtPlot::yLeft)->palette().color(QPalette::Active, QPalette::Text), QColor(Qt::black));
    EXPECT_NE(plot()->canvas()->findChild<QwtPlotPanner *>(), nullptr);

    // The plot sits in the spectrum area's layout; a redraw replaces it.
    auto *layout = window->findChild<QVBoxLayout *>("vbl_spectrum");
    ASSERT_EQ(layout->count(), 1);
    draw({300, 301}, {400, 400});
    EXPECT_EQ(layout->count(), 1);
    EXPECT_EQ(window->findChildren<QwtPlot *>().size(), 1);
    EXPECT_AXIS(axis(QwtPlot::xBottom), 300, 301);
    EXPECT_AXIS(axis(QwtPlot::yLeft), 380, 420);
}

TEST_F(WindowPlot, FlatSpectraAndNoPointsGiveTheirFixedIntensityRanges)
{
    const struct {
        std::vector<double> intensities;
        double lo, hi;
    } cases[] = {{{-400, -400}, -420, -380}, {{0, 0}, 0, 0}};
    for (const auto &c : cases) {
        draw({500, 600}, c.intensities);
        EXPECT_AXIS(axis(QwtPlot::yLeft), c.lo, c.hi);
    }
    draw({}, {});
    EXPECT_AXIS(axis(QwtPlot::xBottom), 0, 0);
    EXPECT_AXIS(axis(QwtPlot::yLeft), 0, 0);
}

TEST_F(WindowPlot, ZoomButtonsScaleTheWavelengthAxisAndRefitTheVisiblePoints)
{
    std::vector<double> wl, in;
    // A peak of 1000 at 500 nm on a floor of 100; 1300 at the far left edge.
    ramp(300, 700, 10, [](double w) { return w == 500 ? 1000.0 : (w == 300 ? 1300.0 : 100.0); }, wl, in);
    draw(wl, in);
    EXPECT_AXIS(axis(QwtPlot::xBottom), 300, 700);

    click("but_spectral_amplification");
    EXPECT_AXIS(axis(QwtPlot::xBottom), 340, 660);
    EXPECT_AXIS(axis(QwtPlot::yLeft), 100 - 45, 1000 + 45); // the 1300 at 300 nm is out of view
    click("but_spectral_reduction");
    EXPECT_AXIS(axis(QwtPlot::xBottom), 300, 700);
    EXPECT_AXIS(axis(QwtPlot::yLeft), 100 - 60, 1300 + 60);
    click("but_spectral_reduction");
    EXPECT_AXIS(axis(QwtPlot::xBottom), 250, 750);
    EXPECT_EQ(log.count(QString::fromUtf8("光谱放大按钮触发")), 1);
    EXPECT_EQ(log.count(QString::fromUtf8("光谱缩小按钮触发")), 2);
}

TEST_F(WindowPlot, ZoomIntoARegionWithoutPointsLeavesTheIntensityAxis)
{
    draw({300, 700}, {100, 1100});
    const Axis before = axis(QwtPlot::yLeft);
    click("but_spectral_amplification");
    EXPECT_AXIS(axis(QwtPlot::xBottom), 340, 660);
    EXPECT_AXIS(axis(QwtPlot::yLeft), before.lo, before.hi);
}

TEST_F(WindowPlot, ResetShowsTheRangeWithPositiveIntensities)
{
    std::vector<double> wl, in;
    for (int i = 0; i < 30; ++i) {
        wl.push_back(200.5 + 10 * i);
        in.push_back(i < 5 || i >= 25 ? 0 : 100 + i);
    }
    draw(wl, in);
    click("but_spectral_amplification");
    click("but_spectral_reset");
    EXPECT_AXIS(axis(QwtPlot::xBottom), wl[5], wl[24]);
    EXPECT_TRUE(plot()->axisAutoScale(QwtPlot::yLeft));
    EXPECT_FALSE(plot()->axisAutoScale(QwtPlot::xBottom));

    draw({}, {});
    click("but_spectral_reset");
    EXPECT_TRUE(plot()->axisAutoScale(QwtPlot::xBottom));
}

// Two fingers on the plot's canvas, the second moved away from (or towards) the first in
// steps, as a touch screen reports them; Qt's recognizer turns them into pinch gestures. The
// first finger stands still: Qt also makes mouse events of it, which would pan the plot. The
// offscreen screen is 800 × 600, so the fingers stay in the part of the window it shows.
void pinchOnCanvas(QWidget *window, QWidget *canvas, QTouchDevice *device, int fromDistance, int toDistance)
{
    const QPoint first = canvas->mapFrom(window, QPoint(400, 400));
    auto second = [&](int distance) { return first + QPoint(distance, 0); };
    QTest::touchEvent(canvas, device).press(0, first, canvas).press(1, second(fromDistance), canvas);
    const int steps = 4;
    for (int i = 1; i <= steps; ++i) {
        const int distance = fromDistance + (toDistance - fromDistance) * i / steps;
        QTest::touchEvent(canvas, device).move(0, first, canvas).move(1, second(distance), canvas);
    }
    QTest::touchEvent(canvas, device).release(0, first, canvas).release(1, second(toDistance), canvas);
    QCoreApplication::processEvents();
}

TEST_F(WindowPlot, PinchingOnThePlotZoomsTheWavelengthAxisAroundItsMiddle)
{
    std::vector<double> wl, in;
    ramp(300, 700, 10, [](double w) { return w == 300 ? 5000.0 : 100.0 + w; }, wl, in);
    draw(wl, in);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QTouchDevice *device = QTest::createTouchDevice();

    pinchOnCanvas(window.get(), plot()->canvas(), device, 100, 350);
    const Axis in1 = axis(QwtPlot::xBottom);
    EXPECT_LT(in1.hi - in1.lo, 400 / 2.0);
    EXPECT_NEAR((in1.lo + in1.hi) / 2, 500, 1e-9);
    // The intensity axis follows the points in view: the 5000 at 300 nm is out of it.
    EXPECT_LT(axis(QwtPlot::yLeft).hi, 1000);

    pinchOnCanvas(window.get(), plot()->canvas(), device, 350, 100);
    const Axis out = axis(QwtPlot::xBottom);
    EXPECT_GT(out.hi - out.lo, in1.hi - in1.lo);
    EXPECT_NEAR((out.lo + out.hi) / 2, 500, 1e-9);
}

// Spectra come from devices: values that are not finite or not representable as axis bounds
// must leave a plot that the buttons can still work on.
TEST_F(WindowPlot, NonFiniteAndHugeValuesAreDrawnAndZoomedWithoutFailing)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::vector<double> wavelengths, intensities;
    } cases[] = {
        {{500, nan, 600}, {nan, 5, 7}},
        {{500, 600}, {inf, -inf}},
        {{-1e300, 1e300}, {1e300, -1e300}},
    };
    for (const auto &c : cases) {
        draw(c.wavelengths, c.intensities);
        ASSERT_NE(plot(), nullptr);
        for (const char *b : {"but_spectral_amplification", "but_spectral_reduction", "but_spectral_reset"})
            click(b);
        plot()->replot();
    }
    // A normal spectrum afterwards is drawn as usual.
    draw({300, 700}, {100, 1100});
    EXPECT_AXIS(axis(QwtPlot::xBottom), 300, 700);
    EXPECT_AXIS(axis(QwtPlot::yLeft), 50, 1150);
}

TEST_F(WindowPlot, ButtonsOnTheEmptyFrameLogAndDrawNothing)
{
    click("but_spectral_amplification");
    click("but_spectral_reduction");
    click("but_spectral_reset");
    ASSERT_NE(plot(), nullptr);
    EXPECT_TRUE(plot()->itemList().isEmpty());
    EXPECT_EQ(log.count(QString::fromUtf8("光谱重置按钮触发")), 1);
    EXPECT_EQ(log.count(QString::fromUtf8("光谱放大按钮触发")), 1);
}

TEST_F(WindowPlot, ARefusedStartLeavesTheCurveAndShowsOneBox)
{
    draw({300, 700}, {100, 1100});
    // Without a drive the start goes no further than its box: what was drawn stays drawn.
    MessageBoxAnswerer answerer;
    QTest::mouseClick(child<QPushButton>(*window, "but_start_measurement"), Qt::LeftButton);
    ASSERT_NE(plot(), nullptr);
    EXPECT_EQ(plot()->itemList(QwtPlotItem::Rtti_PlotCurve).size(), 1);
    EXPECT_AXIS(axis(QwtPlot::xBottom), 300, 700);
    EXPECT_EQ(answerer.boxes().size(), 1);
}

// A spectrum of thousands of points, as a run draws it: its curve is painted aside and copied
// onto the canvas, and looks as Qwt's own curve painted there: no pixel more than two levels
// of a colour apart. A zoom paints the curve on the canvas again.
TEST_F(WindowPlot, TheCurvePaintedAsideLooksAsTheCurvePaintedOnTheCanvas)
{
    std::vector<double> wl, in;
    for (int i = 0; i < 6000; ++i) {
        wl.push_back(200.0 + 0.1 * i);
        const double noise = std::fmod(i * 7919.0, 97.0) - 48.0;
        const double peak = (i % 373 < 3) ? 30000.0 / (1 + i % 373) : 0.0;
        in.push_back(400.0 + noise + peak);
    }
    draw(wl, in);
    QApplication::processEvents();
    QwtPlotCurve *current = static_cast<QwtPlotCurve *>(plot()->itemList(QwtPlotItem::Rtti_PlotCurve).first());
    const QImage aside = plot()->canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);

    auto *plain = new QwtPlotCurve(current->title());
    plain->setRenderHint(QwtPlotItem::RenderAntialiased, true);
    plain->setPen(current->pen());
    plain->setSamples(wl.data(), in.data(), int(wl.size()));
    current->setVisible(false);
    plain->attach(plot());
    plot()->replot();
    const QImage onCanvas = plot()->canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);

    ASSERT_EQ(aside.size(), onCanvas.size());
    int differing = 0, redPixels = 0, largest = 0;
    for (int y = 0; y < aside.height(); ++y) {
        for (int x = 0; x < aside.width(); ++x) {
            const QRgb a = aside.pixel(x, y), b = onCanvas.pixel(x, y);
            if (qRed(b) > qGreen(b) + 50)
                ++redPixels;
            const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                    std::abs(qBlue(a) - qBlue(b))});
            differing += d > 0;
            largest = std::max(largest, d);
        }
    }
    EXPECT_GT(redPixels, 5000) << "the curve is drawn";
    EXPECT_LE(largest, 2) << differing << " pixels differ";

    // Zoomed, the view no longer is the one painted aside.
    plain->detach();
    delete plain;
    current->setVisible(true);
    click("but_spectral_amplification");
    const QImage zoomed = plot()->canvas()->grab().toImage();
    EXPECT_NE(zoomed.convertToFormat(QImage::Format_RGB32), aside);
}

} // namespace
