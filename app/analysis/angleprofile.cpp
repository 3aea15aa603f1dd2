#include "angleprofile.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace oradel::analysis {

namespace {

// Standard deviation of a normal sample per median absolute deviation.
constexpr double kMadToSigma = 1.4826;

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(middle), values.end());
    const double upper = values[middle];
    if (values.size() % 2 == 1)
        return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(middle));
    return 0.5 * (lower + upper);
}

double robustSpread(const std::vector<double> &values, double centre)
{
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (double v : values)
        deviations.push_back(std::fabs(v - centre));
    return kMadToSigma * median(std::move(deviations));
}

size_t commonLength(const ProfileSample &s)
{
    return std::min(s.wavelengths.size(), s.intensities.size());
}

// Mean and sample standard deviation of what was added.
class Accumulator
{
public:
    void add(double value, bool flagged)
    {
        m_values.push_back(value);
        m_flagged = m_flagged || flagged;
    }
    ProfileValue value() const
    {
        ProfileValue v;
        v.count = int(m_values.size());
        v.flagged = m_flagged;
        if (m_values.empty())
            return v;
        double sum = 0.0;
        for (double x : m_values)
            sum += x;
        const double mean = sum / double(m_values.size());
        v.mean = mean;
        if (m_values.size() >= 2) {
            double squares = 0.0;
            for (double x : m_values)
                squares += (x - mean) * (x - mean);
            v.sd = std::sqrt(squares / double(m_values.size() - 1));
        }
        return v;
    }

private:
    std::vector<double> m_values;
    bool m_flagged = false;
};

bool sameAngle(double a, double b)
{
    return std::fabs(a - b) < 1e-6;
}

// The samples grouped by angle, the angles in the order they first appear.
std::vector<std::vector<const ProfileSample *>> groupByAngle(const std::vector<ProfileSample> &samples)
{
    std::vector<std::vector<const ProfileSample *>> groups;
    for (const ProfileSample &s : samples) {
        auto group = std::find_if(groups.begin(), groups.end(), [&s](const std::vector<const ProfileSample *> &g) {
            return sameAngle(g.front()->angleDeg, s.angleDeg);
        });
        if (group == groups.end())
            groups.push_back({&s});
        else
            group->push_back(&s);
    }
    return groups;
}

// Linear interpolation of a spectrum at x; nothing outside its wavelengths.
std::optional<double> interpolate(const ProfileSample &s, double x)
{
    const size_t n = commonLength(s);
    if (n == 0 || x < s.wavelengths.front() || x > s.wavelengths[n - 1])
        return std::nullopt;
    const auto end = s.wavelengths.begin() + std::ptrdiff_t(n);
    const size_t k = size_t(std::lower_bound(s.wavelengths.begin(), end, x) - s.wavelengths.begin());
    if (k == 0 || s.wavelengths[k] == x)
        return s.intensities[k];
    const double x0 = s.wavelengths[k - 1], x1 = s.wavelengths[k];
    const double t = x1 > x0 ? (x - x0) / (x1 - x0) : 0.0;
    return s.intensities[k - 1] + t * (s.intensities[k] - s.intensities[k - 1]);
}

} // namespace

std::optional<double> lineHeightAboveBaseline(const std::vector<double> &wavelengths,
                                              const std::vector<double> &intensities, double lineNm,
                                              const ProfileOptions &options)
{
    const size_t n = std::min(wavelengths.size(), intensities.size());
    std::optional<double> peak;
    std::vector<double> baseline;
    bool below = false, above = false;
    for (size_t i = 0; i < n; ++i) {
        const double distance = wavelengths[i] - lineNm;
        const double d = std::fabs(distance);
        if (d <= options.peakWindowNm)
            peak = std::max(peak.value_or(intensities[i]), intensities[i]);
        else if (d >= options.baselineInnerNm && d <= options.baselineOuterNm) {
            baseline.push_back(intensities[i]);
            (distance < 0 ? below : above) = true;
        }
    }
    // Both sides of the line are needed, or an edge of the range would pass for its baseline.
    if (!peak || !below || !above)
        return std::nullopt;
    return *peak - median(std::move(baseline));
}

