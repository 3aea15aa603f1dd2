#include "byteconverter.h"

uint32_t ByteConverter::bswap32(uint32_t v)
{
    return ((v & 0x000000FFu) << 24) | ((v & 0x0000FF00u) << 8) | ((v & 0x00FF0000u) >> 8) |
           ((v & 0xFF000000u) >> 24);
}

uint32_t ByteConverter::fromLittleEndian(const uint8_t *data, size_t offset)
{
    const uint8_t *p = data + offset;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string ByteConverter::convert_str(const std::vector<uint8_t> &data, size_t offset, size_t max_length,
                                       bool trim_leading_null, bool trim_trailing_null)
{
    // The text always stops at the first zero byte, so there is never a trailing one to trim.
    (void)trim_trailing_null;
    if (data.empty() || offset >= data.size())
        return std::string();

    size_t begin = offset;
    if (trim_leading_null) {
        while (begin < data.size() && data[begin] == 0)
            ++begin;
    }
    size_t end = begin;
    while (end < data.size() && data[end] != 0)
        ++end;

    size_t length = end - begin;
    if (max_length != std::numeric_limits<size_t>::max() && length > max_length)
        length = max_length;
    return std::string(reinterpret_cast<const char *>(data.data() + begin), length);
}
