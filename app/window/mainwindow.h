#pragma once

#include "acquisitionset.h"
#include "coverage.h"
#include "drivereadiness.h"
#include "peakfinder.h"
#include "plasmarowbatch.h"
#include "plotinterval.h"
#include "runcontroller.h"
#include "runparameters.h"
#include "spectrumanalysisworker.h"
#include "sweeprules.h"

#include <QDateTime>
#include <QPointer>

#include <memory>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

#include <map>
#include <optional>
#include <utility>
#include <vector>

class DeviceManager;
class ProbeTube;
class QCheckBox;
class QCloseEvent;
class QEvent;
class QPinchGesture;
class QTimer;
class QLabel;
class QLineEdit;
class QPushButton;
class Spectrometer;
namespace oradel::storage {
class WalCheckpointer;
} // namespace oradel::storage
class Ui_MainWindow;

namespace oradel::window {
class AnalysisPanel;
class DarkBackground;
class LiveProfileWindow;
class DatabasePanel;
class RunBrowser;
class SpectrumPlot;
class WindowLayout;
} // namespace oradel::window


class MainWindow : public QWidget, private oradel::run::RunHost
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

signals:
    void onBakeZero();
    void onControlModeSelectionA();
    void onControlModeSelectionB();
    void onGetAbsolutePosition();
    void onTargetSpeed(int speed);
    void onAcceleratedSpeed(int speed);
    void onDecelerationSpeed(int speed);
    void onMoveTargetPositionA();
    void onMoveTargetPositionB();
    void onSetTargetPosition(int position);
    void MeasureFinished(std::vector<SampleSpectrum> cutedSpectrumLst);

public slots:
    void on_but_start_measurement_clicked();
    void on_but_export_data_clicked();
    void on_but_collections_number_add_clicked();
    void on_but_collections_number_sub_clicked();
    void on_but_angle_sub_1_clicked();
    void on_but_angle_add_1_clicked();
    void on_but_angle_sub_2_clicked();
    void on_but_angle_add_2_clicked();
    void on_but_angle_restoration_clicked();
    void on_but_spectral_amplification_clicked();
    void on_but_spectral_reduction_clicked();
    void on_but_spectral_reset_clicked();
    void on_but_history_clicked();
    void onReceiveSpecData(QString currentSerialNumber, const QVector<float> &wavelengths,
                           const QVector<float> &spectrum);

private slots:
    void BakeZero();
    void ControlModeSelectionA();
    void ControlModeSelectionB();
    void GetAbsolutePosition();
    void TargetSpeed();
    void AcceleratedSpeed();
    void DecelerationSpeed();
    void MoveTargetPositionA();
    void MoveTargetPositionB();
    void SetTargetPosition(int position);
    void FirstStepOver();
    void SecondStepOver();
    void ThirdStepOver();
    void doGetcutedSpectrumLst(std::vector<SampleSpectrum> cutedSpectrumLst);
    // Run control: the stop button, the watchdogs and the devices' failure reports.
    void stopMeasurement();
    void onMeasurementError(QString serialNumber, QString error);
    void onAcquisitionExpired();
    void onPositioningExpired();
    void onProbeTubeLost();
    void onSpectrometerLost(QString serialNumber, QString reason);
    // The system's notice of a spectrometer plugged in or pulled out: the status follows, and
    // the re-detection button offers itself while nothing runs.
    void onSpectrometerPlugged(bool arrived);
    void redetectDevices();
    void toggleLiveView();
    // The plot as a PNG, SVG or PDF file the operator names.
    void saveImage();

