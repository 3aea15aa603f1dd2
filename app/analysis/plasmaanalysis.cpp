#include "plasmaanalysis.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>

const QString PlasmaAnalysis::NO_VALUE = QStringLiteral("\u2014");

namespace {

using Complex = std::complex<double>;
using TableLine = PlasmaAnalysis::TableLine;
using FoundLine = PlasmaAnalysis::FoundLine;

constexpr double PI = 3.14159265358979323846;
constexpr double SQRT_PI = 1.77245385090551602730;
constexpr double FWHM_PER_SIGMA = 2.3548200450309493; // 2 sqrt(2 ln 2)
constexpr double BOLTZMANN_EV_PER_K = 8.617333262e-5;
constexpr double BOLTZMANN_J_PER_K = 1.380649e-23;
constexpr double ATOMIC_MASS_KG = 1.66053906660e-27;
constexpr double LIGHT_SPEED_M_PER_S = 299792458.0;

constexpr int MIN_TEMPERATURE_LINES = 3;
constexpr int LINE_TABLE_FIELDS = 8;
// Lines whose fit windows overlap are fitted together, at most this many at once.
constexpr int MAX_GROUP_LINES = 10;
constexpr double MIN_GAMMA_NM = 1e-5;
constexpr double MAX_GAMMA_NM = 20.0;
constexpr double MAX_HALF_WINDOW_NM = 10.0;
constexpr double MIN_INSTRUMENT_FWHM_NM = 1e-3;
// A Stark width below this fraction of the Gaussian width cannot be told apart from it.
constexpr double MIN_RESOLVED_STARK_FRACTION = 0.1;

// Faddeeva function w(z) = exp(-z^2) erfc(-iz) for Im z >= 0, from Weideman's rational
// expansion with 32 terms (SIAM J. Numer. Anal. 31 (1994) 1497-1518).
class Faddeeva
{
public:
    static const Faddeeva &instance()
    {
        static const Faddeeva faddeeva;
        return faddeeva;
    }

    Complex operator()(Complex z) const
    {
        const Complex iz(-z.imag(), z.real());
        const Complex lMinus = m_l - iz;
        const Complex ratio = (m_l + iz) / lMinus;
        Complex polynomial(0.0, 0.0);
        for (int n = TERMS - 1; n >= 0; --n)
            polynomial = polynomial * ratio + m_coefficients[n];
        return 2.0 * polynomial / (lMinus * lMinus) + (1.0 / SQRT_PI) / lMinus;
    }

private:
    static constexpr int TERMS = 32;

    Faddeeva()
    {
        // Coefficients: the cosine transform of exp(-t^2)(L^2 + t^2) sampled at
        // t = L tan(theta / 2) on 4 * TERMS equally spaced angles theta.
        const int m = 2 * TERMS;
        m_l = std::sqrt(TERMS / std::sqrt(2.0));
        std::vector<double> samples(2 * m, 0.0); // index k + m for k = -m .. m - 1; k = -m is 0
        for (int k = -m + 1; k < m; ++k) {
            const double t = m_l * std::tan(k * PI / m / 2.0);
            samples[k + m] = std::exp(-t * t) * (m_l * m_l + t * t);
        }
        for (int n = 1; n <= TERMS; ++n) {
            double sum = 0.0;
            for (int k = -m + 1; k < m; ++k)
                sum += samples[k + m] * std::cos(PI * k * n / m);
            m_coefficients[n - 1] = sum / (2.0 * m);
        }
    }

