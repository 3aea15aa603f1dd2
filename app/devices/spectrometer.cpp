#include "spectrometer.h"

#include <utility>

Spectrometer::Spectrometer(int16_t index, std::string serialNumber)
    : m_nIndex(index)
    , m_strSerialNumber(std::move(serialNumber))
{
}
