// The window as an operator sees it: the layout at small screens, the plot's mouse controls
// (zoom stack, wheel, box, pan, readout), the saturation warning on a stand-in driven to full
// scale and the question before a dark background. Real widgets on the emulated rig.
#include "firmware_model.h"
#include "spectrumplot.h"
#include "test_mainwindow_stop_fixture.h"
#include "windowlayout.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QCheckBox>
#include <QGroupBox>
#include <QProgressDialog>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QRegularExpression>
#include <QWheelEvent>

#include <qwt_plot_curve.h>
#include <qwt_plot_zoneitem.h>
#include <qwt_scale_div.h>

#include <algorithm>
#include <cmath>

using namespace oradel::window;

namespace {

using runtest::RunFixture;
using windowtest::child;
using windowtest::setRunParameters;

class WindowView : public RunFixture
{
protected:
    SpectrumPlot *plot() { return child<SpectrumPlot>(*window, "spectrum_plot"); }
    QWidget *canvas() { return plot()->canvas(); }
    QPoint at(double wavelength, double intensity = 0)
    {
        return QPoint(qRound(plot()->transform(QwtPlot::xBottom, wavelength)),
                      qRound(plot()->transform(QwtPlot::yLeft, intensity)));
    }
    oradel::window::Interval x() { return plot()->wavelengthView(); }
    oradel::window::Interval y() { return plot()->intensityView(); }
    // One nanometre in pixels is more than one pixel at these views: positions read back from
    // the mouse are good to this.
    double pixel() { return (x().hi - x().lo) / canvas()->width(); }

    void draw(const std::vector<double> &wavelengths, const std::vector<double> &intensities)
    {
        windowtest::drawSpectrum(*window, wavelengths, intensities);
    }

    // 300 ... 700 nm in 1 nm steps: 2 × wavelength, with a line of 5000 at 320 nm.
    void drawRamp()
    {
        std::vector<double> wl, in;
        for (int w = 300; w <= 700; ++w) {
            wl.push_back(w);
            in.push_back(w == 320 ? 5000.0 : 2.0 * w);
        }
        draw(wl, in);
    }

    // One field of every acquisition record in the window's database, in the order stored.
    QStringList storedSaturation(const QString &field = QStringLiteral("saturated_serials"))
    {
        QStringList values;
        {
            QSqlDatabase db = QSqlDatabase::contains(kReader) ? QSqlDatabase::database(kReader)
                                                               : QSqlDatabase::addDatabase("QSQLITE", kReader);
            db.setDatabaseName(workdir.path() + "/SQL/1208_02_duvadar.db");
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(QStringLiteral("SELECT %1 FROM acquisition ORDER BY spectrometer_id").arg(field)));
            while (q.next())
                values << q.value(0).toString();
        }
        return values;
    }

    void openAt(QSize size)
    {
        openHomedWindow();
        window->resize(size);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
    }

    // A move as the window system reports it; QTest's own move only sets the cursor here.
    void moveTo(QPoint position, Qt::MouseButtons buttons = Qt::NoButton,
                Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QMouseEvent move(QEvent::MouseMove, position, canvas()->mapToGlobal(position), Qt::NoButton, buttons,
                         modifiers);
        QApplication::sendEvent(canvas(), &move);
    }

    void rightClick(Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::mouseClick(canvas(), Qt::RightButton, modifiers, at((x().lo + x().hi) / 2));
    }
};

#define EXPECT_RANGE_NEAR(actual, lo_, hi_, tolerance)                                                            \
    do {                                                                                                         \
        const oradel::window::Interval r_ = (actual);                                                                 \
        EXPECT_NEAR(r_.lo, (lo_), (tolerance));                                                                  \
        EXPECT_NEAR(r_.hi, (hi_), (tolerance));                                                                  \
    } while (0)

