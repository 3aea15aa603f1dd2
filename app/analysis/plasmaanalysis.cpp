#include "plasmaanalysis.h"

#include "plasmaconstants.h"
#include "plasmaspectrum.h"
#include "selfabsorption.h"
#include "voigtprofile.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace oradel::analysis {

namespace {

// A Stark width below this fraction of the Gaussian width cannot be told apart from it.
constexpr double MIN_RESOLVED_STARK_FRACTION = 0.1;
// The Saha terms need a density before (or without) one is measured.
constexpr double ASSUMED_DENSITY_CM3 = 1e17;
constexpr double MIN_SAHA_TEMPERATURE_K = 3000.0;
constexpr double MAX_SAHA_TEMPERATURE_K = 30000.0;
constexpr int MAX_SAHA_ROUNDS = 8;
// Below this span, or beyond this relative uncertainty, the temperature is shown greyed.
constexpr double FLAG_SPAN_EV = 2.0;
constexpr double MAX_TEMPERATURE_RELATIVE_ERROR = 0.1;
// Relative uncertainty of the temperature the model itself carries (LTE, one homogeneous plasma).
constexpr double MODEL_TEMPERATURE_ERROR = 0.02;
// Relative uncertainty of a mass fraction from the atomic data and the model, beside its lines'.
constexpr double MODEL_FRACTION_ERROR = 0.08;
// A fraction beyond this relative uncertainty is shown greyed.
constexpr double MAX_FRACTION_RELATIVE_ERROR = 0.2;
// A line the element's intercept predicts this many times the detection threshold high must be
// found, or the element's lines found are another's light.
constexpr double PREDICTED_LINE_MARGIN = 4.0;
// A predicted line this close to a brighter found line may be lost to its fit.
constexpr double HIDING_DISTANCE_NM = 1.0;
constexpr double HIDING_HEIGHT_FRACTION = 0.25;
// Without a measured density the Saha terms may be off by this factor either way.
constexpr double ASSUMED_DENSITY_FACTOR = 3.0;
// McWhirter's criterion: n_e >= 1.6e12 T^1/2 (dE)^3 cm^-3, T in K, dE in eV.
constexpr double MCWHIRTER_FACTOR = 1.6e12;

using Settings = PlasmaAnalysis::Settings;
using Result = PlasmaAnalysis::Result;
using DensityStatus = PlasmaAnalysis::DensityStatus;

double positive(double value, double fallback)
{
    return std::isfinite(value) && value > 0.0 ? value : fallback;
}

// The line whose Stark width gives the density, and what its measurement must meet.
struct DensityLine
{
    int tableIndex = -1; // -1: no table line with Stark data at the chosen wavelength
    double minSignalToNoise = 0.0;
    double maxRelativeError = 0.0;

