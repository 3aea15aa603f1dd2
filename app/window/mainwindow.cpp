/*
 * Ties the spectrometers, the probe tube drive, the run logic, the plot and the database together
 * behind one window. Start checks the fields and hands the parameters to m_run, which calls back
 * into the window to move the tube and to start and discard acquisitions. Arriving spectra collect
 * in m_acquisition; a complete set is averaged, kept in m_curveWavelengths and m_curveIntensities,
 * stored, analysed on a worker and drawn. m_isMeasuring, refreshed on each state change, decides
 * whether arriving data counts, and store tickets match analyses to their database rows. The drive
 * works in chains of signals where each confirmed step requests the next. The constructor's order
 * of set-up calls matters, because later steps use objects that earlier ones create.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "analysispanel.h"
#include "coverage.h"
#include "darkbackground.h"
#include "databasepanel.h"
#include "devicemanager.h"
#include "exportprogress.h"
#include "measurementstore.h"
#include "plasmatext.h"
#include "plasmastore.h"
#include "probe_tube.h"
#include "liveprofile.h"
#include "runbrowser.h"
#include "runwatchdog.h"
#include "samplespectrumfile.h"
#include "saturation.h"
#include "spectrometer.h"
#include "spectrometercallback.h"
#include "spectrumalgorithm.h"
#include "spectrummarkers.h"
#include "spectrumplot.h"
#include "sqliteutil.h"
#include "walcheckpointer.h"
#include "windowlayout.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGestureEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPinchGesture>
#include <QPushButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QRegularExpressionValidator>
#include <QLineEdit>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>

#include <qwt_plot.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>


using namespace oradel::analysis;
using namespace oradel::run;
using namespace oradel::storage;
using namespace oradel::window;

namespace {

// A click on an angle field stores its key in m_activeAngleField, and stepActiveAngle() chooses
// the value and its lower limit by comparing with these.
const char *const kRotationAngleKey = "rotation_angle";
const char *const kMaxAngleDepressionKey = "max_angle_depression";
const char *const kMaxElevationKey = "max_elevation";

} // namespace

// Builds everything in dependency order: widgets, devices, analysis panel, plot, worker objects,
// drive connections, run control, then layout. The homing chain is started near the end, once its
// connections stand.
MainWindow::MainWindow(QWidget *parent) : QWidget(parent), m_ui(new Ui_MainWindow)
{
    // Can run before setupUi() because it touches no widget; it reads a sample file and writes to
    // the log.
    runStartupPeakFinder();
    m_ui->setupUi(this);

    // Created without a parent, so Qt does not delete it; the destructor closes the devices and
    // deletes it.
    m_deviceManager = new DeviceManager();
    m_probeTube = new ProbeTube(this);
    // Writes to status labels, so it has to come after setupUi().
    checkStatusDevice(m_deviceManager, m_probeTube);

    // The coverage is worked out twice here: setDeviceList() does it while no spectrometer is
    // expected yet, and rememberExpectedSpectrometers() does it again with the expected ones
    // filled in. The plot does not exist at this point and gets its gaps in setupPlot().
    setDeviceList(m_deviceManager->DetectDeviceLst());
    rememberExpectedSpectrometers();
    if (m_deviceList.empty())
        qDebug() << "光谱仪未连接！";
    else
        qDebug() << "检测到设备：" << m_deviceList.size();
    showSpectrometerStatus(!m_deviceList.empty());
    qDebug() << "默认导出目录：" << QCoreApplication::applicationDirPath();

    // The driver delivers from threads of its own, so these connections queue the calls to the GUI
    // thread. discardAcquisition() depends on that when it empties the queue.
    connect(m_deviceManager, &DeviceManager::spectrumDataReady, this, &MainWindow::onReceiveSpecData);
    connect(m_deviceManager, &DeviceManager::measurementRefused, this, &MainWindow::onMeasurementRefused);
    m_analysisPanel = new AnalysisPanel(m_ui->widget_spectrum, m_ui->verticalLayoutWidget);
    m_analysisPanel->setTargetText(m_peakTargetSpec);
    // The values read like "11967 ± 132 K" and "1.01×10¹⁷ cm⁻³": the form's value labels are too
    // narrow for them. The temperature has the strip up to the density's caption, the density
    // up to the run progress further right.
    m_ui->la_electron_temperature->resize(m_ui->label_21->x() - m_ui->la_electron_temperature->x() - 5,
                                          m_ui->la_electron_temperature->height());
    m_ui->la_electron_concentration->resize(225, m_ui->la_electron_concentration->height());
    // Needs m_deviceList for the first frame of the wavelength axis and m_coverage for the gaps.
    setupPlot();
    // Later analyses and the run browser take the accepted text from m_peakTargetSpec.
    connect(m_analysisPanel, &AnalysisPanel::targetTextAccepted, this,
            [this](const QString &text) { m_peakTargetSpec = text; });
    m_analyser = new SpectrumAnalysisWorker(this);
    // Copying the database's log into its file takes tens of milliseconds now and then: off
    // the GUI thread, between acquisitions.
    m_checkpointer = new WalCheckpointer(this);
    // The setting is global to SqliteUtil while the checkpointer is a child of this window, so the
    // destructor has to take it back.
    SqliteUtil::setCheckpointer(m_checkpointer);
    connect(m_analyser, &SpectrumAnalysisWorker::analysed, this, &MainWindow::showAnalysis);
    connect(m_analyser, &SpectrumAnalysisWorker::stored, this, &MainWindow::storeAnalysis);
    // Has to exist before setupRunRecordFields() and onRunStateChanged(), both of which ask it for
    // its state.
    m_darkBackground = new DarkBackground(m_deviceManager, this);
    connect(m_analysisPanel->darkButton(), &QPushButton::clicked, this, &MainWindow::onDarkBackgroundClicked);
    // m_run is created further down; the lambda reads it when the signal comes. Passing the
    // unchanged state on re-enables the buttons that were off during the dark measurement.
    connect(m_darkBackground, &DarkBackground::finished, this, [this] { onRunStateChanged(m_run->state()); });
    connect(this, &MainWindow::MeasureFinished, this, &MainWindow::doGetcutedSpectrumLst);
    connectProbeTube();
    // These three calls keep their order. setupRunControl() ends in onRunStateChanged(), which
    // enables the sample field, the note field and the clear button made here. setupScreenLayout()
    // then places the buttons and the progress label that setupRunControl() made.
    setupRunRecordFields();
    setupRunControl();
    setupScreenLayout();

    // No interval is set here, and a QTimer starts out with zero: once started it fires each time
    // the event loop has handled its waiting events.
    m_measureTimer = new QTimer(this);
    connect(m_measureTimer, &QTimer::timeout, this, &MainWindow::onMeasurementTimeout);

    // Numbers only: a letter typed into a run field never reaches a run as 0. The angle fields
    // show their degree sign, which stays allowed at the end.
    m_ui->le_collections_number->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), this));
    // Up to two digits before the point and up to six after it, with an optional sign: "-12.5°"
    // can be typed, a third digit as in "100" cannot. The validator checks the form; whether the
    // angles suit a run is decided by readRunParameters().
    for (QLineEdit *field : {static_cast<QLineEdit *>(m_ui->le_rotation_angle),
                             static_cast<QLineEdit *>(m_ui->le_max_elevation),
                             static_cast<QLineEdit *>(m_ui->le_max_angle_depression)}) {
        field->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("[-+]?[0-9]{0,2}([.][0-9]{0,6})?°?")), this));
    }

    initializeDetectionParameters();
    // Starts the homing chain, which runs on through the speed settings to SecondStepOver().
    // connectProbeTube() must have been called, or the request would reach nobody.
    emit onBakeZero();

    // The field clicked last stays the target of the step buttons until another angle field is
    // clicked.
    connect(m_ui->le_max_elevation, &ClickableLineEdit::clicked, m_ui->le_max_elevation,
            [this] { m_activeAngleField = kMaxElevationKey; }, Qt::DirectConnection);
    connect(m_ui->le_max_angle_depression, &ClickableLineEdit::clicked, m_ui->le_max_angle_depression,
            [this] { m_activeAngleField = kMaxAngleDepressionKey; }, Qt::DirectConnection);
    connect(m_ui->le_rotation_angle, &ClickableLineEdit::clicked, m_ui->le_rotation_angle,
            [this] { m_activeAngleField = kRotationAngleKey; }, Qt::DirectConnection);

    // Touch input and the pinch gesture are both asked for on the window itself; the gesture then
    // arrives in event().
    setAttribute(Qt::WA_AcceptTouchEvents);
    grabGesture(Qt::PinchGesture);
}

// Work that may still use the devices or the database is brought to its end first, and the objects
// it uses go afterwards. Children of this window are deleted by Qt after this body, so they must
// not be left pointing at something deleted here.
MainWindow::~MainWindow()
{
    // First of all, so no further poll of the run comes while its surroundings are taken down.
    if (m_measureTimer && m_measureTimer->isActive())
        m_measureTimer->stop();
    removePlot();
    // The dark measurement uses m_deviceManager, which is deleted below, while the DarkBackground
    // object lives until Qt deletes the children.
    if (m_darkBackground)
        m_darkBackground->wait();
    // The plasma rows of spectra already stored still reach the database.
    if (m_analyser)
        m_analyser->waitForDone();
    m_plasmaRows.flush();
    // The checkpointer is deleted with the window's children after this body; without the reset
    // SqliteUtil would keep a pointer to a deleted object.
    SqliteUtil::setCheckpointer(nullptr);
    if (m_deviceManager) {
        m_deviceManager->CloseAllDevice();
        delete m_deviceManager;
        m_deviceManager = nullptr;
    }
    // The window is its parent too, but a QObject deleted early leaves its parent's list of
    // children, so it is not deleted a second time.
    delete m_probeTube;
    m_probeTube = nullptr;
    // Frees the structure that holds the widget pointers; the widgets themselves go with the
    // window's children.
    delete m_ui;
}

// Runs the peak finder once over a sample spectrum with the default options and the configured
// element targets. The result goes to the log and is not kept.
void MainWindow::runStartupPeakFinder()
{
    qDebug() << "寻峰算法开始执行";
    QVector<float> wavelengths;
    QVector<float> intensities;
    readSampleSpectrum(QCoreApplication::applicationDirPath() + "/../Data/1.csv", wavelengths, intensities);

    QVector<PeakFinder::ElementTarget> targets;
    configurationPeakFinderParam(targets);
    const PeakFinder::DetectResult result =
        PeakFinder::DetectPeaks(wavelengths, intensities, targets, PeakFinder::Options());

    qDebug() << "检测到的峰值数量: " << result.peaks.size();
    for (const PeakFinder::PeakInfo &peak : result.peaks) {
        qDebug() << "峰值信息:";
        qDebug() << "元素名称: " << peak.element;
        qDebug() << "波长: " << peak.wavelength << " nm";
        qDebug() << "强度: " << peak.intensity;
        qDebug() << "FWHM: " << peak.fwhm << " nm";
        qDebug() << "面积: " << peak.area;
        qDebug() << "匹配: " << (peak.matched ? "是" : "否");
    }
}

// Appends to what the caller passes and does not clear it first.
void MainWindow::configurationPeakFinderParam(QVector<PeakFinder::ElementTarget> &targets)
{
    targets += PeakFinder::parseElementTargets(m_peakTargetSpec);
}

// Each request goes out as a signal to the tube, and the tube's matching finish signal calls the
// slot that sends the next request. Set-up runs zeroing, mode A, mode B, absolute position,
// FirstStepOver(), then target speed, acceleration, deceleration, SecondStepOver(). A move runs
// set position, move A, move B, ThirdStepOver(). A step that is never confirmed stops its chain
// there.
void MainWindow::connectProbeTube()
{
    connect(this, &MainWindow::onBakeZero, m_probeTube, &ProbeTube::doBakeZero);
    connect(this, &MainWindow::onControlModeSelectionA, m_probeTube, &ProbeTube::doControlModeSelectionA);
    connect(this, &MainWindow::onControlModeSelectionB, m_probeTube, &ProbeTube::doControlModeSelectionB);
    connect(this, &MainWindow::onGetAbsolutePosition, m_probeTube, &ProbeTube::doGetAbsolutePosition);
    connect(this, &MainWindow::onTargetSpeed, m_probeTube, &ProbeTube::doTargetSpeed);
    connect(this, &MainWindow::onAcceleratedSpeed, m_probeTube, &ProbeTube::doAcceleratedSpeed);
    connect(this, &MainWindow::onDecelerationSpeed, m_probeTube, &ProbeTube::doDecelerationSpeed);
    connect(this, &MainWindow::onMoveTargetPositionA, m_probeTube, &ProbeTube::doMoveTargetPositionA);
    connect(this, &MainWindow::onMoveTargetPositionB, m_probeTube, &ProbeTube::doMoveTargetPositionB);
    connect(this, &MainWindow::onSetTargetPosition, m_probeTube, &ProbeTube::doSetTargetPosition);

    connect(m_probeTube, &ProbeTube::finishBakeZero, this, &MainWindow::ControlModeSelectionA);
    connect(m_probeTube, &ProbeTube::finishControlModeSelectionA, this, &MainWindow::ControlModeSelectionB);
    connect(m_probeTube, &ProbeTube::finishControlModeSelectionB, this, &MainWindow::GetAbsolutePosition);
    connect(m_probeTube, &ProbeTube::finishGetAbsolutePosition, this, &MainWindow::FirstStepOver);
    connect(m_probeTube, &ProbeTube::finishTargetSpeed, this, &MainWindow::AcceleratedSpeed);
    connect(m_probeTube, &ProbeTube::finishAcceleratedSpeed, this, &MainWindow::DecelerationSpeed);
    connect(m_probeTube, &ProbeTube::finishDecelerationSpeed, this, &MainWindow::SecondStepOver);
    connect(m_probeTube, &ProbeTube::finishSetTargetPosition, this, &MainWindow::MoveTargetPositionA);
    connect(m_probeTube, &ProbeTube::finishMoveTargetPositionA, this, &MainWindow::MoveTargetPositionB);
    connect(m_probeTube, &ProbeTube::finishMoveTargetPositionB, this, &MainWindow::ThirdStepOver);
}

// Takes the pinch gesture and leaves the rest to QWidget. Returning true marks the event as
// handled.
bool MainWindow::event(QEvent *event)
{
    if (event->type() == QEvent::Gesture) {
        auto *gestureEvent = static_cast<QGestureEvent *>(event);
        if (QGesture *pinch = gestureEvent->gesture(Qt::PinchGesture)) {
            handlePinchGesture(static_cast<QPinchGesture *>(pinch));
            gestureEvent->accept(pinch);
            return true;
        }
    }
    // Accepting the override claims a gesture that a child widget under the fingers would
    // otherwise get, so the pinch reaches the window.
    if (event->type() == QEvent::GestureOverride) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

// The box is modal and runs an event loop of its own: timers and queued signals go on being
// delivered while it is open, and the caller continues only after it is closed.
void MainWindow::showWarning(const QString &text)
{
    QMessageBox::warning(this, "警告", text, QMessageBox::Ok);
}

void MainWindow::showInformation(const QString &text)
{
    QMessageBox::information(this, "提示", text, QMessageBox::Ok);
}

// ---- Left-hand panel controls ----

void MainWindow::on_but_collections_number_add_clicked()
{
    qDebug() << "采集次数增加1按钮触发";
    // An empty field reads as 0, so the first click gives 1. The validator lets in nine digits at
    // most, so the number fits an int and 999999999 + 1 does not overflow.
    m_collectionsCount = m_ui->le_collections_number->text().toInt(nullptr, 10);
    m_collectionsCount += 1;
    if (m_collectionsCount > kMaxCollectionsCount) {
        showWarning(collectionsAboveLimitError());
        m_collectionsCount = kMaxCollectionsCount;
    }
    m_ui->le_collections_number->setText(QString::number(m_collectionsCount));
}

void MainWindow::on_but_collections_number_sub_clicked()
{
    qDebug() << "采集次数减少1按钮触发";
    // An empty field reads as 0 and becomes -1, which ends at the lower limit of 1 with the
    // warning.
    m_collectionsCount = m_ui->le_collections_number->text().toInt(nullptr, 10);
    m_collectionsCount -= 1;
    if (m_collectionsCount < 1) {
        showWarning("采集次数不能小于1！");
        m_collectionsCount = 1;
    }
    m_ui->le_collections_number->setText(QString::number(m_collectionsCount));
}

void MainWindow::on_but_angle_sub_1_clicked()
{
    qDebug() << "角度减少0.1按钮触发";
    stepActiveAngle(-0.1);
}

void MainWindow::on_but_angle_add_1_clicked()
{
    stepActiveAngle(0.1);
}

void MainWindow::on_but_angle_sub_2_clicked()
{
    qDebug() << "角度减少1按钮触发";
    stepActiveAngle(-1);
}

void MainWindow::on_but_angle_add_2_clicked()
{
    qDebug() << "角度增加1按钮触发";
    stepActiveAngle(1);
}

// Shared by the four angle buttons. The sign of the step gives the direction; the rotation angle
// is held between 0 and 15 degrees, elevation and depression between -15 and 15.
void MainWindow::stepActiveAngle(double step)
{
    // Stays null until an angle field has been clicked. The step then changes no value and the
    // displays are just written again.
    double *value = nullptr;
    double low = -15;
    if (m_activeAngleField == kRotationAngleKey) {
        value = &m_rotationAngle;
        low = 0;
    } else if (m_activeAngleField == kMaxAngleDepressionKey) {
        value = &m_maxAngleDepression;
    } else if (m_activeAngleField == kMaxElevationKey) {
        value = &m_maxElevation;
    }
    if (value) {
        const AngleStep result = stepAngle(*value, step, low, 15);
        *value = result.value;
        // The sign of clamped tells which limit was hit. The lower warning's wording follows from
        // low, since 0 is used for the rotation angle alone.
        if (result.clamped < 0)
            showWarning(low == 0 ? "角度不能小于0°！" : "角度不能小于-15°！");
        else if (result.clamped > 0)
            showWarning("角度不能大于15°！");
    }
    showAngleDisplays();
}

void MainWindow::showAngleDisplays()
{
    m_ui->le_max_angle_depression->setText(formatAngle(m_maxAngleDepression));
    m_ui->le_max_elevation->setText(formatAngle(m_maxElevation));
    m_ui->le_rotation_angle->setText(formatAngle(m_rotationAngle));
    m_ui->la_current_angle->setText(formatAngle(m_currentAngle));
}

// Sends the tube to position 0 over the same chain a run uses for its moves. The shown angle
// becomes 0 when the move is requested, not when the tube arrives.
void MainWindow::on_but_angle_restoration_clicked()
{
    qDebug() << "镜头置零按钮触发";
    if (m_run->running()) {
        qDebug() << "测量进行中，忽略镜头置零按钮";
        return;
    }
    // Set before the request goes out: ThirdStepOver() uses it to tell this move from a run's.
    m_restoreRequested = true;
    m_currentAngle = 0;
    m_targetPosition = 0;
    emit onSetTargetPosition(0);
    m_ui->la_current_angle->setText(formatAngle(0));
}

// ---- Probe tube chains ----

void MainWindow::BakeZero()
{
    emit onBakeZero();
}

void MainWindow::ControlModeSelectionA()
{
    emit onControlModeSelectionA();
}

void MainWindow::ControlModeSelectionB()
{
    emit onControlModeSelectionB();
}

void MainWindow::GetAbsolutePosition()
{
    emit onGetAbsolutePosition();
}

void MainWindow::TargetSpeed()
{
    emit onTargetSpeed(m_targetSpeed);
}

void MainWindow::AcceleratedSpeed()
{
    emit onAcceleratedSpeed(m_acceleratedSpeed);
}

void MainWindow::DecelerationSpeed()
{
    emit onDecelerationSpeed(m_decelerationSpeed);
}

void MainWindow::MoveTargetPositionA()
{
    emit onMoveTargetPositionA();
}

void MainWindow::MoveTargetPositionB()
{
    emit onMoveTargetPositionB();
}

void MainWindow::SetTargetPosition(int position)
{
    emit onSetTargetPosition(position);
}

// The end of the homing chain and the start of the speed chain, which closes in SecondStepOver().
void MainWindow::FirstStepOver()
{
    qDebug() << "配置第一步骤成功，回零相关指令执行完毕";
    // The drive keeps whatever speeds it holds unless they are set once it is homed.
    TargetSpeed();
}

// The last confirmation of the set-up. driveReady() asks m_drive, which learns here that the
// set-up is through, and a start is refused until it reports ready.
void MainWindow::SecondStepOver()
{
    qDebug() << "配置第二步骤成功，目标速度相关指令执行完毕";
    m_drive.setupFinished();
}

// Both a run's moves and the zero button's move end here. A run's move goes on to its
// acquisitions; the other one just informs the operator.
void MainWindow::ThirdStepOver()
{
    qDebug() << "配置第三步骤成功，位置相关指令执行完毕";
    if (!m_restoreRequested) {
        startMeasure();
        return;
    }
    qDebug() << "当前角度已复位，请重新开始";
    showInformation("当前角度已复位，请重新开始");
    // Cleared so that the next finished move counts as a run's again.
    m_restoreRequested = false;
}

// ---- Measurement sequence ----

void MainWindow::initializeDetectionParameters()
{
    qDebug() << "开始初始化检测参数";
    // The spin box's valueChanged handler is already connected and asks m_run whether the live
    // view is on, so setupRunControl() must have run before this.
    m_ui->sb_duration_integral->setValue(m_integrationTime);
    m_ui->le_collections_number->setText(QString::number(m_collectionsCount));
    m_ui->le_rotation_angle->setText(formatAngle(m_rotationAngle));
    m_ui->la_current_angle->setText(formatAngle(m_currentAngle));
    m_ui->le_max_elevation->setText(formatAngle(m_maxElevation));
    m_ui->le_max_angle_depression->setText(formatAngle(m_maxAngleDepression));
}

// Reads the fields in one go through readRunParameters(). The members take the values of the
// reading even when it carries an error, so callers go by the return value and not by the members.
bool MainWindow::CollectionParameterConfiguration()
{
    qDebug() << "开始配置采集参数";
    const RunParameterReading reading = readRunParameters(
        m_ui->sb_duration_integral->value(), m_ui->le_collections_number->text(), m_ui->le_rotation_angle->text(),
        m_ui->le_max_elevation->text(), m_ui->le_max_angle_depression->text());
    m_integrationTime = reading.parameters.integrationTime;
    m_collectionsCount = reading.parameters.collectionsCount;
    m_rotationAngle = reading.parameters.rotationAngle;
    m_maxElevation = reading.parameters.maxElevation;
    m_maxAngleDepression = reading.parameters.maxAngleDepression;
    if (reading.error.isEmpty())
        return true;
    qDebug().noquote() << reading.error;
    showWarning(reading.error);
    return false;
}

// Sets the probe tube's label; a null tube counts as not connected. The spectrometer label belongs
// to showSpectrometerStatus(), and the manager is looked at for the log alone.
void MainWindow::checkStatusDevice(DeviceManager *manager, ProbeTube *tube)
{
    qDebug() << "检查光谱仪连接状态";
    if (!manager)
        qDebug() << "设备管理器未初始化，光谱仪未连接！";
    if (tube && tube->m_isConnected) {
        m_ui->la_probe_tube->setStyleSheet("color: green; font-size: 24px;");
        m_ui->la_probe_tube->setText("连接成功");
        return;
    }
    m_ui->la_probe_tube->setStyleSheet("color: red; font-size: 24px;");
    m_ui->la_probe_tube->setText("连接失败");
    qDebug() << "探针管未连接！";
}

// Goes through its checks in turn: no run under way, count within the limit, valid parameters,
// drive ready, missing spectrometers accepted. Each refusal returns before the plot is cleared and
// before m_run is started, so nothing has to be undone.
void MainWindow::on_but_start_measurement_clicked()
{
    qDebug() << "开始测量按钮触发";
    if (m_run->running()) {
        qDebug() << "测量进行中，忽略开始测量按钮";
        return;
    }
    // A count beyond what a run can store and export is refused before anything is touched.
    if (m_ui->le_collections_number->text().toLongLong() > kMaxCollectionsCount) {
        const QString message = collectionsAboveLimitError();
        qDebug().noquote() << message;
        showWarning(message);
        return;
    }
    // A refused start leaves the plot as it was and says why in one box: the parameter's own.
    if (!CollectionParameterConfiguration()) {
        qDebug() << "采集参数配置失败！";
        return;
    }
    qDebug() << "采集参数配置成功";
    if (!driveReady()) {
        // Without a drive that took its set-up the run would store an empty run row and blame
        // a silent drive seconds later.
        showProbeTubeStatus(false);
        const QString message = QStringLiteral("探针管%1未连接或未完成初始化，无法开始测量").arg(m_probeTube->portName());
        qDebug().noquote() << message;
        showWarning(message);
        return;
    }
    // The operator may go on with part of the rig; a refusal here still leaves the last spectrum
    // on the plot.
    if (!confirmMissingSpectrometers())
        return;
    if (m_plot)
        m_plot->clearSpectrum();

    // The sweep runs from the maximum elevation up to the maximum depression.
    m_targetPosition = angleToPosition(m_maxElevation);
    qDebug() << "旋转角度：" << m_rotationAngle << "°，当前角度：" << m_currentAngle << "°"
             << "最大仰角：" << m_maxElevation << "°"
             << "最小俯角：" << m_maxAngleDepression << "°"
             << "积分时间：" << m_integrationTime << "采集次数：" << m_collectionsCount;
    // Despite its name this starts the run: it gathers the parameters and passes them to m_run.
    saveBasicDataToDatabase();
}

void MainWindow::startMeasure()
{
    // The positioning chain confirmed a run's move: the run takes its acquisitions there.
    m_run->positioned();
}

// Started means that the start is queued, not that the devices are measuring. A refusal by the
// driver comes later through onMeasurementRefused() with the ticket kept here.
RunHost::AcquisitionStart MainWindow::startAcquisition(int integrationTime)
{
    // Comes before the start is queued, so the new acquisition's first spectrum finds the set
    // ready for it.
    m_acquisition.begin();
    if (m_deviceList.empty()) {
        qDebug() << "开启测量失败,设备故障，请重启本程序";
        return AcquisitionStart::NoSpectrometer;
    }
    qDebug() << "光谱仪已检测到，准备初始化测量数据";
    qDebug() << "初始化测量数据成功，开启测量";
    // The driver stops the previous acquisition and starts this one on its own thread: the
    // window goes on painting meanwhile. A refusal ends the run when it comes back.
    m_acquisition.setStartTicket(m_deviceManager->StartMeasureQueued(integrationTime, 1));
    return AcquisitionStart::Started;
}

// The live counterpart of startAcquisition(). It also reports a refusal by ticket, but puts the
// set into continuous mode, which onReceiveSpecData() feeds through addLatest() instead of add().
RunHost::AcquisitionStart MainWindow::startLiveAcquisition(int integrationTime)
{
    m_acquisition.beginContinuous();
    if (m_deviceList.empty()) {
        qDebug() << "开启测量失败,设备故障，请重启本程序";
        return AcquisitionStart::NoSpectrometer;
    }
    // Configured once, then cycle after cycle until the live view stops it: a frame costs the
    // devices one acquisition, not a stop, a preparation and a configuration as well.
    m_acquisition.setStartTicket(
        m_deviceManager->StartMeasureQueued(integrationTime, 1, std::numeric_limits<int>::max()));
    return AcquisitionStart::Started;
}

void MainWindow::changeLiveIntegrationTime(int integrationTime)
{
    m_deviceManager->ChangeExposureQueued(integrationTime);
}

// Merges frames that come faster than they can be drawn. If three spectra ask for a frame before
// the posted call runs, one call is waiting and the plot is drawn once, with what the set then
// holds.
void MainWindow::postLiveFrame()
{
    if (m_liveFramePosted)
        return;
    m_liveFramePosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the frame is processed, so a request that comes afterwards posts a
            // new call.
            m_liveFramePosted = false;
            // The live view may have been stopped between the posting and this call; the frame is
            // then dropped.
            if (m_isMeasuring && m_run->live())
                onGetData();
        },
        Qt::QueuedConnection);
}

// The ticket ties a refusal to the start it belongs to. One that does not match the start being
// waited for is ignored, so a late refusal cannot end a newer acquisition.
void MainWindow::onMeasurementRefused(quint64 ticket)
{
    if (m_acquisition.takeStartTicket(ticket))
        m_run->acquisitionRefused();
}

void MainWindow::setPolling(bool on)
{
    if (!on) {
        m_measureTimer->stop();
        return;
    }
    m_measureTimer->start();
    // The first tick also goes as a posted call, which Qt delivers ahead of the repaint it has
    // posted at low priority: the next acquisition is under way while the window paints the
    // last one. Whichever comes second finds polling over and does nothing.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Polling may have been switched off again before this posted call is delivered.
            if (m_measureTimer->isActive())
                onMeasurementTimeout();
        },
        Qt::QueuedConnection);
}

void MainWindow::onMeasurementTimeout()
{
    m_run->tick();
}

// ---- Spectrum reception ----

void MainWindow::onReceiveSpecData(QString currentSerialNumber, const QVector<float> &wavelengths,
                                   const QVector<float> &spectrum)
{
    qDebug() << "光谱仪数据接收";
    // The gate for all arriving spectra. Deliveries are queued from the driver's threads, so some
    // can still come after an acquisition was stopped.
    if (!m_isMeasuring) {
        // Late spectra of a stopped or failed acquisition, or of none: they belong to no set.
        qDebug() << "测量已停止，丢弃光谱：" << currentSerialNumber;
        return;
    }
    // In the live view the processing is posted, so that waiting frames merge; in a run it follows
    // at once, because each acquisition's result has to be kept.
    if (m_run->live()) {
        if (m_acquisition.addLatest(currentSerialNumber, wavelengths, spectrum))
            postLiveFrame();
        return;
    }
    if (m_acquisition.add(currentSerialNumber, wavelengths, spectrum))
        onGetData();
}

// Turns the collected spectra into one combined spectrum and hands it on by MeasureFinished. That
// signal is connected to this same object on this same thread, so storing, submitting the analysis
// and drawing have been done when emit returns.
void MainWindow::onGetData()
{
    qDebug() << "光仪谱数据处理：包括平均，排序，去背景，光谱图显示";
    try {
        SpectrumAlgorithm algorithm;
        const auto raw = convertSpectrumMap(m_acquisition.spectrumMapList());
        const auto result = algorithm.handleRawSpectrumList(raw);
        emit MeasureFinished(convertToChannelData(result));
    } catch (const std::exception &e) {
        // The failure is logged and goes no further: no MeasureFinished was sent, and it is left
        // to the acquisition timeout to tell the run that no result came.
        qDebug() << "捕获到异常: " << e.what();
    } catch (...) {
        qDebug() << "捕获到未知异常";
    }
}

std::vector<MainWindow::RawSpectrumMap> MainWindow::convertSpectrumMap(const std::vector<SpectrumMap> &spectra)
{
    return AcquisitionSet::toRawSpectra(spectra);
}

std::vector<SampleSpectrum> MainWindow::convertToChannelData(const std::vector<std::pair<double, double>> &points)
{
    return AcquisitionSet::toSamples(points);
}

// Takes the processed spectrum through the rest of its way, and the order counts. DecomposeData()
// fills the curve that all later steps read, and saveSpectraToDatabase() sets the ticket that
// analyseCurrentSpectrum() needs to decide when the analysis may start.
void MainWindow::doGetcutedSpectrumLst(std::vector<SampleSpectrum> cutedSpectrumLst)
{
    qDebug() << "接收到处理后的数据，数据长度：" << cutedSpectrumLst.size();
    if (!m_isMeasuring) {
        qDebug() << "测量已停止，丢弃处理后的光谱";
        return;
    }
    DecomposeData(cutedSpectrumLst);
    saveSpectraToDatabase();
    analyseCurrentSpectrum();
    int minWavelength = 0;
    int maxWavelength = 0;
    int minIntensity = 0;
    int maxIntensity = 0;
    getExtremum(minWavelength, maxWavelength, minIntensity, maxIntensity);
    draw_spectral_curve(minWavelength, maxWavelength, minIntensity, maxIntensity);
    showSaturation();
    showRunProgress();
}

// Splits the points into two vectors in which the same index means the same point. Storing,
// analysis, markers and plot rely on the two having equal length.
void MainWindow::DecomposeData(const std::vector<SampleSpectrum> &spectrum)
{
    std::cout << "开始分解光谱数据..." << std::endl;
    m_curveWavelengths.clear();
    m_curveIntensities.clear();
    m_curveWavelengths.reserve(spectrum.size());
    m_curveIntensities.reserve(spectrum.size());
    for (const SampleSpectrum &point : spectrum) {
        m_curveWavelengths.push_back(point.wavelength);
        m_curveIntensities.push_back(point.intensity);
    }
}

// ---- Storage and export ----

void MainWindow::saveBasicDataToDatabase()
{
    // The run writes its row when it starts, with the parameters it takes for its whole length.
    RunParameters parameters;
    parameters.integrationTime = m_integrationTime;
    parameters.delayTime = m_delayTime;
    parameters.collectionsCount = m_collectionsCount;
    parameters.rotationAngle = m_rotationAngle;
    parameters.maxElevation = m_maxElevation;
    parameters.maxAngleDepression = m_maxAngleDepression;
    // Read before start(), because the angleChanged handler overwrites m_currentAngle as soon as
    // the run moves the tube.
    parameters.angleBeforeRun = m_currentAngle;
    parameters.sample = m_sampleField->text().trimmed();
    parameters.note = m_noteField->text().trimmed();
    // Serial number and calibration state of each device present, in the order of detection, as
    // they are when the run starts.
    for (const Spectrometer *device : m_deviceList)
        parameters.spectrometers.emplace_back(QString::fromStdString(device->m_strSerialNumber),
                                              QString::fromStdString(device->calibrationState()));
    m_run->start(parameters);
}

// Puts the acquisition together and gives it to the run, which answers with a ticket. A nonzero
// ticket is settled later by onAcquisitionStored() or onAcquisitionNotStored(); zero means that no
// row will follow, and the analysis then need not wait for one.
void MainWindow::saveSpectraToDatabase()
{
    AcquisitionRecord record = m_acquisition.record(m_run->targetPosition(), m_run->parameters().integrationTime,
                                                    m_rawSpectraBox->isChecked());
    // Notes with the acquisition whether a dark spectrum was active.
    record.darkSubtracted = m_darkBackground->activeSince().has_value();
    // The plasma rows waiting now ride along in this acquisition's transaction: one disk sync
    // for both.
    const int riding = m_plasmaRows.attachTo(record);
    m_lastStoreTicket = m_run->acquisitionProcessed(m_curveWavelengths, m_curveIntensities, record);
    // The rows attached above are tied to this ticket, so that committed() or notStored() can
    // settle them once the outcome is known. With ticket 0 no such tie is made.
    if (m_lastStoreTicket != 0)
        m_plasmaRows.rideWith(m_lastStoreTicket, riding);
}

// The second half of what analyseCurrentSpectrum() began. The waiting job gets the id of its row
// and goes to the worker. This must not be called from within saveSpectraToDatabase(): the job
// enters the map only after that returns, and would not be found.
void MainWindow::onAcquisitionStored(quint64 ticket, qint64 spectrumId)
{
    m_plasmaRows.committed(ticket);
    const auto waiting = m_analysesAwaitingRows.find(ticket);
    // No analysis waits under this ticket; only the plasma rows had to be settled.
    if (waiting == m_analysesAwaitingRows.end())
        return;
    // Moved out before the erase, which destroys the map's element and makes the iterator invalid.
    SpectrumAnalysisWorker::Job job = std::move(waiting->second);
    m_analysesAwaitingRows.erase(waiting);
    job.spectrumId = spectrumId;
    m_analyser->submit(std::move(job));
}

void MainWindow::onAcquisitionNotStored(quint64 ticket)
{
    // The plasma rows that rode along belong to earlier spectra, so they are reported back as not
    // stored instead of being dropped with this acquisition.
    m_plasmaRows.notStored(ticket);
    m_analysesAwaitingRows.erase(ticket); // no row for its values to belong to
}

// ---- LIBS analysis of each processed spectrum ----

void MainWindow::analyseCurrentSpectrum()
{
    // The job carries the curve, the element targets and the plasma settings as they are now, so
    // an edit made while it waits for its row affects later spectra only.
    SpectrumAnalysisWorker::Job job;
    job.wavelengths = m_curveWavelengths;
    job.intensities = m_curveIntensities;
    job.targets = m_peakTargetSpec;
    job.settings = m_analysisPanel->plasmaSettings();
    if (m_lastStoreTicket != 0) {
        // Its values belong to the spectrum's row, whose id the storing thread tells once the
        // row is committed: the analysis starts then.
        job.measureId = m_run->measureId();
        job.measureIndex = m_run->collectionsDone();
        // Kept under the ticket until the row is committed. onAcquisitionStored() submits it;
        // onAcquisitionNotStored() removes it.
        m_analysesAwaitingRows.emplace(m_lastStoreTicket, std::move(job));
        return;
    }
    // Analysed on a worker: the next acquisition does not wait for it.
    m_analyser->submit(std::move(job));
}

// Shows a finished analysis in the panel, the two value labels and the plot. Peaks come from the
// outcome, while the curve, its pieces and the gaps are read from the members.
void MainWindow::showAnalysis(const SpectrumAnalysisWorker::Outcome &outcome)
{
    m_currentPeaks = outcome.peaks;
    const QVector<Interval> &gaps = m_coverage.gaps;
    m_analysisPanel->showPeaks(m_currentPeaks, gaps);
    m_analysisPanel->showPlasma(outcome.plasma);
    // The curve is cut into pieces at the coverage gaps, so the range shown as analysed leaves out
    // wavelengths that no spectrometer covers.
    m_analysisPanel->showAnalysedRange(pieceRanges(m_curveWavelengths, pieceStarts(m_curveWavelengths, gaps)), gaps);
    QStringList matched;
    for (const PeakFinder::PeakInfo &peak : m_currentPeaks) {
        // An entry names the element, the target line and the peak found, such as "Cu
        // 324.75→324.80 nm".
        if (peak.matched)
            matched << QString("%1 %2→%3 nm").arg(peak.element).arg(peak.targetWavelength, 0, 'f', 2).arg(peak.wavelength, 0, 'f', 2);
    }
    qDebug().noquote() << "匹配谱线：" << matched.size() << matched.join("，");
    const QString temperature = PlasmaText::temperatureText(outcome.plasma);
    const QString density = PlasmaText::densityText(outcome.plasma);
    m_ui->la_electron_temperature->setText(temperature);
    m_ui->la_electron_concentration->setText(density);
    qDebug().noquote() << "电子温度：" << temperature << "，电子密度：" << density;
    // The result belongs to the spectrum on the plot: the newest one.
    SpectrumMarkers::attach(m_plot, m_currentPeaks, m_curveWavelengths, m_curveIntensities);
}

// Keeps the plasma values until a transaction can take them. In a run the row of acquisition 1,
// ready while acquisition 2 is measured, is written together with acquisition 2. The last rows
// have no follower and are written by the flush in onRunStateChanged() when the run ends.
void MainWindow::storeAnalysis(const SpectrumAnalysisWorker::Outcome &outcome)
{
    m_plasmaRows.add(
        PlasmaStore::rowFor(outcome.spectrumId, outcome.measureId, outcome.measureIndex, outcome.plasma));
    // During a stored run the next acquisition takes the row along; otherwise none may come.
    if (!m_run->running() || m_run->live())
        m_plasmaRows.flush();
}

// Measures a dark spectrum, but not beside a run or another dark measurement, since they use the
// same devices. If it starts, the button goes off; the finished signal leads to
// onRunStateChanged(), which switches it on again.
void MainWindow::onDarkBackgroundClicked()
{
    qDebug() << "采集暗背景按钮触发";
    if (m_run->running() || m_darkBackground->isRunning())
        return;
    // A dark spectrum taken with light on the detectors would be subtracted from every later
    // spectrum: the operator blocks the light path first.
    const auto answer = QMessageBox::question(this, QStringLiteral("提示"), QStringLiteral("请遮挡光路后点击确定"),
                                              QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
    if (answer != QMessageBox::Ok) {
        qDebug() << "采集暗背景已取消";
        return;
    }
    // The integration time in the field now, as the next acquisition would use it.
    if (m_darkBackground->start(m_ui->sb_duration_integral->value()))
        m_analysisPanel->darkButton()->setEnabled(false);
}

void MainWindow::onClearDarkBackgroundClicked()
{
    qDebug() << "清除暗背景按钮触发";
    if (m_run->running() || m_darkBackground->isRunning())
        return;
    // Returns one text per failure, and all of them go into a single box. The label and the
    // buttons follow from stateChanged, not from here.
    const QStringList failures = m_darkBackground->clear();
    if (!failures.isEmpty())
        showWarning(QStringLiteral("清除暗背景失败：\n") + failures.join(QLatin1Char('\n')));
}

// Shows whether a dark spectrum is being subtracted: the label has the time of day, the tooltip
// the full date.
void MainWindow::showDarkBackgroundState()
{
    const std::optional<QDateTime> since = m_darkBackground->activeSince();
    m_darkStateLabel->setText(since ? QStringLiteral("暗背景：已扣除（%1 采集）").arg(since->toString(QStringLiteral("HH:mm:ss")))
                                    : QStringLiteral("暗背景：未扣除"));
    m_darkStateLabel->setToolTip(
        since ? QStringLiteral("每个光谱仪扣除 %1 采集的暗光谱").arg(since->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
              : QString());
    m_darkStateLabel->setStyleSheet(since ? QStringLiteral("font-size: 16px; color: #1d4ed8;")
                                          : QStringLiteral("font-size: 16px;"));
    // During construction this is called before m_run exists. Later the call refreshes the
    // buttons, because the clear button is enabled only while a dark spectrum is active.
    if (m_run)
        onRunStateChanged(m_run->state());
}

void MainWindow::setupRunRecordFields()
{
    // The cast is not checked at run time: the analysis panel's layout has to be a QVBoxLayout,
    // whose insertWidget() is used below to place rows by position.
    auto *panel = static_cast<QVBoxLayout *>(m_analysisPanel->layout());

    // What the run measures, said before it starts and stored with it.
    auto *fields = new QWidget(m_analysisPanel);
    fields->setObjectName(QStringLiteral("widget_run_note"));
    auto *form = new QFormLayout(fields);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Text beyond 200 characters is not accepted by the field. The object name makes the field
    // findable by name.
    const auto field = [fields](const char *name, const QString &placeholder) {
        auto *edit = new QLineEdit(fields);
        edit->setObjectName(QLatin1String(name));
        edit->setPlaceholderText(placeholder);
        edit->setMaxLength(200);
        edit->setStyleSheet(QStringLiteral("font-size: 16px;"));
        return edit;
    };
    const auto caption = [fields](const QString &text) {
        auto *label = new QLabel(text, fields);
        label->setStyleSheet(QStringLiteral("font-size: 16px;"));
        return label;
    };
    m_sampleField = field("le_sample", QStringLiteral("可不填"));
    m_noteField = field("le_note", QStringLiteral("可不填"));
    form->addRow(caption(QStringLiteral("样品名称")), m_sampleField);
    form->addRow(caption(QStringLiteral("备注")), m_noteField);
    panel->insertWidget(0, fields);

    // Whether the spectra now stored have a dark spectrum subtracted, and since when.
    auto *dark = new QWidget(m_analysisPanel);
    dark->setObjectName(QStringLiteral("widget_dark_background"));
    auto *row = new QHBoxLayout(dark);
    row->setContentsMargins(0, 0, 0, 0);
    m_darkStateLabel = new QLabel(dark);
    m_darkStateLabel->setObjectName(QStringLiteral("la_dark_background"));
    m_clearDarkButton = new QPushButton(QStringLiteral("清除暗背景"), dark);
    m_clearDarkButton->setObjectName(QStringLiteral("but_clear_dark_background"));
    m_clearDarkButton->setStyleSheet(QStringLiteral("font-size: 16px;"));
    row->addWidget(m_darkStateLabel, 1);
    row->addWidget(m_clearDarkButton);
    // Directly under the dark button. The position is looked up after the fields went in at the
    // top: a button that was at 3 is now at 4, and this row goes to 5. A button not found gives
    // -1, which puts the row at the top.
    panel->insertWidget(panel->indexOf(m_analysisPanel->darkButton()) + 1, dark);
    connect(m_clearDarkButton, &QPushButton::clicked, this, &MainWindow::onClearDarkBackgroundClicked);
    connect(m_darkBackground, &DarkBackground::stateChanged, this, &MainWindow::showDarkBackgroundState);
    showDarkBackgroundState();
}

void MainWindow::save_local_storage()
{
    // Every spectrum row of the run, per acquisition number the one stored last.
    ExportDialogs::exportAngle(m_run->measureId(), 0, QDateTime::currentDateTime());
}

void MainWindow::on_but_export_data_clicked()
{
    if (m_run->running()) {
        qDebug() << "测量进行中，忽略导出按钮";
        return;
    }
    // Not available during a run, although the button is disabled then as well.
    ExportDialogs::exportCsvFolder(this);
}

// ---- Spectrum plot ----

void MainWindow::getExtremum(int &minWavelength, int &maxWavelength, int &minIntensity, int &maxIntensity)
{
    std::cout << "开始获取光谱曲线的极值..." << std::endl;
    // All four stay 0 for an empty curve. The return also protects the lines below, since
    // minmax_element gives the end iterator for an empty range and that may not be read.
    minWavelength = maxWavelength = minIntensity = maxIntensity = 0;
    if (m_curveWavelengths.empty() || m_curveIntensities.empty())
        return;
    const auto [wlMin, wlMax] = std::minmax_element(m_curveWavelengths.begin(), m_curveWavelengths.end());
    const auto [inMin, inMax] = std::minmax_element(m_curveIntensities.begin(), m_curveIntensities.end());
    minWavelength = truncateToInt(*wlMin);
    maxWavelength = truncateToInt(*wlMax);
    minIntensity = truncateToInt(*inMin);
    maxIntensity = truncateToInt(*inMax);
}

// Leaves m_plot null, which the checks elsewhere in this class take as "no plot". Calling it twice
// does no harm.
void MainWindow::removePlot()
{
    if (!m_plot)
        return;
    m_ui->vbl_spectrum->removeWidget(m_plot);
    delete m_plot;
    m_plot = nullptr;
}

void MainWindow::setupPlot()
{
    // One plot for the window's life, framed over the rig's wavelengths until the first
    // spectrum replaces the frame.
    m_plot = new SpectrumPlot(m_ui->widget_spectrum);
    m_ui->vbl_spectrum->addWidget(m_plot);
    // Starting from plus and minus infinity makes the first finite wavelength set both ends.
    // Tables from 199.4 to 880.2 nm give a frame of 199 to 881. With no device, or no finite
    // value, lo stays above hi and the frame is 200 to 900.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const Spectrometer *device : m_deviceList) {
        for (double wavelength : device->m_vecWavelength) {
            // A NaN or infinite entry in a wavelength table must not become an end of the axis.
            if (std::isfinite(wavelength)) {
                lo = std::min(lo, wavelength);
                hi = std::max(hi, wavelength);
            }
        }
    }
    if (lo < hi)
        m_plot->frame({std::floor(lo), std::ceil(hi)});
    else
        m_plot->frame({200, 900});
    // updateCoverage() ran before there was a plot and could not pass the gaps on.
    m_plot->setGaps(m_coverage.gaps);
}

// Adds the unit label and gives the finished widgets to WindowLayout. The buttons and labels named
// here are made in setupRunControl(), which has to come first.
void MainWindow::setupScreenLayout()
{
    // The driver takes the integration time in microseconds; the unit stands beside the field.
    m_ui->sb_duration_integral->resize(80, m_ui->sb_duration_integral->height());
    // Shares the spin box's parent, so both use the same coordinates.
    auto *unit = new QLabel(QStringLiteral("µs"), m_ui->sb_duration_integral->parentWidget());
    unit->setObjectName(QStringLiteral("la_integration_unit"));
    // QRect's right() is x + width - 1: a field at x = 100 and 80 wide ends at 179, and the label
    // starts at 185. The field therefore has to get its new width before this line.
    unit->setGeometry(m_ui->sb_duration_integral->geometry().right() + 6, m_ui->sb_duration_integral->y(), 34,
                      m_ui->sb_duration_integral->height());
    unit->setStyleSheet(m_ui->label_5->styleSheet());
    unit->setFont(m_ui->label_5->font());

    WindowLayout::Parts parts;
    parts.controlPanel = m_ui->widget_worktop;
    parts.topStrip = m_ui->widget;
    parts.topStripBackground = m_ui->label_2;
    parts.topStripTitle = m_ui->label_20;
    parts.plotArea = m_ui->widget_spectrum;
    parts.plotAreaBackground = m_ui->label_3;
    parts.plotHost = m_ui->verticalLayoutWidget;
    parts.sidePanel = m_analysisPanel;
    parts.progressLabel = m_progressLabel;
    parts.stripButtons = {m_liveButton, m_redetectButton};
    parts.statusButtons = {m_saveImageButton};
    m_layout = new WindowLayout(this, parts);
    connect(m_plot, &SpectrumPlot::cursorTextChanged, m_layout->cursorLabel(), &QLabel::setText);
    m_databasePanel = new DatabasePanel(m_layout->statusStrip());
    m_layout->statusStrip()->layout()->addWidget(m_databasePanel);
    // With ActionsContextMenu a right click on the strip lists the widget's actions, so adding the
    // action here is enough to offer the database settings.
    m_layout->statusStrip()->addAction(m_databasePanel->settingsAction());
    m_layout->statusStrip()->setContextMenuPolicy(Qt::ActionsContextMenu);
    // onRunStateChanged() was called once before this panel existed and passed it over, so its
    // first state is set here.
    m_databasePanel->setIdle(m_run->state() == RunController::State::Idle);
}

// Collects the saturated wavelength ranges of each device's own spectrum, before averaging and
// combining, shades them on the plot and words the warning.
void MainWindow::showSaturation()
{
    // Read where the driver's spectra lie, in the order the devices were detected: the stored
    // copies exist only while raw spectra are kept.
    QVector<SaturatedSpectrum> saturated;
    for (const QString &serial : m_acquisition.devices()) {
        const std::vector<SampleSpectrum> *found = m_acquisition.spectrumOf(serial);
        // A device that has no spectrum in the set is passed over.
        if (!found)
            continue;
        const std::vector<SampleSpectrum> &points = *found;
        SaturatedSpectrum spectrum;
        spectrum.serial = serial;
        spectrum.ranges = saturatedRanges(
            points.size(), [&](std::size_t i) { return points[i].wavelength; },
            [&](std::size_t i) { return points[i].intensity; });
        if (!spectrum.ranges.isEmpty())
            saturated.push_back(spectrum);
    }
    QVector<Interval> shaded;
    for (const SaturatedSpectrum &spectrum : saturated)
        shaded += spectrum.ranges;
    // This and the warning are passed on for each spectrum, also when nothing is saturated, so
    // that neither is left over from the spectrum before.
    m_plot->shadeRanges(shaded);
    const QString warning = saturationWarning(saturated);
    m_layout->showWarning(warning);
    if (!warning.isEmpty())
        qDebug().noquote() << warning;
}

// The whole-nanometre wavelength limits go along as the range of the new spectrum; the intensity
// limits are part of the signature but not used.
void MainWindow::draw_spectral_curve(int minWavelength, int maxWavelength, int /*minIntensity*/,
                                     int /*maxIntensity*/)
{
    std::cout << "开始绘制光谱曲线..." << std::endl;
    // A view the operator zoomed or panned to holds across the spectra of a run or live view.
    m_plot->showLatestSpectrum(m_curveWavelengths, m_curveIntensities,
                               {static_cast<double>(minWavelength), static_cast<double>(maxWavelength)});
}

