#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The application's record of one detected spectrometer.
class Spectrometer
{
public:
    Spectrometer(int16_t index, std::string serialNumber);

    // True when m_vecWavelength is the table of the device's calibration file.
    bool isCalibrated() const { return m_bCalibrated; }

    int16_t m_nIndex;                   // position in the driver's pool, from 0
    std::string m_strSerialNumber;      // as the device reports it
    std::vector<double> m_vecWavelength; // calibrated table, the device's own, or empty
    bool m_bCalibrated = false;
};
