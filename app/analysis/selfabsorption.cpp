#include "selfabsorption.h"

#include "voigtprofile.h"

#include <algorithm>
#include <cmath>

namespace oradel::analysis {

namespace {

// The curve of growth on this many points; a self-absorbed line is corrected up to this factor,
// and the correction's own relative error is this fraction of the factor's excess over 1.
constexpr int GROWTH_POINTS = 160;
constexpr double MAX_SELF_ABSORPTION_CORRECTION = 3.0;
constexpr double SELF_ABSORPTION_CORRECTION_ERROR = 0.1;
// The uncertainty of ln K from a doublet whose ratio's error bar reaches beyond the curve.
constexpr double SELF_ABSORPTION_UNBOUNDED_LOG_SCALE = 3.0;
// A doublet's other line is found by its table wavelength within this distance.
constexpr double DOUBLET_MATCH_NM = 0.02;

// Planck's function up to a constant factor, per unit wavelength.
double planck(double wavelengthNm, double temperatureK)
{
    return std::pow(wavelengthNm, -5.0) / std::expm1(PHOTON_ENERGY_EV_NM / wavelengthNm / (BOLTZMANN_EV_PER_K * temperatureK));
}

// The emitted area of a line of optical depth tau at its centre, per unit source function: the
// equivalent width W(tau) = integral of (1 - exp(-tau phi(x) / phi(0))) dx over the line's own
// (Doppler and Stark) profile phi, in nm; W = tau / phi(0) while the line is thin.
class CurveOfGrowth
{
public:
    CurveOfGrowth(double dopplerSigma, double starkGamma) : m_gamma(starkGamma)
    {
        const double scale = dopplerSigma + starkGamma;
        m_peak = voigtWithDerivatives<32>(0.0, dopplerSigma, starkGamma).value;
        m_x.push_back(0.0);
        for (int k = 0; k < GROWTH_POINTS; ++k)
            m_x.push_back(scale * std::pow(10.0, -3.0 + 7.0 * k / (GROWTH_POINTS - 1)));
        for (const double x : m_x)
            m_shape.push_back(voigtWithDerivatives<32>(x, dopplerSigma, starkGamma).value / m_peak);
    }
    double thin(double tau) const { return tau / m_peak; }
    double width(double tau) const
    {
        double sum = 0.0;
        double before = -std::expm1(-tau * m_shape[0]);
        for (size_t k = 1; k < m_x.size(); ++k) {
            const double now = -std::expm1(-tau * m_shape[k]);
            sum += 0.5 * (before + now) * (m_x[k] - m_x[k - 1]);
            before = now;
        }
        // Beyond the grid the wing is thin and Lorentzian.
        return 2.0 * (sum + tau * m_gamma / (PI * m_peak * m_x.back()));
    }
    // The optical depth whose width is the given one (the width grows with tau).
    double depthFor(double width) const
    {
        double lo = -20.0;
        double hi = 20.0;
        for (int i = 0; i < 60; ++i) {
            const double mid = 0.5 * (lo + hi);
            (this->width(std::exp(mid)) < width ? lo : hi) = mid;
        }
        return std::exp(0.5 * (lo + hi));
    }

private:
    double m_gamma;
    double m_peak = 1.0;
    std::vector<double> m_x;
    std::vector<double> m_shape;
};

CurveOfGrowth curveOfGrowthOf(const FoundLine &f, double temperatureK, double starkGamma)
{
    return CurveOfGrowth(std::max(dopplerFwhmNm(f.line.wavelengthNm, temperatureK, f.line.massU) / FWHM_PER_SIGMA, 1e-6),
                         starkGamma);
}

} // namespace

std::vector<FoundLine *> opticallyThinLines(std::vector<FoundLine *> lines, double temperatureK, bool temperatureKnown)
{
    const double kT = BOLTZMANN_EV_PER_K * temperatureK;
    std::vector<FoundLine *> thin;
    std::vector<FoundLine *> unchecked;
    for (FoundLine *f : lines)
        (f->line.selfAbsorbing ? unchecked : thin).push_back(f);
    auto partnerOf = [&](const FoundLine *f) -> FoundLine * {
        if (!(f->line.doubletNm > 0.0))
            return nullptr;
        for (FoundLine *other : lines)
            if (other != f && other->line.ion == f->line.ion
                && std::fabs(other->line.wavelengthNm - f->line.doubletNm) < DOUBLET_MATCH_NM)
                return other;
        return nullptr;
    };
    std::vector<FoundLine *> unpaired;
    std::vector<FoundLine *> passedRatio;
    std::vector<const FoundLine *> checked;
    for (FoundLine *a : unchecked) {
        if (std::find(checked.begin(), checked.end(), a) != checked.end())
            continue;
        FoundLine *b = partnerOf(a);
        if (!b) {
            unpaired.push_back(a);
            continue;
        }
        checked.push_back(a);
        checked.push_back(b);
        const double expected = (a->line.gA / a->line.wavelengthNm) / (b->line.gA / b->line.wavelengthNm)
                                * std::exp(-(a->line.upperEnergyEv - b->line.upperEnergyEv) / kT);
        const double deviation = std::fabs(std::log(a->area / b->area / expected));
        // The ratio's uncertainty: both areas' and the transition data's, at two standard deviations.
        const double allowed = 2.0 * std::sqrt(logVariance(*a) + logVariance(*b));
        for (FoundLine *f : {a, b}) {
            const bool listed = std::find(thin.begin(), thin.end(), f) != thin.end();
            if (deviation > allowed) {
                f->selfAbsorbed = true;
                if (listed)
                    thin.erase(std::find(thin.begin(), thin.end(), f));
            } else if (!listed) {
                passedRatio.push_back(f);
            }
        }
    }
    unpaired.erase(std::remove_if(unpaired.begin(), unpaired.end(),
                                  [&](const FoundLine *f) {
                                      return std::find(checked.begin(), checked.end(), f) != checked.end();
                                  }),
                   unpaired.end());
    // Lines of both self-absorb alike when both are thick: a doublet that passed is still held
    // against the other lines where there are any.
    if (thin.empty())
        thin = passedRatio;
    else
        unpaired.insert(unpaired.end(), passedRatio.begin(), passedRatio.end());
    // Self-absorption lowers a line: one that falls short of the thin lines' plot at this
    // temperature by more than its uncertainty is marked; without thin lines it stays unchecked.
    // Before the plasma's temperature is known such a check would judge by a wrong slope: the
    // lines wait for the next round.
    if (!thin.empty() && temperatureKnown) {
        const auto [intercept, interceptError] = interceptAtSlope(thin, -1.0 / kT);
        std::vector<FoundLine *> passed;
        for (FoundLine *f : unpaired) {
            const double predicted = intercept - f->boltzmannX / kT;
            const double allowed = 3.0 * std::sqrt(logVariance(*f) + interceptError * interceptError);
            if (f->boltzmannY < predicted - allowed)
                f->selfAbsorbed = true;
            else
                passed.push_back(f);
        }
        thin.insert(thin.end(), passed.begin(), passed.end());
    }
    return thin;
}

std::optional<double> planckScale(const std::vector<FoundLine> &found, double temperatureK, double starkGamma)
{
    const double kT = BOLTZMANN_EV_PER_K * temperatureK;
    auto growthOf = [&](const FoundLine &f) { return curveOfGrowthOf(f, temperatureK, starkGamma); };
    // K from every self-absorbed doublet whose ratio can be matched, each weighted by how well
    // its ratio's uncertainty pins it down: where both lines are deep in saturation their ratio
    // hardly moves with tau. A line merged with a close neighbour of other depth is no single
    // line on the curve: only doublets of two lines as the table has them serve.
    double weightedSum = 0.0;
    double weights = 0.0;
    for (const FoundLine &a : found) {
        if (!a.selfAbsorbed || !(a.line.doubletNm > a.line.wavelengthNm) || !measurable(a))
            continue;
        const auto b = std::find_if(found.begin(), found.end(), [&](const FoundLine &f) {
            return f.line.ion == a.line.ion && f.line.element == a.line.element
                   && f.line.wavelengthNm == a.line.doubletNm && f.line.doubletNm == a.line.wavelengthNm
                   && measurable(f);
        });
        if (b == found.end())
            continue;
        const CurveOfGrowth growthA = growthOf(a);
        const CurveOfGrowth growthB = growthOf(*b);
        // tau of b over tau of a: lambda^4 g_k A_ki exp(-E_i / kT) phi(0).
        const double ratio = std::pow(b->line.wavelengthNm / a.line.wavelengthNm, 4) * b->line.gA / a.line.gA
                             * std::exp(-(b->line.lowerEnergyEv - a.line.lowerEnergyEv) / kT)
                             * growthA.thin(1.0) / growthB.thin(1.0);
        const double sourceRatio = planck(a.line.wavelengthNm, temperatureK) / planck(b->line.wavelengthNm, temperatureK);
        auto predicted = [&](double tau) { return sourceRatio * growthA.width(tau) / growthB.width(ratio * tau); };
        const double thinRatio = predicted(std::exp(-10.0));
        const double thickRatio = predicted(std::exp(12.0));
        // ln K for a ratio, none where no depth gives it.
        auto logScale = [&](double observed) -> std::optional<double> {
            if (!((observed - thinRatio) * (observed - thickRatio) < 0.0))
                return std::nullopt;
            double lo = -10.0;
            double hi = 12.0;
            for (int i = 0; i < 60; ++i) {
                const double mid = 0.5 * (lo + hi);
                ((predicted(std::exp(mid)) - observed) * (thinRatio - observed) > 0.0 ? lo : hi) = mid;
            }
            const double tau = std::exp(0.5 * (lo + hi));
            return std::log(a.area / (planck(a.line.wavelengthNm, temperatureK) * growthA.width(tau)));
        };
        const double observed = a.area / b->area;
        const std::optional<double> best = logScale(observed);
        if (!best)
            continue;
        const double spread = std::sqrt(logVariance(a) + logVariance(*b));
        double variance = 0.0;
        for (const double sign : {-1.0, 1.0}) {
            const std::optional<double> bound = logScale(observed * std::exp(sign * spread));
            // A ratio whose deviation may lie beyond what any depth gives says little.
            const double deviation = bound ? *bound - *best : SELF_ABSORPTION_UNBOUNDED_LOG_SCALE;
            variance = std::max(variance, deviation * deviation);
        }
        weightedSum += *best / std::max(variance, 1e-6);
        weights += 1.0 / std::max(variance, 1e-6);
    }
    if (!(weights > 0.0))
        return std::nullopt;
    return std::exp(weightedSum / weights);
}

std::optional<FoundLine> thinEquivalent(const FoundLine &f, double scale, double temperatureK, double starkGamma)
{
    const CurveOfGrowth growth = curveOfGrowthOf(f, temperatureK, starkGamma);
    const double width = f.area / (scale * planck(f.line.wavelengthNm, temperatureK));
    const double tau = growth.depthFor(width);
    const double factor = growth.thin(tau) / width;
    if (!(factor >= 1.0) || factor > MAX_SELF_ABSORPTION_CORRECTION)
        return std::nullopt;
    // The area's error grows with the slope of the inverted curve; the correction itself is
    // no better than the curve's model.
    const double steeper = growth.depthFor(width * 1.01) / tau;
    FoundLine copy = f;
    copy.area = f.area * factor;
    copy.areaError = copy.area
                     * std::hypot(f.areaError / f.area * std::log(steeper) / std::log(1.01),
                                  SELF_ABSORPTION_CORRECTION_ERROR * (factor - 1.0));
    return copy;
}

std::vector<ElementPlot> correctedPlots(const std::vector<FoundLine> &found, const std::vector<ElementPlot> &plots,
                                        double temperatureK, double electronDensityCm3, double starkGamma)
{
    std::vector<ElementPlot> out;
    QStringList covered;
    for (const ElementPlot &plot : plots)
        if (!plot.points.empty())
            covered.append(plot.element);
    std::vector<const FoundLine *> uncovered;
    for (const FoundLine &f : found)
        if (!covered.contains(f.line.element) && !f.line.ambient && f.line.selfAbsorbing && measurable(f))
            uncovered.push_back(&f);
    if (uncovered.empty() || !(starkGamma > 0.0))
        return out;
    const std::optional<double> scale = planckScale(found, temperatureK, starkGamma);
    if (!scale)
        return out;
    for (const FoundLine *line : uncovered) {
        const FoundLine &f = *line;
        auto plot = std::find_if(out.begin(), out.end(), [&](const ElementPlot &p) { return p.element == f.line.element; });
        if (plot == out.end()) {
            out.push_back({f.line.element, {}, {}, std::make_shared<std::vector<FoundLine>>()});
            plot = out.end() - 1;
        }
        if (const std::optional<FoundLine> copy = thinEquivalent(f, *scale, temperatureK, starkGamma))
            plot->corrected->push_back(*copy);
    }
    for (ElementPlot &plot : out) {
        for (FoundLine &f : *plot.corrected)
            if (plotPoint(f, temperatureK, electronDensityCm3))
                plot.points.push_back(&f);
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const ElementPlot &p) { return p.points.empty(); }), out.end());
    return out;
}

} // namespace oradel::analysis