Interval MainWindow::wavelengthAxisInterval() const
{
    return m_plot->wavelengthView();
}

void MainWindow::applyWavelengthWindow(Interval window)
{
    m_plot->showWavelengths(window);
}

void MainWindow::on_but_spectral_amplification_clicked()
{
    qDebug() << "光谱放大按钮触发";
    // The factors of the two zoom buttons are reciprocal, 0.8 × 1.25 = 1: taken as plain width
    // factors, 500 nm becomes 400 and then 500 again.
    if (m_plot)
        applyWavelengthWindow(zoomInterval(wavelengthAxisInterval(), 0.8));
}

void MainWindow::on_but_spectral_reduction_clicked()
{
    qDebug() << "光谱缩小按钮触发";
    if (m_plot)
        applyWavelengthWindow(zoomInterval(wavelengthAxisInterval(), 1.25));
}

void MainWindow::on_but_spectral_reset_clicked()
{
    qDebug() << "光谱重置按钮触发";
    if (m_plot)
        m_plot->resetView();
}

void MainWindow::handlePinchGesture(QPinchGesture *gesture)
{
    if (!m_plot || !gesture)
        return;
    // Finished and cancelled gestures bring no further change of scale.
    if (gesture->state() != Qt::GestureStarted && gesture->state() != Qt::GestureUpdated)
        return;
    // pinchInterval() may return no window, and the view then stays as it is.
    if (const auto window = pinchInterval(wavelengthAxisInterval(), gesture->lastScaleFactor()))
        applyWavelengthWindow(*window);
}

