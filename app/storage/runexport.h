#pragma once

#include "folderexport.h"
#include "runarchive.h"

#include <QString>

#include <functional>

class QWidget;

// Writes one stored run into a folder of its own: a CSV file per acquisition (the combined
// spectrum, then each spectrometer's raw spectrum, column pairs side by side) and run.json with
// the run's parameters and every acquisition's record. File and folder names are made of
// numbers only; device serial numbers go into the files, never into their names.
class RunExport
{
public:
    enum class Outcome { Done, Cancelled, Failed };

    struct Result
    {
        Outcome outcome = Outcome::Failed;
        QString folder; // the run's folder; removed again unless the export is done
        QString error; // why it failed
        int files = 0; // files written
    };

    // Called after each acquisition with the count done so far and the total; returning false
    // cancels the export.
    using Progress = std::function<bool(int done, int total)>;

    // The run's folder inside `parentFolder`: "run_<id>", or "run_<id>_2", "_3", … when taken.
    static QString runFolderName(const QString &parentFolder, qlonglong measureId);
    // The file of an acquisition, by its angle's number and its number at that angle.
    static QString csvFileName(int angleNumber, int numberAtAngle);

    static Result writeRun(RunArchive &archive, const RunArchive::Run &run, const QString &parentFolder,
                           const Progress &progress = {});

    // The browser's export flow: choose the folder, write with a progress dialog that can cancel,
    // and report the outcome in a message box on `parent`.
    static void exportRun(QWidget *parent, RunArchive &archive, const RunArchive::Run &run,
                          const FolderExport::FolderChooser &chooseFolder = FolderExport::chooseFolderWithDialog);
};
