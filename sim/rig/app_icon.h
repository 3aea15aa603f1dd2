#pragma once

// The application's window icon, drawn by code: a spectrum of coloured emission lines on a
// dark rounded square. Encoded as a Windows icon file (small sizes as 32-bit bitmaps, the
// largest as PNG) and as a plain PNG.

#include <cstdint>
#include <string>
#include <vector>

namespace oradel::rig {

// Straight (not premultiplied) RGBA, rows from the top.
struct RgbaImage
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // 4 bytes per pixel

    uint8_t alpha(int x, int y) const { return pixels[size_t(y * width + x) * 4 + 3]; }
};

RgbaImage drawAppIcon(int size);

// A PNG file (8-bit RGBA, stored deflate blocks).
std::vector<uint8_t> encodePng(const RgbaImage &image);

// An .ico file holding the images in order; sizes 1-256. Images of 256 pixels are stored as
// PNG, smaller ones as 32-bit bitmaps with an AND mask.
std::vector<uint8_t> encodeIco(const std::vector<RgbaImage> &images);

// The sizes app_icon.ico holds.
std::vector<int> appIconSizes();

} // namespace oradel::rig
