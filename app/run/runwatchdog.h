#pragma once

#include <QObject>
#include <QTimer>

namespace oradel::run {

// Deadlines of a measurement run, in the GUI thread: one for the acquisition under way and
// one for the positioning chain under way, each with its bounded number of second chances.
// Expiry is reported once per arming; nothing here touches a device.
class RunWatchdog : public QObject
{
    Q_OBJECT

public:
    static constexpr int kAcquisitionRetries = 2;   // further attempts after a failed acquisition
    static constexpr int kPositioningResends = 1;   // further chains after one without confirmation
    static constexpr int kPositioningTimeoutMs = 3000;
    static constexpr int kAcquisitionMarginMs = 1000;

    explicit RunWatchdog(QObject *parent = nullptr);

    // The driver reports a device that delivers nothing after max(exposure/1000 + 2000, 3000) ms
    // and 2000 ms more; the watchdog waits that long and a margin, so the driver speaks first.
    static int acquisitionDeadlineMs(int exposureUs);

    void armAcquisition(int exposureUs);
    void armPositioning();
    void disarmAcquisition();
    void disarmPositioning();
    // Disarms both and forgets every failure: a new run starts with all its chances.
    void reset();

    bool acquisitionArmed() const { return m_acquisition.isActive(); }
    bool positioningArmed() const { return m_positioning.isActive(); }

    // Counts one failure; true while another attempt is allowed.
    bool acquisitionFailed();
    bool positioningFailed();
    // A result or a confirmation came: the next failure starts counting from zero.
    void acquisitionSucceeded() { m_acquisitionFailures = 0; }
    void positioningSucceeded() { m_positioningFailures = 0; }
    int acquisitionFailures() const { return m_acquisitionFailures; }

signals:
    void acquisitionExpired();
    void positioningExpired();

private:
    QTimer m_acquisition;
    QTimer m_positioning;
    int m_acquisitionFailures = 0;
    int m_positioningFailures = 0;
};

} // namespace oradel::run
