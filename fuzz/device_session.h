#pragma once

// The input format of the device-reply target, shared with the seed generator:
//   u8 operation count, that many operation codes (DeviceOp, taken modulo kDeviceOpCount),
//   then the replies in exchange order, each a block (u16 length + bytes; kMissingBlock: the
//   read fails). The device's initialisation consumes the first replies.

#include <cstdint>

namespace oradel::fuzz {

enum class DeviceOp : uint8_t {
    GetSpectrum,
    GetSpectrumWithTime,
    GetSpectrumWithExposure,
    GetAllSpectrumData,
    GetStatusInfo,
    GetTriggerMode,
    SetSoftwareTrigger,
    SetExternalTrigger,
    StartMeasure,
    TakeDarkSpectrum,
    DiscardSpectrum,
    SetDelayParams,
    SetExposureParams,
    SetSubtractDark,
    StandBy,
};
constexpr uint8_t kDeviceOpCount = 15;

} // namespace oradel::fuzz
