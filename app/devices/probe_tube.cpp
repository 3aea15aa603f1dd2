#include "probe_tube.h"

#include "crc16util.h"

#include <QDebug>
#include <QPointer>

#include <vector>

namespace {

constexpr int kReplyLength = 8;
// A reply comes out of the drive in about a millisecond; bytes that stay unmatched this long
// are a torn reply and would shift every later frame if kept. The echo of a frame may come in
// pieces all through the pause after it, so the time is counted from the pause's end.
constexpr int kPartialReplyLifetimeMs = 100;
// What the drive needs after every frame before it takes the next one.
constexpr int kCommandPauseMs = 200;
constexpr qint64 kCommandPauseNs = qint64(kCommandPauseMs) * 1000 * 1000;

QString portNameFromEnvironment()
{
    const QString configured = qEnvironmentVariable("ORADEL_PROBE_TUBE_PORT");
    return configured.isEmpty() ? QStringLiteral("COM2") : configured;
}

QString lowerHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace

ProbeTube::ProbeTube(QObject *parent) : QObject(parent)
{
    qDebug() << "探针管构造函数";

    m_serialPort.setPortName(portNameFromEnvironment());
    m_serialPort.setBaudRate(QSerialPort::Baud115200, QSerialPort::AllDirections);
    m_serialPort.setDataBits(QSerialPort::Data8);
    m_serialPort.setParity(QSerialPort::NoParity);
    m_serialPort.setStopBits(QSerialPort::OneStop);

    connect(&m_serialPort, SIGNAL(readyRead()), this, SLOT(SerialRead()));
    connect(&m_serialPort, &QSerialPort::errorOccurred, this, &ProbeTube::onPortError);

    m_partialTimer.setSingleShot(true);
    m_partialTimer.setInterval(kPartialReplyLifetimeMs);
    connect(&m_partialTimer, &QTimer::timeout, this, &ProbeTube::dropPartialFrame);

    m_pauseTimer.setSingleShot(true);
    m_pauseTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pauseTimer, &QTimer::timeout, this, &ProbeTube::endPause);

    if (m_serialPort.open(QIODevice::ReadWrite)) {
        qDebug() << "打开探测镜筒串口成功";
        m_isConnected = true;
    } else {
        qDebug() << "打开探测镜筒串口失败" << m_serialPort.errorString();
        m_isConnected = false;
    }
}

bool ProbeTube::reopen()
{
    if (m_serialPort.isOpen())
        m_serialPort.close();
    m_readBuffer.clear();
    m_partialTimer.stop();
    // Whatever was asked of the old connection is no longer wanted: the caller starts afresh.
    dropQueuedCommands("探针管串口重新打开，丢弃未发送的指令：");
    m_isConnected = m_serialPort.open(QIODevice::ReadWrite);
    if (m_isConnected)
        qDebug() << "打开探测镜筒串口成功";
    else
        qDebug() << "打开探测镜筒串口失败" << m_serialPort.errorString();
    return m_isConnected;
}

ProbeTube::~ProbeTube()
{
    qDebug() << "探针管析构函数";
    // Nobody is left to hear their echoes, so a chain could not go on past them anyway.
    dropQueuedCommands("探针管关闭，丢弃未发送的指令：");
    m_serialPort.close();
}

void ProbeTube::doBakeZero()
{
    sendCommand("发送归零指令：", buildFrameText("01 06 23 B0 00 01"));
}

void ProbeTube::doControlModeSelectionA()
{
    sendCommand("发送控制模式选择指令A：", buildFrameText("01 06 21 09 00 01"));
}

void ProbeTube::doControlModeSelectionB()
{
    sendCommand("发送控制模式选择指令B：", buildFrameText("01 06 23 10 00 03"));
}

void ProbeTube::doGetAbsolutePosition()
{
    sendCommand("发送获取绝对位置指令：", buildFrameText("01 06 23 11 00 01"));
}

void ProbeTube::doTargetSpeed(int speed)
{
    sendCommand("发送目标速度指令：", buildFrameText("01 06 23 21", speed, 2));
}

void ProbeTube::doAcceleratedSpeed(int speed)
{
    sendCommand("发送加速速度指令：", buildFrameText("01 06 23 22", speed, 2));
}

void ProbeTube::doDecelerationSpeed(int speed)
{
    sendCommand(nullptr, buildFrameText("01 06 23 23", speed, 2));
}

void ProbeTube::doMoveTargetPositionA()
{
    sendCommand("发送移动目标位置指令：", buildFrameText("01 06 23 16 00 00"));
}

void ProbeTube::doMoveTargetPositionB()
{
    sendCommand("发送移动目标位置指令：", buildFrameText("01 06 23 16 00 01"));
}

void ProbeTube::doSetTargetPosition(int position)
{
    sendCommand("发送设置目标位置指令：", buildFrameText("01 10 23 20 00 02 04", position, 4));
}

void ProbeTube::sendCommand(const char *logPrefix, const std::string &frameText)
{
    m_queuedCommands.push_back({logPrefix, QString::fromStdString(frameText)});
    proceed();
}

void ProbeTube::writeCommand(const Command &command)
{
    if (command.logPrefix)
        qDebug() << command.logPrefix << command.frameText;
    m_serialPort.clear(QSerialPort::AllDirections);
    m_serialPort.write(QByteArray::fromHex(command.frameText.toUtf8()));
    // The serial port writes from the event loop; push the frame out now so that the pause
    // is counted from the frame on the line.
    if (m_serialPort.isOpen())
        m_serialPort.flush();
    m_pausing = true;
    m_sinceWrite.start();
    m_pauseTimer.start(kCommandPauseMs);
}

