#pragma once

#include "runarchive.h"

#include <QString>

namespace oradel::storage {

class ProgressSink;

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

    // The run's folder inside `parentFolder`: "run_<id>", or "run_<id>_2", "_3", … when taken.
    static QString runFolderName(const QString &parentFolder, qlonglong measureId);
    // The file of an acquisition, by its angle's number and its number at that angle.
    static QString csvFileName(int angleNumber, int numberAtAngle);

    // progress goes over the acquisitions (0 to their count) and is asked for a cancel before
    // the first file and after each acquisition's file.
    static Result writeRun(RunArchive &archive, const RunArchive::Run &run, const QString &parentFolder,
                           ProgressSink *progress = nullptr);
};

} // namespace oradel::storage
