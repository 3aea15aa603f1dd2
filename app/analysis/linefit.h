#pragma once

#include "leastsquares.h"
#include "plasmaconstants.h"
#include "plasmaspectrum.h"
#include "voigtprofile.h"

#include <algorithm>
#include <cmath>
#include <vector>

// The fit of a group of neighbouring lines: Voigt profiles on a straight baseline, by
// Levenberg-Marquardt.
namespace oradel::analysis {

constexpr int MAX_ITERATIONS = 40;
// A component whose parameters did not move over this many last iterations has settled.
constexpr int SETTLING_ITERATIONS = 10;

// A table line to be fitted, with its first estimates from the data.
struct Candidate
{
    int tableIndex = 0;
    double tableWavelength = 0.0;
    double centre = 0.0;       // start value of the fitted centre
    double gaussianFwhm = 0.0; // fixed in the fit
    double gamma = 0.0;        // start value of the Lorentzian half width
    double height = 0.0;       // start value of the peak height above the baseline
    double baseline = 0.0;
    double halfWindow = 0.0;
    // The Lorentzian widths the well-measured lines of the spectrum show, as a prior on this
    // line's ln(gamma): its weight is noise^2 / spread^2 in the units of the squared residuals,
    // 0 for a free width.
    double priorLogGamma = 0.0;
    double priorWeight = 0.0;
    // How far the fitted centre may stray from the table: less than the match tolerance when a
    // neighbour of the group is close, so that two blended lines cannot trade places.
    mutable double centreTolerance = 0.0;
};

// One Voigt profile of a group fit.
struct Component
{
    const Candidate *candidate;
    double area;
    double centre;
    double logGamma; // the half width enters as its logarithm, which keeps it positive
    // Variance of the area per unit noise variance: the area's diagonal element of the
    // inverse normal matrix at the solution.
    double areaVarianceFactor = 0.0;
    double logGammaVarianceFactor = 0.0;
    bool settled = true; // its parameters stopped moving, even where others of the group did not

    double sigma() const { return candidate->gaussianFwhm / FWHM_PER_SIGMA; }
    double gamma() const { return std::exp(logGamma); }
    double peak() const { return area * voigtWithDerivatives(0.0, sigma(), gamma()).value; }
};

// Levenberg-Marquardt fit of a sum of Voigt profiles on a straight baseline over the points
// [begin, end). Centres stay within the tolerance of their table wavelengths.
class GroupFit
{
public:
    GroupFit(const Spectrum &spectrum, int begin, int end, double tolerance)
        : m_spectrum(spectrum), m_begin(begin), m_end(end), m_tolerance(tolerance),
          m_middle(0.5 * (spectrum.x[size_t(begin)] + spectrum.x[size_t(end - 1)]))
    {
    }

