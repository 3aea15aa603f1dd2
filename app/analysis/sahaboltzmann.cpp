#include "sahaboltzmann.h"

#include "selfabsorption.h"
#include "voigtprofile.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace oradel::analysis {

constexpr int MIN_TEMPERATURE_LINES = 3;
// Lines taken as thin rank the others' optical depth when they stand this high.
constexpr double MIN_OPACITY_REFERENCE_SIGNAL_TO_NOISE = 20.0;
// Farther than THICK_NEIGHBOUR_REACH Voigt widths from a brighter self-absorbed or clipped line,
// its widened wing's bend across a line's window may reach this fraction of the line's peak.
constexpr double THICK_WING_FRACTION = 0.25;
// A Stark width beyond this factor off the plasma's typical one (twice the prior's spread) is no
// line's own.
constexpr double PLAUSIBLE_WIDTH_FACTOR = 4.0;
// Relative uncertainty of a line's transition data (g_k A_ki) in the plots' weights.
constexpr double ATOMIC_DATA_RELATIVE_ERROR = 0.05;
// 2 (2 pi m_e k / h^2)^(3/2) in cm^-3 K^-3/2.
constexpr double SAHA_CONSTANT = 4.82878e15;
// Plots spanning less energy are chosen for the temperature only when no other gives one.
constexpr double MIN_SELECTION_SPAN_EV = 1.0;
// A point of an element's plot this many of its own deviations off the others' line is left out.
constexpr double OUTLIER_DEVIATIONS = 4.0;
// An element joins the leading one in the temperature when their temperatures agree this well.
constexpr double AGREEMENT_DEVIATIONS = 3.0;

double sahaLogTerm(double temperatureK, double electronDensityCm3)
{
    return std::log(SAHA_CONSTANT * std::pow(temperatureK, 1.5) / electronDensityCm3);
}

bool measurable(const FoundLine &f)
{
    return f.fitConverged && !f.saturated && !f.interfered && f.area > 0.0 && std::isfinite(f.area) && std::isfinite(f.areaError);
}

double logVariance(const FoundLine &f)
{
    const double relative = f.areaError / f.area;
    return relative * relative + ATOMIC_DATA_RELATIVE_ERROR * ATOMIC_DATA_RELATIVE_ERROR;
}

bool plotPoint(FoundLine &f, double temperatureK, double electronDensityCm3)
{
    f.boltzmannY = std::log(f.area * f.line.wavelengthNm / f.line.gA);
    f.boltzmannX = f.line.upperEnergyEv;
    if (f.line.ion == 1)
        return true;
    const Species *atom = findSpecies(f.line.element, 1);
    if (!atom || !(atom->ionisationEnergyEv > 0.0))
        return false;
    f.boltzmannX += atom->ionisationEnergyEv;
    f.boltzmannY -= sahaLogTerm(temperatureK, electronDensityCm3);
    return true;
}

LineFit fitLine(const std::vector<FoundLine *> &points)
{
    LineFit fit;
    fit.count = int(points.size());
    if (points.empty())
        return fit;
    double meanY = 0.0;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    for (const FoundLine *f : points) {
        const double w = 1.0 / logVariance(*f);
        fit.weightSum += w;
        fit.meanX += w * f->boltzmannX;
        meanY += w * f->boltzmannY;
        lowest = std::min(lowest, f->boltzmannX);
        highest = std::max(highest, f->boltzmannX);
        fit.ionCount += f->line.ion == 2 ? 1 : 0;
    }
    fit.meanX /= fit.weightSum;
    meanY /= fit.weightSum;
    fit.span = highest - lowest;
    fit.intercept = meanY;
    double sxx = 0.0;
    double sxy = 0.0;
    for (const FoundLine *f : points) {
        const double w = 1.0 / logVariance(*f);
        sxx += w * (f->boltzmannX - fit.meanX) * (f->boltzmannX - fit.meanX);
        sxy += w * (f->boltzmannX - fit.meanX) * (f->boltzmannY - meanY);
    }
    if (fit.count < 2 || !(fit.span > 1e-6) || !(sxx > 0.0))
        return fit;
    fit.hasSlope = true;
    fit.slope = sxy / sxx;
    fit.intercept = meanY - fit.slope * fit.meanX;
    if (fit.count > 2) {
        double chi2 = 0.0;
        for (const FoundLine *f : points) {
            const double r = f->boltzmannY - (fit.intercept + fit.slope * f->boltzmannX);
            chi2 += r * r / logVariance(*f);
        }
        fit.slopeError = std::sqrt(std::max(1.0, chi2 / (fit.count - 2.0)) / sxx);
    } else {
        fit.slopeError = std::sqrt(1.0 / sxx);
    }
    return fit;
}

