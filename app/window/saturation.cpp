/*
 * Turns saturated spectra into one line of text, with each spectrometer's ranges to two decimals
 * in brackets and semicolons between spectrometers; an empty list gives an empty string.
 */
#include "saturation.h"

#include <QStringList>

namespace oradel::window {

QString saturationWarning(const QVector<SaturatedSpectrum> &saturated)
{
    QStringList parts;
    for (const SaturatedSpectrum &spectrum : saturated) {
        QStringList ranges;
        for (const Interval &range : spectrum.ranges)
            ranges << QStringLiteral("%1–%2 nm").arg(range.lo, 0, 'f', 2).arg(range.hi, 0, 'f', 2);
        parts << QStringLiteral("光谱仪%1饱和（%2）").arg(spectrum.serial, ranges.join(QStringLiteral("，")));
    }
    return parts.join(QStringLiteral("；"));
}

} // namespace oradel::window
