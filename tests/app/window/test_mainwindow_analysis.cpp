// The LIBS analysis in the window against emulated spectrometers in the synthesizer's physical
// mode behind real libusb: plasma values and matched lines after a processed acquisition, the
// side table row, the target field with its warning, and the dark background button.
#include "analysispanel.h"
#include "drive_standin.h"
#include "mainwindow.h"
#include "messagebox_answerer.h"
#include "plasmatext.h"
#include "test_mainwindow_support.h"
#include "usb_rig.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTest>

#include <qwt_plot.h>
#include <qwt_plot_marker.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>

using namespace oradel::analysis;
using namespace oradel::run;
using namespace oradel::window;

using oradel::sim::DeviceConfig;
using oradel::sim::FirmwareModel;
using oradel::sim::PlasmaConditions;
using oradel::sim::PlasmaElement;
using windowtest::child;

namespace {

// Acquisitions are recognised by counting log lines that begin with this text. The log keeps
// growing through a test, so helpers compare counts before and after instead of looking for the
// line's presence.
const QString kProcessed = QString::fromUtf8("接收到处理后的数据，数据长度：");
const QString kNoValue = QString::fromUtf8("—");

// "11980 ± 240 K" -> 11980; nothing for the no-value text.
std::optional<double> temperatureOf(const QString &text)
{
    // The anchors demand the whole text, so a label with anything before or after the value gives
    // nothing instead of a number cut out of it.
    const QRegularExpressionMatch m = QRegularExpression("^([0-9.]+) ± [0-9.]+ K$").match(text);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toDouble();
}

// "1.02×10¹⁷ cm⁻³" -> 1.02e17.
std::optional<double> densityOf(const QString &text)
{
    // The superscript digits are listed one by one, because they are separate characters that a
    // plain 0-9 class does not match.
    const QRegularExpressionMatch m = QRegularExpression(QString::fromUtf8("^([0-9.]+)×10([⁰¹²³⁴⁵⁶⁷⁸⁹]+) cm⁻³$")).match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QString digits = QString::fromUtf8("⁰¹²³⁴⁵⁶⁷⁸⁹");
    // A superscript's position in digits is its value, so the exponent is built like any decimal
    // number: for "¹⁷" it goes 0, then 1, then 1 * 10 + 7 = 17.
    int exponent = 0;
    for (const QChar c : m.captured(2))
        exponent = exponent * 10 + digits.indexOf(c);
    return m.captured(1).toDouble() * std::pow(10.0, exponent);
}

// Shared fixture for tests that need spectrometers and a drive. Members are destroyed in reverse
// order of declaration, so the answerer and the window go first, while the emulated devices, the
// drive, the log and the working directory they may use still exist.
class WindowAnalysis : public ::testing::Test
{
protected:
    // The window is not opened here, because each test chooses its own devices and must plug them
    // in first. The drive is started before its port path is read and handed to the window's start
    // settings.
    void SetUp() override
    {
        usb = std::make_unique<oradel::sim::EmulatedUsbRig>();
        drive.start();
        windowtest::prepareWindowStart(QByteArray::fromStdString(drive.portPath()));
    }

    // Plugs in one emulated spectrometer per config and then opens the window on them. The models
    // are kept in config order, so tests can look at what each device received. An empty list
    // opens the window with no spectrometer.
    void openWindow(const std::vector<DeviceConfig> &configs)
    {
        // Addresses count up from 2, so three configs get 2, 3 and 4 and no two devices share one.
        uint8_t address = 2;
        for (const DeviceConfig &config : configs)
            models.push_back(usb->addDevice(config, 1, address++));
        ASSERT_TRUE(windowtest::openHomedWindow(window, log));
        // The answerer starts after the opening, so its list holds boxes of the test's own actions
        // and none from the start-up.
        answerer = std::make_unique<MessageBoxAnswerer>();
    }

