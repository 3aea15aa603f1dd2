#include "runcontroller.h"

#include "runwatchdog.h"
#include "sqliteutil.h"
#include "sweeprules.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>

using namespace oradel::storage;

namespace oradel::run {

namespace {

QString databasePath()
{
    return QDir::current().filePath(SqliteUtil::databasePath());
}

} // namespace

RunController::RunController(RunHost &host, QObject *parent)
    : QObject(parent), m_host(host), m_watchdog(new RunWatchdog(this))
{
    m_store = std::make_unique<AcquisitionStoreQueue>([this] {
        // On the storing thread: the outcomes are taken in this object's thread.
        QMetaObject::invokeMethod(this, [this] { takeStoreOutcomes(); }, Qt::QueuedConnection);
    });
}

RunController::~RunController() = default;

QString RunController::stateName(State state)
{
    return QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(static_cast<int>(state)));
}

void RunController::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
    emit progressChanged();
}

void RunController::refuse(const char *event) const
{
    qDebug().noquote() << QStringLiteral("测量状态%1下忽略事件：%2").arg(stateName(m_state), QLatin1String(event));
}

bool RunController::start(const RunParameters &parameters)
{
    if (m_state != State::Idle) {
        refuse("start");
        return false;
    }
    m_parameters = parameters;
    // Nothing of this run is stored yet: a database file deleted since the last run is simply
    // opened anew at its path.
    SqliteUtil::reopenIfVanished();
    qint64 measureId = -1;
    QString error;
    RunRecord record;
    record.sample = parameters.sample;
    record.note = parameters.note;
    for (const auto &[serial, calibration] : parameters.spectrometers)
        record.spectrometers.push_back({serial, calibration});
    if (!MeasurementStore::saveBasicData(parameters.collectionsCount, parameters.delayTime,
                                         parameters.integrationTime, parameters.rotationAngle,
                                         parameters.angleBeforeRun, &measureId, &error, &record)) {
        const QString message =
            QStringLiteral("测量数据无法写入数据库%1：%2，测量未开始").arg(databasePath(), error);
        qDebug().noquote() << message;
        m_host.showRunWarning(message);
        return false;
    }
    m_measureId = measureId;
    m_watchdog->reset();
    m_collectionsDone = 0;
    m_angleIndex = 1;
    m_angleCount = sweepAngleCount(parameters.maxElevation, parameters.maxAngleDepression, parameters.rotationAngle);
    m_angleFirstSpectrumId = -1;
    m_angleExported = true;
    m_lastSpectrumId = -1;
    m_runStored = false;
    m_storeFailed = false;
    m_exportedFiles.clear();
    qDebug() << "测量开始，角度数：" << m_angleCount << "，每个角度采集次数：" << parameters.collectionsCount;
    // The sweep runs from the maximum elevation up to the maximum depression.
    m_currentAngle = parameters.maxElevation;
    setState(State::Positioning);
    moveToCurrentAngle();
    return true;
}

bool RunController::startLive(int integrationTime)
{
    if (m_state != State::Idle) {
        refuse("startLive");
        return false;
    }
    m_parameters = RunParameters();
    m_parameters.integrationTime = integrationTime;
    m_watchdog->reset();
    m_liveFrames = 0;
    m_angleFirstSpectrumId = -1;
    m_angleExported = true;
    qDebug() << "连续采集开始，积分时间：" << integrationTime;
    setState(State::Live);
    m_host.setPolling(true);
    return true;
}

bool RunController::changeLiveIntegrationTime(int integrationTime)
{
    if (!live()) {
        refuse("changeLiveIntegrationTime");
        return false;
    }
    if (integrationTime == m_parameters.integrationTime)
        return true;
    m_parameters.integrationTime = integrationTime;
    qDebug() << "连续采集积分时间更改为：" << integrationTime;
    // A restart after a failure takes it from the parameters.
    if (m_state == State::LiveAcquiring) {
        m_host.changeLiveIntegrationTime(integrationTime);
        m_watchdog->armAcquisition(integrationTime);
    }
    return true;
}

void RunController::moveToCurrentAngle()
{
    m_targetPosition = angleToPosition(m_currentAngle);
    emit angleChanged(m_currentAngle, m_targetPosition);
    emit progressChanged();
    m_host.sendRunPosition(m_targetPosition);
    // The chain may have been confirmed, or the run ended, while the command was written.
    if (m_state == State::Positioning)
        m_watchdog->armPositioning();
}

