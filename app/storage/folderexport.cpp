/*
 * Copies a folder tree file by file, reporting progress and stopping on request.
 * countFilesRecursively and copyRecursively walk with the same filters, so a count made beforehand
 * can serve as the total. isSameOrInside has to be asked before the copy starts, as
 * copyRecursively does not check its target.
 */
#include "folderexport.h"

#include "progresssink.h"

#include <QFile>
#include <QFileInfo>

namespace oradel::storage {

namespace {

// Symlinked folders are not followed: a link back up the tree would recurse without end.
constexpr QDir::Filters SUBFOLDERS = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;

} // namespace

QString FolderExport::sourceFolder()
{
    return QDir::currentPath() + QStringLiteral("/csv");
}

int FolderExport::countFilesRecursively(const QDir &dir)
{
    int count = dir.entryList(QDir::Files).size();
    for (const QString &name : dir.entryList(SUBFOLDERS))
        count += countFilesRecursively(QDir(dir.filePath(name)));
    return count;
}

bool FolderExport::isSameOrInside(const QString &folder, const QString &container)
{
    // Canonical paths resolve links and dots, but are empty for a path that does not exist, which
    // gives false.
    const QString inner = QFileInfo(folder).canonicalFilePath();
    const QString outer = QFileInfo(container).canonicalFilePath();
    if (inner.isEmpty() || outer.isEmpty())
        return false;
    // The added slash keeps /data/csv2 from counting as inside /data/csv.
    return inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

FolderExport::Outcome FolderExport::copyRecursively(const QDir &source, const QDir &target, ProgressSink &progress,
                                                    int &copied, QString *failedFile)
{
    for (const QString &name : source.entryList(QDir::Files, QDir::Unsorted)) {
        if (progress.cancelled())
            return Outcome::Cancelled;
        if (!QFile::copy(source.filePath(name), target.filePath(name))) {
            if (failedFile)
                *failedFile = name;
            return Outcome::CopyFailed;
        }
        ++copied;
        progress.setText(name);
        progress.setValue(copied);
    }

    for (const QString &name : source.entryList(SUBFOLDERS)) {
        // QFile::copy creates no folders, so this one must be made before the recursion fills it.
        target.mkdir(name);
        const Outcome outcome =
            copyRecursively(QDir(source.filePath(name)), QDir(target.filePath(name)), progress, copied, failedFile);
        if (outcome != Outcome::Done)
            return outcome;
    }
    return Outcome::Done;
}

} // namespace oradel::storage
