#pragma once

// The lines a small emulated spectrometer (3 pixels, one nanometre wide) writes on standard
// output while it initialises, from the parameter read to the end. The device and the pool
// tests both check them verbatim.

#include <cstddef>
#include <string>
#include <vector>

namespace initlog {

inline std::vector<std::string> initialisationLines(const std::string &serial, int firstNm)
{
    const std::string first = std::to_string(firstNm);
    const std::string last = std::to_string(firstNm + 1);
    return {
        "正在获取设备参数...",
        "获取序列号...",
        "序列号: " + serial,
        "获取起始像素...",
        "起始像素: 0",
        "获取结束像素...",
        "结束像素: 2",
        "获取像素数量...",
        "像素数量: 3",
        "获取波长信息...",
        "Wavelength range: " + first + " to " + last + " nm",
        "波长范围: " + first + " - " + last + " nm",
        "读取到软件版本: 4.1.7.0",
        "设备软件版本: 4.1.7.0",
        "最小支持版本: 4.0.7.1",
        "设备支持日期时间功能",
        "设备时间同步成功",
        "设置增益成功 0",
        "设备初始化完成",
    };
}

// A device whose pixel-count command fails logs only the lines before its reply.
constexpr size_t kLinesBeforePixelCount = 8;

} // namespace initlog
