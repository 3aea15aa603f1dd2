// Derives from the exported callback interface and uses the exported pool, as an application does.
#include <spectrometercallback.h>
#include <stelvoprotocol.h>

#include <cstdio>

namespace {
class PrintingCallback : public SpectrometerCallback
{
public:
    void onDataReceived(std::string, const std::vector<float> &, const std::vector<float> &) override {}
    void onDataReceivedBanch(std::string, const std::vector<float> &, const std::vector<std::vector<float>> &) override {}
    void onError(std::string, const std::string &) override {}
};
} // namespace

int main()
{
    PrintingCallback callback;
    StelvoProtocol pool;
    std::printf("%04x:%04x %zu\n", StelvoProtocol::TARGET_VID, StelvoProtocol::TARGET_PID,
                pool.getConnectedDeviceCount());
    return pool.getConnectedDeviceCount() == 0 ? 0 : 1;
}
