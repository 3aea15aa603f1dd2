// oradel-browser-shots: pictures of the run browser's tabs for the demo. Opens the history
// window on a measurement database as the application would (on the display it is given, sized
// to its screen), selects the last run, and saves the angle profile tab and the wavelength x
// angle map tab (with the middle angle's spectrum shown below the map) as PNG files.
//   oradel-browser-shots DATABASE OUTDIR [ELEMENT-TARGETS]
// Exit 0 when both pictures are written, 2 otherwise.
#include "anglemapview.h"
#include "runbrowser.h"

#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QTableWidget>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3 || arguments.size() > 4) {
        std::fputs("usage: oradel-browser-shots DATABASE OUTDIR [ELEMENT-TARGETS]\n", stderr);
        return 2;
    }
    oradel::window::RunBrowser browser(arguments[1]);
    browser.setLineTargets(arguments.size() == 4 ? arguments[3] : QStringLiteral("Al:394.40,396.15"));
    browser.setFolderChooser([](QWidget *, const QString &, const QString &) { return QString(); });
    browser.show();
    QTableWidget *runs = browser.runTable();
    if (runs->rowCount() == 0) {
        std::fprintf(stderr, "oradel-browser-shots: %s holds no run\n", qPrintable(arguments[1]));
        return 2;
    }
    runs->selectRow(runs->rowCount() - 1);
    const QDir out(arguments[2]);
    const struct
    {
        int tab;
        const char *file;
    } shots[] = {{1, "browser-profile.png"}, {2, "browser-map.png"}};
    for (const auto &shot : shots) {
        browser.tabs()->setCurrentIndex(shot.tab);
        if (shot.tab == 2) {
            const auto &angles = browser.mapView()->map().angles;
            if (!angles.empty())
                browser.mapView()->showAngle(angles[angles.size() / 2]);
        }
        QCoreApplication::processEvents();
        if (!browser.grab().save(out.filePath(QString::fromLatin1(shot.file)))) {
            std::fprintf(stderr, "oradel-browser-shots: cannot write %s\n", qPrintable(out.filePath(QString::fromLatin1(shot.file))));
            return 2;
        }
    }
    return 0;
}
