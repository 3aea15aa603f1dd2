#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Decoding helpers for device replies. Stateless.
class ByteConverter
{
public:
    static uint32_t bswap32(uint32_t v);

    // No bounds check: callers test the reply length first.
    static uint32_t fromLittleEndian(const uint8_t *data, size_t offset);

    // Throws std::runtime_error("Data buffer overflow") when the value does not fit.
    template <typename T>
    static T convert(const std::vector<uint8_t> &data, size_t offset, bool is_little_endian)
    {
        static_assert(std::is_same<T, uint16_t>::value || std::is_same<T, uint32_t>::value ||
                          std::is_same<T, float>::value,
                      "ByteConverter::convert supports uint16_t, uint32_t and float");
        if (offset > data.size() || data.size() - offset < sizeof(T))
            throw std::runtime_error("Data buffer overflow");
        uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, data.data() + offset, sizeof(T));
        if (sizeof(T) == 4 && !is_little_endian) {
            std::swap(bytes[0], bytes[3]);
            std::swap(bytes[1], bytes[2]);
        }
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    static std::string convert_str(const std::vector<uint8_t> &data, size_t offset,
                                   size_t max_length = std::numeric_limits<size_t>::max(),
                                   bool trim_leading_null = true, bool trim_trailing_null = true);
};
