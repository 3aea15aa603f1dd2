#include "byteconverter.h"
#include "spectrometerdevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr size_t NO_LIMIT = std::numeric_limits<size_t>::max();

std::vector<uint8_t> floatBytes(float value)
{
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &value, 4); // the test host is little-endian, as is the wire
    return out;
}

TEST(ByteConverter, IntegerConversions)
{
    const std::vector<uint8_t> bytes = {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD};

    EXPECT_EQ(ByteConverter::bswap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(ByteConverter::fromLittleEndian(bytes.data(), 0), 0x12345678u);
    EXPECT_EQ(ByteConverter::fromLittleEndian(bytes.data(), 2), 0xCDEF1234u);

    EXPECT_EQ(ByteConverter::convert<uint32_t>(bytes, 0, true), 0x12345678u);
    EXPECT_EQ(ByteConverter::convert<uint32_t>(bytes, 2, true), 0xCDEF1234u);
    EXPECT_EQ(ByteConverter::convert<uint32_t>(bytes, 0, false), 0x78563412u);
    // Two-byte values ignore the byte-order flag.
    EXPECT_EQ(ByteConverter::convert<uint16_t>(bytes, 4, true), 0xCDEFu);
    EXPECT_EQ(ByteConverter::convert<uint16_t>(bytes, 4, false), 0xCDEFu);
}

TEST(ByteConverter, FloatConversion)
{
    std::vector<uint8_t> bytes = {0xAA, 0xBB, 0xCC, 0xDD};
    const std::vector<uint8_t> value = floatBytes(200.5f);
    bytes.insert(bytes.end(), value.begin(), value.end());

    EXPECT_EQ(ByteConverter::convert<float>(bytes, 4, true), 200.5f);

    std::vector<uint8_t> reversed(bytes.begin(), bytes.begin() + 4);
    reversed.insert(reversed.end(), value.rbegin(), value.rend());
    EXPECT_EQ(ByteConverter::convert<float>(reversed, 4, false), 200.5f);
}

TEST(ByteConverter, ConvertOutsideTheBufferFails)
{
    struct Case
    {
        size_t size;
        size_t offset;
        int width; // 2 = uint16, 4 = uint32, 5 = float
    };
    const Case cases[] = {
        {7, 4, 5},  {7, 4, 4},  {5, 4, 2}, {0, 0, 2}, {4, 5, 4},
        {8, NO_LIMIT, 4}, // an offset that would wrap a sum must not pass
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << c.offset << " width " << c.width);
        const std::vector<uint8_t> data(c.size, 0x11);
        try {
            if (c.width == 2)
                ByteConverter::convert<uint16_t>(data, c.offset, true);
            else if (c.width == 4)
                ByteConverter::convert<uint32_t>(data, c.offset, true);
            else
                ByteConverter::convert<float>(data, c.offset, true);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Data buffer overflow");
        }
    }
    // The last value that fits is still read.
    EXPECT_EQ(ByteConverter::convert<uint16_t>(std::vector<uint8_t>{0, 0, 0x34, 0x12}, 2, true), 0x1234u);
}

TEST(ByteConverter, ConvertStr)
{
    struct Case
    {
        std::vector<uint8_t> bytes;
        size_t offset;
        size_t maxLength;
        bool trimLeading;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 'A', 'B', 0, 'C'}, 0, NO_LIMIT, true, "AB"},
        {{0, 0, 0, 0, '1', '2', '3', 0, 0}, 0, NO_LIMIT, true, "123"},
        {{0, 0, 0, 0, 'A', 'B', 0, 'C'}, 0, NO_LIMIT, false, ""},
        {{'S', 'N', '-', '7'}, 0, NO_LIMIT, true, "SN-7"}, // runs to the end without a terminator
        {{'S', 'N', '-', '7'}, 1, NO_LIMIT, true, "N-7"},
        {{'S', 'N', '-', '7'}, 0, 2, true, "SN"},
        {{'S', 'N', '-', '7'}, 0, 0, true, ""},
        {{0, 0, 0}, 0, NO_LIMIT, true, ""},
        {{}, 0, NO_LIMIT, true, ""},
        {{'A', 'B'}, 2, NO_LIMIT, true, ""},
        {{'A', 'B'}, 99, NO_LIMIT, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "expected \"" << c.expected << "\" offset " << c.offset);
        const std::string text = ByteConverter::convert_str(c.bytes, c.offset, c.maxLength, c.trimLeading, true);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
}

TEST(FirmwareVersion, OrderingAndText)
{
    struct Case
    {
        FirmwareVersion a;
        FirmwareVersion b;
        bool aAtLeastB;
    };
    const Case cases[] = {
        {{4, 0, 7, 1}, {4, 0, 7, 1}, true},  {{4, 0, 7, 0}, {4, 0, 7, 1}, false},
        {{4, 1, 0, 0}, {4, 0, 7, 1}, true},  {{3, 9, 9, 9}, {4, 0, 7, 1}, false},
        {{5, 0, 0, 0}, {4, 9, 9, 9}, true},  {{4, 1, 6, 255}, {4, 1, 7, 0}, false},
        {{4, 1, 3, 0}, {4, 1, 7, 0}, false}, {{0, 0, 0, 0}, {4, 0, 7, 1}, false},
        {{4, 0, 8, 0}, {4, 0, 7, 1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
        EXPECT_EQ(c.a >= c.b, c.aAtLeastB);
    }
    EXPECT_EQ(FirmwareVersion(4, 0, 7, 1).toString(), "4.0.7.1");
    EXPECT_EQ(FirmwareVersion(255, 10, 0, 200).toString(), "255.10.0.200");
}

} // namespace