// ---- Run control: stop button, progress and watchdogs ----

void MainWindow::setupRunControl()
{
    // The start button shares its row with the stop button, as the panel's other button pairs do.
    m_ui->but_start_measurement->setGeometry(20, 710, 111, 41);
    m_stopButton = new QPushButton(QStringLiteral("停止测量"), m_ui->widget_worktop);
    m_stopButton->setObjectName(QStringLiteral("but_stop_measurement"));
    m_stopButton->setGeometry(140, 710, 111, 41);
    m_stopButton->setStyleSheet(m_ui->but_start_measurement->styleSheet());
    // Off until a run starts; from then on onRunStateChanged() decides.
    m_stopButton->setEnabled(false);
    connect(m_stopButton, &QPushButton::clicked, this, &MainWindow::stopMeasurement);

    // Raw spectra take about 32 KiB per spectrometer and acquisition: users short of disk may
    // keep only the combined spectrum.
    m_rawSpectraBox = new QCheckBox(QStringLiteral("保存各光谱仪原始光谱"), m_ui->widget_worktop);
    m_rawSpectraBox->setObjectName(QStringLiteral("cb_store_raw_spectra"));
    m_rawSpectraBox->setGeometry(20, 822, 231, 26);
    m_rawSpectraBox->setStyleSheet(QStringLiteral("font: 16px;"));
    m_rawSpectraBox->setChecked(true);

    // The stored runs open from the button beside the export, in a window of their own.
    m_ui->but_export_data->setGeometry(20, 780, 111, 41);
    m_historyButton = new QPushButton(QStringLiteral("历史数据"), m_ui->widget_worktop);
    m_historyButton->setObjectName(QStringLiteral("but_history"));
    m_historyButton->setGeometry(140, 780, 111, 41);
    m_historyButton->setStyleSheet(m_ui->but_export_data->styleSheet());
    connect(m_historyButton, &QPushButton::clicked, this, &MainWindow::on_but_history_clicked);

    // Live view for aligning the optics: spectra on the plot as fast as they come, nothing stored.
    m_liveButton = new QPushButton(QStringLiteral("连续采集"), m_ui->widget);
    m_liveButton->setObjectName(QStringLiteral("but_live_view"));
    // A checkable button changes its own checked state before clicked is sent, so toggleLiveView()
    // has to set it back when the live view does not start.
    m_liveButton->setCheckable(true);
    m_liveButton->setGeometry(1290, 8, 140, 35);
    m_liveButton->setStyleSheet(QStringLiteral("font: 20px;"));
    connect(m_liveButton, &QPushButton::clicked, this, &MainWindow::toggleLiveView);
    // A run keeps the integration time it was started with; the live view alone follows the field.
    // The handler reads m_run, which is created below, so the field's value must not change before
    // that.
    connect(m_ui->sb_duration_integral, QOverload<int>::of(&QSpinBox::valueChanged), this, [this](int value) {
        if (m_run->live())
            m_run->changeLiveIntegrationTime(value);
    });

    // Below the plot, at the end of its status strip: the top strip has no room for a third
    // button on a 1280 pixel screen.
    m_saveImageButton = new QPushButton(QStringLiteral("保存图像"), this);
    m_saveImageButton->setObjectName(QStringLiteral("but_save_image"));
    m_saveImageButton->setStyleSheet(QStringLiteral("font: 16px; padding: 2px 12px;"));
    m_saveImageButton->setToolTip(QStringLiteral("将光谱图保存为 PNG、SVG 或 PDF 文件"));
    connect(m_saveImageButton, &QPushButton::clicked, this, &MainWindow::saveImage);

    // Spectrometers that were unplugged and plugged in again are found without a restart.
    m_redetectButton = new QPushButton(QStringLiteral("重新检测"), m_ui->widget);
    m_redetectButton->setObjectName(QStringLiteral("but_redetect"));
    m_redetectButton->setGeometry(1440, 8, 140, 35);
    m_redetectButton->setStyleSheet(QStringLiteral("font: 20px;"));
    connect(m_redetectButton, &QPushButton::clicked, this, &MainWindow::redetectDevices);
    connect(m_deviceManager, &DeviceManager::deviceLost, this, &MainWindow::onSpectrometerLost);
    connect(m_deviceManager, &DeviceManager::spectrometerPlugged, this, &MainWindow::onSpectrometerPlugged);

    m_progressLabel = new QLabel(m_ui->widget);
    m_progressLabel->setObjectName(QStringLiteral("la_run_progress"));
    m_progressLabel->setGeometry(700, 10, 580, 31); // up to the live view button
    m_progressLabel->setStyleSheet(QStringLiteral("font-size: 20px;"));

    // The first argument is the host that the controller calls to move the tube and to run
    // acquisitions, the second its parent. It is created before the connections below because they
    // all need it.
    m_run = new RunController(*this, this);
    m_run->setDriveName(m_probeTube->portName());
    connect(m_run, &RunController::stateChanged, this, &MainWindow::onRunStateChanged);
    connect(m_run, &RunController::progressChanged, this, &MainWindow::showRunProgress);
    // Held by a unique_ptr member, the window is destroyed before m_run, a child that Qt deletes
    // afterwards; it keeps a reference to the run and must not outlive it.
    m_liveProfile = std::make_unique<LiveProfileWindow>(*m_run, RunBrowser::defaultDatabasePath(),
                                                        [this] { return m_peakTargetSpec; }, this);
    connect(m_run, &RunController::acquisitionStored, this, &MainWindow::onAcquisitionStored);
    connect(m_run, &RunController::acquisitionNotStored, this, &MainWindow::onAcquisitionNotStored);
    // The window shows where the tube goes: a sweep angle between two drive positions is the
    // position's angle, as it is stored.
    connect(m_run, &RunController::angleChanged, this, [this](double, int position) {
        // The angle is worked out from the drive position, and the sweep angle that the signal
        // also carries is ignored.
        m_currentAngle = positionToAngle(position);
        m_targetPosition = position;
        m_ui->la_current_angle->setText(formatAngle(m_currentAngle));
    });
    connect(m_run, &RunController::spectrometersFailed, this, [this](const QStringList &serials) {
        // A serial is listed once, however often its device fails. The list keeps the status red
        // until redetectDevices() clears it.
        for (const QString &serial : serials)
            if (!m_failedSpectrometers.contains(serial))
                m_failedSpectrometers << serial;
        showSpectrometerStatus(false);
    });
    RunWatchdog *watchdog = m_run->watchdog();
    connect(watchdog, &RunWatchdog::acquisitionExpired, this, &MainWindow::onAcquisitionExpired);
    connect(watchdog, &RunWatchdog::positioningExpired, this, &MainWindow::onPositioningExpired);
    connect(m_deviceManager, &DeviceManager::measurementFailed, this, &MainWindow::onMeasurementError);
    connect(m_probeTube, &ProbeTube::portLost, this, &MainWindow::onProbeTubeLost);
    // A confirmed step of a positioning chain gives the next step its full time.
    for (auto finished : {&ProbeTube::finishSetTargetPosition, &ProbeTube::finishMoveTargetPositionA}) {
        connect(m_probeTube, finished, this, [this] {
            // The zero button's move sends the same signals, but no run is waiting for it then, so
            // no deadline is set.
            if (m_run->state() == RunController::State::Positioning)
                m_run->watchdog()->armPositioning();
        });
    }
    // Gives the controls their idle state once by hand, since no state change has been signalled
    // yet.
    onRunStateChanged(RunController::State::Idle);
}

