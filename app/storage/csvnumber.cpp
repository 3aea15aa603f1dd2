#include "csvnumber.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace oradel::storage {

namespace {

constexpr int SIGNIFICANT_DIGITS = 6;

// The leading decimal digits of a positive finite value: digits[0] is worth 10^exponent.
struct Digits
{
    static constexpr int CAPACITY = 24;
    char digits[CAPACITY];
    int count = 0;
    int exponent = 0;
};

// Splits to_chars' scientific text ("d.ddde+XX") into its leading digits and the exponent.
Digits digitsOf(const char *first, const char *last)
{
    Digits d;
    const char *p = first;
    for (; p != last && *p != 'e'; ++p)
        if (*p != '.' && d.count < Digits::CAPACITY)
            d.digits[d.count++] = *p;
    if (p != last) {
        ++p;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        int exponent = 0;
        std::from_chars(p, last, exponent);
        d.exponent = negative ? -exponent : exponent;
    }
    return d;
}

template <size_t N>
Digits digitsWithPrecision(double value, char (&buffer)[N], int precision)
{
    const auto result = std::to_chars(buffer, buffer + N, value, std::chars_format::scientific, precision);
    return digitsOf(buffer, result.ptr);
}

// The digits of a positive finite value and whether they round up at the sixth, half away
// from zero. The shortest text that reads back as a normal value lies on the same side of a
// tie as the value itself, unless it is the tie: then 40 digits of the value decide, which
// separate a normal double from any seven-digit decimal it is not equal to. A subnormal value
// carries too few bits for its shortest text to say how it rounds: its exact expansion (at
// most 767 digits) does.
Digits roundedDigits(double value, bool &up)
{
    if (value < std::numeric_limits<double>::min()) {
        static thread_local char exact[800];
        const Digits d = digitsWithPrecision(value, exact, 770);
        up = d.digits[SIGNIFICANT_DIGITS] >= '5';
        return d;
    }
    char shortestText[32];
    const auto result = std::to_chars(shortestText, shortestText + sizeof shortestText, value,
                                      std::chars_format::scientific);
    const Digits shortest = digitsOf(shortestText, result.ptr);
    up = false;
    if (shortest.count <= SIGNIFICANT_DIGITS)
        return shortest;
    const char next = shortest.digits[SIGNIFICANT_DIGITS];
    if (next != '5') {
        up = next > '5';
    } else if (shortest.count > SIGNIFICANT_DIGITS + 1) {
        up = true; // above the tie
    } else {
        char precise[64];
        up = digitsWithPrecision(value, precise, 40).digits[SIGNIFICANT_DIGITS] >= '5';
    }
    return shortest;
}

} // namespace

void CsvNumber::appendDouble(QByteArray &text, double value)
{
    if (std::isnan(value)) {
        text.append("nan", 3);
        return;
    }
    if (std::isinf(value)) {
        text.append(value < 0 ? "-inf" : "inf");
        return;
    }
    if (value == 0) {
        text.append('0');
        return;
    }
    const double magnitude = std::fabs(value);
    bool up = false;
    Digits d = roundedDigits(magnitude, up);
    if (d.count > SIGNIFICANT_DIGITS)
        d.count = SIGNIFICANT_DIGITS;
    if (up) {
        int i = d.count - 1;
        while (i >= 0 && d.digits[i] == '9')
            d.digits[i--] = '0';
        if (i >= 0) {
            ++d.digits[i];
        } else {
            d.digits[0] = '1';
            ++d.exponent;
        }
    }
    while (d.count > 1 && d.digits[d.count - 1] == '0')
        --d.count;

    char out[40];
    int n = 0;
    if (value < 0)
        out[n++] = '-';
    const int exponent = d.exponent;
    if (exponent < -4 || exponent >= SIGNIFICANT_DIGITS) {
        out[n++] = d.digits[0];
        if (d.count > 1) {
            out[n++] = '.';
            std::memcpy(out + n, d.digits + 1, static_cast<size_t>(d.count - 1));
            n += d.count - 1;
        }
        out[n++] = 'e';
        out[n++] = exponent < 0 ? '-' : '+';
        const int power = std::abs(exponent);
        if (power < 10)
            out[n++] = '0';
        n = static_cast<int>(std::to_chars(out + n, out + sizeof out, power).ptr - out);
    } else if (exponent >= 0) {
        for (int i = 0; i <= exponent; ++i)
            out[n++] = i < d.count ? d.digits[i] : '0';
        if (d.count > exponent + 1) {
            out[n++] = '.';
            std::memcpy(out + n, d.digits + exponent + 1, static_cast<size_t>(d.count - exponent - 1));
            n += d.count - exponent - 1;
        }
    } else {
        out[n++] = '0';
        out[n++] = '.';
        for (int i = 0; i < -exponent - 1; ++i)
            out[n++] = '0';
        std::memcpy(out + n, d.digits, static_cast<size_t>(d.count));
        n += d.count;
    }
    text.append(out, n);
}

} // namespace oradel::storage