std::pair<double, double> interceptAtSlope(const std::vector<FoundLine *> &points, double slope)
{
    double sum = 0.0;
    double weights = 0.0;
    for (const FoundLine *f : points) {
        const double w = 1.0 / logVariance(*f);
        sum += w * (f->boltzmannY - slope * f->boltzmannX);
        weights += w;
    }
    return {sum / weights, std::sqrt(1.0 / weights)};
}

std::vector<ElementPlot> elementPlots(const QVector<TableLine> &table, std::vector<FoundLine> &found,
                                      double temperatureK, double electronDensityCm3, bool temperatureKnown,
                                      double typicalGamma)
{
    QStringList elements;
    for (const TableLine &line : table)
        if (!elements.contains(line.element))
            elements.append(line.element);
    // A line taken as thin whose Stark width came out far from what the plasma's lines show
    // shares its light with a neighbour or a wing the fit could not tell from it.
    auto implausibleWidth = [&](const FoundLine *f) {
        return typicalGamma > 0.0 && !f->line.selfAbsorbing && !f->line.hasStarkData()
               && std::fabs(std::log(std::max(0.5 * f->lorentzFwhmNm, MIN_GAMMA_NM) / typicalGamma))
                      > std::log(PLAUSIBLE_WIDTH_FACTOR);
    };
    std::vector<ElementPlot> plots;
    std::vector<std::pair<size_t, FoundLine *>> undecided; // plot index, line
    for (const QString &element : elements) {
        std::vector<FoundLine *> lines;
        for (FoundLine &f : found) {
            if (f.line.element != element)
                continue;
            f.selfAbsorbed = false;
            f.usedForTemperature = false;
            f.usedForComposition = false;
            if (measurable(f) && !implausibleWidth(&f) && plotPoint(f, temperatureK, electronDensityCm3))
                lines.push_back(&f);
        }
        if (lines.empty())
            continue;
        ElementPlot plot;
        plot.element = element;
        plot.points = opticallyThinLines(lines, temperatureK, temperatureKnown);
        for (FoundLine *f : lines)
            if (!f->selfAbsorbed && std::find(plot.points.begin(), plot.points.end(), f) == plot.points.end())
                undecided.emplace_back(plots.size(), f);
        plots.push_back(plot);
    }
    // A self-absorbing line of an element with no thin line to be held against is judged by
    // its optical depth instead: in one plasma in LTE every line has the same source function,
    // the Planck function B(lambda, T), and the thin-line estimate of the optical depth at the
    // centre, tau ~ area phi(0) / B, ranks the lines alike whatever the path length. A line no
    // more opaque than the most opaque line taken as thin is thin as well.
    if (temperatureKnown && !undecided.empty()) {
        const double kT = BOLTZMANN_EV_PER_K * temperatureK;
        auto logOpacity = [&](const FoundLine *f) {
            const double lambda = f->line.wavelengthNm;
            const double doppler = dopplerFwhmNm(lambda, temperatureK, f->line.massU) / FWHM_PER_SIGMA;
            const double centre = voigtWithDerivatives<32>(0.0, std::max(doppler, 1e-6), 0.5 * f->lorentzFwhmNm).value;
            return std::log(f->area) + std::log(centre) + 5.0 * std::log(lambda)
                   + std::log(std::expm1(PHOTON_ENERGY_EV_NM / lambda / kT));
        };
        double mostOpaque = -std::numeric_limits<double>::infinity();
        for (const ElementPlot &plot : plots)
            for (const FoundLine *f : plot.points)
                if (!f->line.ambient && f->signalToNoise >= MIN_OPACITY_REFERENCE_SIGNAL_TO_NOISE)
                    mostOpaque = std::max(mostOpaque, logOpacity(f));
        for (const auto &[plot, f] : undecided)
            if (logOpacity(f) <= mostOpaque)
                plots[plot].points.push_back(f);
    }
    // A Voigt profile does not follow a thick or clipped line, and what it misses falls on its
    // weaker neighbours of the same fit: a line within reach of such a brighter line is left out.
    // Farther out, in another fit, the Lorentzian wing the fit gave such a line beyond the width
    // the plasma's lines show bends the background under its neighbours, which a straight
    // baseline does not follow: a line is left out where that bend across its fit window (the
    // wing's excess over the chord) reaches a quarter of its peak.
    auto besideThickLine = [&](const FoundLine *f) {
        const double ownWidth = voigtFwhm(f->lorentzFwhmNm, f->gaussianFwhmNm);
        const double halfWindow = std::max(3.0 * ownWidth, 2.5 * f->gaussianFwhmNm);
        const double ownPeak = f->area * voigtWithDerivatives(0.0, f->gaussianFwhmNm / FWHM_PER_SIGMA,
                                                              std::max(0.5 * f->lorentzFwhmNm, MIN_GAMMA_NM)).value;
        for (const FoundLine &other : found) {
            if (&other == f || !(other.selfAbsorbed || other.saturated) || !(other.area > f->area))
                continue;
            const double distance = std::fabs(other.wavelengthNm - f->wavelengthNm);
            const double otherWidth = voigtFwhm(other.lorentzFwhmNm, other.gaussianFwhmNm);
            if (distance < THICK_NEIGHBOUR_REACH * otherWidth)
                return true;
            const double excessGamma = 0.5 * other.lorentzFwhmNm - typicalGamma;
            if (!(typicalGamma > 0.0) || !(excessGamma > 0.0) || distance < halfWindow + otherWidth)
                continue;
            auto wing = [&](double x) { return other.area * excessGamma / (PI * x * x); };
            const double bend = 0.5 * (wing(distance - halfWindow) + wing(distance + halfWindow)) - wing(distance);
            if (bend > THICK_WING_FRACTION * ownPeak)
                return true;
        }
        return false;
    };
    std::vector<ElementPlot> candidates;
    candidates.swap(plots);
    for (ElementPlot &plot : candidates) {
        plot.points.erase(std::remove_if(plot.points.begin(), plot.points.end(),
                                         [&](const FoundLine *f) { return besideThickLine(f); }),
                          plot.points.end());
        if (plot.points.empty())
            continue;
        plot.fit = fitLine(plot.points);
        // A point far off the others' line (a neighbour the table lacks, a fit that took in a
        // wing) would tilt it: the farthest goes while it lies beyond its own deviations, as
        // long as two thirds of the points stay.
        const size_t kept = std::max<size_t>(MIN_TEMPERATURE_LINES + 1, (2 * plot.points.size() + 2) / 3);
        while (plot.fit.hasSlope && plot.points.size() > kept) {
            auto farthest = plot.points.end();
            double largest = OUTLIER_DEVIATIONS;
            for (auto f = plot.points.begin(); f != plot.points.end(); ++f) {
                const double r = (*f)->boltzmannY - (plot.fit.intercept + plot.fit.slope * (*f)->boltzmannX);
                const double deviations = std::fabs(r) / std::sqrt(logVariance(**f));
                if (deviations > largest) {
                    largest = deviations;
                    farthest = f;
                }
            }
            if (farthest == plot.points.end())
                break;
            plot.points.erase(farthest);
            plot.fit = fitLine(plot.points);
        }
        plots.push_back(plot);
    }
    return plots;
}

