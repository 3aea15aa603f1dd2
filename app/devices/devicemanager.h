#pragma once

#include "spectrometer.h"
#include "spectrometercallback.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StelvoProtocol;
struct SpectrometerParameters;
namespace oradel::devices {
class UsbHotplugWatcher;
} // namespace oradel::devices

// The application's only link to the spectrometers: owns the driver's device pool, keeps one
// record per detected device, and turns spectra delivered on the driver's measurement threads
// into spectrumDataReady, which reaches receivers in the GUI thread as queued calls.
class DeviceManager : public QObject, public SpectrometerCallback
{
    Q_OBJECT

public:
    explicit DeviceManager(QObject *parent = nullptr);
    ~DeviceManager() override;

    // Connects the attached devices, builds one record per device and switches them to software
    // triggering. A device whose calibration file holds a sound table (calibrationTableFault) is
    // calibrated: its record and every spectrum it delivers from then on carry that table. Any
    // other file (missing, unreadable, malformed, empty or unsound, the reason logged in one
    // line) leaves the device's own table. Driver failures are logged; detection then goes on
    // with the devices it has.
    std::vector<Spectrometer *> DetectDeviceLst();
    // Whether the spectrometer with this serial number was calibrated at the last detection.
    bool isCalibrated(const std::string &serialNumber) const;
    // "已校准" or "未校准（<why>）" for the spectrometer with this serial number at the last
    // detection; empty for a serial number not detected.
    QString calibrationState(const std::string &serialNumber) const;
    // Values of "wavelength_calibrated_files/wavelength_calibrated_<serial>.txt" in the working
    // directory. Throws std::runtime_error when the file cannot be opened, holds a token that is
    // not a number, or the serial number is not fit for a file name.
    std::vector<float> readWavelengthCalibratedFile(const std::string &serialNumber);
    void CloseAllDevice();
    void DeactivateDeviceLst();
    // Closes every spectrometer, deletes the records and detects the attached ones afresh, as
    // at start-up (calibration files read again): a device that came back or was added is
    // found without a restart. Records returned by an earlier detection are gone afterwards.
    // Stops an acquisition under way. Emits devicesRedetected.
    std::vector<Spectrometer *> redetect();

signals:
    // Emitted on the driver thread that delivered the spectrum.
    void spectrumDataReady(QString deviceIndex, const QVector<float> &wavelengthList,
                           const QVector<float> &spectrumList);
    // Emitted on the driver thread that gave up on a device's acquisition.
    void measurementFailed(QString serialNumber, QString error);
    // The driver refused the queued start with this ticket (StartMeasureQueued). Emitted on
    // the manager's command thread, after the refusal was logged.
    void measurementRefused(quint64 ticket);
    // A spectrometer went away (unplugged, powered off): its measurement thread has ended and it
    // stays unusable until redetect(). Emitted in the manager's (GUI) thread, after
    // measurementFailed for the same loss.
    void deviceLost(QString serialNumber, QString reason);
    // redetect() finished with this many spectrometers.
    void devicesRedetected(int deviceCount);
    // The system reported a spectrometer plugged in (true) or pulled out (false); on Linux,
    // from libusb's hot-plug notices. The records stay as they are until redetect(). Emitted
    // in the manager's (GUI) thread.
    void spectrometerPlugged(bool arrived);

public slots:
    // Driver callbacks; they run on the measurement threads and touch no member but the
    // calibrated tables, under their lock.
    void onDataReceived(std::string deviceIndex, const std::vector<float> &wavelength,
                        const std::vector<float> &spectrum) override;
    void onDataReceivedBanch(std::string deviceIndex, const std::vector<float> &wavelength,
                             const std::vector<std::vector<float>> &spectrum) override;
    void onError(std::string deviceIndex, const std::string &error) override;
    // One acquisition on every device; 0 when the driver started it, -1 when it refused.
    int StartMeasure(int integrationTime, int nrAverages);
    // StartMeasure on the manager's command thread, after every start queued before it: the
    // caller goes on at once, while the driver stops the previous acquisition and starts the
    // new one. Every other call of the manager waits until the queued starts have run, so each
    // device sees its exchanges in the order they were asked for. A refusal comes back as
    // measurementRefused with the ticket returned here.
    // `cycles` acquisitions follow one another on each device, configured once (a live view
    // asks for a series without end, ended by StopMeasure).
    quint64 StartMeasureQueued(int integrationTime, int nrAverages, int cycles = 1);
    // The integration time of the series under way for its next cycles, in order after the
    // starts queued before it.
    void ChangeExposureQueued(int integrationTime);
    // Ends the acquisition under way on every device and joins the driver's threads.
    void StopMeasure();
    // A dark spectrum on every device with this integration time, which also switches their
    // dark subtraction on. Blocks up to about 100 s per device; safe off the GUI thread while
    // nothing else uses the devices. One text per device that failed; empty when all succeeded.
    QStringList TakeDarkSpectrum(int integrationTime);
    // Switches every device's dark subtraction off. One text per device that failed; empty when
    // all succeeded.
    QStringList ClearDarkSpectrum();

private:
    void deleteRecords();
    // Reads and checks the device's calibration file: its table goes into `table` and the result
    // is empty, or the result says why the file cannot serve (the reason logged where it is news).
    std::string calibrationOf(const SpectrometerParameters &parameters, std::vector<double> &table);
    // Blocks until the command thread has run every start queued so far.
    void waitForQueuedStarts();
    void runCommands();
    void queueCommand(std::function<void()> command);

    // GUI thread only.
    static std::vector<Spectrometer *> m_pDeviceLst;
    static int m_nDeviceNum;
    StelvoProtocol *m_pProtocol;
    oradel::devices::UsbHotplugWatcher *m_hotplug = nullptr;
    // Calibrated tables by serial number: detection writes them, the driver's threads read them.
    mutable std::mutex m_calibrationMutex;
    std::map<std::string, QVector<float>> m_calibratedTables; //!< Guarded by m_calibrationMutex
    std::map<std::string, std::string> m_calibrationStates;   //!< Guarded by m_calibrationMutex

    // The command thread runs queued starts one after another; it is started with the first.
    std::thread m_commandThread; // started and joined in the GUI thread
    std::mutex m_commandMutex;
    std::condition_variable m_commandQueued;
    std::condition_variable m_commandsDone;
    std::deque<std::function<void()>> m_commands; //!< Guarded by m_commandMutex
    bool m_commandRunning = false;                //!< Guarded by m_commandMutex
    bool m_commandThreadEnding = false;           //!< Guarded by m_commandMutex
    quint64 m_lastTicket = 0;                     // GUI thread only
};