    bool isThisLine(const QVector<TableLine> &table, const FoundLine &f) const
    {
        return tableIndex >= 0 && f.line.element == table[tableIndex].element
               && f.line.wavelengthNm == table[tableIndex].wavelengthNm;
    }
};

// The density line: the table line with Stark data nearest the chosen wavelength.
DensityLine densityLineOf(const QVector<TableLine> &table, const Settings &settings)
{
    const Settings defaults;
    DensityLine density;
    for (int i = 0; i < table.size(); ++i)
        if (table[i].hasStarkData() && std::fabs(table[i].wavelengthNm - settings.densityLineNm) <= 0.01
            && (density.tableIndex < 0
                || std::fabs(table[i].wavelengthNm - settings.densityLineNm)
                       < std::fabs(table[density.tableIndex].wavelengthNm - settings.densityLineNm)))
            density.tableIndex = i;
    density.minSignalToNoise = positive(settings.minDensitySignalToNoise, defaults.minDensitySignalToNoise);
    density.maxRelativeError = positive(settings.maxDensityRelativeError, defaults.maxDensityRelativeError);
    return density;
}

// The electron density from the density line's Stark width, the line fitted again with the
// Doppler width at temperatureK when one is known. Sets the result's density status (and the
// Stark width when measured) and, when measured, the density's relative error.
std::optional<double> measureDensity(Context &context, std::vector<FoundLine> &found, const DensityLine &density,
                                     std::optional<double> temperatureK, Result &result, double &relativeError)
{
    const QVector<TableLine> &table = context.table;
    const Spectrum &spectrum = context.spectrum;
    const int densityIndex = density.tableIndex;
    auto sameLine = [&](const FoundLine &f) { return density.isThisLine(table, f); };
    if (densityIndex < 0) {
        result.densityStatus = DensityStatus::NoStarkData;
        return std::nullopt;
    }
    const TableLine &densityLine = table[densityIndex];
    if (spectrum.x.front() > densityLine.wavelengthNm - context.tolerance
        || spectrum.x.back() < densityLine.wavelengthNm + context.tolerance) {
        result.densityStatus = DensityStatus::LineOutOfRange;
        return std::nullopt;
    }
    // Its Gaussian part includes the Doppler width, which for light emitters depends on
    // the temperature: fit the line and its neighbours again with it.
    const auto before = std::find_if(found.begin(), found.end(), sameLine);
    if (temperatureK && before != found.end()) {
        std::vector<int> nearby{densityIndex};
        for (const FoundLine &f : found)
            if (!sameLine(f) && std::fabs(f.wavelengthNm - densityLine.wavelengthNm) < 2.0 * MAX_HALF_WINDOW_NM)
                for (int i = 0; i < table.size(); ++i)
                    if (table[i].element == f.line.element && table[i].wavelengthNm == f.line.wavelengthNm)
                        nearby.push_back(i);
        const std::vector<FoundLine> refit = measureLines(context, nearby, *temperatureK);
        const auto again = std::find_if(refit.begin(), refit.end(), sameLine);
        if (again != refit.end())
            *before = *again;
        else
            found.erase(before);
    }
    const auto line = std::find_if(found.begin(), found.end(), sameLine);
    if (line == found.end()) {
        result.densityStatus = DensityStatus::LineAbsent;
        return std::nullopt;
    }
    if (line->saturated || !line->fitConverged) {
        result.densityStatus = DensityStatus::LineSaturated;
        return std::nullopt;
    }
    if (line->signalToNoise < density.minSignalToNoise) {
        result.densityStatus = DensityStatus::TooFaint;
        return std::nullopt;
    }
    if (line->lorentzFwhmNm < MIN_RESOLVED_STARK_FRACTION * line->gaussianFwhmNm) {
        result.densityStatus = DensityStatus::NotResolved;
        return std::nullopt;
    }
    relativeError = line->lorentzRelativeError / densityLine.starkDensityExponent;
    if (!(relativeError <= density.maxRelativeError)) {
        result.densityStatus = DensityStatus::TooFaint;
        return std::nullopt;
    }
    result.densityStatus = DensityStatus::Measured;
    result.starkFwhmNm = line->lorentzFwhmNm;
    return densityLine.starkRefDensityCm3
           * std::pow(line->lorentzFwhmNm / densityLine.starkFwhmNm, 1.0 / densityLine.starkDensityExponent);
}

// Table lines that share their light with another element's line closer than the instrument
// width (listed in the table or not): where that element is in the sample, the fit cannot tell
// their light apart and the table line stays out of every plot.
struct KnownInterference
{
    const char *element;
    int ion;
    double wavelengthNm;
    const char *other; // the element whose line lies on it
};
constexpr KnownInterference KNOWN_INTERFERENCES[] = {
    {"Fe", 1, 373.7131, "Ca"}, // Ca II 373.690
    {"Mg", 1, 516.7321, "Fe"}, // Fe I 516.749
    {"Fe", 1, 517.1596, "Mg"}, // Mg I 517.268, which outshines it
    {"Mg", 1, 517.2684, "Fe"}, // Fe I 517.160, fitted with it 0.11 nm away
};

const KnownInterference *knownInterference(const TableLine &line)
{
    for (const KnownInterference &k : KNOWN_INTERFERENCES)
        if (line.element == QLatin1String(k.element) && line.ion == k.ion
            && std::fabs(line.wavelengthNm - k.wavelengthNm) < 0.005)
            return &k;
    return nullptr;
}

// Marks the found lines that a known interference takes from; an element counts as present with
// two lines or more of its own well above the noise.
void markInterferences(std::vector<FoundLine> &found, double minSignalToNoise)
{
    auto known = [](const FoundLine &f) { return knownInterference(f.line); };
    auto present = [&](const char *element) {
        int lines = 0;
        for (const FoundLine &f : found)
            lines += f.line.element == QLatin1String(element) && !known(f) && f.fitConverged
                             && f.signalToNoise >= 2.0 * minSignalToNoise
                         ? 1
                         : 0;
        return lines >= 2;
    };
    for (FoundLine &f : found)
        if (const KnownInterference *k = known(f))
            f.interfered = present(k->other);
}

// The common slope of the members' plots, each with its own intercept, without the point
// `left` (none: all points).
double pooledSlope(const std::vector<const ElementPlot *> &members, const FoundLine *left)
{
    double sxx = 0.0;
    double sxy = 0.0;
    for (const ElementPlot *plot : members) {
        double weights = 0.0;
        double meanX = 0.0;
        double meanY = 0.0;
        for (const FoundLine *f : plot->points) {
            if (f == left)
                continue;
            const double w = 1.0 / logVariance(*f);
            weights += w;
            meanX += w * f->boltzmannX;
            meanY += w * f->boltzmannY;
        }
        if (!(weights > 0.0))
            continue;
        meanX /= weights;
        meanY /= weights;
        for (const FoundLine *f : plot->points) {
            if (f == left)
                continue;
            const double w = 1.0 / logVariance(*f);
            sxx += w * (f->boltzmannX - meanX) * (f->boltzmannX - meanX);
            sxy += w * (f->boltzmannX - meanX) * (f->boltzmannY - meanY);
        }
    }
    return sxx > 0.0 ? sxy / sxx : std::nan("");
}

// Where the temperature-density iteration ends: the plots at the last temperature, the elements
// that gave it and the density (none when unmeasured).
struct PlasmaState
{
    std::optional<double> temperatureK;
    double sahaTemperatureK = 0.0; // the temperature of the Saha terms, clamped to their range
    std::optional<double> densityCm3;
    std::vector<ElementPlot> plots; // point into the found lines
    std::optional<PooledTemperature> chosen; // points into plots
};

// Temperature and density depend on each other through the Saha terms of the ion lines and the
// Doppler width of the density line: iterate until both settle.
PlasmaState iterateTemperatureAndDensity(Context &context, std::vector<FoundLine> &found, const DensityLine &density,
                                         double assumedTemperature, double typicalGamma, Result &result,
                                         double &densityRelativeError)
{
    const QVector<TableLine> &table = context.table;
    PlasmaState state;
    state.densityCm3 = measureDensity(context, found, density, std::nullopt, result, densityRelativeError);
    state.sahaTemperatureK = assumedTemperature;
    for (int round = 0; round < MAX_SAHA_ROUNDS; ++round) {
        const double sahaDensity = state.densityCm3.value_or(ASSUMED_DENSITY_CM3);
        state.plots = elementPlots(table, found, state.sahaTemperatureK, sahaDensity, state.temperatureK.has_value(),
                                   typicalGamma);
        state.chosen = pooledTemperature(state.plots);
        if (!state.chosen)
            break;
        const std::optional<double> next = state.chosen->temperatureK();
        const bool settled = state.temperatureK && std::fabs(*next - *state.temperatureK) < 1e-4 * *state.temperatureK;
        state.temperatureK = next;
        state.sahaTemperatureK = std::clamp(*next, MIN_SAHA_TEMPERATURE_K, MAX_SAHA_TEMPERATURE_K);
        const std::optional<double> before = state.densityCm3;
        state.densityCm3 = measureDensity(context, found, density, state.temperatureK, result, densityRelativeError);
        if (settled && state.densityCm3.has_value() == before.has_value()
            && (!state.densityCm3 || std::fabs(*state.densityCm3 - *before) < 1e-4 * *before)) {
            state.plots = elementPlots(table, found, state.sahaTemperatureK,
                                       state.densityCm3.value_or(ASSUMED_DENSITY_CM3), true, typicalGamma);
            state.chosen = pooledTemperature(state.plots);
            break;
        }
        if (round + 1 == MAX_SAHA_ROUNDS) {
            state.plots = elementPlots(table, found, state.sahaTemperatureK,
                                       state.densityCm3.value_or(ASSUMED_DENSITY_CM3), true, typicalGamma);
            state.chosen = pooledTemperature(state.plots);
        }
    }
    return state;
}

} // namespace

