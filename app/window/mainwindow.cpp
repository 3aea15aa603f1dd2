#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "analysispanel.h"
#include "csvexport.h"
#include "darkbackground.h"
#include "devicemanager.h"
#include "folderexport.h"
#include "measurementstore.h"
#include "plasmaanalysis.h"
#include "plasmastore.h"
#include "probe_tube.h"
#include "runwatchdog.h"
#include "spectrometer.h"
#include "spectrumalgorithm.h"
#include "spectrummarkers.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QGestureEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPinchGesture>
#include <QPushButton>
#include <QTextStream>
#include <QTimer>

#include <qwt_plot.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_layout.h>
#include <qwt_plot_panner.h>
#include <qwt_scale_div.h>
#include <qwt_scale_widget.h>
#include <qwt_text.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>

namespace oradel::window {

int angleToPosition(double angle)
{
    return truncateToInt(10.0 * angle + 150.0);
}

bool sweepEndReached(double currentAngle, double endAngle)
{
    return !(currentAngle < endAngle);
}

double nextSweepAngle(double currentAngle, double step, double endAngle)
{
    const double next = std::round((currentAngle + step) * 1e9) / 1e9;
    return std::min(next, endAngle);
}

QString formatAngle(double angle)
{
    return QString::number(angle, 'g', 6) + QStringLiteral("°");
}

double readAngleText(const QString &text)
{
    QString number = text;
    if (number.endsWith(QStringLiteral("°")))
        number.chop(1);
    return number.toDouble();
}

QString collectionParameterError(int integrationTime, int collectionsCount, double rotationAngle,
                                 double maxElevation, double maxAngleDepression)
{
    if (integrationTime <= 0)
        return QStringLiteral("采集参数的积分时间不合法！");
    if (collectionsCount <= 0)
        return QStringLiteral("采集参数的采集次数不合法！");
    if (rotationAngle < 0 || rotationAngle > 15)
        return QStringLiteral("采集参数的步进角度不合法！");
    if (maxElevation < -15 || maxElevation > 15)
        return QStringLiteral("采集参数的最大仰角不合法！");
    if (maxAngleDepression < -15 || maxAngleDepression > 15)
        return QStringLiteral("采集参数的最大俯角不合法！");
    if (maxElevation > maxAngleDepression)
        return QStringLiteral("采集参数的最大俯角不能小于最大仰角！");
    return {};
}

AngleStep stepAngle(double value, double step, double low, double high)
{
    AngleStep result{value + step, 0};
    // Repeated 0.1 steps drift around zero; an exact zero needs no limit test.
    if (std::fabs(result.value) < 1e-10) {
        result.value = 0.0;
        return result;
    }
    if (step < 0 && result.value < low) {
        result.value = low;
        result.clamped = -1;
    } else if (step > 0 && result.value > high) {
        result.value = high;
        result.clamped = 1;
    }
    return result;
}

int truncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

Interval fitIntensity(double minIntensity, double maxIntensity)
{
    const double span = maxIntensity - minIntensity;
    if (span > 0)
        return {minIntensity - 0.05 * span, maxIntensity + 0.05 * span};
    if (minIntensity > 0)
        return {0.95 * minIntensity, 1.05 * maxIntensity};
    return {1.05 * minIntensity, 0.95 * maxIntensity};
}

std::optional<Interval> fitIntensityWithin(const std::vector<double> &wavelengths,
                                           const std::vector<double> &intensities, Interval window)
{
    const size_t n = std::min(wavelengths.size(), intensities.size());
    std::optional<std::pair<double, double>> range;
    for (size_t i = 0; i < n; ++i) {
        if (wavelengths[i] < window.lo || wavelengths[i] > window.hi)
            continue;
        if (!range)
            range.emplace(intensities[i], intensities[i]);
        range->first = std::min(range->first, intensities[i]);
        range->second = std::max(range->second, intensities[i]);
    }
    if (!range)
        return std::nullopt;
    return fitIntensity(range->first, range->second);
}

Interval zoomInterval(Interval current, double factor)
{
    const double mid = (current.lo + current.hi) / 2;
    const double half = (current.hi - current.lo) / 2 * factor;
    return {mid - half, mid + half};
}

std::optional<Interval> pinchInterval(Interval current, double lastScaleFactor)
{
    const double scale = lastScaleFactor <= 0 ? 1.0 : lastScaleFactor;
    const double width = current.hi - current.lo;
    const double mid = (current.lo + current.hi) / 2;
    double half = (width / 2) / scale;
    if (half < 1.0)
        half = 1.0;
    else if (half > 10 * width)
        half = 10 * width;
    const Interval next{mid - half, mid + half};
    if (!(next.hi > next.lo))
        return std::nullopt;
    return next;
}

Interval resetInterval(const std::vector<double> &wavelengths, const std::vector<double> &intensities)
{
    const size_t n = std::min(wavelengths.size(), intensities.size());
    size_t first = 0;
    for (size_t i = 0; i < n; ++i) {
        if (intensities[i] > 0) {
            first = i;
            break;
        }
    }
    size_t last = 0;
    for (size_t i = n; i-- > 1;) {
        if (intensities[i] > 0) {
            last = i;
            break;
        }
    }
    return {wavelengths[first], wavelengths[last]};
}

} // namespace oradel::window

