/*
 * Exercises the shared SQLite connection behind SqliteUtil: how it opens on first use, what its
 * statement functions return and log on success and failure, and when committed data moves from
 * the write-ahead log into the database file. There is no explicit open call, so a scenario sets
 * up its files or checkpointer first and then runs a statement. Failures are checked twice, by
 * return value and by regular expressions matched against captured log lines. The last part runs
 * one test body over database files that exist but cannot be used normally.
 */
#include "sqliteutil.h"
#include "storage_fixture.h"
#include "walcheckpointer.h"

#include <QFileInfo>
#include <QSignalSpy>

#include <functional>

using namespace oradel::storage;

namespace {

using SqliteUtilTest = StorageTest;

const QString MAX_MEASURE_ID = QStringLiteral("SELECT MAX(measure_id) FROM measure");

// Every statement function with its failure value, so each scenario is checked for all three.
struct StatementCall
{
    // Also inserted into the expected log text of the unopenable-database test, so it has to be
    // spelled exactly as the log names the function.
    const char *member;
    std::function<bool()> returnsFailureValue;
};

std::vector<StatementCall> statementCallsOn(const QString &sql)
{
    // The lambdas capture sql by value because they run after this function has returned, when the
    // caller's reference may be gone.
    return {
        {"Execute", [sql] { return SqliteUtil::Execute(sql, {}) == false; }},
        {"ExecuteInt", [sql] { return SqliteUtil::ExecuteInt(sql) == -1; }},
        {"ExecuteSqlQuery", [sql] { return SqliteUtil::ExecuteSqlQuery(sql, {}).next() == false; }},
    };
}

TEST_F(SqliteUtilTest, FirstUseOnAFreshMachineCreatesFolderFileAndEmptyTables)
{
    ASSERT_FALSE(QFileInfo::exists(QStringLiteral("SQL")));

    EXPECT_EQ(SqliteUtil::ExecuteInt(MAX_MEASURE_ID), 0); // one row holding NULL
    EXPECT_EQ(SqliteUtil::ExecuteInt(QStringLiteral("SELECT MAX(spectrometer_id) FROM spectrometer;")), 0);

    EXPECT_TRUE(QFileInfo(QString::fromLatin1(DATABASE)).isFile());
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("数据库连接成功： \"SQL/1208_02_duvadar.db\""))}));
    EXPECT_EQ(logLines().filter(QStringLiteral("数据库连接成功")).size(), 1) << "connected once, then reused";
    EXPECT_TRUE(logLines().filter(QStringLiteral("查询执行失败")).isEmpty()) << logLines().join('\n').toStdString();
}

TEST_F(SqliteUtilTest, BindsByPositionWithTheValuesOwnTypesAndReadsForwardOnly)
{
    // Byte arrays get an explicit length, so their content does not depend on a terminating zero.
    // The last one is empty but not null, so it should be stored as a zero-length blob; the typeof
    // column read back below tells that apart from NULL.
    ASSERT_TRUE(SqliteUtil::Execute(
        QStringLiteral("INSERT INTO spectrometer (spectrometer_id, measure_id, measure_index, wavelength, "
                       "intensity) VALUES (?, ?, ?, ?, ?)"),
        {7, 3, 2, QByteArray("\x01\x02", 2), QByteArray("", 0)}));

    // The run id arrives as decimal text; the INTEGER column still matches it.
    QSqlQuery query = SqliteUtil::ExecuteSqlQuery(
        QStringLiteral("SELECT spectrometer_id, measure_index, wavelength, intensity, typeof(intensity) "
                       "FROM spectrometer WHERE measure_id = ? "),
        {QStringLiteral("3")});
    EXPECT_TRUE(query.isForwardOnly());
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toInt(), 7);
    EXPECT_EQ(query.value(1).toInt(), 2);
    EXPECT_EQ(query.value(2).toByteArray(), QByteArray("\x01\x02", 2));
    EXPECT_EQ(query.value(4).toString(), QStringLiteral("blob"));
    EXPECT_FALSE(query.next());

    EXPECT_EQ(SqliteUtil::ExecuteInt(QStringLiteral("SELECT MAX(spectrometer_id) FROM spectrometer;")), 7);
}