void ProbeTube::endPause()
{
    // A timer may come a little early; the drive's pause may not be cut.
    const qint64 leftNs = kCommandPauseNs - m_sinceWrite.nsecsElapsed();
    if (leftNs > 0) {
        m_pauseTimer.start(static_cast<int>(leftNs / 1000000) + 1);
        return;
    }
    m_pausing = false;
    if (!m_readBuffer.isEmpty()) {
        m_partialAge.start();
        m_partialTimer.start();
    }
    proceed();
}

void ProbeTube::proceed()
{
    // A finish signal may ask for the next frame, which starts a pause and holds back the
    // replies after it, or may end with this object deleted.
    QPointer<ProbeTube> alive(this);
    while (!m_pausing) {
        if (!m_queuedCommands.empty()) {
            const Command command = m_queuedCommands.front();
            m_queuedCommands.pop_front();
            writeCommand(command);
        } else if (!m_heldReplies.isEmpty()) {
            handleFrame(m_heldReplies.takeFirst());
            if (!alive)
                return;
        } else {
            return;
        }
    }
}

void ProbeTube::dropQueuedCommands(const char *reason)
{
    for (const Command &command : m_queuedCommands)
        qDebug() << reason << command.frameText;
    m_queuedCommands.clear();
    m_heldReplies.clear();
}

void ProbeTube::SerialRead()
{
    qDebug() << "探针管串口读取数据";

    if (!m_readBuffer.isEmpty() && !m_pausing && m_partialAge.elapsed() > kPartialReplyLifetimeMs)
        dropPartialFrame();
    const bool startsNewReply = m_readBuffer.isEmpty();
    m_readBuffer.append(m_serialPort.readAll());
    qDebug() << "m_readBuffer数据:" << lowerHex(m_readBuffer) << "大小:" << m_readBuffer.size();

    // Complete replies are taken out before any is reported (a finish signal sends the next
    // command, and a nested event loop may read again); during a pause they wait for its end.
    const int completeBytes = m_readBuffer.size() / kReplyLength * kReplyLength;
    for (int offset = 0; offset < completeBytes; offset += kReplyLength)
        m_heldReplies.append(m_readBuffer.mid(offset, kReplyLength));
    m_readBuffer.remove(0, completeBytes);

    if (m_readBuffer.isEmpty()) {
        m_partialTimer.stop();
    } else if (startsNewReply || completeBytes > 0) {
        m_partialAge.start();
        if (!m_pausing)
            m_partialTimer.start();
    }

    if (completeBytes > 0)
        proceed();
}

QString ProbeTube::portName() const
{
    return portNameFromEnvironment();
}

void ProbeTube::onPortError(QSerialPort::SerialPortError error)
{
    // A vanished adapter keeps signalling readable with nothing to read: close it, or the
    // event loop spins on it.
    if (error != QSerialPort::ResourceError || !m_serialPort.isOpen())
        return;
    qDebug() << "探针管串口断开：" << m_serialPort.errorString();
    m_serialPort.close();
    m_isConnected = false;
    m_readBuffer.clear();
    m_partialTimer.stop();
    dropQueuedCommands("探针管串口断开，丢弃未发送的指令：");
    emit portLost();
}

void ProbeTube::dropPartialFrame()
{
    if (m_pausing)
        return; // the pause's end gives the partial reply its time again
    m_partialTimer.stop();
    if (m_readBuffer.isEmpty())
        return;
    qDebug() << "丢弃不完整的应答数据:" << lowerHex(m_readBuffer) << "大小:" << m_readBuffer.size();
    m_readBuffer.clear();
}

void ProbeTube::handleFrame(const QByteArray &frame)
{
    const std::vector<uint8_t> bytes(frame.begin(), frame.end());
    const FrameCrcTexts crc = checkFrameCrc(bytes);
    if (!crc.matches()) {
        qDebug() << "crc16校验错误"
                 << "crc16Str:" << QString::fromStdString(crc.received)
                 << "crc16StrCal:" << QString::fromStdString(crc.computed);
        return;
    }

    switch (bytes[3]) {
    case 0x09:
        qDebug() << "控制模式选择A指令执行成功";
        emit finishControlModeSelectionA();
        break;
    case 0x10:
        qDebug() << "控制模式选择B指令执行成功";
        emit finishControlModeSelectionB();
        break;
    case 0x11:
        qDebug() << "绝对位置指令执行成功";
        emit finishGetAbsolutePosition();
        break;
    case 0x16:
        if (bytes[5] == 0) {
            qDebug() << "执行当前位置A指令成功";
            emit finishMoveTargetPositionA();
        } else if (bytes[5] == 1) {
            qDebug() << "执行当前位置B指令成功";
            emit finishMoveTargetPositionB();
        } else {
            qDebug() << "执行当前位置指令失败";
        }
        break;
    case 0x20:
        qDebug() << "设置目标位置指令执行成功";
        emit finishSetTargetPosition();
        break;
    case 0x21:
        qDebug() << "目标速度指令执行成功";
        emit finishTargetSpeed();
        break;
    case 0x22:
        qDebug() << "加速速度指令执行成功";
        emit finishAcceleratedSpeed();
        break;
    case 0x23:
        qDebug() << "减速速度指令执行成功";
        emit finishDecelerationSpeed();
        break;
    case 0xB0:
        qDebug() << "归零指令执行成功";
        emit finishBakeZero();
        break;
    default:
        qDebug() << "未知数据ID";
        break;
    }
}
