#include "saturation.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace oradel::window {

QVector<SaturatedSpectrum> findSaturation(const std::vector<AcquisitionRecord::RawSpectrum> &raw, double fullScale)
{
    QVector<SaturatedSpectrum> saturated;
    for (const AcquisitionRecord::RawSpectrum &spectrum : raw) {
        const size_t n = std::min(spectrum.wavelengths.size(), spectrum.intensities.size());
        SaturatedSpectrum found;
        found.serial = spectrum.serial;
        const auto &wl = spectrum.wavelengths;
        for (size_t i = 0; i < n;) {
            if (!(spectrum.intensities[i] >= fullScale)) {
                ++i;
                continue;
            }
            size_t last = i;
            while (last + 1 < n && spectrum.intensities[last + 1] >= fullScale)
                ++last;
            // Half a pixel on either side: the shading covers the pixels, not just their centres.
            const double before = i > 0 ? (wl[i] - wl[i - 1]) / 2 : (last + 1 < n ? (wl[last + 1] - wl[last]) / 2 : 0.0);
            const double after = last + 1 < n ? (wl[last + 1] - wl[last]) / 2 : before;
            found.ranges.push_back({std::min(wl[i], wl[last]) - std::fabs(before),
                                    std::max(wl[i], wl[last]) + std::fabs(after)});
            i = last + 1;
        }
        if (!found.ranges.isEmpty())
            saturated.push_back(found);
    }
    return saturated;
}

QString saturationWarning(const QVector<SaturatedSpectrum> &saturated)
{
    QStringList parts;
    for (const SaturatedSpectrum &spectrum : saturated) {
        QStringList ranges;
        for (const SaturatedSpectrum::Range &range : spectrum.ranges)
            ranges << QStringLiteral("%1–%2 nm").arg(range.lo, 0, 'f', 2).arg(range.hi, 0, 'f', 2);
        parts << QStringLiteral("光谱仪%1饱和（%2）").arg(spectrum.serial, ranges.join(QStringLiteral("，")));
    }
    return parts.join(QStringLiteral("；"));
}

} // namespace oradel::window
