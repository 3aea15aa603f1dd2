// Frame text and CRC-16 on arbitrary text and bytes. Input: u8 selector, i64 value, u8 field
// width, then the payload (read both as frame text and as received bytes).
//
// Properties: the CRC text is four lower-case hex digits and depends only on the bytes the
// text names; byte lists survive the trip through frame text; a frame closed by its own CRC
// passes the check and the same frame with any one bit flipped fails it.

#include "crc16util.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

#include <cstdio>

namespace {

std::string hexPairs(const std::vector<uint8_t> &bytes)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        if (i > 0)
            text += ' ';
        text += pair;
    }
    return text;
}

bool isLowerHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The two CRC bytes in wire order, from the text getCRC16 returns.
std::vector<uint8_t> crcBytes(const std::string &crcText)
{
    return {hexToUint8(crcText.substr(0, 2)), hexToUint8(crcText.substr(2, 2))};
}

void checkText(const std::string &text)
{
    const std::string crc = Crc16Util::getCRC16(text);
    FUZZ_CHECK(crc.size() == 4);
    for (const char c : crc)
        FUZZ_CHECK(isLowerHexDigit(c));

    const std::vector<uint8_t> named = splitAndConvertToHex(text);
    FUZZ_CHECK(named.size() <= text.size() / 2);
    // Only the bytes named count, however the text spells them.
    FUZZ_CHECK(Crc16Util::getCRC16(hexPairs(named)) == crc);
    if (named.empty())
        FUZZ_CHECK(crc == "0000");
}

void checkFrame(const std::vector<uint8_t> &body)
{
    const std::string bodyText = hexPairs(body);
    FUZZ_CHECK(splitAndConvertToHex(bodyText) == body);
    if (body.empty())
        return;

    const std::string frameText = buildFrameText(bodyText);
    std::vector<uint8_t> frame = splitAndConvertToHex(frameText);
    FUZZ_CHECK(frame.size() == body.size() + 2);
    std::vector<uint8_t> expected = body;
    for (const uint8_t b : crcBytes(Crc16Util::getCRC16(bodyText)))
        expected.push_back(b);
    FUZZ_CHECK(frame == expected);
    FUZZ_CHECK(checkFrameCrc(frame).matches());

    // CRC-16 catches every single-bit error; a few spread-out positions keep this quick.
    const size_t bits = frame.size() * 8;
    for (size_t k = 0; k < 8; ++k) {
        const size_t bit = (k * 7919) % bits;
        frame[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        FUZZ_CHECK(!checkFrameCrc(frame).matches());
        frame[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
}

void checkReceived(const std::vector<uint8_t> &received)
{
    const FrameCrcTexts texts = checkFrameCrc(received);
    if (received.size() < 3) {
        FUZZ_CHECK(!texts.matches());
        return;
    }
    FUZZ_CHECK(texts.received == hexPairs({received[received.size() - 2], received.back()}));
    FUZZ_CHECK(texts.computed.size() == 5);
}

void checkParameterField(int64_t value, int width)
{
    const std::string field = frameParameterField(value, width);
    const std::vector<uint8_t> bytes = splitAndConvertToHex(field);
    const size_t count = width > 0 ? static_cast<size_t>(width) : 0;
    FUZZ_CHECK(bytes.size() == count);
    FUZZ_CHECK(field == hexPairs(bytes));
    const uint64_t bits = static_cast<uint64_t>(value);
    for (size_t i = 0; i < count; ++i) {
        const size_t shift = count - 1 - i; // big-endian: the last byte is the lowest
        const uint8_t expected = shift < 8 ? static_cast<uint8_t>(bits >> (8 * shift)) : 0;
        FUZZ_CHECK(bytes[i] == expected);
    }
    const std::string frame = buildFrameText("01 06 23 21", value, width);
    FUZZ_CHECK(checkFrameCrc(splitAndConvertToHex(frame)).matches());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    oradel::fuzz::InputReader in(data, size);
    const uint8_t selector = in.u8();
    const int64_t value = static_cast<int64_t>(in.u64());
    // Widths beyond the eight bytes of a value (zero padded) and negative ones too.
    const int width = static_cast<int>(in.u8() % 24) - 4;
    const std::vector<uint8_t> payload = in.rest();
    const std::string text(payload.begin(), payload.end());

    switch (selector % 3) {
    case 0:
        checkText(text);
        break;
    case 1:
        checkFrame(payload);
        checkReceived(payload);
        break;
    default:
        checkParameterField(value, width);
        hexToUint8(text);
        break;
    }
    return 0;
}