PlasmaAnalysis::Result PlasmaAnalysis::analyse(const std::vector<double> &wavelengths,
                                               const std::vector<double> &intensities, const Settings &settings)
{
    return analyse(wavelengths, intensities, builtInLineTable(), settings);
}

PlasmaAnalysis::Result PlasmaAnalysis::analyse(const std::vector<double> &wavelengths,
                                               const std::vector<double> &intensities)
{
    return analyse(wavelengths, intensities, builtInLineTable(), Settings());
}

PlasmaAnalysis::Result PlasmaAnalysis::analyse(const std::vector<double> &wavelengths,
                                               const std::vector<double> &intensities,
                                               const QVector<TableLine> &originalTable, const Settings &settings)
{
    Result result;
    const Spectrum spectrum = sanitized(wavelengths, intensities);
    if (spectrum.x.size() < 8)
        return result;

    const Settings defaults;
    const double assumedTemperature = positive(settings.assumedTemperatureK, defaults.assumedTemperatureK);
    double largest = 0.0;
    for (const double y : spectrum.y)
        largest = std::max(largest, std::fabs(y));
    // A noise-free spectrum still needs a scale for "above the noise".
    result.noiseSigma = std::max(noiseSigma(spectrum.y), 1e-9 * std::max(1.0, largest));
    if (!std::isfinite(result.noiseSigma)) {
        result.noiseSigma = 0.0;
        return result; // values beyond the double range
    }
    // Instrument profiles with unusable numbers are left out rather than trusted.
    QVector<InstrumentProfile> instruments;
    for (const InstrumentProfile &p : settings.instruments)
        if (isUsable(p))
            instruments.append(p);
    std::stable_sort(instruments.begin(), instruments.end(),
                     [](const InstrumentProfile &a, const InstrumentProfile &b) { return a.firstNm < b.firstNm; });
    const std::vector<double> takesOver = stitchPoints(spectrum, instruments);
    const double defaultFwhm =
        std::max(positive(settings.instrumentFwhmNm, defaults.instrumentFwhmNm), MIN_INSTRUMENT_FWHM_NM);
    const Context probe{spectrum, originalTable, defaultFwhm, instruments, takesOver, 0.0, 0.0, 0.0};
    const QVector<TableLine> table =
        mergedTable(originalTable, [&probe](double wavelength) { return probe.instrumentFwhm(wavelength); });
    Context context{spectrum,
                    table,
                    defaultFwhm,
                    instruments,
                    takesOver,
                    positive(settings.matchToleranceNm, defaults.matchToleranceNm),
                    positive(settings.minSignalToNoise, defaults.minSignalToNoise),
                    result.noiseSigma};

    std::vector<int> everyLine(size_t(table.size()));
    for (int i = 0; i < table.size(); ++i)
        everyLine[size_t(i)] = i;
    std::vector<FoundLine> found = measureLines(context, everyLine, assumedTemperature);
    markInterferences(found, context.minSignalToNoise);

    const DensityLine densityLine = densityLineOf(table, settings);
    double densityRelativeError = 0.0;
    const double typicalGamma = context.widthPriorSpread > 0.0 ? std::exp(context.widthPriorLogGamma) : 0.0;
    const PlasmaState state = iterateTemperatureAndDensity(context, found, densityLine, assumedTemperature,
                                                           typicalGamma, result, densityRelativeError);
    const std::optional<double> &density = state.densityCm3;
    const double sahaTemperature = state.sahaTemperatureK;

    for (const ElementPlot &plot : state.plots)
        result.boltzmannFits.append(boltzmannFitOf(plot));
    if (state.chosen) {
        const PooledTemperature &chosen = *state.chosen;
        result.temperatureK = chosen.temperatureK();
        // The slope's own error trusts the lines' stated errors; how far the slope moves when
        // any one line is left out (the jackknife) shows what a blend, a thick line or a wrong
        // transition probability does to it, and the model (LTE, one homogeneous plasma) is
        // worth no better than a few percent.
        {
            std::vector<double> slopes;
            for (const ElementPlot *plot : chosen.members)
                for (const FoundLine *f : plot->points) {
                    const double slope = pooledSlope(chosen.members, f);
                    if (std::isfinite(slope) && slope < 0.0)
                        slopes.push_back(slope);
                }
            double jackknife = 0.0;
            if (slopes.size() >= 3) {
                double mean = 0.0;
                for (const double slope : slopes)
                    mean += slope / double(slopes.size());
                for (const double slope : slopes)
                    jackknife += (slope - mean) * (slope - mean);
                jackknife = std::sqrt(jackknife * double(slopes.size() - 1) / double(slopes.size()));
            }
            const double slopeError = std::hypot(chosen.slopeError, jackknife);
            const double t = *result.temperatureK;
            result.temperatureErrorK =
                std::hypot(slopeError / (BOLTZMANN_EV_PER_K * chosen.slope * chosen.slope), MODEL_TEMPERATURE_ERROR * t);
        }
        result.temperatureLineCount = chosen.lineCount;
        QStringList elements;
        double largestGap = 0.0;
        for (const ElementPlot *plot : chosen.members) {
            elements.append(plot->element);
            for (FoundLine *f : plot->points) {
                f->usedForTemperature = true;
                largestGap = std::max(largestGap, f->line.upperEnergyEv - f->line.lowerEnergyEv);
            }
        }
        result.temperatureElement = elements.join(QStringLiteral(", "));
        if (result.temperatureErrorK > MAX_TEMPERATURE_RELATIVE_ERROR * *result.temperatureK)
            result.temperatureFlags |= LargeUncertainty;
        if (chosen.span < FLAG_SPAN_EV)
            result.temperatureFlags |= SmallEnergySpan;
        if (!density && chosen.ionLineCount > 0 && chosen.ionLineCount < chosen.lineCount)
            result.temperatureFlags |= AssumedDensity;
        result.mcWhirterMinimumCm3 = MCWHIRTER_FACTOR * std::sqrt(*result.temperatureK) * std::pow(largestGap, 3);
        std::vector<ElementPlot> withCorrected = state.plots;
        QStringList correctedOnly;
        for (const ElementPlot &plot :
             correctedPlots(found, state.plots, sahaTemperature, density.value_or(ASSUMED_DENSITY_CM3), typicalGamma)) {
            withCorrected.push_back(plot);
            correctedOnly.append(plot.element);
        }
        const double sahaDensity = density.value_or(ASSUMED_DENSITY_CM3);
        // Every table line of the element in range that its intercept puts well above the
        // detection threshold must be there (found at all, thick or not): an element read from
        // one line that is another's light has strong lines missing.
        const ElementCheck confirmed = [&](const QString &element, double intercept, double kT, int lineCount) {
            const double threshold = context.minSignalToNoise * context.noise;
            int missing = 0;
            int expected = 0;
            for (const TableLine &line : table) {
                if (line.element != element || line.selfAbsorbing || line.ambient
                    || line.wavelengthNm < spectrum.x.front() + 1.0 || line.wavelengthNm > spectrum.x.back() - 1.0)
                    continue;
                double y = intercept - line.upperEnergyEv / kT;
                if (line.ion == 2) {
                    const Species *atom = findSpecies(element, 1);
                    if (!atom)
                        continue;
                    y += sahaLogTerm(sahaTemperature, sahaDensity) - atom->ionisationEnergyEv / kT;
                }
                const double area = std::exp(y) * line.gA / line.wavelengthNm * context.response(line.wavelengthNm);
                const double sigma = std::hypot(context.instrumentFwhm(line.wavelengthNm),
                                                dopplerFwhmNm(line.wavelengthNm, sahaTemperature, line.massU))
                                     / FWHM_PER_SIGMA;
                const double peak = area * voigtProfile(0.0, sigma, std::max(typicalGamma, MIN_GAMMA_NM));
                if (!(peak >= PREDICTED_LINE_MARGIN * threshold))
                    continue;
                // Under the flank of a line of comparable height (or of a thick one, whose top the
                // slab flattened) a line may be lost to the fit of its neighbour.
                const bool hidden = std::any_of(found.begin(), found.end(), [&](const FoundLine &f) {
                    return f.peakIntensity > HIDING_HEIGHT_FRACTION * peak
                           && std::fabs(f.wavelengthNm - line.wavelengthNm) > 0.005
                           && std::fabs(f.wavelengthNm - line.wavelengthNm) < HIDING_DISTANCE_NM;
                });
                if (hidden || knownInterference(line))
                    continue;
                ++expected;
                const bool there = std::any_of(found.begin(), found.end(), [&](const FoundLine &f) {
                    return f.line.element == element && std::fabs(f.line.wavelengthNm - line.wavelengthNm) < 0.005;
                });
                missing += there ? 0 : 1;
            }
            // One strong line missing may be lost to a neighbour; most of them missing, or the only
            // line found standing alone against a missing one, is no identification.
            return lineCount >= 2 ? !(missing >= 2 && 2 * missing >= expected) : missing == 0;
        };
        result.composition = composition(withCorrected, sahaTemperature, sahaDensity, confirmed);
        // How far each fraction moves with the temperature (and an assumed density) within their
        // uncertainties: the plots' points are placed again for each.
        std::vector<FoundLine *> placed;
        for (const ElementPlot &plot : withCorrected)
            for (FoundLine *f : plot.points)
                placed.push_back(f);
        auto fractionsAt = [&](double temperatureK, double densityCm3) {
            for (FoundLine *f : placed)
                plotPoint(*f, temperatureK, densityCm3);
            QVector<ElementFraction> shifted = composition(withCorrected, temperatureK, densityCm3);
            return shifted;
        };
        std::vector<QVector<ElementFraction>> variants;
        const double dT = result.temperatureErrorK;
        variants.push_back(fractionsAt(sahaTemperature + dT, sahaDensity));
        variants.push_back(fractionsAt(std::max(MIN_SAHA_TEMPERATURE_K, sahaTemperature - dT), sahaDensity));
        const double densitySpread =
            density ? 1.0 + std::max(densityRelativeError, 0.05) : ASSUMED_DENSITY_FACTOR;
        variants.push_back(fractionsAt(sahaTemperature, sahaDensity * densitySpread));
        variants.push_back(fractionsAt(sahaTemperature, sahaDensity / densitySpread));
        for (FoundLine *f : placed)
            plotPoint(*f, sahaTemperature, sahaDensity);
        // Each fraction is as good as the temperature and density behind it and its own lines.
        for (ElementFraction &f : result.composition) {
            if (!f.quantified) {
                f.flags |= NotQuantified | Interference;
                continue;
            }
            double spread = 0.0;
            for (size_t v = 0; v + 1 < variants.size(); v += 2) {
                double up = f.massFraction;
                double down = f.massFraction;
                for (const ElementFraction &g : variants[v])
                    if (g.element == f.element)
                        up = g.massFraction;
                for (const ElementFraction &g : variants[v + 1])
                    if (g.element == f.element)
                        down = g.massFraction;
                spread = std::hypot(spread, 0.5 * (up - down));
            }
            f.uncertainty = std::sqrt(f.uncertainty * f.uncertainty + spread * spread
                                      + std::pow(MODEL_FRACTION_ERROR * f.massFraction, 2));
            if (f.lineCount < 2)
                f.flags |= FewLines;
            if (correctedOnly.contains(f.element))
                f.flags |= CorrectedOnly;
            if (!density)
                f.flags |= AssumedDensity;
            if (result.temperatureFlags & ~AssumedDensity)
                f.flags |= TemperatureUnsure;
            if (f.uncertainty > MAX_FRACTION_RELATIVE_ERROR * f.massFraction)
                f.flags |= LargeUncertainty;
            for (const FoundLine &line : found)
                if (line.line.element == f.element && line.interfered)
                    f.flags |= Interference;
        }
    }
    if (density) {
        result.densitySource = DensitySource::StarkWidth;
        result.electronDensityCm3 = density;
        result.electronDensityErrorCm3 = densityRelativeError * *density;
        if (result.mcWhirterMinimumCm3) {
            result.mcWhirterMet = *density >= *result.mcWhirterMinimumCm3;
            if (!*result.mcWhirterMet) {
                result.temperatureFlags |= McWhirterNotMet;
                result.densityFlags |= McWhirterNotMet;
            }
        }
    }

    std::sort(found.begin(), found.end(),
              [](const FoundLine &a, const FoundLine &b) { return a.wavelengthNm < b.wavelengthNm; });
    result.lines.reserve(int(found.size()));
    for (const FoundLine &f : found)
        result.lines.append(f);
    return result;
}

