#pragma once

// The byte formats of the fuzz inputs: a reader for the targets and a writer for the seed
// generator, so both sides of every format are spelled in one place. Multi-byte values are
// little-endian; a reader that runs out of bytes yields zeros and empty blocks, so every
// input, however short, decodes to something.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace oradel::fuzz {

// A block length with this value stands for "no data at all" (a read that fails).
constexpr uint16_t kMissingBlock = 0xFFFF;

class InputReader
{
public:
    InputReader(const uint8_t *data, size_t size) : mData(data), mSize(size) {}

    bool empty() const { return mPos >= mSize; }
    size_t remaining() const { return mSize - mPos; }

    uint8_t u8() { return static_cast<uint8_t>(takeLittleEndian(1)); }
    uint16_t u16() { return static_cast<uint16_t>(takeLittleEndian(2)); }
    uint32_t u32() { return static_cast<uint32_t>(takeLittleEndian(4)); }
    uint64_t u64() { return takeLittleEndian(8); }
    int32_t i32() { return static_cast<int32_t>(u32()); }

    // Raw bit patterns: every NaN, infinity and denormal is reachable.
    float f32()
    {
        const uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    double f64()
    {
        const uint64_t bits = u64();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // Up to `count` bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t count)
    {
        const size_t n = std::min(count, remaining());
        std::vector<uint8_t> out(mData + mPos, mData + mPos + n);
        mPos += n;
        return out;
    }

    // A 16-bit length, then that many bytes.
    std::vector<uint8_t> block() { return bytes(u16()); }

    std::string text(size_t count)
    {
        const std::vector<uint8_t> raw = bytes(count);
        return std::string(raw.begin(), raw.end());
    }

    std::vector<uint8_t> rest() { return bytes(remaining()); }

private:
    uint64_t takeLittleEndian(size_t width)
    {
        uint64_t value = 0;
        for (size_t i = 0; i < width && mPos < mSize; ++i)
            value |= static_cast<uint64_t>(mData[mPos++]) << (8 * i);
        return value;
    }

    const uint8_t *mData;
    size_t mSize;
    size_t mPos = 0;
};

class InputWriter
{
public:
    void u8(uint8_t v) { putLittleEndian(v, 1); }
    void u16(uint16_t v) { putLittleEndian(v, 2); }
    void u32(uint32_t v) { putLittleEndian(v, 4); }
    void u64(uint64_t v) { putLittleEndian(v, 8); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void f32(float v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    void f64(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void bytes(const std::vector<uint8_t> &b) { mData.insert(mData.end(), b.begin(), b.end()); }
    void text(const std::string &s) { mData.insert(mData.end(), s.begin(), s.end()); }
    void block(const std::vector<uint8_t> &b)
    {
        u16(static_cast<uint16_t>(std::min<size_t>(b.size(), kMissingBlock - 1)));
        mData.insert(mData.end(), b.begin(), b.begin() + std::min<size_t>(b.size(), kMissingBlock - 1));
    }
    void missingBlock() { u16(kMissingBlock); }

    const std::vector<uint8_t> &data() const { return mData; }

private:
    void putLittleEndian(uint64_t v, size_t width)
    {
        for (size_t i = 0; i < width; ++i)
            mData.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }

    std::vector<uint8_t> mData;
};

} // namespace oradel::fuzz