// Whether an operator can get at the widget: it lies inside the window, or inside the control
// panel's scroll area once that has scrolled to it.
bool reachable(QWidget &window, QWidget *widget)
{
    auto *scroller = window.findChild<QScrollArea *>("sa_worktop");
    if (scroller && scroller->widget()->isAncestorOf(widget)) {
        // The whole widget (ensureWidgetVisible would settle for a line edit's cursor).
        const QPoint centre = widget->mapTo(scroller->widget(), widget->rect().center());
        scroller->ensureVisible(centre.x(), centre.y(), widget->width() / 2 + 1, widget->height() / 2 + 1);
        const QRect inViewport(widget->mapTo(scroller->viewport(), QPoint(0, 0)), widget->size());
        if (!scroller->viewport()->rect().contains(inViewport))
            return false;
        widget = scroller;
    }
    const QRect inWindow(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    return widget->isVisibleTo(&window) && window.rect().contains(inWindow);
}

TEST_F(WindowView, EveryControlIsReachableAndThePlotTakesTheSpaceAtSmallAndLargeScreens)
{
    addDevices(3);
    const struct {
        QSize size;
    } cases[] = {{{1280, 720}}, {{1366, 768}}, {{1920, 1080}}, {{3840, 2160}}};
    openAt(cases[0].size);
    int lastPlotArea = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size.width());
        window->resize(c.size);
        QCoreApplication::processEvents();
        QList<QWidget *> controls;
        for (QPushButton *b : window->findChildren<QPushButton *>())
            controls << b;
        for (QWidget *w : window->findChildren<QLineEdit *>())
            if (!qobject_cast<QAbstractSpinBox *>(w->parentWidget()))
                controls << w;
        for (QWidget *w : window->findChildren<QCheckBox *>())
            controls << w;
        for (QWidget *w : window->findChildren<QSpinBox *>())
            controls << w;
        for (QWidget *w : window->findChildren<QGroupBox *>())
            controls << w;
        controls << child<QWidget>(*window, "analysis_panel") << child<QWidget>(*window, "tw_matched_lines")
                 << child<QWidget>(*window, "la_integration_unit") << child<QWidget>(*window, "widget_status")
                 << plot();
        EXPECT_GE(controls.size(), 20);
        for (QWidget *control : controls)
            EXPECT_TRUE(reachable(*window, control)) << control->objectName().toStdString();
        // Down to the smallest size the page fits the window, and the control panel fits the
        // page: nothing scrolls, 开始测量 included.
        auto *page = child<QScrollArea>(*window, "sa_page");
        EXPECT_EQ(page->horizontalScrollBar()->maximum(), 0);
        EXPECT_EQ(page->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(child<QScrollArea>(*window, "sa_worktop")->verticalScrollBar()->maximum(), 0);
        // Where the panel shrinks to fit, its type shrinks with it: every text still fits its box,
        // as do the texts of the buttons outside it.
        QWidget *panel = child<QWidget>(*window, "widget_worktop");
        QList<QWidget *> texts = panel->findChildren<QWidget *>();
        for (QPushButton *b : window->findChildren<QPushButton *>())
            if (!panel->isAncestorOf(b))
                texts << b;
        for (QWidget *w : texts) {
            QString text;
            if (auto *b = qobject_cast<QAbstractButton *>(w))
                text = b->text();
            else if (auto *l = qobject_cast<QLabel *>(w))
                text = l->text();
            if (text.isEmpty() || w->width() == panel->width())
                continue;
            w->ensurePolished();
            const QFontMetrics metrics(w->font());
            EXPECT_LE(metrics.height(), w->height() + 2) << w->objectName().toStdString();
            // The form's captions run into the fields beside them already at its own size.
            if (qobject_cast<QAbstractButton *>(w)) {
                EXPECT_LE(metrics.horizontalAdvance(text), w->width()) << w->objectName().toStdString();
            }
        }
        // The plot grows with the window and keeps a useful size at the smallest.
        EXPECT_GE(plot()->width(), 500);
        EXPECT_GE(plot()->height(), 500);
        EXPECT_GT(plot()->width() * plot()->height(), lastPlotArea);
        lastPlotArea = plot()->width() * plot()->height();
        if (c.size == QSize(1920, 1080)) {
            // At the form's own size every part stands where the form puts it.
            EXPECT_EQ(child<QWidget>(*window, "widget_spectrum")->geometry(), QRect(310, 90, 1591, 901));
            EXPECT_EQ(child<QWidget>(*window, "widget_worktop")->size(), QSize(271, 971));
            EXPECT_EQ(child<QWidget>(*window, "widget")->geometry(), QRect(309, 20, 1591, 51));
            EXPECT_EQ(child<QWidget>(*window, "but_live_view")->geometry(), QRect(1290, 8, 140, 35));
            EXPECT_EQ(child<QWidget>(*window, "but_redetect")->geometry(), QRect(1440, 8, 140, 35));
        }
    }
}