const QVector<PlasmaAnalysis::TableLine> &PlasmaAnalysis::builtInLineTable()
{
    return oradel::analysis::builtInLineTable();
}

QVector<PlasmaAnalysis::TableLine> PlasmaAnalysis::parseLineTable(const QString &text, QStringList *errors)
{
    return oradel::analysis::parseLineTable(text, errors);
}

double PlasmaAnalysis::ionisationEnergyEv(const QString &element)
{
    const Species *atom = findSpecies(element, 1);
    return atom ? atom->ionisationEnergyEv : 0.0;
}

double PlasmaAnalysis::partitionFunction(const QString &element, int ion, double temperatureK)
{
    return speciesPartitionFunction(findSpecies(element, ion), temperatureK);
}

std::optional<PlasmaAnalysis::InstrumentProfile> PlasmaAnalysis::parseInstrumentFile(const QString &name,
                                                                                    const QString &text,
                                                                                    QString *error)
{
    return oradel::analysis::parseInstrumentFile(name, text, error);
}

PlasmaAnalysis::Settings PlasmaAnalysis::settingsFromFolder(const QString &folder, QStringList *messages)
{
    Settings settings;
    settings.instruments = readInstrumentFolder(folder, messages);
    if (settings.instruments.isEmpty() && messages)
        messages->append(QStringLiteral("未找到仪器函数文件，使用默认仪器宽度 %1 nm，不作光谱响应校正")
                             .arg(settings.instrumentFwhmNm));
    return settings;
}

