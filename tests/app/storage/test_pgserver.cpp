// The measurement tables on a PostgreSQL server: a throw-away cluster of the test's own, the
// local SQLite file written by the real stores, and the upload between them.

#include "plasmastore.h"
#include "server_fixture.h"
#include "sqliteutil.h"
#include "syncqueue.h"

#include <QSet>
#include <QSqlDatabase>

#include <gmock/gmock.h>

#include <thread>

using namespace oradel::storage;

namespace {

// Fills a local SQLite file through the measurement stores, lets SyncQueue copy it to a PostgreSQL
// server, and checks both sides with plain SQL. The upload tests share one path: runs and spectra
// are written locally, uploadPending sends what is still missing, and the Outcome is held against
// the rows found on the server. Local and server ids are separate numberings, linked by
// serverRunId and the run_source table. The remaining cases cover ids taken concurrently, a
// refused acquisition, a stopped server and values stored late. plasmaResult gives a fixed
// analysis in which just the temperature varies, so a replaced row can be told from the one before
// it.
oradel::analysis::PlasmaAnalysis::Result plasmaResult(double temperatureK)
{
    oradel::analysis::PlasmaAnalysis::Result result;
    result.temperatureK = temperatureK;
    result.temperatureErrorK = 100.0;
    result.temperatureLineCount = 7;
    result.electronDensityCm3 = 1e17;
    result.composition = {{QStringLiteral("Al"), 0.75, 5, 0.05, 0}, {QStringLiteral("Mg"), 0.25, 2, 0.04, 1}};
    return result;
}

// Follows one run from the local stores to the server, table by table. Expectations go through the
// server's run id, since the local id survives there only as local_measure_id in run_source.
TEST_F(ServerTest, AnUploadedRunHasEveryRowOnTheServerWithServerIdsAndItsRig)
{
    RunRecord runRecord;
    // The Chinese text and the full-width brackets further down have to pass through both
    // databases unchanged, so an encoding slip on either side shows up as a failed comparison.
    runRecord.sample = QStringLiteral("铝合金 7075");
    runRecord.note = QStringLiteral("second polish");
    runRecord.spectrometers = {{QStringLiteral("S1"), QStringLiteral("已校准")},
                               {QStringLiteral("S2"), QStringLiteral("未校准（no file）")}};
    qint64 run = -1;
    // The 3, 53 and 1.0 given here come back below as collections_count, integration_time and
    // rotation_angle of the server's measure row.
    ASSERT_TRUE(MeasurementStore::saveBasicData(3, 0, 53, 1.0, 0.0, &run, nullptr, &runRecord));
    std::vector<qint64> spectra;
    for (int i = 1; i <= 3; ++i)
        spectra.push_back(acquire(run, i, 10.0 * i));
    // spectra[1] is the second acquisition, hence measure index 2. The plasma query further down
    // expects to reach index 2 through the server's spectrum id.
    ASSERT_TRUE(PlasmaStore::saveForSpectrum(spectra[1], run, 2, plasmaResult(11500.0)));

    SyncQueue queue(server(QStringLiteral("rig-A")), localFile());
    // Counts runs, not spectra: three spectra are waiting, but they belong to one run.
    EXPECT_EQ(queue.unsyncedRuns(), 1);
    const SyncQueue::Outcome outcome = queue.uploadPending();
    ASSERT_TRUE(outcome.complete) << outcome.error.toStdString();
    EXPECT_EQ(outcome.runsUploaded, 1);
    EXPECT_EQ(outcome.spectraUploaded, 3);
    EXPECT_EQ(queue.unsyncedRuns(), 0);

    const std::optional<qint64> serverRun = queue.serverRunId(run);
    // The optional is dereferenced in the queries that follow, so an absent mapping has to end the
    // test here.
    ASSERT_TRUE(serverRun);
    EXPECT_EQ(serverRows(QStringLiteral("SELECT measure_id, collections_count, integration_time, rotation_angle "
                                        "FROM measure")),
              (QVector<QVariantList>{{*serverRun, 3, 53, 1}}));
    // The rig name belongs to the key, because two rigs with files of their own can both have a
    // local run of the same number.
    EXPECT_EQ(serverRows(QStringLiteral("SELECT rig, local_measure_id FROM run_source WHERE measure_id = %1")
                             .arg(*serverRun)),
              (QVector<QVariantList>{{QStringLiteral("rig-A"), run}}));

    // The arrays arrive byte for byte, the side rows under the server's spectrum ids.
    const QVector<QVariantList> local = inspectRows(QStringLiteral(
        "SELECT measure_index, wavelength, intensity FROM spectrometer ORDER BY spectrometer_id"));
    // Both sides are sorted by their own spectrometer_id and compared by position. That works only
    // while the server gives out its ids in the order of the local ones.
    const QVector<QVariantList> remote = serverRows(QStringLiteral(
        "SELECT measure_index, wavelength, intensity FROM spectrometer ORDER BY spectrometer_id"));
    ASSERT_EQ(remote.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(remote[i][0].toInt(), local[i][0].toInt());
        EXPECT_EQ(remote[i][1].toByteArray(), local[i][1].toByteArray());
        EXPECT_EQ(remote[i][2].toByteArray(), local[i][2].toByteArray());
    }
    // A spectrum counts only if its acquisition and raw spectrum carry the same server id and its
    // angle is half its index, 1.5 for the third. A lost side row would lower the 3, a duplicate
    // would raise it.
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM spectrometer s JOIN acquisition a USING "
                                         "(spectrometer_id) JOIN raw_spectrum r USING (spectrometer_id) WHERE "
                                         "s.measure_id = %1 AND a.measure_id = %1 AND a.angle = s.measure_index * 0.5 "
                                         "AND r.serial = 'S1'")
                              .arg(*serverRun)),
              3);
    // The run ids are compared inside the query, so the true in the expected row says that the
    // plasma row names the same server run as its spectrum.
    EXPECT_EQ(serverRows(QStringLiteral("SELECT p.electron_temperature, p.measure_id = s.measure_id, s.measure_index "
                                        "FROM plasma p JOIN spectrometer s USING (spectrometer_id)")),
              (QVector<QVariantList>{{11500.0, true, 2}}));
    EXPECT_EQ(serverRows(QStringLiteral("SELECT element, mass_fraction, line_count, uncertainty, flags FROM composition "
                                        "ORDER BY element")),
              (QVector<QVariantList>{{QStringLiteral("Al"), 0.75, 5, 0.05, 0}, {QStringLiteral("Mg"), 0.25, 2, 0.04, 1}}));
    EXPECT_EQ(serverRows(QStringLiteral("SELECT measure_id, sample, note FROM run_note")),
              (QVector<QVariantList>{{*serverRun, runRecord.sample, runRecord.note}}));
    EXPECT_EQ(serverRows(QStringLiteral("SELECT measure_id, serial, calibration FROM run_spectrometer ORDER BY serial")),
              (QVector<QVariantList>{{*serverRun, QStringLiteral("S1"), QStringLiteral("已校准")},
                                     {*serverRun, QStringLiteral("S2"), QStringLiteral("未校准（no file）")}}));
}

