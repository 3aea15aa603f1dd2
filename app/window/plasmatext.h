#pragma once

#include "plasmaanalysis.h"

#include <QString>

// The plasma values as the window shows them.
namespace PlasmaText {

// What the window shows for a value the spectrum does not give.
extern const QString NO_VALUE;

// "1.23×10¹⁷" for (1.23e17, 3); NO_VALUE for a value that is not finite.
QString formatScientific(double value, int significantDigits = 3);
// "11980 ± 240 K", or NO_VALUE.
QString temperatureText(const oradel::analysis::PlasmaAnalysis::Result &result);
// "1.02×10¹⁷ cm⁻³", or NO_VALUE.
QString densityText(const oradel::analysis::PlasmaAnalysis::Result &result);
// "(1.02 ± 0.08)×10¹⁷ cm⁻³", or NO_VALUE.
QString densityWithErrorText(const oradel::analysis::PlasmaAnalysis::Result &result);

// "Fe 40 ± 3 % (5 条谱线)"; an element not quantified: "Mg — (1 条谱线)".
QString compositionText(const oradel::analysis::PlasmaAnalysis::ElementFraction &fraction);

} // namespace PlasmaText