// The one place where a run's state becomes the state of the controls. It is also called with the
// unchanged state when the dark background changes or finishes, so it must stay harmless when
// repeated.
void MainWindow::onRunStateChanged(RunController::State state)
{
    const bool running = state != RunController::State::Idle;
    // No acquisition follows to take the waiting plasma rows along.
    if (!running || m_run->live())
        m_plasmaRows.flush();
    // Opens or closes the gate for spectra: onReceiveSpecData() drops what comes while this is
    // false.
    m_isMeasuring = m_run->acquiring();
    m_collectionsDone = m_run->collectionsDone();
    // From the start until the run ends in any way, nothing that changes the run or the drive
    // takes input; the stop button and the plot's view controls stay live.
    // The live view takes a new integration time at its next cycle.
    m_ui->sb_duration_integral->setEnabled(!running || m_run->live());
    for (QWidget *control : std::initializer_list<QWidget *>{
             m_ui->le_collections_number, m_ui->but_collections_number_add,
             m_ui->but_collections_number_sub, m_ui->le_rotation_angle, m_ui->le_max_elevation,
             m_ui->le_max_angle_depression, m_ui->but_angle_sub_1, m_ui->but_angle_add_1, m_ui->but_angle_sub_2,
             m_ui->but_angle_add_2, m_ui->but_angle_restoration, m_ui->but_export_data,
             m_ui->but_start_measurement, m_historyButton, m_redetectButton, m_rawSpectraBox, m_sampleField,
             m_noteField})
        control->setEnabled(!running);
    // Off while stopping, so a second click cannot ask for a stop that is already under way.
    m_stopButton->setEnabled(running && state != RunController::State::Stopping);
    // The live view's own button ends it too; a run leaves it off.
    m_liveButton->setEnabled(!running || m_run->live());
    m_liveButton->setChecked(m_run->live());
    m_analysisPanel->darkButton()->setEnabled(!running && !m_darkBackground->isRunning());
    m_clearDarkButton->setEnabled(!running && !m_darkBackground->isRunning()
                                  && m_darkBackground->activeSince().has_value());
    // Null on the first call, which comes from setupRunControl() before the panel is made.
    if (m_databasePanel)
        m_databasePanel->setIdle(!running);
    // A spectrometer was plugged in or out while the devices were in use. The offer was put off
    // and is made now; the end of a dark measurement leads here too.
    if (!running && m_redetectPending && !m_darkBackground->isRunning()) {
        m_redetectPending = false;
        offerRedetection(true);
    }
    showRunProgress();
}

