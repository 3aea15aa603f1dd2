#include "usb_rig.h"

#include <umockdev.h>

#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace oradel::sim {

namespace {

constexpr std::chrono::milliseconds PARK_TIME{2}; // longest an empty reap is held back
constexpr gint64 QUIET_BEFORE_PARK_US = 20000;
constexpr const char *PRELOAD_LIBRARY = "libumockdev-preload.so.0";

struct Urb
{
    UMockdevIoctlClient *client; // ref
    UMockdevIoctlData *data;     // ref; resolved usbdevfs_urb with its buffer as child
    uint64_t id = 0;             // OUT URBs: the command handed to the firmware
};

struct Park
{
    uint64_t id;
    UMockdevIoctlClient *client; // ref
    UMockdevIoctlData *ptr;      // ref; the REAPURB argument (void **)
};

usbdevfs_urb *urbOf(Urb *u)
{
    return reinterpret_cast<usbdevfs_urb *>(u->data->data);
}

void freeUrb(Urb *u)
{
    g_object_unref(u->data);
    g_object_unref(u->client);
    delete u;
}

void freePark(Park *p)
{
    g_object_unref(p->ptr);
    g_object_unref(p->client);
    delete p;
}

// Text safe for udev's line format and USB string descriptors.
std::string usbSafe(const std::string &s)
{
    std::string out;
    for (char c : s)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')
            out.push_back(c);
    return out.substr(0, 31);
}

struct Reply
{
    std::vector<uint8_t> bytes;
    bool stalled = false; // the device stops after these bytes (see CommandResponse::stalled)
    bool held = false;    // no read gets it while the model holds it back (CommandResponse::held)
};

// Runs tasks one after another on a thread of its own, each not before its due time (tasks due
// at the same time keep their order).
class Worker
{
public:
    using Clock = std::chrono::steady_clock;

    ~Worker() { stop(); }

    void start()
    {
        mThread = std::thread([this] { run(); });
    }

    // False when the worker has stopped: the task never runs.
    bool post(std::function<void()> task, Clock::duration delay = Clock::duration::zero())
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            if (mStopping)
                return false;
            mTasks.emplace(Clock::now() + delay, std::move(task));
        }
        mWake.notify_one();
        return true;
    }

    // Runs what is queued at once, due or not, and ends the thread; later posts are refused.
    void stop()
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mStopping = true;
        }
        mWake.notify_one();
        if (mThread.joinable())
            mThread.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (mTasks.empty()) {
                if (mStopping)
                    return;
                mWake.wait(lock);
                continue;
            }
            auto first = mTasks.begin();
            if (!mStopping && first->first > Clock::now()) {
                mWake.wait_until(lock, first->first);
                continue;
            }
            std::function<void()> task = std::move(first->second);
            mTasks.erase(first);
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mMutex; //!< Guards the two members below
    std::multimap<Clock::time_point, std::function<void()>> mTasks;
    bool mStopping = false;
    std::condition_variable mWake;
    std::thread mThread;
};

// One emulated device. Its firmware (commands and late replies) runs on a thread of its own, so a
// slow command of one device holds up no other device. Its ioctls are served straight on
// umockdev's thread: none of them waits for the firmware, and handing each one to another thread
// cost more than the round trips it let overlap (a wake-up per ioctl, several per exchange).
struct Device
{
    uint8_t bus = 0, address = 0;
    EndpointLayout layout = EndpointLayout::Standard;
    std::string devnode, syspath, usbSerial;
    std::shared_ptr<FirmwareModel> model;
    Worker parkTimer; // ends held-back empty reaps that nothing completed in time
    Worker firmware;
    bool attached = false;             // ioctl handler attached to the node (Impl::lock guards it)
    std::atomic<bool> unplugged{false}; // set with `lock` held, read anywhere

    std::mutex lock; //!< Guards everything below
    bool sysfsPresent = false;
    std::deque<Reply> replies;                // bulk IN messages waiting to be read
    unsigned lateOutstanding = 0;             // late replies not yet sent: later ones wait behind
    std::deque<Reply> heldBack;               // replies produced while a late one is outstanding
    size_t replyOffset = 0;                   // bytes of the head message already read
    std::deque<Urb *> outUrbs;                // command messages the firmware has not taken yet
    uint64_t nextOutId = 0;
    std::deque<Urb *> inUrbs;                 // IN URBs waiting for data
    std::deque<Urb *> done;                   // completed URBs waiting to be reaped
    std::deque<Park *> parks;                 // held-back empty reaps
    uint64_t nextParkId = 0;
    std::vector<UMockdevIoctlClient *> clients; // refs; every fd that talked to the device
    UMockdevIoctlClient *claimedBy = nullptr;   // the fd holding interface 0 (one of `clients`)
    UsbFaults faults;
    bool kernelDriver = false;                  // a kernel driver holds interface 0
    UsbDeviceStats stats;

    bool hasInEndpoint(uint8_t ep, uint8_t type) const
    {
        switch (layout) {
        case EndpointLayout::Standard:
            return ep == 0x81 && type == USBDEVFS_URB_TYPE_BULK;
        case EndpointLayout::InterruptInOnly:
            return ep == 0x81 && type == USBDEVFS_URB_TYPE_INTERRUPT;
        case EndpointLayout::TwoBulkIn:
            return (ep == 0x81 || ep == 0x82) && type == USBDEVFS_URB_TYPE_BULK;
        }
        return false;
    }
};

} // namespace