BoltzmannFit boltzmannFitOf(const ElementPlot &plot)
{
    BoltzmannFit fit;
    fit.element = plot.element;
    fit.lineCount = plot.fit.count;
    fit.ionLineCount = plot.fit.ionCount;
    fit.energySpanEv = plot.fit.span;
    fit.slope = plot.fit.slope;
    fit.slopeError = plot.fit.slopeError;
    fit.intercept = plot.fit.intercept;
    if (plot.fit.hasSlope && plot.fit.count >= MIN_TEMPERATURE_LINES && plot.fit.slope < 0.0) {
        fit.temperatureK = -1.0 / (BOLTZMANN_EV_PER_K * plot.fit.slope);
        fit.temperatureErrorK = plot.fit.slopeError / (BOLTZMANN_EV_PER_K * plot.fit.slope * plot.fit.slope);
    }
    return fit;
}

std::optional<PooledTemperature> pooledTemperature(const std::vector<ElementPlot> &plots)
{
    struct Candidate
    {
        const ElementPlot *plot;
        double temperature;
        double error;
        bool spans;
    };
    std::vector<Candidate> candidates;
    for (const ElementPlot &plot : plots) {
        const BoltzmannFit fit = boltzmannFitOf(plot);
        if (!fit.temperatureK || !std::isfinite(*fit.temperatureK) || !std::isfinite(fit.temperatureErrorK))
            continue;
        candidates.push_back({&plot, *fit.temperatureK, fit.temperatureErrorK, fit.energySpanEv >= MIN_SELECTION_SPAN_EV});
    }
    if (candidates.empty())
        return std::nullopt;
    // A plot of three points has one degree of freedom left: its own error says little, and
    // it leads only where no plot of more lines spans enough energy.
    const Candidate *best = nullptr;
    auto rank = [](const Candidate &c) { return 2 * int(c.spans) + int(c.spans && c.plot->points.size() > 3); };
    for (const Candidate &c : candidates)
        if (!best || rank(c) > rank(*best)
            || (rank(c) == rank(*best) && c.error / c.temperature < best->error / best->temperature))
            best = &c;
    PooledTemperature pooled;
    for (const Candidate &c : candidates)
        if (&c == best
            || (c.spans && best->spans
                && std::fabs(c.temperature - best->temperature)
                       <= AGREEMENT_DEVIATIONS * std::hypot(c.error, best->error)))
            pooled.members.push_back(c.plot);

    double sxx = 0.0;
    double sxy = 0.0;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    for (const ElementPlot *plot : pooled.members) {
        double weights = 0.0;
        double meanX = 0.0;
        double meanY = 0.0;
        for (const FoundLine *f : plot->points) {
            const double w = 1.0 / logVariance(*f);
            weights += w;
            meanX += w * f->boltzmannX;
            meanY += w * f->boltzmannY;
            lowest = std::min(lowest, f->boltzmannX);
            highest = std::max(highest, f->boltzmannX);
            pooled.ionLineCount += f->line.ion == 2 ? 1 : 0;
        }
        meanX /= weights;
        meanY /= weights;
        for (const FoundLine *f : plot->points) {
            const double w = 1.0 / logVariance(*f);
            sxx += w * (f->boltzmannX - meanX) * (f->boltzmannX - meanX);
            sxy += w * (f->boltzmannX - meanX) * (f->boltzmannY - meanY);
        }
        pooled.lineCount += int(plot->points.size());
    }
    pooled.span = highest - lowest;
    pooled.slope = sxy / sxx;
    if (!(pooled.slope < 0.0) || !std::isfinite(pooled.slope))
        return std::nullopt;
    double chi2 = 0.0;
    for (const ElementPlot *plot : pooled.members) {
        const auto [intercept, unused] = interceptAtSlope(plot->points, pooled.slope);
        for (const FoundLine *f : plot->points) {
            const double r = f->boltzmannY - (intercept + pooled.slope * f->boltzmannX);
            chi2 += r * r / logVariance(*f);
        }
    }
    const double freedom = pooled.lineCount - double(pooled.members.size()) - 1.0;
    pooled.slopeError = std::sqrt(std::max(1.0, freedom > 0.0 ? chi2 / freedom : 1.0) / sxx);
    return pooled;
}