bool MainWindow::driveReady() const
{
    return m_drive.ready(m_probeTube->m_isConnected);
}

// Three outcomes: red if the caller says not connected or a device has failed, orange if some
// expected ones are missing, green otherwise. With three expected and two present the label reads
// 2/3 in orange. A failed device wins over a missing one.
void MainWindow::showSpectrometerStatus(bool connected)
{
    const bool working = connected && m_failedSpectrometers.isEmpty();
    const bool partial = working && !m_coverage.missing.isEmpty();
    QStringList lines;
    if (partial) {
        // Some are here, but not all the rig is known to have: a run would lack their range.
        m_ui->la_spectrometer->setStyleSheet("color: #d97706; font-size: 24px;");
        m_ui->la_spectrometer->setText(
            QStringLiteral("部分连接 %1/%2").arg(m_coverage.present).arg(m_coverage.expected.size()));
        lines << QStringLiteral("未连接：") + m_coverage.missing.join(QStringLiteral("、"));
        // A missing device need not leave a gap, since another one may cover its range.
        if (!m_coverage.gaps.isEmpty())
            lines << QStringLiteral("无光谱仪覆盖：") + rangesText(m_coverage.gaps);
    } else {
        m_ui->la_spectrometer->setStyleSheet(working ? "color: green; font-size: 24px;"
                                                     : "color: red; font-size: 24px;");
        m_ui->la_spectrometer->setText(working ? "连接成功" : "连接失败");
    }
    // Each spectrometer, whether its wavelengths come from a calibration file, and which failed.
    for (const Spectrometer *device : m_deviceList) {
        const QString serial = QString::fromStdString(device->m_strSerialNumber);
        QString line = serial + QStringLiteral("：") + QString::fromStdString(device->calibrationState());
        if (m_failedSpectrometers.contains(serial))
            line += QStringLiteral("，连接失败");
        lines << line;
    }
    m_ui->la_spectrometer->setToolTip(lines.join(QLatin1Char('\n')));
}

