#pragma once

// A window on the emulated rig for the run-control and fault tests: spectrometers behind real
// libusb, the drive stand-in on a pseudo-terminal (destructible mid-run), files in a temporary
// working directory and every box answered.
#include "drive_standin.h"
#include "mainwindow.h"
#include "messagebox_answerer.h"
#include "test_mainwindow_support.h"
#include "usb_rig.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace runtest {

using windowtest::child;
using windowtest::setRunParameters;

inline const QString kRowStored = QString::fromUtf8("spectrometer表数据保存成功");
inline const QString kAllDone = QString::fromUtf8("所有转动测量完成");

class RunFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        usb = std::make_unique<oradel::sim::EmulatedUsbRig>();
        drive = std::make_unique<oradel::sim::DriveStandIn>();
        drive->start();
        portPath = QString::fromStdString(drive->portPath());
        windowtest::prepareWindowStart(portPath.toLocal8Bit());
        answerer = std::make_unique<MessageBoxAnswerer>();
    }

    void TearDown() override
    {
        window.reset();
        QSqlDatabase::removeDatabase(kReader);
    }

    std::vector<std::shared_ptr<oradel::sim::FirmwareModel>> addDevices(unsigned count)
    {
        return usb->addStandardChannels(count);
    }

    void openHomedWindow() { ASSERT_TRUE(windowtest::openHomedWindow(window, log)); }

    QPushButton *button(const char *name) { return child<QPushButton>(*window, name); }
    void click(const char *name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    QString progress() { return child<QLabel>(*window, "la_run_progress")->text(); }
    QTimer *measureTimer() { return window->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly); }

    bool idle()
    {
        return button("but_start_measurement")->isEnabled() && !button("but_stop_measurement")->isEnabled() &&
               !measureTimer()->isActive() && progress().isEmpty();
    }

    // A queued call reaches the GUI thread within the deadline: the window is not blocked.
    bool responsive(int deadlineMs = 1000)
    {
        bool ran = false;
        QTimer::singleShot(0, window.get(), [&] { ran = true; });
        return windowtest::waitUntil([&] { return ran; }, deadlineMs);
    }

    QStringList csvFiles() const
    {
        return QDir(workdir.path() + "/csv").entryList({"*.csv"}, QDir::Files, QDir::Name);
    }

    // Spectrum rows in the window's database, read on a connection of the test's own; -1 when
    // there is no readable database.
    int spectrumRows()
    {
        QSqlDatabase db = QSqlDatabase::contains(kReader) ? QSqlDatabase::database(kReader)
                                                           : QSqlDatabase::addDatabase("QSQLITE", kReader);
        db.setDatabaseName(workdir.path() + "/SQL/1208_02_duvadar.db");
        if (!db.open())
            return -1;
        QSqlQuery q(db);
        if (!q.exec("SELECT COUNT(*) FROM spectrometer") || !q.next())
            return -1;
        return q.value(0).toInt();
    }

    QString logText() const { return log.lines().join('\n'); }

    static constexpr const char *kReader = "run-test-reader";
    windowtest::WorkingDirectory workdir;
    windowtest::LogCapture log;
    std::unique_ptr<oradel::sim::EmulatedUsbRig> usb;
    std::unique_ptr<oradel::sim::DriveStandIn> drive;
    QString portPath;
    std::unique_ptr<MessageBoxAnswerer> answerer;
    std::unique_ptr<MainWindow> window;
};

} // namespace runtest