// Two connections draw 200 run ids each at the same time. No run is inserted in between, so an id
// worked out from the rows present would be handed out again and again.
TEST_F(ServerTest, ConnectionsTakingRunIdsAtOnceGetDistinctIds)
{
    {
        SyncQueue queue(server(), localFile()); // creates the server's tables and sequences
        const SyncQueue::Outcome outcome = queue.uploadPending();
        ASSERT_TRUE(outcome.complete) << outcome.error.toStdString();
    }
    constexpr int PER_CONNECTION = 200;
    // Each thread appends only to its own vector and the main thread reads them after the joins,
    // so no lock is needed.
    std::vector<qint64> taken[2];
    std::thread takers[2];
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop changes it while the first thread may still be
        // starting.
        takers[t] = std::thread([&, t] {
            // Qt allows a database connection to be used only in the thread that created it, so
            // each taker opens one under its own name.
            const QString name = QStringLiteral("taker-%1").arg(t);
            {
                QString error;
                // A failed open leaves this taker's vector empty, and the size check after the
                // joins reports it from the main thread.
                if (!pgschema::open(server(), name, &error))
                    return;
                QSqlDatabase db = QSqlDatabase::database(name, false);
                for (int i = 0; i < PER_CONNECTION; ++i)
                    taken[t].push_back(pgschema::nextRunId(db, nullptr));
                db.close();
            }
            // removeDatabase expects no QSqlDatabase object to refer to the connection any more.
            // The inner block exists to destroy db before this call.
            QSqlDatabase::removeDatabase(name);
        });
    }
    for (std::thread &taker : takers)
        taker.join();
    QSet<qint64> distinct;
    for (const auto &ids : taken) {
        ASSERT_EQ(ids.size(), std::size_t(PER_CONNECTION));
        for (const qint64 id : ids) {
            EXPECT_GT(id, 0);
            distinct.insert(id);
        }
    }
    // 2 * 200 makes 400. One id handed to both connections would leave 399 in the set.
    EXPECT_EQ(distinct.size(), 2 * PER_CONNECTION);
}

