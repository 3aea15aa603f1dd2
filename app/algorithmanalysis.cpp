#include "algorithmanalysis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

constexpr std::size_t BASELINE_WINDOW = 100; // forward window of the baseline
constexpr std::size_t BASELINE_RANK = 10;    // the 11th smallest value of a window

// NaN sorts above every number, which keeps the ordering strict and weak and lets a few
// NaN samples leave the baseline of their neighbours untouched.
struct LessNanLast
{
    bool operator()(double a, double b) const { return a < b || (std::isnan(b) && !std::isnan(a)); }
};

struct PlainLess
{
    bool operator()(double a, double b) const { return a < b; }
};

// A window of values kept sorted, so the k-th smallest is one array access. Sliding the
// window by one point is a single shift of the entries between the outgoing and the
// incoming value.
template <class Less>
class SortedWindow
{
public:
    explicit SortedWindow(std::size_t capacity) { mValues.reserve(capacity); }

    void assign(const double *first, const double *last)
    {
        mValues.assign(first, last);
        std::sort(mValues.begin(), mValues.end(), Less());
    }

    void insert(double value)
    {
        mValues.insert(std::upper_bound(mValues.begin(), mValues.end(), value, Less()), value);
    }

    void replace(double outgoing, double incoming)
    {
        const Less less;
        const auto begin = mValues.begin();
        const auto hole = std::lower_bound(begin, mValues.end(), outgoing, less);
        if (less(incoming, *hole)) {
            const auto to = std::upper_bound(begin, hole, incoming, less);
            std::move_backward(to, hole, hole + 1);
            *to = incoming;
        } else {
            const auto to = std::lower_bound(hole + 1, mValues.end(), incoming, less);
            std::move(hole + 1, to, hole);
            *(to - 1) = incoming;
        }
    }

    // The value of the given rank, or the largest one in a window that has fewer values.
    double rank(std::size_t k) const { return mValues[std::min(k, mValues.size() - 1)]; }

private:
    std::vector<double> mValues;
};

// base[i] for the windows of AlgorithmAnalysis::background. The forward windows [i, i+99]
// slide from the start; the backward windows [i-99, i-1] of the last 99 points slide on
// their own. In a spectrum shorter than the windows they are cut at the start, and the
// first point of a spectrum of fewer than 100 points, which has no window, is its own base.
template <class Less>
void baselineOf(const std::vector<double> &y, std::vector<double> &base)
{
    const std::size_t n = y.size();
    const double *data = y.data();
    SortedWindow<Less> window(BASELINE_WINDOW);

    const std::size_t forwardCount = n >= BASELINE_WINDOW ? n - BASELINE_WINDOW + 1 : 0;
    if (forwardCount > 0) {
        window.assign(data, data + BASELINE_WINDOW);
        base[0] = window.rank(BASELINE_RANK);
        for (std::size_t i = 1; i < forwardCount; ++i) {
            window.replace(data[i - 1], data[i + BASELINE_WINDOW - 1]);
            base[i] = window.rank(BASELINE_RANK);
        }
    }

    // Backward windows: [max(0, i-99), i-1].
    const std::size_t back = BASELINE_WINDOW - 1;
    std::size_t i = forwardCount;
    if (i == 0) {
        base[0] = data[0];
        i = 1;
    }
    if (i >= n)
        return;
    const std::size_t lo = i > back ? i - back : 0;
    window.assign(data + lo, data + i);
    for (;;) {
        base[i] = window.rank(BASELINE_RANK);
        if (++i >= n)
            break;
        if (i > back)
            window.replace(data[i - 1 - back], data[i - 1]);
        else
            window.insert(data[i - 1]);
    }
}

} // namespace

