#pragma once

#include "ovrin_export.h"

#include <string>
#include <vector>

// The message of onError when a device is gone (unplugged, powered off): its measurement
// thread has ended, and the device must be detected again before it can be used.
inline constexpr char DEVICE_LOST_MESSAGE[] = "Device disconnected.";

// Implemented by applications. Called on the device's measurement thread; the references
// are valid only for the duration of the call.
class OVRIN_API SpectrometerCallback
{
public:
    virtual ~SpectrometerCallback();
    virtual void onDataReceived(std::string serialNumber,
                                const std::vector<float> &wavelengths,
                                const std::vector<float> &spectrum) = 0;
    virtual void onDataReceivedBanch(std::string serialNumber,
                                     const std::vector<float> &wavelengths,
                                     const std::vector<std::vector<float>> &spectra) = 0;
    virtual void onError(std::string serialNumber, const std::string &message) = 0;
};