// Four local files with 3 runs of 4 acquisitions each are uploaded in parallel: 12 runs and 48
// spectra must arrive. The local writing goes rig by rig, as the stores work on the one default
// connection.
TEST_F(ServerTest, FourRigsUploadingAtOnceLoseNothingAndShareNoId)
{
    constexpr int RIGS = 4, RUNS = 3, ACQUISITIONS = 4;
    QStringList files;
    for (int rig = 0; rig < RIGS; ++rig) {
        const QString file = workPath(QStringLiteral("rig%1/SQL/1208_02_duvadar.db").arg(rig));
        files.append(file);
        ASSERT_TRUE(SqliteUtil::createConnection(file));
        for (int r = 0; r < RUNS; ++r) {
            const qint64 run = startLocalRun();
            // The level encodes where a spectrum came from: rig 2, r 1, a 3 gives 2013. The part
            // below the thousands reaches 24 at most, so it cannot spill into the rig's digit.
            for (int a = 1; a <= ACQUISITIONS; ++a)
                acquire(run, a, 1000.0 * rig + 10.0 * r + a);
        }
        // Closes the default connection to this rig's file before the next file takes its place
        // and before an uploader works on this one.
        QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    }
    SyncQueue::Outcome outcomes[RIGS];
    std::vector<std::thread> uploaders;
    for (int rig = 0; rig < RIGS; ++rig) {
        // rig is copied for the thread, and files is read through at(), which is const and so
        // cannot detach the list that the threads share.
        uploaders.emplace_back([&, rig] {
            SyncQueue queue(server(QStringLiteral("rig-%1").arg(rig)), files.at(rig),
                            QStringLiteral("uploader-%1").arg(rig));
            outcomes[rig] = queue.uploadPending();
        });
    }
    for (std::thread &uploader : uploaders)
        uploader.join();
    for (const SyncQueue::Outcome &outcome : outcomes)
        ASSERT_TRUE(outcome.complete) << outcome.error.toStdString();

    // Distinct ids and plain rows must both come to 12. A shared id would lower the first count, a
    // lost run both.
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(DISTINCT measure_id) FROM measure")), RIGS * RUNS);
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM measure")), RIGS * RUNS);
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(DISTINCT spectrometer_id) FROM spectrometer")),
              RIGS * RUNS * ACQUISITIONS);
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM spectrometer")), RIGS * RUNS * ACQUISITIONS);
    // Each spectrum sits in the run of its own rig: the level encodes the rig.
    EXPECT_EQ(serverRows(QStringLiteral("SELECT r.rig, COUNT(*) FROM spectrometer s JOIN run_source r USING "
                                        "(measure_id) JOIN raw_spectrum w USING (spectrometer_id) GROUP BY r.rig "
                                        "ORDER BY r.rig")),
              (QVector<QVariantList>{{QStringLiteral("rig-0"), RUNS * ACQUISITIONS},
                                     {QStringLiteral("rig-1"), RUNS * ACQUISITIONS},
                                     {QStringLiteral("rig-2"), RUNS * ACQUISITIONS},
                                     {QStringLiteral("rig-3"), RUNS * ACQUISITIONS}}));
    // The counts per rig would also fit if two rigs had swapped their runs, so the intensities are
    // checked against the rig name as well.
    const QVector<QVariantList> levels = serverRows(QStringLiteral(
        "SELECT r.rig, s.intensity FROM spectrometer s JOIN run_source r USING (measure_id)"));
    for (const QVariantList &row : levels) {
        // mid(4) drops the prefix "rig-", leaving 2 for "rig-2". A first value of 2013 divided by
        // 1000 and truncated gives 2 as well.
        const int rig = row[0].toString().mid(4).toInt();
        const double level = MeasurementStore::decodeDoubles(row[1].toByteArray()).at(0);
        EXPECT_EQ(int(level / 1000.0), rig) << level;
    }
}

