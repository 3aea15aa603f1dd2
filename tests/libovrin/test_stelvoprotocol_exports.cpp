// The library's boundary as a separately built application sees it: what the shared object
// exports by name, and what stays inside.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>

namespace {

class SharedLibrary
{
public:
    explicit SharedLibrary(const char *path) : mHandle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~SharedLibrary()
    {
        if (mHandle)
            dlclose(mHandle);
    }
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    bool loaded() const { return mHandle != nullptr; }
    void *symbol(const char *name) const { return dlsym(mHandle, name); }

private:
    void *mHandle;
};

} // namespace

TEST(StelvoProtocolExports, ApplicationsReachThePoolTheCallbackInterfaceAndTheIds)
{
    SharedLibrary library(OVRIN_SHARED_LIBRARY_PATH);
    ASSERT_TRUE(library.loaded()) << dlerror();

    struct Expected
    {
        const char *symbol;
        const char *meaning;
    };
    const Expected exported[] = {
        {"_ZTV20SpectrometerCallback", "vtable for SpectrometerCallback"},
        {"_ZTI20SpectrometerCallback", "typeinfo for SpectrometerCallback"},
        {"_ZN14StelvoProtocolC1Ev", "StelvoProtocol::StelvoProtocol()"},
        {"_ZN14StelvoProtocolD1Ev", "StelvoProtocol::~StelvoProtocol()"},
        {"_ZN14StelvoProtocol13connectDeviceEv", "StelvoProtocol::connectDevice()"},
        {"_ZN14StelvoProtocol16startMeasurementEP20SpectrometerCallbackiiii", "StelvoProtocol::startMeasurement"},
        {"_ZN14StelvoProtocol21startBatchMeasurementEP20SpectrometerCallbackiiii",
         "StelvoProtocol::startBatchMeasurement"},
        {"_ZN5OvrinC1Ev", "Ovrin::Ovrin()"},
    };
    for (const Expected &e : exported)
        EXPECT_NE(library.symbol(e.symbol), nullptr) << e.meaning;

    const auto *vid = static_cast<const uint16_t *>(library.symbol("_ZN14StelvoProtocol10TARGET_VIDE"));
    const auto *pid = static_cast<const uint16_t *>(library.symbol("_ZN14StelvoProtocol10TARGET_PIDE"));
    ASSERT_NE(vid, nullptr);
    ASSERT_NE(pid, nullptr);
    EXPECT_EQ(*vid, 0x354F);
    EXPECT_EQ(*pid, 0x0101);

    // Internal helpers of the pool stay hidden.
    EXPECT_EQ(library.symbol("_ZN14StelvoProtocol20checkStatusAndNotifyEP20SpectrometerCallbackiNSt6chrono10time_"
                             "pointINS2_3_V212steady_clockENS2_8durationIlSt5ratioILl1ELl1000000000EEEEEENS3_INS4_"
                             "12system_clockES8_EEii"),
              nullptr);
}
