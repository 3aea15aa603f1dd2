#include "messagebox_answerer.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QVariant>

namespace {
const char *const WATCHED_PROPERTY = "messageBoxAnswererWatched";
}

bool operator==(const AnsweredBox &a, const AnsweredBox &b)
{
    return a.icon == b.icon && a.title == b.title && a.text == b.text;
}

void PrintTo(const AnsweredBox &box, std::ostream *os)
{
    *os << "{icon " << static_cast<int>(box.icon) << ", \"" << box.title.toStdString() << "\", \""
        << box.text.toStdString() << "\"}";
}

MessageBoxAnswerer::MessageBoxAnswerer(QObject *parent) : QObject(parent)
{
    QCoreApplication::instance()->installEventFilter(this);
}

MessageBoxAnswerer::~MessageBoxAnswerer()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void MessageBoxAnswerer::setFolderChoice(const QString &folder) { m_folder = folder; }
void MessageBoxAnswerer::setProgressCancelAt(int value) { m_progressCancelAt = value; }

void MessageBoxAnswerer::clear()
{
    m_boxes.clear();
    m_fileDialogTitles.clear();
    m_cancelledProgress = 0;
}

bool MessageBoxAnswerer::waitForBoxes(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_boxes.size() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return m_boxes.size() >= count;
}

bool MessageBoxAnswerer::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        if (auto *box = qobject_cast<QMessageBox *>(watched))
            answerMessageBox(box);
        else if (auto *fileDialog = qobject_cast<QFileDialog *>(watched))
            answerFileDialog(fileDialog);
        else if (auto *progress = qobject_cast<QProgressDialog *>(watched))
            watchProgressDialog(progress);
    }
    return QObject::eventFilter(watched, event);
}

void MessageBoxAnswerer::answerMessageBox(QMessageBox *box)
{
    m_boxes.append({box->icon(), box->windowTitle(), box->text()});
    // Pressed from the box's own event loop, once exec() is running.
    const QMessageBox::StandardButton preferred = m_preferredButton;
    QMetaObject::invokeMethod(
        box,
        [box, preferred] {
            QAbstractButton *button = preferred != QMessageBox::NoButton ? box->button(preferred) : nullptr;
            if (!button)
                button = box->defaultButton();
            if (!button)
                button = box->escapeButton();
            if (!button && !box->buttons().isEmpty())
                button = box->buttons().first();
            if (button)
                button->click();
            else
                box->reject();
        },
        Qt::QueuedConnection);
}

void MessageBoxAnswerer::answerFileDialog(QFileDialog *dialog)
{
    m_fileDialogTitles.append(dialog->windowTitle());
    const QString folder = m_folder;
    QMetaObject::invokeMethod(
        dialog,
        [dialog, folder] {
            if (folder.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->setDirectory(folder);
            dialog->selectFile(folder);
            // A path that does not exist yet is typed in whole, as an operator would; selectFile
            // would make it relative to whatever folder the dialog shows.
            if (!QFileInfo::exists(folder)) {
                if (auto *typed = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                    typed->setText(folder);
            }
            // QFileDialog::accept() is protected; through QDialog it still runs the file dialog's own check.
            static_cast<QDialog *>(dialog)->accept();
        },
        Qt::QueuedConnection);
}

void MessageBoxAnswerer::watchProgressDialog(QProgressDialog *dialog)
{
    if (dialog->property(WATCHED_PROPERTY).toBool())
        return;
    dialog->setProperty(WATCHED_PROPERTY, true);
    const QPointer<QProgressDialog> guarded(dialog);
    auto cancelWhenReached = [this, guarded](int value) {
        if (!guarded || m_progressCancelAt < 0 || value < m_progressCancelAt || guarded->wasCanceled())
            return;
        // Queued: cancelling inside setValue() would reset the bar under the caller's feet.
        QMetaObject::invokeMethod(
            this,
            [this, guarded] {
                if (guarded && !guarded->wasCanceled()) {
                    guarded->cancel();
                    ++m_cancelledProgress;
                }
            },
            Qt::QueuedConnection);
    };
    if (auto *bar = dialog->findChild<QProgressBar *>())
        connect(bar, &QProgressBar::valueChanged, this, cancelWhenReached);
    cancelWhenReached(dialog->value());
}
