#include "usbhotplug.h"

#include <QDebug>
#include <QMetaObject>

#include <libusb.h>

namespace oradel::devices {

namespace {

constexpr int SPECTROMETER_VENDOR = 0x354F;
// How long the event thread waits for events before it looks at the stop request again.
constexpr int EVENT_WAIT_MS = 200;

// libusb calls back inside its event handling: nothing here may call libusb again.
int LIBUSB_CALL onHotplug(libusb_context *, libusb_device *, libusb_hotplug_event event, void *watcher)
{
    emit static_cast<UsbHotplugWatcher *>(watcher)->spectrometerPlugged(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return 0; // keep the callback
}

} // namespace

UsbHotplugWatcher::UsbHotplugWatcher(QObject *parent) : QObject(parent)
{
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        return;
    if (libusb_init(&m_context) != 0) {
        m_context = nullptr;
        return;
    }
    const int result = libusb_hotplug_register_callback(
        m_context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), SPECTROMETER_VENDOR, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        &onHotplug, this, &m_handle);
    if (result != LIBUSB_SUCCESS) {
        qDebug() << "USB hot-plug notices unavailable:" << libusb_error_name(result);
        libusb_exit(m_context);
        m_context = nullptr;
        return;
    }
    m_events = std::thread(&UsbHotplugWatcher::run, this);
}

UsbHotplugWatcher::~UsbHotplugWatcher()
{
    if (m_context == nullptr)
        return;
    m_stop.store(true);
    // Deregistering also wakes the event thread.
    libusb_hotplug_deregister_callback(m_context, m_handle);
    m_events.join();
    libusb_exit(m_context);
}

void UsbHotplugWatcher::run()
{
    while (!m_stop.load()) {
        timeval wait{0, EVENT_WAIT_MS * 1000};
        libusb_handle_events_timeout_completed(m_context, &wait, nullptr);
    }
}

} // namespace oradel::devices
