#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QTimer>

#include <string>

// The probe tube's servo drive on a serial line. Every slot writes one register command and
// returns; the drive's echo is checked and reported by the matching finish signal. Callers
// chain commands by connecting a finish signal to the next command's slot.
class ProbeTube : public QObject
{
    Q_OBJECT
public:
    explicit ProbeTube(QObject *parent = nullptr);
    ~ProbeTube() override;

signals:
    void finishBakeZero();
    void finishControlModeSelectionA();
    void finishControlModeSelectionB();
    void finishGetAbsolutePosition();
    void finishTargetSpeed();
    void finishAcceleratedSpeed();
    void finishDecelerationSpeed();
    void finishMoveTargetPositionA();
    void finishMoveTargetPositionB();
    void finishSetTargetPosition();
    // The port failed for good (adapter unplugged, line hung up); it has been closed.
    void portLost();

public slots:
    void doBakeZero();
    void doControlModeSelectionA();
    void doControlModeSelectionB();
    void doGetAbsolutePosition();
    void doTargetSpeed(int speed);
    void doAcceleratedSpeed(int speed);
    void doDecelerationSpeed(int speed);
    void doMoveTargetPositionA();
    void doMoveTargetPositionB();
    void doSetTargetPosition(int position);

private slots:
    void SerialRead();
    void dropPartialFrame();
    void onPortError(QSerialPort::SerialPortError error);

private:
    // logPrefix nullptr: the command writes no log line.
    void sendCommand(const char *logPrefix, const std::string &frameText);
    void handleFrame(const QByteArray &frame);

    QSerialPort m_serialPort;
    // Bytes received but not yet part of a complete 8-byte reply: adapters split replies
    // over several reads, and one read may hold more than one reply.
    QByteArray m_readBuffer;

public:
    bool m_isConnected = false;
    // The port as configured ("/dev/ttyUSB0", "COM2"), for messages.
    QString portName() const;
    // Opens the port again after it was lost or never opened (an adapter plugged in later);
    // true when it is open now.
    bool reopen();

private:
    QElapsedTimer m_partialAge; // since the first byte of the partial reply in m_readBuffer
    QTimer m_partialTimer;      // drops a partial reply that is never completed
};