TEST_F(WindowView, OpensMaximisedOnAScreenSmallerThanTheForm)
{
    // The offscreen screen is 800 × 600.
    QWidget window;
    window.resize(WindowLayout::kFormWidth, WindowLayout::kFormHeight);
    WindowLayout::showFitted(&window);
    EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);
    EXPECT_LE(window.width(), 800);
    EXPECT_LE(window.height(), 600);
}

TEST_F(WindowView, EmptyPlotIsFramedOverTheRigsWavelengthsWithUnits)
{
    addDevices(3);
    openAt({1366, 768});
    EXPECT_TRUE(plot()->itemList(QwtPlotItem::Rtti_PlotCurve).isEmpty());
    EXPECT_RANGE_NEAR(x(), 180, 900, 1.0);
    EXPECT_EQ(plot()->axisTitle(QwtPlot::xBottom).text(), QString::fromUtf8("波长 [nm]"));
    EXPECT_EQ(plot()->axisTitle(QwtPlot::yLeft).text(), QString::fromUtf8("强度 [counts]"));
    EXPECT_EQ(child<QLabel>(*window, "la_integration_unit")->text(), QString::fromUtf8("µs"));
}

TEST_F(WindowView, BoxWheelAndButtonsStackTheirViewsAndARightClickGoesBack)
{
    openAt({1366, 768});
    drawRamp();
    EXPECT_EQ(plot()->zoomDepth(), 0);

    // Shift and drag: the box's wavelengths, the intensities refitted to the points in it.
    const double px = pixel();
    QTest::mousePress(canvas(), Qt::LeftButton, Qt::ShiftModifier, at(400, 900));
    moveTo(at(450, 1000), Qt::LeftButton, Qt::ShiftModifier);
    QTest::mouseRelease(canvas(), Qt::LeftButton, Qt::ShiftModifier, at(450, 1000));
    EXPECT_EQ(plot()->zoomDepth(), 1);
    EXPECT_RANGE_NEAR(x(), 400, 450, 2 * px);
    const auto fit = oradel::window::fitIntensity(2 * std::ceil(x().lo), 2 * std::floor(x().hi));
    EXPECT_RANGE_NEAR(y(), fit.lo, fit.hi, 1e-9);
    const oradel::window::Interval box = x();

    // The wheel zooms about the cursor: the wavelength under it stays where it was.
    const QPoint cursor = at(410, 850);
    const double under = plot()->invTransform(QwtPlot::xBottom, cursor.x());
    QWheelEvent wheel(QPointF(cursor), QPointF(canvas()->mapToGlobal(cursor)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas(), &wheel);
    EXPECT_EQ(plot()->zoomDepth(), 2);
    EXPECT_NEAR(x().hi - x().lo, (box.hi - box.lo) * 0.8, 1e-6);
    EXPECT_NEAR(plot()->invTransform(QwtPlot::xBottom, cursor.x()), under, pixel());

    // 放大 goes on the same stack.
    click("but_spectral_amplification");
    EXPECT_EQ(plot()->zoomDepth(), 3);

    rightClick();
    EXPECT_EQ(plot()->zoomDepth(), 2);
    EXPECT_NEAR(x().hi - x().lo, (box.hi - box.lo) * 0.8, 1e-6);
    rightClick();
    EXPECT_RANGE_NEAR(x(), box.lo, box.hi, 1e-9);
    EXPECT_RANGE_NEAR(y(), fit.lo, fit.hi, 1e-9);
    // Ctrl and right click: the whole spectrum again, as drawn.
    rightClick(Qt::ControlModifier);
    EXPECT_EQ(plot()->zoomDepth(), 0);
    EXPECT_RANGE_NEAR(x(), 300, 700, 1e-9);
    EXPECT_RANGE_NEAR(y(), 600 - 220, 5000 + 220, 1e-9);
    EXPECT_FALSE(plot()->zoomBack());
}

TEST_F(WindowView, PanningRefitsTheIntensitiesToWhatComesIntoView)
{
    openAt({1366, 768});
    drawRamp();
    click("but_spectral_amplification");
    click("but_spectral_amplification");
    EXPECT_RANGE_NEAR(x(), 372, 628, 1e-9);
    EXPECT_LT(y().hi, 2000); // the line at 320 nm is out of view

    // Drag to the right by 100 nm: 320 nm comes into view and the axis rises to take it in.
    QTest::mousePress(canvas(), Qt::LeftButton, Qt::NoModifier, at(400, 1000));
    moveTo(at(450, 1000), Qt::LeftButton);
    QTest::mouseRelease(canvas(), Qt::LeftButton, Qt::NoModifier, at(500, 1000));
    EXPECT_NEAR(x().lo, 272, 2 * pixel());
    const auto fit = oradel::window::fitIntensity(2 * 300, 5000);
    EXPECT_RANGE_NEAR(y(), fit.lo, fit.hi, 1e-9);
    // The pan is a view of its own on the stack.
    EXPECT_TRUE(plot()->zoomBack());
    EXPECT_RANGE_NEAR(x(), 372, 628, 1e-9);
    EXPECT_LT(y().hi, 2000);
}

TEST_F(WindowView, StatusStripReadsTheWavelengthUnderTheCursorAndTheSpectrumThere)
{
    openAt({1366, 768});
    auto *readout = child<QLabel>(*window, "la_plot_cursor");
    // Over the empty frame the cursor's height is no intensity: the readout says nothing.
    moveTo(at(500, 300));
    moveTo(at(520, 400));
    QCoreApplication::processEvents();
    EXPECT_TRUE(readout->text().isEmpty()) << readout->text().toStdString();
    drawRamp();
    EXPECT_TRUE(readout->text().isEmpty());
    moveTo(at(500, 300));
    ASSERT_TRUE(windowtest::waitUntil([&] { return !readout->text().isEmpty(); }, 2000));
    const QRegularExpression format(QString::fromUtf8("^波长 ([0-9.]+) nm，强度 ([0-9]+) counts$"));
    const QRegularExpressionMatch match = format.match(readout->text());
    ASSERT_TRUE(match.hasMatch()) << readout->text().toStdString();
    const double wavelength = match.captured(1).toDouble();
    EXPECT_NEAR(wavelength, 500, pixel());
    // The intensity is the spectrum's at the nearest point, not the cursor's height.
    EXPECT_EQ(match.captured(2).toInt(), 2 * qRound(wavelength));
}

// A view the operator chose holds across the spectra of a run and of the live view, until
// 光谱重置 or Ctrl+right click let go of it.
TEST_F(WindowView, AViewTheOperatorChoseHoldsAcrossNewSpectraUntilReset)
{
    addDevices(3);
    openAt({1366, 768});
    const QString processed = QString::fromUtf8("接收到处理后的数据，数据长度：");
    const auto runOnce = [&](const char *count) {
        answerer->clear();
        setRunParameters(*window, 53, count, "0", "0", "0");
        click("but_start_measurement");
    };
    const auto curvePoints = [&](std::vector<double> &wl, std::vector<double> &in) {
        const auto *curve = static_cast<QwtPlotCurve *>(plot()->itemList(QwtPlotItem::Rtti_PlotCurve).first());
        wl.clear();
        in.clear();
        for (size_t i = 0; i < curve->dataSize(); ++i) {
            wl.push_back(curve->sample(static_cast<int>(i)).x());
            in.push_back(curve->sample(static_cast<int>(i)).y());
        }
    };
    const auto boxZoom = [&](double from, double to) {
        QTest::mousePress(canvas(), Qt::LeftButton, Qt::ShiftModifier, at(from, y().lo));
        moveTo(at(to, y().hi), Qt::LeftButton, Qt::ShiftModifier);
        QTest::mouseRelease(canvas(), Qt::LeftButton, Qt::ShiftModifier, at(to, y().hi));
        ASSERT_TRUE(plot()->viewHeld());
    };

    runOnce("1");
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    const Interval whole = x();
    EXPECT_NEAR(whole.lo, 180, 5.0);
    EXPECT_NEAR(whole.hi, 900, 5.0);
    ASSERT_NO_FATAL_FAILURE(boxZoom(385, 400));
    const Interval held = x();

    // A run of three: the start clears the curve but not the view, and every spectrum keeps it.
    const int before = log.countStartingWith(processed);
    runOnce("3");
    EXPECT_TRUE(plot()->itemList(QwtPlotItem::Rtti_PlotCurve).isEmpty());
    EXPECT_RANGE_NEAR(x(), held.lo, held.hi, 1e-9);
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    EXPECT_EQ(log.countStartingWith(processed), before + 3);
    EXPECT_RANGE_NEAR(x(), held.lo, held.hi, 1e-9);
    // The intensities are those of the newest spectrum within the view.
    std::vector<double> wl, in;
    curvePoints(wl, in);
    const auto fit = fitIntensityWithin(wl, in, held);
    ASSERT_TRUE(fit.has_value());
    EXPECT_RANGE_NEAR(y(), fit->lo, fit->hi, 1e-9);

    // 光谱重置 lets go: the next spectrum is shown whole.
    click("but_spectral_reset");
    EXPECT_FALSE(plot()->viewHeld());
    runOnce("1");
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    EXPECT_RANGE_NEAR(x(), whole.lo, whole.hi, 1e-9);

    // The live view alike; Ctrl+right click lets go there, to the newest spectrum as a whole.
    ASSERT_NO_FATAL_FAILURE(boxZoom(390, 398));
    const Interval live = x();
    answerer->clear();
    click("but_live_view");
    const int shown = log.countStartingWith(processed);
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.countStartingWith(processed) >= shown + 3; }, 30000))
        << logText().toStdString();
    EXPECT_RANGE_NEAR(x(), live.lo, live.hi, 1e-9);
    rightClick(Qt::ControlModifier);
    EXPECT_FALSE(plot()->viewHeld());
    EXPECT_RANGE_NEAR(x(), whole.lo, whole.hi, 1e-9);
    const int released = log.countStartingWith(processed);
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.countStartingWith(processed) >= released + 2; }, 30000));
    EXPECT_RANGE_NEAR(x(), whole.lo, whole.hi, 1e-9);
    click("but_stop_measurement");
    EXPECT_TRUE(answerer->boxes().isEmpty());
}