using namespace oradel::window;

namespace {

const char *const kRotationAngleKey = "rotation_angle";
const char *const kMaxAngleDepressionKey = "max_angle_depression";
const char *const kMaxElevationKey = "max_elevation";

// Sample spectrum: a header line, then "wavelength,intensity[,...]" per line.
void readSampleSpectrum(const QString &path, QVector<float> &wavelengths, QVector<float> &intensities)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Cannot open file:" << path;
        return;
    }
    QTextStream in(&file);
    in.readLine();
    while (!in.atEnd()) {
        const QStringList fields = in.readLine().split(',');
        if (fields.size() < 2)
            continue;
        bool wavelengthOk = false;
        bool intensityOk = false;
        const float wavelength = fields[0].trimmed().toFloat(&wavelengthOk);
        const float intensity = fields[1].trimmed().toFloat(&intensityOk);
        if (wavelengthOk && intensityOk) {
            wavelengths.append(wavelength);
            intensities.append(intensity);
        }
    }
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QWidget(parent), m_ui(new Ui_MainWindow)
{
    runStartupPeakFinder();
    m_ui->setupUi(this);

    m_deviceManager = new DeviceManager();
    m_probeTube = new ProbeTube(this);
    checkStatusDevice(m_deviceManager, m_probeTube);

    m_deviceList = m_deviceManager->DetectDeviceLst();
    if (m_deviceList.empty()) {
        qDebug() << "光谱仪未连接！";
        m_ui->la_spectrometer->setStyleSheet("color: red; font-size: 24px;");
        m_ui->la_spectrometer->setText("连接失败");
    } else {
        qDebug() << "检测到设备：" << m_deviceList.size();
        m_ui->la_spectrometer->setStyleSheet("color: green; font-size: 24px;");
        m_ui->la_spectrometer->setText("连接成功");
    }
    qDebug() << "默认导出目录：" << QCoreApplication::applicationDirPath();

    connect(m_deviceManager, &DeviceManager::spectrumDataReady, this, &MainWindow::onReceiveSpecData);
    m_analysisPanel = new AnalysisPanel(m_ui->widget_spectrum, m_ui->verticalLayoutWidget);
    m_analysisPanel->setTargetText(m_peakTargetSpec);
    // The density reads like "1.01×10¹⁷ cm⁻³": the form's value label is too narrow for it, and
    // the strip is free up to the run progress further right.
    m_ui->la_electron_concentration->resize(225, m_ui->la_electron_concentration->height());
    connect(m_analysisPanel, &AnalysisPanel::targetTextAccepted, this,
            [this](const QString &text) { m_peakTargetSpec = text; });
    m_darkBackground = new DarkBackground(m_deviceManager, this);
    connect(m_analysisPanel->darkButton(), &QPushButton::clicked, this, &MainWindow::onDarkBackgroundClicked);
    connect(m_darkBackground, &DarkBackground::finished, this, [this] { setRunInProgress(m_runInProgress); });
    connect(this, &MainWindow::MeasureFinished, this, &MainWindow::doGetcutedSpectrumLst);
    connectProbeTube();
    setupRunControl();

    m_measureTimer = new QTimer(this);
    connect(m_measureTimer, &QTimer::timeout, this, &MainWindow::onMeasurementTimeout);

    initializeDetectionParameters();
    emit onBakeZero();

    connect(m_ui->le_max_elevation, &ClickableLineEdit::clicked, m_ui->le_max_elevation,
            [this] { m_activeAngleField = kMaxElevationKey; }, Qt::DirectConnection);
    connect(m_ui->le_max_angle_depression, &ClickableLineEdit::clicked, m_ui->le_max_angle_depression,
            [this] { m_activeAngleField = kMaxAngleDepressionKey; }, Qt::DirectConnection);
    connect(m_ui->le_rotation_angle, &ClickableLineEdit::clicked, m_ui->le_rotation_angle,
            [this] { m_activeAngleField = kRotationAngleKey; }, Qt::DirectConnection);

    setAttribute(Qt::WA_AcceptTouchEvents);
    grabGesture(Qt::PinchGesture);
}