void MainWindow::showProbeTubeStatus(bool connected)
{
    m_ui->la_probe_tube->setStyleSheet(connected ? "color: green; font-size: 24px;" : "color: red; font-size: 24px;");
    m_ui->la_probe_tube->setText(connected ? "连接成功" : "连接失败");
}

// Uses the same signal as the zero button, but m_restoreRequested is not set here, so the finished
// move goes on to the run's acquisitions.
void MainWindow::sendRunPosition(int position)
{
    emit onSetTargetPosition(position);
}

void MainWindow::showRunProgress()
{
    // Also called while the window is being built, when the run or the label may not exist yet.
    if (!m_run || !m_run->running()) {
        if (m_progressLabel)
            m_progressLabel->clear();
        return;
    }
    if (m_run->live()) {
        m_progressLabel->setText(QStringLiteral("连续采集中（不保存）：已显示 %1 幅光谱").arg(m_run->liveFrames()));
        return;
    }
    // Counts the acquisition under way: with 2 of 5 done and one running the label shows 3/5. The
    // minimum below keeps it at 5/5 if the fifth is done and the flag is still set.
    const int acquiring = m_isMeasuring ? 1 : 0;
    const int count = m_run->parameters().collectionsCount;
    const int acquisition = std::min(m_run->collectionsDone() + acquiring, count);
    m_progressLabel->setText(QStringLiteral("测量进度：角度 %1/%2（%3），采集 %4/%5")
                                 .arg(m_run->angleIndex())
                                 .arg(m_run->angleCount())
                                 .arg(formatAngle(positionToAngle(m_run->targetPosition())))
                                 .arg(acquisition)
                                 .arg(count));
}