// 保存图像 writes the plot in the format its name asks for; a file that cannot be written is
// reported in a box and leaves nothing behind.
TEST_F(WindowView, SaveImageWritesEachFormatAndReportsWhatCannotBeWritten)
{
    openAt({1366, 768});
    drawRamp();
    const struct {
        const char *name;
        QByteArray start;
    } formats[] = {{"plot.png", "\x89PNG"}, {"plot.svg", "<?xml"}, {"plot.pdf", "%PDF"}};
    for (const auto &f : formats) {
        SCOPED_TRACE(f.name);
        answerer->clear();
        const QString path = workdir.dir().filePath(QString::fromLatin1(f.name));
        answerer->setFolderChoice(path);
        click("but_save_image");
        EXPECT_EQ(answerer->fileDialogTitles().size(), 1);
        EXPECT_TRUE(answerer->boxes().isEmpty());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_TRUE(bytes.startsWith(f.start)) << bytes.left(16).toStdString();
        EXPECT_GT(bytes.size(), 1000);
    }
    // The PNG is the plot as it stands, red curve included.
    const QImage image(workdir.dir().filePath("plot.png"));
    EXPECT_EQ(image.size(), plot()->size());
    bool red = false;
    for (int px = 0; px < image.width() && !red; ++px)
        for (int py = 0; py < image.height() && !red; ++py)
            red = image.pixelColor(px, py).red() > 200 && image.pixelColor(px, py).green() < 80
                  && image.pixelColor(px, py).blue() < 80;
    EXPECT_TRUE(red);

    const struct {
        const char *name;
        const char *reason;
    } refused[] = {{"absent/plot.png", "无法写入文件"}, {"plot.bmp", "不支持的图像格式"}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        answerer->clear();
        const QString path = workdir.dir().filePath(QString::fromLatin1(r.name));
        answerer->setFolderChoice(path);
        click("but_save_image");
        ASSERT_EQ(answerer->boxes().size(), 1);
        EXPECT_EQ(answerer->boxes().first().icon, QMessageBox::Warning);
        EXPECT_TRUE(answerer->boxes().first().text.startsWith(QString::fromUtf8(r.reason)))
            << answerer->boxes().first().text.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path));
    }
}