// Process-wide: the ioctl handler may still be running when a rig goes away, so what it
// touches lives as long as the process (one rig at a time uses it). Lock order: `lock`, then
// one device's lock, then `testbedLock`; never two device locks at once.
struct EmulatedUsbRig::Impl
{
    std::mutex lock; //!< Guards the device lists and the handler
    std::atomic<bool> active{false};
    UMockdevIoctlBase *handler = nullptr;
    std::vector<std::unique_ptr<Device>> devices; // unplugged ones stay: open clients point at them
    std::vector<std::unique_ptr<Device>> retired; // devices of earlier rigs

    std::mutex testbedLock; //!< Serialises calls into the testbed (sysfs, uevents, node files)
    std::atomic<UMockdevTestbed *> testbed{nullptr};

    struct
    {
        std::atomic<uint64_t> submits{0}, reapsDone{0}, reapsEmpty{0}, reapsParked{0}, discards{0},
            unknownIoctls{0};
    } stats;
    std::atomic<gint64> lastActivity{0};
    std::atomic<long> doneWaiting{0}; // completed URBs not yet reaped, over every device
    std::atomic<long> parked{0};      // held-back reaps, over every device
    static constexpr guint32 CAPS = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                    USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                    USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

    static Impl &instance()
    {
        static Impl *impl = new Impl; // never destroyed: see above
        return *impl;
    }

    // ---- lookups (`lock` held) ----

    Device *findCurrent(const std::string &devnode)
    {
        for (auto it = devices.rbegin(); it != devices.rend(); ++it)
            if ((*it)->devnode == devnode && !(*it)->unplugged)
                return it->get();
        return nullptr;
    }

    Device *findCurrent(uint8_t bus, uint8_t address)
    {
        for (auto it = devices.rbegin(); it != devices.rend(); ++it)
            if ((*it)->bus == bus && (*it)->address == address && !(*it)->unplugged)
                return it->get();
        return nullptr;
    }

    Device *findCurrentLocked(uint8_t bus, uint8_t address)
    {
        std::lock_guard<std::mutex> guard(lock);
        return findCurrent(bus, address);
    }

