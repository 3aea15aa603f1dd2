#include "linemeasurement.h"

#include "linefit.h"
#include "voigtprofile.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace oradel::analysis {

namespace {

// Lines whose fit windows overlap are fitted together, at most this many at once.
constexpr int MAX_GROUP_LINES = 10;
// Lines of one ion closer than this fraction of the instrument width are fitted as one.
constexpr double MERGE_FRACTION = 0.25;
// A line's centre stays within this fraction of the distance to its nearest neighbour of the fit.
constexpr double NEIGHBOUR_TOLERANCE_FRACTION = 0.3;
// Lines this strong, with a Lorentzian width known to this relative error, give the widths'
// prior; the widths of lines without Stark data at one density spread by about this factor
// (as the logarithm).
constexpr double WIDTH_REFERENCE_SIGNAL_TO_NOISE = 50.0;
constexpr double WIDTH_REFERENCE_ERROR = 0.2;
constexpr double WIDTH_PRIOR_SPREAD = 0.69314718055994531;

// First estimates of a table line from the data around it; none when the spectrum does not
// cover the line or shows nothing above the noise there.
std::optional<Candidate> estimateCandidate(const Context &context, int tableIndex, double temperatureK)
{
    const Spectrum &s = context.spectrum;
    const TableLine &line = context.table[tableIndex];
    Candidate c;
    c.tableIndex = tableIndex;
    c.tableWavelength = line.wavelengthNm;
    c.gaussianFwhm =
        std::hypot(context.instrumentFwhm(line.wavelengthNm), dopplerFwhmNm(line.wavelengthNm, temperatureK, line.massU));
    if (s.x.front() > line.wavelengthNm - c.gaussianFwhm || s.x.back() < line.wavelengthNm + c.gaussianFwhm)
        return std::nullopt;
    const int lo = s.lowerIndex(line.wavelengthNm - context.tolerance);
    const int hi = s.upperIndex(line.wavelengthNm + context.tolerance);
    if (lo >= hi)
        return std::nullopt;
    int peak = lo;
    for (int i = lo; i < hi; ++i)
        if (s.y[size_t(i)] > s.y[size_t(peak)])
            peak = i;

    const double reach = 2.0; // nm either side for the local baseline
    const int baseLo = s.lowerIndex(line.wavelengthNm - reach);
    const int baseHi = s.upperIndex(line.wavelengthNm + reach);
    c.baseline = *std::min_element(s.y.begin() + baseLo, s.y.begin() + baseHi);
    c.height = s.y[size_t(peak)] - c.baseline;
    c.centre = s.x[size_t(peak)];
    // Something must stand above the chord across it, on the scale of the instrument or of a
    // broad line; the slope or curvature of a continuum or of a neighbour's wing does not.
    auto valueAt = [&](double wavelength) {
        const int right = std::clamp(s.lowerIndex(wavelength), 1, int(s.x.size()) - 1);
        const double t = (wavelength - s.x[size_t(right - 1)]) / (s.x[size_t(right)] - s.x[size_t(right - 1)]);
        return s.y[size_t(right - 1)] + t * (s.y[size_t(right)] - s.y[size_t(right - 1)]);
    };
    auto standsOut = [&](double reach) {
        if (c.centre - reach < s.x.front() || c.centre + reach > s.x.back())
            return true; // no room to judge at the spectrum's ends; the fit decides
        const double chord = 0.5 * (valueAt(c.centre - reach) + valueAt(c.centre + reach));
        return s.y[size_t(peak)] - chord >= 3.0 * context.noise;
    };
    if (!(c.height >= 3.0 * context.noise) || !(standsOut(2.0 * c.gaussianFwhm) || standsOut(8.0 * c.gaussianFwhm)))
        return std::nullopt;

    // Width at half height, walking out from the peak.
    const double half = c.baseline + 0.5 * c.height;
    const double widest = 8.0;
    auto crossing = [&](int step) {
        int j = peak;
        while (j + step >= 0 && j + step < int(s.x.size()) && s.y[size_t(j)] > half
               && std::fabs(s.x[size_t(j)] - c.centre) < widest)
            j += step;
        const int inner = j - step;
        if (s.y[size_t(j)] > half || inner < 0 || inner >= int(s.x.size()))
            return s.x[size_t(j)];
        const double t = (s.y[size_t(inner)] - half) / (s.y[size_t(inner)] - s.y[size_t(j)]);
        return s.x[size_t(inner)] + t * (s.x[size_t(j)] - s.x[size_t(inner)]);
    };
    const double fwhm = std::clamp(crossing(+1) - crossing(-1), c.gaussianFwhm, widest);
    c.gamma = std::max(0.5 * lorentzFromVoigtFwhm(fwhm, c.gaussianFwhm), 0.02 * c.gaussianFwhm);
    c.halfWindow = std::clamp(3.0 * fwhm, 2.5 * c.gaussianFwhm, MAX_HALF_WINDOW_NM);
    return c;
}

// A clipped line has a flat top: three or more points level within a few parts in ten
// thousand, which no unclipped profile narrower than some hundred points shows.
bool looksSaturated(const Spectrum &s, double centre, double voigtFwhm, double noise)
{
    int lo = s.lowerIndex(centre - 0.5 * voigtFwhm);
    int hi = s.upperIndex(centre + 0.5 * voigtFwhm);
    if (lo >= hi) {
        lo = std::clamp(s.lowerIndex(centre), 0, int(s.x.size()) - 1);
        hi = lo + 1;
    }
    int top = lo;
    for (int i = lo; i < hi; ++i)
        if (s.y[size_t(i)] > s.y[size_t(top)])
            top = i;
    const double level = s.y[size_t(top)];
    if (!(level > 20.0 * noise))
        return false;
    // Only points level with the top count: a brighter neighbour's flank that rises past it is
    // no flat top of this line.
    const double tolerance = 5e-4 * level;
    int first = top;
    int last = top;
    while (first > 0 && std::fabs(s.y[size_t(first - 1)] - level) <= tolerance)
        --first;
    while (last + 1 < int(s.y.size()) && std::fabs(s.y[size_t(last + 1)] - level) <= tolerance)
        ++last;
    return last - first + 1 >= 3;
}

FoundLine foundLine(const Context &context, const Component &c, bool converged)
{
    FoundLine f;
    f.line = context.table[c.candidate->tableIndex];
    f.wavelengthNm = c.centre;
    // Areas in units of radiance: the response bends the counts, not the line shape.
    const double response = context.response(f.line.wavelengthNm);
    f.area = c.area / response;
    f.areaError = std::sqrt(c.areaVarianceFactor) * context.noise / response;
    f.lorentzRelativeError = std::sqrt(c.logGammaVarianceFactor) * context.noise;
    f.fitConverged = converged || c.settled;
    f.peakIntensity = c.peak();
    f.lorentzFwhmNm = 2.0 * c.gamma();
    f.gaussianFwhmNm = c.candidate->gaussianFwhm;
    f.signalToNoise = f.peakIntensity / context.noise;
    f.saturated = looksSaturated(context.spectrum, c.centre, voigtFwhm(f.lorentzFwhmNm, f.gaussianFwhmNm),
                                 context.noise);
    return f;
}

bool componentFound(const Context &context, const Component &c)
{
    const double peak = c.peak();
    return std::isfinite(peak) && std::isfinite(c.centre) && peak >= context.minSignalToNoise * context.noise
           && std::fabs(c.centre - c.candidate->tableWavelength) < 0.999 * c.candidate->centreTolerance
           && c.logGamma < std::log(MAX_GAMMA_NM) - 1e-6;
}

// Fits the lines of one group and returns those found; components that turn out to be noise
// are dropped and the rest fitted again without them.
std::vector<FoundLine> fitGroup(const Context &context, const std::vector<const Candidate *> &group)
{
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    std::vector<Component> components;
    double offset = std::numeric_limits<double>::infinity();
    for (const Candidate *c : group) {
        c->centreTolerance = context.tolerance;
        for (const Candidate *other : group)
            if (other != c)
                c->centreTolerance = std::min(c->centreTolerance,
                                              NEIGHBOUR_TOLERANCE_FRACTION
                                                  * std::fabs(other->tableWavelength - c->tableWavelength));
        lo = std::min(lo, c->centre - c->halfWindow);
        hi = std::max(hi, c->centre + c->halfWindow);
        offset = std::min(offset, c->baseline);
        const double peakPerArea = voigtWithDerivatives(0.0, c->gaussianFwhm / FWHM_PER_SIGMA, c->gamma).value;
        const double start =
            std::clamp(c->centre, c->tableWavelength - c->centreTolerance, c->tableWavelength + c->centreTolerance);
        components.push_back({c, c->height / peakPerArea, start, std::log(c->gamma)});
    }
    const int begin = context.spectrum.lowerIndex(lo);
    const int end = context.spectrum.upperIndex(hi);
    if (end - begin < 2)
        return {};
    const GroupFit fit(context.spectrum, begin, end, context.tolerance);
    double slope = 0.0;
    bool converged = false;
    if (!fit.run(components, offset, slope, converged))
        return {};

    std::vector<Component> kept;
    // A line bright enough to be found that its component could only follow by running to the
    // bounds of its centre or width: the model missed it, and its neighbours took its light.
    std::vector<Component> missed;
    for (const Component &c : components) {
        if (componentFound(context, c))
            kept.push_back(c);
        else if (std::isfinite(c.peak()) && c.peak() >= context.minSignalToNoise * context.noise)
            missed.push_back(c);
    }
    if (!kept.empty() && kept.size() < components.size()) {
        components = kept;
        if (!fit.run(components, offset, slope, converged))
            return {};
    }
    std::vector<FoundLine> found;
    if (kept.empty())
        return found;
    for (const Component &c : components) {
        if (!componentFound(context, c))
            continue;
        FoundLine f = foundLine(context, c, converged);
        for (const Component &m : missed)
            if (std::fabs(m.candidate->tableWavelength - c.centre)
                < THICK_NEIGHBOUR_REACH * voigtFwhm(2.0 * m.gamma(), m.candidate->gaussianFwhm))
                f.fitConverged = false;
        found.push_back(f);
    }
    return found;
}

// The Lorentzian half width of the lines without Stark data that the fit measured well: the
// median over strong lines not known to self-absorb; none from fewer than three.
std::optional<double> typicalLorentzHalfWidth(const std::vector<FoundLine> &found)
{
    std::vector<double> widths;
    for (const FoundLine &f : found)
        if (f.fitConverged && !f.saturated && !f.line.selfAbsorbing && !f.line.hasStarkData()
            && f.signalToNoise >= WIDTH_REFERENCE_SIGNAL_TO_NOISE && f.lorentzRelativeError <= WIDTH_REFERENCE_ERROR
            && f.lorentzFwhmNm > 2.0 * MIN_GAMMA_NM)
            widths.push_back(0.5 * f.lorentzFwhmNm);
    if (widths.size() < 3)
        return std::nullopt;
    return median(widths);
}

} // namespace

