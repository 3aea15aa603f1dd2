/*
 * Runs the exports from the window's side: it picks a target, shows progress, calls storage and
 * reports the outcome. Small ProgressSink adapters turn storage's range, value and text calls into
 * QProgressDialog updates, and carry the operator's cancel back when storage asks for it. The
 * folder and run exports end in message boxes once a target is chosen, while the angle export
 * hands its result to the caller without one. Storage is called synchronously, so each dialog and
 * adapter only has to live as long as that call.
 */
#include "exportprogress.h"

#include "folderexport.h"
#include "progresssink.h"
#include "runexport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>

#include <algorithm>
#include <memory>

using namespace oradel::storage;

namespace {

// Shared by all angle exports and read when a dialog is made, so a change applies to the next
// dialog and not to one that already exists.
int angleExportDelayMs = oradel::window::ExportDialogs::ANGLE_EXPORT_DELAY_MS;

// A progress dialog behind the storage's progress. The event loop runs when storage asks for a
// cancel, so the dialog paints and its button is heard between steps.
class DialogProgress : public ProgressSink
{
public:
    // The null default serves AngleProgress, which sets m_dialog in setRange(). The other calls
    // use the pointer unchecked, so a range has to be set before them.
    explicit DialogProgress(QProgressDialog *dialog = nullptr) : m_dialog(dialog) {}

    void setRange(int minimum, int maximum) override { m_dialog->setRange(minimum, maximum); }
    void setValue(int value) override { m_dialog->setValue(value); }
    void setText(const QString &text) override { m_dialog->setLabelText(text); }
    bool cancelled() override
    {
        // Pending events go first, so a click on the cancel button made during the last step
        // already counts in the answer below.
        QCoreApplication::processEvents();
        return m_dialog->wasCanceled();
    }

protected:
    QProgressDialog *m_dialog;
};

// The angle's dialog appears only once the file is open and the lines begin, as it always has:
// it is made when storage sets the range.
class AngleProgress : public DialogProgress
{
public:
    void setRange(int minimum, int maximum) override
    {
        // A second call replaces the dialog: m_owned deletes the one it held, and m_dialog is
        // pointed at the new one right after.
        m_owned = std::make_unique<QProgressDialog>(QStringLiteral("导出中..."), QStringLiteral("取消"), minimum,
                                                    maximum);
        m_dialog = m_owned.get();
        m_dialog->setWindowTitle(QStringLiteral("导出"));
        m_dialog->setWindowModality(Qt::WindowModal);
        // An export that ends within this delay shows no dialog.
        m_dialog->setMinimumDuration(angleExportDelayMs);
    }
    void close()
    {
        // There is no dialog if storage returned without ever setting a range.
        if (m_dialog)
            m_dialog->close();
    }

private:
    std::unique_ptr<QProgressDialog> m_owned;
};

// Storage gives the file name and the count in separate calls, so the name is kept until the next
// count redraws the label. With 12 files in all, a count of 3 after the name a.csv gives "正在复制文件:
// a.csv (3/12)".
class FolderProgress : public DialogProgress
{
public:
    FolderProgress(QProgressDialog &dialog, int total) : DialogProgress(&dialog), m_total(total) {}
    void setText(const QString &name) override { m_name = name; }
    void setValue(int copied) override
    {
        m_dialog->setValue(copied);
        m_dialog->setLabelText(QStringLiteral("正在复制文件: ") + m_name + QStringLiteral(" (") +
                               QString::number(copied) + QLatin1Char('/') + QString::number(m_total) +
                               QLatin1Char(')'));
    }

private:
    int m_total;
    QString m_name;
};

class RunProgress : public DialogProgress
{
public:
    using DialogProgress::DialogProgress;
    void setRange(int, int maximum) override
    {
        m_total = maximum;
        // A range of 0 to 0 would turn the bar into a busy indicator, so an empty run gets 1 here.
        // The label still uses the true total.
        m_dialog->setMaximum(std::max(maximum, 1));
    }
    void setValue(int done) override
    {
        m_dialog->setValue(done);
        m_dialog->setLabelText(QStringLiteral("正在导出采集 %1/%2").arg(done).arg(m_total));
    }

private:
    int m_total = 0;
};

// A folder typed in that does not exist yet is the folder the operator wants: it is made
// rather than refused.
class FolderDialog : public QFileDialog
{
public:
    using QFileDialog::QFileDialog;

protected:
    void accept() override
    {
        const QStringList chosen = selectedFiles();
        const QString folder = chosen.size() == 1 ? chosen.first() : QString();
        if (!folder.isEmpty() && !QFileInfo::exists(folder)) {
            if (!QDir().mkpath(folder)) {
                QMessageBox::warning(this, QStringLiteral("警告"),
                                     QStringLiteral("无法创建文件夹 %1").arg(QDir::toNativeSeparators(folder)),
                                     QMessageBox::Ok);
                // Skipping the base accept() keeps the dialog open, so the operator can choose
                // another path.
                return;
            }
            qDebug().noquote() << QStringLiteral("已创建文件夹：") + QDir::toNativeSeparators(folder);
            // Selects the new folder through its parent before the base class accepts it: for
            // /data/new/run the dialog moves to /data/new and selects run.
            setDirectory(QFileInfo(folder).absolutePath());
            selectFile(folder);
        }
        QFileDialog::accept();
    }
};

} // namespace