    std::vector<Device *> allDevices()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Device *> out;
        for (auto &d : devices)
            out.push_back(d.get());
        return out;
    }

    // ---- URB bookkeeping (the device's lock held) ----

    static void finishUrb(Urb *u, const uint8_t *data, size_t length, int status)
    {
        usbdevfs_urb *urb = urbOf(u);
        size_t n = length;
        if (n > size_t(urb->buffer_length)) {
            n = size_t(urb->buffer_length);
            status = -EOVERFLOW; // babble, as the kernel reports it
        }
        if (n)
            std::memcpy(urb->buffer, data, n);
        urb->actual_length = int(n);
        urb->status = status;
    }

    void pushDone(Device &d, Urb *u)
    {
        d.done.push_back(u);
        ++doneWaiting;
    }

    // After a short packet the kernel ends the remaining URBs of the same transfer.
    void cancelContinuations(Device &d, UMockdevIoctlClient *client)
    {
        while (!d.inUrbs.empty()) {
            Urb *u = d.inUrbs.front();
            if (u->client != client || !(urbOf(u)->flags & USBDEVFS_URB_BULK_CONTINUATION))
                break;
            d.inUrbs.pop_front();
            finishUrb(u, nullptr, 0, -EREMOTEIO);
            pushDone(d, u);
        }
    }

    // Moves reply bytes into waiting IN URBs with USB stream semantics: a message longer than
    // an URB of whole packets fills it and goes on in the next one; a short packet (or the
    // end of the message) completes the URB. A stalled message that ends on a packet
    // boundary leaves its URB open with the bytes received so far.
    void matchIn(Device &d)
    {
        while (!d.inUrbs.empty() && !d.replies.empty()) {
            Reply &msg = d.replies.front();
            if (msg.held) {
                if (d.model && d.model->replyHeld())
                    break;
                msg.held = false;
            }
            Urb *u = d.inUrbs.front();
            usbdevfs_urb *urb = urbOf(u);
            const size_t cap = size_t(urb->buffer_length);
            const size_t filled = size_t(urb->actual_length);
            const size_t available = msg.bytes.size() - d.replyOffset;
            const size_t space = cap - filled;
            if (available > space && cap % 512 != 0) {
                // The last packet does not fit the buffer: babble, and the rest of it is lost.
                d.inUrbs.pop_front();
                std::memcpy(static_cast<uint8_t *>(urb->buffer) + filled, msg.bytes.data() + d.replyOffset, space);
                urb->actual_length = int(cap);
                urb->status = -EOVERFLOW;
                d.replies.pop_front();
                d.replyOffset = 0;
                pushDone(d, u);
                cancelContinuations(d, u->client);
                continue;
            }
            const size_t n = std::min(space, available);
            if (n)
                std::memcpy(static_cast<uint8_t *>(urb->buffer) + filled, msg.bytes.data() + d.replyOffset, n);
            urb->actual_length = int(filled + n);
            urb->status = 0;
            d.replyOffset += n;
            const bool messageEnded = d.replyOffset == msg.bytes.size();
            const bool stalled = messageEnded && msg.stalled;
            if (messageEnded) {
                d.replies.pop_front();
                d.replyOffset = 0;
            }
            if (filled + n == cap) {
                d.inUrbs.pop_front();
                pushDone(d, u);
                continue;
            }
            if (stalled && n % 512 == 0)
                break; // no short packet follows: the read waits
            d.inUrbs.pop_front();
            pushDone(d, u);
            cancelContinuations(d, u->client);
        }
    }

    Urb *takeDone(Device &d, UMockdevIoctlClient *client)
    {
        for (auto it = d.done.begin(); it != d.done.end(); ++it) {
            if ((*it)->client == client) {
                Urb *u = *it;
                d.done.erase(it);
                --doneWaiting;
                return u;
            }
        }
        return nullptr;
    }

    // Drops URBs of clients whose file descriptor is gone; the count of dropped ones.
    static long purgeStale(std::deque<Urb *> &q)
    {
        long dropped = 0;
        for (auto it = q.begin(); it != q.end();) {
            if (!umockdev_ioctl_client_get_connected((*it)->client)) {
                freeUrb(*it);
                it = q.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        return dropped;
    }

    // Completes the device's parked reaps: with the client's finished URB when there is one,
    // otherwise (work elsewhere, or unplug) with EAGAIN/ENODEV so libusb moves on to the fd
    // with work.
    void deliverParked(Device &d)
    {
        const bool anyDone = doneWaiting.load() > 0;
        for (auto it = d.parks.begin(); it != d.parks.end();) {
            Park *p = *it;
            Urb *u = takeDone(d, p->client);
            if (!u && !d.unplugged && !anyDone) {
                ++it;
                continue;
            }
            if (u) {
                umockdev_ioctl_data_set_ptr(p->ptr, 0, u->data);
                freeUrb(u);
                ++stats.reapsDone;
                umockdev_ioctl_client_complete(p->client, 0, 0);
            } else {
                ++stats.reapsEmpty;
                umockdev_ioctl_client_complete(p->client, -1, d.unplugged ? ENODEV : EAGAIN);
            }
            it = d.parks.erase(it);
            --parked;
            freePark(p);
        }
    }

    // libusb reaps one device after the other on one thread: a reap held back on a quiet device
    // must give way as soon as another device has something to reap. No device lock held.
    void wakeParked()
    {
        if (parked.load() == 0 || doneWaiting.load() == 0)
            return;
        for (Device *d : allDevices()) {
            std::lock_guard<std::mutex> guard(d->lock);
            if (!d->parks.empty())
                deliverParked(*d);
        }
    }

    // The kernel's view of a vanished device: pending URBs end with -ESHUTDOWN, later
    // ioctls fail with ENODEV.
    void killIo(Device &d)
    {
        d.unplugged = true;
        for (std::deque<Urb *> *q : {&d.outUrbs, &d.inUrbs}) {
            while (!q->empty()) {
                Urb *u = q->front();
                q->pop_front();
                urbOf(u)->status = -ESHUTDOWN;
                pushDone(d, u);
            }
        }
        d.replies.clear();
        d.heldBack.clear();
        d.replyOffset = 0;
        if (d.model)
            d.model->markUnplugged();
        deliverParked(d);
    }

    // sysfs entry, node and uevent; safe from any thread.
    void removeFromSysfs(Device &d)
    {
        std::lock_guard<std::mutex> guard(testbedLock);
        UMockdevTestbed *bed = testbed.load();
        if (!d.sysfsPresent || !bed)
            return;
        d.sysfsPresent = false;
        umockdev_testbed_uevent(bed, d.syspath.c_str(), "remove");
        umockdev_testbed_remove_device(bed, d.syspath.c_str());
    }

    void freeQueues(Device &d)
    {
        for (std::deque<Urb *> *q : {&d.outUrbs, &d.inUrbs, &d.done})
            for (Urb *u : *q)
                freeUrb(u);
        doneWaiting -= long(d.done.size());
        for (Park *p : d.parks) {
            umockdev_ioctl_client_complete(p->client, -1, ENODEV);
            freePark(p);
        }
        parked -= long(d.parks.size());
        d.outUrbs.clear();
        d.inUrbs.clear();
        d.done.clear();
        d.parks.clear();
        for (UMockdevIoctlClient *c : d.clients)
            g_object_unref(c);
        d.clients.clear();
    }

    // ---- device side ----

    // Minimal control endpoint: string descriptors only. Data length, or -1 to stall.
    static int control(const Device &d, uint8_t *buf, int bufLength)
    {
        if (bufLength < 8)
            return -1;
        const uint8_t *s = buf;
        if (!(s[0] == 0x80 && s[1] == 6 && s[3] == 3))
            return -1;
        uint8_t tmp[72];
        int n;
        if (s[2] == 0) {
            const uint8_t langs[4] = {4, 3, 0x09, 0x04};
            std::memcpy(tmp, langs, 4);
            n = 4;
        } else {
            std::string str;
            if (s[2] == 1)
                str = "Oradel";
            else if (s[2] == 2)
                str = "Stand-in Spectrometer";
            else if (s[2] == 3)
                str = d.usbSerial;
            else
                return -1;
            n = 2;
            for (char c : str) {
                if (n + 2 > int(sizeof tmp))
                    break;
                tmp[n++] = uint8_t(c);
                tmp[n++] = 0;
            }
            tmp[0] = uint8_t(n);
            tmp[1] = 3;
        }
        const int maxLength = std::min(bufLength - 8, int(s[6] | s[7] << 8));
        n = std::min(n, maxLength);
        std::memcpy(buf + 8, tmp, size_t(n));
        return n;
    }

    // ---- firmware thread ----

    // The firmware takes one command message: the host's write completes once it has (or fails
    // as the model says), and the reply is queued, at once or late.
    void runCommand(Device &d, uint64_t id, const std::vector<uint8_t> &message)
    {
        const CommandResponse response =
            d.model ? d.model->handleCommand(message.data(), message.size()) : CommandResponse{};
        {
            std::lock_guard<std::mutex> guard(d.lock);
            Urb *u = nullptr; // gone when the host gave up on the write, or on an unplug
            for (auto it = d.outUrbs.begin(); it != d.outUrbs.end(); ++it) {
                if ((*it)->id == id) {
                    u = *it;
                    d.outUrbs.erase(it);
                    break;
                }
            }
            if (response.unplug) {
                // The device vanished before the message arrived.
                if (u) {
                    urbOf(u)->actual_length = 0;
                    urbOf(u)->status = -ESHUTDOWN;
                    pushDone(d, u);
                }
                if (!d.unplugged) {
                    removeFromSysfs(d);
                    killIo(d);
                }
            } else {
                if (u) {
                    usbdevfs_urb *urb = urbOf(u);
                    // A refused message stalls the endpoint: libusb reports a pipe error.
                    urb->actual_length = response.writeFailed ? 0 : urb->buffer_length;
                    urb->status = response.writeFailed ? -EPIPE : 0;
                    pushDone(d, u);
                }
                if (response.reply && !response.writeFailed && !d.unplugged) {
                    Reply reply{*response.reply, response.stalled, response.held};
                    if (response.delay.count() > 0) {
                        ++d.lateOutstanding;
                        Device *dp = &d;
                        d.firmware.post([this, dp, reply] { lateReplyDue(*dp, reply); }, response.delay);
                    } else {
                        // A device answers in order: behind a late reply, the next ones wait too.
                        (d.lateOutstanding > 0 ? d.heldBack : d.replies).push_back(std::move(reply));
                    }
                }
                matchIn(d);
            }
            deliverParked(d);
        }
        wakeParked();
    }

    void lateReplyDue(Device &d, const Reply &reply)
    {
        {
            std::lock_guard<std::mutex> guard(d.lock);
            if (d.lateOutstanding > 0)
                --d.lateOutstanding;
            if (d.unplugged)
                return;
            ++d.stats.lateReplies;
            d.replies.push_back(reply);
            if (d.lateOutstanding == 0) {
                for (Reply &r : d.heldBack)
                    d.replies.push_back(std::move(r));
                d.heldBack.clear();
            }
            matchIn(d);
            deliverParked(d);
        }
        wakeParked();
    }

    // ---- ioctls (umockdev's thread) ----

    void parkExpired(Device &d, uint64_t id)
    {
        std::lock_guard<std::mutex> guard(d.lock);
        for (auto it = d.parks.begin(); it != d.parks.end(); ++it) {
            Park *p = *it;
            if (p->id != id)
                continue;
            umockdev_ioctl_client_complete(p->client, -1, d.unplugged ? ENODEV : EAGAIN);
            ++stats.reapsEmpty;
            d.parks.erase(it);
            --parked;
            freePark(p);
            return;
        }
    }

    // Runs on umockdev's thread for every ioctl of every device.
    static gboolean handleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
    {
        Impl &m = *static_cast<Impl *>(self);
        if (!m.active)
            return FALSE;
        // Each client (an open fd) stays bound to the device it opened, so an fd from before an
        // unplug keeps failing after a new device appears at the same address.
        auto *d = static_cast<Device *>(g_object_get_data(G_OBJECT(client), "oradel-usb-device"));
        if (!d) {
            {
                std::lock_guard<std::mutex> guard(m.lock);
                d = m.findCurrent(umockdev_ioctl_client_get_devnode(client));
            }
            if (!d)
                return FALSE;
            g_object_set_data(G_OBJECT(client), "oradel-usb-device", d);
            std::lock_guard<std::mutex> guard(d->lock);
            d->clients.push_back(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
        }
        m.handle(*d, client);
        return TRUE;
    }

    void handle(Device &d, UMockdevIoctlClient *client);
};

void EmulatedUsbRig::Impl::handle(Device &dev, UMockdevIoctlClient *client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client); // unowned
    long result = 0;
    int error = 0;

    if (!active) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    Device *d = &dev;
    std::unique_lock<std::mutex> guard(d->lock);
    d->stats.open = true;


    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        // Scatter-gather lets libusb submit a 16492-byte read as one URB.
        UMockdevIoctlData *c = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        if (c) {
            const guint32 caps = CAPS;
            std::memcpy(c->data, &caps, sizeof caps);
            g_object_unref(c);
        } else {
            result = -1;
            error = EFAULT;
        }
        break;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        ++d->stats.claims;
        if (d->unplugged) {
            result = -1;
            error = ENODEV;
            break;
        }
        // Claims are exclusive: the kernel refuses a second handle while the first holds it.
        const bool heldElsewhere = d->claimedBy != nullptr && d->claimedBy != client &&
                                   umockdev_ioctl_client_get_connected(d->claimedBy);
        if (heldElsewhere || d->faults.claimFails || d->kernelDriver) {
            ++d->stats.claimsRefused;
            result = -1;
            error = EBUSY;
            break;
        }
        d->claimedBy = client;
        break;
    }
    case USBDEVFS_RELEASEINTERFACE:
        ++d->stats.releases;
        if (d->claimedBy == client)
            d->claimedBy = nullptr;
        [[fallthrough]];
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        if (d->unplugged) {
            result = -1;
            error = ENODEV;
        }
        break;
    case USBDEVFS_GETDRIVER: { // ENODATA: no kernel driver bound
        UMockdevIoctlData *g = d->kernelDriver && !d->unplugged
                                   ? umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr)
                                   : nullptr;
        if (g) {
            auto *getdriver = reinterpret_cast<usbdevfs_getdriver *>(g->data);
            std::snprintf(getdriver->driver, sizeof getdriver->driver, "%s", "oradel-kernel-driver");
            g_object_unref(g);
        } else {
            result = -1;
            error = d->unplugged ? ENODEV : ENODATA;
        }
        break;
    }
    case USBDEVFS_IOCTL: { // only USBDEVFS_DISCONNECT (detach the kernel driver) comes here
        result = -1;
        if (d->unplugged)
            error = ENODEV;
        else if (!d->kernelDriver)
            error = ENODATA;
        else if (d->faults.detachFails)
            error = EPERM;
        else {
            d->kernelDriver = false;
            result = 0;
        }
        break;
    }

    case USBDEVFS_SUBMITURB: {
        ++stats.submits;
        lastActivity = g_get_monotonic_time();
        if (d->unplugged) {
            result = -1;
            error = ENODEV;
            break;
        }
        UMockdevIoctlData *ud = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!ud) {
            result = -1;
            error = EFAULT;
            break;
        }
        auto *urb = reinterpret_cast<usbdevfs_urb *>(ud->data);
        if (urb->buffer_length < 0) {
            g_object_unref(ud);
            result = -1;
            error = EINVAL;
            break;
        }
        if (urb->buffer_length > 0) {
            // The child stays alive with its parent; urb->buffer now points to our copy.
            UMockdevIoctlData *b = umockdev_ioctl_data_resolve(ud, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                               gsize(urb->buffer_length), nullptr);
            if (!b) {
                g_object_unref(ud);
                result = -1;
                error = EFAULT;
                break;
            }
            g_object_unref(b);
        }
        auto *u = new Urb{static_cast<UMockdevIoctlClient *>(g_object_ref(client)), ud};
        const uint8_t ep = urb->endpoint;
        if (urb->type == USBDEVFS_URB_TYPE_BULK && ep == 0x01) {
            // The write completes when the firmware has taken the message (runCommand), which
            // happens on the device's firmware thread: the submit itself never waits for it.
            ++d->stats.outTransfers;
            urb->actual_length = 0;
            urb->status = 0;
            u->id = ++d->nextOutId;
            std::vector<uint8_t> message(static_cast<const uint8_t *>(urb->buffer),
                                         static_cast<const uint8_t *>(urb->buffer) + urb->buffer_length);
            d->outUrbs.push_back(u);
            const uint64_t id = u->id;
            if (!d->firmware.post([this, d, id, message = std::move(message)] { runCommand(*d, id, message); })) {
                d->outUrbs.pop_back();
                freeUrb(u);
                result = -1;
                error = ENODEV;
            }
        } else if ((ep & 0x80) && d->hasInEndpoint(ep, urb->type)) {
            ++d->stats.inTransfers;
            d->stats.lastInEndpoint = ep;
            urb->actual_length = 0;
            urb->status = 0;
            d->inUrbs.push_back(u);
            matchIn(*d);
        } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            const int n = control(*d, static_cast<uint8_t *>(urb->buffer), urb->buffer_length);
            urb->actual_length = n < 0 ? 0 : n;
            urb->status = n < 0 ? -EPIPE : 0;
            pushDone(*d, u);
        } else {
            freeUrb(u);
            result = -1;
            error = ENOENT; // no such endpoint
        }
        break;
    }

    case USBDEVFS_REAPURB: // libusb only reaps without delay; umockdev's thread must never block
    case USBDEVFS_REAPURBNDELAY: {
        // The argument (where the URB's address goes) is fetched from the client only when
        // something goes there: an empty reap, the commonest call, costs one round trip less.
        doneWaiting -= purgeStale(d->done);
        matchIn(*d); // a reply the model held back may be free now
        if (Urb *u = takeDone(*d, client)) {
            UMockdevIoctlData *p = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
            if (!p) {
                pushDone(*d, u);
                result = -1;
                error = EFAULT;
                break;
            }
            umockdev_ioctl_data_set_ptr(p, 0, u->data); // struct and buffer go back on completion
            freeUrb(u);
            g_object_unref(p);
            ++stats.reapsDone;
            lastActivity = g_get_monotonic_time();
        } else if (!d->unplugged && doneWaiting.load() == 0 &&
                   g_get_monotonic_time() - lastActivity.load() > QUIET_BEFORE_PARK_US) {
            // The emulated fd always polls ready, so libusb would spin on empty reaps. Hold
            // this one back a little, but only when all is quiet: libusb reaps every open
            // device on each loop, and parking while busy would stall the others.
            UMockdevIoctlData *p = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
            if (!p) {
                result = -1;
                error = EFAULT;
                break;
            }
            auto *pk = new Park{++d->nextParkId, static_cast<UMockdevIoctlClient *>(g_object_ref(client)), p};
            d->parks.push_back(pk);
            ++parked;
            ++stats.reapsParked;
            const uint64_t id = pk->id;
            if (!d->parkTimer.post([this, d, id] { parkExpired(*d, id); }, PARK_TIME))
                parkExpired(*d, id); // stopping: the rig goes away
            return; // completed later
        } else {
            result = -1;
            error = d->unplugged ? ENODEV : EAGAIN;
            ++stats.reapsEmpty;
        }
        break;
    }

    case USBDEVFS_DISCARDURB: {
        ++stats.discards;
        // The argument is the client's URB pointer itself.
        gulong address = 0;
        std::memcpy(&address, arg->data, sizeof address);
        bool found = false;
        for (std::deque<Urb *> *q : {&d->inUrbs, &d->outUrbs}) {
            purgeStale(*q);
            for (auto it = q->begin(); it != q->end() && !found; ++it) {
                if ((*it)->data->client_addr == address && (*it)->client == client) {
                    Urb *u = *it;
                    q->erase(it);
                    urbOf(u)->status = -ENOENT; // reaped later with what it holds, as the kernel does
                    pushDone(*d, u);
                    found = true;
                }
            }
        }
        if (!found) {
            result = -1;
            error = EINVAL;
        }
        break;
    }

    default:
        ++stats.unknownIoctls;
        result = -1;
        error = ENOTTY;
        break;
    }

    deliverParked(*d);
    guard.unlock();
    umockdev_ioctl_client_complete(client, result, error);
    wakeParked();
}

