#pragma once

#include <QObject>

class QSocketNotifier;

namespace oradel::platform {

// Turns SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl-C in the terminal) into a Qt
// signal in the thread that created the object, so the program can end a run and exit cleanly
// instead of dying in the middle of a write. One instance at a time; the default actions come
// back when it is destroyed. Nothing happens on Windows, where these signals do not arrive.
class ShutdownSignals : public QObject
{
    Q_OBJECT

public:
    explicit ShutdownSignals(QObject *parent = nullptr);
    ~ShutdownSignals() override;

    bool installed() const { return m_notifier != nullptr; }

signals:
    void shutdownRequested(int signalNumber);

private:
    void readPending();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace oradel::platform
