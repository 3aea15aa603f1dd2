#include "peakfinder.h"

#include <QStringList>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// NaN ranks above every number, so a running minimum skips NaN samples while numbers exist.
bool lessNanLast(float a, float b)
{
    return a < b || (std::isnan(b) && !std::isnan(a));
}

// Window bounds are searched in single precision; values beyond the float range search
// as infinities instead of relying on an out-of-range conversion.
float toFloatBound(double value)
{
    if (value > static_cast<double>(FLT_MAX))
        return std::numeric_limits<float>::infinity();
    if (value < -static_cast<double>(FLT_MAX))
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

int commonLength(const QVector<float> &x, const QVector<float> &y)
{
    return std::min(x.size(), y.size());
}

} // namespace

PeakFinder::DetectResult PeakFinder::DetectPeaks(const QVector<float> &x, const QVector<float> &y,
                                                 const QVector<ElementTarget> &targets, const Options &options)
{
    DetectResult result;
    if (x.isEmpty() || y.size() != x.size()) {
        result.messages.append(QStringLiteral("光谱数据为空或长度不匹配"));
        return result;
    }

    const qint64 window = std::min<qint64>(INT_MAX, std::max<qint64>(11, 3 * qint64(options.typicalPeakWidth)));
    const QVector<float> yc = baselineCorrect(y, static_cast<int>(window));
    const QVector<float> d2 = secondDerivative(yc);
    const int n = x.size();

    if (targets.isEmpty()) {
        result.peaks = findLocalMaxima(x, yc, d2, qMakePair(1, n - 2), options);
        return result;
    }

    for (const ElementTarget &target : targets) {
        for (const double w : target.wavelengths) {
            // Messages use the multi-argument arg(), so a '%' in the element text stays text.
            const QString wavelengthText = QString::number(w, 'f', 3);
            // A line or tolerance that is not finite has no window.
            const double from = w - options.tolerance;
            const double to = w + options.tolerance;
            int lo = n;
            int t = 0;
            if (std::isfinite(from) && std::isfinite(to)) {
                lo = lowerBound(x, toFloatBound(from));
                t = std::min(upperBound(x, toFloatBound(to)), n - 1);
            }
            if (t <= lo) {
                result.messages.append(QStringLiteral("[%1] %2nm 未在容差范围内找到数据窗口")
                                           .arg(target.element, wavelengthText));
                continue;
            }

            QList<PeakInfo> found = findLocalMaxima(x, yc, d2, qMakePair(lo, t), options);
            if (found.isEmpty()) {
                result.messages.append(QStringLiteral("[%1] 未检测到 %2nm 特征峰").arg(target.element, wavelengthText));
                continue;
            }
            for (PeakInfo &peak : found) {
                peak.element = target.element;
                peak.targetWavelength = w;
                peak.matched = options.tolerance >= std::fabs(peak.wavelength - w);
            }
            result.peaks.append(found);
        }
    }
    return result;
}

QList<PeakFinder::PeakInfo> PeakFinder::findLocalMaxima(const QVector<float> &x, const QVector<float> &yc,
                                                        const QVector<float> &d2, QPair<int, int> range,
                                                        const Options &options)
{
    QList<PeakInfo> peaks;
    const int n = commonLength(x, yc);
    const int first = std::max(range.first < 0 ? 1 : range.first, 1);
    const int last = std::min(range.second < 0 ? n - 2 : range.second, n - 2);

    for (int i = first; i <= last; ++i) {
        const double a = yc[i - 1];
        const double p = yc[i];
        const double b = yc[i + 1];
        if (!(p > a && p >= b))
            continue;

        if (options.minProminence > 0.0) {
            const double leftValley = scanLocalValleyLeft(yc, i);
            const double rightValley = scanLocalValleyRight(yc, i);
            const double prominence = p - std::max(leftValley, rightValley);
            if (prominence < options.minProminence)
                continue;
        }

        if (options.useCurvature) {
            const float curvature = i < d2.size() && i < n - 1 ? -d2[i] : 0.0f;
            if (curvature < static_cast<float>(options.minCurvature))
                continue;
        }

        const double denominator = a - 2.0 * p + b;
        const double m = std::fabs(denominator) < 1e-9 ? 0.0 : (a - b) * 0.5 / denominator;
        const double wavelength = interpolateX(x, i, m);
        const double height = interpolateY(yc, i, m);
        const double level = options.widthLevel * height;

        const double left = scanHalfWidthLeft(x, yc, i, level);
        const double right = scanHalfWidthRight(x, yc, i, level);
        const double fwhm = left > 0.0 && right > left ? right - left : 0.0;

        const int leftCount = countLeftPixelsAbove(yc, i, level);
        const int rightCount = countRightPixelsAbove(yc, i, level);
        if (rightCount == 0) {
            if (leftCount < options.minWidthPixels)
                continue;
        } else {
            if (leftCount + rightCount < options.minWidthPixels)
                continue;
            if (leftCount >= 1) {
                const double ratio = double(std::max(leftCount, rightCount)) / double(std::min(leftCount, rightCount));
                if (ratio > options.maxAsymmetry)
                    continue;
            }
        }

        PeakInfo peak;
        peak.wavelength = wavelength;
        peak.intensity = height;
        peak.fwhm = fwhm;
        peak.area = integrateAroundPeak(x, yc, i, 0.1 * height);
        peaks.append(peak);
    }
    return peaks;
}

