// The plasma values as the window writes them: powers of ten with superscripts, the temperature
// and density with their uncertainties, and the no-value text.
#include "plasmatext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace oradel::analysis;

namespace {

TEST(PlasmaText, ValuesAsTheWindowShowsThem)
{
    struct Case
    {
        double value;
        int digits;
        const char *text;
    };
    const Case cases[] = {
        {1.234e17, 3, "1.23×10¹⁷"},   {9.996e16, 3, "1.00×10¹⁷"}, {-2.5e-3, 2, "-2.5×10⁻³"},
        {1.0, 1, "1×10⁰"},            {0.0, 3, "0.00"},           {std::numeric_limits<double>::infinity(), 3, "—"},
        {std::nan(""), 3, "—"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PlasmaText::formatScientific(c.value, c.digits), QString::fromUtf8(c.text)) << c.value;

    PlasmaAnalysis::Result result;
    EXPECT_EQ(PlasmaText::temperatureText(result), QStringLiteral("—"));
    EXPECT_EQ(PlasmaText::densityText(result), QStringLiteral("—"));
    result.temperatureK = 11980.4;
    result.temperatureErrorK = 239.6;
    result.electronDensityCm3 = 1.0234e17;
    EXPECT_EQ(PlasmaText::temperatureText(result), QStringLiteral("11980 ± 240 K"));
    EXPECT_EQ(PlasmaText::densityText(result), QStringLiteral("1.02×10¹⁷ cm⁻³"));

    // The uncertainty keeps at least one significant digit, up to four decimals.
    const struct
    {
        double error;
        const char *text;
    } withError[] = {
        {0.0816e17, "(1.02 ± 0.08)×10¹⁷ cm⁻³"},   {0.0041e17, "(1.023 ± 0.004)×10¹⁷ cm⁻³"},
        {0.00006e17, "(1.0234 ± 0.0001)×10¹⁷ cm⁻³"}, {0.0, "(1.02 ± 0.00)×10¹⁷ cm⁻³"},
    };
    for (const auto &c : withError) {
        result.electronDensityErrorCm3 = c.error;
        EXPECT_EQ(PlasmaText::densityWithErrorText(result), QString::fromUtf8(c.text)) << c.error;
    }
}

} // namespace