    double m_l = 0.0;
    std::array<double, TERMS> m_coefficients{};
};

struct VoigtValue
{
    double value;
    double dx;     // derivative by the offset
    double dgamma; // derivative by the Lorentzian half width
};

VoigtValue voigtWithDerivatives(double x, double sigma, double gamma)
{
    const double scale = sigma * std::sqrt(2.0);
    const Complex z(x / scale, gamma / scale);
    const Complex w = Faddeeva::instance()(z);
    const Complex dw = -2.0 * z * w + Complex(0.0, 2.0 / SQRT_PI);
    const double norm = 1.0 / (sigma * std::sqrt(2.0 * PI));
    return {w.real() * norm, dw.real() / scale * norm, -dw.imag() / scale * norm};
}

double dopplerFwhmNm(double wavelengthNm, double temperatureK, double massU)
{
    if (!(temperatureK > 0.0) || !(massU > 0.0))
        return 0.0;
    const double ratio = 8.0 * BOLTZMANN_J_PER_K * temperatureK * std::log(2.0)
                         / (massU * ATOMIC_MASS_KG * LIGHT_SPEED_M_PER_S * LIGHT_SPEED_M_PER_S);
    return wavelengthNm * std::sqrt(ratio);
}

// Lorentzian FWHM that, with this Gaussian FWHM, gives the Voigt FWHM (Olivero and
// Longbothum's approximation, inverted); 0 when the Voigt is not wider than the Gaussian.
double lorentzFromVoigtFwhm(double voigtFwhm, double gaussianFwhm)
{
    if (!(voigtFwhm > gaussianFwhm))
        return 0.0;
    const double a = 0.2166 - 0.5346 * 0.5346;
    const double b = 2.0 * 0.5346 * voigtFwhm;
    const double c = gaussianFwhm * gaussianFwhm - voigtFwhm * voigtFwhm;
    // a f^2 + b f + c = 0 with a < 0, c < 0: the smaller positive root.
    const double discriminant = b * b - 4.0 * a * c;
    if (discriminant < 0.0)
        return voigtFwhm;
    return (-b + std::sqrt(discriminant)) / (2.0 * a);
}

struct Spectrum
{
    std::vector<double> x;
    std::vector<double> y;

    int lowerIndex(double value) const
    {
        return int(std::lower_bound(x.begin(), x.end(), value) - x.begin());
    }
    int upperIndex(double value) const
    {
        return int(std::upper_bound(x.begin(), x.end(), value) - x.begin());
    }
};

Spectrum sanitized(const std::vector<double> &wavelengths, const std::vector<double> &intensities)
{
    Spectrum s;
    const size_t n = std::min(wavelengths.size(), intensities.size());
    s.x.reserve(n);
    s.y.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(wavelengths[i]) || !std::isfinite(intensities[i]))
            continue;
        if (!s.x.empty() && !(wavelengths[i] > s.x.back()))
            continue;
        s.x.push_back(wavelengths[i]);
        s.y.push_back(intensities[i]);
    }
    return s;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    const auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Noise of the spectrum from its point-to-point differences, which the smooth continuum and
// the few lines hardly touch: the median absolute deviation, scaled to a standard deviation.
double noiseSigma(const std::vector<double> &y)
{
    if (y.size() < 3)
        return 0.0;
    std::vector<double> differences(y.size() - 1);
    for (size_t i = 0; i + 1 < y.size(); ++i)
        differences[i] = y[i + 1] - y[i];
    const double centre = median(differences);
    for (double &d : differences)
        d = std::fabs(d - centre);
    return 1.4826 * median(std::move(differences)) / std::sqrt(2.0);
}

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

    double sigma() const { return candidate->gaussianFwhm / FWHM_PER_SIGMA; }
    double gamma() const { return std::exp(logGamma); }
    double peak() const { return area * voigtWithDerivatives(0.0, sigma(), gamma()).value; }
};

