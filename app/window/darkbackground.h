#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <optional>
#include <thread>

class DeviceManager;
class QProgressDialog;
class QWidget;

namespace oradel::window {

// Takes a dark spectrum on every spectrometer and switches device-side dark subtraction on.
// Each device blocks for the whole dark acquisition (up to about 100 s), so the work runs on a
// thread of its own while a modal progress dialog keeps the window from starting anything
// else; a box tells the operator how it ended.
class DarkBackground : public QObject
{
    Q_OBJECT

public:
    DarkBackground(DeviceManager *manager, QWidget *window);
    // Waits for a dark acquisition still under way: the devices must outlive it.
    ~DarkBackground() override;

    // Starts with the given integration time; false (and nothing started) while one runs.
    bool start(int integrationTime);
    bool isRunning() const { return m_running; }
    // When the dark spectra now subtracted were taken; nullopt when no device subtracts one.
    // A dark acquisition that failed on any device leaves none subtracting: a spectrum stitched
    // from corrected and uncorrected parts would be recorded as neither.
    std::optional<QDateTime> activeSince() const { return m_activeSince; }
    // Switches the subtraction off on every device; the failures, one text per device.
    QStringList clear();
    // Blocks until the worker has ended (its result is still reported through the event loop).
    void wait();

signals:
    // Every device done (failures lists those that failed; empty when all succeeded).
    void finished(const QStringList &failures);
    // activeSince() changed.
    void stateChanged();

private:
    void complete(const QStringList &failures);

    DeviceManager *m_manager;
    QWidget *m_window;
    QPointer<QProgressDialog> m_progress;
    std::thread m_worker;
    bool m_running = false; // GUI thread only
    std::optional<QDateTime> m_activeSince; // GUI thread only
};

} // namespace oradel::window
