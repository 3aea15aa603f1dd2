#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Frames for the probe tube's drive are handled as text: two hex digits per byte, single
// spaces between bytes ("01 06 23 B0 00 01 42 69"). The run log shows exactly this text.

// Byte named by the first two characters of token; 0 for a short or non-hex token.
uint8_t hexToUint8(const std::string &token);

// Bytes named by a frame text; tokens may be separated by any white space, one-character
// tokens are skipped and invalid tokens give 0.
std::vector<uint8_t> splitAndConvertToHex(const std::string &text);

class Crc16Util
{
public:
    Crc16Util() = default;

    // CRC-16/MODBUS of the bytes text names, as four lower-case hex digits in wire order
    // (low byte first): the CRC 0x6942 gives "4269". A text naming no byte gives "0000".
    static std::string getCRC16(std::string text);
};

// Big-endian field of the low fieldBytes bytes of value, upper-case hex pairs ("00 14").
// Negative values go out in two's complement.
std::string frameParameterField(int64_t value, int fieldBytes);

// Complete frame text: fixed part, then the CRC pair ("01 06 23 B0 00 01" -> "... 42 69").
std::string buildFrameText(const std::string &fixedText);
// Same with a parameter field of fieldBytes bytes between the fixed part and the CRC.
std::string buildFrameText(const std::string &fixedText, int64_t value, int fieldBytes);

// The two CRC texts of a received frame, both as upper-case pairs ("42 69"): the last two
// bytes as received, and the CRC computed over the bytes before them. The frame is intact
// when the texts are equal; a frame without body never is.
struct FrameCrcTexts
{
    std::string received;
    std::string computed;
    bool matches() const { return !received.empty() && received == computed; }
};
FrameCrcTexts checkFrameCrc(const std::vector<uint8_t> &frame);
