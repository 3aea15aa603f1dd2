#include "consolebridge.h"
#include "mainwindow.h"
#include "qttranslations.h"
#include "runlog.h"
#include "shutdownsignals.h"
#include "stallmeter.h"
#include "utf8locale.h"
#include "windowlayout.h"

#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QMetaType>
#include <QVector>

#include <cstdio>
#include <memory>

using namespace oradel::platform;

int main(int argc, char *argv[])
{
    // First of all: Qt, the run log's encoding and the window titles all follow the locale.
    switchToUtf8LocaleIfNeeded();
    setUpConsole();
    startStdoutBridge();
    std::fflush(stdout);
    // Installed before the application object so that Qt's own start-up messages reach the log too.
    qInstallMessageHandler(oradelMessageHandler);

    // No widget of this program draws with OpenGL. Without this, Qt's X11 platform loads the GL
    // driver stack when the first window is created (on a machine without a GPU: Mesa's software
    // renderer and LLVM), which holds up the window's first appearance by a tenth of a second or
    // more. Whoever sets the variable keeps their choice.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication application(argc, argv);
    application.setWindowIcon(QIcon("app_icon.ico"));
    installQtTranslations(application);
    qDebug() << "开始运行";
    // Spectra cross from the driver's threads to the window as queued signals with these arguments.
    qRegisterMetaType<QVector<float>>("QVector<float>");

    MainWindow window;
    // A logout, a shutdown or Ctrl-C ends a run as the stop button does; what was stored stays.
    ShutdownSignals shutdownSignals;
    QObject::connect(&shutdownSignals, &ShutdownSignals::shutdownRequested, &window, [&window](int signalNumber) {
        qDebug() << "收到退出信号：" << signalNumber;
        window.endRunForShutdown();
        QApplication::quit();
    });
    oradel::window::WindowLayout::showFitted(&window);
    // For the benchmarks: how long the event loop is held up from here to the end.
    const std::unique_ptr<StallMeter> stallMeter(StallMeter::fromEnvironment());
    return application.exec();
}