TEST_F(ServerTest, AnAcquisitionTheServerRefusesHalfwayLeavesNothingThereAndStaysQueued)
{
    {
        // This upload, with no run to send, creates the server's tables, without which the
        // constraint below could not be added.
        SyncQueue queue(server(), localFile());
        const SyncQueue::Outcome outcome = queue.uploadPending();
        ASSERT_TRUE(outcome.complete) << outcome.error.toStdString();
    }
    // The server takes the spectrum row and the record, then refuses the raw spectrum.
    serverExec(QStringLiteral("ALTER TABLE raw_spectrum ADD CONSTRAINT refused CHECK (serial <> 'BROKEN')"));
    const qint64 run = startLocalRun();
    acquire(run, 1, 10.0);
    // Only the second acquisition breaks the constraint, so the upload has one success behind it
    // when the refusal comes.
    acquire(run, 2, 20.0, QStringLiteral("BROKEN"));

    SyncQueue queue(server(), localFile());
    const SyncQueue::Outcome refused = queue.uploadPending();
    // Tells a refusal from an outage: the server answered, yet the upload is not complete.
    EXPECT_TRUE(refused.serverReached);
    EXPECT_FALSE(refused.complete);
    EXPECT_THAT(refused.error.toStdString(), ::testing::HasSubstr("raw_spectrum"));
    // An acquisition goes up as a unit of its own, so the first stays stored when the second one
    // fails.
    EXPECT_EQ(refused.spectraUploaded, 1);
    // A spectrometer or acquisition row left over from the refused acquisition would make a count
    // 2 here.
    for (const char *table : {"spectrometer", "acquisition", "raw_spectrum", "spectrum_source"})
        EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))), 1) << table;
    EXPECT_EQ(queue.unsyncedRuns(), 1);

    serverExec(QStringLiteral("ALTER TABLE raw_spectrum DROP CONSTRAINT refused"));
    // The same queue object tries again after its failure. It sends 1 spectrum, the refused one,
    // and does not repeat the one already there.
    const SyncQueue::Outcome accepted = queue.uploadPending();
    ASSERT_TRUE(accepted.complete) << accepted.error.toStdString();
    EXPECT_EQ(accepted.spectraUploaded, 1);
    for (const char *table : {"spectrometer", "acquisition", "raw_spectrum", "spectrum_source"})
        EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))), 2) << table;
    EXPECT_EQ(queue.unsyncedRuns(), 0);
}