namespace oradel::window {

void ExportDialogs::setAngleExportDelay(int milliseconds)
{
    // 0 is a valid delay, while -1 brings back the 1000 ms default.
    angleExportDelayMs = milliseconds < 0 ? ANGLE_EXPORT_DELAY_MS : milliseconds;
}

QString ExportDialogs::chooseFolderWithDialog(QWidget *parent, const QString &caption, const QString &startFolder)
{
    FolderDialog dialog(parent, caption, startFolder);
    dialog.setFileMode(QFileDialog::Directory);
    // Qt's own dialog on every system: the same new-folder button and texts everywhere.
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // value(0) yields an empty string for an empty list, which callers treat like a cancelled
    // choice.
    return dialog.selectedFiles().value(0);
}

CsvExport::Written ExportDialogs::exportAngle(qint64 measureId, qint64 firstSpectrumId, const QDateTime &now)
{
    CsvExport::Written result;
    AngleProgress progress;
    // The error text and the completeness flag travel back in the result; the caller has to look
    // at them, since no box is shown here.
    result.file = CsvExport::saveLocalStorage(measureId, firstSpectrumId, now, &result.error, &result.complete,
                                              &progress);
    progress.close();
    return result;
}

void ExportDialogs::exportCsvFolder(QWidget *parent, const FolderChooser &chooseFolder)
{
    qDebug() << "导出数据按钮触发";
    const QString source = FolderExport::sourceFolder();

    const QString target = chooseFolder(parent, QStringLiteral("选择导出数据的存储目录"), QDir::homePath());
    if (target.isEmpty())
        return;

    // The range of 0 to 1 is provisional: the real maximum is known only after the files are
    // counted.
    QProgressDialog dialog(QStringLiteral("正在导出文件..."), QStringLiteral("取消"), 0, 1, parent);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setWindowTitle(QStringLiteral("导出进度"));

    const int total = FolderExport::countFilesRecursively(QDir(source));
    if (total == 0) {
        QMessageBox::information(parent, QStringLiteral("提示"), QStringLiteral("源文件夹中没有文件需要导出！"));
        return;
    }
    // A target such as /data/backup inside the source /data would make the copy walk into its own
    // output, so it is refused before the first file.
    if (FolderExport::isSameOrInside(target, source)) {
        QMessageBox::warning(parent, QStringLiteral("错误"), QStringLiteral("文件导出过程中发生错误！"));
        return;
    }

    dialog.setMaximum(total);
    // Passed by reference through the copy, so it holds the number of copied items for the closing
    // message.
    int copied = 0;
    QString failedFile;
    FolderProgress progress(dialog, total);
    switch (FolderExport::copyRecursively(QDir(source), QDir(target), progress, copied, &failedFile)) {
    case FolderExport::Outcome::Done:
        // Reaching the maximum makes the dialog reset and hide itself, which is its default
        // behaviour, before the box opens.
        dialog.setValue(total);
        QMessageBox::information(parent, QStringLiteral("完成"),
                                 QStringLiteral("文件导出完成！共导出了 ") + QString::number(copied) +
                                     QStringLiteral(" 个项目。"));
        return;
    case FolderExport::Outcome::Cancelled:
        QMessageBox::information(parent, QStringLiteral("提示"), QStringLiteral("文件复制已取消！"));
        break;
    case FolderExport::Outcome::CopyFailed:
        QMessageBox::warning(parent, QStringLiteral("错误"), QStringLiteral("文件复制失败: ") + failedFile);
        break;
    }
    QMessageBox::warning(parent, QStringLiteral("错误"), QStringLiteral("文件导出过程中发生错误！"));
}

void ExportDialogs::exportRun(QWidget *parent, RunArchive &archive, const RunArchive::Run &run, const FolderChooser &chooseFolder)
{
    qDebug() << "导出历史数据，测量编号：" << run.measureId;
    const QString target = chooseFolder(parent, QStringLiteral("选择导出数据的存储目录"), QDir::homePath());
    if (target.isEmpty())
        return;

    QProgressDialog dialog(QStringLiteral("正在导出..."), QStringLiteral("取消"), 0, std::max(run.acquisitionCount, 1),
                           parent);
    dialog.setWindowTitle(QStringLiteral("导出进度"));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    // The dialog stays up until the outcome is known; a full bar must not close it early.
    dialog.setAutoReset(false);
    dialog.setAutoClose(false);
    dialog.setValue(0);

    RunProgress progress(&dialog);
    const RunExport::Result result = RunExport::writeRun(archive, run, target, &progress);
    // Closing a progress dialog counts as a cancel, so it waits until writeRun() has returned and
    // the outcome is fixed.
    dialog.close();

    switch (result.outcome) {
    case RunExport::Outcome::Done:
        qDebug() << "历史数据导出完成：" << result.folder;
        QMessageBox::information(parent, QStringLiteral("完成"),
                                 QStringLiteral("历史数据导出完成！共导出了 %1 个文件：").arg(result.files)
                                     + QDir::toNativeSeparators(result.folder));
        break;
    case RunExport::Outcome::Cancelled:
        qDebug() << "历史数据导出已取消";
        QMessageBox::warning(parent, QStringLiteral("警告"), QStringLiteral("历史数据导出已取消，未保存任何文件！"));
        break;
    case RunExport::Outcome::Failed:
        qDebug() << "历史数据导出失败：" << result.error;
        QMessageBox::warning(parent, QStringLiteral("警告"), QStringLiteral("历史数据导出失败！") + result.error);
        break;
    }
}

} // namespace oradel::window
