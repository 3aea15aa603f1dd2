#include "plasmaanalysis.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

const QString PlasmaAnalysis::NO_VALUE = QStringLiteral("\u2014");

// The data files are compiled in; a static library needs its resources registered by hand.
static void registerPlasmaData()
{
    Q_INIT_RESOURCE(plasma_data);
}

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
constexpr int MAX_ITERATIONS = 40;
constexpr int FIT_FADDEEVA_TERMS = 16;
// Beyond this many Gaussian deviations plus Lorentzian half widths a Voigt profile is its
// Lorentzian wing, bent slightly by the Gaussian.
constexpr double FAR_WING_SIGMAS = 40.0;
constexpr double FAR_WING_GAMMAS = 10.0;
// A component whose parameters did not move over this many last iterations has settled.
constexpr int SETTLING_ITERATIONS = 10;
constexpr double MIN_GAMMA_NM = 1e-5;
constexpr double MAX_GAMMA_NM = 20.0;
constexpr double MAX_HALF_WINDOW_NM = 10.0;
constexpr double MIN_INSTRUMENT_FWHM_NM = 1e-3;
// A Stark width below this fraction of the Gaussian width cannot be told apart from it.
constexpr double MIN_RESOLVED_STARK_FRACTION = 0.1;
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
// A relative change of the points' spacing that marks where a stitched spectrum passes from one
// spectrometer to the next; single-precision wavelength tables jitter by some parts in 1e4.
constexpr double STITCH_SPACING_CHANGE = 0.02;
// hc in eV nm, for the photon energy of a line.
constexpr double PHOTON_ENERGY_EV_NM = 1239.841984;
// Lines taken as thin rank the others' optical depth when they stand this high.
constexpr double MIN_OPACITY_REFERENCE_SIGNAL_TO_NOISE = 20.0;
// The curve of growth on this many points; a self-absorbed line is corrected up to this factor,
// and the correction's own relative error is this fraction of the factor's excess over 1.
constexpr int GROWTH_POINTS = 160;
constexpr double MAX_SELF_ABSORPTION_CORRECTION = 3.0;
constexpr double SELF_ABSORPTION_CORRECTION_ERROR = 0.1;
// The uncertainty of ln K from a doublet whose ratio's error bar reaches beyond the curve.
constexpr double SELF_ABSORPTION_UNBOUNDED_LOG_SCALE = 3.0;
// A line closer than this many Voigt widths to a brighter self-absorbed or clipped line shares
// its misfit; farther out, its widened wing's bend across the line's window may reach this
// fraction of the line's peak.
constexpr double THICK_NEIGHBOUR_REACH = 1.5;
constexpr double THICK_WING_FRACTION = 0.25;
// A Stark width beyond this factor off the plasma's typical one (twice the prior's spread) is no
// line's own.
constexpr double PLAUSIBLE_WIDTH_FACTOR = 4.0;
// Relative uncertainty of a line's transition data (g_k A_ki) in the plots' weights.
constexpr double ATOMIC_DATA_RELATIVE_ERROR = 0.05;
// A doublet's other line is found by its table wavelength within this distance.
constexpr double DOUBLET_MATCH_NM = 0.02;
// 2 (2 pi m_e k / h^2)^(3/2) in cm^-3 K^-3/2.
constexpr double SAHA_CONSTANT = 4.82878e15;
// The Saha terms need a density before (or without) one is measured.
constexpr double ASSUMED_DENSITY_CM3 = 1e17;
constexpr double MIN_SAHA_TEMPERATURE_K = 3000.0;
constexpr double MAX_SAHA_TEMPERATURE_K = 30000.0;
constexpr int MAX_SAHA_ROUNDS = 8;
// Plots spanning less energy are chosen for the temperature only when no other gives one.
constexpr double MIN_SELECTION_SPAN_EV = 1.0;
// A point of an element's plot this many of its own deviations off the others' line is left out.
constexpr double OUTLIER_DEVIATIONS = 4.0;
// An element joins the leading one in the temperature when their temperatures agree this well.
constexpr double AGREEMENT_DEVIATIONS = 3.0;
// Below this span, or beyond this relative uncertainty, the temperature is shown greyed.
constexpr double FLAG_SPAN_EV = 2.0;
constexpr double MAX_TEMPERATURE_RELATIVE_ERROR = 0.1;
// McWhirter's criterion: n_e >= 1.6e12 T^1/2 (dE)^3 cm^-3, T in K, dE in eV.
constexpr double MCWHIRTER_FACTOR = 1.6e12;

