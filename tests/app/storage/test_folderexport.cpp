#include "folderexport.h"
#include "recording_progress.h"
#include "storage_fixture.h"

#include <QFileInfo>

using namespace oradel::storage;

namespace {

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
        for (const char *name : FILES)
            ASSERT_TRUE(writeFile(QStringLiteral("csv/") + QLatin1String(name), QByteArray("content of ") + name));
    }

    FolderExport::Outcome copyInto(const QString &target, RecordingProgress &progress, int &copied,
                                   QString *failedFile = nullptr)
    {
        return FolderExport::copyRecursively(QDir(QStringLiteral("csv")), QDir(target), progress, copied, failedFile);
    }

    static constexpr const char *FILES[] = {"20240315_142530.csv", "20240315_142531.csv", "angles/a.csv",
                                            "angles/b.csv", "angles/c.csv"};
};

TEST_F(FolderExportTest, CopiesEveryFileAcrossSubfoldersAndTellsEachOne)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    ASSERT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("csv"))), 5);

    RecordingProgress progress;
    int copied = 0;
    EXPECT_EQ(copyInto(QStringLiteral("target"), progress, copied), FolderExport::Outcome::Done);
    EXPECT_EQ(copied, 5);
    EXPECT_EQ(progress.values, (std::vector<int>{1, 2, 3, 4, 5}));
    QStringList told = progress.texts;
    told.sort();
    EXPECT_EQ(told, (QStringList{QStringLiteral("20240315_142530.csv"), QStringLiteral("20240315_142531.csv"),
                                 QStringLiteral("a.csv"), QStringLiteral("b.csv"), QStringLiteral("c.csv")}));
    EXPECT_EQ(progress.cancelQuestions, 5) << "asked before each file";
    for (const char *name : FILES)
        EXPECT_EQ(readAll(QStringLiteral("target/") + name), readAll(QStringLiteral("csv/") + name)) << name;
}

TEST_F(FolderExportTest, ACancelOrAFailedCopyStopsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    struct Case
    {
        const char *name;
        int cancelAt;
        bool targetHoldsTheFilesAlready;
        FolderExport::Outcome outcome;
        int copied;
    };
    const Case cases[] = {
        {"cancelled after the second file", 2, false, FolderExport::Outcome::Cancelled, 2},
        {"cancelled before the first file", 0, false, FolderExport::Outcome::Cancelled, 0},
        {"an existing file is not overwritten", -1, true, FolderExport::Outcome::CopyFailed, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = workPath(QStringLiteral("target_") + QString::number(&c - cases));
        ASSERT_TRUE(QDir().mkpath(target));
        if (c.targetHoldsTheFilesAlready) {
            RecordingProgress first;
            int copied = 0;
            ASSERT_EQ(copyInto(target, first, copied), FolderExport::Outcome::Done);
        }
        RecordingProgress progress(c.cancelAt);
        if (c.cancelAt == 0)
            progress.setValue(0);
        int copied = 0;
        QString failedFile;
        EXPECT_EQ(copyInto(target, progress, copied, &failedFile), c.outcome);
        EXPECT_EQ(copied, c.copied);
        if (c.outcome == FolderExport::Outcome::CopyFailed) {
            EXPECT_EQ(failedFile, QDir(QStringLiteral("csv")).entryList(QDir::Files, QDir::Unsorted).first());
        } else {
            EXPECT_EQ(FolderExport::countFilesRecursively(QDir(target)), c.copied);
        }
    }
}

TEST_F(FolderExportTest, CountSkipsHiddenFilesAndSymlinkLoops)
{
    ASSERT_NO_FATAL_FAILURE(makeCsvTree());
    ASSERT_TRUE(writeFile(QStringLiteral("csv/.hidden.csv"), "hidden"));
    ASSERT_TRUE(QFile::link(workPath(QStringLiteral("csv")), QStringLiteral("csv/angles/loop")));

    EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("csv"))), 5);
    EXPECT_EQ(FolderExport::countFilesRecursively(QDir(QStringLiteral("no-such-folder"))), 0);
}

} // namespace