// Gaussian elimination with partial pivoting; the solution replaces rhs.
bool solveLinear(std::vector<double> &matrix, std::vector<double> &rhs, int n)
{
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int row = col + 1; row < n; ++row)
            if (std::fabs(matrix[size_t(row) * n + col]) > std::fabs(matrix[size_t(pivot) * n + col]))
                pivot = row;
        const double pivotValue = matrix[size_t(pivot) * n + col];
        if (!(std::fabs(pivotValue) > 0.0) || !std::isfinite(pivotValue))
            return false;
        if (pivot != col) {
            for (int k = 0; k < n; ++k)
                std::swap(matrix[size_t(pivot) * n + k], matrix[size_t(col) * n + k]);
            std::swap(rhs[size_t(pivot)], rhs[size_t(col)]);
        }
        for (int row = col + 1; row < n; ++row) {
            const double factor = matrix[size_t(row) * n + col] / pivotValue;
            for (int k = col; k < n; ++k)
                matrix[size_t(row) * n + k] -= factor * matrix[size_t(col) * n + k];
            rhs[size_t(row)] -= factor * rhs[size_t(col)];
        }
    }
    for (int row = n - 1; row >= 0; --row) {
        double sum = rhs[size_t(row)];
        for (int k = row + 1; k < n; ++k)
            sum -= matrix[size_t(row) * n + k] * rhs[size_t(k)];
        rhs[size_t(row)] = sum / matrix[size_t(row) * n + row];
    }
    return std::all_of(rhs.begin(), rhs.end(), [](double v) { return std::isfinite(v); });
}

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

    // False when there are too few points or the fit does not stay finite.
    bool run(std::vector<Component> &components, double &offset, double &slope) const
    {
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
        bool converged = false;
        for (int iteration = 0; iteration < 200 && !converged && lambda < 1e12; ++iteration) {
            std::vector<double> normal(size_t(parameters) * parameters, 0.0);
            std::vector<double> gradient(size_t(parameters), 0.0);
            for (int i = 0; i < points; ++i) {
                const double *row = &jacobian[size_t(i) * parameters];
                for (int a = 0; a < parameters; ++a) {
                    gradient[size_t(a)] += row[a] * residuals[size_t(i)];
                    for (int b = 0; b <= a; ++b)
                        normal[size_t(a) * parameters + b] += row[a] * row[b];
                }
            }
            for (int a = 0; a < parameters; ++a)
                for (int b = 0; b < a; ++b)
                    normal[size_t(b) * parameters + a] = normal[size_t(a) * parameters + b];

            bool accepted = false;
            while (!accepted && lambda < 1e12) {
                std::vector<double> damped = normal;
                for (int a = 0; a < parameters; ++a)
                    damped[size_t(a) * parameters + a] += lambda * std::max(normal[size_t(a) * parameters + a], 1e-300);
                std::vector<double> step = gradient;
                if (!solveLinear(damped, step, parameters)) {
                    lambda *= 10.0;
                    continue;
                }
                std::vector<Component> trial = current;
                for (size_t k = 0; k < trial.size(); ++k) {
                    trial[k].area += step[3 * k];
                    trial[k].centre = std::clamp(trial[k].centre + step[3 * k + 1],
                                                 trial[k].candidate->tableWavelength - m_tolerance,
                                                 trial[k].candidate->tableWavelength + m_tolerance);
                    trial[k].logGamma = std::clamp(trial[k].logGamma + step[3 * k + 2], std::log(MIN_GAMMA_NM),
                                                   std::log(MAX_GAMMA_NM));
                }
                const double trialOffset = currentOffset + step[size_t(parameters) - 2];
                const double trialSlope = currentSlope + step[size_t(parameters) - 1];
                std::vector<double> trialResiduals(residuals.size());
                std::vector<double> trialJacobian(jacobian.size());
                const double trialChi2 = evaluate(trial, trialOffset, trialSlope, trialResiduals, &trialJacobian);
                if (std::isfinite(trialChi2) && trialChi2 <= chi2) {
                    bool settled = true;
                    for (size_t k = 0; k < trial.size(); ++k)
                        settled = settled && std::fabs(trial[k].area - current[k].area) <= 1e-7 * std::fabs(current[k].area)
                                  && std::fabs(trial[k].centre - current[k].centre) <= 1e-7
                                  && std::fabs(trial[k].logGamma - current[k].logGamma) <= 1e-6;
                    converged = settled || chi2 - trialChi2 <= 1e-10 * chi2;
                    current.swap(trial);
                    currentOffset = trialOffset;
                    currentSlope = trialSlope;
                    residuals.swap(trialResiduals);
                    jacobian.swap(trialJacobian);
                    chi2 = trialChi2;
                    lambda = std::max(lambda / 10.0, 1e-12);
                    accepted = true;
                } else {
                    lambda *= 10.0;
                }
            }
        }
        if (!std::isfinite(chi2))
            return false;
        areaVariances(current, jacobian, parameters, points);
        components = current;
        offset = currentOffset;
        slope = currentSlope;
        return true;
    }

