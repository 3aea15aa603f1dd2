#pragma once

// Shared set-up of the storage tests: a temporary working directory (the database and the
// CSV folder are relative to it), a capture of the run log, and a second connection to the
// same SQLite file for preparing and inspecting it independently of the code under test.

#include "measurementstore.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QVector>

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

// Readable QVariant values in assertion failures.
inline void PrintTo(const QVariant &value, std::ostream *os)
{
    *os << value.typeName() << '(' << value.toString().toStdString() << ')';
}

// Collects every Qt log message, formatted as the application's handler formats it.
class LogCapture
{
public:
    LogCapture()
    {
        lines().clear();
        m_previous = qInstallMessageHandler(&LogCapture::record);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    static QStringList &lines()
    {
        static QStringList captured;
        return captured;
    }

    // A copy taken while no thread adds a line (an upload thread logs beside the test).
    static QStringList snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex guard;
        return guard;
    }

    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        const QString line = qFormatLogMessage(type, context, message);
        std::lock_guard<std::mutex> lock(mutex());
        lines().append(line);
    }

    QtMessageHandler m_previous = nullptr;
};

// Each pattern (a full-line regular expression) matches a later line than the previous one.
inline ::testing::AssertionResult logHasInOrder(const QStringList &lines, const QStringList &patterns)
{
    int from = 0;
    for (const QString &pattern : patterns) {
        const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
        int at = from;
        while (at < lines.size() && !re.match(lines.at(at)).hasMatch())
            ++at;
        if (at == lines.size()) {
            return ::testing::AssertionFailure()
                   << "no line matching «" << pattern.toStdString() << "» after line " << from << " of:\n"
                   << lines.join(QLatin1Char('\n')).toStdString();
        }
        from = at + 1;
    }
    return ::testing::AssertionSuccess();
}

// A literal text as a pattern for logHasInOrder.
inline QString literal(const QString &text) { return QRegularExpression::escape(text); }

class StorageTest : public ::testing::Test
{
public:
    using MeasurementStore = oradel::storage::MeasurementStore;

    static constexpr const char *DATABASE = "SQL/1208_02_duvadar.db";
    static constexpr const char *INSPECT = "inspect";

    void SetUp() override
    {
        ASSERT_TRUE(m_workDir.isValid());
        m_previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_workDir.path()));
    }

    void TearDown() override
    {
        // The application's connection stays open for the whole process; close it so that the
        // next test opens the file of its own working directory.
        if (QSqlDatabase::contains(QLatin1String(QSqlDatabase::defaultConnection)))
            QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
        if (QSqlDatabase::contains(QLatin1String(INSPECT))) {
            QSqlDatabase::database(QLatin1String(INSPECT), false).close();
            QSqlDatabase::removeDatabase(QLatin1String(INSPECT));
        }
        QDir::setCurrent(m_previousDir);
    }

    QString workPath(const QString &relative) const { return m_workDir.filePath(relative); }

    static QSqlDatabase inspectDb()
    {
        if (!QSqlDatabase::contains(QLatin1String(INSPECT))) {
            QDir().mkpath(QStringLiteral("SQL"));
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(INSPECT));
            db.setDatabaseName(QDir::current().filePath(QLatin1String(DATABASE)));
        }
        QSqlDatabase db = QSqlDatabase::database(QLatin1String(INSPECT), true);
        EXPECT_TRUE(db.isOpen()) << db.lastError().text().toStdString();
        return db;
    }

    static void closeInspectDb()
    {
        if (QSqlDatabase::contains(QLatin1String(INSPECT)))
            QSqlDatabase::database(QLatin1String(INSPECT), false).close();
    }

    static void inspectExec(const QString &sql, const QVariantList &params = {})
    {
        QSqlQuery query(inspectDb());
        ASSERT_TRUE(query.prepare(sql)) << query.lastError().text().toStdString();
        for (int i = 0; i < params.size(); ++i)
            query.bindValue(i, params.at(i));
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
    }

    static QVector<QVariantList> inspectRows(const QString &sql)
    {
        QVector<QVariantList> rows;
        QSqlQuery query(inspectDb());
        EXPECT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
        while (query.next()) {
            QVariantList row;
            for (int i = 0; i < query.record().count(); ++i)
                row.append(query.value(i));
            rows.append(row);
        }
        return rows;
    }

    // A write version above 2 in the file header makes SQLite treat the database as
    // read-only, whoever runs the test (file modes do not stop root).
    static void markDatabaseReadOnly()
    {
        closeInspectDb();
        QFile file(QString::fromLatin1(DATABASE));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(18));
        ASSERT_EQ(file.write("\x03", 1), 1);
    }

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    QStringList logLines() const { return LogCapture::snapshot(); }

    // A run row, then acquisitions of that run, stored the way the run stores them.
    bool startRun(int collections, int delayTime, int integrationTime, double rotationAngle, double currentAngle)
    {
        return MeasurementStore::saveBasicData(collections, delayTime, integrationTime, rotationAngle, currentAngle,
                                               &m_runId);
    }
    bool store(int measureIndex, const std::vector<double> &wavelengths, const std::vector<double> &intensities)
    {
        return MeasurementStore::saveSpectra(m_runId, measureIndex, wavelengths, intensities, nullptr, nullptr);
    }
    // The run started last by startRun; -1 before the first.
    qint64 m_runId = -1;

    QTemporaryDir m_workDir{QDir::tempPath() + QStringLiteral("/oradel-storage-XXXXXX")};
    QString m_previousDir;
    LogCapture m_log;
};
