#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <thread>

struct libusb_context;

namespace oradel::devices {

// Notices of spectrometers (USB vendor 0x354F) plugged in or pulled out, from libusb's
// hot-plug events on a context and an event thread of its own. Where libusb has no hot-plug
// support (or no context can be made) it reports nothing.
class UsbHotplugWatcher : public QObject
{
    Q_OBJECT

public:
    explicit UsbHotplugWatcher(QObject *parent = nullptr);
    ~UsbHotplugWatcher() override;

    // Whether notices can come at all.
    bool active() const { return m_context != nullptr; }

signals:
    // In the watcher's thread: a spectrometer arrived (true) or left (false).
    void spectrometerPlugged(bool arrived);

private:
    void run();

    libusb_context *m_context = nullptr;
    int m_handle = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_events;
};

} // namespace oradel::devices