private:
    static void areaVariances(std::vector<Component> &components, const std::vector<double> &jacobian, int parameters,
                              int points)
    {
        std::vector<double> normal(size_t(parameters) * parameters, 0.0);
        for (int i = 0; i < points; ++i) {
            const double *row = &jacobian[size_t(i) * parameters];
            for (int a = 0; a < parameters; ++a)
                for (int b = 0; b < parameters; ++b)
                    normal[size_t(a) * parameters + b] += row[a] * row[b];
        }
        // A width pinned at its bound leaves its column empty; a tiny ridge keeps the rest solvable.
        for (int a = 0; a < parameters; ++a)
            normal[size_t(a) * parameters + a] += 1e-12 * std::max(normal[size_t(a) * parameters + a], 1e-300);
        for (size_t k = 0; k < components.size(); ++k) {
            std::vector<double> matrix = normal;
            std::vector<double> unit(size_t(parameters), 0.0);
            unit[3 * k] = 1.0;
            components[k].areaVarianceFactor = solveLinear(matrix, unit, parameters) && unit[3 * k] > 0.0
                                                   ? unit[3 * k]
                                                   : std::numeric_limits<double>::infinity();
        }
    }

    double evaluate(const std::vector<Component> &components, double offset, double slope,
                    std::vector<double> &residuals, std::vector<double> *jacobian) const
    {
        const int parameters = 3 * int(components.size()) + 2;
        double chi2 = 0.0;
        for (int i = m_begin; i < m_end; ++i) {
            const double x = m_spectrum.x[size_t(i)];
            double *row = jacobian ? &(*jacobian)[size_t(i - m_begin) * parameters] : nullptr;
            double model = offset + slope * (x - m_middle);
            for (size_t k = 0; k < components.size(); ++k) {
                const Component &c = components[k];
                const double gamma = c.gamma();
                const VoigtValue v = voigtWithDerivatives(x - c.centre, c.sigma(), gamma);
                model += c.area * v.value;
                if (row) {
                    row[3 * k] = v.value;
                    row[3 * k + 1] = -c.area * v.dx;
                    row[3 * k + 2] = c.area * v.dgamma * gamma;
                }
            }
            if (row) {
                row[parameters - 2] = 1.0;
                row[parameters - 1] = x - m_middle;
            }
            const double r = m_spectrum.y[size_t(i)] - model;
            residuals[size_t(i - m_begin)] = r;
            chi2 += r * r;
        }
        return chi2;
    }

    const Spectrum &m_spectrum;
    const int m_begin;
    const int m_end;
    const double m_tolerance;
    const double m_middle;
};

struct Context
{
    const Spectrum &spectrum;
    const QVector<TableLine> &table;
    double instrumentFwhm;
    double tolerance;
    double minSignalToNoise;
    double noise;
};

// First estimates of a table line from the data around it; none when the spectrum does not
// cover the line or shows nothing above the noise there.
std::optional<Candidate> estimateCandidate(const Context &context, int tableIndex, double temperatureK)
{
    const Spectrum &s = context.spectrum;
    const TableLine &line = context.table[tableIndex];
    Candidate c;
    c.tableIndex = tableIndex;
    c.tableWavelength = line.wavelengthNm;
    c.gaussianFwhm = std::hypot(context.instrumentFwhm, dopplerFwhmNm(line.wavelengthNm, temperatureK, line.massU));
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
    const double tolerance = 5e-4 * level;
    int first = top;
    int last = top;
    while (first > 0 && s.y[size_t(first - 1)] >= level - tolerance)
        --first;
    while (last + 1 < int(s.y.size()) && s.y[size_t(last + 1)] >= level - tolerance)
        ++last;
    return last - first + 1 >= 3;
}

