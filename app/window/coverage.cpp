#include "coverage.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace oradel::window {

namespace {

QVector<Interval> merged(QVector<Interval> ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const Interval &a, const Interval &b) { return a.lo < b.lo; });
    QVector<Interval> out;
    for (const Interval &range : ranges) {
        if (!out.isEmpty() && range.lo <= out.last().hi)
            out.last().hi = std::max(out.last().hi, range.hi);
        else
            out.push_back(range);
    }
    return out;
}

} // namespace

std::optional<Interval> tableRange(const std::vector<double> &wavelengths)
{
    double lo = 0.0;
    double hi = 0.0;
    size_t finite = 0;
    for (double wavelength : wavelengths) {
        if (!std::isfinite(wavelength))
            continue;
        lo = finite == 0 ? wavelength : std::min(lo, wavelength);
        hi = finite == 0 ? wavelength : std::max(hi, wavelength);
        ++finite;
    }
    if (finite == 0)
        return std::nullopt;
    const double halfPixel = finite > 1 ? (hi - lo) / double(finite - 1) / 2 : 0.0;
    return Interval{lo - halfPixel, hi + halfPixel};
}

Coverage coverageOf(const SpectrometerRanges &expected, const SpectrometerRanges &present)
{
    Coverage coverage;
    SpectrometerRanges all = present;
    for (const auto &[serial, range] : expected) {
        if (!all.count(serial))
            all[serial] = range;
    }
    QVector<Interval> known;
    for (const auto &[serial, range] : all) {
        coverage.expected << serial;
        if (!present.count(serial))
            coverage.missing << serial;
        if (range)
            known << *range;
    }
    coverage.present = static_cast<int>(present.size());
    QVector<Interval> covered;
    for (const auto &[serial, range] : present) {
        if (range)
            covered << *range;
    }
    coverage.covered = merged(covered);
    if (known.isEmpty())
        return coverage;
    const QVector<Interval> span = merged(known);
    double from = span.first().lo;
    const double to = std::max_element(span.begin(), span.end(), [](const Interval &a, const Interval &b) {
                          return a.hi < b.hi;
                      })->hi;
    for (const Interval &range : coverage.covered) {
        if (range.lo > from)
            coverage.gaps.push_back({from, range.lo});
        from = std::max(from, range.hi);
    }
    if (from < to)
        coverage.gaps.push_back({from, to});
    return coverage;
}

std::vector<int> pieceStarts(const std::vector<double> &wavelengths, const QVector<Interval> &gaps)
{
    std::vector<int> starts;
    if (gaps.isEmpty())
        return starts;
    for (size_t i = 1; i < wavelengths.size(); ++i) {
        const double a = std::min(wavelengths[i - 1], wavelengths[i]);
        const double b = std::max(wavelengths[i - 1], wavelengths[i]);
        if (!std::isfinite(a) || !std::isfinite(b))
            continue;
        const bool bridges = std::any_of(gaps.begin(), gaps.end(),
                                         [&](const Interval &gap) { return a < gap.hi && b > gap.lo; });
        if (bridges)
            starts.push_back(static_cast<int>(i));
    }
    return starts;
}

QVector<Interval> pieceRanges(const std::vector<double> &wavelengths, const std::vector<int> &starts)
{
    QVector<Interval> ranges;
    size_t from = 0;
    for (size_t piece = 0; piece <= starts.size() && from < wavelengths.size(); ++piece) {
        const size_t to = piece < starts.size() ? static_cast<size_t>(starts[piece]) : wavelengths.size();
        const std::vector<double> points(wavelengths.begin() + static_cast<std::ptrdiff_t>(from),
                                         wavelengths.begin() + static_cast<std::ptrdiff_t>(to));
        std::optional<Interval> range;
        for (double wavelength : points) {
            if (!std::isfinite(wavelength))
                continue;
            if (!range)
                range = Interval{wavelength, wavelength};
            range->lo = std::min(range->lo, wavelength);
            range->hi = std::max(range->hi, wavelength);
        }
        if (range)
            ranges << *range;
        from = to;
    }
    return ranges;
}

bool withinAny(double wavelength, const QVector<Interval> &ranges)
{
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const Interval &range) { return range.lo <= wavelength && wavelength <= range.hi; });
}

QString rangesText(const QVector<Interval> &ranges)
{
    QStringList parts;
    for (const Interval &range : ranges)
        parts << QStringLiteral("%1–%2").arg(range.lo, 0, 'f', 1).arg(range.hi, 0, 'f', 1);
    return parts.isEmpty() ? QString() : parts.join(QStringLiteral("、")) + QStringLiteral(" nm");
}

SpectrometerRanges calibrationFileRanges(const QString &folder)
{
    const QString prefix = QStringLiteral("wavelength_calibrated_");
    const QString suffix = QStringLiteral(".txt");
    SpectrometerRanges ranges;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({prefix + QLatin1Char('*') + suffix}, QDir::Files, QDir::Name)) {
        const QString serial = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (serial.isEmpty())
            continue;
        std::optional<Interval> range;
        QFile file(dir.filePath(name));
        // A calibration table is a few thousand numbers; anything far larger is not one.
        if (file.size() < (1 << 22) && file.open(QIODevice::ReadOnly)) {
            std::vector<double> values;
            bool readable = true;
            const QString text = QString::fromUtf8(file.readAll());
            for (const QString &token : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
                bool ok = false;
                values.push_back(token.toDouble(&ok));
                readable = readable && ok;
            }
            if (readable)
                range = tableRange(values);
        }
        ranges[serial] = range;
    }
    return ranges;
}

} // namespace oradel::window