bool RunController::positioned()
{
    if (m_state != State::Positioning) {
        // A stopped run, or the late twin of a resent chain: nothing to measure.
        qDebug() << "没有等待定位的测量，不开始采集";
        return false;
    }
    m_watchdog->disarmPositioning();
    m_watchdog->positioningSucceeded();
    m_collectionsDone = 0;
    m_angleFirstSpectrumId = -1;
    m_angleExported = false;
    setState(State::Ready);
    m_host.setPolling(true);
    return true;
}

void RunController::tick()
{
    switch (m_state) {
    case State::Ready:
        if (m_collectionsDone >= m_parameters.collectionsCount) {
            finishAngle();
            return;
        }
        qDebug() << "定时器超时处理函数，当前采集次数：" << m_collectionsDone << "，总采集次数："
                 << m_parameters.collectionsCount << "，当前角度：" << m_currentAngle << "°";
        startAcquisition();
        return;
    case State::Live:
        startAcquisition();
        return;
    case State::Acquiring:
    case State::LiveAcquiring:
        // Waiting for spectra costs nothing: the processed result restarts the timer.
        m_host.setPolling(false);
        return;
    default:
        m_host.setPolling(false);
        return;
    }
}

void RunController::startAcquisition()
{
    // Polling pauses while the acquisition runs; the handled result resumes it.
    m_host.setPolling(false);
    const bool continuous = live();
    const State acquiring = continuous ? State::LiveAcquiring : State::Acquiring;
    setState(acquiring);
    const RunHost::AcquisitionStart started = continuous ? m_host.startLiveAcquisition(m_parameters.integrationTime)
                                                         : m_host.startAcquisition(m_parameters.integrationTime);
    switch (started) {
    case RunHost::AcquisitionStart::Started:
        break;
    case RunHost::AcquisitionStart::NoSpectrometer:
        // Without a spectrometer the run could only wait for ever.
        fail(QStringLiteral("未检测到光谱仪，测量已停止"));
        return;
    case RunHost::AcquisitionStart::Refused:
        acquisitionRefused();
        return;
    }
    if (m_state != acquiring)
        return;
    m_watchdog->armAcquisition(m_parameters.integrationTime);
    emit acquisitionStarted();
    emit progressChanged();
}

quint64 RunController::acquisitionProcessed(const std::vector<double> &wavelengths,
                                            const std::vector<double> &intensities, const AcquisitionRecord &record)
{
    if (m_state == State::LiveAcquiring) {
        // Shown, never stored; the acquisition goes on and the next frame is awaited.
        m_watchdog->disarmAcquisition();
        m_watchdog->acquisitionSucceeded();
        ++m_liveFrames;
        m_lastSpectrumId = -1;
        m_watchdog->armAcquisition(m_parameters.integrationTime);
        emit progressChanged();
        return 0;
    }
    if (m_state != State::Acquiring) {
        refuse("acquisitionProcessed");
        return 0;
    }
    m_watchdog->disarmAcquisition();
    m_watchdog->acquisitionSucceeded();
    ++m_collectionsDone;
    AcquisitionStoreQueue::Job job;
    job.ticket = ++m_lastTicket;
    job.measureId = m_measureId;
    job.measureIndex = m_collectionsDone;
    job.wavelengths = wavelengths;
    job.intensities = intensities;
    job.record = record;
    job.firstOfRun = !m_runStored;
    m_runStored = true;
    m_store->submit(std::move(job));
    // The devices are free: the next acquisition starts while this one is stored.
    setState(State::Ready);
    emit progressChanged();
    m_host.setPolling(true);
    return m_lastTicket;
}

void RunController::waitForStored()
{
    m_store->waitUntilStored();
    takeStoreOutcomes();
}

void RunController::takeStoreOutcomes()
{
    for (const AcquisitionStoreQueue::Outcome &outcome : m_store->takeOutcomes()) {
        if (outcome.stored) {
            m_lastSpectrumId = outcome.spectrumId;
            // The angle's export waits for its rows: every row stored now is the current angle's.
            if (m_angleFirstSpectrumId < 0)
                m_angleFirstSpectrumId = outcome.spectrumId;
            emit acquisitionStored(outcome.ticket, outcome.spectrumId);
            continue;
        }
        emit acquisitionNotStored(outcome.ticket);
        if (m_collectionsDone > 0 && m_state != State::Idle)
            --m_collectionsDone; // not stored, so not taken
        if (m_storeFailed)
            continue; // the run ends for the first one; the ones after it were refused with it
        m_storeFailed = true;
        const QString message =
            outcome.fileVanished
                ? QStringLiteral("数据库文件%1已被删除或替换，本次测量已存入的数据不在其中，测量已停止").arg(databasePath())
                : QStringLiteral("光谱数据无法写入数据库%1：%2，测量已停止").arg(databasePath(), outcome.error);
        if (m_state == State::Idle || live())
            continue; // a run already over: its end box was shown
        if (m_state == State::Stopping) {
            // Ending already (its partial angle is about to be written): the failure is the box.
            qDebug().noquote() << message;
            if (m_deferredWarning.isEmpty())
                m_deferredWarning = message;
            continue;
        }
        fail(message);
    }
}