// Faddeeva function w(z) = exp(-z^2) erfc(-iz) for Im z >= 0, from Weideman's rational
// expansion (SIAM J. Numer. Anal. 31 (1994) 1497-1518): 32 terms give about 1e-13, 16 terms
// about 1e-7, far below any spectrum's noise, at half the cost for the fits.
template <int TERMS>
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
        // Complex divisions written out: the library's careful division is the hot spot of
        // every fit, and these operands never come near overflow.
        const double lMinusRe = m_l + z.imag();
        const double lMinusIm = -z.real();
        const double lPlusRe = m_l - z.imag();
        const double lPlusIm = z.real();
        const double inverseNorm = 1.0 / (lMinusRe * lMinusRe + lMinusIm * lMinusIm);
        const double inverseRe = lMinusRe * inverseNorm;
        const double inverseIm = -lMinusIm * inverseNorm;
        const double ratioRe = lPlusRe * inverseRe - lPlusIm * inverseIm;
        const double ratioIm = lPlusRe * inverseIm + lPlusIm * inverseRe;
        double polyRe = 0.0;
        double polyIm = 0.0;
        for (int n = TERMS - 1; n >= 0; --n) {
            const double re = polyRe * ratioRe - polyIm * ratioIm + m_coefficients[size_t(n)];
            polyIm = polyRe * ratioIm + polyIm * ratioRe;
            polyRe = re;
        }
        const double inverseSquareRe = inverseRe * inverseRe - inverseIm * inverseIm;
        const double inverseSquareIm = 2.0 * inverseRe * inverseIm;
        return {2.0 * (polyRe * inverseSquareRe - polyIm * inverseSquareIm) + inverseRe / SQRT_PI,
                2.0 * (polyRe * inverseSquareIm + polyIm * inverseSquareRe) + inverseIm / SQRT_PI};
    }

private:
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

// Beyond |z| = 8 (about 11 Gaussian deviations from the centre) the asymptotic series of w(z)
// serves: its coefficients (2n - 1)!! / 2^n.
constexpr double ASYMPTOTIC_Z = 8.0;
constexpr int ASYMPTOTIC_TERMS = 6;
constexpr std::array<double, ASYMPTOTIC_TERMS> ASYMPTOTIC_COEFFICIENTS = {1.0, 0.5, 0.75, 1.875, 6.5625, 29.53125};

struct VoigtValue
{
    double value;
    double dx;     // derivative by the offset
    double dgamma; // derivative by the Lorentzian half width
};

// The widths of one profile and what every point of it needs from them, computed once.
struct VoigtShape
{
    VoigtShape(double sigma_, double gamma_)
        : sigma(sigma_), gamma(gamma_), inverseScale(1.0 / (sigma_ * std::sqrt(2.0))),
          norm(1.0 / (sigma_ * std::sqrt(2.0 * PI))), farWing(FAR_WING_SIGMAS * sigma_ + FAR_WING_GAMMAS * gamma_)
    {
    }
    double sigma;
    double gamma;
    double inverseScale; // 1 / (sigma sqrt 2)
    double norm;         // 1 / (sigma sqrt (2 pi))
    double farWing;
};

template <int TERMS = FIT_FADDEEVA_TERMS>
VoigtValue voigtWithDerivatives(double x, const VoigtShape &shape)
{
    const double sigma = shape.sigma;
    const double gamma = shape.gamma;
    // Far out the Gaussian only bends the Lorentzian wing slightly: its second-order expansion
    // in sigma, V = L (1 + sigma^2 (3x^2 - gamma^2) / (x^2 + gamma^2)^2), is exact to 1e-6 there.
    if (std::fabs(x) > shape.farWing) {
        const double r2 = x * x + gamma * gamma;
        const double inverseR2 = 1.0 / r2;
        const double inverseR4 = inverseR2 * inverseR2;
        const double s2 = sigma * sigma;
        const double lorentz = gamma * inverseR2 / PI;
        const double bend = 1.0 + s2 * (3.0 * x * x - gamma * gamma) * inverseR4;
        const double dLorentzDx = -2.0 * x * lorentz * inverseR2;
        const double dLorentzDgamma = (r2 - 2.0 * gamma * gamma) * inverseR4 / PI;
        const double dBendDx = s2 * (6.0 * x * r2 - 4.0 * x * (3.0 * x * x - gamma * gamma)) * inverseR4 * inverseR2;
        const double dBendDgamma =
            s2 * (-2.0 * gamma * r2 - 4.0 * gamma * (3.0 * x * x - gamma * gamma)) * inverseR4 * inverseR2;
        return {lorentz * bend, dLorentzDx * bend + lorentz * dBendDx, dLorentzDgamma * bend + lorentz * dBendDgamma};
    }
    const Complex z(x * shape.inverseScale, gamma * shape.inverseScale);
    Complex w;
    Complex dw;
    if (std::norm(z) >= ASYMPTOTIC_Z * ASYMPTOTIC_Z) {
        // Away from the core w(z) follows its asymptotic series in the upper half plane,
        // w = i / (sqrt(pi) z) sum (2n - 1)!! / (2 z^2)^n, and its derivative term by term;
        // six terms are exact to a few parts in 1e9 there, at a third of the rational's cost.
        const double inverseNorm = 1.0 / std::norm(z);
        const Complex u(z.real() * inverseNorm, -z.imag() * inverseNorm);
        const Complex u2 = u * u;
        Complex series(ASYMPTOTIC_COEFFICIENTS[ASYMPTOTIC_TERMS - 1], 0.0);
        Complex derivative((2 * ASYMPTOTIC_TERMS - 1) * ASYMPTOTIC_COEFFICIENTS[ASYMPTOTIC_TERMS - 1], 0.0);
        for (int n = ASYMPTOTIC_TERMS - 2; n >= 0; --n) {
            series = series * u2 + ASYMPTOTIC_COEFFICIENTS[size_t(n)];
            derivative = derivative * u2 + (2 * n + 1) * ASYMPTOTIC_COEFFICIENTS[size_t(n)];
        }
        const Complex iOverSqrtPi(0.0, 1.0 / SQRT_PI);
        w = iOverSqrtPi * u * series;
        dw = -iOverSqrtPi * u2 * derivative;
    } else {
        w = Faddeeva<TERMS>::instance()(z);
        dw = -2.0 * z * w + Complex(0.0, 2.0 / SQRT_PI);
    }
    const double derivativeNorm = shape.inverseScale * shape.norm;
    return {w.real() * shape.norm, dw.real() * derivativeNorm, -dw.imag() * derivativeNorm};
}