double voigtFwhm(double lorentzFwhm, double gaussianFwhm)
{
    return 0.5346 * lorentzFwhm + std::sqrt(0.2166 * lorentzFwhm * lorentzFwhm + gaussianFwhm * gaussianFwhm);
}

FoundLine foundLine(const Context &context, const Component &c)
{
    FoundLine f;
    f.line = context.table[c.candidate->tableIndex];
    f.wavelengthNm = c.centre;
    f.area = c.area;
    f.areaError = std::sqrt(c.areaVarianceFactor) * context.noise;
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
           && std::fabs(c.centre - c.candidate->tableWavelength) < 0.999 * context.tolerance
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
        lo = std::min(lo, c->centre - c->halfWindow);
        hi = std::max(hi, c->centre + c->halfWindow);
        offset = std::min(offset, c->baseline);
        const double peakPerArea = voigtWithDerivatives(0.0, c->gaussianFwhm / FWHM_PER_SIGMA, c->gamma).value;
        components.push_back({c, c->height / peakPerArea, c->centre, std::log(c->gamma)});
    }
    const int begin = context.spectrum.lowerIndex(lo);
    const int end = context.spectrum.upperIndex(hi);
    if (end - begin < 2)
        return {};
    const GroupFit fit(context.spectrum, begin, end, context.tolerance);
    double slope = 0.0;
    if (!fit.run(components, offset, slope))
        return {};

    std::vector<Component> kept;
    for (const Component &c : components)
        if (componentFound(context, c))
            kept.push_back(c);
    if (!kept.empty() && kept.size() < components.size()) {
        components = kept;
        if (!fit.run(components, offset, slope))
            return {};
    }
    std::vector<FoundLine> found;
    if (kept.empty())
        return found;
    for (const Component &c : components)
        if (componentFound(context, c))
            found.push_back(foundLine(context, c));
    return found;
}

// Fits the given table lines in the spectrum, the Doppler widths taken at temperatureK.
std::vector<FoundLine> measureLines(const Context &context, const std::vector<int> &tableIndices, double temperatureK)
{
    std::vector<Candidate> candidates;
    for (const int index : tableIndices)
        if (const std::optional<Candidate> c = estimateCandidate(context, index, temperatureK))
            candidates.push_back(*c);
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.centre < b.centre; });

    std::vector<FoundLine> found;
    std::vector<const Candidate *> group;
    double groupEnd = -std::numeric_limits<double>::infinity();
    auto flush = [&] {
        if (group.empty())
            return;
        const std::vector<FoundLine> lines = fitGroup(context, group);
        found.insert(found.end(), lines.begin(), lines.end());
        group.clear();
    };
    for (const Candidate &c : candidates) {
        if (!group.empty() && (c.centre - c.halfWindow >= groupEnd || int(group.size()) >= MAX_GROUP_LINES))
            flush();
        group.push_back(&c);
        groupEnd = group.size() == 1 ? c.centre + c.halfWindow : std::max(groupEnd, c.centre + c.halfWindow);
    }
    flush();
    std::sort(found.begin(), found.end(),
              [](const FoundLine &a, const FoundLine &b) { return a.wavelengthNm < b.wavelengthNm; });
    return found;
}