QStringList PlasmaAnalysis::flagNames(unsigned flags)
{
    static const char *const names[] = {"mcwhirter_not_met", "large_uncertainty", "assumed_density",
                                        "small_energy_span", "fewer_than_two_lines", "corrected_areas_only",
                                        "not_quantified", "interference", "temperature_unsure",
                                        "thick_lines", "large_scatter"};
    QStringList out;
    for (unsigned bit = 0; bit < sizeof(names) / sizeof(names[0]); ++bit)
        if (flags & (1u << bit))
            out << QString::fromLatin1(names[bit]);
    return out;
}

QVector<PeakFinder::ElementTarget> PlasmaAnalysis::lineTargets(const QVector<TableLine> &table)
{
    QVector<PeakFinder::ElementTarget> targets;
    for (const TableLine &line : table) {
        auto target = std::find_if(targets.begin(), targets.end(),
                                   [&](const PeakFinder::ElementTarget &t) { return t.element == line.element; });
        if (target == targets.end()) {
            targets.append({line.element, {}});
            target = targets.end() - 1;
        }
        target->wavelengths.append(line.wavelengthNm);
    }
    return targets;
}

double PlasmaAnalysis::voigt(double x, double sigma, double gamma)
{
    return voigtProfile(x, sigma, gamma);
}

} // namespace oradel::analysis
