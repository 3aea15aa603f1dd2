// ByteConverter on arbitrary reply bytes, offsets (near SIZE_MAX too), lengths and flags.
// Input: offset u16, max length u16, flags u8, then the reply bytes.

#include "byteconverter.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

#include <cstring>
#include <limits>

namespace {

template <typename T>
void checkConvert(const std::vector<uint8_t> &data, size_t offset, bool littleEndian)
{
    const bool fits = offset <= data.size() && data.size() - offset >= sizeof(T);
    T value{};
    bool threw = false;
    try {
        value = ByteConverter::convert<T>(data, offset, littleEndian);
    } catch (const std::runtime_error &) {
        threw = true;
    }
    FUZZ_CHECK(threw == !fits);
    if (!fits)
        return;

    // The expected value, assembled byte by byte in the wire order.
    uint8_t wire[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        const bool swap = sizeof(T) == 4 && !littleEndian;
        wire[i] = data[offset + (swap ? sizeof(T) - 1 - i : i)];
    }
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<uint64_t>(wire[i]) << (8 * i);
    uint8_t actual[sizeof(T)];
    std::memcpy(actual, &value, sizeof(T));
    uint64_t actualBits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        actualBits |= static_cast<uint64_t>(actual[i]) << (8 * i);
    FUZZ_CHECK(actualBits == bits);
}

void checkString(const std::vector<uint8_t> &data, size_t offset, size_t maxLength, bool trimLeading,
                 bool trimTrailing)
{
    const std::string text = ByteConverter::convert_str(data, offset, maxLength, trimLeading, trimTrailing);
    if (offset >= data.size()) {
        FUZZ_CHECK(text.empty());
        return;
    }
    size_t begin = offset;
    while (trimLeading && begin < data.size() && data[begin] == 0)
        ++begin;
    size_t end = begin;
    while (end < data.size() && data[end] != 0)
        ++end;
    size_t length = end - begin;
    if (maxLength != std::numeric_limits<size_t>::max())
        length = std::min(length, maxLength);
    FUZZ_CHECK(text.size() == length);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(std::memcmp(text.data(), data.data() + begin, length) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    oradel::fuzz::InputReader in(input, size);
    const uint16_t offset16 = in.u16();
    const uint16_t max16 = in.u16();
    const uint8_t flags = in.u8();
    const std::vector<uint8_t> data = in.rest();

    // Offsets just below SIZE_MAX probe the bounds arithmetic for wrap-around.
    const size_t offset = (flags & 0x80) ? std::numeric_limits<size_t>::max() - offset16 : offset16;
    const size_t maxLength = (flags & 0x40) ? std::numeric_limits<size_t>::max() : max16;

    for (const bool littleEndian : {true, false}) {
        checkConvert<uint16_t>(data, offset, littleEndian);
        checkConvert<uint32_t>(data, offset, littleEndian);
        checkConvert<float>(data, offset, littleEndian);
    }
    checkString(data, offset, maxLength, flags & 0x01, flags & 0x02);

    if (offset <= data.size() && data.size() - offset >= 4) {
        const uint32_t word = ByteConverter::fromLittleEndian(data.data(), offset);
        FUZZ_CHECK(word == ByteConverter::convert<uint32_t>(data, offset, true));
        FUZZ_CHECK(ByteConverter::bswap32(word) == ByteConverter::convert<uint32_t>(data, offset, false));
        FUZZ_CHECK(ByteConverter::bswap32(ByteConverter::bswap32(word)) == word);
    }
    return 0;
}
