#pragma once

// Answers the modal dialogs of the code under test as a person at the screen would, and
// records what they showed. While an answerer exists:
//  - every QMessageBox is recorded (icon, title, text) and answered with its default button
//    (the OK of the application's boxes);
//  - every QFileDialog is recorded (title) and answered with the folder set by
//    setFolderChoice, or cancelled when none is set;
//  - every QProgressDialog is cancelled once its value reaches setProgressCancelAt's value.
// Dialogs are answered from the event loop they run in, so a call that opens a modal box
// returns with the box already recorded. Create it in the GUI thread, after QApplication.

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <ostream>

struct AnsweredBox
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
};

bool operator==(const AnsweredBox &a, const AnsweredBox &b);
inline bool operator!=(const AnsweredBox &a, const AnsweredBox &b) { return !(a == b); }
// Readable failure output in GoogleTest assertions.
void PrintTo(const AnsweredBox &box, std::ostream *os);

class MessageBoxAnswerer : public QObject
{
    Q_OBJECT
public:
    explicit MessageBoxAnswerer(QObject *parent = nullptr);
    ~MessageBoxAnswerer() override;

    // Folder picked in file dialogs; an empty string cancels them.
    void setFolderChoice(const QString &folder);
    // Boxes that offer this button are answered with it instead of their default button.
    void setPreferredButton(QMessageBox::StandardButton button) { m_preferredButton = button; }
    // Progress dialogs are cancelled when their value reaches `value`; -1 never (default).
    void setProgressCancelAt(int value);

    QVector<AnsweredBox> boxes() const { return m_boxes; }
    QStringList fileDialogTitles() const { return m_fileDialogTitles; }
    int cancelledProgressDialogs() const { return m_cancelledProgress; }
    void clear();

    // Runs the event loop until `count` message boxes have been answered or the time is up.
    bool waitForBoxes(int count, int timeoutMs = 5000);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void answerMessageBox(QMessageBox *box);
    void answerFileDialog(class QFileDialog *dialog);
    void watchProgressDialog(class QProgressDialog *dialog);

    QString m_folder;
    int m_progressCancelAt = -1;
    QVector<AnsweredBox> m_boxes;
    QStringList m_fileDialogTitles;
    int m_cancelledProgress = 0;
    QMessageBox::StandardButton m_preferredButton = QMessageBox::NoButton;
};
