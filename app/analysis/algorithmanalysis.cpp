#include "algorithmanalysis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>

namespace {

constexpr std::size_t BASELINE_WINDOW = 100; // forward window of the baseline
constexpr std::size_t BASELINE_RANK = 10;    // the 11th smallest value of a window

// NaN sorts above every number, which keeps the ordering strict and weak and lets a few
// NaN samples leave the baseline of their neighbours untouched.
struct LessNanLast
{
    bool operator()(double a, double b) const { return a < b || (std::isnan(b) && !std::isnan(a)); }
    static double last() { return std::numeric_limits<double>::quiet_NaN(); }
};

struct PlainLess
{
    bool operator()(double a, double b) const { return a < b; }
    static double last() { return std::numeric_limits<double>::infinity(); }
};

constexpr std::size_t KEPT = BASELINE_RANK + 1;

// The KEPT smallest values seen so far, ascending, the free places holding a value that
// sorts last: all that the rank needs of any part of a window, since the smallest values
// of a union lie among the smallest of its parts.
template <class Less>
struct Smallest
{
    Smallest() { std::fill(std::begin(values), std::end(values), Less::last()); }

    double values[KEPT];
    std::size_t count = 0;

    void add(double v)
    {
        const Less less;
        if (count == KEPT && !less(v, values[KEPT - 1]))
            return;
        std::size_t at = count == KEPT ? KEPT - 1 : count++;
        for (; at > 0 && less(v, values[at - 1]); --at)
            values[at] = values[at - 1];
        values[at] = v;
    }
};

// The KEPT-th smallest value of the union of two ascending runs: the least, over every
// way of taking i values from a and KEPT − i from b, of the largest value taken. A fixed
// count of minima and maxima, where a merge would mispredict a branch at every step.
template <class Less>
double rankOfUnion(const Smallest<Less> &a, const Smallest<Less> &b)
{
    const Less less;
    const auto larger = [&less](double x, double y) { return less(x, y) ? y : x; };
    const auto smaller = [&less](double x, double y) { return less(y, x) ? y : x; };
    // i = KEPT and i = 0 take one run alone.
    double best = smaller(a.values[KEPT - 1], b.values[KEPT - 1]);
    for (std::size_t i = 1; i < KEPT; ++i)
        best = smaller(best, larger(a.values[i - 1], b.values[KEPT - 1 - i]));
    return best;
}

// For every s in [0, count): the value of rank BASELINE_RANK among y[s … s+width−1],
// handed to store(s, value). Windows are cut into blocks of `width` points: a window is
// the tail of one block and the head of the next, so its rank comes from the smallest
// values of that tail (tabled per block, walking backwards) and of that head (grown as
// the window slides). Each point costs a few short insertions, whatever the data.
template <class Less, class Store>
void slidingRank(const double *y, std::size_t count, std::size_t width, std::vector<Smallest<Less>> &tails,
                 Store store)
{
    tails.resize(width);
    for (std::size_t block = 0; block < count; block += width) {
        Smallest<Less> tail;
        for (std::size_t p = width; p-- > 0;) {
            tail.add(y[block + p]);
            tails[p] = tail;
        }
        Smallest<Less> head;
        const std::size_t end = std::min(block + width, count);
        for (std::size_t s = block; s < end; ++s) {
            if (s > block)
                head.add(y[s + width - 1]);
            store(s, rankOfUnion(tails[s - block], head));
        }
    }
}

// The baseline of every point for AlgorithmAnalysis::background, handed to store(i, base):
// the forward windows [i, i+99], then the backward windows [i-99, i-1] of the last 99
// points. In a spectrum shorter than the windows the backward ones are cut at the start
// (their rank then at most their largest value), and the first point of a spectrum of
// fewer than 100 points, which has no window, is its own base.
template <class Less, class Store>
void baselineOf(const std::vector<double> &y, Store store)
{
    const std::size_t n = y.size();
    const double *data = y.data();
    std::vector<Smallest<Less>> tails;

    const std::size_t forwardCount = n >= BASELINE_WINDOW ? n - BASELINE_WINDOW + 1 : 0;
    slidingRank<Less>(data, forwardCount, BASELINE_WINDOW, tails, store);

    const std::size_t back = BASELINE_WINDOW - 1;
    std::size_t i = forwardCount;
    if (i == 0) {
        store(0, data[0]);
        i = 1;
    }
    if (i < back) {
        // Cut windows [0, i-1], each one point longer than the one before.
        Smallest<Less> grown;
        for (std::size_t k = 0; k + 1 < i; ++k)
            grown.add(data[k]);
        for (; i < n && i < back; ++i) {
            grown.add(data[i - 1]);
            store(i, grown.values[std::min(BASELINE_RANK, grown.count - 1)]);
        }
    }
    if (i < n) {
        const std::size_t first = i - back;
        slidingRank<Less>(data + first, n - i, back, tails,
                          [&store, i](std::size_t s, double value) { store(i + s, value); });
    }
}

// A trimmed spectrum: the points [begin, end) of one input spectrum.
struct Part
{
    const std::vector<SpectrumChannelData> *points;
    std::size_t begin;
    std::size_t end;

    std::size_t size() const { return end - begin; }
    const SpectrumChannelData &operator[](std::size_t i) const { return (*points)[begin + i]; }
    const SpectrumChannelData &front() const { return (*points)[begin]; }
    const SpectrumChannelData &back() const { return (*points)[end - 1]; }
};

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

    // A difference of either signed zero becomes +0, whichever zero the window held.
    const auto store = [&spectrum, &y](std::size_t i, double base) {
        const double difference = y[i] - base;
        spectrum[i].intensity = difference <= 0.0 ? 0.0 : difference;
    };
    if (hasNan)
        baselineOf<LessNanLast>(y, store);
    else
        baselineOf<PlainLess>(y, store);
}

std::vector<SpectrumChannelData>
AlgorithmAnalysis::cutRepeatSpecture(std::vector<std::pair<int, std::vector<SpectrumChannelData>>> spectra, int trim)
{
    const std::size_t cut = trim > 0 ? static_cast<std::size_t>(trim) : 0;
    std::vector<Part> parts;
    parts.reserve(spectra.size());
    std::size_t total = 0;
    for (const auto &entry : spectra) {
        const std::vector<SpectrumChannelData> &points = entry.second;
        // Nothing is left of a spectrum of 2 × trim points or fewer; it takes no part.
        if (points.size() <= 2 * cut)
            continue;
        parts.push_back({&points, cut, points.size() - cut});
        total += parts.back().size();
    }

    std::vector<SpectrumChannelData> result;
    if (parts.empty())
        return result;
    result.reserve(total);

    auto appendRange = [&result](const Part &part, std::size_t from, std::size_t to) {
        if (from < to)
            result.insert(result.end(), part.points->begin() + static_cast<std::ptrdiff_t>(part.begin + from),
                          part.points->begin() + static_cast<std::ptrdiff_t>(part.begin + to));
    };

    std::size_t start = 0; // start index of the current spectrum A
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        const Part &a = parts[k];
        const Part &b = parts[k + 1];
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