// none
void MainWindow::discardAcquisition()
{
    // Once the driver's threads are joined, everything they delivered is queued here: no
    // acquisition is under way, so handling it now drops it before it can count towards a
    // later acquisition.
    m_isMeasuring = false;
    // From here on the driver delivers nothing more for this acquisition. The flag above has to be
    // false by now, because what is already queued gets handled two steps below.
    if (!m_deviceList.empty())
        m_deviceManager->StopMeasure();
    m_acquisition.setStartTicket(0); // a refusal of the start just stopped ends nothing more
    // Delivers the waiting queued calls to this window at once instead of at the next turn of the
    // event loop. Spectra meet the closed gate; posted polls and live frames make their own
    // checks.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // Last, after the queued deliveries have been handled.
    m_acquisition.discard();
}

CsvExport::Written MainWindow::exportAngle(qint64 measureId, qint64 firstSpectrumId)
{
    return ExportDialogs::exportAngle(measureId, firstSpectrumId, QDateTime::currentDateTime());
}

void MainWindow::showRunWarning(const QString &text)
{
    showWarning(text);
}

void MainWindow::showRunInformation(const QString &text)
{
    showInformation(text);
}

// Starts or ends the live view. The clicked button has already changed its checked state, so each
// path that starts nothing has to correct it.
void MainWindow::toggleLiveView()
{
    qDebug() << "连续采集按钮触发";
    if (m_run->live()) {
        m_run->stop();
        return;
    }
    if (m_run->running() || m_darkBackground->isRunning()) {
        m_liveButton->setChecked(false);
        return;
    }
    if (m_plot)
        m_plot->clearSpectrum();
    m_run->startLive(m_ui->sb_duration_integral->value());
    // Taken from the run and not assumed: a live view that did not start leaves the button
    // unchecked.
    m_liveButton->setChecked(m_run->live());
}

// Opens the browser of stored runs, or reloads the one already open. It can be used only while
// nothing runs.
void MainWindow::on_but_history_clicked()
{
    qDebug() << "历史数据按钮触发";
    if (m_run->running())
        return;
    if (!m_runBrowser) {
        m_runBrowser = new RunBrowser(RunBrowser::defaultDatabasePath(), this);
        // Closing the window destroys it; the check above relies on m_runBrowser being null from
        // then on, so that the next click creates a new one.
        m_runBrowser->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        m_runBrowser->reload();
    }
    // Set on each opening, because the targets may have been edited since the last one.
    m_runBrowser->setLineTargets(m_peakTargetSpec);
    m_runBrowser->show();
    m_runBrowser->raise();
    m_runBrowser->activateWindow();
}

