/*
 * Turns the numbers of a plasma analysis into the short texts the window shows. Values that the
 * checks here find missing or not finite become NO_VALUE, so callers need no test of their own.
 * The density texts split a number into mantissa and exponent through log10, and superscript()
 * writes the exponent. The number of decimals follows the requested digits or the size of the
 * uncertainty.
 */
#include "plasmatext.h"

#include <algorithm>
#include <cmath>

using namespace oradel::analysis;

const QString PlasmaText::NO_VALUE = QStringLiteral("\u2014");

namespace {

// The sign goes in first and the digits come from the absolute value, each picked by its position
// in the table: -17 gives "⁻¹⁷".
QString superscript(int value)
{
    static const QString digits = QStringLiteral("\u2070\u00b9\u00b2\u00b3\u2074\u2075\u2076\u2077\u2078\u2079");
    QString text = value < 0 ? QStringLiteral("\u207b") : QString();
    for (const QChar ch : QString::number(std::abs(value)))
        text.append(digits.at(ch.digitValue()));
    return text;
}

} // namespace

QString PlasmaText::formatScientific(double value, int significantDigits)
{
    if (!std::isfinite(value))
        return NO_VALUE;
    // One digit stands before the point, so three significant digits leave two decimals; zero or
    // negative requests count as one digit.
    const int decimals = std::clamp(significantDigits, 1, 15) - 1;
    // The logarithm of zero has no finite value, so zero is written without a power of ten.
    if (value == 0.0)
        return QString::number(0.0, 'f', decimals);
    // floor, not truncation, keeps the mantissa at 1 or above for small values: 0.05 has log10
    // -1.3, exponent -2 and mantissa 5.
    int exponent = int(std::floor(std::log10(std::fabs(value))));
    double mantissa = value / std::pow(10.0, exponent);
    // Rounding may carry into the next power of ten (9.996e16 -> 1.00e17).
    if (std::fabs(QString::number(mantissa, 'f', decimals).toDouble()) >= 10.0) {
        mantissa /= 10.0;
        ++exponent;
    }
    return QString::number(mantissa, 'f', decimals) + QStringLiteral("\u00d710") + superscript(exponent);
}

QString PlasmaText::temperatureText(const PlasmaAnalysis::Result &result)
{
    if (!result.temperatureK)
        return NO_VALUE;
    return QStringLiteral("%1 \u00b1 %2 K").arg(qRound64(*result.temperatureK)).arg(qRound64(result.temperatureErrorK));
}

QString PlasmaText::densityWithErrorText(const PlasmaAnalysis::Result &result)
{
    if (!result.electronDensityCm3 || !std::isfinite(*result.electronDensityCm3))
        return NO_VALUE;
    const double value = *result.electronDensityCm3;
    const int exponent = int(std::floor(std::log10(std::fabs(value))));
    const double scale = std::pow(10.0, exponent);
    // Two decimals, more when the uncertainty would read "± 0.00": a small error is not none.
    const double error = result.electronDensityErrorCm3 / scale;
    // With an error of 0.004, two decimals round to zero and three show 0.004; the search stops at
    // four.
    int decimals = 2;
    while (decimals < 4 && error > 0 && std::round(error * std::pow(10.0, decimals)) == 0)
        ++decimals;
    return QStringLiteral("(%1 \u00b1 %2)\u00d710%3 cm\u207b\u00b3")
        .arg(value / scale, 0, 'f', decimals)
        .arg(error, 0, 'f', decimals)
        .arg(superscript(exponent));
}

QString PlasmaText::densityText(const PlasmaAnalysis::Result &result)
{
    if (!result.electronDensityCm3)
        return NO_VALUE;
    return formatScientific(*result.electronDensityCm3, 3) + QStringLiteral(" cm\u207b\u00b3");
}

QString PlasmaText::compositionText(const PlasmaAnalysis::ElementFraction &fraction)
{
    const QString lines = QStringLiteral("(%1 条谱线)").arg(fraction.lineCount);
    if (!fraction.quantified || !std::isfinite(fraction.massFraction))
        return QStringLiteral("%1 %2 %3").arg(fraction.element, NO_VALUE, lines);
    // As many decimals as the uncertainty's first digit asks for, at most two.
    const double percent = 100.0 * fraction.massFraction;
    const double uncertainty = 100.0 * fraction.uncertainty;
    int decimals = 0;
    // An uncertainty of 3 gives 0 decimals, 0.3 gives 1 and 0.04 gives 2.
    if (uncertainty > 0.0 && std::isfinite(uncertainty))
        decimals = std::clamp(int(std::ceil(-std::log10(uncertainty))), 0, 2);
    return QStringLiteral("%1 %2 ± %3 % %4")
        .arg(fraction.element)
        .arg(percent, 0, 'f', decimals)
        .arg(uncertainty, 0, 'f', decimals)
        .arg(lines);
}