EmulatedUsbRig::EmulatedUsbRig()
{
    if (!umockdevPreloadActive())
        throw std::runtime_error("the umockdev preload is not active in this process");
    Impl &m = Impl::instance();
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.active)
        throw std::runtime_error("only one emulated USB rig per process at a time");
    {
        std::lock_guard<std::mutex> bed(m.testbedLock);
        m.testbed = umockdev_testbed_new(); // sets UMOCKDEV_DIR for this process
    }
    m.handler = umockdev_ioctl_base_new();
    g_signal_connect(m.handler, "handle-ioctl", G_CALLBACK(Impl::handleIoctl), &m);
    for (auto *counter : {&m.stats.submits, &m.stats.reapsDone, &m.stats.reapsEmpty, &m.stats.reapsParked,
                          &m.stats.discards, &m.stats.unknownIoctls})
        *counter = 0;
    m.lastActivity = g_get_monotonic_time();
    m.active = true;
    mImpl = &m;
}

EmulatedUsbRig::~EmulatedUsbRig()
{
    Impl *m = mImpl;
    const std::vector<Device *> all = m->allDevices();
    for (Device *d : all) {
        std::lock_guard<std::mutex> guard(d->lock);
        if (!d->unplugged)
            m->killIo(*d);
        m->removeFromSysfs(*d);
    }
    UMockdevTestbed *testbed = m->testbed.load();
    for (Device *d : all) {
        bool wasAttached;
        {
            std::lock_guard<std::mutex> guard(m->lock);
            wasAttached = d->attached;
            d->attached = false;
        }
        if (wasAttached) {
            std::lock_guard<std::mutex> bed(m->testbedLock);
            umockdev_testbed_detach_ioctl(testbed, d->devnode.c_str(), nullptr);
        }
    }
    // From here on every ioctl fails with ENODEV; what the device threads still hold runs now.
    m->active = false;
    for (Device *d : all) {
        d->parkTimer.stop();
        d->firmware.stop();
    }
    UMockdevIoctlBase *handler;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        for (auto &d : m->devices) {
            {
                std::lock_guard<std::mutex> device(d->lock);
                m->freeQueues(*d);
            }
            m->retired.push_back(std::move(d)); // clients of the old testbed may still point here
        }
        m->devices.clear();
        handler = m->handler;
        m->handler = nullptr;
    }
    {
        std::lock_guard<std::mutex> bed(m->testbedLock);
        m->testbed = nullptr;
    }
    g_signal_handlers_disconnect_by_data(handler, m);
    g_object_unref(handler);
    g_object_unref(testbed); // removes the testbed directory
}

