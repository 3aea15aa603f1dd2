// The window's side of the exports: the folder choice, the progress dialogs and the boxes, with
// real files in a temporary working directory and every modal dialog answered like an operator.
#include "exportprogress.h"
#include "folderexport.h"
#include "messagebox_answerer.h"
#include "storage_fixture.h"

#include <QApplication>
#include <QFileInfo>
#include <QProgressDialog>
#include <QWidget>

using namespace oradel::storage;

namespace {

using oradel::window::ExportDialogs;

const AnsweredBox EXPORT_FAILED{QMessageBox::Warning, QStringLiteral("错误"), QStringLiteral("文件导出过程中发生错误！")};
const AnsweredBox NOTHING_TO_EXPORT{QMessageBox::Information, QStringLiteral("提示"),
                                    QStringLiteral("源文件夹中没有文件需要导出！")};

AnsweredBox exportDone(int items)
{
    return {QMessageBox::Information, QStringLiteral("完成"),
            QStringLiteral("文件导出完成！共导出了 %1 个项目。").arg(items)};
}

class FolderExportTest : public StorageTest
{
public:
    void SetUp() override
    {
        StorageTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("target")));
    }

    // csv/ with two files and a subfolder with three: five files in all.
    void makeCsvTree()
    {
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("csv/angles")));
        for (const char *name : {"csv/20240315_142530.csv", "csv/20240315_142531.csv", "csv/angles/a.csv",
                                 "csv/angles/b.csv", "csv/angles/c.csv"})
            ASSERT_TRUE(writeFile(QString::fromLatin1(name), QByteArray("content of ") + name));
    }

    // Stands in for the operator's folder choice and records how it was asked.
    ExportDialogs::FolderChooser choose(const QString &folder)
    {
        return [this, folder](QWidget *parent, const QString &caption, const QString &startFolder) {
            chooserCalls.append({parent == &window, caption, startFolder});
            return folder;
        };
    }

    struct ChooserCall
    {
        bool parentIsWindow;
        QString caption;
        QString startFolder;
    };
    QVector<ChooserCall> chooserCalls;
    QWidget window;
    MessageBoxAnswerer answerer;
};

TEST_F(FolderExportTest, CopiesTheTreeAndRefusesToOverwriteOnTheSecondExport)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    const QString target = workPath(QStringLiteral("target"));

    ExportDialogs::exportCsvFolder(&window, choose(target));

    ASSERT_EQ(chooserCalls.size(), 1);
    EXPECT_TRUE(chooserCalls[0].parentIsWindow);
    EXPECT_EQ(chooserCalls[0].caption, QStringLiteral("选择导出数据的存储目录"));
    EXPECT_EQ(chooserCalls[0].startFolder, QDir::homePath());
    EXPECT_EQ(answerer.boxes(), QVector<AnsweredBox>{exportDone(5)});
    for (const char *name : {"20240315_142530.csv", "20240315_142531.csv", "angles/a.csv", "angles/b.csv",
                             "angles/c.csv"})
        EXPECT_EQ(readAll(QStringLiteral("target/") + name), readAll(QStringLiteral("csv/") + name)) << name;
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("导出数据按钮触发"))}));

    answerer.clear();
    ExportDialogs::exportCsvFolder(&window, choose(target));
    const QString firstFile = QDir(QStringLiteral("csv")).entryList(QDir::Files, QDir::Unsorted).first();
    EXPECT_EQ(answerer.boxes(),
              (QVector<AnsweredBox>{{QMessageBox::Warning, QStringLiteral("错误"), QStringLiteral("文件复制失败: ") + firstFile},
                                    EXPORT_FAILED}));
}

TEST_F(FolderExportTest, SourceWithoutFilesIsReported)
{
    struct Case
    {
        const char *name;
        const char *folderToMake; // nullptr: no csv folder at all
    };
    const Case cases[] = {{"missing csv folder", nullptr},
                          {"only empty subfolders", "csv/empty/deeper"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folderToMake) {
            ASSERT_TRUE(QDir().mkpath(QString::fromLatin1(c.folderToMake)));
        }
        answerer.clear();
        ExportDialogs::exportCsvFolder(&window, choose(workPath(QStringLiteral("target"))));
        EXPECT_EQ(answerer.boxes(), QVector<AnsweredBox>{NOTHING_TO_EXPORT});
        EXPECT_TRUE(QDir(QStringLiteral("target")).isEmpty());
    }
}

TEST_F(FolderExportTest, CancelledChoiceDoesNothing)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    ExportDialogs::exportCsvFolder(&window, choose(QString()));
    EXPECT_EQ(chooserCalls.size(), 1);
    EXPECT_TRUE(answerer.boxes().isEmpty());
    EXPECT_TRUE(QDir(QStringLiteral("target")).isEmpty());
}

TEST_F(FolderExportTest, OperatorCancelStopsAtTheNextFile)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    answerer.setProgressCancelAt(2);

    ExportDialogs::exportCsvFolder(&window, choose(workPath(QStringLiteral("target"))));

    EXPECT_EQ(answerer.cancelledProgressDialogs(), 1);
    EXPECT_EQ(answerer.boxes(), (QVector<AnsweredBox>{{QMessageBox::Information, QStringLiteral("提示"),
                                                       QStringLiteral("文件复制已取消！")},
                                                      EXPORT_FAILED}));
    EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("target"))), 2);
}

