#include "spectrometer.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace {

std::string number(double value)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

} // namespace

std::string calibrationTableFault(const std::vector<float> &table, const std::vector<float> &deviceTable,
                                  size_t pixelCount)
{
    if (table.empty())
        return "校准文件中没有数值";
    if (table.size() != pixelCount)
        return "数值个数与像素数不符：" + std::to_string(table.size()) + "个，像素数" + std::to_string(pixelCount);
    for (size_t i = 0; i < table.size(); ++i) {
        if (!std::isfinite(table[i]))
            return "第" + std::to_string(i + 1) + "个数值不是有限数";
    }
    for (size_t i = 1; i < table.size(); ++i) {
        if (!(table[i] > table[i - 1]))
            return "波长不是严格递增：第" + std::to_string(i + 1) + "个数值 " + number(table[i]) + " nm 不大于前一个 "
                   + number(table[i - 1]) + " nm";
    }
    if (deviceTable.size() == table.size()) {
        for (size_t i = 0; i < table.size(); ++i) {
            const double deviation = std::fabs(double(table[i]) - double(deviceTable[i]));
            if (!(deviation <= CALIBRATION_MAX_DEVIATION_NM))
                return "第" + std::to_string(i + 1) + "个数值与设备波长表相差 " + number(deviation) + " nm，超过 "
                       + number(CALIBRATION_MAX_DEVIATION_NM) + " nm";
        }
    }
    return {};
}

Spectrometer::Spectrometer(int16_t index, std::string serialNumber)
    : m_nIndex(index)
    , m_strSerialNumber(std::move(serialNumber))
{
}

std::string Spectrometer::calibrationState() const
{
    if (m_bCalibrated)
        return "已校准";
    return "未校准（" + (m_strCalibrationFault.empty() ? std::string("无校准文件") : m_strCalibrationFault) + "）";
}