TEST_F(WindowView, DarkBackgroundAsksFirstAndCancelLeavesEverythingAsItWas)
{
    const auto models = addDevices(2);
    openAt({1366, 768});
    for (const auto &model : models)
        model->clearCommandLog();
    answerer->setPreferredButton(QMessageBox::Cancel);
    auto *dark = child<QPushButton>(*window, "but_dark_background");
    QTest::mouseClick(dark, Qt::LeftButton);
    EXPECT_EQ(answerer->boxes(), QVector<AnsweredBox>({{QMessageBox::Question, QString::fromUtf8("提示"),
                                                        QString::fromUtf8("请遮挡光路后点击确定")}}));
    EXPECT_TRUE(dark->isEnabled());
    EXPECT_EQ(window->findChild<QProgressDialog *>(), nullptr);
    EXPECT_TRUE(button("but_start_measurement")->isEnabled());
    for (const auto &model : models)
        EXPECT_TRUE(model->commands().empty());
}

TEST_F(WindowView, ASpectrometerAtFullScaleIsNamedAndItsRangeShaded)
{
    const auto models = addDevices(3);
    // The brightest channel's peak reaches full scale a little above the exposure that brings
    // it there; the others' stay below it by what the spectra themselves say.
    std::vector<double> peaks;
    for (const auto &model : models) {
        const auto spectrum = oradel::sim::expectedSpectrum(model->config(), 53);
        peaks.push_back(*std::max_element(spectrum.begin(), spectrum.end()));
    }
    const double brightest = *std::max_element(peaks.begin(), peaks.end());
    const int exposure = static_cast<int>(std::ceil(53 * 65535.0 / brightest * 1.1));
    openHomedWindow();
    // The warning reads the driver's spectra, not the copies kept for storage: it holds with
    // raw spectra not stored.
    auto *rawBox = child<QCheckBox>(*window, "cb_store_raw_spectra");
    ASSERT_NE(rawBox, nullptr);
    rawBox->setChecked(false);
    setRunParameters(*window, exposure, "1", "0", "0", "0");
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();

    // The whole warning is the label's tool tip; the label shows what fits of it.
    auto *warningLabel = child<QLabel>(*window, "la_plot_warning");
    const QString warning = warningLabel->toolTip();
    EXPECT_LE(warningLabel->fontMetrics().horizontalAdvance(warningLabel->text()),
              warningLabel->contentsRect().width());
    const QStringList stored = storedSaturation();
    ASSERT_EQ(stored.size(), 1);
    const QStringList storedSerials = stored.first().split(QLatin1Char(','), Qt::SkipEmptyParts);
    int saturated = 0;
    for (const auto &model : models) {
        const QString serial = QString::fromStdString(model->config().serial);
        const auto spectrum = oradel::sim::expectedSpectrum(model->config(), static_cast<uint32_t>(exposure));
        const auto wl = oradel::sim::wavelengthTable(model->config());
        const auto top = std::max_element(spectrum.begin(), spectrum.end());
        SCOPED_TRACE(serial.toStdString());
        if (*top >= 65535) {
            ++saturated;
            EXPECT_TRUE(warning.contains(QString::fromUtf8("光谱仪%1饱和").arg(serial))) << warning.toStdString();
            EXPECT_TRUE(storedSerials.contains(serial)) << stored.first().toStdString();
            // A zone covers the first clipped pixel.
            const double clipped = wl[static_cast<size_t>(top - spectrum.begin())];
            bool covered = false;
            for (QwtPlotItem *item : plot()->itemList(QwtPlotItem::Rtti_PlotZone)) {
                const QwtInterval zone = static_cast<QwtPlotZoneItem *>(item)->interval();
                covered = covered || (zone.minValue() <= clipped && clipped <= zone.maxValue());
            }
            EXPECT_TRUE(covered);
        } else if (*top < 0.9 * 65535) {
            EXPECT_FALSE(warning.contains(serial)) << warning.toStdString();
            EXPECT_FALSE(storedSerials.contains(serial)) << stored.first().toStdString();
        }
    }
    EXPECT_GE(saturated, 1);
    EXPECT_GE(plot()->itemList(QwtPlotItem::Rtti_PlotZone).size(), saturated);

    // The next acquisition below full scale clears both.
    answerer->clear();
    rawBox->setChecked(true);
    setRunParameters(*window, 53, "1", "0", "0", "0");
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    EXPECT_TRUE(child<QLabel>(*window, "la_plot_warning")->text().isEmpty());
    EXPECT_TRUE(child<QLabel>(*window, "la_plot_warning")->toolTip().isEmpty());
    EXPECT_TRUE(plot()->itemList(QwtPlotItem::Rtti_PlotZone).isEmpty());
    // Stored as none saturated, which is not the same as not recorded.
    EXPECT_EQ(storedSaturation(), QStringList({stored.first(), QString()}));
    EXPECT_EQ(storedSaturation(QStringLiteral("typeof(saturated_serials)")), QStringList({"text", "text"}));
}