QVector<float> PeakFinder::baselineCorrect(const QVector<float> &y, int window)
{
    const int n = y.size();
    const qint64 h = window > 3 ? window / 2 : 1;

    // Running minimum over [i - h, i + h] with a monotonic queue of indices.
    QVector<float> r(n);
    std::vector<int> queue(static_cast<std::size_t>(n));
    std::size_t head = 0;
    std::size_t tail = 0;
    int next = 0;
    for (int i = 0; i < n; ++i) {
        const qint64 hi = std::min<qint64>(n - 1, i + h);
        for (; next <= hi; ++next) {
            while (tail > head && !lessNanLast(y[queue[tail - 1]], y[next]))
                --tail;
            queue[tail++] = next;
        }
        while (queue[head] < i - h)
            ++head;
        const float difference = y[i] - y[queue[head]];
        r[i] = difference < 0.0f ? 0.0f : difference;
    }

    if (window > 1)
        return movingAverage(r, window > 7 ? window / 2 : 3);
    return r;
}

QVector<float> PeakFinder::movingAverage(const QVector<float> &y, int window)
{
    const int n = y.size();
    const qint64 half = window > 3 ? window / 2 : 1;
    QVector<float> out(n);
    for (int i = 0; i < n; ++i) {
        const int lo = static_cast<int>(std::max<qint64>(0, i - half));
        const int hi = static_cast<int>(std::min<qint64>(n - 1, i + half));
        double sum = 0.0;
        for (int k = lo; k <= hi; ++k)
            sum += y[k];
        out[i] = static_cast<float>(sum / (hi - lo + 1));
    }
    return out;
}

QVector<float> PeakFinder::secondDerivative(const QVector<float> &y)
{
    const int n = y.size();
    QVector<float> out(n, 0.0f);
    for (int i = 1; i < n - 1; ++i)
        out[i] = y[i - 1] - 2.0f * y[i] + y[i + 1];
    return out;
}

int PeakFinder::lowerBound(const QVector<float> &x, float value)
{
    return static_cast<int>(std::lower_bound(x.cbegin(), x.cend(), value) - x.cbegin());
}

int PeakFinder::upperBound(const QVector<float> &x, float value)
{
    return static_cast<int>(std::upper_bound(x.cbegin(), x.cend(), value) - x.cbegin());
}

double PeakFinder::interpolateX(const QVector<float> &x, int i, double t)
{
    const int n = x.size();
    if (n == 0)
        return 0.0;
    if (n == 1)
        return x[0];
    const int j = std::max(std::min(i, n - 2), 0);
    return double(x[j]) + t * (double(x[j + 1]) - double(x[j]));
}

double PeakFinder::interpolateY(const QVector<float> &y, int i, double t)
{
    if (i < 1 || i >= y.size() - 1)
        return i >= 0 && i < y.size() ? double(y[i]) : 0.0;
    return double(y[i]) - t * (double(y[i - 1]) - double(y[i + 1])) * 0.25;
}