MainWindow::~MainWindow()
{
    if (m_measureTimer && m_measureTimer->isActive())
        m_measureTimer->stop();
    removePlot();
    if (m_darkBackground)
        m_darkBackground->wait();
    if (m_deviceManager) {
        m_deviceManager->CloseAllDevice();
        delete m_deviceManager;
        m_deviceManager = nullptr;
    }
    delete m_probeTube;
    m_probeTube = nullptr;
    delete m_ui;
}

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

void MainWindow::configurationPeakFinderParam(QVector<PeakFinder::ElementTarget> &targets)
{
    targets += PeakFinder::parseElementTargets(m_peakTargetSpec);
}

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
    if (event->type() == QEvent::GestureOverride) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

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
    m_collectionsCount = m_ui->le_collections_number->text().toInt(nullptr, 10);
    m_collectionsCount += 1;
    m_ui->le_collections_number->setText(QString::number(m_collectionsCount));
}

void MainWindow::on_but_collections_number_sub_clicked()
{
    qDebug() << "采集次数减少1按钮触发";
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

void MainWindow::stepActiveAngle(double step)
{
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

void MainWindow::on_but_angle_restoration_clicked()
{
    qDebug() << "镜头置零按钮触发";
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

void MainWindow::FirstStepOver()
{
    qDebug() << "配置第一步骤成功，回零相关指令执行完毕";
    // The drive keeps whatever speeds it holds unless they are set once it is homed.
    TargetSpeed();
}

void MainWindow::SecondStepOver()
{
    qDebug() << "配置第二步骤成功，目标速度相关指令执行完毕";
}

void MainWindow::ThirdStepOver()
{
    qDebug() << "配置第三步骤成功，位置相关指令执行完毕";
    if (!m_restoreRequested) {
        if (!m_runActive || !m_awaitingPosition) {
            // A stopped run, or the late twin of a resent chain: nothing to measure.
            qDebug() << "没有等待定位的测量，不开始采集";
            return;
        }
        m_awaitingPosition = false;
        m_watchdog->disarmPositioning();
        m_watchdog->positioningSucceeded();
        m_angleExported = false;
        m_collectionsDone = 0;
        m_pollingPaused = false;
        showRunProgress();
        m_measureTimer->start();
        return;
    }
    qDebug() << "当前角度已复位，请重新开始";
    showInformation("当前角度已复位，请重新开始");
    m_restoreRequested = false;
}

// ---- Measurement sequence ----

void MainWindow::initializeDetectionParameters()
{
    qDebug() << "开始初始化检测参数";
    m_ui->sb_duration_integral->setValue(m_integrationTime);
    m_ui->le_collections_number->setText(QString::number(m_collectionsCount));
    m_ui->le_rotation_angle->setText(formatAngle(m_rotationAngle));
    m_ui->la_current_angle->setText(formatAngle(m_currentAngle));
    m_ui->le_max_elevation->setText(formatAngle(m_maxElevation));
    m_ui->le_max_angle_depression->setText(formatAngle(m_maxAngleDepression));
}

bool MainWindow::CollectionParameterConfiguration()
{
    qDebug() << "开始配置采集参数";
    m_integrationTime = m_ui->sb_duration_integral->value();
    m_collectionsCount = m_ui->le_collections_number->text().toInt(nullptr, 10);
    m_rotationAngle = readAngleText(m_ui->le_rotation_angle->text());
    m_maxElevation = readAngleText(m_ui->le_max_elevation->text());
    m_maxAngleDepression = readAngleText(m_ui->le_max_angle_depression->text());

    const QString error = collectionParameterError(m_integrationTime, m_collectionsCount, m_rotationAngle,
                                                   m_maxElevation, m_maxAngleDepression);
    if (error.isEmpty())
        return true;
    qDebug().noquote() << error;
    showWarning(error);
    return false;
}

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

void MainWindow::on_but_start_measurement_clicked()
{
    qDebug() << "开始测量按钮触发";
    if (m_runActive) {
        qDebug() << "测量进行中，忽略开始测量按钮";
        return;
    }
    if (m_plot) {
        m_plot->detachItems(QwtPlotItem::Rtti_PlotItem, true);
        m_plot->replot();
    }
    if (!CollectionParameterConfiguration()) {
        showWarning("采集参数配置失败！");
        qDebug() << "采集参数配置失败！";
        return;
    }
    qDebug() << "采集参数配置成功";

    // The sweep runs from the maximum elevation up to the maximum depression.
    m_targetPosition = angleToPosition(m_maxElevation);
    qDebug() << "旋转角度：" << m_rotationAngle << "°，当前角度：" << m_currentAngle << "°"
             << "最大仰角：" << m_maxElevation << "°"
             << "最小俯角：" << m_maxAngleDepression << "°"
             << "积分时间：" << m_integrationTime << "采集次数：" << m_collectionsCount;
    saveBasicDataToDatabase();
    beginRun();
    setRunInProgress(true);
    m_currentAngle = m_maxElevation;
    m_ui->la_current_angle->setText(formatAngle(m_currentAngle));
    sendRunPosition();
}

void MainWindow::startMeasure()
{
    m_spectrumMap.clear();
    m_spectrumMapList.clear();
    m_isMeasuring = true;
    if (m_deviceList.empty()) {
        qDebug() << "开启测量失败,设备故障，请重启本程序";
        m_isMeasuring = false;
        // Without a spectrometer the run could only wait for ever.
        if (m_runActive)
            failRun("未检测到光谱仪，测量已停止");
        return;
    }
    qDebug() << "光谱仪已检测到，准备初始化测量数据";
    qDebug() << "初始化测量数据成功，开启测量";
    // A device that failed to deliver in an earlier acquisition must not shift this one's set.
    m_receivedCount = 0;
    pausePollingDuringAcquisition();
    m_receivedSerials.clear();
    if (m_deviceManager->StartMeasure(m_integrationTime, 1) != 0) {
        m_isMeasuring = false;
        if (m_runActive)
            failRun("光谱仪开启测量失败，测量已停止");
        return;
    }
    if (m_runActive)
        m_watchdog->armAcquisition(m_integrationTime);
    showRunProgress();
}

void MainWindow::pausePollingDuringAcquisition()
{
    m_measureTimer->stop();
    m_pollingPaused = true;
}

void MainWindow::resumePollingAfterAcquisition()
{
    if (!m_pollingPaused)
        return;
    m_pollingPaused = false;
    m_measureTimer->start();
}

void MainWindow::onMeasurementTimeout()
{
    if (m_collectionsDone >= m_collectionsCount) {
        finishAngle();
        return;
    }
    if (m_isMeasuring) {
        pausePollingDuringAcquisition();
        return;
    }
    qDebug() << "定时器超时处理函数，当前采集次数：" << m_collectionsDone << "，总采集次数："
             << m_collectionsCount << "，当前角度：" << m_currentAngle << "°";
    startMeasure();
}

void MainWindow::logAngleSummary()
{
    qDebug() << "单次转动测量完成，当前角度：" << m_currentAngle << "步进角度：" << m_rotationAngle
             << "°，最大仰角：" << m_maxElevation << "°，最大俯角：" << m_maxAngleDepression << "°";
}

void MainWindow::finishAngle()
{
    qDebug() << "单次转动测量完成，停止定时器";
    m_measureTimer->stop();
    m_pollingPaused = false;
    qDebug() << "单次转动测量完成，导出数据";
    save_local_storage();
    m_angleExported = true;
    qDebug() << "单次转动测量完成，当前角度：" << m_currentAngle << "°，最大仰角：" << m_maxElevation
             << "°，最大俯角：" << m_maxAngleDepression << "°";

    if (sweepEndReached(m_currentAngle, m_maxAngleDepression)) {
        logAngleSummary();
        qDebug() << "单次转动测量完成，所有转动测量完成";
        endRun(false);
        setRunInProgress(false);
        showInformation("所有转动测量完成");
        return;
    }
    if (m_rotationAngle == 0) {
        logAngleSummary();
        qDebug() << "单次转动测量完成，步进角度为0，镜筒不再转动测量完成";
        endRun(false);
        setRunInProgress(false);
        showInformation("所有转动测量完成");
        return;
    }
    m_currentAngle = nextSweepAngle(m_currentAngle, m_rotationAngle, m_maxAngleDepression);
    m_targetPosition = angleToPosition(m_currentAngle);
    m_ui->la_current_angle->setText(formatAngle(m_currentAngle));
    ++m_runAngleIndex;
    sendRunPosition();
}

// ---- Spectrum reception ----

void MainWindow::onReceiveSpecData(QString currentSerialNumber, const QVector<float> &wavelengths,
                                   const QVector<float> &spectrum)
{
    qDebug() << "光谱仪数据接收";
    if (m_discardLateSpectra) {
        qDebug() << "测量已停止，丢弃光谱：" << currentSerialNumber;
        return;
    }
    m_receivedSerials << currentSerialNumber;
    ++m_receivedCount;
    const int deviceCount = static_cast<int>(m_deviceList.size());
    for (const Spectrometer *device : m_deviceList) {
        if (QString::fromUtf8(device->m_strSerialNumber.c_str()) != currentSerialNumber)
            continue;
        // An intensity list shorter than the wavelength list is cut to the common length.
        const int points = std::min(wavelengths.size(), spectrum.size());
        std::vector<SampleSpectrum> received(static_cast<size_t>(points));
        for (int j = 0; j < points; ++j)
            received[static_cast<size_t>(j)] = {wavelengths[j], spectrum[j]};
        m_spectrumMap[currentSerialNumber.toInt(nullptr, 10)] = std::move(received);
        if (m_receivedCount % deviceCount == 0)
            m_spectrumMapList.push_back(m_spectrumMap);
    }
    if (m_receivedCount == deviceCount) {
        m_receivedCount = 0;
        onGetData();
    }
}

void MainWindow::onGetData()
{
    qDebug() << "光仪谱数据处理：包括平均，排序，去背景，光谱图显示";
    try {
        SpectrumAlgorithm algorithm;
        const auto raw = convertSpectrumMap(m_spectrumMapList);
        const auto result = algorithm.handleRawSpectrumList(raw);
        emit MeasureFinished(convertToChannelData(result));
    } catch (const std::exception &e) {
        qDebug() << "捕获到异常: " << e.what();
    } catch (...) {
        qDebug() << "捕获到未知异常";
    }
}

std::vector<MainWindow::RawSpectrumMap> MainWindow::convertSpectrumMap(std::vector<SpectrumMap> spectra)
{
    std::vector<RawSpectrumMap> raw;
    raw.reserve(spectra.size());
    for (const SpectrumMap &map : spectra) {
        RawSpectrumMap converted;
        for (const auto &[key, spectrum] : map) {
            auto &pairs = converted[key];
            pairs.reserve(spectrum.size());
            for (const SampleSpectrum &point : spectrum)
                pairs.emplace_back(point.wavelength, point.intensity);
        }
        raw.push_back(std::move(converted));
    }
    return raw;
}

std::vector<SampleSpectrum> MainWindow::convertToChannelData(const std::vector<std::pair<double, double>> &points)
{
    std::vector<SampleSpectrum> spectrum;
    spectrum.reserve(points.size());
    for (const auto &[wavelength, intensity] : points)
        spectrum.push_back({wavelength, intensity});
    return spectrum;
}

void MainWindow::doGetcutedSpectrumLst(std::vector<SampleSpectrum> cutedSpectrumLst)
{
    qDebug() << "接收到处理后的数据，数据长度：" << cutedSpectrumLst.size();
    m_watchdog->disarmAcquisition();
    m_watchdog->acquisitionSucceeded();
    ++m_collectionsDone;
    DecomposeData(cutedSpectrumLst);
    saveSpectraToDatabase();
    analyseCurrentSpectrum();
    int minWavelength = 0;
    int maxWavelength = 0;
    int minIntensity = 0;
    int maxIntensity = 0;
    getExtremum(minWavelength, maxWavelength, minIntensity, maxIntensity);
    draw_spectral_curve(minWavelength, maxWavelength, minIntensity, maxIntensity);
    SpectrumMarkers::attach(m_plot, m_currentPeaks, m_curveWavelengths, m_curveIntensities);
    m_isMeasuring = false;
    resumePollingAfterAcquisition();
    showRunProgress();
}

void MainWindow::DecomposeData(std::vector<SampleSpectrum> spectrum)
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
    MeasurementStore::saveBasicData(m_collectionsCount, m_delayTime, m_integrationTime, m_rotationAngle,
                                    m_currentAngle);
}

void MainWindow::saveSpectraToDatabase()
{
    m_lastSpectrumSaved = MeasurementStore::saveSpectra(m_collectionsDone, m_curveWavelengths, m_curveIntensities);
}

// ---- LIBS analysis of each processed spectrum ----

void MainWindow::analyseCurrentSpectrum()
{
    const size_t points = std::min(m_curveWavelengths.size(), m_curveIntensities.size());
    QVector<float> wavelengths(static_cast<int>(points));
    QVector<float> intensities(static_cast<int>(points));
    for (size_t i = 0; i < points; ++i) {
        wavelengths[static_cast<int>(i)] = static_cast<float>(m_curveWavelengths[i]);
        intensities[static_cast<int>(i)] = static_cast<float>(m_curveIntensities[i]);
    }
    const PlasmaAnalysis::Result plasma = PlasmaAnalysis::analyse(m_curveWavelengths, m_curveIntensities);
    QVector<PeakFinder::ElementTarget> targets;
    configurationPeakFinderParam(targets);
    // Without a prominence test every noise wiggle near a target line would count as that
    // line: a peak must stand out as far as the plasma analysis asks of a present line.
    PeakFinder::Options options;
    options.minProminence = PlasmaAnalysis::Settings().minSignalToNoise * plasma.noiseSigma;
    m_currentPeaks = PeakFinder::DetectPeaks(wavelengths, intensities, targets, options).peaks;
    m_analysisPanel->showPeaks(m_currentPeaks);
    QStringList matched;
    for (const PeakFinder::PeakInfo &peak : m_currentPeaks) {
        if (peak.matched)
            matched << QString("%1 %2→%3 nm").arg(peak.element).arg(peak.targetWavelength, 0, 'f', 2).arg(peak.wavelength, 0, 'f', 2);
    }
    qDebug().noquote() << "匹配谱线：" << matched.size() << matched.join("，");
    const QString temperature = PlasmaAnalysis::temperatureText(plasma);
    const QString density = PlasmaAnalysis::densityText(plasma);
    m_ui->la_electron_temperature->setText(temperature);
    m_ui->la_electron_concentration->setText(density);
    qDebug().noquote() << "电子温度：" << temperature << "，电子密度：" << density;
    // The side table row belongs to the spectrum row just written; without one there is none.
    if (m_lastSpectrumSaved)
        PlasmaStore::saveForLastSpectrum(plasma);
}

void MainWindow::setRunInProgress(bool running)
{
    m_runInProgress = running;
    m_analysisPanel->darkButton()->setEnabled(!running && !m_darkBackground->isRunning());
}

void MainWindow::onDarkBackgroundClicked()
{
    qDebug() << "采集暗背景按钮触发";
    if (m_runInProgress || m_isMeasuring || m_darkBackground->isRunning())
        return;
    // The integration time in the field now, as the next acquisition would use it.
    if (m_darkBackground->start(m_ui->sb_duration_integral->value()))
        m_analysisPanel->darkButton()->setEnabled(false);
}

void MainWindow::save_local_storage()
{
    CsvExport::saveLocalStorage();
}

void MainWindow::on_but_export_data_clicked()
{
    FolderExport::exportCsvFolder(this);
}

// ---- Spectrum plot ----

void MainWindow::getExtremum(int &minWavelength, int &maxWavelength, int &minIntensity, int &maxIntensity)
{
    std::cout << "开始获取光谱曲线的极值..." << std::endl;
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

void MainWindow::removePlot()
{
    if (!m_plot)
        return;
    m_ui->vbl_spectrum->removeWidget(m_plot);
    delete m_plot;
    m_plot = nullptr;
}

void MainWindow::draw_spectral_curve(int minWavelength, int maxWavelength, int /*minIntensity*/,
                                     int /*maxIntensity*/)
{
    std::cout << "开始绘制光谱曲线..." << std::endl;
    removePlot();
    m_plot = new QwtPlot(m_ui->widget_spectrum);
    m_plot->setGeometry(0, 0, m_ui->widget_spectrum->width(), m_ui->widget_spectrum->height());

    QwtText wavelengthTitle("波长 [nm]");
    wavelengthTitle.setColor(QColor("#000000"));
    m_plot->setAxisTitle(QwtPlot::xBottom, wavelengthTitle);
    QwtText intensityTitle("强度");
    intensityTitle.setColor(QColor("#000000"));
    m_plot->setAxisTitle(QwtPlot::yLeft, intensityTitle);
    for (int axis : {QwtPlot::xBottom, QwtPlot::yLeft}) {
        QwtScaleWidget *scale = m_plot->axisWidget(axis);
        QPalette palette = scale->palette();
        palette.setBrush(QPalette::All, QPalette::WindowText, QBrush(Qt::black));
        palette.setBrush(QPalette::All, QPalette::Text, QBrush(Qt::black));
        scale->setPalette(palette);
    }
    m_plot->setAxisScale(QwtPlot::xBottom, minWavelength, maxWavelength, 0);
    m_plot->plotLayout()->setAlignCanvasToScales(true);
    m_plot->plotLayout()->setCanvasMargin(5);

    Interval intensityRange;
    if (!m_curveIntensities.empty()) {
        const auto [low, high] = std::minmax_element(m_curveIntensities.begin(), m_curveIntensities.end());
        intensityRange = fitIntensity(*low, *high);
    }

    auto *curve = new QwtPlotCurve("当前光谱");
    curve->setRenderHint(QwtPlotItem::RenderAntialiased, true);
    curve->setPen(QPen(QColor(255, 0, 0), 1, Qt::SolidLine));
    curve->attach(m_plot);
    const size_t points = std::min(m_curveWavelengths.size(), m_curveIntensities.size());
    curve->setSamples(m_curveWavelengths.data(), m_curveIntensities.data(), static_cast<int>(points));

    m_plot->setAxisScale(QwtPlot::yLeft, intensityRange.lo, intensityRange.hi, 0);
    m_plot->replot();
    m_ui->vbl_spectrum->addWidget(m_plot);

    for (QWidget *target : {static_cast<QWidget *>(m_plot), m_plot->canvas()}) {
        target->setAttribute(Qt::WA_AcceptTouchEvents);
        target->grabGesture(Qt::PinchGesture);
    }
    auto *panner = new QwtPlotPanner(m_plot->canvas());
    panner->setAxisEnabled(QwtPlot::yLeft, false);
    panner->setMouseButton(Qt::LeftButton, Qt::NoModifier);
    m_plot->replot();
}

Interval MainWindow::wavelengthAxisInterval() const
{
    const QwtScaleDiv &div = m_plot->axisScaleDiv(QwtPlot::xBottom);
    return {div.lowerBound(), div.upperBound()};
}

void MainWindow::applyWavelengthWindow(Interval window)
{
    m_plot->setAxisScale(QwtPlot::xBottom, window.lo, window.hi);
    if (const auto intensity = fitIntensityWithin(m_curveWavelengths, m_curveIntensities, window))
        m_plot->setAxisScale(QwtPlot::yLeft, intensity->lo, intensity->hi);
    m_plot->replot();
}

void MainWindow::on_but_spectral_amplification_clicked()
{
    qDebug() << "光谱放大按钮触发";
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
    if (!m_plot)
        return;
    if (m_curveWavelengths.empty() || m_curveIntensities.empty()) {
        m_plot->setAxisAutoScale(QwtPlot::xBottom);
    } else {
        const Interval range = resetInterval(m_curveWavelengths, m_curveIntensities);
        m_plot->setAxisScale(QwtPlot::xBottom, range.lo, range.hi);
    }
    m_plot->setAxisAutoScale(QwtPlot::yLeft);
    m_plot->replot();
}

void MainWindow::handlePinchGesture(QPinchGesture *gesture)
{
    if (!m_plot || !gesture)
        return;
    if (gesture->state() != Qt::GestureStarted && gesture->state() != Qt::GestureUpdated)
        return;
    if (const auto window = pinchInterval(wavelengthAxisInterval(), gesture->lastScaleFactor()))
        applyWavelengthWindow(*window);
}

// ---- Run control: stop button, progress and watchdogs ----

namespace {

// Angles a sweep visits, as finishAngle steps through them; at least one.
int sweepAngleCount(double start, double end, double step)
{
    if (!(step > 0))
        return 1;
    int count = 1;
    double angle = start;
    while (!sweepEndReached(angle, end) && count < 100000) {
        angle = nextSweepAngle(angle, step, end);
        ++count;
    }
    return count;
}

} // namespace

void MainWindow::setupRunControl()
{
    // The start button shares its row with the stop button, as the panel's other button pairs do.
    m_ui->but_start_measurement->setGeometry(20, 710, 111, 41);
    m_stopButton = new QPushButton(QStringLiteral("停止测量"), m_ui->widget_worktop);
    m_stopButton->setObjectName(QStringLiteral("but_stop_measurement"));
    m_stopButton->setGeometry(140, 710, 111, 41);
    m_stopButton->setStyleSheet(m_ui->but_start_measurement->styleSheet());
    m_stopButton->setEnabled(false);
    connect(m_stopButton, &QPushButton::clicked, this, &MainWindow::stopMeasurement);

    m_progressLabel = new QLabel(m_ui->widget);
    m_progressLabel->setObjectName(QStringLiteral("la_run_progress"));
    m_progressLabel->setGeometry(700, 10, 700, 31);
    m_progressLabel->setStyleSheet(QStringLiteral("font-size: 20px;"));

    m_watchdog = new RunWatchdog(this);
    connect(m_watchdog, &RunWatchdog::acquisitionExpired, this, &MainWindow::onAcquisitionExpired);
    connect(m_watchdog, &RunWatchdog::positioningExpired, this, &MainWindow::onPositioningExpired);
    connect(m_deviceManager, &DeviceManager::measurementFailed, this, &MainWindow::onMeasurementError);
    connect(m_probeTube, &ProbeTube::portLost, this, &MainWindow::onProbeTubeLost);
    // A confirmed step of a positioning chain gives the next step its full time.
    for (auto finished : {&ProbeTube::finishSetTargetPosition, &ProbeTube::finishMoveTargetPositionA}) {
        connect(m_probeTube, finished, this, [this] {
            if (m_awaitingPosition)
                m_watchdog->armPositioning();
        });
    }
}

void MainWindow::beginRun()
{
    m_runActive = true;
    m_watchdog->reset();
    m_angleExported = true;
    m_collectionsDone = 0;
    m_runAngleIndex = 1;
    m_runAngleCount = sweepAngleCount(m_maxElevation, m_maxAngleDepression, m_rotationAngle);
    m_ui->but_start_measurement->setEnabled(false);
    m_stopButton->setEnabled(true);
    qDebug() << "测量开始，角度数：" << m_runAngleCount << "，每个角度采集次数：" << m_collectionsCount;
}

void MainWindow::sendRunPosition()
{
    m_awaitingPosition = true;
    showRunProgress();
    emit onSetTargetPosition(m_targetPosition);
    if (m_runActive && m_awaitingPosition)
        m_watchdog->armPositioning();
}

void MainWindow::showRunProgress()
{
    if (!m_runActive) {
        m_progressLabel->clear();
        return;
    }
    const int acquisition = std::min(m_collectionsDone + (m_isMeasuring ? 1 : 0), m_collectionsCount);
    m_progressLabel->setText(QStringLiteral("测量进度：角度 %1/%2（%3），采集 %4/%5")
                                 .arg(m_runAngleIndex)
                                 .arg(m_runAngleCount)
                                 .arg(formatAngle(m_currentAngle))
                                 .arg(acquisition)
                                 .arg(m_collectionsCount));
}

void MainWindow::discardAcquisitionInProgress()
{
    // Once the driver's threads are joined, everything they delivered is queued here: drop it
    // now, so that it cannot count towards a later acquisition.
    m_discardLateSpectra = true;
    if (!m_deviceList.empty())
        m_deviceManager->StopMeasure();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    m_discardLateSpectra = false;
    m_isMeasuring = false;
    m_receivedCount = 0;
    m_spectrumMap.clear();
    m_spectrumMapList.clear();
}

void MainWindow::endRun(bool aborted)
{
    if (!m_runActive)
        return;
    m_runActive = false;
    m_awaitingPosition = false;
    m_watchdog->reset();
    m_measureTimer->stop();
    m_pollingPaused = false;
    if (aborted) {
        discardAcquisitionInProgress();
        if (!m_angleExported && m_collectionsDone > 0) {
            qDebug() << "导出当前角度已完成的采集，采集次数：" << m_collectionsDone << "，当前角度：" << m_currentAngle
                     << "°";
            save_local_storage();
        }
    }
    m_angleExported = true;
    m_ui->but_start_measurement->setEnabled(true);
    m_stopButton->setEnabled(false);
    setRunInProgress(false);
    showRunProgress();
}

void MainWindow::failRun(const QString &message)
{
    qDebug().noquote() << message;
    endRun(true);
    showWarning(message);
}

void MainWindow::stopMeasurement()
{
    if (!m_runActive)
        return;
    qDebug() << "停止测量按钮触发";
    endRun(true);
    qDebug() << "测量已停止";
}

void MainWindow::acquisitionFailed(const QString &reason, const QStringList &devices)
{
    qDebug().noquote() << QStringLiteral("光谱仪采集失败：%1，%2").arg(devices.join("、"), reason);
    discardAcquisitionInProgress();
    if (m_watchdog->acquisitionFailed()) {
        qDebug() << "重新开始本次采集，重试次数：" << m_watchdog->acquisitionFailures();
        m_pollingPaused = false;
        m_measureTimer->start();
        return;
    }
    failRun(QStringLiteral("光谱仪%1采集失败，测量已停止").arg(devices.join("、")));
}

void MainWindow::onMeasurementError(QString serialNumber, QString error)
{
    // The device manager has logged it; only a failure of the acquisition under way counts.
    if (m_discardLateSpectra || !m_runActive || !m_isMeasuring)
        return;
    acquisitionFailed(QStringLiteral("驱动报告错误：") + error, {serialNumber});
}

void MainWindow::onAcquisitionExpired()
{
    if (!m_runActive || !m_isMeasuring)
        return;
    QStringList silent;
    QStringList all;
    for (const Spectrometer *device : m_deviceList) {
        const QString serial = QString::fromStdString(device->m_strSerialNumber);
        all << serial;
        if (!m_receivedSerials.contains(serial))
            silent << serial;
    }
    acquisitionFailed(QStringLiteral("采集超时，未得到处理结果"), silent.isEmpty() ? all : silent);
}

void MainWindow::onPositioningExpired()
{
    if (!m_runActive || !m_awaitingPosition)
        return;
    qDebug() << "探针管定位未确认，目标位置：" << m_targetPosition;
    if (m_watchdog->positioningFailed()) {
        qDebug() << "重新发送定位指令，目标位置：" << m_targetPosition;
        sendRunPosition();
        return;
    }
    failRun(QStringLiteral("探针管%1无响应，测量已停止").arg(m_probeTube->portName()));
}

void MainWindow::onProbeTubeLost()
{
    m_ui->la_probe_tube->setStyleSheet("color: red; font-size: 24px;");
    m_ui->la_probe_tube->setText("连接失败");
    if (m_runActive)
        failRun(QStringLiteral("探针管%1连接已断开，测量已停止").arg(m_probeTube->portName()));
}
