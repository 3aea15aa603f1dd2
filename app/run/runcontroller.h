#pragma once

#include "acquisitionstorequeue.h"
#include "csvexport.h"
#include "fileidentity.h"
#include "measurementstore.h"
#include "runparameters.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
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
    // Stores what was handed to the storing thread before it goes.
    ~RunController() override;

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
    // The processed result of the acquisition under way: hands it to the storing thread and
    // goes on with the next acquisition at once; acquisitionStored() follows once it is stored,
    // and a row that cannot be stored ends the run then. The ticket of the acquisition handed
    // on; 0 when the run was not acquiring (a late result, refused, or a live view's frame).
    quint64 acquisitionProcessed(const std::vector<double> &wavelengths, const std::vector<double> &intensities,
                                 const oradel::storage::AcquisitionRecord &record);
    // Blocks until every acquisition handed on is stored, and takes their outcomes as they
    // would have arrived.
    void waitForStored();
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
    // The acquisition with this ticket is stored (committed) as this spectrum row.
    void acquisitionStored(quint64 ticket, qint64 spectrumId);
    // The acquisition with this ticket was not stored (the run ends for it).
    void acquisitionNotStored(quint64 ticket);

private:
    void setState(State state);
    void refuse(const char *event) const;
    void startAcquisition();
    void finishAngle();
    bool exportAngle(QString *error);
    void endRun(bool aborted);
    void moveToCurrentAngle();
    void completeDeferredEnd();
    // Takes the storing thread's outcomes in order. A row that could not be stored ends the
    // run; while the run is ending already it becomes the box shown at the end.
    void takeStoreOutcomes();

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
    quint64 m_lastTicket = 0;
    bool m_runStored = false; // an acquisition of this run was handed to the storing thread
    bool m_storeFailed = false; // an acquisition of this run was not stored: the run ends for it
    std::unique_ptr<oradel::storage::AcquisitionStoreQueue> m_store;
    // The CSV files of the angles exported in this run, as they were when written.
    std::vector<std::pair<QString, std::optional<oradel::storage::FileIdentity>>> m_exportedFiles;
};

} // namespace oradel::run