std::vector<bool> findOutliers(const std::vector<const ProfileSample *> &atAngle, const OutlierRule &rule)
{
    const size_t n = atAngle.size();
    std::vector<bool> outlier(n, false);
    if (n < size_t(std::max(rule.minAcquisitions, 2)))
        return outlier;

    // Stitched spectra of one angle need not share their wavelengths: each is read on the first
    // one's wavelengths, where every spectrum covers them.
    const ProfileSample &reference = *atAngle.front();
    std::vector<std::vector<double>> resampled(n);
    for (size_t p = 0; p < commonLength(reference); ++p) {
        std::vector<double> column;
        for (const ProfileSample *s : atAngle)
            if (const auto v = s == &reference ? std::optional<double>(s->intensities[p])
                                               : interpolate(*s, reference.wavelengths[p]))
                column.push_back(*v);
        if (column.size() == n)
            for (size_t i = 0; i < n; ++i)
                resampled[i].push_back(column[i]);
    }
    const size_t length = resampled.front().size();

    std::vector<double> totals;
    for (const std::vector<double> &spectrum : resampled) {
        double total = 0.0;
        for (double v : spectrum)
            total += v;
        totals.push_back(total);
    }
    const double totalMedian = median(totals);
    const double totalSpread = std::max(robustSpread(totals, totalMedian), rule.totalIntensityFloor * std::fabs(totalMedian));

    std::vector<double> medianSpectrum(length);
    std::vector<double> column(n);
    for (size_t p = 0; p < length; ++p) {
        for (size_t i = 0; i < n; ++i)
            column[i] = resampled[i][p];
        medianSpectrum[p] = median(column);
    }
    double medianNorm = 0.0;
    for (double v : medianSpectrum)
        medianNorm += v * v;
    medianNorm = std::sqrt(medianNorm);

    std::vector<double> angles;
    for (const std::vector<double> &spectrum : resampled) {
        double dot = 0.0, norm = 0.0;
        for (size_t p = 0; p < length; ++p) {
            dot += spectrum[p] * medianSpectrum[p];
            norm += spectrum[p] * spectrum[p];
        }
        norm = std::sqrt(norm);
        // A spectrum without light has nothing in common with the others.
        double angle = 0.0;
        if (medianNorm > 0.0)
            angle = norm > 0.0 ? std::acos(std::clamp(dot / (norm * medianNorm), -1.0, 1.0)) : M_PI / 2;
        angles.push_back(angle);
    }
    const double angleMedian = median(angles);
    const double angleSpread = std::max(robustSpread(angles, angleMedian), rule.spectralAngleFloorRad);

    for (size_t i = 0; i < n; ++i)
        outlier[i] = std::fabs(totals[i] - totalMedian) > rule.totalIntensitySpreads * totalSpread
                     || angles[i] - angleMedian > rule.spectralAngleSpreads * angleSpread;
    return outlier;
}

std::vector<AngleProfileRow> angleProfile(const std::vector<ProfileSample> &samples,
                                          const std::vector<ProfileLine> &lines, const ProfileOptions &options)
{
    std::set<QString> elements;
    for (const ProfileSample &s : samples)
        for (const auto &fraction : s.massFractions)
            elements.insert(fraction.first);

    std::vector<AngleProfileRow> rows;
    for (const std::vector<const ProfileSample *> &group : groupByAngle(samples)) {
        AngleProfileRow row;
        row.angleDeg = group.front()->angleDeg;
        row.acquisitions = int(group.size());
        row.outlier = findOutliers(group, options.outlierRule);
        row.outliers = int(std::count(row.outlier.begin(), row.outlier.end(), true));

        Accumulator temperature, density;
        std::vector<Accumulator> lineHeights(lines.size());
        std::map<QString, Accumulator> fractions;
        for (size_t i = 0; i < group.size(); ++i) {
            if (row.outlier[i] && !options.includeOutliers)
                continue;
            const ProfileSample &s = *group[i];
            if (s.temperatureK)
                temperature.add(*s.temperatureK, s.temperatureFlagged);
            if (s.electronDensityCm3)
                density.add(*s.electronDensityCm3, s.densityFlagged);
            for (size_t k = 0; k < lines.size(); ++k)
                if (const auto height = lineHeightAboveBaseline(s.wavelengths, s.intensities, lines[k].wavelengthNm, options))
                    lineHeights[k].add(*height, false);
            for (const auto &fraction : s.massFractions)
                fractions[fraction.first].add(fraction.second, s.temperatureFlagged || s.densityFlagged);
        }
        row.temperatureK = temperature.value();
        row.electronDensityCm3 = density.value();
        for (const Accumulator &a : lineHeights)
            row.lineIntensity.push_back(a.value());
        for (const QString &element : elements)
            row.massFraction[element] = fractions[element].value();
        rows.push_back(std::move(row));
    }
    return rows;
}

AngleMap angleMap(const std::vector<ProfileSample> &samples, const ProfileOptions &options)
{
    AngleMap map;
    if (samples.empty())
        return map;
    const ProfileSample &first = samples.front();
    map.wavelengths.assign(first.wavelengths.begin(), first.wavelengths.begin() + std::ptrdiff_t(commonLength(first)));
    for (const std::vector<const ProfileSample *> &group : groupByAngle(samples)) {
        const std::vector<bool> outlier = findOutliers(group, options.outlierRule);
        std::vector<double> sum(map.wavelengths.size(), 0.0);
        std::vector<int> count(map.wavelengths.size(), 0);
        for (size_t i = 0; i < group.size(); ++i) {
            if (outlier[i] && !options.includeOutliers)
                continue;
            const ProfileSample &s = *group[i];
            if (commonLength(s) == map.wavelengths.size()
                && std::equal(map.wavelengths.begin(), map.wavelengths.end(), s.wavelengths.begin())) {
                for (size_t p = 0; p < sum.size(); ++p) {
                    sum[p] += s.intensities[p];
                    ++count[p];
                }
                continue;
            }
            for (size_t p = 0; p < map.wavelengths.size(); ++p)
                if (const auto v = interpolate(*group[i], map.wavelengths[p])) {
                    sum[p] += *v;
                    ++count[p];
                }
        }
        for (size_t p = 0; p < sum.size(); ++p)
            sum[p] = count[p] > 0 ? sum[p] / count[p] : 0.0;
        map.angles.push_back(group.front()->angleDeg);
        map.intensities.push_back(std::move(sum));
    }
    return map;
}

} // namespace oradel::analysis
