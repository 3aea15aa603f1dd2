#pragma once

// Shared pieces of the window tests: a capture of the run log, a temporary working directory,
// waits on conditions, a window on the emulated rig and drawing a spectrum as the reception does.

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include "drive_standin.h"
#include "mainwindow.h"
#include "messagebox_answerer.h"
#include "usb_rig.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

QT_BEGIN_NAMESPACE
void PrintTo(const QString &s, std::ostream *os);
QT_END_NAMESPACE

namespace windowtest {

// Registers the argument types of the spectrum signal, as the program's start-up does.
void registerSpectrumTypes();

// A probe tube port that never opens: the window starts without a drive.
inline const QByteArray kNoProbeTube("/nonexistent/oradel-drive");

// What every window test does before its window exists: the spectrum types registered and
// the probe tube pointed at `port`.
void prepareWindowStart(const QByteArray &probeTubePort);

// The second step of the start-up drive chain: homing and the speeds are through.
extern const QString kSpeedsConfigured;

// Every debug message of the process, one entry per message, as the run log receives it.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    int count(const QString &line) const;            // messages equal to line
    int countStartingWith(const QString &prefix) const;
    int indexOf(const QString &line, int from = 0) const; // -1 when absent
    void clear();
    // Posts `action` to `context`'s thread once the nth message equal to `line` is logged, so a
    // test can act at that point of a run rather than whenever its wait next looks.
    void postAfter(const QString &line, int nth, QObject *context, std::function<void()> action);

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message);
    static LogCapture *s_active;             //!< Guarded by s_activeMutex
    static std::recursive_mutex s_activeMutex; //!< Held by the handler while it uses s_active
    mutable std::mutex m_mutex; //!< Protects m_lines: driver threads log too
    QStringList m_lines;
    struct PostedAction
    {
        QString line;
        int nth = 0;
        QObject *context = nullptr;
        std::function<void()> action;
    };
    std::vector<PostedAction> m_posted; //!< Guarded by m_mutex
    QtMessageHandler m_previous = nullptr;
};

// A fresh working directory for the test, made current for its lifetime.
class WorkingDirectory
{
public:
    WorkingDirectory();
    ~WorkingDirectory();
    QString path() const { return m_dir.path(); }
    QDir dir() const { return QDir(m_dir.path()); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

// Runs the event loop until `condition` holds or `timeoutMs` passes; returns the condition.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs);

template <typename T>
T *child(QWidget &window, const char *name)
{
    return window.findChild<T *>(QString::fromLatin1(name));
}

// Opens a window and waits until the start-up drive chain has homed and set the speeds;
// false when that did not happen within the deadline.
template <typename Window>
bool openHomedWindow(std::unique_ptr<Window> &window, const LogCapture &log, int timeoutMs = 10000)
{
    window = std::make_unique<Window>();
    window->show();
    return waitUntil([&] { return log.count(kSpeedsConfigured) == 1; }, timeoutMs);
}

// Fills the run fields of the window: integration time, collections and the angles.
void setRunParameters(QWidget &window, int integration, const char *count, const char *step, const char *elevation,
                      const char *depression);

// What the reception does with a processed spectrum, without the database row: the window's
// spectrum becomes these points and the plot is redrawn over them.
void drawSpectrum(MainWindow &window, const std::vector<double> &wavelengths, const std::vector<double> &intensities);

// A window on the emulated rig: spectrometers behind real libusb (each test adds its own before
// opening the window), the drive stand-in on a pseudo-terminal, files in a temporary working
// directory and every box answered. The window goes first at the end, before what it drives.
class RigWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        usb = std::make_unique<oradel::sim::EmulatedUsbRig>();
        drive.start();
        prepareWindowStart(QByteArray::fromStdString(drive.portPath()));
        answerer = std::make_unique<MessageBoxAnswerer>();
    }

    // Opens the window and waits until homing and the speeds are through.
    void openHomedWindow() { ASSERT_TRUE(windowtest::openHomedWindow(window, log)); }
    void click(const char *name) { QTest::mouseClick(child<QPushButton>(*window, name), Qt::LeftButton); }

    WorkingDirectory workdir;
    LogCapture log;
    std::unique_ptr<oradel::sim::EmulatedUsbRig> usb;
    oradel::sim::DriveStandIn drive;
    std::unique_ptr<MessageBoxAnswerer> answerer;
    std::unique_ptr<MainWindow> window;
};

// The boxes with only the first line of their texts: the box at a run's end names the
// result's folder and database on the lines below its message.
template <typename Boxes>
Boxes firstLines(Boxes boxes)
{
    for (auto &box : boxes)
        box.text = box.text.section(QLatin1Char('\n'), 0, 0);
    return boxes;
}

} // namespace windowtest
