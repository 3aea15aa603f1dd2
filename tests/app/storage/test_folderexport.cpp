#include "folderexport.h"
#include "messagebox_answerer.h"
#include "storage_fixture.h"

#include <QFileInfo>
#include <QProgressDialog>
#include <QWidget>

namespace {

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
    FolderExport::FolderChooser choose(const QString &folder)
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

    FolderExport::exportCsvFolder(&window, choose(target));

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
    FolderExport::exportCsvFolder(&window, choose(target));
    const QString firstFile = QDir(QStringLiteral("csv")).entryList(QDir::Files, QDir::Unsorted).first();
    EXPECT_EQ(answerer.boxes(),
              (QVector<AnsweredBox>{{QMessageBox::Warning, QStringLiteral("错误"), QStringLiteral("文件复制失败: ") + firstFile},
                                    EXPORT_FAILED}));
}

TEST_F(FolderExportTest, ProgressCountsFilesAcrossSubfolders)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    const int total = FolderExport::countFilesRecursively(QDir(QStringLiteral("csv")));
    ASSERT_EQ(total, 5);

    QProgressDialog dialog(QStringLiteral("正在导出文件..."), QStringLiteral("取消"), 0, total, &window);
    int copied = 0;
    EXPECT_TRUE(FolderExport::copyRecursively(QDir(QStringLiteral("csv")), QDir(QStringLiteral("target")), dialog,
                                              copied, total));
    EXPECT_EQ(copied, 5);
    EXPECT_TRUE(dialog.labelText().startsWith(QStringLiteral("正在复制文件: "))) << dialog.labelText().toStdString();
    EXPECT_TRUE(dialog.labelText().endsWith(QStringLiteral(".csv (5/5)"))) << dialog.labelText().toStdString();
    EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("target"))), 5);
    EXPECT_TRUE(answerer.boxes().isEmpty());
}

TEST_F(FolderExportTest, CountSkipsHiddenFilesAndSymlinkLoops)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    ASSERT_TRUE(writeFile(QStringLiteral("csv/.hidden.csv"), "hidden"));
    ASSERT_TRUE(QFile::link(workPath(QStringLiteral("csv")), QStringLiteral("csv/angles/loop")));

    EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("csv"))), 5);
    EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("no-such-folder"))), 0);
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
        FolderExport::exportCsvFolder(&window, choose(workPath(QStringLiteral("target"))));
        EXPECT_EQ(answerer.boxes(), QVector<AnsweredBox>{NOTHING_TO_EXPORT});
        EXPECT_TRUE(QDir(QStringLiteral("target")).isEmpty());
    }
}

TEST_F(FolderExportTest, CancelledChoiceDoesNothing)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    FolderExport::exportCsvFolder(&window, choose(QString()));
    EXPECT_EQ(chooserCalls.size(), 1);
    EXPECT_TRUE(answerer.boxes().isEmpty());
    EXPECT_TRUE(QDir(QStringLiteral("target")).isEmpty());
}

TEST_F(FolderExportTest, OperatorCancelStopsAtTheNextFile)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    answerer.setProgressCancelAt(2);

    FolderExport::exportCsvFolder(&window, choose(workPath(QStringLiteral("target"))));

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
        FolderExport::exportCsvFolder(&window, choose(workPath(QString::fromLatin1(target))));
        EXPECT_EQ(answerer.boxes(), QVector<AnsweredBox>{EXPORT_FAILED});
        EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("csv"))), 5);
    }
}

TEST_F(FolderExportTest, StandardFolderChooserIsAnsweredLikeAnOperator)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());

    answerer.setFolderChoice(QString());
    FolderExport::exportCsvFolder(&window);
    EXPECT_TRUE(answerer.boxes().isEmpty());

    answerer.setFolderChoice(workPath(QStringLiteral("target")));
    FolderExport::exportCsvFolder(&window);
    EXPECT_EQ(answerer.fileDialogTitles(),
              (QStringList{QStringLiteral("选择导出数据的存储目录"), QStringLiteral("选择导出数据的存储目录")}));
    EXPECT_EQ(answerer.boxes(), QVector<AnsweredBox>{exportDone(5)});
    EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("target"))), 5);
}

} // namespace