public:
    using SpectrumMap = oradel::run::AcquisitionSet::SpectrumMap;
    using RawSpectrumMap = oradel::run::AcquisitionSet::RawSpectrumMap;

    void handlePinchGesture(QPinchGesture *gesture);
    void draw_spectral_curve(int minWavelength, int maxWavelength, int minIntensity, int maxIntensity);
    void getExtremum(int &minWavelength, int &maxWavelength, int &minIntensity, int &maxIntensity);

    void initializeDetectionParameters();
    bool CollectionParameterConfiguration();
    void checkStatusDevice(DeviceManager *manager, ProbeTube *tube);
    void startMeasure();
    void onMeasurementTimeout();
    void onMeasurementRefused(quint64 ticket);
    void configurationPeakFinderParam(QVector<PeakFinder::ElementTarget> &targets);

    void onGetData();
    std::vector<RawSpectrumMap> convertSpectrumMap(const std::vector<SpectrumMap> &spectra);
    std::vector<SampleSpectrum> convertToChannelData(const std::vector<std::pair<double, double>> &points);
    void DecomposeData(const std::vector<SampleSpectrum> &spectrum);

    void saveBasicDataToDatabase();
    void saveSpectraToDatabase();
    void save_local_storage();

    // The program is asked to end (a signal): a run ends as the stop button ends it, without
    // asking; what was stored stays.
    void endRunForShutdown();
    oradel::run::RunController *runController() const { return m_run; }

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void runStartupPeakFinder();
    void connectProbeTube();
    void showAngleDisplays();
    void stepActiveAngle(double step);
    void showWarning(const QString &text);
    void showInformation(const QString &text);
    void removePlot();
    void setupPlot();
    void setupScreenLayout();
    // Names the spectrometers whose raw spectrum of this acquisition reached full scale and
    // shades where.
    void showSaturation();
    oradel::window::Interval wavelengthAxisInterval() const;
    void applyWavelengthWindow(oradel::window::Interval window);
    void setupRunControl();
    // The sample and note fields, and the dark background's state with its clear button, in the
    // side panel: in view at every window size.
    void setupRunRecordFields();
    void showDarkBackgroundState();
    void onClearDarkBackgroundClicked();
    void showRunProgress();
    // Every control that changes the run or the drive follows the run's state.
    void onRunStateChanged(oradel::run::RunController::State state);
    bool driveReady() const;
    void showSpectrometerStatus(bool connected);
    // Marks the re-detection button as the thing to press (a spectrometer came or went), or
    // returns it to its plain look.
    void offerRedetection(bool offered);
    void showProbeTubeStatus(bool connected);
    // The detected spectrometers, as the acquisition set and the status read them.
    void setDeviceList(std::vector<Spectrometer *> devices);
    // The spectrometers the rig is known to have, kept from start-up on.
    void rememberExpectedSpectrometers();
    // What the present spectrometers cover of the expected ones; the plot leaves the gaps empty.
    void updateCoverage();
    // With expected spectrometers missing, asks whether to run without them; true to go on.
    bool confirmMissingSpectrometers();

    // RunHost: what the run asks of the window.
    void sendRunPosition(int position) override;
    AcquisitionStart startAcquisition(int integrationTime) override;
    AcquisitionStart startLiveAcquisition(int integrationTime) override;
    void changeLiveIntegrationTime(int integrationTime) override;
    void discardAcquisition() override;
    // The live view's frame completed last is processed and drawn once the event loop gets to
    // it; frames completed meanwhile replace it rather than queue behind it.
    void postLiveFrame();
    void setPolling(bool on) override;
    oradel::storage::CsvExport::Written exportAngle(qint64 measureId, qint64 firstSpectrumId) override;
    void showRunWarning(const QString &text) override;
    void showRunInformation(const QString &text) override;
    // Peaks of the element targets and the plasma values of the current curve: table, labels,
    // side table row and log.
    void analyseCurrentSpectrum();
    void showAnalysis(const oradel::analysis::SpectrumAnalysisWorker::Outcome &outcome);
    void storeAnalysis(const oradel::analysis::SpectrumAnalysisWorker::Outcome &outcome);
    void onAcquisitionStored(quint64 ticket, qint64 spectrumId);
    void onAcquisitionNotStored(quint64 ticket);
    void onDarkBackgroundClicked();

    Ui_MainWindow *m_ui;
    int m_integrationTime = 53;
    int m_delayTime = 0;
    int m_collectionsCount = 1;
    int m_collectionsDone = 0;
    double m_maxElevation = 0.0;
    double m_maxAngleDepression = 0.0;
    double m_rotationAngle = 0.0;
    double m_currentAngle = 0.0;
    int m_targetSpeed = 20;
    int m_acceleratedSpeed = 100;
    int m_decelerationSpeed = 100;
    int m_targetPosition = 0;
    bool m_isMeasuring = false; // an acquisition is under way: follows the run's state
    bool m_liveFramePosted = false; // a live frame waits in the event queue to be drawn
    QString m_activeAngleField;
    bool m_restoreRequested = false;
    QString m_peakTargetSpec = QStringLiteral("Al:394.40,396.15");
    QTimer *m_measureTimer = nullptr;
    DeviceManager *m_deviceManager = nullptr;
    ProbeTube *m_probeTube = nullptr;
    oradel::window::SpectrumPlot *m_plot = nullptr;
    oradel::window::WindowLayout *m_layout = nullptr;
    oradel::window::DatabasePanel *m_databasePanel = nullptr; // on the status strip
    std::vector<Spectrometer *> m_deviceList;
    oradel::run::AcquisitionSet m_acquisition;
    std::vector<double> m_curveWavelengths;
    std::vector<double> m_curveIntensities;
    oradel::run::RunController *m_run = nullptr;
    QPushButton *m_stopButton = nullptr;
    QPushButton *m_historyButton = nullptr;
    QPushButton *m_redetectButton = nullptr;
    bool m_redetectPending = false; // a spectrometer came or went during a run
    QPushButton *m_liveButton = nullptr;
    QPushButton *m_saveImageButton = nullptr;
    QCheckBox *m_rawSpectraBox = nullptr;
    QLineEdit *m_sampleField = nullptr;
    QLineEdit *m_noteField = nullptr;
    QLabel *m_darkStateLabel = nullptr;
    QPushButton *m_clearDarkButton = nullptr;
    QPointer<oradel::window::RunBrowser> m_runBrowser;
    // The sweep's profile as it grows: a window of its own, not a child, so that the window's
    // own controls and plot are all that a search of its children finds.
    std::unique_ptr<oradel::window::LiveProfileWindow> m_liveProfile;
    QLabel *m_progressLabel = nullptr;
    oradel::window::AnalysisPanel *m_analysisPanel = nullptr;
    oradel::window::DarkBackground *m_darkBackground = nullptr;
    oradel::analysis::SpectrumAnalysisWorker *m_analyser = nullptr;
    oradel::storage::WalCheckpointer *m_checkpointer = nullptr;
    QList<PeakFinder::PeakInfo> m_currentPeaks;
    quint64 m_lastStoreTicket = 0; // the acquisition processed last, handed to the storing thread; 0: none
    // Analyses of acquisitions on their way to the database, by ticket: each starts once its row is in.
    std::map<quint64, oradel::analysis::SpectrumAnalysisWorker::Job> m_analysesAwaitingRows;
    oradel::run::PlasmaRowBatch m_plasmaRows;
    oradel::run::DriveReadiness m_drive;
    QStringList m_failedSpectrometers; // red until a detection succeeds
    oradel::window::SpectrometerRanges m_expectedSpectrometers;
    oradel::window::Coverage m_coverage;
};