template <int TERMS = FIT_FADDEEVA_TERMS>
VoigtValue voigtWithDerivatives(double x, double sigma, double gamma)
{
    return voigtWithDerivatives<TERMS>(x, VoigtShape(sigma, gamma));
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

// Four partial sums: independent chains the processor can run side by side.
double dot(const double *a, const double *b, int n)
{
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j)
            sums[j] += a[i + j] * b[i + j];
    for (; i < n; ++i)
        sums[0] += a[i] * b[i];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// Cholesky factorisation of a symmetric positive definite matrix (its lower triangle is
// overwritten) and the solution, which replaces rhs; false when the matrix is not positive
// definite to working precision.
bool solveSymmetric(std::vector<double> &matrix, std::vector<double> &rhs, int n)
{
    for (int j = 0; j < n; ++j) {
        double *rowJ = &matrix[size_t(j) * n];
        const double d = rowJ[j] - dot(rowJ, rowJ, j);
        if (!(d > 0.0) || !std::isfinite(d))
            return false;
        const double pivot = std::sqrt(d);
        rowJ[j] = pivot;
        for (int i = j + 1; i < n; ++i) {
            double *rowI = &matrix[size_t(i) * n];
            rowI[j] = (rowI[j] - dot(rowI, rowJ, j)) / pivot;
        }
    }
    for (int i = 0; i < n; ++i) {
        const double *rowI = &matrix[size_t(i) * n];
        rhs[size_t(i)] = (rhs[size_t(i)] - dot(rowI, rhs.data(), i)) / rowI[i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = rhs[size_t(i)];
        for (int k = i + 1; k < n; ++k)
            sum -= matrix[size_t(k) * n + i] * rhs[size_t(k)];
        rhs[size_t(i)] = sum / matrix[size_t(i) * n + i];
    }
    return std::all_of(rhs.begin(), rhs.end(), [](double v) { return std::isfinite(v); });
}

// Gaussian elimination with partial pivoting; the solution replaces rhs, which holds `columns`
// right-hand sides side by side (n rows of `columns` values).
bool solveLinear(std::vector<double> &matrix, std::vector<double> &rhs, int n, int columns = 1)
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
            for (int m = 0; m < columns; ++m)
                std::swap(rhs[size_t(pivot) * columns + m], rhs[size_t(col) * columns + m]);
        }
        for (int row = col + 1; row < n; ++row) {
            const double factor = matrix[size_t(row) * n + col] / pivotValue;
            for (int k = col; k < n; ++k)
                matrix[size_t(row) * n + k] -= factor * matrix[size_t(col) * n + k];
            for (int m = 0; m < columns; ++m)
                rhs[size_t(row) * columns + m] -= factor * rhs[size_t(col) * columns + m];
        }
    }
    for (int row = n - 1; row >= 0; --row)
        for (int m = 0; m < columns; ++m) {
            double sum = rhs[size_t(row) * columns + m];
            for (int k = row + 1; k < n; ++k)
                sum -= matrix[size_t(row) * n + k] * rhs[size_t(k) * columns + m];
            rhs[size_t(row) * columns + m] = sum / matrix[size_t(row) * n + row];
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

using InstrumentProfile = PlasmaAnalysis::InstrumentProfile;

double interpolatedResponse(const QVector<QPointF> &response, double wavelengthNm)
{
    if (response.isEmpty())
        return 1.0;
    if (wavelengthNm <= response.front().x())
        return response.front().y();
    if (wavelengthNm >= response.back().x())
        return response.back().y();
    const auto right = std::lower_bound(response.begin(), response.end(), wavelengthNm,
                                        [](const QPointF &p, double wl) { return p.x() < wl; });
    const auto left = right - 1;
    const double t = (wavelengthNm - left->x()) / (right->x() - left->x());
    return left->y() + t * (right->y() - left->y());
}

// Where each instrument profile (ordered by first wavelength) takes over from the one before
// it. Where two spectrometers' ranges overlap, the stitched spectrum holds the pixels of one up
// to some point and of the other beyond it, and the points' spacing changes there: the largest
// change of spacing within the overlap marks the switch. Spectrometers of one dispersion whose
// grids happen to join evenly show none; there the profile of the nearer range centre serves.
std::vector<double> stitchPoints(const Spectrum &spectrum, const QVector<InstrumentProfile> &instruments)
{
    std::vector<double> points;
    for (int k = 0; k < instruments.size(); ++k) {
        const InstrumentProfile &p = instruments[k];
        double from = p.firstNm;
        if (k > 0 && instruments[k - 1].lastNm > p.firstNm) {
            const InstrumentProfile &before = instruments[k - 1];
            const double overlapEnd = std::min(before.lastNm, p.lastNm);
            const double centres = 0.5 * (0.5 * (before.firstNm + before.lastNm) + 0.5 * (p.firstNm + p.lastNm));
            from = std::clamp(centres, p.firstNm, overlapEnd);
            const int lo = std::max(spectrum.lowerIndex(p.firstNm), 1);
            const int hi = std::min(spectrum.upperIndex(overlapEnd), int(spectrum.x.size()) - 1);
            double largest = 0.0;
            for (int i = lo; i < hi; ++i) {
                const double spacing = spectrum.x[size_t(i + 1)] - spectrum.x[size_t(i)];
                const double previous = spectrum.x[size_t(i)] - spectrum.x[size_t(i - 1)];
                const double change = std::fabs(spacing - previous) / std::max(spacing, previous);
                if (change > STITCH_SPACING_CHANGE && change > largest) {
                    largest = change;
                    from = spectrum.x[size_t(i)];
                }
            }
        }
        points.push_back(from);
    }
    return points;
}

struct Context
{
    const Spectrum &spectrum;
    const QVector<TableLine> &table;
    double defaultInstrumentFwhm;
    const QVector<InstrumentProfile> &instruments; // by their first wavelength
    // Where each profile takes over from the one before it in a stitched overlap.
    const std::vector<double> &takesOverNm;
    double tolerance;
    double minSignalToNoise;
    double noise;
    // Prior of the Lorentzian widths of lines without Stark data: ln(gamma / nm) and spread;
    // no prior while the spread is 0.
    double widthPriorLogGamma = 0.0;
    double widthPriorSpread = 0.0;

    const InstrumentProfile *profileAt(double wavelengthNm) const
    {
        const InstrumentProfile *best = nullptr;
        for (int k = 0; k < instruments.size(); ++k)
            if (wavelengthNm >= takesOverNm[size_t(k)] && wavelengthNm <= instruments[k].lastNm)
                best = &instruments[k];
        return best;
    }
    double instrumentFwhm(double wavelengthNm) const
    {
        const InstrumentProfile *p = profileAt(wavelengthNm);
        return p ? std::max(p->fwhmNm, MIN_INSTRUMENT_FWHM_NM) : defaultInstrumentFwhm;
    }
    double response(double wavelengthNm) const
    {
        const InstrumentProfile *p = profileAt(wavelengthNm);
        return p ? interpolatedResponse(p->response, wavelengthNm) : 1.0;
    }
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

double voigtFwhm(double lorentzFwhm, double gaussianFwhm)
{
    return 0.5346 * lorentzFwhm + std::sqrt(0.2166 * lorentzFwhm * lorentzFwhm + gaussianFwhm * gaussianFwhm);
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

// Fits the given table lines in the spectrum, the Doppler widths taken at temperatureK.
//
// A weak line's own pixels hardly tell its Lorentzian width, and a width free to follow the
// noise or a neighbour's wing takes area with it. The groups with a strong line are fitted
// first, with free widths; the widths their well-measured lines show (the first time, kept in
// the context) then serve as a prior for the other groups and for groups fitted first whose
// lines' widths came out loose.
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

// ---- Atomic data of the species: ionisation energies and partition functions ----

struct Species
{
    QString element;
    int ion = 1;
    double ionisationEnergyEv = 0.0;
    std::array<double, 6> coefficients{}; // ln U = sum a_i (ln T)^i
};

const QVector<Species> &speciesTable()
{
    static const QVector<Species> table = [] {
        registerPlasmaData();
        QVector<Species> out;
        QFile file(QStringLiteral(":/plasma/partition_functions.csv"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return out;
        QStringList columns;
        for (const QString &raw : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            const QString row = raw.trimmed();
            if (row.isEmpty() || row.startsWith(QLatin1Char('#')))
                continue;
            QStringList fields = row.split(QLatin1Char(','));
            for (QString &field : fields)
                field = field.trimmed();
            if (columns.isEmpty()) {
                columns = fields;
                continue;
            }
            if (fields.size() != columns.size())
                continue;
            auto number = [&](const QString &name, bool &ok) {
                bool good = false;
                const double value = fields.value(columns.indexOf(name)).toDouble(&good);
                ok = ok && good && std::isfinite(value);
                return value;
            };
            Species s;
            bool ok = true;
            s.element = fields.value(columns.indexOf(QStringLiteral("element")));
            s.ion = int(number(QStringLiteral("ion"), ok));
            s.ionisationEnergyEv = number(QStringLiteral("ionisation_energy_ev"), ok);
            for (int i = 0; i < 6; ++i)
                s.coefficients[size_t(i)] = number(QStringLiteral("a%1").arg(i), ok);
            if (ok && !s.element.isEmpty())
                out.append(s);
        }
        return out;
    }();
    return table;
}

const Species *findSpecies(const QString &element, int ion)
{
    for (const Species &s : speciesTable())
        if (s.ion == ion && s.element == element)
            return &s;
    return nullptr;
}

double speciesPartitionFunction(const Species *species, double temperatureK)
{
    if (!species)
        return 1.0;
    // The fits hold from 1000 to 16000 K; beyond, the nearer end.
    const double lnT = std::log(std::clamp(temperatureK, 1000.0, 16000.0));
    double exponent = 0.0;
    for (int i = 5; i >= 0; --i)
        exponent = exponent * lnT + species->coefficients[size_t(i)];
    return std::exp(exponent);
}

// ln of 2 (2 pi m_e k T / h^2)^(3/2) / n_e: the Saha equation's free-electron term.
double sahaLogTerm(double temperatureK, double electronDensityCm3)
{
    return std::log(SAHA_CONSTANT * std::pow(temperatureK, 1.5) / electronDensityCm3);
}

// ---- Lines of the table as the spectrum resolves them ----

// Lines of one ion closer than a fraction of the instrument width are one line to the fit:
// their sum, at the gA-weighted wavelength and energies.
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

bool measurable(const FoundLine &f)
{
    return f.fitConverged && !f.saturated && f.area > 0.0 && std::isfinite(f.area) && std::isfinite(f.areaError);
}

// Variance of ln(area): the area's own relative variance plus that of the transition data.
double logVariance(const FoundLine &f)
{
    const double relative = f.areaError / f.area;
    return relative * relative + ATOMIC_DATA_RELATIVE_ERROR * ATOMIC_DATA_RELATIVE_ERROR;
}

// The line's point in the Saha-Boltzmann plot at the given electron density and temperature;
// false for an ion line of an element without an ionisation energy.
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

struct LineFit
{
    int count = 0;
    int ionCount = 0;
    double span = 0.0;
    double slope = 0.0;
    double slopeError = 0.0;
    double intercept = 0.0;
    double meanX = 0.0;
    double weightSum = 0.0;
    bool hasSlope = false;
};

// Weighted least squares through the plot points; the slope's error is scaled by the scatter
// when that exceeds what the weights promise.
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

// Intercept of the element's points for a fixed slope, and its standard deviation.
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

// The element's lines that pass as optically thin at this temperature: every line not known
// to self-absorb; of the others, a doublet whose intensity ratio is the optically thin one, and
// a line that does not fall short of the other lines' plot. The rest are marked or left out.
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

struct ElementPlot
{
    QString element;
    std::vector<FoundLine *> points;
    LineFit fit;
    // Copies of self-absorbed lines with their areas corrected, which the points point into.
    std::shared_ptr<std::vector<FoundLine>> corrected;
};

// One Saha-Boltzmann plot per element of the found lines, in table order.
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

PlasmaAnalysis::BoltzmannFit boltzmannFitOf(const ElementPlot &plot)
{
    PlasmaAnalysis::BoltzmannFit fit;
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

// The temperature of the plasma: one slope through the plots of the elements that give it,
// each with its own intercept. The element whose own temperature is the most certain (which
// rewards both its energy span and its lines' quality) leads; others with three lines or more
// over enough energy join when their own temperature agrees with it.
struct PooledTemperature
{
    std::vector<const ElementPlot *> members;
    double slope = 0.0;
    double slopeError = 0.0;
    int lineCount = 0;
    int ionLineCount = 0;
    double span = 0.0;
    double temperatureK() const { return -1.0 / (BOLTZMANN_EV_PER_K * slope); }
    double temperatureErrorK() const { return slopeError / (BOLTZMANN_EV_PER_K * slope * slope); }
};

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
        const PlasmaAnalysis::BoltzmannFit fit = boltzmannFitOf(plot);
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

// ---- Self-absorption correction: the curve of growth of a homogeneous plasma in LTE ----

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

// One factor K turns B(lambda, T) W(tau) into a line's area for every line of the plasma; a
// doublet from one lower level whose ratio is off its thin one tells tau of both, hence K.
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

// A self-absorbed line's optically thin area: with K its area gives its own tau; none for a line
// that kept less than a third of its light, which says too little.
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

// Elements of which no line passes as thin, from their self-absorbed lines corrected.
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


QVector<PlasmaAnalysis::ElementFraction> composition(const std::vector<ElementPlot> &plots, double temperatureK,
                                                     double electronDensityCm3)
{
    const double kT = BOLTZMANN_EV_PER_K * temperatureK;
    QVector<PlasmaAnalysis::ElementFraction> fractions;
    std::vector<double> masses;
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
        double intercept = interceptAtSlope(points, -1.0 / kT).first;
        if (points.size() >= 3) {
            std::vector<FoundLine *> agreeing;
            for (FoundLine *f : points)
                if (std::fabs(f->boltzmannY - (intercept - f->boltzmannX / kT)) <= 3.0 * std::sqrt(logVariance(*f)))
                    agreeing.push_back(f);
            if (agreeing.size() * 2 > points.size())
                intercept = interceptAtSlope(agreeing, -1.0 / kT).first;
        }
        const double atomU = speciesPartitionFunction(atom, temperatureK);
        const double ionToAtom = std::exp(sahaLogTerm(temperatureK, electronDensityCm3) - atom->ionisationEnergyEv / kT)
                                 * speciesPartitionFunction(ion, temperatureK) / atomU;
        const double mass = atomU * std::exp(intercept) * (1.0 + ionToAtom) * points.front()->line.massU;
        if (!std::isfinite(mass) || !(mass > 0.0))
            continue;
        fractions.append({plot.element, mass, int(points.size())});
        total += mass;
    }
    for (PlasmaAnalysis::ElementFraction &f : fractions)
        f.massFraction /= total;
    std::sort(fractions.begin(), fractions.end(),
              [](const PlasmaAnalysis::ElementFraction &a, const PlasmaAnalysis::ElementFraction &b) {
                  return a.massFraction > b.massFraction;
              });
    return fractions;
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
                                               const QVector<TableLine> &originalTable, const Settings &settings)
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
    // Instrument profiles with unusable numbers are left out rather than trusted.
    QVector<InstrumentProfile> instruments;
    for (const InstrumentProfile &p : settings.instruments) {
        bool usable = std::isfinite(p.firstNm) && std::isfinite(p.lastNm) && p.firstNm < p.lastNm
                      && std::isfinite(p.fwhmNm) && p.fwhmNm > 0.0;
        for (const QPointF &point : p.response)
            usable = usable && std::isfinite(point.x()) && std::isfinite(point.y()) && point.y() > 0.0;
        for (int i = 1; i < p.response.size(); ++i)
            usable = usable && p.response[i].x() > p.response[i - 1].x();
        if (usable)
            instruments.append(p);
    }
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

    // The density line: the table line with Stark data nearest the chosen wavelength.
    int densityIndex = -1;
    for (int i = 0; i < table.size(); ++i)
        if (table[i].hasStarkData() && std::fabs(table[i].wavelengthNm - settings.densityLineNm) <= 0.01
            && (densityIndex < 0
                || std::fabs(table[i].wavelengthNm - settings.densityLineNm)
                       < std::fabs(table[densityIndex].wavelengthNm - settings.densityLineNm)))
            densityIndex = i;
    auto sameLine = [&](const FoundLine &f) {
        return densityIndex >= 0 && f.line.element == table[densityIndex].element
               && f.line.wavelengthNm == table[densityIndex].wavelengthNm;
    };
    const double minDensitySnr = positive(settings.minDensitySignalToNoise, defaults.minDensitySignalToNoise);
    const double maxDensityError = positive(settings.maxDensityRelativeError, defaults.maxDensityRelativeError);
    double densityRelativeError = 0.0;

    // The density from the density line fitted with the Doppler width at temperatureK.
    auto measureDensity = [&](std::optional<double> temperatureK) -> std::optional<double> {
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
        if (line->signalToNoise < minDensitySnr) {
            result.densityStatus = DensityStatus::TooFaint;
            return std::nullopt;
        }
        if (line->lorentzFwhmNm < MIN_RESOLVED_STARK_FRACTION * line->gaussianFwhmNm) {
            result.densityStatus = DensityStatus::NotResolved;
            return std::nullopt;
        }
        densityRelativeError = line->lorentzRelativeError / densityLine.starkDensityExponent;
        if (!(densityRelativeError <= maxDensityError)) {
            result.densityStatus = DensityStatus::TooFaint;
            return std::nullopt;
        }
        result.densityStatus = DensityStatus::Measured;
        result.starkFwhmNm = line->lorentzFwhmNm;
        return densityLine.starkRefDensityCm3
               * std::pow(line->lorentzFwhmNm / densityLine.starkFwhmNm, 1.0 / densityLine.starkDensityExponent);
    };

    // Temperature and density depend on each other through the Saha terms of the ion lines
    // and the Doppler width of the density line: iterate until both settle.
    std::optional<double> density = measureDensity(std::nullopt);
    const double typicalGamma = context.widthPriorSpread > 0.0 ? std::exp(context.widthPriorLogGamma) : 0.0;
    std::optional<double> temperature;
    double sahaTemperature = assumedTemperature;
    std::vector<ElementPlot> plots;
    std::optional<PooledTemperature> chosen;
    for (int round = 0; round < MAX_SAHA_ROUNDS; ++round) {
        const double sahaDensity = density.value_or(ASSUMED_DENSITY_CM3);
        plots = elementPlots(table, found, sahaTemperature, sahaDensity, temperature.has_value(), typicalGamma);
        chosen = pooledTemperature(plots);
        if (!chosen)
            break;
        const std::optional<double> next = chosen->temperatureK();
        const bool settled = temperature && std::fabs(*next - *temperature) < 1e-4 * *temperature;
        temperature = next;
        sahaTemperature = std::clamp(*next, MIN_SAHA_TEMPERATURE_K, MAX_SAHA_TEMPERATURE_K);
        const std::optional<double> before = density;
        density = measureDensity(temperature);
        if (settled && density.has_value() == before.has_value()
            && (!density || std::fabs(*density - *before) < 1e-4 * *before)) {
            plots = elementPlots(table, found, sahaTemperature, density.value_or(ASSUMED_DENSITY_CM3), true, typicalGamma);
            chosen = pooledTemperature(plots);
            break;
        }
        if (round + 1 == MAX_SAHA_ROUNDS) {
            plots = elementPlots(table, found, sahaTemperature, density.value_or(ASSUMED_DENSITY_CM3), true, typicalGamma);
            chosen = pooledTemperature(plots);
        }
    }

    for (const ElementPlot &plot : plots)
        result.boltzmannFits.append(boltzmannFitOf(plot));
    if (chosen) {
        result.temperatureK = chosen->temperatureK();
        result.temperatureErrorK = chosen->temperatureErrorK();
        result.temperatureLineCount = chosen->lineCount;
        QStringList elements;
        double largestGap = 0.0;
        for (const ElementPlot *plot : chosen->members) {
            elements.append(plot->element);
            for (FoundLine *f : plot->points) {
                f->usedForTemperature = true;
                largestGap = std::max(largestGap, f->line.upperEnergyEv - f->line.lowerEnergyEv);
            }
        }
        result.temperatureElement = elements.join(QStringLiteral(", "));
        if (result.temperatureErrorK > MAX_TEMPERATURE_RELATIVE_ERROR * *result.temperatureK)
            result.temperatureFlags |= LargeUncertainty;
        if (chosen->span < FLAG_SPAN_EV)
            result.temperatureFlags |= SmallEnergySpan;
        if (!density && chosen->ionLineCount > 0 && chosen->ionLineCount < chosen->lineCount)
            result.temperatureFlags |= AssumedDensity;
        result.mcWhirterMinimumCm3 = MCWHIRTER_FACTOR * std::sqrt(*result.temperatureK) * std::pow(largestGap, 3);
        std::vector<ElementPlot> withCorrected = plots;
        for (const ElementPlot &plot :
             correctedPlots(found, plots, sahaTemperature, density.value_or(ASSUMED_DENSITY_CM3),
                            typicalGamma))
            withCorrected.push_back(plot);
        result.composition = composition(withCorrected, sahaTemperature, density.value_or(ASSUMED_DENSITY_CM3));
    }
    if (density) {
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
    static const QVector<TableLine> table = [] {
        registerPlasmaData();
        QFile file(QStringLiteral(":/plasma/libs_lines.csv"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return QVector<TableLine>();
        return parseLineTable(QString::fromUtf8(file.readAll()));
    }();
    return table;
}

QVector<PlasmaAnalysis::TableLine> PlasmaAnalysis::parseLineTable(const QString &text, QStringList *errors)
{
    // The original layout, which a header without the known names stands for.
    static const QStringList legacyColumns = {
        QStringLiteral("element"),       QStringLiteral("wavelength_nm"),         QStringLiteral("upper_energy_ev"),
        QStringLiteral("gA_per_s"),      QStringLiteral("atomic_mass_u"),         QStringLiteral("stark_fwhm_nm"),
        QStringLiteral("stark_ref_density_cm3"), QStringLiteral("stark_density_exponent")};
    QVector<TableLine> table;
    QStringList columns;
    const QStringList rows = text.split(QLatin1Char('\n'));
    for (int number = 1; number <= rows.size(); ++number) {
        const QString row = rows.at(number - 1).trimmed();
        if (row.isEmpty() || row.startsWith(QLatin1Char('#')))
            continue;
        QStringList fields = row.split(QLatin1Char(','));
        for (QString &field : fields)
            field = field.trimmed();
        if (columns.isEmpty()) {
            columns = fields.contains(QStringLiteral("element")) ? fields : legacyColumns;
            continue;
        }
        auto reject = [&](const QString &why) {
            if (errors)
                errors->append(QStringLiteral("line %1: %2").arg(number).arg(why));
        };
        if (fields.size() != columns.size()) {
            reject(QStringLiteral("expected %1 fields").arg(columns.size()));
            continue;
        }
        auto field = [&](const char *name) { return fields.value(columns.indexOf(QLatin1String(name))); };
        TableLine line;
        line.element = field("element");
        if (line.element.isEmpty()) {
            reject(QStringLiteral("no element"));
            continue;
        }
        if (!parseField(field("wavelength_nm"), line.wavelengthNm)
            || !parseField(field("upper_energy_ev"), line.upperEnergyEv) || !parseField(field("gA_per_s"), line.gA)
            || !parseField(field("atomic_mass_u"), line.massU) || line.wavelengthNm <= 0.0 || line.upperEnergyEv < 0.0
            || line.gA <= 0.0 || line.massU <= 0.0) {
            reject(QStringLiteral("wavelength, energy, gA and mass must be positive numbers"));
            continue;
        }
        double ion = 1.0;
        if (!field("ion").isEmpty() && (!parseField(field("ion"), ion) || (ion != 1.0 && ion != 2.0))) {
            reject(QStringLiteral("ion must be 1 or 2"));
            continue;
        }
        line.ion = int(ion);
        if (!field("lower_energy_ev").isEmpty()
            && (!parseField(field("lower_energy_ev"), line.lowerEnergyEv) || line.lowerEnergyEv < 0.0
                || line.lowerEnergyEv >= line.upperEnergyEv)) {
            reject(QStringLiteral("the lower energy must lie between 0 and the upper energy"));
            continue;
        }
        if (!field("stark_fwhm_nm").isEmpty() || !field("stark_ref_density_cm3").isEmpty()
            || !field("stark_density_exponent").isEmpty()) {
            if (!parseField(field("stark_fwhm_nm"), line.starkFwhmNm)
                || !parseField(field("stark_ref_density_cm3"), line.starkRefDensityCm3)
                || !parseField(field("stark_density_exponent"), line.starkDensityExponent) || line.starkFwhmNm <= 0.0
                || line.starkRefDensityCm3 <= 0.0 || line.starkDensityExponent <= 0.0) {
                reject(QStringLiteral("Stark width, reference density and exponent must all be positive numbers"));
                continue;
            }
        }
        const QString flags = field("flags");
        line.selfAbsorbing = flags.contains(QLatin1Char('R'));
        line.ambient = flags.contains(QLatin1Char('A'));
        if (!field("doublet_nm").isEmpty() && (!parseField(field("doublet_nm"), line.doubletNm) || line.doubletNm <= 0.0)) {
            reject(QStringLiteral("the doublet's other wavelength must be a positive number"));
            continue;
        }
        table.append(line);
    }
    return table;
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
    InstrumentProfile profile;
    profile.name = name;
    bool haveWidth = false;
    bool haveRange = false;
    auto fail = [&](int number, const QString &why) {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(number).arg(why);
        return std::nullopt;
    };
    const QStringList rows = text.split(QLatin1Char('\n'));
    for (int number = 1; number <= rows.size(); ++number) {
        QString row = rows.at(number - 1);
        row = row.left(row.indexOf(QLatin1Char('#')) < 0 ? row.size() : row.indexOf(QLatin1Char('#'))).trimmed();
        if (row.isEmpty())
            continue;
        const int equals = row.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? QString() : row.left(equals).trimmed();
        const QStringList values =
            (equals < 0 ? row : row.mid(equals + 1)).split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
        std::vector<double> numbers;
        for (const QString &value : values) {
            double number_ = 0.0;
            if (!parseField(value, number_))
                return fail(number, QStringLiteral("\"%1\" is not a number").arg(value));
            numbers.push_back(number_);
        }
        if (key == QLatin1String("fwhm_nm")) {
            if (numbers.size() != 1 || !(numbers[0] > 0.0))
                return fail(number, QStringLiteral("fwhm_nm takes one positive width"));
            profile.fwhmNm = numbers[0];
            haveWidth = true;
        } else if (key == QLatin1String("range_nm")) {
            if (numbers.size() != 2 || !(numbers[0] > 0.0) || !(numbers[1] > numbers[0]))
                return fail(number, QStringLiteral("range_nm takes the first and last wavelength"));
            profile.firstNm = numbers[0];
            profile.lastNm = numbers[1];
            haveRange = true;
        } else if (key.isEmpty() && numbers.size() == 2) {
            if (!(numbers[1] > 0.0) || (!profile.response.isEmpty() && !(numbers[0] > profile.response.back().x())))
                return fail(number, QStringLiteral("response rows need ascending wavelengths and positive values"));
            profile.response.append(QPointF(numbers[0], numbers[1]));
        } else {
            return fail(number, QStringLiteral("expected fwhm_nm = , range_nm = or a response row"));
        }
    }
    if (!haveWidth || !haveRange)
        return fail(rows.size(), QStringLiteral("fwhm_nm and range_nm are both needed"));
    return profile;
}

PlasmaAnalysis::Settings PlasmaAnalysis::settingsFromFolder(const QString &folder, QStringList *messages)
{
    Settings settings;
    const QDir dir(folder);
    const QStringList names = dir.entryList({QStringLiteral("instrument_*.txt")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        QString error;
        std::optional<InstrumentProfile> profile;
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            error = file.errorString();
        else
            profile = parseInstrumentFile(name, QString::fromUtf8(file.readAll()), &error);
        if (profile) {
            settings.instruments.append(*profile);
            if (messages)
                messages->append(QStringLiteral("读取仪器函数文件：%1（%2–%3 nm，FWHM %4 nm，光谱响应 %5 点）")
                                     .arg(dir.filePath(name))
                                     .arg(profile->firstNm)
                                     .arg(profile->lastNm)
                                     .arg(profile->fwhmNm)
                                     .arg(profile->response.size()));
        } else if (messages) {
            messages->append(QStringLiteral("仪器函数文件无法使用：%1，%2").arg(dir.filePath(name), error));
        }
    }
    if (settings.instruments.isEmpty() && messages)
        messages->append(QStringLiteral("未找到仪器函数文件，使用默认仪器宽度 %1 nm，不作光谱响应校正")
                             .arg(settings.instrumentFwhmNm));
    return settings;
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
    return voigtWithDerivatives<32>(x, sigma, std::max(gamma, 0.0)).value;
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

QString PlasmaAnalysis::densityWithErrorText(const Result &result)
{
    if (!result.electronDensityCm3 || !std::isfinite(*result.electronDensityCm3))
        return NO_VALUE;
    const double value = *result.electronDensityCm3;
    const int exponent = int(std::floor(std::log10(std::fabs(value))));
    const double scale = std::pow(10.0, exponent);
    // Two decimals, more when the uncertainty would read "± 0.00": a small error is not none.
    const double error = result.electronDensityErrorCm3 / scale;
    int decimals = 2;
    while (decimals < 4 && error > 0 && std::round(error * std::pow(10.0, decimals)) == 0)
        ++decimals;
    return QStringLiteral("(%1 \u00b1 %2)\u00d710%3 cm\u207b\u00b3")
        .arg(value / scale, 0, 'f', decimals)
        .arg(error, 0, 'f', decimals)
        .arg(superscript(exponent));
}

QString PlasmaAnalysis::densityText(const Result &result)
{
    if (!result.electronDensityCm3)
        return NO_VALUE;
    return formatScientific(*result.electronDensityCm3, 3) + QStringLiteral(" cm\u207b\u00b3");
}
