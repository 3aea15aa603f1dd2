#pragma once

#include <QDir>
#include <QString>

namespace oradel::storage {

class ProgressSink;

// Copies the CSV folder, with its subfolders, into a folder the operator chose. The steps are
// apart so that whoever drives them can tell the operator about each outcome in turn.
class FolderExport
{
public:
    enum class Outcome { Done, Cancelled, CopyFailed };

    // The folder the angles' CSV files are written to.
    static QString sourceFolder();

    // Files of dir and all its subfolders (hidden and system files excluded).
    static int countFilesRecursively(const QDir &dir);

    // Whether folder is container or lies inside it: a target there would be copied into itself,
    // one level deeper each time.
    static bool isSameOrInside(const QString &folder, const QString &container);

    // Copies the files of source into target, then every subfolder recursively; `copied`
    // counts across the recursion and is told to progress after each file with the file's name
    // as its text; total is the count the caller expects. Existing target files are not
    // overwritten. Stops at the first copy that fails (its name in failedFile) or when progress
    // says cancelled, asked before each file.
    static Outcome copyRecursively(const QDir &source, const QDir &target, ProgressSink &progress, int &copied,
                                   QString *failedFile);
};

} // namespace oradel::storage