TEST_F(SqliteUtilTest, FailedStatementsAreLoggedAndGiveTheFailureValue)
{
    struct Case
    {
        const char *name;
        std::function<bool()> returnsFailureValue;
        QString logPattern;
    };
    const QString missingTable = QStringLiteral("INSERT INTO nowhere (a) VALUES (?)");
    const QString noRow = QStringLiteral("SELECT measure_id FROM measure WHERE measure_id = 42");
    const QString insert = QStringLiteral("INSERT INTO measure (measure_id) VALUES (?)");
    const QString badSyntax = QStringLiteral("SELEC 1");
    // Patterns are regular expressions: SQL containing brackets or question marks goes through
    // literal(), while the SQLite message is matched loosely. The lambdas capture by reference,
    // which works because they run while these locals are still alive.
    const std::vector<Case> cases = {
        {"Execute on a missing table", [&] { return !SqliteUtil::Execute(missingTable, {1}); },
         QStringLiteral("查询执行失败！ \".*no such table: nowhere.*\" SQL： \"%1\"").arg(literal(missingTable))},
        {"Execute with too few parameters", [&] { return !SqliteUtil::Execute(insert, {}); },
         QStringLiteral("查询执行失败！ \".+\" SQL： \"%1\"").arg(literal(insert))},
        {"ExecuteInt finding no row", [&] { return SqliteUtil::ExecuteInt(noRow) == -1; },
         literal(QStringLiteral("查询执行失败！未找到记录！ \"%1\"").arg(noRow))},
        {"ExecuteInt with bad syntax", [&] { return SqliteUtil::ExecuteInt(badSyntax) == -1; },
         QStringLiteral("查询执行失败！ \".*syntax error.*\" SQL： \"SELEC 1\"")},
        {"ExecuteSqlQuery with bad syntax", [&] { return !SqliteUtil::ExecuteSqlQuery(badSyntax, {}).next(); },
         QStringLiteral("查询执行失败！ \".*syntax error.*\" SQL： \"SELEC 1\"")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without clearing, a line left by an earlier case could satisfy a later one: both
        // bad-syntax cases expect the same pattern.
        LogCapture::lines().clear();
        EXPECT_TRUE(c.returnsFailureValue());
        EXPECT_TRUE(logHasInOrder(logLines(), {c.logPattern}));
    }
}

TEST_F(SqliteUtilTest, UnopenableDatabaseFailsEveryCallAndEveryCallRetries)
{
    // A plain file where the folder belongs: neither the folder nor the database can be made.
    ASSERT_TRUE(writeFile(QStringLiteral("SQL"), "not a folder"));

    for (const StatementCall &call : statementCallsOn(MAX_MEASURE_ID)) {
        SCOPED_TRACE(call.member);
        LogCapture::lines().clear();
        EXPECT_TRUE(call.returnsFailureValue());
        // Each call has to log two lines in this order: the open error, then the line naming the
        // function that needed the connection. Seeing both for each function shows that the failed
        // open was tried again.
        EXPECT_TRUE(logHasInOrder(logLines(), {QStringLiteral("打开数据库失败！ \".+\""),
                                               QStringLiteral("在%1中创建数据库连接失败！ \".+\"").arg(call.member)}));
    }

    // With the obstacle gone, the next statement has to create the folder and connect, so an
    // earlier failure must not be remembered.
    ASSERT_TRUE(QFile::remove(QStringLiteral("SQL")));
    LogCapture::lines().clear();
    EXPECT_TRUE(SqliteUtil::Execute(QStringLiteral("INSERT INTO measure (measure_id) VALUES (?)"), {5}));
    EXPECT_EQ(SqliteUtil::ExecuteInt(MAX_MEASURE_ID), 5);
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("数据库连接成功： \"SQL/1208_02_duvadar.db\""))}));
}

struct DamagedFile
{
    const char *name;
    // A function rather than ready-made files, because parameter values are built before the test
    // body runs, and the files have to be made inside it.
    void (*prepare)();
    // Expected ExecuteInt result: -1 when even reading fails, the stored maximum when only writing
    // does.
    int maxMeasureId;
};

// GoogleTest finds this overload by argument type and prints the name instead of the struct's raw
// bytes.
void PrintTo(const DamagedFile &f, std::ostream *os) { *os << f.name; }

void writeGarbageDatabase()
{
    QDir().mkpath(QStringLiteral("SQL"));
    QByteArray garbage(8192, '\0');
    // Gives a repeatable pattern starting 7, 138, 13, which does not match the header text of an
    // SQLite file, so the file is rejected as a database.
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    ASSERT_TRUE(StorageTest::writeFile(QString::fromLatin1(StorageTest::DATABASE), garbage));
}

void writeReadOnlyDatabase()
{
    StorageTest::inspectExec(QStringLiteral("CREATE TABLE measure (measure_id INTEGER, collections_count INTEGER, "
                                            "delay_time INTEGER, integration_time INTEGER, rotation_angle INTEGER, "
                                            "current_angle INTEGER)"));
    // The row must go in before the file is made read-only. Its value 4 is what the test later
    // expects to read back.
    StorageTest::inspectExec(QStringLiteral("INSERT INTO measure (measure_id) VALUES (4)"));
    StorageTest::markDatabaseReadOnly();
}

// Each commit adds about 64 pages to the log: a few commits pass SQLite's own threshold.
constexpr int BLOB_BYTES = 256 * 1024;

// Makes one transaction per blob, so count equals the number of commits. Ids restart at 0 on each
// call, so a second call repeats ids already stored. A failed ASSERT only leaves this function,
// hence the ASSERT_NO_FATAL_FAILURE around its callers.
void commitBlobs(int count)
{
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(SqliteUtil::beginTransaction()) << SqliteUtil::lastError().toStdString();
        ASSERT_TRUE(SqliteUtil::Execute(QStringLiteral("INSERT INTO raw_spectrum (spectrometer_id, intensity) VALUES (?, ?)"),
                                        {i, QByteArray(BLOB_BYTES, char('a' + i % 26))}));
        ASSERT_TRUE(SqliteUtil::commitTransaction()) << SqliteUtil::lastError().toStdString();
    }
}

