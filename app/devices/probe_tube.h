#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QTimer>

#include <deque>
#include <string>

// The probe tube's servo drive on a serial line. Every slot hands over one register command and
// returns at once; the drive's echo is checked and reported by the matching finish signal.
// Callers chain commands by connecting a finish signal to the next command's slot.
//
// The drive needs 200 ms after every frame. That pause is kept on the wire without holding the
// caller: a frame asked for during a pause waits in a queue and goes out when the pause is over,
// and replies read during a pause are reported when it is over. So every frame still leaves at
// least 200 ms after the previous one, and a finish signal still comes no sooner than 200 ms
// after its frame was written, in the order and with the log lines of a controller that sleeps.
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
    void endPause();

private:
    struct Command
    {
        const char *logPrefix; // nullptr: the command writes no log line
        QString frameText;
    };

    void sendCommand(const char *logPrefix, const std::string &frameText);
    void writeCommand(const Command &command);
    // Outside a pause: writes the next queued frame, or else reports the replies held back.
    void proceed();
    // Frames that were asked for but will never be written (the port is gone, or this object).
    void dropQueuedCommands(const char *reason);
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

    std::deque<Command> m_queuedCommands; // asked for during a pause, in the order asked
    QList<QByteArray> m_heldReplies;      // complete replies read during a pause, in arrival order
    bool m_pausing = false;               // a frame was written less than the pause ago
    QElapsedTimer m_sinceWrite;           // since the last frame was handed to the port
    QTimer m_pauseTimer;                  // ends the pause
};