std::vector<FoundLine> measureLines(Context &context, const std::vector<int> &tableIndices, double temperatureK)
{
    std::vector<Candidate> candidates;
    for (const int index : tableIndices)
        if (const std::optional<Candidate> c = estimateCandidate(context, index, temperatureK))
            candidates.push_back(*c);
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.centre < b.centre; });

    std::vector<std::vector<Candidate *>> groups;
    double groupEnd = -std::numeric_limits<double>::infinity();
    for (Candidate &c : candidates) {
        if (groups.empty() || c.centre - c.halfWindow >= groupEnd || int(groups.back().size()) >= MAX_GROUP_LINES) {
            groups.emplace_back();
            groupEnd = c.centre + c.halfWindow;
        }
        groups.back().push_back(&c);
        groupEnd = std::max(groupEnd, c.centre + c.halfWindow);
    }
    auto fit = [&](const std::vector<Candidate *> &group) {
        return fitGroup(context, std::vector<const Candidate *>(group.begin(), group.end()));
    };
    std::vector<std::optional<std::vector<FoundLine>>> results(groups.size());
    if (!(context.widthPriorSpread > 0.0)) {
        std::vector<FoundLine> strong;
        for (size_t g = 0; g < groups.size(); ++g)
            if (std::any_of(groups[g].begin(), groups[g].end(), [&](const Candidate *c) {
                    return c->height >= WIDTH_REFERENCE_SIGNAL_TO_NOISE * context.noise;
                })) {
                results[g] = fit(groups[g]);
                strong.insert(strong.end(), results[g]->begin(), results[g]->end());
            }
        if (const std::optional<double> typical = typicalLorentzHalfWidth(strong)) {
            context.widthPriorLogGamma = std::log(*typical);
            context.widthPriorSpread = WIDTH_PRIOR_SPREAD;
        }
    }
    const double priorWeight = context.widthPriorSpread > 0.0
                                   ? context.noise * context.noise / (context.widthPriorSpread * context.widthPriorSpread)
                                   : 0.0;
    std::vector<FoundLine> found;
    for (size_t g = 0; g < groups.size(); ++g) {
        // Where every line's width came out within half the prior's spread, the prior would
        // change next to nothing.
        const bool loose = !results[g]
                           || std::any_of(results[g]->begin(), results[g]->end(), [&](const FoundLine &f) {
                                  return !f.line.hasStarkData()
                                         && !(f.lorentzRelativeError <= 0.5 * context.widthPriorSpread);
                              });
        if (priorWeight > 0.0 && loose) {
            for (Candidate *c : groups[g]) {
                if (context.table[c->tableIndex].hasStarkData())
                    continue;
                c->priorLogGamma = context.widthPriorLogGamma;
                c->priorWeight = priorWeight;
                // The fit starts where the first one ended, and a weak line from the prior.
                const FoundLine *before = nullptr;
                if (results[g])
                    for (const FoundLine &f : *results[g])
                        if (f.line.wavelengthNm == context.table[c->tableIndex].wavelengthNm
                            && f.line.element == context.table[c->tableIndex].element)
                            before = &f;
                c->gamma = before && before->lorentzRelativeError <= 0.5 * context.widthPriorSpread
                               ? 0.5 * before->lorentzFwhmNm
                               : std::exp(context.widthPriorLogGamma);
                if (before) {
                    c->centre = before->wavelengthNm;
                    c->height = before->peakIntensity;
                }
            }
            results[g] = fit(groups[g]);
        } else if (!results[g]) {
            results[g] = fit(groups[g]);
        }
        found.insert(found.end(), results[g]->begin(), results[g]->end());
    }
    std::sort(found.begin(), found.end(),
              [](const FoundLine &a, const FoundLine &b) { return a.wavelengthNm < b.wavelengthNm; });
    return found;
}

