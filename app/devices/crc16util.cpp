#include "crc16util.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// toupper takes an unsigned char value: a plain char above 0x7F would be undefined.
char upper(char c)
{
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::string hexPairs(const uint8_t *bytes, size_t count)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        if (i > 0)
            text += ' ';
        text += pair;
    }
    return text;
}

// "4269" -> "42 69"
std::string spacedCrc(const std::string &crc)
{
    return crc.substr(0, 2) + ' ' + crc.substr(2);
}

} // namespace

uint8_t hexToUint8(const std::string &token)
{
    if (token.size() < 2)
        return 0;
    const int high = hexDigitValue(upper(token[0]));
    const int low = hexDigitValue(upper(token[1]));
    if (high < 0 || low < 0)
        return 0;
    return static_cast<uint8_t>(high * 16 + low);
}

std::vector<uint8_t> splitAndConvertToHex(const std::string &text)
{
    std::vector<uint8_t> bytes;
    if (text.empty())
        return bytes;
    std::istringstream stream(text);
    std::string token;
    while (stream >> token) {
        if (token.size() < 2)
            continue;
        bytes.push_back(hexToUint8(token));
    }
    return bytes;
}

std::string Crc16Util::getCRC16(std::string text)
{
    if (text.empty())
        return "0000";
    const std::vector<uint8_t> bytes = splitAndConvertToHex(text);
    if (bytes.empty())
        return "0000";

    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            if (crc & 1)
                crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001);
            else
                crc = static_cast<uint16_t>(crc >> 1);
        }
    }
    const uint16_t wireOrder = static_cast<uint16_t>((crc << 8) | (crc >> 8));
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04x", wireOrder);
    return digits;
}

std::string frameParameterField(int64_t value, int fieldBytes)
{
    // Conversion to unsigned keeps the two's complement bit pattern of negative values.
    const uint64_t bits = static_cast<uint64_t>(value);
    std::vector<uint8_t> field;
    for (int i = fieldBytes - 1; i >= 0; --i)
        field.push_back(i < 8 ? static_cast<uint8_t>(bits >> (8 * i)) : 0);
    return hexPairs(field.data(), field.size());
}

std::string buildFrameText(const std::string &fixedText)
{
    return fixedText + ' ' + spacedCrc(Crc16Util::getCRC16(fixedText));
}

std::string buildFrameText(const std::string &fixedText, int64_t value, int fieldBytes)
{
    return buildFrameText(fixedText + ' ' + frameParameterField(value, fieldBytes));
}

FrameCrcTexts checkFrameCrc(const std::vector<uint8_t> &frame)
{
    FrameCrcTexts texts;
    if (frame.size() < 3)
        return texts;
    const size_t bodySize = frame.size() - 2;
    texts.received = hexPairs(frame.data() + bodySize, 2);
    std::string computed = spacedCrc(Crc16Util::getCRC16(hexPairs(frame.data(), bodySize)));
    for (char &c : computed)
        c = upper(c);
    texts.computed = computed;
    return texts;
}