TEST_F(WindowView, AStatusWarningTooLongForTheStripIsCutAndNeverCoversTheProgressOrTheReadout)
{
    addDevices(1);
    for (const QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(1920, 1080)}) {
        SCOPED_TRACE(size.width());
        if (!window)
            openAt(size);
        window->resize(size);
        QCoreApplication::processEvents();
        auto *layout = window->findChild<WindowLayout *>();
        ASSERT_NE(layout, nullptr);
        auto *progressLabel = child<QLabel>(*window, "la_run_progress");
        progressLabel->setText(QString::fromUtf8("测量进度：角度 12/31（-12.5°），采集 10/10"));
        QString text;
        for (int serial = 1; serial <= 6; ++serial)
            text += QString::fromUtf8("光谱仪24110%1饱和（393.12–397.80 nm，588.90–590.12 nm）；").arg(serial);
        layout->showWarning(text);
        QCoreApplication::processEvents();

        auto *warning = child<QLabel>(*window, "la_plot_warning");
        auto *cursor = child<QLabel>(*window, "la_plot_cursor");
        auto *strip = child<QWidget>(*window, "widget_status");
        EXPECT_EQ(warning->toolTip(), text);
        EXPECT_TRUE(warning->text().endsWith(QChar(0x2026))) << warning->text().toStdString();
        EXPECT_LE(warning->fontMetrics().horizontalAdvance(warning->text()), warning->contentsRect().width());
        const QRect shown(warning->mapTo(window.get(), QPoint(0, 0)), warning->size());
        const QRect readout(cursor->mapTo(window.get(), QPoint(0, 0)), cursor->size());
        const QRect progressShown(progressLabel->mapTo(window.get(), QPoint(0, 0)), progressLabel->size());
        EXPECT_FALSE(shown.intersects(readout));
        EXPECT_FALSE(shown.intersects(progressShown));
        EXPECT_TRUE(QRect(strip->mapTo(window.get(), QPoint(0, 0)), strip->size()).contains(shown));
        // The progress, wherever it stands, shows all of its text.
        EXPECT_GE(progressLabel->width(), progressLabel->fontMetrics().horizontalAdvance(progressLabel->text()));

        layout->showWarning(QString());
        EXPECT_TRUE(warning->text().isEmpty());
        EXPECT_TRUE(warning->toolTip().isEmpty());
        progressLabel->clear();
    }
}

} // namespace