    // False when there are too few points or the fit does not stay finite; `converged` false
    // when the iterations ran out while the parameters still moved.
    bool run(std::vector<Component> &components, double &offset, double &slope, bool &converged) const
    {
        converged = false;
        const int parameters = 3 * int(components.size()) + 2;
        const int points = m_end - m_begin;
        if (points < parameters + 3)
            return false;
        std::vector<Component> current = components;
        double currentOffset = offset;
        double currentSlope = slope;
        std::vector<double> jacobian(static_cast<size_t>(points) * parameters);
        std::vector<double> residuals(static_cast<size_t>(points));
        double chi2 = evaluate(current, currentOffset, currentSlope, residuals, &jacobian);
        if (!std::isfinite(chi2))
            return false;

        double lambda = 1e-3;
        double growth = 2.0;
        int iteration = 0;
        std::vector<Component> earlier = current;
        // Work space of the iterations, allocated once: a fit runs dozens of trials.
        std::vector<double> normal(size_t(parameters) * parameters);
        std::vector<double> gradient(static_cast<size_t>(parameters));
        std::vector<double> damped(normal.size());
        std::vector<double> step(gradient.size());
        std::vector<Component> trial;
        std::vector<double> trialResiduals(residuals.size());
        std::vector<double> trialJacobian(jacobian.size());
        std::vector<char> pinned(static_cast<size_t>(parameters));
        for (; iteration < MAX_ITERATIONS && !converged && lambda < 1e12; ++iteration) {
            if (iteration == MAX_ITERATIONS - SETTLING_ITERATIONS)
                earlier = current;
            normalEquations(jacobian, residuals.data(), parameters, points, normal, gradient.data());
            addWidthPriors(current, normal, gradient.data(), parameters);

            bool accepted = false;
            while (!accepted && lambda < 1e12) {
                // An area, centre or width held at its bound that the step would push further out is
                // left where it is and the step solved for the others: a step that the bound
                // cuts short no longer fits the linear model, and the damping would then have
                // to grow until every parameter only crawls.
                std::fill(pinned.begin(), pinned.end(), char(0));
                bool solved = false;
                for (int pass = 0; pass <= parameters; ++pass) {
                    damped = normal;
                    for (int a = 0; a < parameters; ++a)
                        damped[size_t(a) * parameters + a] += lambda * std::max(normal[size_t(a) * parameters + a], 1e-300);
                    step = gradient;
                    for (int a = 0; a < parameters; ++a) {
                        if (!pinned[size_t(a)])
                            continue;
                        for (int b = 0; b < parameters; ++b) {
                            damped[size_t(a) * parameters + b] = 0.0;
                            damped[size_t(b) * parameters + a] = 0.0;
                        }
                        damped[size_t(a) * parameters + a] = 1.0;
                        step[size_t(a)] = 0.0;
                    }
                    solved = solveSymmetric(damped, step, parameters);
                    if (!solved || !pinOutwardSteps(current, step, pinned))
                        break;
                }
                if (!solved) {
                    lambda *= growth;
                    growth *= 2.0;
                    continue;
                }
                trial = current;
                for (size_t k = 0; k < trial.size(); ++k) {
                    trial[k].area = std::max(trial[k].area + step[3 * k], 0.0);
                    trial[k].centre = std::clamp(trial[k].centre + step[3 * k + 1],
                                                 trial[k].candidate->tableWavelength - trial[k].candidate->centreTolerance,
                                                 trial[k].candidate->tableWavelength + trial[k].candidate->centreTolerance);
                    trial[k].logGamma = std::clamp(trial[k].logGamma + step[3 * k + 2], std::log(MIN_GAMMA_NM),
                                                   std::log(MAX_GAMMA_NM));
                }
                const double trialOffset = currentOffset + step[size_t(parameters) - 2];
                const double trialSlope = currentSlope + step[size_t(parameters) - 1];
                const double trialChi2 = evaluate(trial, trialOffset, trialSlope, trialResiduals, &trialJacobian);
                // The decrease the linear model promised: step . (gradient + lambda D step).
                double predicted = 0.0;
                for (int a = 0; a < parameters; ++a)
                    predicted += step[size_t(a)]
                                 * (gradient[size_t(a)]
                                    + lambda * std::max(normal[size_t(a) * parameters + a], 1e-300) * step[size_t(a)]);
                if (std::isfinite(trialChi2) && trialChi2 <= chi2) {
                    bool settled = true;
                    for (size_t k = 0; k < trial.size(); ++k)
                        settled = settled && std::fabs(trial[k].area - current[k].area) <= 1e-7 * std::fabs(current[k].area)
                                  && std::fabs(trial[k].centre - current[k].centre) <= 1e-7
                                  && std::fabs(trial[k].logGamma - current[k].logGamma) <= 1e-6;
                    converged = settled || chi2 - trialChi2 <= 1e-6 * chi2;
                    const double chi2Before = chi2;
                    current.swap(trial);
                    currentOffset = trialOffset;
                    currentSlope = trialSlope;
                    residuals.swap(trialResiduals);
                    jacobian.swap(trialJacobian);
                    chi2 = trialChi2;
                    // Nielsen's update: the damping follows how well the model predicted the step.
                    const double ratio = predicted > 0.0 ? (chi2Before - trialChi2) / predicted : 0.0;
                    const double cube = (2.0 * ratio - 1.0) * (2.0 * ratio - 1.0) * (2.0 * ratio - 1.0);
                    lambda = std::max(lambda * std::max(1.0 / 3.0, 1.0 - cube), 1e-12);
                    growth = 2.0;
                    accepted = true;
                } else {
                    lambda *= growth;
                    growth *= 2.0;
                }
            }
        }
        if (!std::isfinite(chi2))
            return false;
        // A damping that grew without bound means no step improves the fit any more: a minimum.
        converged = converged || lambda >= 1e12;
        // When the group as a whole did not settle (a profile the model cannot follow, such as a
        // self-absorbed line, keeps moving), the components that stood still over the last
        // iterations still count.
        for (size_t k = 0; k < current.size(); ++k)
            current[k].settled = converged
                                 || (iteration >= MAX_ITERATIONS - SETTLING_ITERATIONS
                                     && std::fabs(current[k].area - earlier[k].area) <= 1e-3 * std::fabs(current[k].area)
                                     && std::fabs(current[k].centre - earlier[k].centre) <= 1e-4
                                     && std::fabs(current[k].logGamma - earlier[k].logGamma) <= 1e-2);
        areaVariances(current, jacobian, parameters, points);
        components = current;
        offset = currentOffset;
        slope = currentSlope;
        return true;
    }

private:
    // J^T J and J^T r of a Jacobian stored one parameter's column after the other.
    static void normalEquations(const std::vector<double> &jacobian, const double *residuals, int parameters,
                                int points, std::vector<double> &normal, double *gradient)
    {
        for (int a = 0; a < parameters; ++a) {
            const double *columnA = &jacobian[size_t(a) * points];
            for (int b = 0; b <= a; ++b) {
                const double sum = dot(columnA, &jacobian[size_t(b) * points], points);
                normal[size_t(a) * parameters + b] = sum;
                normal[size_t(b) * parameters + a] = sum;
            }
            if (gradient)
                gradient[a] = dot(columnA, residuals, points);
        }
    }