float PeakFinder::scanLocalValleyLeft(const QVector<float> &y, int i)
{
    if (i < 1 || i > y.size())
        return i >= 0 && i < y.size() ? y[i] : 0.0f;
    int k = i - 1;
    while (k > 0 && y[k - 1] <= y[k])
        --k;
    return y[k];
}

float PeakFinder::scanLocalValleyRight(const QVector<float> &y, int i)
{
    const int n = y.size();
    if (i < -1 || i >= n - 1)
        return i >= 0 && i < n ? y[i] : 0.0f;
    int k = i + 1;
    while (k < n - 1 && y[k + 1] <= y[k])
        ++k;
    return y[k];
}

double PeakFinder::scanHalfWidthLeft(const QVector<float> &x, const QVector<float> &y, int i, double level)
{
    const int n = commonLength(x, y);
    if (i < 0 || i >= n)
        return -1.0;
    const double p = y[i];
    if (level > p) {
        // Above the top: extrapolate along the right flank; a flat flank has no crossing.
        if (i + 1 >= n || double(y[i + 1]) == p)
            return -1.0;
        return double(x[i]) + (double(x[i + 1]) - double(x[i])) * (level - p) / (double(y[i + 1]) - p);
    }
    for (int k = i - 1; k >= 1; --k) {
        if (y[k] < level)
            return double(x[k]) + (double(x[k + 1]) - double(x[k])) * (level - double(y[k])) /
                                      (double(y[k + 1]) - double(y[k]));
    }
    return -1.0;
}

double PeakFinder::scanHalfWidthRight(const QVector<float> &x, const QVector<float> &y, int i, double level)
{
    const int n = commonLength(x, y);
    if (i < 0 || i >= n)
        return -1.0;
    const double p = y[i];
    if (level > p) {
        if (i < 1 || double(y[i - 1]) == p)
            return -1.0;
        return double(x[i - 1]) + (double(x[i]) - double(x[i - 1])) * (level - double(y[i - 1])) /
                                      (p - double(y[i - 1]));
    }
    for (int k = i + 1; k <= n - 2; ++k) {
        if (y[k] < level)
            return double(x[k - 1]) + (double(x[k]) - double(x[k - 1])) * (level - double(y[k - 1])) /
                                          (double(y[k]) - double(y[k - 1]));
    }
    return -1.0;
}

int PeakFinder::countLeftPixelsAbove(const QVector<float> &y, int i, double level)
{
    if (i < 0 || i >= y.size() || y[i] < level)
        return 0;
    int count = 0;
    for (int k = i - 1; k >= 0 && y[k] >= level; --k)
        ++count;
    return count;
}

int PeakFinder::countRightPixelsAbove(const QVector<float> &y, int i, double level)
{
    const int n = y.size();
    if (i < 0 || i >= n || y[i] < level)
        return 0;
    int count = 0;
    for (int k = i + 1; k < n && y[k] >= level; ++k)
        ++count;
    return count;
}

double PeakFinder::integrateAroundPeak(const QVector<float> &x, const QVector<float> &y, int i, double level)
{
    const int n = commonLength(x, y);
    if (i < 0 || i >= n)
        return 0.0;
    int left = 0;
    for (int k = i - 1; k >= 1; --k) {
        if (y[k] <= level) {
            left = k;
            break;
        }
    }
    int right = n - 1;
    for (int k = i + 1; k <= n - 2; ++k) {
        if (y[k] <= level) {
            right = k;
            break;
        }
    }
    double area = 0.0;
    for (int j = left; j < right; ++j)
        area += 0.5 * (double(y[j]) + double(y[j + 1])) * (double(x[j + 1]) - double(x[j]));
    return area;
}

QVector<PeakFinder::ElementTarget> PeakFinder::parseElementTargets(const QString &text)
{
    QVector<ElementTarget> targets;
    const QStringList parts = text.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        const QStringList pieces = part.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (pieces.size() != 2)
            continue;
        ElementTarget target;
        target.element = pieces.at(0).trimmed();
        const QStringList lines = pieces.at(1).trimmed().split(QLatin1Char(','), Qt::KeepEmptyParts);
        for (const QString &line : lines) {
            const double value = line.toDouble();
            target.wavelengths.append(std::isfinite(value) ? value : 0.0);
        }
        if (!target.wavelengths.isEmpty())
            targets.append(target);
    }
    return targets;
}