void RunController::acquisitionRefused()
{
    if (!acquiring()) {
        refuse("acquisitionRefused");
        return;
    }
    fail(QStringLiteral("光谱仪开启测量失败，测量已停止"));
}

void RunController::acquisitionFailed(const QString &reason, const QStringList &devices)
{
    if (!acquiring()) {
        refuse("acquisitionFailed");
        return;
    }
    qDebug().noquote() << QStringLiteral("光谱仪采集失败：%1，%2").arg(devices.join("、"), reason);
    m_watchdog->disarmAcquisition();
    // No longer acquiring: whatever the stopped devices still deliver is dropped.
    setState(live() ? State::Live : State::Ready);
    m_host.discardAcquisition();
    if (m_watchdog->acquisitionFailed()) {
        qDebug() << "重新开始本次采集，重试次数：" << m_watchdog->acquisitionFailures();
        m_host.setPolling(true);
        return;
    }
    emit spectrometersFailed(devices);
    fail(QStringLiteral("光谱仪%1采集失败，测量已停止").arg(devices.join("、")));
}

void RunController::positioningExpired()
{
    if (m_state != State::Positioning) {
        refuse("positioningExpired");
        return;
    }
    qDebug() << "探针管定位未确认，目标位置：" << m_targetPosition;
    if (m_watchdog->positioningFailed()) {
        qDebug() << "重新发送定位指令，目标位置：" << m_targetPosition;
        moveToCurrentAngle();
        return;
    }
    fail(QStringLiteral("探针管%1无响应，测量已停止").arg(m_driveName));
}

void RunController::finishAngle()
{
    qDebug() << "单次转动测量完成，停止定时器";
    m_host.setPolling(false);
    // The angle's file is written from its stored rows: every one of them must be in.
    waitForStored();
    if (m_state != State::Ready)
        return; // a row that could not be stored ended the run
    qDebug() << "单次转动测量完成，导出数据";
    setState(State::Exporting);
    QString exportError;
    const bool exported = exportAngle(&exportError);
    qDebug() << "单次转动测量完成，当前角度：" << m_currentAngle << "°，最大仰角：" << m_parameters.maxElevation
             << "°，最大俯角：" << m_parameters.maxAngleDepression << "°";
    if (m_state == State::Stopping) {
        completeDeferredEnd();
        return;
    }
    if (!exported) {
        qDebug().noquote() << exportError;
        endRun(false); // the angle's rows are stored; its file is what failed
        m_host.showRunWarning(exportError);
        return;
    }

    const bool endReached = sweepEndReached(m_currentAngle, m_parameters.maxAngleDepression);
    if (endReached || m_parameters.rotationAngle == 0) {
        qDebug() << "单次转动测量完成，当前角度：" << m_currentAngle << "步进角度：" << m_parameters.rotationAngle
                 << "°，最大仰角：" << m_parameters.maxElevation << "°，最大俯角：" << m_parameters.maxAngleDepression
                 << "°";
        if (endReached)
            qDebug() << "单次转动测量完成，所有转动测量完成";
        else
            qDebug() << "单次转动测量完成，步进角度为0，镜筒不再转动测量完成";
        endRun(false);
        // The box says where the results went, unless some of them are no longer there.
        const QString database = QDir::toNativeSeparators(databasePath());
        QStringList gone;
        if (!SqliteUtil::databaseFileIsTheOneOpened())
            gone << QStringLiteral("数据库：%1").arg(database);
        for (const auto &[file, identity] : m_exportedFiles)
            if (FileIdentity::of(file) != identity)
                gone << QStringLiteral("CSV文件：%1").arg(QDir::toNativeSeparators(file));
        if (!gone.isEmpty()) {
            const QString warning =
                QStringLiteral("所有转动测量完成，但以下结果已被删除或替换：\n%1").arg(gone.join(QLatin1Char('\n')));
            qDebug().noquote() << warning;
            m_host.showRunWarning(warning);
            return;
        }
        QString information =
            QStringLiteral("所有转动测量完成\nCSV文件目录：%1\n数据库：%2")
                .arg(QDir::toNativeSeparators(
                         QFileInfo(m_exportedFiles.empty() ? QString() : m_exportedFiles.back().first).absolutePath()),
                     database);
        // Only a run that was given them says so: the usual box keeps its lines.
        QStringList given;
        if (!m_parameters.sample.isEmpty())
            given << QStringLiteral("样品名称：%1").arg(m_parameters.sample);
        if (!m_parameters.note.isEmpty())
            given << QStringLiteral("备注：%1").arg(m_parameters.note);
        if (!given.isEmpty())
            information += QLatin1Char('\n') + given.join(QStringLiteral("，"));
        m_host.showRunInformation(information);
        return;
    }
    m_currentAngle = nextSweepAngle(m_currentAngle, m_parameters.rotationAngle, m_parameters.maxAngleDepression);
    ++m_angleIndex;
    setState(State::Positioning);
    moveToCurrentAngle();
}