    // The priors on the widths as residuals of their own: (prior - ln gamma) with its weight.
    static void addWidthPriors(const std::vector<Component> &components, std::vector<double> &normal, double *gradient,
                               int parameters)
    {
        for (size_t k = 0; k < components.size(); ++k) {
            const Candidate &c = *components[k].candidate;
            if (!(c.priorWeight > 0.0))
                continue;
            const size_t a = 3 * k + 2;
            normal[a * size_t(parameters) + a] += c.priorWeight;
            if (gradient)
                gradient[a] += c.priorWeight * (c.priorLogGamma - components[k].logGamma);
        }
    }

    // Marks the areas, centres and widths at a bound that the step moves outwards; false when there
    // is none that was not marked already.
    static bool pinOutwardSteps(const std::vector<Component> &components, const std::vector<double> &step,
                                std::vector<char> &pinned)
    {
        bool more = false;
        auto pin = [&](size_t index, double value, double lowest, double highest) {
            const double margin = 1e-12 * std::max(1.0, std::fabs(value));
            if (!pinned[index]
                && ((value <= lowest + margin && step[index] < 0.0) || (value >= highest - margin && step[index] > 0.0))) {
                pinned[index] = 1;
                more = true;
            }
        };
        for (size_t k = 0; k < components.size(); ++k) {
            const Candidate &c = *components[k].candidate;
            pin(3 * k, components[k].area, 0.0, std::numeric_limits<double>::infinity());
            pin(3 * k + 1, components[k].centre, c.tableWavelength - c.centreTolerance,
                c.tableWavelength + c.centreTolerance);
            pin(3 * k + 2, components[k].logGamma, std::log(MIN_GAMMA_NM), std::log(MAX_GAMMA_NM));
        }
        return more;
    }

