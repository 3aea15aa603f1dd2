#include "app_icon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace oradel::rig {

namespace {

struct Colour
{
    double r = 0, g = 0, b = 0, a = 0; // straight alpha, 0-1
};

// Over-blends `top` onto `bottom`.
Colour over(const Colour &top, const Colour &bottom)
{
    const double a = top.a + bottom.a * (1 - top.a);
    if (a <= 0)
        return {};
    auto mix = [&](double t, double b) { return (t * top.a + b * bottom.a * (1 - top.a)) / a; };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

// Colour of light along the visible range, violet at 0 to red at 1.
Colour spectral(double t)
{
    const double hue = (1.0 - std::clamp(t, 0.0, 1.0)) * 270.0;
    const double h = hue / 60.0;
    const double x = 1 - std::fabs(std::fmod(h, 2.0) - 1);
    Colour c{0, 0, 0, 1};
    if (h < 1)
        c = {1, x, 0, 1};
    else if (h < 2)
        c = {x, 1, 0, 1};
    else if (h < 3)
        c = {0, 1, x, 1};
    else if (h < 4)
        c = {0, x, 1, 1};
    else
        c = {x, 0, 1, 1};
    return c;
}

// Height of the drawn spectrum above its baseline at u (0-1 across the icon).
double spectrumHeight(double u)
{
    static const std::array<std::array<double, 3>, 6> lines = {{
        {0.21, 0.42, 0.016}, {0.33, 0.22, 0.020}, {0.47, 0.60, 0.014},
        {0.58, 0.30, 0.018}, {0.70, 0.48, 0.015}, {0.81, 0.18, 0.022},
    }};
    double h = 0.05 + 0.03 * std::sin(u * 9.0);
    for (const auto &line : lines) {
        const double d = (u - line[0]) / line[2];
        h += line[1] / (1 + d * d);
    }
    return h;
}

Colour sample(double u, double v)
{
    // Rounded square.
    const double margin = 0.03, radius = 0.2;
    const double cx = std::clamp(u, margin + radius, 1 - margin - radius);
    const double cy = std::clamp(v, margin + radius, 1 - margin - radius);
    if (u < margin || u > 1 - margin || v < margin || v > 1 - margin
        || std::hypot(u - cx, v - cy) > radius)
        return {};
    Colour c{0.04 + 0.03 * (1 - v), 0.12 + 0.10 * (1 - v), 0.24 + 0.18 * (1 - v), 1};

    const double left = 0.12, right = 0.88, baseline = 0.80;
    if (u >= left && u <= right) {
        const double top = baseline - spectrumHeight(u);
        if (v >= top && v <= baseline) {
            Colour light = spectral((u - left) / (right - left));
            light.a = 0.85;
            c = over(light, c);
        }
        if (std::fabs(v - top) < 0.012)
            c = over(Colour{1, 1, 1, 0.95}, c);
    }
    if (u >= left - 0.02 && u <= right + 0.02 && std::fabs(v - baseline) < 0.008)
        c = over(Colour{0.85, 0.9, 1, 0.9}, c);
    return c;
}

uint8_t toByte(double value)
{
    return uint8_t(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

void put16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void put32be(std::vector<uint8_t> &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putChunk(std::vector<uint8_t> &out, const char type[4], const std::vector<uint8_t> &data)
{
    put32be(out, uint32_t(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32be(out, crc32(body.data(), body.size()));
}

// 32-bit bottom-up bitmap with its AND mask, as an icon entry stores it.
std::vector<uint8_t> encodeIconBitmap(const RgbaImage &image)
{
    const int w = image.width, h = image.height;
    const size_t maskStride = size_t((w + 31) / 32) * 4;
    std::vector<uint8_t> out;
    put32(out, 40);
    put32(out, uint32_t(w));
    put32(out, uint32_t(h * 2)); // colour rows plus mask rows
    put16(out, 1);
    put16(out, 32);
    put32(out, 0); // uncompressed
    put32(out, uint32_t(size_t(w) * h * 4 + maskStride * h));
    for (int i = 0; i < 4; ++i)
        put32(out, 0);
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; ++x) {
            const uint8_t *p = &image.pixels[size_t(y * w + x) * 4];
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    for (int y = h - 1; y >= 0; --y) {
        std::vector<uint8_t> row(maskStride, 0);
        for (int x = 0; x < w; ++x)
            if (image.alpha(x, y) == 0)
                row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

} // namespace

RgbaImage drawAppIcon(int size)
{
    if (size < 1 || size > 1024)
        throw std::invalid_argument("icon size must be 1-1024");
    RgbaImage image;
    image.width = image.height = size;
    image.pixels.resize(size_t(size) * size * 4);
    constexpr int grid = 4; // supersampling per axis
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < grid; ++sy)
                for (int sx = 0; sx < grid; ++sx) {
                    const Colour c = sample((x + (sx + 0.5) / grid) / size, (y + (sy + 0.5) / grid) / size);
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            uint8_t *p = &image.pixels[size_t(y * size + x) * 4];
            if (a > 0) {
                p[0] = toByte(r / a);
                p[1] = toByte(g / a);
                p[2] = toByte(b / a);
            }
            p[3] = toByte(a / (grid * grid));
        }
    return image;
}

std::vector<uint8_t> encodePng(const RgbaImage &image)
{
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32be(header, uint32_t(image.width));
    put32be(header, uint32_t(image.height));
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, no interlace
    putChunk(out, "IHDR", header);

    std::vector<uint8_t> raw;
    const size_t stride = size_t(image.width) * 4;
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0); // filter: none
        raw.insert(raw.end(), image.pixels.begin() + std::ptrdiff_t(stride * y),
                   image.pixels.begin() + std::ptrdiff_t(stride * (y + 1)));
    }
    // zlib stream of stored blocks: no compressor needed, every reader accepts it.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t offset = 0;
    do {
        const size_t n = std::min<size_t>(65535, raw.size() - offset);
        z.push_back(offset + n == raw.size() ? 1 : 0);
        put16(z, uint32_t(n));
        put16(z, uint32_t(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + std::ptrdiff_t(offset), raw.begin() + std::ptrdiff_t(offset + n));
        offset += n;
    } while (offset < raw.size());
    uint32_t s1 = 1, s2 = 0;
    for (uint8_t byte : raw) {
        s1 = (s1 + byte) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    put32be(z, (s2 << 16) | s1);
    putChunk(out, "IDAT", z);
    putChunk(out, "IEND", {});
    return out;
}

std::vector<uint8_t> encodeIco(const std::vector<RgbaImage> &images)
{
    std::vector<std::vector<uint8_t>> payloads;
    for (const RgbaImage &image : images) {
        if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256)
            throw std::invalid_argument("icon images must be 1-256 pixels");
        payloads.push_back(image.width == 256 ? encodePng(image) : encodeIconBitmap(image));
    }
    std::vector<uint8_t> out;
    put16(out, 0);
    put16(out, 1); // icon
    put16(out, uint32_t(images.size()));
    uint32_t offset = uint32_t(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        out.push_back(uint8_t(images[i].width & 0xFF)); // 256 is written as 0
        out.push_back(uint8_t(images[i].height & 0xFF));
        out.push_back(0); // no palette
        out.push_back(0);
        put16(out, 1);
        put16(out, 32);
        put32(out, uint32_t(payloads[i].size()));
        put32(out, offset);
        offset += uint32_t(payloads[i].size());
    }
    for (const std::vector<uint8_t> &payload : payloads)
        out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<int> appIconSizes()
{
    return {16, 32, 48, 256};
}

} // namespace oradel::rig
