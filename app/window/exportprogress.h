#pragma once

#include "csvexport.h"
#include "runarchive.h"

#include <QDateTime>
#include <QString>

#include <functional>

class QWidget;

namespace oradel::window {

// The window's side of the exports: the folder choice, the progress dialogs (which serve the
// event loop while storage works, so the operator can cancel) and the boxes that tell the
// outcome. Storage itself never shows anything.
class ExportDialogs
{
public:
    // How long an angle's export runs before its progress dialog appears.
    static constexpr int ANGLE_EXPORT_DELAY_MS = 1000;
    // Tests shorten the delay before the angle export's dialog appears; a negative value restores it.
    static void setAngleExportDelay(int milliseconds);

    // Asks for a folder; an empty result means the operator cancelled.
    using FolderChooser = std::function<QString(QWidget *parent, const QString &caption, const QString &startFolder)>;
    // The standard folder chooser, showing folders only.
    static QString chooseFolderWithDialog(QWidget *parent, const QString &caption, const QString &startFolder);

    // The angle's CSV file (see CsvExport::saveLocalStorage) with its cancellable progress dialog.
    static oradel::storage::CsvExport::Written exportAngle(qint64 measureId, qint64 firstSpectrumId,
                                                           const QDateTime &now);

    // The export button's flow: choose the target, count, copy, and report in a message box.
    static void exportCsvFolder(QWidget *parent, const FolderChooser &chooseFolder = chooseFolderWithDialog);

    // The run browser's export flow: choose the folder, write the run with a progress dialog that
    // can cancel, and report the outcome in a message box on `parent`.
    static void exportRun(QWidget *parent, oradel::storage::RunArchive &archive,
                          const oradel::storage::RunArchive::Run &run,
                          const FolderChooser &chooseFolder = chooseFolderWithDialog);
};

} // namespace oradel::window