std::shared_ptr<FirmwareModel> EmulatedUsbRig::addDevice(const DeviceConfig &config, uint8_t bus, uint8_t address,
                                                         EndpointLayout layout)
{
    if (bus == 0 || address == 0 || address > 127)
        throw std::invalid_argument("USB bus must be 1-255 and address 1-127");
    Impl &m = *mImpl;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(bus), unsigned(address));
    auto dev = std::make_unique<Device>();
    dev->bus = bus;
    dev->address = address;
    dev->layout = layout;
    dev->devnode = node;
    dev->syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus) + "/" + std::to_string(bus) +
                   "-" + std::to_string(address);
    dev->usbSerial = usbSafe(config.serial);
    dev->model = std::make_shared<FirmwareModel>(config);
    std::shared_ptr<FirmwareModel> model = dev->model;
    Device *d = dev.get();
    d->parkTimer.start();
    d->firmware.start();

    // An earlier device at this node: its handler must go before a new one can listen.
    Device *previousAttached = nullptr;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        if (m.findCurrent(bus, address))
            throw std::invalid_argument("an emulated device is already at " + dev->devnode);
        for (auto &other : m.devices)
            if (other->devnode == dev->devnode && other->attached) {
                previousAttached = other.get();
                other->attached = false;
            }
        m.devices.push_back(std::move(dev));
    }
    std::unique_lock<std::mutex> bed(m.testbedLock);
    if (previousAttached)
        umockdev_testbed_detach_ioctl(m.testbed, previousAttached->devnode.c_str(), nullptr);

    // GLib leaves the socket of a detached handler behind; a new listener needs the path.
    gchar *root = umockdev_testbed_get_root_dir(m.testbed);
    gchar *sock = g_build_filename(root, "ioctl", d->devnode.c_str(), nullptr);
    unlink(sock);
    g_free(sock);
    g_free(root);

    // The handler first: the "add" uevent may make a client open the node at once.
    GError *err = nullptr;
    if (!umockdev_testbed_attach_ioctl(m.testbed, d->devnode.c_str(), m.handler, &err)) {
        std::string what = err ? err->message : "unknown error";
        g_clear_error(&err);
        bed.unlock();
        std::lock_guard<std::mutex> guard(d->lock);
        d->unplugged = true;
        throw std::runtime_error("cannot attach the ioctl handler: " + what);
    }
    bed.unlock();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        d->attached = true;
    }

    // libusb reads everything from sysfs: bus/device numbers, speed, active configuration
    // and the raw descriptors (device descriptor followed by the configuration).
    std::string endpoints;
    int endpointCount = 2;
    switch (layout) {
    case EndpointLayout::Standard:
        endpoints = "07050102000200" "07058102000200";
        break;
    case EndpointLayout::InterruptInOnly:
        endpoints = "07050102000200" "07058103400001";
        break;
    case EndpointLayout::TwoBulkIn:
        endpoints = "07050102000200" "07058102000200" "07058202000200";
        endpointCount = 3;
        break;
    }
    const int total = 9 + 9 + 7 * endpointCount;
    char descriptors[256];
    std::snprintf(descriptors, sizeof descriptors,
                  "1201000200000040%02x%02x%02x%02x000101020301" // device: USB 2.0, EP0 64, 1 config
                  "0902%02x000101008032"                         // configuration 1, 100 mA
                  "09040000%02xff000000"                          // interface 0, vendor class
                  "%s",
                  config.vendorId & 0xFF, config.vendorId >> 8, config.productId & 0xFF, config.productId >> 8,
                  total, endpointCount, endpoints.c_str());
    char *text = g_strdup_printf("P: %s\n"
                                 "N: bus/usb/%03u/%03u\n"
                                 "E: SUBSYSTEM=usb\n"
                                 "E: DEVTYPE=usb_device\n"
                                 "E: DRIVER=usb\n"
                                 "E: BUSNUM=%03u\n"
                                 "E: DEVNUM=%03u\n"
                                 "E: DEVNAME=%s\n"
                                 "E: PRODUCT=%x/%x/100\n"
                                 "E: ID_VENDOR_ID=%04x\n"
                                 "E: ID_MODEL_ID=%04x\n"
                                 "E: ID_SERIAL_SHORT=%s\n"
                                 "A: busnum=%u\\n\n"
                                 "A: devnum=%u\\n\n"
                                 "A: speed=480\\n\n"
                                 "A: bConfigurationValue=1\\n\n"
                                 "A: bNumConfigurations=1\\n\n"
                                 "A: idVendor=%04x\\n\n"
                                 "A: idProduct=%04x\\n\n"
                                 "A: manufacturer=Oradel\\n\n"
                                 "A: product=Stand-in Spectrometer\\n\n"
                                 "A: serial=%s\\n\n"
                                 "H: descriptors=%s\n",
                                 d->syspath.c_str() + 4, unsigned(bus), unsigned(address), unsigned(bus),
                                 unsigned(address), d->devnode.c_str(), unsigned(config.vendorId),
                                 unsigned(config.productId), unsigned(config.vendorId), unsigned(config.productId),
                                 d->usbSerial.c_str(), unsigned(bus), unsigned(address), unsigned(config.vendorId),
                                 unsigned(config.productId), d->usbSerial.c_str(), descriptors);
    bed.lock();
    const gboolean added = umockdev_testbed_add_from_string(m.testbed, text, &err);
    bed.unlock();
    g_free(text);
    std::lock_guard<std::mutex> guard(d->lock);
    if (!added) {
        std::string what = err ? err->message : "unknown error";
        g_clear_error(&err);
        m.killIo(*d);
        throw std::runtime_error("cannot add the emulated device: " + what);
    }
    d->sysfsPresent = true;
    return model;
}