    // A run of one acquisition at one angle, up to its end; its final box is taken away.
    void acquireOnce()
    {
        // Both counts are taken before the click. A test may acquire several times with the same
        // log, and only a rise above these numbers proves that the new run has delivered.
        const int before = log.countStartingWith(kProcessed);
        const int analysed = log.countStartingWith(QString::fromUtf8("电子温度："));
        // The integration time is left as the window shows it; one acquisition with zero angles
        // keeps the run to a single position.
        windowtest::setRunParameters(*window, child<QSpinBox>(*window, "sb_duration_integral")->value(), "1", "0",
                                     "0", "0");
        QTest::mouseClick(child<QPushButton>(*window, "but_start_measurement"), Qt::LeftButton);
        ASSERT_TRUE(windowtest::waitUntil([&] { return log.countStartingWith(kProcessed) > before; }, 30000));
        // This wait counts boxes since the last clear, so the answerer must be empty when the
        // helper is called; a leftover box would end the wait too early.
        ASSERT_TRUE(answerer->waitForBoxes(1, 30000));
        // Just the first line of the text is compared, so details on further lines of the box do
        // not matter here.
        ASSERT_EQ(answerer->boxes().last().text.section(QLatin1Char('\n'), 0, 0), QString::fromUtf8("所有转动测量完成"));
        answerer->clear();
        // The analysis runs on a worker and reports when it is done.
        ASSERT_TRUE(windowtest::waitUntil(
            [&] { return log.countStartingWith(QString::fromUtf8("电子温度：")) > analysed; }, 30000));
    }

    QString label(const char *name) { return child<QLabel>(*window, name)->text(); }
    // Collects the texts of the plot's markers. Without a plot the list is empty. The cast holds
    // because itemList is asked for items of the marker type alone.
    QStringList markerLabels()
    {
        QStringList labels;
        if (auto *plot = window->findChild<QwtPlot *>())
            for (QwtPlotItem *item : plot->itemList(QwtPlotItem::Rtti_PlotMarker))
                labels << static_cast<QwtPlotMarker *>(item)->label().text();
        return labels;
    }
    QLineEdit *targetField() { return child<QLineEdit>(*window, "le_peak_targets"); }
    QPushButton *darkButton() { return child<QPushButton>(*window, "but_dark_background"); }

