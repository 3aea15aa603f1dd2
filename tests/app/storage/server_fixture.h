#pragma once

// Shared set-up of the server tests: the storage tests' temporary working directory and log
// capture, a throw-away PostgreSQL cluster of the test's own with an empty database, and a
// connection of the test's own to it for preparing and inspecting the server.

#include "pg_cluster.h"
#include "pgschema.h"
#include "storage_fixture.h"

#include <QSqlDatabase>
#include <QStringList>

inline constexpr const char *DATABASE_NAME = "lab";

class ServerTest : public StorageTest
{
public:
    using AcquisitionRecord = oradel::storage::AcquisitionRecord;
    using DatabaseConfig = oradel::storage::DatabaseConfig;

    void SetUp() override
    {
        StorageTest::SetUp();
        const QString missing = PgCluster::missingPrerequisite();
        if (!missing.isEmpty()) {
            if (PgCluster::required())
                FAIL() << missing.toStdString();
            GTEST_SKIP() << missing.toStdString();
        }
        QString error;
        ASSERT_TRUE(m_cluster.start(&error)) << error.toStdString();
        ASSERT_TRUE(m_cluster.createDatabase(QLatin1String(DATABASE_NAME), &error)) << error.toStdString();
    }

    void TearDown() override
    {
        for (const QString &name : {QStringLiteral("check")}) {
            if (QSqlDatabase::contains(name)) {
                QSqlDatabase::database(name, false).close();
                QSqlDatabase::removeDatabase(name);
            }
        }
        StorageTest::TearDown();
    }

    DatabaseConfig server(const QString &rig = QStringLiteral("rig-A")) const
    {
        return m_cluster.config(QLatin1String(DATABASE_NAME), rig);
    }

    QString localFile() const { return QDir::current().filePath(QLatin1String(DATABASE)); }

    // A connection of the test's own to the server, for preparing and inspecting it.
    QSqlDatabase checkDb()
    {
        QString error;
        EXPECT_TRUE(oradel::storage::pgschema::open(server(), QStringLiteral("check"), &error)) << error.toStdString();
        return QSqlDatabase::database(QStringLiteral("check"), false);
    }

    QVector<QVariantList> serverRows(const QString &sql)
    {
        QVector<QVariantList> rows;
        QSqlQuery query(checkDb());
        EXPECT_TRUE(query.exec(sql)) << query.lastError().text().toStdString() << " in " << sql.toStdString();
        while (query.next()) {
            QVariantList row;
            for (int i = 0; i < query.record().count(); ++i)
                row.append(query.value(i));
            rows.append(row);
        }
        return rows;
    }

    qlonglong serverCount(const QString &sql)
    {
        const QVector<QVariantList> rows = serverRows(sql);
        return rows.isEmpty() ? -1 : rows.first().first().toLongLong();
    }

    // For polling while an upload may not have created the tables yet: -1 until it can count.
    qlonglong pollCount(const QString &sql)
    {
        QSqlQuery query(checkDb());
        return query.exec(sql) && query.next() ? query.value(0).toLongLong() : -1;
    }

    void serverExec(const QString &sql)
    {
        QSqlQuery query(checkDb());
        ASSERT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
    }

    // One acquisition as the run stores it: spectrum row, record, raw spectra.
    static qint64 acquire(qint64 runId, int index, double level, const QString &serial = QStringLiteral("S1"))
    {
        AcquisitionRecord record;
        record.angle = 0.5 * index;
        record.position = 100 * index;
        record.startedAt = QDateTime::fromMSecsSinceEpoch(1700000000000 + index * 1000, Qt::UTC);
        record.finishedAt = record.startedAt.addMSecs(250);
        record.integrationTime = 53;
        record.serials = QStringList{serial};
        record.rawSpectra.push_back({serial, {400.0, 400.5, 401.0}, {level, level + 1, level + 2}});
        qint64 spectrumId = -1;
        QString error;
        EXPECT_TRUE(MeasurementStore::saveSpectra(runId, index, {400.0, 400.5, 401.0}, {level, level * 2, level * 3},
                                                  &spectrumId, &error, &record))
            << error.toStdString();
        return spectrumId;
    }

    static qint64 startLocalRun(int collections = 3)
    {
        qint64 id = -1;
        EXPECT_TRUE(MeasurementStore::saveBasicData(collections, 0, 53, 1.0, 0.0, &id));
        return id;
    }

    PgCluster m_cluster;
};