std::vector<SpectrumChannelData>
AlgorithmAnalysis::average(const std::vector<std::vector<SpectrumChannelData>> &spectra)
{
    std::vector<SpectrumChannelData> result;
    if (spectra.empty())
        return result;
    std::size_t length = spectra.front().size();
    for (const auto &spectrum : spectra)
        length = std::min(length, spectrum.size());

    const double count = static_cast<double>(spectra.size());
    result.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        double wavelengthSum = 0.0;
        double intensitySum = 0.0;
        for (const auto &spectrum : spectra) {
            wavelengthSum += spectrum[i].wavelength;
            intensitySum += spectrum[i].intensity;
        }
        result[i].wavelength = wavelengthSum / count;
        result[i].intensity = intensitySum / count;
    }
    return result;
}

void AlgorithmAnalysis::background(std::vector<SpectrumChannelData> &spectrum)
{
    const std::size_t n = spectrum.size();
    if (n == 0)
        return;
    std::vector<double> y(n);
    bool hasNan = false;
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = spectrum[i].intensity;
        hasNan = hasNan || std::isnan(y[i]);
    }

    std::vector<double> base(n);
    if (hasNan)
        baselineOf<LessNanLast>(y, base);
    else
        baselineOf<PlainLess>(y, base);

    // A difference of either signed zero becomes +0, whichever zero the window held.
    for (std::size_t i = 0; i < n; ++i) {
        const double difference = y[i] - base[i];
        spectrum[i].intensity = difference <= 0.0 ? 0.0 : difference;
    }
}

std::vector<SpectrumChannelData>
AlgorithmAnalysis::cutRepeatSpecture(std::vector<std::pair<int, std::vector<SpectrumChannelData>>> spectra, int trim)
{
    const std::size_t cut = trim > 0 ? static_cast<std::size_t>(trim) : 0;
    std::vector<std::vector<SpectrumChannelData>> parts;
    parts.reserve(spectra.size());
    for (auto &entry : spectra) {
        std::vector<SpectrumChannelData> &points = entry.second;
        // Nothing is left of a spectrum of 2 × trim points or fewer; it takes no part.
        if (points.size() <= 2 * cut)
            continue;
        parts.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(cut),
                           points.end() - static_cast<std::ptrdiff_t>(cut));
    }

    std::vector<SpectrumChannelData> result;
    if (parts.empty())
        return result;

    auto appendRange = [&result](const std::vector<SpectrumChannelData> &part, std::size_t from, std::size_t to) {
        if (from < to)
            result.insert(result.end(), part.begin() + static_cast<std::ptrdiff_t>(from),
                          part.begin() + static_cast<std::ptrdiff_t>(to));
    };

    std::size_t start = 0; // start index of the current spectrum A
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        const std::vector<SpectrumChannelData> &a = parts[k];
        const std::vector<SpectrumChannelData> &b = parts[k + 1];
        const SpectrumChannelData &aLast = a.back();

        if (!(aLast.wavelength > b.front().wavelength)) {
            appendRange(a, start, a.size());
            start = 0;
            continue;
        }

        std::size_t s = 0;
        for (std::size_t idx = 1; idx < b.size(); ++idx) {
            if (b[idx].wavelength > aLast.wavelength) {
                s = idx;
                break;
            }
        }

        if (b[s].intensity <= aLast.intensity) {
            appendRange(a, start, a.size());
            // B lying wholly below A's end keeps nothing rather than running backwards.
            start = s == 0 ? b.size() : s;
            continue;
        }

        std::size_t j = a.size();
        for (std::size_t idx = 0; idx < a.size(); ++idx) {
            if (a[idx].wavelength > b.front().wavelength) {
                j = idx;
                break;
            }
        }
        if (j < a.size()) {
            appendRange(a, start, j);
            start = 0;
        } else {
            appendRange(a, start, a.size());
            start = s;
        }
    }
    appendRange(parts.back(), start, parts.back().size());
    return result;
}

bool AlgorithmAnalysis::cmp(const std::pair<int, std::vector<SpectrumChannelData>> &a,
                            const std::pair<int, std::vector<SpectrumChannelData>> &b)
{
    if (b.second.empty())
        return false;
    if (a.second.empty())
        return true;
    return LessNanLast()(a.second.front().wavelength, b.second.front().wavelength);
}