std::vector<std::shared_ptr<FirmwareModel>> EmulatedUsbRig::addStandardChannels(unsigned channels, uint8_t bus,
                                                                                uint8_t firstAddress)
{
    std::vector<std::shared_ptr<FirmwareModel>> out;
    const std::vector<DeviceConfig> configs = standardChannelConfigs(channels);
    for (size_t i = 0; i < configs.size(); ++i)
        out.push_back(addDevice(configs[i], bus, uint8_t(firstAddress + i)));
    return out;
}

bool EmulatedUsbRig::unplug(uint8_t bus, uint8_t address)
{
    Impl &m = *mImpl;
    Device *d = m.findCurrentLocked(bus, address);
    if (!d)
        return false;
    {
        std::lock_guard<std::mutex> guard(d->lock);
        if (d->unplugged)
            return false;
        // Gone from sysfs first, so a client that re-enumerates on ENODEV no longer finds it.
        m.removeFromSysfs(*d);
        m.killIo(*d);
    }
    m.wakeParked();
    return true;
}

bool EmulatedUsbRig::setUsbFaults(uint8_t bus, uint8_t address, const UsbFaults &faults)
{
    Impl &m = *mImpl;
    std::string syspath, devnode;
    bool wasOpenFailing = false;
    {
        Device *d = m.findCurrentLocked(bus, address);
        if (!d)
            return false;
        std::lock_guard<std::mutex> guard(d->lock);
        if (!d->sysfsPresent)
            return false;
        wasOpenFailing = d->faults.openFails;
        d->faults = faults;
        d->kernelDriver = faults.kernelDriverBound || faults.detachFails;
        syspath = d->syspath;
        devnode = d->devnode;
    }
    std::lock_guard<std::mutex> bed(m.testbedLock);
    // libusb reads the active configuration from sysfs when asked for its descriptor; 9 is
    // no configuration this device has.
    umockdev_testbed_set_attribute(m.testbed, syspath.c_str(), "bConfigurationValue",
                                   faults.configUnreadable ? "9" : "1");
    // An open fails when the node cannot be opened for writing: a directory stands in for it
    // meanwhile (EISDIR). A missing node would do too, but libusb takes that for an unplug.
    if (faults.openFails != wasOpenFailing) {
        gchar *root = umockdev_testbed_get_root_dir(m.testbed);
        const std::string node = std::string(root) + devnode;
        const std::string hidden = node + ".unopenable";
        g_free(root);
        if (faults.openFails) {
            std::rename(node.c_str(), hidden.c_str());
            mkdir(node.c_str(), 0755);
        } else {
            rmdir(node.c_str());
            std::rename(hidden.c_str(), node.c_str());
        }
    }
    return true;
}