// Measures the main file only. In write-ahead mode commits go to a separate log file first, so
// growth here means that a checkpoint has copied pages over.
qint64 databaseFileSize()
{
    return QFileInfo(QString::fromLatin1(StorageTest::DATABASE)).size();
}

TEST_F(SqliteUtilTest, WithACheckpointerTheLogReachesTheFileOnItsThreadAndOnlyThere)
{
    WalCheckpointer checkpointer;
    QSignalSpy checkpoints(&checkpointer, &WalCheckpointer::checkpointed);
    SqliteUtil::setCheckpointer(&checkpointer);
    // The first statement opens the connection and creates the tables, so the size taken next is a
    // baseline that already includes them.
    ASSERT_EQ(SqliteUtil::ExecuteInt(MAX_MEASURE_ID), 0);
    const qint64 sizeBefore = databaseFileSize();

    // Far past SQLite's own threshold, yet the committing connection copies nothing.
    ASSERT_NO_FATAL_FAILURE(commitBlobs(WalCheckpointer::COMMITS_PER_CHECKPOINT - 1));
    EXPECT_EQ(databaseFileSize(), sizeBefore);
    EXPECT_EQ(checkpoints.count(), 0);

    ASSERT_NO_FATAL_FAILURE(commitBlobs(1));
    // wait() only notices signals that arrive after it starts, so a checkpoint that has already
    // finished is looked for first.
    ASSERT_TRUE(checkpoints.count() > 0 || checkpoints.wait(10000));
    // Each blob fills 64 pages of 4096 bytes, and table and index pages come on top, so the
    // reported number must be strictly larger than 64 per commit.
    EXPECT_GT(checkpoints.at(0).at(0).toInt(), WalCheckpointer::COMMITS_PER_CHECKPOINT * BLOB_BYTES / 4096);
    EXPECT_GT(databaseFileSize(), sizeBefore + qint64(WalCheckpointer::COMMITS_PER_CHECKPOINT) * BLOB_BYTES);
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*) FROM raw_spectrum")),
              (QVector<QVariantList>{{WalCheckpointer::COMMITS_PER_CHECKPOINT}}));

    // Detached while the local checkpointer still exists, so that SqliteUtil does not keep a
    // pointer to a destroyed object.
    SqliteUtil::setCheckpointer(nullptr);
}

TEST_F(SqliteUtilTest, WithoutTheCheckpointerTheConnectionCheckpointsByItselfAgain)
{
    {
        // The connection is opened with the checkpointer attached and outlives this block, so the
        // test covers switching an open connection back, not just opening one without a
        // checkpointer.
        WalCheckpointer checkpointer;
        SqliteUtil::setCheckpointer(&checkpointer);
        ASSERT_EQ(SqliteUtil::ExecuteInt(MAX_MEASURE_ID), 0);
        SqliteUtil::setCheckpointer(nullptr);
    }
    const qint64 sizeBefore = databaseFileSize();
    ASSERT_NO_FATAL_FAILURE(commitBlobs(20)); // about 1300 pages
    // SQLite's default threshold is 1000 pages, reached after about 16 commits of 64 pages. Asking
    // for growth of only 10 blobs leaves room for commits still waiting in the log.
    EXPECT_GT(databaseFileSize(), sizeBefore + 10 * BLOB_BYTES);
}

// WithParamInterface adds only GetParam(), since StorageTest already brings the GoogleTest base
// class.
class DamagedDatabaseTest : public StorageTest, public ::testing::WithParamInterface<DamagedFile>
{
};

TEST_P(DamagedDatabaseTest, StatementsFailWithLoggedFailureValues)
{
    ASSERT_NO_FATAL_FAILURE(GetParam().prepare());

    const QString insert = QStringLiteral("INSERT INTO measure (measure_id) VALUES (?)");
    EXPECT_FALSE(SqliteUtil::Execute(insert, {9}));
    EXPECT_EQ(SqliteUtil::ExecuteInt(MAX_MEASURE_ID), GetParam().maxMeasureId);
    // Gives no row in both cases, for different reasons: the garbage file cannot be queried, while
    // the read-only one holds just id 4 because the insert of 9 was refused.
    EXPECT_FALSE(SqliteUtil::ExecuteSqlQuery(QStringLiteral("SELECT * FROM measure WHERE measure_id = ? "), {9}).next());
    EXPECT_TRUE(logHasInOrder(logLines(), {QStringLiteral("查询执行失败！ \".+\" SQL： \"%1\"").arg(literal(insert))}));
}

// The name becomes part of the test name, where GoogleTest accepts no spaces and requires
// uniqueness.
INSTANTIATE_TEST_SUITE_P(Files, DamagedDatabaseTest,
                         ::testing::Values(DamagedFile{"Garbage", writeGarbageDatabase, -1},
                                           DamagedFile{"ReadOnly", writeReadOnlyDatabase, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
