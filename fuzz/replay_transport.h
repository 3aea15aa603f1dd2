#pragma once

// A stand-in for the driver's USB transport, linked in place of libovrin/libusbinterface.cpp:
// the real SpectrometerDevice talks to it, and a ReplySource answers every command. The fuzz
// target answers with bytes of its input; the seed generator with the stand-in firmware.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class LibusbInterface;

namespace oradel::fuzz {

class ReplySource
{
public:
    virtual ~ReplySource() = default;
    // The reply to the command just written; nullopt makes the read fail as on a timeout.
    virtual std::optional<std::vector<uint8_t>> reply(const std::vector<uint8_t> &command) = 0;
};

// Every transport made from now on asks this source (not owned; nullptr: reads fail). While
// one is set, device detection finds one spectrometer.
void setReplySource(ReplySource *source);

// The driver logs every step on standard output and error; a fuzz target builds those lines
// as usual and drops them, so the fuzzer's own report stays readable.
void dropDriverLog();

// A transport as the pool would make it for one device.
std::unique_ptr<LibusbInterface> makeReplayTransport();

// While one lives, the driver's waits (settling, status polls) return at once on every
// thread: replayed replies do not depend on time.
class SkipDeviceWaits
{
public:
    SkipDeviceWaits();
    ~SkipDeviceWaits();
    SkipDeviceWaits(const SkipDeviceWaits &) = delete;
    SkipDeviceWaits &operator=(const SkipDeviceWaits &) = delete;
};

} // namespace oradel::fuzz