bool RunController::exportAngle(QString *error)
{
    const CsvExport::Written written = m_host.exportAngle(m_measureId, m_angleFirstSpectrumId);
    const QString &file = written.file;
    const bool complete = written.complete;
    *error = written.error;
    m_angleExported = true;
    if (!file.isEmpty())
        m_exportedFiles.emplace_back(QFileInfo(file).absoluteFilePath(), FileIdentity::of(file));
    if (file.isEmpty()) {
        if (error->isEmpty())
            *error = QStringLiteral("CSV文件未写入");
        *error = QStringLiteral("CSV文件无法写入：%1，测量已停止；数据库中的数据完整").arg(*error);
        return false;
    }
    if (!complete) {
        *error = QStringLiteral("CSV文件%1的导出已取消，文件不完整，测量已停止；数据库中的数据完整").arg(file);
        return false;
    }
    return true;
}

void RunController::stop()
{
    switch (m_state) {
    case State::Idle:
        refuse("stop");
        return;
    case State::Exporting:
        // The export is on the stack below this call: the run ends when it returns.
        qDebug() << "停止测量按钮触发";
        m_deferredWarning.clear();
        setState(State::Stopping);
        return;
    case State::Stopping:
        refuse("stop");
        return;
    case State::Live:
    case State::LiveAcquiring:
        endRun(true);
        qDebug() << "连续采集已停止，已显示光谱数：" << m_liveFrames;
        return;
    default:
        qDebug() << "停止测量按钮触发";
        endRun(true);
        qDebug() << "测量已停止";
        return;
    }
}

void RunController::fail(const QString &message)
{
    switch (m_state) {
    case State::Idle:
        refuse("fail");
        return;
    case State::Exporting:
    case State::Stopping:
        if (m_state == State::Exporting || m_deferredWarning.isEmpty())
            m_deferredWarning = message;
        setState(State::Stopping);
        return;
    default:
        if (!message.isEmpty())
            qDebug().noquote() << message;
        endRun(true);
        if (!message.isEmpty())
            m_host.showRunWarning(message);
        return;
    }
}

void RunController::completeDeferredEnd()
{
    const QString warning = m_deferredWarning;
    m_deferredWarning.clear();
    endRun(false); // the angle was just exported: nothing more to write
    if (warning.isEmpty()) {
        qDebug() << "测量已停止";
        return;
    }
    qDebug().noquote() << warning;
    m_host.showRunWarning(warning);
}

void RunController::endRun(bool aborted)
{
    m_watchdog->reset();
    m_host.setPolling(false);
    if (aborted) {
        const State was = m_state;
        // Nothing may arrive while the driver is stopped and a partial angle is written.
        m_state = State::Stopping;
        if (was == State::Acquiring || was == State::LiveAcquiring)
            m_host.discardAcquisition();
        // The partial angle's file holds what is stored: the rows still on their way first.
        waitForStored();
        if (!m_angleExported && m_angleFirstSpectrumId >= 0) {
            qDebug() << "导出当前角度已完成的采集，采集次数：" << m_collectionsDone << "，当前角度：" << m_currentAngle
                     << "°";
            QString error;
            if (!exportAngle(&error)) {
                qDebug().noquote() << error;
                m_deferredWarning = error;
            }
        }
    }
    m_angleExported = true;
    m_collectionsDone = 0;
    setState(State::Idle);
    if (aborted && !m_deferredWarning.isEmpty()) {
        const QString warning = m_deferredWarning;
        m_deferredWarning.clear();
        m_host.showRunWarning(warning);
    }
}

} // namespace oradel::run