    static void areaVariances(std::vector<Component> &components, const std::vector<double> &jacobian, int parameters,
                              int points)
    {
        std::vector<double> normal(size_t(parameters) * parameters, 0.0);
        normalEquations(jacobian, nullptr, parameters, points, normal, nullptr);
        addWidthPriors(components, normal, nullptr, parameters);
        // A width pinned at its bound leaves its column empty; a tiny ridge keeps the rest solvable.
        for (int a = 0; a < parameters; ++a)
            normal[size_t(a) * parameters + a] += 1e-12 * std::max(normal[size_t(a) * parameters + a], 1e-300);
        // The diagonal of the inverse: one elimination for the unit vectors of every parameter.
        const size_t n = size_t(parameters);
        std::vector<double> inverse(n * n, 0.0);
        for (size_t a = 0; a < n; ++a)
            inverse[a * n + a] = 1.0;
        const bool solved = solveLinear(normal, inverse, parameters, parameters);
        auto variance = [&](size_t a) {
            return solved && inverse[a * n + a] > 0.0 ? inverse[a * n + a] : std::numeric_limits<double>::infinity();
        };
        for (size_t k = 0; k < components.size(); ++k) {
            components[k].areaVarianceFactor = variance(3 * k);
            components[k].logGammaVarianceFactor = variance(3 * k + 2);
        }
    }

    double evaluate(const std::vector<Component> &components, double offset, double slope,
                    std::vector<double> &residuals, std::vector<double> *jacobian) const
    {
        const int parameters = 3 * int(components.size()) + 2;
        const int points = m_end - m_begin;
        // The model builds up in the residuals, one component at a time; the Jacobian holds
        // one parameter's column after the other.
        double *columns = jacobian ? jacobian->data() : nullptr;
        for (int i = 0; i < points; ++i) {
            const double x = m_spectrum.x[size_t(m_begin + i)];
            residuals[size_t(i)] = offset + slope * (x - m_middle);
            if (columns) {
                columns[size_t(parameters - 2) * points + i] = 1.0;
                columns[size_t(parameters - 1) * points + i] = x - m_middle;
            }
        }
        for (size_t k = 0; k < components.size(); ++k) {
            const Component &c = components[k];
            const double gamma = c.gamma();
            const VoigtShape shape(c.sigma(), gamma);
            double *areaColumn = columns ? columns + 3 * k * size_t(points) : nullptr;
            for (int i = 0; i < points; ++i) {
                const double x = m_spectrum.x[size_t(m_begin + i)];
                const VoigtValue v = voigtWithDerivatives(x - c.centre, shape);
                residuals[size_t(i)] += c.area * v.value;
                if (areaColumn) {
                    areaColumn[i] = v.value;
                    areaColumn[points + i] = -c.area * v.dx;
                    areaColumn[2 * points + i] = c.area * v.dgamma * gamma;
                }
            }
        }
        double chi2 = 0.0;
        for (int i = 0; i < points; ++i) {
            const double y = m_spectrum.y[size_t(m_begin + i)];
            double r = y - residuals[size_t(i)];
            // The baseline correction clips what falls below its baseline to exactly zero: such a
            // point only says that the spectrum is not above zero there, and weighs only where
            // the model rises above it.
            if (y == 0.0 && r >= 0.0) {
                r = 0.0;
                if (columns)
                    for (int a = 0; a < parameters; ++a)
                        columns[size_t(a) * points + i] = 0.0;
            }
            residuals[size_t(i)] = r;
            chi2 += r * r;
        }
        for (const Component &c : components) {
            const double d = c.logGamma - c.candidate->priorLogGamma;
            chi2 += c.candidate->priorWeight * d * d;
        }
        return chi2;
    }

    const Spectrum &m_spectrum;
    const int m_begin;
    const int m_end;
    const double m_tolerance;
    const double m_middle;
};

} // namespace oradel::analysis