    windowtest::WorkingDirectory workdir;
    windowtest::LogCapture log;
    std::unique_ptr<oradel::sim::EmulatedUsbRig> usb;
    oradel::sim::DriveStandIn drive;
    std::vector<std::shared_ptr<FirmwareModel>> models;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MessageBoxAnswerer> answerer;
};

// One plasma to synthesize and which of the two values the analysis must then find. A false flag
// means that the label shows the no-value dash and the database holds NULL.
struct PlasmaCase
{
    // Also becomes the last part of the generated test's name, so it must consist of letters,
    // digits or underscores.
    const char *name;
    std::vector<PlasmaElement> elements;
    bool temperature; // the spectrum has enough lines of one element
    bool density;     // the density line is there
};

// GoogleTest finds this by the argument's namespace and prints the case's name in failures instead
// of the bytes of the struct.
void PrintTo(const PlasmaCase &c, std::ostream *os)
{
    *os << c.name;
}

// The parameter is mixed in here and not in the base fixture, which stays usable for the plain
// TEST_F tests below.
class WindowPlasma : public WindowAnalysis, public ::testing::WithParamInterface<PlasmaCase>
{
};

// Synthesizes a plasma of known temperature and density, runs one acquisition and compares every
// place the result appears in: labels, log line, plot markers, line table and the plasma table of
// the database.
TEST_P(WindowPlasma, LabelsMarkersTableAndSideTableFollowEachProcessedSpectrum)
{
    const PlasmaCase &c = GetParam();
    PlasmaConditions conditions;
    conditions.temperatureK = 12000;
    conditions.electronDensityCm3 = 1e17;
    conditions.elements = c.elements;
    std::vector<DeviceConfig> configs = oradel::sim::standardChannelConfigs(3);
    // All three devices get the same conditions, so their spectra describe one plasma and can be
    // judged against one temperature and one density.
    for (DeviceConfig &config : configs)
        config.synth.plasma = conditions;
    openWindow(configs);

    // Copper is never in these plasmas; aluminium and calcium only where the case has them (calcium
    // by its ion's K line: at 12000 K nearly all of it is ionised).
    targetField()->setFocus();
    targetField()->setText("Al:394.40,396.15;Ca:393.37;Cu:324.75,327.40");
    // The key press ends the edit: setText alone emits neither returnPressed nor editingFinished.
    // The empty box list afterwards shows that the text was accepted, so the targets are in force
    // before the acquisition.
    QTest::keyClick(targetField(), Qt::Key_Return);
    ASSERT_TRUE(answerer->boxes().isEmpty());

    acquireOnce();

    const QString temperature = label("la_electron_temperature");
    const QString density = label("la_electron_concentration");
    if (c.temperature) {
        const std::optional<double> t = temperatureOf(temperature);
        ASSERT_TRUE(t) << temperature.toStdString();
        // Five percent of 12000 K is 600 K, so results from 11400 to 12600 K pass.
        EXPECT_NEAR(*t, 12000, 0.05 * 12000);
    } else {
        EXPECT_EQ(temperature, kNoValue);
    }
    if (c.density) {
        const std::optional<double> n = densityOf(density);
        ASSERT_TRUE(n) << density.toStdString();
        // The density may be off by 15 percent, which accepts 0.85e17 to 1.15e17.
        EXPECT_NEAR(*n, 1e17, 0.15 * 1e17);
    } else {
        EXPECT_EQ(density, kNoValue);
    }
    // The log must carry the very texts of the labels, and once, since there was one acquisition;
    // for a missing value that includes the dash.
    EXPECT_EQ(log.count(QString::fromUtf8("电子温度： %1 ，电子密度： %2").arg(temperature, density)), 1);
    // Every header of the line table shows whole.
    const QHeaderView *header = child<QTableWidget>(*window, "tw_matched_lines")->horizontalHeader();
    // A section narrower than its size hint would cut its header text.
    for (int column = 0; column < header->count(); ++column)
        EXPECT_GE(header->sectionSize(column), header->sectionSizeHint(column)) << column;
    // Each value shows whole, as found and at its widest.
    PlasmaAnalysis::Result widest;
    // A made-up result with many digits in each number, formatted by the same PlasmaText
    // functions, stands for the longest texts the labels have to hold.
    widest.temperatureK = 19999;
    widest.temperatureErrorK = 9999;
    widest.electronDensityCm3 = 9.99e17;
    const std::pair<const char *, QString> values[] = {
        {"la_electron_temperature", temperature},
        {"la_electron_concentration", density},
        {"la_electron_temperature", PlasmaText::temperatureText(widest)},
        {"la_electron_concentration", PlasmaText::densityText(widest)},
    };
    for (const auto &[name, text] : values) {
        QLabel *shown = child<QLabel>(*window, name);
        // This overwrites the measured values in the labels. The checks further down therefore use
        // the strings read earlier and must not read the labels again.
        shown->setText(text);
        EXPECT_LE(shown->sizeHint().width(), shown->width()) << name << " " << text.toStdString();
    }

    // A marker and a table row per matched line, only of elements the plasma has.
    QStringList expected;
    // One entry per target line of an element in the plasma: aluminium was given two wavelengths
    // and calcium one. The first case thus expects Al, Al, Ca, the hydrogen case nothing, and the
    // case without hydrogen a single Ca.
    for (const PlasmaElement &e : c.elements) {
        if (e.element == "Al")
            expected << "Al" << "Al";
        if (e.element == "Ca")
            expected << "Ca";
    }
    QStringList labels = markerLabels();
    // Both lists are sorted because the order of the markers on the plot is not part of the check,
    // while the number per element is.
    labels.sort();
    expected.sort();
    EXPECT_EQ(labels, expected);
    auto *table = child<QTableWidget>(*window, "tw_matched_lines");
    // A fatal check, so the loop over the rows runs only on a table of the expected size.
    ASSERT_EQ(table->rowCount(), expected.size());
    for (int row = 0; row < table->rowCount(); ++row) {
        EXPECT_NE(table->item(row, 0)->text(), "Cu");
        // Columns 1 and 2 hold wavelengths that may differ by at most 0.5; a match further away
        // than that would belong to another line.
        EXPECT_NEAR(table->item(row, 2)->text().toDouble(), table->item(row, 1)->text().toDouble(), 0.5);
        EXPECT_GT(table->item(row, 4)->text().toDouble(), 0.0);
    }

    // One side table row, for the spectrum row just written, holding what the labels show.
    QSqlQuery rows("SELECT p.electron_temperature, p.electron_density FROM plasma p JOIN spectrometer s "
                   "ON s.spectrometer_id = p.spectrometer_id AND s.measure_id = p.measure_id "
                   "AND s.measure_index = p.measure_index");
    // The join uses all three key columns, so a plasma row whose keys fit no spectrum gives no
    // result and fails here.
    ASSERT_TRUE(rows.next());
    // A value that was not found must be stored as NULL and not as 0, which could be taken for a
    // measurement.
    EXPECT_EQ(rows.value(0).isNull(), !c.temperature);
    EXPECT_EQ(rows.value(1).isNull(), !c.density);
    if (c.temperature) {
        // The label is formatted text, so the stored number is compared with it to within 1 K and
        // not for equality.
        EXPECT_NEAR(rows.value(0).toDouble(), *temperatureOf(temperature), 1.0);
    }
    EXPECT_FALSE(rows.next());
}

// The second and third case each lack one of the two values. Together they show that temperature
// and density are reported independently: hydrogen alone gives a density without a temperature,
// iron and calcium the reverse.
INSTANTIATE_TEST_SUITE_P(
    Plasmas, WindowPlasma,
    ::testing::Values(PlasmaCase{"AllButCopper",
                                 {{"Fe", 12000}, {"Ca", 9000}, {"Mg", 7000}, {"Al", 6000}, {"Na", 10000}, {"H", 4000}},
                                 true,
                                 true},
                      PlasmaCase{"HydrogenOnly", {{"H", 4000}}, false, true},
                      PlasmaCase{"NoHydrogen", {{"Fe", 12000}, {"Ca", 9000}}, true, false}),
    [](const ::testing::TestParamInfo<PlasmaCase> &info) { return std::string(info.param.name); });

// Spectrum rows, plasma rows that belong to one of them, and plasma rows that belong to none.
struct PlasmaRowCounts
{
    int spectra = 0;
    // Counts joined rows, so a spectrum stored with two plasma rows would add two and push this
    // above the number of spectra.
    int matched = 0;
    int orphans = 0;
};

PlasmaRowCounts plasmaRowCounts()
{
    PlasmaRowCounts counts;
    // One statement reads the three counts, so they belong to the same moment even while a run is
    // still storing rows.
    QSqlQuery query("SELECT (SELECT COUNT(*) FROM spectrometer), "
                    "(SELECT COUNT(*) FROM plasma p JOIN spectrometer s ON s.spectrometer_id = p.spectrometer_id "
                    "AND s.measure_id = p.measure_id AND s.measure_index = p.measure_index), "
                    "(SELECT COUNT(*) FROM plasma p WHERE NOT EXISTS (SELECT 1 FROM spectrometer s WHERE "
                    "s.spectrometer_id = p.spectrometer_id AND s.measure_id = p.measure_id "
                    "AND s.measure_index = p.measure_index))");
    // If the query yields no row the counts stay 0, and a caller that polls simply goes on
    // waiting.
    if (query.next())
        counts = {query.value(0).toInt(), query.value(1).toInt(), query.value(2).toInt()};
    return counts;
}

// Checks the pairing of spectra and plasma rows at the two ends a run can have: finishing by
// itself and being cut short by closing the program.
TEST_F(WindowAnalysis, EveryStoredSpectrumKeepsItsPlasmaRowUpToTheRunsEndAndThroughAnExit)
{
    std::vector<DeviceConfig> configs = oradel::sim::standardChannelConfigs(3);
    for (DeviceConfig &config : configs) {
        // The optional plasma must hold a value before its elements can be set through the arrow.
        // Temperature and density keep their defaults, since this test counts rows and does not
        // judge values.
        config.synth.plasma = PlasmaConditions{};
        config.synth.plasma->elements = {{"Fe", 12000}, {"Ca", 9000}, {"H", 4000}};
    }
    openWindow(configs);
    const QString stored = QString::fromUtf8("plasma表数据保存成功");

    // Two angles of three acquisitions: the rows of all but the newest spectrum ride along with
    // a later acquisition, the run's last ones are stored when it ends.
    windowtest::setRunParameters(*window, child<QSpinBox>(*window, "sb_duration_integral")->value(), "3", "1", "0",
                                 "1");
    QTest::mouseClick(child<QPushButton>(*window, "but_start_measurement"), Qt::LeftButton);
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000));
    ASSERT_EQ(answerer->boxes().last().text.section(QLatin1Char('\n'), 0, 0), QString::fromUtf8("所有转动测量完成"));
    answerer->clear();
    // Two angles times three acquisitions are 6 spectra, and they must be stored by the time the
    // final box appears. Their plasma rows may follow a little later, hence the wait below.
    ASSERT_EQ(plasmaRowCounts().spectra, 6);
    ASSERT_TRUE(windowtest::waitUntil([] { return plasmaRowCounts().matched == 6; }, 30000))
        << plasmaRowCounts().matched;
    EXPECT_EQ(plasmaRowCounts().orphans, 0);
    // Six save messages for six rows: no row was written twice or reported without being stored.
    EXPECT_EQ(log.count(stored), 6);

    // A long run ended by closing the program: every spectrum it stored has its row.
    windowtest::setRunParameters(*window, child<QSpinBox>(*window, "sb_duration_integral")->value(), "100", "0",
                                 "0", "0");
    QTest::mouseClick(child<QPushButton>(*window, "but_start_measurement"), Qt::LeftButton);
    // Four spectra beyond the 6 of the first run show that storing is under way, while most of the
    // 100 requested acquisitions are still to come.
    ASSERT_TRUE(windowtest::waitUntil([] { return plasmaRowCounts().spectra >= 6 + 4; }, 60000));
    // The run is ended before the window is destroyed, and the rows are counted after both, so
    // whatever the shutdown still had to store is included.
    window->endRunForShutdown();
    window.reset();
    const PlasmaRowCounts after = plasmaRowCounts();
    // At least 10, not exactly 10, because more spectra may arrive between the end of the wait and
    // the end of the run. The later checks therefore compare with the count found.
    EXPECT_GE(after.spectra, 10);
    EXPECT_EQ(after.matched, after.spectra);
    EXPECT_EQ(after.orphans, 0);
    EXPECT_EQ(log.count(stored), after.spectra);
}