QVector<ElementFraction> composition(const std::vector<ElementPlot> &plots, double temperatureK,
                                     double electronDensityCm3, const ElementCheck &confirmed)
{
    const double kT = BOLTZMANN_EV_PER_K * temperatureK;
    QVector<ElementFraction> fractions;
    QVector<ElementFraction> unconfirmed;
    double total = 0.0;
    for (const ElementPlot &plot : plots) {
        const Species *atom = findSpecies(plot.element, 1);
        const Species *ion = findSpecies(plot.element, 2);
        std::vector<FoundLine *> points;
        for (FoundLine *f : plot.points)
            if (!f->line.ambient)
                points.push_back(f);
        if (!atom || !ion || points.empty())
            continue;
        // The intercept at the plasma's slope is ln(F n_atom / U_atom); a line far off the others
        // (a blend the table misses, a self-absorbed line that passed) would pull it.
        auto [intercept, interceptError] = interceptAtSlope(points, -1.0 / kT);
        if (points.size() >= 3) {
            std::vector<FoundLine *> agreeing;
            for (FoundLine *f : points)
                if (std::fabs(f->boltzmannY - (intercept - f->boltzmannX / kT)) <= 3.0 * std::sqrt(logVariance(*f)))
                    agreeing.push_back(f);
            if (agreeing.size() * 2 > points.size()) {
                std::tie(intercept, interceptError) = interceptAtSlope(agreeing, -1.0 / kT);
                points = agreeing;
            }
        }
        // The lines' own errors miss a blend or a thick line: their scatter about the element's
        // intercept, leaving out one line at a time, tells it.
        if (points.size() >= 2) {
            std::vector<double> intercepts;
            for (size_t left = 0; left < points.size(); ++left) {
                std::vector<FoundLine *> others = points;
                others.erase(others.begin() + std::ptrdiff_t(left));
                intercepts.push_back(interceptAtSlope(others, -1.0 / kT).first);
            }
            double mean = 0.0;
            for (const double value : intercepts)
                mean += value / double(intercepts.size());
            double spread = 0.0;
            for (const double value : intercepts)
                spread += (value - mean) * (value - mean);
            spread = std::sqrt(spread * double(intercepts.size() - 1) / double(intercepts.size()));
            interceptError = std::max(interceptError, spread);
        }
        ElementFraction fraction;
        fraction.element = plot.element;
        fraction.lineCount = int(points.size());
        // An element whose other lines are not where its intercept puts them was read from
        // another element's light: listed, never counted.
        if (confirmed && !confirmed(plot.element, intercept, kT, fraction.lineCount)) {
            fraction.quantified = false;
            unconfirmed.append(fraction);
            continue;
        }
        for (FoundLine *f : points)
            f->usedForComposition = true;
        const double atomU = speciesPartitionFunction(atom, temperatureK);
        const double ionU = speciesPartitionFunction(ion, temperatureK);
        const double ionToAtom =
            std::exp(sahaLogTerm(temperatureK, electronDensityCm3) - atom->ionisationEnergyEv / kT) * ionU / atomU;
        // The doubly charged ions show no line here but hold much of an element with a low second
        // ionisation energy (Ca, Ti, Fe) in a hot plasma.
        const Species *doubly = findSpecies(plot.element, 3);
        const double doublyToIon =
            doubly && ion->ionisationEnergyEv > 0.0
                ? std::exp(sahaLogTerm(temperatureK, electronDensityCm3) - ion->ionisationEnergyEv / kT)
                      * speciesPartitionFunction(doubly, temperatureK) / ionU
                : 0.0;
        const double mass = atomU * std::exp(intercept) * (1.0 + ionToAtom * (1.0 + doublyToIon))
                            * points.front()->line.massU;
        if (!std::isfinite(mass) || !(mass > 0.0))
            continue;
        fraction.massFraction = mass;
        fraction.uncertainty = interceptError; // relative, until the fractions are normalised
        fractions.append(fraction);
        total += mass;
    }
    for (ElementFraction &f : fractions) {
        f.massFraction /= total;
        f.uncertainty *= f.massFraction;
    }
    std::sort(fractions.begin(), fractions.end(),
              [](const ElementFraction &a, const ElementFraction &b) {
                  return a.massFraction > b.massFraction;
              });
    fractions += unconfirmed;
    return fractions;
}

} // namespace oradel::analysis