TEST_F(ServerTest, ARunGoesOnLocallyWhileTheServerIsDownAndArrivesOnceWhenItIsBack)
{
    // One queue lives through the stop and the restart, so it has to find its way back to the
    // server by itself.
    SyncQueue queue(server(), localFile());
    const qint64 run = startLocalRun(5);
    acquire(run, 1, 10.0);
    acquire(run, 2, 20.0);
    ASSERT_TRUE(queue.uploadPending().complete);

    QString error;
    // "immediate" is PostgreSQL's shutdown mode that drops its sessions without a clean shutdown,
    // so the restart includes crash recovery.
    ASSERT_TRUE(m_cluster.stop("immediate", &error)) << error.toStdString();
    // A positive id for acquisitions 3 to 5 shows that local storing does not depend on the
    // server.
    for (int i = 3; i <= 5; ++i)
        EXPECT_GT(acquire(run, i, 10.0 * i), 0);
    const SyncQueue::Outcome down = queue.uploadPending();
    EXPECT_FALSE(down.complete);
    EXPECT_FALSE(down.error.isEmpty());
    // Two of the five spectra are on the server by now. A run that is only partly uploaded still
    // counts as unsynced.
    EXPECT_EQ(queue.unsyncedRuns(), 1);
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*) FROM spectrometer")).first().first().toInt(), 5);

    ASSERT_TRUE(m_cluster.start(&error)) << error.toStdString();
    const SyncQueue::Outcome back = queue.uploadPending();
    ASSERT_TRUE(back.complete) << back.error.toStdString();
    EXPECT_EQ(back.spectraUploaded, 3);
    EXPECT_EQ(queue.unsyncedRuns(), 0);

    // The same statement runs on both databases. Sorting by measure_index is unambiguous because
    // the one run has the indexes 1 to 5 once each.
    const QString everyIntensity = QStringLiteral("SELECT intensity FROM spectrometer ORDER BY measure_index");
    QVector<QByteArray> local;
    for (const QVariantList &row : inspectRows(everyIntensity))
        local.append(row[0].toByteArray());
    const auto serverIntensities = [&] {
        QVector<QByteArray> bytes;
        for (const QVariantList &row : serverRows(everyIntensity))
            bytes.append(row[0].toByteArray());
        return bytes;
    };
    EXPECT_EQ(serverIntensities(), local);

    // Repeated: nothing to do.
    const SyncQueue::Outcome again = queue.uploadPending();
    EXPECT_TRUE(again.complete);
    EXPECT_EQ(again.runsUploaded + again.spectraUploaded, 0);

    // Cut off after the server's commits, before the local mapping was written (a crash): a
    // new upload finds what the server holds and stores nothing twice.
    const qint64 serverRun = queue.serverRunId(run).value_or(-1);
    // Emptying the three sync tables takes away what the local file knows about the upload, while
    // the measurement rows stay as they are.
    inspectExec(QStringLiteral("DELETE FROM sync_run"));
    inspectExec(QStringLiteral("DELETE FROM sync_spectrum"));
    inspectExec(QStringLiteral("DELETE FROM sync_mark"));
    SyncQueue restarted(server(), localFile(), QStringLiteral("restarted"));
    EXPECT_EQ(restarted.unsyncedRuns(), 1);
    ASSERT_TRUE(restarted.uploadPending().complete);
    // Getting the same id back means the run was recognised on the server. The counts of 1 and 5
    // below rule out a second copy.
    EXPECT_EQ(restarted.serverRunId(run), serverRun);
    EXPECT_EQ(serverIntensities(), local);
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM measure")), 1);
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM acquisition")), 5);
    EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM raw_spectrum")), 5);
}

// A spectrum that is already uploaded has to be looked at again when its analysis arrives or
// changes, without being sent twice itself.
TEST_F(ServerTest, ValuesStoredAfterTheirSpectrumWentUpReplaceTheServersRows)
{
    SyncQueue queue(server(), localFile());
    const qint64 run = startLocalRun();
    const qint64 first = acquire(run, 1, 10.0);
    ASSERT_TRUE(queue.uploadPending().complete);

    // The analysis finishes after the upload, then runs again with another answer.
    for (const double temperature : {11000.0, 12000.0}) {
        // In the first pass the server has no plasma row yet, in the second it has one to replace.
        // Appending would leave both 11000 and 12000 there.
        ASSERT_TRUE(PlasmaStore::saveForSpectrum(first, run, 1, plasmaResult(temperature)));
        const SyncQueue::Outcome outcome = queue.uploadPending();
        ASSERT_TRUE(outcome.complete) << outcome.error.toStdString();
        EXPECT_EQ(serverRows(QStringLiteral("SELECT electron_temperature FROM plasma")),
                  (QVector<QVariantList>{{temperature}}));
        // The two rows are Al and Mg. Adding instead of replacing would make 4 in the second pass.
        EXPECT_EQ(serverCount(QStringLiteral("SELECT COUNT(*) FROM composition")), 2);
    }
}

} // namespace
