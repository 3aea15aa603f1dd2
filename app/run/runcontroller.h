#pragma once

#include "csvexport.h"
#include "fileidentity.h"
#include "measurementstore.h"
#include "runparameters.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace oradel::run {

class RunWatchdog;

// What a run asks of its surroundings. The window implements it: it owns the devices, the
// measurement timer and the boxes; the controller decides when each is used.
class RunHost
{
public:
    enum class AcquisitionStart { Started, NoSpectrometer, Refused };

    virtual ~RunHost() = default;
    // Sends the probe tube to a drive position; the positioning chain confirms through
    // RunController::positioned().
    virtual void sendRunPosition(int position) = 0;
    virtual AcquisitionStart startAcquisition(int integrationTime) = 0;
    // The live view's acquisitions: configured once, one cycle after the other until
    // discardAcquisition(), each cycle's spectra handed on as an acquisition's are.
    virtual AcquisitionStart startLiveAcquisition(int integrationTime) { return startAcquisition(integrationTime); }
    // The live view's integration time for its cycles still to come.
    virtual void changeLiveIntegrationTime(int integrationTime) { (void)integrationTime; }
    // Stops the driver's acquisition and drops every spectrum it still delivers.
    virtual void discardAcquisition() = 0;
    virtual void setPolling(bool on) = 0;
    // Writes the angle's CSV file from the spectrum row firstSpectrumId of run measureId on. The
    // window serves its event loop meanwhile (the operator may cancel, or press stop): the run
    // is in Exporting then, and what arrives is taken in that state.
    virtual oradel::storage::CsvExport::Written exportAngle(qint64 measureId, qint64 firstSpectrumId) = 0;
    virtual void showRunWarning(const QString &text) = 0;
    virtual void showRunInformation(const QString &text) = 0;
};

// One measurement run as a state machine: the sweep over the angles, the acquisitions at each
// angle, the angle-end export, the watchdogs and every way a run ends. The run is always in
// exactly one state; an event that does not fit the state is refused and logged where it
// arrives. GUI thread only.
class RunController : public QObject
{
    Q_OBJECT

public:
    enum class State {
        Idle,        // no run
        Positioning, // the probe tube is moving to the angle; its confirmation is awaited
        Ready,       // at the angle; the next timer tick starts an acquisition or ends the angle
        Acquiring,   // an acquisition is under way; its processed result is awaited
        Exporting,   // the host writes the angle's CSV file (and serves the event loop meanwhile)
        Stopping,    // the run ends once the export under way returns; nothing else happens
        Live,          // live view: the continuous acquisition (re)starts at the next tick; nothing is stored
        LiveAcquiring, // live view: the continuous acquisition is under way, frame after frame
    };
    Q_ENUM(State)

    explicit RunController(RunHost &host, QObject *parent = nullptr);

    State state() const { return m_state; }
    bool running() const { return m_state != State::Idle; }
    bool live() const { return m_state == State::Live || m_state == State::LiveAcquiring; }
    // An acquisition is under way whose spectra are awaited (a run's or the live view's).
    bool acquiring() const { return m_state == State::Acquiring || m_state == State::LiveAcquiring; }
    int liveFrames() const { return m_liveFrames; }
    static QString stateName(State state);

    const RunParameters &parameters() const { return m_parameters; }
    qint64 measureId() const { return m_measureId; }
    double currentAngle() const { return m_currentAngle; }
    int targetPosition() const { return m_targetPosition; }
    int collectionsDone() const { return m_collectionsDone; }
    int angleIndex() const { return m_angleIndex; }
    int angleCount() const { return m_angleCount; }
    RunWatchdog *watchdog() const { return m_watchdog; }
    // The probe tube's port, named when a run ends because the drive does not answer.
    void setDriveName(const QString &name) { m_driveName = name; }

    // Writes the run row and sends the probe tube to the first angle. False, with a box naming
    // the database and the reason, when the row cannot be written: nothing moves then.
    bool start(const RunParameters &parameters);
    // Live view: acquires on every spectrometer again and again at this integration time,
    // without moving the drive and without storing, until stop(). Only from Idle.
    bool startLive(int integrationTime);
    // The live view's integration time changed: its next cycles take it. Only in the live view.
    bool changeLiveIntegrationTime(int integrationTime);
    // The positioning chain confirmed the move (ThirdStepOver of a run).
    bool positioned();
    // One tick of the measurement timer.
    void tick();
    // The processed result of the acquisition under way: stores it. False when the run was not
    // acquiring (a late result, refused) or when the row could not be stored (the run ended).
    bool acquisitionProcessed(const std::vector<double> &wavelengths, const std::vector<double> &intensities,
                              const oradel::storage::AcquisitionRecord &record);
    // The driver refused to start the acquisition under way (a start it runs on a thread of
    // its own): the run ends, as when startAcquisition() returns Refused.
    void acquisitionRefused();
    // The acquisition under way failed; it is taken again while the watchdog allows.
    void acquisitionFailed(const QString &reason, const QStringList &devices);
    // The positioning chain under way got no confirmation in time.
    void positioningExpired();
    // The stop button, or the program asked to end: ends the run as soon as the state allows.
    void stop();
    // Ends the run with a warning box (a device or the drive is gone).
    void fail(const QString &message);
    // Whether the spectrum row just stored belongs to the acquisition handled last.
    qint64 lastSpectrumId() const { return m_lastSpectrumId; }

signals:
    void stateChanged(RunController::State state);
    void progressChanged();
    void angleChanged(double angle, int position);
    void acquisitionStarted();
    // Spectrometers named by a failed run: they stay suspect until detected again.
    void spectrometersFailed(const QStringList &serials);

private:
    void setState(State state);
    void refuse(const char *event) const;
    void startAcquisition();
    void finishAngle();
    bool exportAngle(QString *error);
    void endRun(bool aborted);
    void moveToCurrentAngle();
    void completeDeferredEnd();

    RunHost &m_host;
    RunWatchdog *m_watchdog = nullptr;
    State m_state = State::Idle;
    RunParameters m_parameters;
    qint64 m_measureId = -1;
    double m_currentAngle = 0.0;
    int m_targetPosition = 0;
    int m_collectionsDone = 0;
    int m_angleIndex = 0;
    int m_angleCount = 0;
    qint64 m_angleFirstSpectrumId = -1; // first row stored at the current angle; -1: none yet
    bool m_angleExported = true;
    qint64 m_lastSpectrumId = -1;
    QString m_deferredWarning; // Stopping: the box to show once the export returns, if any
    QString m_driveName;
    int m_liveFrames = 0;
    // The CSV files of the angles exported in this run, as they were when written.
    std::vector<std::pair<QString, std::optional<oradel::storage::FileIdentity>>> m_exportedFiles;
};

} // namespace oradel::run
