#include "folderexport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>

namespace {

// Symlinked folders are not followed: a link back up the tree would recurse without end.
constexpr QDir::Filters SUBFOLDERS = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;

// A target inside the source would be copied into itself, one level deeper each time.
bool isSameOrInside(const QString &folder, const QString &container)
{
    const QString inner = QFileInfo(folder).canonicalFilePath();
    const QString outer = QFileInfo(container).canonicalFilePath();
    if (inner.isEmpty() || outer.isEmpty())
        return false;
    return inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

} // namespace

QString FolderExport::chooseFolderWithDialog(QWidget *parent, const QString &caption, const QString &startFolder)
{
    return QFileDialog::getExistingDirectory(parent, caption, startFolder, QFileDialog::ShowDirsOnly);
}

void FolderExport::exportCsvFolder(QWidget *parent, const FolderChooser &chooseFolder)
{
    qDebug() << "导出数据按钮触发";
    const QString source = QDir::currentPath() + QStringLiteral("/csv");

    const QString target = chooseFolder(parent, QStringLiteral("选择导出数据的存储目录"), QDir::homePath());
    if (target.isEmpty())
        return;

    QProgressDialog dialog(QStringLiteral("正在导出文件..."), QStringLiteral("取消"), 0, 1, parent);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setWindowTitle(QStringLiteral("导出进度"));

    const int total = countFilesRecursively(QDir(source));
    if (total == 0) {
        QMessageBox::information(parent, QStringLiteral("提示"), QStringLiteral("源文件夹中没有文件需要导出！"));
        return;
    }
    if (isSameOrInside(target, source)) {
        QMessageBox::warning(parent, QStringLiteral("错误"), QStringLiteral("文件导出过程中发生错误！"));
        return;
    }

    dialog.setMaximum(total);
    int copied = 0;
    if (copyRecursively(QDir(source), QDir(target), dialog, copied, total)) {
        dialog.setValue(total);
        QMessageBox::information(parent, QStringLiteral("完成"),
                                 QStringLiteral("文件导出完成！共导出了 ") + QString::number(copied) +
                                     QStringLiteral(" 个项目。"));
    } else {
        QMessageBox::warning(parent, QStringLiteral("错误"), QStringLiteral("文件导出过程中发生错误！"));
    }
}

int FolderExport::countFilesRecursively(const QDir &dir)
{
    int count = dir.entryList(QDir::Files).size();
    for (const QString &name : dir.entryList(SUBFOLDERS))
        count += countFilesRecursively(QDir(dir.filePath(name)));
    return count;
}

bool FolderExport::copyRecursively(const QDir &source, const QDir &target, QProgressDialog &dialog, int &copied,
                                   int total)
{
    QWidget *const boxParent = dialog.parentWidget();
    for (const QString &name : source.entryList(QDir::Files, QDir::Unsorted)) {
        if (dialog.wasCanceled()) {
            QMessageBox::information(boxParent, QStringLiteral("提示"), QStringLiteral("文件复制已取消！"));
            return false;
        }
        if (!QFile::copy(source.filePath(name), target.filePath(name))) {
            QMessageBox::warning(boxParent, QStringLiteral("错误"), QStringLiteral("文件复制失败: ") + name);
            return false;
        }
        ++copied;
        dialog.setValue(copied);
        dialog.setLabelText(QStringLiteral("正在复制文件: ") + name + QStringLiteral(" (") + QString::number(copied) +
                            QLatin1Char('/') + QString::number(total) + QLatin1Char(')'));
        QCoreApplication::processEvents();
    }

    for (const QString &name : source.entryList(SUBFOLDERS)) {
        target.mkdir(name);
        if (!copyRecursively(QDir(source.filePath(name)), QDir(target.filePath(name)), dialog, copied, total))
            return false;
    }
    return true;
}