std::shared_ptr<FirmwareModel> EmulatedUsbRig::device(uint8_t bus, uint8_t address) const
{
    Impl &m = *mImpl;
    Device *d = m.findCurrentLocked(bus, address);
    return d ? d->model : nullptr;
}

UsbDeviceStats EmulatedUsbRig::deviceStats(uint8_t bus, uint8_t address) const
{
    Impl &m = *mImpl;
    std::lock_guard<std::mutex> guard(m.lock);
    for (auto it = m.devices.rbegin(); it != m.devices.rend(); ++it) {
        if ((*it)->bus != bus || (*it)->address != address)
            continue;
        std::lock_guard<std::mutex> device((*it)->lock);
        UsbDeviceStats out = (*it)->stats;
        for (UMockdevIoctlClient *c : (*it)->clients)
            out.openClients += umockdev_ioctl_client_get_connected(c) ? 1 : 0;
        return out;
    }
    return {};
}

UsbRigStats EmulatedUsbRig::stats() const
{
    Impl &m = *mImpl;
    UsbRigStats out;
    out.submits = m.stats.submits;
    out.reapsDone = m.stats.reapsDone;
    out.reapsEmpty = m.stats.reapsEmpty;
    out.reapsParked = m.stats.reapsParked;
    out.discards = m.stats.discards;
    out.unknownIoctls = m.stats.unknownIoctls;
    return out;
}

bool umockdevPreloadActive()
{
    // Asking the dynamic linker is the only reliable test: umockdev's own check caches a
    // negative answer taken before any testbed exists.
    void *handle = dlopen(PRELOAD_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

void ensureUmockdevPreload(int argc, char **argv)
{
    (void)argc;
    if (umockdevPreloadActive())
        return;
    const char *old = std::getenv("LD_PRELOAD");
    std::string preload = PRELOAD_LIBRARY;
    if (old && *old)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    // The preload lands ahead of the ASan runtime in the library list.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
    setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
#endif
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    std::_Exit(127);
}

} // namespace oradel::sim