// One Boltzmann plot per element, in table order, over the element's usable lines.
QVector<PlasmaAnalysis::BoltzmannFit> boltzmannFits(const QVector<TableLine> &table, std::vector<FoundLine> &found)
{
    QVector<PlasmaAnalysis::BoltzmannFit> fits;
    QStringList elements;
    for (const TableLine &line : table)
        if (!elements.contains(line.element))
            elements.append(line.element);

    for (const QString &element : elements) {
        std::vector<FoundLine *> usable;
        for (FoundLine &f : found)
            if (f.line.element == element && !f.saturated && f.area > 0.0 && std::isfinite(f.areaError))
                usable.push_back(&f);
        if (usable.empty())
            continue;

        PlasmaAnalysis::BoltzmannFit fit;
        fit.element = element;
        fit.lineCount = int(usable.size());
        double lowest = std::numeric_limits<double>::infinity();
        double highest = -std::numeric_limits<double>::infinity();
        std::vector<double> weights;
        double weightSum = 0.0;
        double meanX = 0.0;
        double meanY = 0.0;
        for (FoundLine *f : usable) {
            f->boltzmannY = std::log(f->area * f->line.wavelengthNm / f->line.gA);
            // The logarithm's deviation is the area's relative deviation.
            const double relativeError = std::max(f->areaError / f->area, 1e-6);
            weights.push_back(1.0 / (relativeError * relativeError));
            weightSum += weights.back();
            meanX += weights.back() * f->line.upperEnergyEv;
            meanY += weights.back() * f->boltzmannY;
            lowest = std::min(lowest, f->line.upperEnergyEv);
            highest = std::max(highest, f->line.upperEnergyEv);
        }
        meanX /= weightSum;
        meanY /= weightSum;
        fit.energySpanEv = highest - lowest;
        double sxx = 0.0;
        double sxy = 0.0;
        for (size_t i = 0; i < usable.size(); ++i) {
            const double dx = usable[i]->line.upperEnergyEv - meanX;
            sxx += weights[i] * dx * dx;
            sxy += weights[i] * dx * (usable[i]->boltzmannY - meanY);
        }
        if (fit.energySpanEv > 1e-6 && sxx > 0.0) {
            fit.slope = sxy / sxx;
            fit.intercept = meanY - fit.slope * meanX;
            if (fit.lineCount >= MIN_TEMPERATURE_LINES) {
                double chi2 = 0.0;
                for (size_t i = 0; i < usable.size(); ++i) {
                    const double r =
                        usable[i]->boltzmannY - (fit.intercept + fit.slope * usable[i]->line.upperEnergyEv);
                    chi2 += weights[i] * r * r;
                }
                fit.slopeError = std::sqrt(chi2 / (fit.lineCount - 2.0) / sxx);
                if (fit.slope < 0.0) {
                    fit.temperatureK = -1.0 / (BOLTZMANN_EV_PER_K * fit.slope);
                    fit.temperatureErrorK = fit.slopeError / (BOLTZMANN_EV_PER_K * fit.slope * fit.slope);
                    for (FoundLine *f : usable)
                        f->usedForTemperature = true;
                }
            }
        }
        fits.append(fit);
    }
    return fits;
}

QString superscript(int value)
{
    static const QString digits = QStringLiteral("\u2070\u00b9\u00b2\u00b3\u2074\u2075\u2076\u2077\u2078\u2079");
    QString text = value < 0 ? QStringLiteral("\u207b") : QString();
    for (const QChar ch : QString::number(std::abs(value)))
        text.append(digits.at(ch.digitValue()));
    return text;
}

