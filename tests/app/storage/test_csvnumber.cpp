#include "csvnumber.h"

#include <gtest/gtest.h>

#include <QString>
#include <QTextStream>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace oradel::storage;

namespace {

// The text the CSV files held while QTextStream formatted their numbers.
QByteArray streamText(double value)
{
    QString text;
    QTextStream(&text) << value;
    return text.toLatin1();
}

QByteArray formatted(double value)
{
    QByteArray text("x,");
    CsvNumber::appendDouble(text, value);
    return text.mid(2);
}

double fromBits(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(CsvNumber, WritesWhatTheStreamWrote)
{
    struct Case
    {
        double value;
        const char *text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {0.0, "0"}, {-0.0, "0"}, {1, "1"}, {-1, "-1"}, {65535, "65535"}, {123456, "123456"},
        {1234567, "1.23457e+06"}, {999999.4, "999999"}, {100000, "100000"}, {1000000, "1e+06"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1 + 0.2, "0.3"}, {-0.000123456789, "-0.000123457"},
        {1e21, "1e+21"}, {1e-300, "1e-300"}, {1.5e-5, "1.5e-05"}, {1e100, "1e+100"}, {-2.5, "-2.5"},
        {5e-324, "4.94066e-324"}, {std::numeric_limits<double>::max(), "1.79769e+308"},
        {std::numeric_limits<double>::min(), "2.22507e-308"}, {nan, "nan"}, {-nan, "nan"}, {inf, "inf"},
        {-inf, "-inf"},
        // Exact ties at the seventh digit go away from zero, carries included.
        {999999.5, "1e+06"}, {1234565, "1.23457e+06"}, {-1234565, "-1.23457e+06"}, {1024.125, "1024.13"},
        {12345.25, "12345.3"}, {0.1234375, "0.123438"}, {9999995, "1e+07"}, {1234575, "1.23458e+06"},
        // Seven digits that are no tie in binary: the exact value decides.
        {12345.65, "12345.6"}, {12345.75, "12345.8"}, {0.1234565, "0.123456"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(streamText(c.value), QByteArray(c.text)) << "the table itself is the stream's text";
        EXPECT_EQ(formatted(c.value), QByteArray(c.text));
    }
}

TEST(CsvNumber, AgreesWithTheStreamOverManyValues)
{
    std::mt19937_64 random(20240315);
    std::vector<double> values;
    // Every exponent and sign, with arbitrary mantissas.
    for (int i = 0; i < 100000; ++i)
        values.push_back(fromBits(random()));
    // Subnormals, whose shortest text has fewer digits than they are rounded to.
    for (uint64_t bits = 1; bits < 5000; bits += 1 + bits / 7)
        values.insert(values.end(), {fromBits(bits), fromBits(random() >> 12)});
    // Values of the kind the files hold: wavelengths widened from float, intensities of any
    // size and sign, averaged counts.
    std::uniform_real_distribution<float> wavelength(180.0f, 1100.0f);
    std::uniform_real_distribution<double> intensity(-2000.0, 70000.0);
    std::uniform_int_distribution<int> counts(0, 65535);
    for (int i = 0; i < 50000; ++i) {
        values.push_back(static_cast<double>(wavelength(random)));
        values.push_back(intensity(random));
        values.push_back(intensity(random) * 1e-9);
        values.push_back((counts(random) + counts(random) + counts(random)) / 3.0);
        values.push_back(counts(random) / 64.0 - 512.0);
    }
    // Seven-digit decimals and dyadic ties at the seventh digit, on both sides of them.
    for (int i = 0; i < 20000; ++i) {
        const double tie = (1000000 + 10 * (i * 37 % 900000) + 5) * std::pow(2.0, i % 40 - 20);
        const double decimal = (1000000 + (i * 7919) % 9000000) * std::pow(10.0, i % 30 - 15);
        for (const double v : {tie, decimal})
            values.insert(values.end(), {v, -v, std::nextafter(v, 0.0), std::nextafter(v, 1e308)});
    }
    int mismatches = 0;
    for (const double value : values) {
        if (formatted(value) == streamText(value))
            continue;
        if (++mismatches <= 10)
            ADD_FAILURE() << "value " << value << ": " << formatted(value).constData() << " instead of "
                          << streamText(value).constData();
    }
    EXPECT_EQ(mismatches, 0) << "of " << values.size() << " values";
}

} // namespace
