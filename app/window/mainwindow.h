#pragma once

#include "peakfinder.h"

#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

#include <map>
#include <optional>
#include <utility>
#include <vector>

class AnalysisPanel;
class DarkBackground;
class DeviceManager;
class ProbeTube;
class QEvent;
class QPinchGesture;
class QTimer;
class QLabel;
class QPushButton;
class RunWatchdog;
class QwtPlot;
class Spectrometer;
class Ui_MainWindow;

// One point of a spectrum as the window handles it.
struct SampleSpectrum
{
    double wavelength = 0.0;
    double intensity = 0.0;
};

// The window's rules that need no widget: angles and drive positions, the sweep, parameter
// checks and the plot's interval arithmetic.
namespace oradel::window {

struct Interval
{
    double lo = 0.0;
    double hi = 0.0;
};

// Drive position of an angle in degrees: the integer part of 10 × angle + 150.
int angleToPosition(double angle);
// The sweep has reached its end once the current angle is no longer below the end limit.
bool sweepEndReached(double currentAngle, double endAngle);
// The angle after `currentAngle`, never beyond `endAngle`. Sums are snapped to 1e-9°, so
// that many small steps land on the angles they name (and on their drive positions).
double nextSweepAngle(double currentAngle, double step, double endAngle);

// "2.5°", "-15°", "0°": six significant digits and the degree sign.
QString formatAngle(double angle);
// An angle field's text without one trailing degree sign; text that is no number gives 0.
double readAngleText(const QString &text);
// The message of the first parameter check that fails, or an empty string.
QString collectionParameterError(int integrationTime, int collectionsCount, double rotationAngle,
                                 double maxElevation, double maxAngleDepression);

// One press of an angle step button on a value limited to [low, high].
struct AngleStep
{
    double value = 0.0;
    int clamped = 0; // -1: set to the low limit, +1: set to the high limit, 0: unchanged
};
AngleStep stepAngle(double value, double step, double low, double high);

// Truncation toward zero, saturating at the int range; NaN gives 0.
int truncateToInt(double value);

// The intensity axis fitted to values between minIntensity and maxIntensity.
Interval fitIntensity(double minIntensity, double maxIntensity);
// The fit over the points whose wavelength lies within `wavelengths` (bounds included);
// nothing when no point does.
std::optional<Interval> fitIntensityWithin(const std::vector<double> &wavelengths,
                                           const std::vector<double> &intensities, Interval window);
// The interval around the same middle with its half width multiplied by `factor`.
Interval zoomInterval(Interval current, double factor);
// The interval after a pinch with the given last scale factor; nothing when it would be empty.
std::optional<Interval> pinchInterval(Interval current, double lastScaleFactor);
// From the first to the last point with a positive intensity; needs at least one point.
Interval resetInterval(const std::vector<double> &wavelengths, const std::vector<double> &intensities);

} // namespace oradel::window

class MainWindow : public QWidget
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

public:
    using SpectrumMap = std::map<int, std::vector<SampleSpectrum>>;
    using RawSpectrumMap = std::map<int, std::vector<std::pair<double, double>>>;

    void handlePinchGesture(QPinchGesture *gesture);
    void draw_spectral_curve(int minWavelength, int maxWavelength, int minIntensity, int maxIntensity);
    void getExtremum(int &minWavelength, int &maxWavelength, int &minIntensity, int &maxIntensity);

    void initializeDetectionParameters();
    bool CollectionParameterConfiguration();
    void checkStatusDevice(DeviceManager *manager, ProbeTube *tube);
    void startMeasure();
    void onMeasurementTimeout();
    void configurationPeakFinderParam(QVector<PeakFinder::ElementTarget> &targets);

    void onGetData();
    std::vector<RawSpectrumMap> convertSpectrumMap(std::vector<SpectrumMap> spectra);
    std::vector<SampleSpectrum> convertToChannelData(const std::vector<std::pair<double, double>> &points);
    void DecomposeData(std::vector<SampleSpectrum> spectrum);

    void saveBasicDataToDatabase();
    void saveSpectraToDatabase();
    void save_local_storage();

protected:
    bool event(QEvent *event) override;

private:
    void runStartupPeakFinder();
    void connectProbeTube();
    void showAngleDisplays();
    void stepActiveAngle(double step);
    void showWarning(const QString &text);
    void showInformation(const QString &text);
    void pausePollingDuringAcquisition();
    void resumePollingAfterAcquisition();
    void finishAngle();
    void logAngleSummary();
    void removePlot();
    oradel::window::Interval wavelengthAxisInterval() const;
    void applyWavelengthWindow(oradel::window::Interval window);
    void setupRunControl();
    void beginRun();
    // Back to idle; an aborted run stops the driver and exports the angle in progress.
    void endRun(bool aborted);
    void failRun(const QString &message);
    void sendRunPosition();
    void showRunProgress();
    void discardAcquisitionInProgress();
    void acquisitionFailed(const QString &reason, const QStringList &devices);
    // Peaks of the element targets and the plasma values of the current curve: table, labels,
    // side table row and log.
    void analyseCurrentSpectrum();
    void onDarkBackgroundClicked();
    void setRunInProgress(bool running);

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
    bool m_isMeasuring = false;
    QString m_activeAngleField;
    bool m_restoreRequested = false;
    QString m_peakTargetSpec = QStringLiteral("Al:394.40,396.15");
    QTimer *m_measureTimer = nullptr;
    DeviceManager *m_deviceManager = nullptr;
    ProbeTube *m_probeTube = nullptr;
    QwtPlot *m_plot = nullptr;
    std::vector<Spectrometer *> m_deviceList;
    int m_receivedCount = 0;
    SpectrumMap m_spectrumMap;
    std::vector<SpectrumMap> m_spectrumMapList;
    std::vector<double> m_curveWavelengths;
    std::vector<double> m_curveIntensities;
    // Set while the measurement timer is stopped only because an acquisition is under way;
    // the handled result restarts it, so waiting for spectra costs no CPU.
    bool m_pollingPaused = false;
    RunWatchdog *m_watchdog = nullptr;
    QPushButton *m_stopButton = nullptr;
    QLabel *m_progressLabel = nullptr;
    bool m_runActive = false;        // from a valid start until the run ends in any way
    bool m_awaitingPosition = false; // a positioning chain of the run is under way
    bool m_angleExported = true;     // the current angle's acquisitions are in a CSV file
    bool m_discardLateSpectra = false;
    int m_runAngleIndex = 0;
    int m_runAngleCount = 0;
    QStringList m_receivedSerials;   // devices that delivered in the acquisition under way
    AnalysisPanel *m_analysisPanel = nullptr;
    DarkBackground *m_darkBackground = nullptr;
    QList<PeakFinder::PeakInfo> m_currentPeaks;
    bool m_lastSpectrumSaved = false;
    bool m_runInProgress = false; // from the start button until the sweep's last angle
};