bool parseField(const QString &text, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && std::isfinite(value);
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
                                               const QVector<TableLine> &table, const Settings &settings)
{
    Result result;
    const Spectrum spectrum = sanitized(wavelengths, intensities);
    if (spectrum.x.size() < 8)
        return result;

    const auto positive = [](double value, double fallback) {
        return std::isfinite(value) && value > 0.0 ? value : fallback;
    };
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
    const Context context{spectrum,
                          table,
                          std::max(positive(settings.instrumentFwhmNm, defaults.instrumentFwhmNm), MIN_INSTRUMENT_FWHM_NM),
                          positive(settings.matchToleranceNm, defaults.matchToleranceNm),
                          positive(settings.minSignalToNoise, defaults.minSignalToNoise),
                          result.noiseSigma};

    std::vector<int> everyLine(size_t(table.size()));
    for (int i = 0; i < table.size(); ++i)
        everyLine[size_t(i)] = i;
    std::vector<FoundLine> found = measureLines(context, everyLine, assumedTemperature);
    result.boltzmannFits = boltzmannFits(table, found);

    const BoltzmannFit *best = nullptr;
    for (const BoltzmannFit &fit : result.boltzmannFits) {
        if (!fit.temperatureK)
            continue;
        const double relativeError = fit.temperatureErrorK / *fit.temperatureK;
        if (!best || fit.lineCount > best->lineCount
            || (fit.lineCount == best->lineCount && relativeError < best->temperatureErrorK / *best->temperatureK))
            best = &fit;
    }
    if (best) {
        result.temperatureK = best->temperatureK;
        result.temperatureErrorK = best->temperatureErrorK;
        result.temperatureLineCount = best->lineCount;
        result.temperatureElement = best->element;
    }

    // The density line: the table line with Stark data nearest the chosen wavelength.
    int densityIndex = -1;
    for (int i = 0; i < table.size(); ++i)
        if (table[i].hasStarkData() && std::fabs(table[i].wavelengthNm - settings.densityLineNm) <= 0.01
            && (densityIndex < 0
                || std::fabs(table[i].wavelengthNm - settings.densityLineNm)
                       < std::fabs(table[densityIndex].wavelengthNm - settings.densityLineNm)))
            densityIndex = i;
    if (densityIndex < 0) {
        result.densityStatus = DensityStatus::NoStarkData;
    } else {
        const TableLine &densityLine = table[densityIndex];
        auto sameLine = [&](const FoundLine &f) {
            return f.line.element == densityLine.element && f.line.wavelengthNm == densityLine.wavelengthNm;
        };
        if (spectrum.x.front() > densityLine.wavelengthNm - context.tolerance
            || spectrum.x.back() < densityLine.wavelengthNm + context.tolerance) {
            result.densityStatus = DensityStatus::LineOutOfRange;
        } else {
            // Its Gaussian part includes the Doppler width, which for light emitters depends
            // on the temperature just found: fit the line and its neighbours again with it.
            if (result.temperatureK && std::any_of(found.begin(), found.end(), sameLine)) {
                std::vector<int> nearby{densityIndex};
                for (const FoundLine &f : found)
                    if (!sameLine(f) && std::fabs(f.wavelengthNm - densityLine.wavelengthNm) < 2.0 * MAX_HALF_WINDOW_NM)
                        for (int i = 0; i < table.size(); ++i)
                            if (table[i].element == f.line.element && table[i].wavelengthNm == f.line.wavelengthNm)
                                nearby.push_back(i);
                const std::vector<FoundLine> refit = measureLines(context, nearby, *result.temperatureK);
                const auto again = std::find_if(refit.begin(), refit.end(), sameLine);
                const auto before = std::find_if(found.begin(), found.end(), sameLine);
                if (again != refit.end()) {
                    const bool used = before->usedForTemperature;
                    const double y = before->boltzmannY;
                    *before = *again;
                    before->usedForTemperature = used;
                    before->boltzmannY = y;
                } else {
                    found.erase(before);
                }
            }
            const auto line = std::find_if(found.begin(), found.end(), sameLine);
            if (line == found.end()) {
                result.densityStatus = DensityStatus::LineAbsent;
            } else if (line->saturated) {
                result.densityStatus = DensityStatus::LineSaturated;
            } else if (line->lorentzFwhmNm < MIN_RESOLVED_STARK_FRACTION * line->gaussianFwhmNm) {
                result.densityStatus = DensityStatus::NotResolved;
            } else {
                result.densityStatus = DensityStatus::Measured;
                result.starkFwhmNm = line->lorentzFwhmNm;
                result.electronDensityCm3 =
                    densityLine.starkRefDensityCm3
                    * std::pow(line->lorentzFwhmNm / densityLine.starkFwhmNm, 1.0 / densityLine.starkDensityExponent);
            }
        }
    }

    result.lines.reserve(int(found.size()));
    for (const FoundLine &f : found)
        result.lines.append(f);
    return result;
}