TEST_F(WindowAnalysis, TargetFieldTakesWhatTheParserReadsFullyAndWarnsAboutTheRest)
{
    // Editing targets needs no spectrometer, so none is plugged in.
    openWindow({});
    auto *panel = window->findChild<AnalysisPanel *>();
    ASSERT_NE(panel, nullptr);
    // The strip sits beside the plot's host, inside the plot area.
    auto *host = child<QWidget>(*window, "verticalLayoutWidget");
    EXPECT_FALSE(panel->geometry().intersects(host->geometry()));
    EXPECT_TRUE(child<QWidget>(*window, "widget_spectrum")->rect().contains(panel->geometry()));
    EXPECT_EQ(targetField()->text(), "Al:394.40,396.15");

    const struct {
        const char *text;
        bool accepted;
        // Counts elements, not wavelengths: the first text has three wavelengths but two elements.
        // Refused texts keep the 2 of the first case, so the order of the cases matters.
        int targets; // after the edit
    } cases[] = {
        {"Ca:422.67, 445.48;Na:588.99", true, 2},
        {"Al 394.40", false, 2},
        {"Al:394.4:396", false, 2},
        {"Al:abc", false, 2},
        {"Al:394.4,,396.15", false, 2},
        {":394.4", false, 2},
        {"Al:-394.4", false, 2},
        {"Fe:371.99;", true, 1},
        {"", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        answerer->clear();
        const QString before = targetField()->text();
        targetField()->setFocus();
        targetField()->setText(QString::fromUtf8(c.text));
        QTest::keyClick(targetField(), Qt::Key_Return);
        // A fresh list per case, filled by the window, shows the targets really in force and not
        // just what the field displays.
        QVector<PeakFinder::ElementTarget> targets;
        window->configurationPeakFinderParam(targets);
        EXPECT_EQ(targets.size(), c.targets);
        if (c.accepted) {
            EXPECT_TRUE(answerer->boxes().isEmpty());
            EXPECT_EQ(targetField()->text(), QString::fromUtf8(c.text));
        } else {
            ASSERT_EQ(answerer->boxes().size(), 1);
            EXPECT_EQ(answerer->boxes()[0].icon, QMessageBox::Warning);
            EXPECT_TRUE(answerer->boxes()[0].text.contains(QString::fromUtf8("无法解析")));
            EXPECT_EQ(targetField()->text(), before); // the last good text is back
        }
    }
}

TEST_F(WindowAnalysis, DarkButtonTakesDarkSpectraSwitchesSubtractionOnAndIsOffDuringARun)
{
    openWindow(oradel::sim::standardChannelConfigs(2));
    // Drops the commands of the start-up, so the sequence and the counts checked below come from
    // the dark button alone.
    for (const auto &model : models)
        model->clearCommandLog();

    QTest::mouseClick(darkButton(), Qt::LeftButton);
    // The operator is asked to block the light first, and answers OK.
    ASSERT_TRUE(answerer->waitForBoxes(2, 30000));
    EXPECT_EQ(answerer->boxes()[0], (AnsweredBox{QMessageBox::Question, QString::fromUtf8("提示"),
                                                 QString::fromUtf8("请遮挡光路后点击确定")}));
    EXPECT_EQ(answerer->boxes()[1],
              (AnsweredBox{QMessageBox::Information, QString::fromUtf8("提示"),
                           QString::fromUtf8("暗背景采集完成，已启用暗背景扣除")}));
    EXPECT_TRUE(darkButton()->isEnabled());

    for (const auto &model : models) {
        // A command counts only when it is the next one expected, so next reaches 4 if these four
        // occur in this order. Other commands may lie between them.
        SCOPED_TRACE(model->config().serial);
        // Trigger switch off, dark acquisition, subtraction on, trigger switch back on.
        const std::pair<uint32_t, uint32_t> order[] = {{0x1106, 0}, {0x0006, 0}, {0x110E, 1}, {0x1106, 1}};
        size_t next = 0;
        for (const auto &command : model->commands()) {
            if (next < std::size(order) && command.code == order[next].first &&
                command.parameter() == order[next].second)
                ++next;
        }
        EXPECT_EQ(next, std::size(order));
        EXPECT_EQ(model->commandCount(0x1100), 1u);
        EXPECT_EQ(model->commandsWithCode(0x1100).at(0).parameter(), 53u);
        const auto settings = model->settings();
        EXPECT_TRUE(settings.subtractDark && settings.darkTaken);

        // A spectrum taken afterwards carries the dark subtraction flag in its header.
        model->storeSpectra(1);
        const auto reply = model->handleCommand(std::vector<uint8_t>{0x00, 0x40, 0x00, 0x00});
        ASSERT_TRUE(reply.reply);
        const auto record = oradel::sim::parseSpectrumReply(*reply.reply);
        ASSERT_TRUE(record);
        EXPECT_NE(record->appliedProcessing & 0x00F0, 0);
    }

    // From the start of a run on, the button is off.
    QTest::mouseClick(child<QPushButton>(*window, "but_start_measurement"), Qt::LeftButton);
    // Checked without a wait: the button must already be off when the click returns, or a dark
    // acquisition could be started into the run.
    EXPECT_FALSE(darkButton()->isEnabled());
}

TEST_F(WindowAnalysis, TheDarkBackgroundIsShownRecordedWithEachAcquisitionAndCanBeCleared)
{
    openWindow(oradel::sim::standardChannelConfigs(2));
    auto *state = child<QLabel>(*window, "la_dark_background");
    auto *clear = child<QPushButton>(*window, "but_clear_dark_background");
    EXPECT_EQ(state->text(), QString::fromUtf8("暗背景：未扣除"));
    EXPECT_FALSE(clear->isEnabled());
    // First of three acquisitions whose records are compared at the end: before the dark
    // background, with it, and after clearing it. The macro is needed because a failed assertion
    // inside the helper ends the helper and not this test.
    ASSERT_NO_FATAL_FAILURE(acquireOnce());

    const QTime before = QTime::currentTime();
    QTest::mouseClick(darkButton(), Qt::LeftButton);
    ASSERT_TRUE(answerer->waitForBoxes(2, 30000));
    // Removes the question and the completion box; otherwise the next acquireOnce would take them
    // for the final box of its run.
    answerer->clear();
    // Active, with the time it was taken.
    const QRegularExpressionMatch shown =
        QRegularExpression(QString::fromUtf8("^暗背景：已扣除（(\\d\\d:\\d\\d:\\d\\d) 采集）$")).match(state->text());
    ASSERT_TRUE(shown.hasMatch()) << state->text().toStdString();
    const QTime taken = QTime::fromString(shown.captured(1), QStringLiteral("HH:mm:ss"));
    // The label has no milliseconds, so both times are cut to whole seconds. A click at
    // 10:00:00.700 shown as 10:00:00 would otherwise seem to lie before the click.
    EXPECT_GE(taken.msecsSinceStartOfDay() / 1000, before.msecsSinceStartOfDay() / 1000);
    EXPECT_LE(taken.msecsSinceStartOfDay(), QTime::currentTime().msecsSinceStartOfDay());
    EXPECT_TRUE(clear->isEnabled());
    ASSERT_NO_FATAL_FAILURE(acquireOnce());

    // Cleared: the devices stop subtracting and the next acquisition is recorded so.
    QTest::mouseClick(clear, Qt::LeftButton);
    // Clearing takes effect at once and asks nothing, unlike taking a dark background, which shows
    // two boxes.
    EXPECT_TRUE(answerer->boxes().isEmpty());
    EXPECT_EQ(state->text(), QString::fromUtf8("暗背景：未扣除"));
    EXPECT_FALSE(clear->isEnabled());
    for (const auto &model : models) {
        EXPECT_FALSE(model->settings().subtractDark) << model->config().serial;
        // The last such command counts: the dark button sent 1 earlier, and clearing must have
        // followed it with 0.
        EXPECT_EQ(model->commandsWithCode(0x110E).back().parameter(), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(acquireOnce());

    // A connection with its own name reads the file without replacing the default connection.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "dark-reader");
    db.setDatabaseName(workdir.path() + "/SQL/1208_02_duvadar.db");
    ASSERT_TRUE(db.open());
    {
        // The inner block destroys the query before the connection is closed. The handle is then
        // emptied as well, because removeDatabase warns while a query or a handle still uses the
        // connection.
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("SELECT dark_subtracted FROM acquisition ORDER BY spectrometer_id"));
        QList<int> stored;
        while (q.next())
            stored << q.value(0).toInt();
        // In the order of the ids: not subtracted, subtracted, and not subtracted again after
        // clearing.
        EXPECT_EQ(stored, QList<int>({0, 1, 0}));
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("dark-reader");
}

} // namespace
