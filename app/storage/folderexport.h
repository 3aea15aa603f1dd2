#pragma once

#include <QDir>
#include <QString>

#include <functional>

class QProgressDialog;
class QWidget;

// Copies the CSV folder, with its subfolders, into a folder the operator chooses, with a
// progress dialog and modal message boxes on the given parent.
class FolderExport
{
public:
    // Asks for a folder; an empty result means the operator cancelled.
    using FolderChooser =
        std::function<QString(QWidget *parent, const QString &caption, const QString &startFolder)>;

    // The standard folder chooser, showing folders only.
    static QString chooseFolderWithDialog(QWidget *parent, const QString &caption, const QString &startFolder);

    // The export button's flow: choose the target, count, copy, and report in a message box.
    static void exportCsvFolder(QWidget *parent, const FolderChooser &chooseFolder = chooseFolderWithDialog);

    // Files of dir and all its subfolders (hidden and system files excluded).
    static int countFilesRecursively(const QDir &dir);

    // Copies the files of source into target, then every subfolder recursively; `copied`
    // counts across the recursion and `total` is only shown. Existing target files are not
    // overwritten. Returns false as soon as a copy fails or the operator cancels.
    static bool copyRecursively(const QDir &source, const QDir &target, QProgressDialog &dialog, int &copied,
                                int total);
};