void MainWindow::stopMeasurement()
{
    m_run->stop();
}

// Ends a run without asking and writes what is still waiting. The wait for the worker comes before
// the flush: an analysis still running has not yet handed over its plasma row.
void MainWindow::endRunForShutdown()
{
    if (m_run->running()) {
        qDebug() << "程序退出，结束测量";
        m_run->stop();
    }
    m_analyser->waitForDone();
    m_plasmaRows.flush();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_run->live()) {
        m_run->stop(); // nothing of it is stored: no need to ask
    } else if (m_run->running()) {
        const auto answer = QMessageBox::question(this, QStringLiteral("提示"),
                                                  QStringLiteral("测量正在进行，停止测量并退出吗？"),
                                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // Only Yes closes the window. No is the default button, so pressing Enter keeps the run
        // going.
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        m_run->stop();
    }
    event->accept();
}

void MainWindow::onMeasurementError(QString serialNumber, QString error)
{
    // The device manager has logged it; only a failure of the acquisition under way counts.
    if (!m_isMeasuring)
        return;
    // A device that is gone is not worth a retry: its loss follows and ends the run.
    if (error == QLatin1String(DEVICE_LOST_MESSAGE))
        return;
    // The serial goes along so that the run can name the device that failed.
    m_run->acquisitionFailed(QStringLiteral("驱动报告错误：") + error, {serialNumber});
}

// Takes effect only if the acquisition is still under way. The devices that sent nothing are
// passed on as the ones that failed.
void MainWindow::onAcquisitionExpired()
{
    if (m_isMeasuring)
        m_run->acquisitionFailed(QStringLiteral("采集超时，未得到处理结果"), m_acquisition.silentDevices());
}

void MainWindow::onSpectrometerLost(QString serialNumber, QString reason)
{
    qDebug().noquote() << QStringLiteral("光谱仪%1已断开：%2").arg(serialNumber, reason);
    if (!m_failedSpectrometers.contains(serialNumber))
        m_failedSpectrometers << serialNumber;
    showSpectrometerStatus(false);
    // A device that is gone will not come back within a retry: the run ends at once.
    if (m_run->running())
        m_run->fail(QStringLiteral("光谱仪%1连接已断开，测量已停止").arg(serialNumber));
}

// Unplugging turns the status red at once. Plugging in does not turn it green, because a device
// counts only after redetectDevices() has found it. While the devices are in use the offer waits
// in m_redetectPending for onRunStateChanged().
void MainWindow::onSpectrometerPlugged(bool arrived)
{
    qDebug() << (arrived ? "检测到光谱仪接入" : "检测到光谱仪拔出");
    if (!arrived)
        showSpectrometerStatus(false);
    // A run ends on a lost device by itself; re-detection is offered once nothing runs.
    if (!m_run->running() && !m_darkBackground->isRunning())
        offerRedetection(true);
    else
        m_redetectPending = true;
}

// Marks the re-detection button or puts it back to normal. The property "offered" holds the same
// state, readable without looking at the style.
void MainWindow::offerRedetection(bool offered)
{
    m_redetectButton->setProperty("offered", offered);
    m_redetectButton->setStyleSheet(offered ? QStringLiteral("font: 20px; color: white; background-color: #d97706;")
                                            : QStringLiteral("font: 20px;"));
    m_redetectButton->setToolTip(offered ? QStringLiteral("光谱仪已接入或拔出，请重新检测") : QString());
}

// Searches for the devices again and rebuilds what depends on the list: serials, coverage and
// status. It does nothing during a run or a dark measurement, since both work with the current
// devices.
void MainWindow::redetectDevices()
{
    qDebug() << "重新检测按钮触发";
    if (m_run->running() || m_darkBackground->isRunning())
        return;
    offerRedetection(false);
    // The detection holds the event loop for a few seconds: the button says so, painted now.
    const QString label = m_redetectButton->text();
    m_redetectButton->setEnabled(false);
    m_redetectButton->setText(QStringLiteral("正在检测…"));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // repaint() paints immediately; update() would wait for the event loop, which the detection is
    // about to hold.
    m_redetectButton->repaint();
    // The old device pointers are replaced here, together with the acquisition's serials and the
    // coverage.
    setDeviceList(m_deviceManager->redetect());
    QApplication::restoreOverrideCursor();
    m_redetectButton->setText(label);
    m_redetectButton->setEnabled(true);
    // Earlier failures belong to the old list. They have to go before the status is shown, or it
    // would stay red.
    m_failedSpectrometers.clear();
    if (m_deviceList.empty())
        qDebug() << "光谱仪未连接！";
    else
        qDebug() << "检测到设备：" << m_deviceList.size();
    showSpectrometerStatus(!m_deviceList.empty());
    QString outcome = QStringLiteral("重新检测完成：%1 台光谱仪").arg(m_deviceList.size());
    if (!m_coverage.missing.isEmpty())
        outcome += QStringLiteral("，未连接 %1").arg(m_coverage.missing.join(QStringLiteral("、")));
    // Borrows the progress label, which is otherwise empty while nothing runs; the next call of
    // showRunProgress() clears the text.
    m_progressLabel->setText(outcome);
    // The drive's port may have come back too: its set-up runs again once it answers.
    if (!m_probeTube->m_isConnected && m_probeTube->reopen()) {
        showProbeTubeStatus(true);
        // Runs the whole set-up chain from the zeroing on, and SecondStepOver() then reports the
        // drive as set up.
        emit onBakeZero();
    }
}

// Used for each new device list, so that the acquisition set and the coverage always match
// m_deviceList. The order of the serials is the order of detection.
void MainWindow::setDeviceList(std::vector<Spectrometer *> devices)
{
    m_deviceList = std::move(devices);
    QStringList serials;
    for (const Spectrometer *device : m_deviceList)
        serials << QString::fromStdString(device->m_strSerialNumber);
    m_acquisition.setDevices(serials);
    updateCoverage();
}

// Called once at start-up. The expected set stays as it is from then on, and later detections are
// compared with it.
void MainWindow::rememberExpectedSpectrometers()
{
    // The rig's spectrometers: those found at start-up and those someone calibrated.
    m_expectedSpectrometers = calibrationFileRanges(QStringLiteral("wavelength_calibrated_files"));
    // For a device that is present, the range of its own wavelength table replaces the one from
    // the calibration file.
    for (const Spectrometer *device : m_deviceList)
        m_expectedSpectrometers[QString::fromStdString(device->m_strSerialNumber)] = tableRange(device->m_vecWavelength);
    updateCoverage();
}

// Compares the devices present with the expected ones; the result feeds the status label, the
// question before a run and the gaps on the plot.
void MainWindow::updateCoverage()
{
    SpectrometerRanges present;
    for (const Spectrometer *device : m_deviceList)
        present[QString::fromStdString(device->m_strSerialNumber)] = tableRange(device->m_vecWavelength);
    m_coverage = coverageOf(m_expectedSpectrometers, present);
    if (m_plot)
        m_plot->setGaps(m_coverage.gaps);
}

// Returns true when nothing is missing or the operator agrees to measure without it. No is the
// default, and closing the box also counts as a refusal.
bool MainWindow::confirmMissingSpectrometers()
{
    if (m_coverage.missing.isEmpty())
        return true;
    const QString missing = m_coverage.missing.join(QStringLiteral("、"));
    QString text = QStringLiteral("光谱仪%1未连接").arg(missing);
    if (!m_coverage.gaps.isEmpty())
        text += QStringLiteral("，%1 没有光谱仪覆盖").arg(rangesText(m_coverage.gaps));
    text += QStringLiteral("。仍要开始测量吗？");
    qDebug().noquote() << QStringLiteral("缺少光谱仪：") + missing;
    const auto answer = QMessageBox::question(this, QStringLiteral("提示"), text, QMessageBox::Yes | QMessageBox::No,
                                              QMessageBox::No);
    if (answer == QMessageBox::Yes)
        return true;
    qDebug() << "缺少光谱仪，测量未开始";
    return false;
}

void MainWindow::saveImage()
{
    qDebug() << "保存图像按钮触发";
    QString filter;
    const QString png = QStringLiteral("PNG 图像 (*.png)");
    const QString svg = QStringLiteral("SVG 图像 (*.svg)");
    const QString pdf = QStringLiteral("PDF 文档 (*.pdf)");
    // The dialog writes the chosen file type into filter, which is compared below. Cancelling
    // gives an empty name.
    QString fileName = QFileDialog::getSaveFileName(
        this, QStringLiteral("保存图像"),
        QDir::current().filePath(QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss") + QStringLiteral(".png")),
        QStringList{png, svg, pdf}.join(QStringLiteral(";;")), &filter);
    if (fileName.isEmpty())
        return;
    // A name without a suffix takes the chosen type's.
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += filter == svg ? QStringLiteral(".svg") : filter == pdf ? QStringLiteral(".pdf") : QStringLiteral(".png");
    // An empty text means that the file was written; anything else is the message for the
    // operator.
    const QString error = m_plot->saveImage(fileName);
    if (!error.isEmpty()) {
        qDebug().noquote() << error;
        showWarning(error);
        return;
    }
    qDebug().noquote() << QStringLiteral("图像已保存：") + QDir::toNativeSeparators(fileName);
}

void MainWindow::onPositioningExpired()
{
    m_run->positioningExpired();
}

// Tells m_drive first, so that a new start is refused until the port is open again and the set-up
// has run, which redetectDevices() can bring about. A run under way is ended at once.
void MainWindow::onProbeTubeLost()
{
    m_drive.portLost();
    showProbeTubeStatus(false);
    if (m_run->running())
        m_run->fail(QStringLiteral("探针管%1连接已断开，测量已停止").arg(m_probeTube->portName()));
}
