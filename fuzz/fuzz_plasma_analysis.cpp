// The plasma diagnostics on arbitrary spectra (any doubles, any order, unequal lengths), on
// line tables read from arbitrary text, and the number formatting of their results.
// Input: u8 flags, the settings (five f64), an f64 and an i8 for the formatter, a u16-long
// line table text, then (wavelength f64, intensity f64) pairs; flag bit 0 takes the fuzzed
// settings instead of the defaults, bit 1 the parsed table instead of the built-in one, bit 2
// drops the last intensity, bit 3 also reads the table text as an instrument file and, when it
// is accepted, analyses with it.
//
// Properties: every value the analysis reports is finite and physical (positive temperature
// and density, non-negative errors and widths); table rows that are read carry usable values;
// an accepted instrument file is within the physical bounds (FWHM 0.01-5 nm, range within
// 100-1200 nm, response finite, positive and ascending); a value that is not finite is shown as
// the no-value text.

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "plasmatext.h"

#include <cmath>
#include <optional>

using namespace oradel::analysis;

namespace {

// Some sixty points hold a few lines and their fit windows; longer inputs only slow the
// search down (the analysis of a full 3 x 2048 spectrum takes milliseconds).
constexpr size_t kMaxPoints = 64;

bool finiteAtLeast(double value, double least)
{
    return std::isfinite(value) && value >= least;
}

void checkTable(const QVector<PlasmaAnalysis::TableLine> &table)
{
    for (const PlasmaAnalysis::TableLine &line : table) {
        FUZZ_CHECK(!line.element.isEmpty());
        FUZZ_CHECK(line.wavelengthNm > 0.0 && line.upperEnergyEv >= 0.0 && line.gA > 0.0 && line.massU > 0.0);
        FUZZ_CHECK(!std::isnan(line.starkFwhmNm) && !std::isnan(line.starkDensityExponent));
    }
}

void checkInstrument(const PlasmaAnalysis::InstrumentProfile &profile)
{
    FUZZ_CHECK(profile.fwhmNm >= 0.01 && profile.fwhmNm <= 5.0);
    FUZZ_CHECK(profile.firstNm >= 100.0 && profile.lastNm <= 1200.0 && profile.firstNm < profile.lastNm);
    for (int i = 0; i < profile.response.size(); ++i) {
        const QPointF &point = profile.response[i];
        FUZZ_CHECK(std::isfinite(point.x()) && std::isfinite(point.y()) && point.y() > 0.0);
        FUZZ_CHECK(i == 0 || point.x() > profile.response[i - 1].x());
    }
}

void checkResult(const PlasmaAnalysis::Result &result)
{
    if (result.temperatureK) {
        FUZZ_CHECK(finiteAtLeast(*result.temperatureK, 0.0) && *result.temperatureK > 0.0);
        FUZZ_CHECK(finiteAtLeast(result.temperatureErrorK, 0.0));
        FUZZ_CHECK(result.temperatureLineCount >= 3);
    }
    if (result.electronDensityCm3) {
        FUZZ_CHECK(finiteAtLeast(*result.electronDensityCm3, 0.0) && *result.electronDensityCm3 > 0.0);
        FUZZ_CHECK(result.densityStatus == PlasmaAnalysis::DensityStatus::Measured);
    }
    FUZZ_CHECK(finiteAtLeast(result.electronDensityErrorCm3, 0.0));
    if (result.mcWhirterMet)
        FUZZ_CHECK(result.electronDensityCm3 && result.mcWhirterMinimumCm3);
    double total = 0.0;
    for (const PlasmaAnalysis::ElementFraction &f : result.composition) {
        FUZZ_CHECK(finiteAtLeast(f.massFraction, 0.0) && f.massFraction <= 1.0 + 1e-9);
        total += f.massFraction;
    }
    FUZZ_CHECK(result.composition.isEmpty() || std::fabs(total - 1.0) < 1e-6);
    FUZZ_CHECK(!std::isnan(result.noiseSigma));
    for (const PlasmaAnalysis::FoundLine &line : result.lines) {
        FUZZ_CHECK(std::isfinite(line.wavelengthNm));
        FUZZ_CHECK(!std::isnan(line.area) && !std::isnan(line.peakIntensity));
    }
    // The texts of the window must come out for whatever was found.
    PlasmaText::temperatureText(result);
    PlasmaText::densityText(result);
    PlasmaText::densityWithErrorText(result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    oradel::fuzz::InputReader in(data, size);
    const uint8_t flags = in.u8();
    PlasmaAnalysis::Settings fuzzed;
    fuzzed.instrumentFwhmNm = in.f64();
    fuzzed.matchToleranceNm = in.f64();
    fuzzed.minSignalToNoise = in.f64();
    fuzzed.densityLineNm = in.f64();
    fuzzed.assumedTemperatureK = in.f64();
    const double shown = in.f64();
    const int digits = static_cast<int8_t>(in.u8());
    const std::string tableText = in.text(in.u16());

    std::vector<double> wavelengths;
    std::vector<double> intensities;
    while (!in.empty() && wavelengths.size() < kMaxPoints) {
        wavelengths.push_back(in.f64());
        intensities.push_back(in.f64());
    }
    if ((flags & 4) && !intensities.empty())
        intensities.pop_back();

    const QString formatted = PlasmaText::formatScientific(shown, digits);
    if (!std::isfinite(shown))
        FUZZ_CHECK(formatted == PlasmaText::NO_VALUE);

    QStringList errors;
    const QVector<PlasmaAnalysis::TableLine> parsed =
        PlasmaAnalysis::parseLineTable(QString::fromUtf8(tableText.data(), static_cast<int>(tableText.size())), &errors);
    checkTable(parsed);

    const QVector<PlasmaAnalysis::TableLine> &table = (flags & 2) ? parsed : PlasmaAnalysis::builtInLineTable();
    PlasmaAnalysis::Settings settings = (flags & 1) ? fuzzed : PlasmaAnalysis::Settings();
    if (flags & 8) {
        const std::optional<PlasmaAnalysis::InstrumentProfile> instrument = PlasmaAnalysis::parseInstrumentFile(
            QStringLiteral("instrument_fuzz.txt"),
            QString::fromUtf8(tableText.data(), static_cast<int>(tableText.size())));
        if (instrument) {
            checkInstrument(*instrument);
            settings.instruments.append(*instrument);
        }
    }
    checkResult(PlasmaAnalysis::analyse(wavelengths, intensities, table, settings));
    return 0;
}