const QVector<PlasmaAnalysis::TableLine> &PlasmaAnalysis::builtInLineTable()
{
    static const QVector<TableLine> table = [] {
        Q_INIT_RESOURCE(plasma_data);
        QFile file(QStringLiteral(":/plasma/libs_lines.csv"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return QVector<TableLine>();
        return parseLineTable(QString::fromUtf8(file.readAll()));
    }();
    return table;
}

QVector<PlasmaAnalysis::TableLine> PlasmaAnalysis::parseLineTable(const QString &text, QStringList *errors)
{
    QVector<TableLine> table;
    bool headerSeen = false;
    const QStringList rows = text.split(QLatin1Char('\n'));
    for (int number = 1; number <= rows.size(); ++number) {
        const QString row = rows.at(number - 1).trimmed();
        if (row.isEmpty() || row.startsWith(QLatin1Char('#')))
            continue;
        if (!headerSeen) {
            headerSeen = true;
            continue;
        }
        auto reject = [&](const QString &why) {
            if (errors)
                errors->append(QStringLiteral("line %1: %2").arg(number).arg(why));
        };
        QStringList fields = row.split(QLatin1Char(','));
        for (QString &field : fields)
            field = field.trimmed();
        if (fields.size() != LINE_TABLE_FIELDS) {
            reject(QStringLiteral("expected %1 fields").arg(LINE_TABLE_FIELDS));
            continue;
        }
        TableLine line;
        line.element = fields.at(0);
        if (line.element.isEmpty()) {
            reject(QStringLiteral("no element"));
            continue;
        }
        if (!parseField(fields.at(1), line.wavelengthNm) || !parseField(fields.at(2), line.upperEnergyEv)
            || !parseField(fields.at(3), line.gA) || !parseField(fields.at(4), line.massU) || line.wavelengthNm <= 0.0
            || line.upperEnergyEv < 0.0 || line.gA <= 0.0 || line.massU <= 0.0) {
            reject(QStringLiteral("wavelength, energy, gA and mass must be positive numbers"));
            continue;
        }
        if (!fields.at(5).isEmpty() || !fields.at(6).isEmpty() || !fields.at(7).isEmpty()) {
            if (!parseField(fields.at(5), line.starkFwhmNm) || !parseField(fields.at(6), line.starkRefDensityCm3)
                || !parseField(fields.at(7), line.starkDensityExponent) || line.starkFwhmNm <= 0.0
                || line.starkRefDensityCm3 <= 0.0 || line.starkDensityExponent <= 0.0) {
                reject(QStringLiteral("Stark width, reference density and exponent must all be positive numbers"));
                continue;
            }
        }
        table.append(line);
    }
    return table;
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
    if (!(sigma > 0.0)) {
        if (!(gamma > 0.0))
            return 0.0;
        return gamma / (PI * (x * x + gamma * gamma));
    }
    return voigtWithDerivatives(x, sigma, std::max(gamma, 0.0)).value;
}

QString PlasmaAnalysis::formatScientific(double value, int significantDigits)
{
    if (!std::isfinite(value))
        return NO_VALUE;
    const int decimals = std::clamp(significantDigits, 1, 15) - 1;
    if (value == 0.0)
        return QString::number(0.0, 'f', decimals);
    int exponent = int(std::floor(std::log10(std::fabs(value))));
    double mantissa = value / std::pow(10.0, exponent);
    // Rounding may carry into the next power of ten (9.996e16 -> 1.00e17).
    if (std::fabs(QString::number(mantissa, 'f', decimals).toDouble()) >= 10.0) {
        mantissa /= 10.0;
        ++exponent;
    }
    return QString::number(mantissa, 'f', decimals) + QStringLiteral("\u00d710") + superscript(exponent);
}

QString PlasmaAnalysis::temperatureText(const Result &result)
{
    if (!result.temperatureK)
        return NO_VALUE;
    return QStringLiteral("%1 \u00b1 %2 K").arg(qRound64(*result.temperatureK)).arg(qRound64(result.temperatureErrorK));
}

QString PlasmaAnalysis::densityText(const Result &result)
{
    if (!result.electronDensityCm3)
        return NO_VALUE;
    return formatScientific(*result.electronDensityCm3, 3) + QStringLiteral(" cm\u207b\u00b3");
}