QVector<TableLine> mergedTable(const QVector<TableLine> &table, const std::function<double(double)> &instrumentFwhm)
{
    std::vector<int> order(size_t(table.size()));
    for (int i = 0; i < table.size(); ++i)
        order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return table[a].wavelengthNm < table[b].wavelengthNm; });
    QVector<TableLine> merged;
    std::vector<bool> taken(size_t(table.size()), false);
    for (size_t i = 0; i < order.size(); ++i) {
        if (taken[i])
            continue;
        TableLine line = table[order[i]];
        double weightedWavelength = line.gA * line.wavelengthNm;
        double weightedUpper = line.gA * line.upperEnergyEv;
        double weightedLower = line.gA * line.lowerEnergyEv;
        double gA = line.gA;
        for (size_t j = i + 1; j < order.size(); ++j) {
            const TableLine &other = table[order[j]];
            if (other.wavelengthNm - line.wavelengthNm >= MERGE_FRACTION * instrumentFwhm(line.wavelengthNm))
                break;
            if (taken[j] || other.element != line.element || other.ion != line.ion)
                continue;
            taken[j] = true;
            gA += other.gA;
            weightedWavelength += other.gA * other.wavelengthNm;
            weightedUpper += other.gA * other.upperEnergyEv;
            weightedLower += other.gA * other.lowerEnergyEv;
            line.selfAbsorbing = line.selfAbsorbing || other.selfAbsorbing;
            if (!line.hasStarkData() && other.hasStarkData()) {
                line.starkFwhmNm = other.starkFwhmNm;
                line.starkRefDensityCm3 = other.starkRefDensityCm3;
                line.starkDensityExponent = other.starkDensityExponent;
            }
        }
        if (gA != line.gA) {
            line.wavelengthNm = weightedWavelength / gA;
            line.upperEnergyEv = weightedUpper / gA;
            line.lowerEnergyEv = weightedLower / gA;
            line.gA = gA;
        }
        merged.append(line);
    }
    return merged;
}

} // namespace oradel::analysis
