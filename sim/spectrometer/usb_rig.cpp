#include "usb_rig.h"

#include <stdexcept>

namespace oradel::sim {

struct EmulatedUsbRig::Impl
{
};

EmulatedUsbRig::EmulatedUsbRig() : mImpl(std::make_unique<Impl>())
{
    throw std::runtime_error("USB emulation not available yet");
}

EmulatedUsbRig::~EmulatedUsbRig() = default;

std::shared_ptr<FirmwareModel> EmulatedUsbRig::addDevice(const DeviceConfig &, uint8_t, uint8_t, EndpointLayout)
{
    return nullptr;
}

std::vector<std::shared_ptr<FirmwareModel>> EmulatedUsbRig::addStandardChannels(unsigned, uint8_t, uint8_t)
{
    return {};
}

bool EmulatedUsbRig::unplug(uint8_t, uint8_t) { return false; }
std::shared_ptr<FirmwareModel> EmulatedUsbRig::device(uint8_t, uint8_t) const { return nullptr; }
UsbDeviceStats EmulatedUsbRig::deviceStats(uint8_t, uint8_t) const { return {}; }
UsbRigStats EmulatedUsbRig::stats() const { return {}; }
bool umockdevPreloadActive() { return false; }
void ensureUmockdevPreload(int, char **) {}

} // namespace oradel::sim
