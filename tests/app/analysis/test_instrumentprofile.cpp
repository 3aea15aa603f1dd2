// Instrument files: what they hold, how the folder of them is read, which files are refused,
// and each channel's width and response applied over its own range.
#include "plasma_spectra.h"
#include "instrumentprofile.h"
#include "plasmaanalysis.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cmath>

using namespace oradel::analysis;

namespace {

using namespace plasmatest;

// A text is either parsed whole or refused: the parser returns an empty optional and a message
// that starts with the 1-based line at fault.
TEST(InstrumentFiles, WidthRangeAndResponseAreReadAndFaultsNamed)
{
    QString error;
    // The text mixes the accepted forms on purpose: comment lines between the keys and the
    // response rows, and rows split by a blank or by a comma with a blank. "300, 0.8" must still
    // become the point (300, 0.8).
    const std::optional<PlasmaAnalysis::InstrumentProfile> good = PlasmaAnalysis::parseInstrumentFile(
        "instrument_2411001.txt",
        "# channel 1\nfwhm_nm = 0.22\nrange_nm = 180 420\n# wavelength response\n200 0.4\n300, 0.8\n400 1.0\n", &error);
    ASSERT_TRUE(good.has_value()) << error.toStdString();
    EXPECT_DOUBLE_EQ(good->fwhmNm, 0.22);
    EXPECT_DOUBLE_EQ(good->firstNm, 180.0);
    EXPECT_DOUBLE_EQ(good->lastNm, 420.0);
    ASSERT_EQ(good->response.size(), 3);
    EXPECT_EQ(good->response[1], QPointF(300.0, 0.8));

    const struct
    {
        const char *text;
        int line;
    } broken[] = {
        {"fwhm_nm = 0.2\n", 2},                                  // no range
        {"fwhm_nm = -1\nrange_nm = 1 2\n", 1},                   // width not positive
        {"fwhm_nm = 0.2\nrange_nm = 400 300\n", 2},              // range reversed
        {"fwhm_nm = 0.2\nrange_nm = 1 900\n300 1\n200 1\n", 4},  // response not ascending
        {"fwhm_nm = 0.2\nrange_nm = 1 900\n300 abc\n", 3},       // not a number
        {"width = 0.2\n", 1},                                    // unknown key
    };
    for (const auto &b : broken) {
        SCOPED_TRACE(b.text);
        // Without this, a message left by the previous case could satisfy the check on the line
        // number.
        error.clear();
        EXPECT_FALSE(PlasmaAnalysis::parseInstrumentFile("f", b.text, &error).has_value());
        EXPECT_TRUE(error.startsWith(QStringLiteral("line %1:").arg(b.line))) << error.toStdString();
    }
}

TEST(InstrumentFiles, FolderWithoutFilesKeepsTheDefaultsAndSaysSo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList messages;
    PlasmaAnalysis::Settings settings = PlasmaAnalysis::settingsFromFolder(dir.path(), &messages);
    EXPECT_TRUE(settings.instruments.isEmpty());
    EXPECT_EQ(settings.instrumentFwhmNm, PlasmaAnalysis::Settings().instrumentFwhmNm);
    // Having no files is not silent: one message gives the width in use, 0.25 nm.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("0.25")) << messages[0].toStdString();

    QFile good(dir.filePath("instrument_2411001.txt"));
    ASSERT_TRUE(good.open(QIODevice::WriteOnly));
    good.write("fwhm_nm = 0.3\nrange_nm = 630 900\n");
    // Closing writes out the buffered bytes, which must be on disk before the folder is read by
    // path.
    good.close();
    QFile bad(dir.filePath("instrument_2411002.txt"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("fwhm_nm = x\n");
    bad.close();
    // Empties the list of the first read's message, so that the count below covers the second read
    // alone.
    messages.clear();
    settings = PlasmaAnalysis::settingsFromFolder(dir.path(), &messages);
    // A refused file does not take the usable one down with it: one profile is kept, and the
    // second message names the refused file.
    ASSERT_EQ(settings.instruments.size(), 1);
    EXPECT_DOUBLE_EQ(settings.instruments[0].fwhmNm, 0.3);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[1].contains("instrument_2411002.txt")) << messages[1].toStdString();
}

TEST(InstrumentFiles, EachChannelsWidthAndResponseApplyOverItsRange)
{
    const PlasmaConditions conditions = sampleConditions(11000, 1e17);
    const Combined spectrum = sampleSpectrum(conditions, 88, 12.0);
    // The same spectrum is analysed twice, with the channel profiles and with the default
    // settings, so differences between the two results come from the settings alone.
    const PlasmaAnalysis::Result withFiles =
        PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities, instrumentSettings());
    const PlasmaAnalysis::Result defaults = PlasmaAnalysis::analyse(spectrum.wavelengths, spectrum.intensities);
    int compared = 0;
    for (const PlasmaAnalysis::FoundLine &line : withFiles.lines) {
        const auto same = std::find_if(defaults.lines.begin(), defaults.lines.end(), [&](const auto &other) {
            return other.line.wavelengthNm == line.line.wavelengthNm && other.line.element == line.line.element;
        });
        // The end test has to come first, since the last condition dereferences the iterator. Weak
        // lines and fits that did not converge are left out because their widths and areas are too
        // uncertain for the tolerances below.
        if (same == defaults.lines.end() || line.signalToNoise < 50.0 || !line.fitConverged || !same->fitConverged)
            continue;
        ++compared;
        // The Gaussian part of the fit is the channel's width (and a Doppler width far smaller).
        const double wl = line.line.wavelengthNm;
        const double channelWidth = wl < 410.0 ? 0.22 : wl < 640.0 ? 0.25 : 0.30;
        EXPECT_NEAR(line.gaussianFwhmNm, channelWidth, 0.01) << wl;
        EXPECT_NEAR(same->gaussianFwhmNm, 0.25, 0.01) << wl;
        // The area is counts over the response at the line.
        double response = 0.0;
        // Linear interpolation between the two response points around the line: t is 0 at the left
        // point and 1 at the right. Starting at 1 keeps i - 1 valid. Past the last point the
        // response would stay 0.
        for (size_t i = 1; i < RESPONSE.size(); ++i)
            if (wl <= RESPONSE[i].first) {
                const double t = (wl - RESPONSE[i - 1].first) / (RESPONSE[i].first - RESPONSE[i - 1].first);
                response = RESPONSE[i - 1].second + t * (RESPONSE[i].second - RESPONSE[i - 1].second);
                break;
            }
        // Areas are compared only in the middle channel, from 410 to 640 nm, where both runs fit
        // with 0.25 nm. Elsewhere the different width would change the area as well. Multiplying
        // by the response undoes the division, so the default run's area should come back within 2
        // %.
        if (std::fabs(channelWidth - 0.25) < 1e-9) {
            EXPECT_NEAR(line.area * response, same->area, 0.02 * same->area) << wl;
        }
    }
    // Keeps the test from passing with nothing compared, should the filter above skip nearly every
    // line.
    EXPECT_GE(compared, 10);
}

// Numbers that read well but that no spectrometer has are refused like a malformed file: the
// default width serves, and the log says why in one line.
TEST(InstrumentFiles, FilesOutsidePhysicalBoundsAreRefusedWithTheReason)
{
    const struct
    {
        const char *what;
        const char *text;
        // Two openings tell the refusals apart: one says the file is outside the physical range,
        // the other that it cannot be used. A width of 0 or a negative response counts as
        // unusable, not as out of range.
        const char *logged; // the start of the one log line
    } cases[] = {
        {"huge width", "fwhm_nm = 1e300\nrange_nm = 180 420\n", "仪器函数文件超出物理范围："},
        {"width of the whole range", "fwhm_nm = 22000\nrange_nm = 180 420\n", "仪器函数文件超出物理范围："},
        {"width below any grating's", "fwhm_nm = 0.005\nrange_nm = 180 420\n", "仪器函数文件超出物理范围："},
        {"no width", "fwhm_nm = 0\nrange_nm = 180 420\n", "仪器函数文件无法使用："},
        {"width not a number", "fwhm_nm = nan\nrange_nm = 180 420\n", "仪器函数文件无法使用："},
        {"range beyond the detector", "fwhm_nm = 0.2\nrange_nm = 50 2000\n", "仪器函数文件超出物理范围："},
        {"range past the infrared end", "fwhm_nm = 0.2\nrange_nm = 630 1300\n", "仪器函数文件超出物理范围："},
        {"negative response", "fwhm_nm = 0.2\nrange_nm = 180 420\n200 0.5\n300 -0.4\n", "仪器函数文件无法使用："},
        {"response not finite", "fwhm_nm = 0.2\nrange_nm = 180 420\n200 inf\n", "仪器函数文件无法使用："},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        EXPECT_FALSE(PlasmaAnalysis::parseInstrumentFile("f", c.text, &error).has_value());
        EXPECT_FALSE(error.isEmpty());

        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QFile file(dir.filePath("instrument_2411001.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.text);
        file.close();
        QStringList messages;
        const PlasmaAnalysis::Settings settings = PlasmaAnalysis::settingsFromFolder(dir.path(), &messages);
        EXPECT_TRUE(settings.instruments.isEmpty());
        EXPECT_EQ(settings.instrumentFwhmNm, PlasmaAnalysis::Settings().instrumentFwhmNm);
        // The refusal comes first and a second message follows it, whereas an empty folder gives
        // just one.
        ASSERT_EQ(messages.size(), 2) << messages.join('\n').toStdString();
        EXPECT_TRUE(messages[0].startsWith(QString::fromUtf8(c.logged))) << messages[0].toStdString();
        // The log line ends with the parser's own reason. The parser was given the name "f" above,
        // so the reason must not depend on the file's name.
        EXPECT_TRUE(messages[0].endsWith(error)) << messages[0].toStdString();
        EXPECT_FALSE(messages[0].contains('\n'));
    }
    // The bounds themselves are accepted.
    for (const char *text : {"fwhm_nm = 0.01\nrange_nm = 100 1200\n", "fwhm_nm = 5\nrange_nm = 100 1200\n"}) {
        QString error;
        // Widths of 0.01 and 5 nm and a range of 100 to 1200 nm are inclusive limits; the refused
        // 0.005 nm width and the 1300 nm range end lie just beyond them.
        EXPECT_TRUE(PlasmaAnalysis::parseInstrumentFile("f", text, &error).has_value()) << error.toStdString();
    }
}

// Where two channels overlap, the stitched spectrum switches at the change of point spacing; a
// grid that joins evenly switches halfway between the range centres.
TEST(InstrumentFiles, EachProfileTakesOverWhereTheStitchedSpacingChanges)
{
    QVector<oradel::analysis::InstrumentProfile> instruments(2);
    instruments[0].firstNm = 180.0;
    instruments[0].lastNm = 420.0;
    instruments[1].firstNm = 400.0;
    instruments[1].lastNm = 650.0;
    const struct
    {
        double switchNm;      // where the spacing changes; 0: it does not
        // With even spacing the range centres decide: (180 + 420) / 2 = 300 and (400 + 650) / 2 =
        // 525, and halfway between them is 412.5, inside the overlap of 400 to 420 nm.
        double takesOverNm;
    } cases[] = {{410.0, 410.0}, {405.0, 405.0}, {0.0, 412.5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.switchNm);
        oradel::analysis::Spectrum spectrum;
        for (double x = 180.0; x <= 650.0;) {
            spectrum.x.push_back(x);
            // A flat zero intensity leaves the spacing and the ranges as the only clues to the
            // switch.
            spectrum.y.push_back(0.0);
            // The step grows from 0.1 to 0.125 nm once x has reached the switch; with switchNm at
            // 0 it stays 0.1 throughout.
            x += (c.switchNm > 0.0 && x >= c.switchNm) ? 0.125 : 0.1;
        }
        const std::vector<double> points = oradel::analysis::stitchPoints(spectrum, instruments);
        ASSERT_EQ(points.size(), 2u);
        EXPECT_EQ(points[0], 180.0);
        // The change can only be located to a grid point, hence a tolerance of one 0.1 nm step.
        // The first profile simply starts at its own range start, so that is compared exactly.
        EXPECT_NEAR(points[1], c.takesOverNm, 0.1);
    }
}

} // namespace