TEST_F(FolderExportTest, TargetInsideTheSourceIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    for (const char *target : {"csv", "csv/angles"}) {
        SCOPED_TRACE(target);
        answerer.clear();
        ExportDialogs::exportCsvFolder(&window, choose(workPath(QString::fromLatin1(target))));
        EXPECT_EQ(answerer.boxes(), QVector<AnsweredBox>{EXPORT_FAILED});
        EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("csv"))), 5);
    }
}

TEST_F(FolderExportTest, StandardFolderChooserIsAnsweredLikeAnOperator)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());

    answerer.setFolderChoice(QString());
    ExportDialogs::exportCsvFolder(&window);
    EXPECT_TRUE(answerer.boxes().isEmpty());

    answerer.setFolderChoice(workPath(QStringLiteral("target")));
    ExportDialogs::exportCsvFolder(&window);
    EXPECT_EQ(answerer.fileDialogTitles(),
              (QStringList{QStringLiteral("选择导出数据的存储目录"), QStringLiteral("选择导出数据的存储目录")}));
    EXPECT_EQ(answerer.boxes(), QVector<AnsweredBox>{exportDone(5)});
    EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("target"))), 5);

    // A folder typed in that does not exist yet is made, with the folders above it.
    answerer.clear();
    answerer.setFolderChoice(workPath(QStringLiteral("target/新建/样品一")));
    ExportDialogs::exportCsvFolder(&window);
    EXPECT_EQ(answerer.boxes(), QVector<AnsweredBox>{exportDone(5)});
    EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("target/新建/样品一"))), 5);
}

// The angle's file with its progress dialog: the dialog the run's host shows while storage writes.
using AngleExportDialog = StorageTest;

const QDateTime WRITTEN_AT(QDate(2024, 3, 15), QTime(14, 25, 30));
const QString FIRST_FILE = QStringLiteral("csv/20240315_142530.csv");

// The progress dialog at once, as an export that takes long enough would show it.
class ImmediateProgressDialog
{
public:
    ImmediateProgressDialog() { ExportDialogs::setAngleExportDelay(0); }
    ~ImmediateProgressDialog() { ExportDialogs::setAngleExportDelay(-1); }
};

TEST_F(AngleExportDialog, CancelInTheDialogKeepsTheLinesWrittenSoFar)
{
    ImmediateProgressDialog immediate;
    const int points = 10;
    std::vector<double> wavelengths;
    for (int i = 0; i < points; ++i)
        wavelengths.push_back(200 + i);
    ASSERT_TRUE(startRun(1, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(store(1, wavelengths, std::vector<double>(points, 7.0)));

    MessageBoxAnswerer answerer;
    answerer.setProgressCancelAt(30); // the operator presses cancel at 30 %
    const CsvExport::Written written = ExportDialogs::exportAngle(m_runId, 0, WRITTEN_AT);
    EXPECT_EQ(written.file, workPath(FIRST_FILE));
    EXPECT_FALSE(written.complete);
    EXPECT_TRUE(written.error.isEmpty()) << written.error.toStdString();

    EXPECT_EQ(answerer.cancelledProgressDialogs(), 1);
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("取消导出数据"))}));
    const QList<QByteArray> lines = readAll(FIRST_FILE).split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.last().isEmpty()) << "the last line written is complete";
    const int dataLines = lines.size() - 2;
    EXPECT_GE(dataLines, 3);
    EXPECT_LT(dataLines, points);
    for (int i = 0; i < dataLines; ++i)
        EXPECT_EQ(lines[i + 1], QByteArray("1,0,53,1,0,") + QByteArray::number(200 + i) + ",7");
}

// Counts the progress dialogs that appear, and remembers how the last one was set up.
class ProgressDialogWatcher : public QObject
{
public:
    ProgressDialogWatcher() { qApp->installEventFilter(this); }
    ~ProgressDialogWatcher() override { qApp->removeEventFilter(this); }
    int shown = 0;
    QStringList seen; // title, label, modality, minimum duration

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *dialog = qobject_cast<QProgressDialog *>(watched)) {
                ++shown;
                seen = QStringList{dialog->windowTitle(), dialog->labelText(),
                                   QString::number(static_cast<int>(dialog->windowModality())),
                                   QString::number(dialog->minimumDuration())};
            }
        }
        return false;
    }
};

TEST_F(AngleExportDialog, AQuickExportShowsNoProgressDialog)
{
    ASSERT_TRUE(startRun(1, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(store(1, {200.5, 201, 202}, {1, 2, 3}));
    ProgressDialogWatcher watcher;
    EXPECT_FALSE(ExportDialogs::exportAngle(m_runId, 0, WRITTEN_AT).file.isEmpty());
    EXPECT_EQ(watcher.shown, 0);
    {
        ImmediateProgressDialog immediate;
        EXPECT_FALSE(ExportDialogs::exportAngle(m_runId, 0, WRITTEN_AT).file.isEmpty());
    }
    EXPECT_EQ(watcher.shown, 1) << "the watcher sees a dialog that does appear";
    EXPECT_EQ(watcher.seen, (QStringList{QStringLiteral("导出"), QStringLiteral("导出中..."),
                                         QString::number(static_cast<int>(Qt::WindowModal)), QStringLiteral("0")}));
    EXPECT_EQ(ExportDialogs::ANGLE_EXPORT_DELAY_MS, 1000);
}

} // namespace
