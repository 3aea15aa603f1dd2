#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How far a calibration table may lie from the device's own table. A calibration corrects the
// factory table by a fraction of a nanometre (a pixel spans 0.1-0.5 nm on these devices); a
// table several nanometres away is another device's, shifted or mistyped, and would put every
// line on a neighbouring element's wavelength. 5 nm is ten times any correction seen.
constexpr double CALIBRATION_MAX_DEVIATION_NM = 5.0;

// Why `table` cannot serve as the wavelengths of a device with `pixelCount` pixels and its own
// `deviceTable`; empty when it can. It must hold one finite value per pixel, strictly increasing,
// each within CALIBRATION_MAX_DEVIATION_NM of the device's value (when the device has a value
// per pixel to compare with). The text is short enough for a status line.
std::string calibrationTableFault(const std::vector<float> &table, const std::vector<float> &deviceTable,
                                  size_t pixelCount);

// The application's record of one detected spectrometer.
class Spectrometer
{
public:
    Spectrometer(int16_t index, std::string serialNumber);

    // True when m_vecWavelength is the table of the device's calibration file.
    bool isCalibrated() const { return m_bCalibrated; }
    // "已校准", or "未校准（<why>）" with the reason the calibration file was not used.
    std::string calibrationState() const;

    int16_t m_nIndex;                   // position in the driver's pool, from 0
    std::string m_strSerialNumber;      // as the device reports it
    std::vector<double> m_vecWavelength; // calibrated table, the device's own, or empty
    bool m_bCalibrated = false;
    std::string m_strCalibrationFault;  // why the device's own table is used; empty when calibrated
};
