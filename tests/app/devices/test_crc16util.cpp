// Frame text, CRC-16/MODBUS and frame building for the probe tube's drive.
#include "crc16util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Crc16Util, HexTokensToBytes)
{
    struct Case { std::string token; uint8_t byte; };
    const Case cases[] = {
        {"0a", 0x0A}, {"0A", 0x0A}, {"ff", 0xFF}, {"B0", 0xB0}, {"00", 0x00},
        {"1G", 0x00}, {"G1", 0x00}, {"123", 0x12}, {"7", 0x00}, {"", 0x00},
        {"\xC3\xA9", 0x00}, // bytes above 0x7F are not hex digits
    };
    for (const Case &c : cases)
        EXPECT_EQ(hexToUint8(c.token), c.byte) << "token \"" << c.token << "\"";
}

TEST(Crc16Util, FrameTextToBytes)
{
    struct Case { std::string text; std::vector<uint8_t> bytes; };
    const Case cases[] = {
        {"", {}},
        {"7 A", {}},
        {"01 06 23 B0 00 01", {0x01, 0x06, 0x23, 0xB0, 0x00, 0x01}},
        {"  01\t06\n\n23   b0 \r\n", {0x01, 0x06, 0x23, 0xB0}},
        {"01 x 1G 123", {0x01, 0x00, 0x12}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(splitAndConvertToHex(c.text), c.bytes) << "text \"" << c.text << "\"";
}

TEST(Crc16Util, Crc16Vectors)
{
    struct Case { std::string text; std::string crc; };
    const Case cases[] = {
        {"", "0000"},
        {"7 A", "0000"},                          // no byte at all, not the CRC of nothing
        {"31 32 33 34 35 36 37 38 39", "374b"},   // the check value 0x4B37, low byte first
        {"01 06 23 B0 00 01", "4269"},
        {"01 06 23 10 00 03", "c38a"},
        {"01 06 23 b0 00 01", "4269"},
        {"01  06\t23\n10 00 03", "c38a"},
        {"01 10 23 20 00 02", "4b86"},
        {"01 86 02", "c3a1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Crc16Util::getCRC16(c.text), c.crc) << "text \"" << c.text << "\"";
}

TEST(Crc16Util, ParameterFields)
{
    struct Case { int64_t value; int bytes; std::string field; };
    const Case cases[] = {
        {20, 2, "00 14"},
        {70000, 2, "11 70"},
        {150, 4, "00 00 00 96"},
        {-1, 4, "FF FF FF FF"},
        {-10, 4, "FF FF FF F6"},
        {-1, 2, "FF FF"},
        {0x123456789ALL, 4, "34 56 78 9A"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(frameParameterField(c.value, c.bytes), c.field) << c.value << " in " << c.bytes << " bytes";
}

TEST(Crc16Util, CommandFrames)
{
    EXPECT_EQ(buildFrameText("01 06 23 B0 00 01"), "01 06 23 B0 00 01 42 69");
    EXPECT_EQ(buildFrameText("01 06 23 10 00 03"), "01 06 23 10 00 03 c3 8a");
    EXPECT_EQ(buildFrameText("01 06 23 21", 20, 2), "01 06 23 21 00 14 d2 4b");
    EXPECT_EQ(buildFrameText("01 10 23 20 00 02 04", 150, 4), "01 10 23 20 00 02 04 00 00 00 96 fc e8");
    EXPECT_EQ(buildFrameText("01 10 23 20 00 02 04", -10, 4), "01 10 23 20 00 02 04 FF FF FF F6 bd 14");
}

TEST(Crc16Util, ReplyCheck)
{
    struct Case { std::vector<uint8_t> frame; std::string received; std::string computed; bool ok; };
    const Case cases[] = {
        {{0x01, 0x06, 0x23, 0xB0, 0x00, 0x01, 0x42, 0x69}, "42 69", "42 69", true},
        {{0x01, 0x06, 0x23, 0xB0, 0x00, 0x01, 0x69, 0x42}, "69 42", "42 69", false}, // swapped
        {{0x01, 0x06, 0x23, 0x10, 0x00, 0x03, 0xC3, 0x8A}, "C3 8A", "C3 8A", true},  // upper-cased
        {{0x01, 0x10, 0x23, 0x20, 0x00, 0x02, 0x4B, 0x86}, "4B 86", "4B 86", true},
        {{0x01, 0x06, 0x23, 0x10, 0x00, 0x03, 0xC3, 0x8B}, "C3 8B", "C3 8A", false},
        {{0x42, 0x69}, "", "", false},                                              // no body
    };
    for (const Case &c : cases) {
        const FrameCrcTexts texts = checkFrameCrc(c.frame);
        EXPECT_EQ(texts.received, c.received);
        EXPECT_EQ(texts.computed, c.computed);
        EXPECT_EQ(texts.matches(), c.ok) << "received " << texts.received;
    }
}

} // namespace
