/*
 * Connects to the lab's PostgreSQL server, brings its schema up to what this program needs and
 * hands out ids there. tables() is the single description of the measurement tables, from which
 * createMissing builds its statements. The order is open, then createMissing, then nextRunId and
 * nextSpectrumId, because the sequences those two read are made by createMissing. Failures come
 * back as a return value, with the text in error when the caller passed one.
 */
#include "pgschema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

namespace oradel::storage::pgschema {

namespace {

// Any constant: the advisory lock that serialises schema creation between rigs.
constexpr qint64 SCHEMA_LOCK = 0x4f7264656c4c4942;

// Copies the error text at once, so the caller can roll back afterwards without losing it.
bool run(QSqlDatabase &db, const QString &sql, QString *error)
{
    QSqlQuery query(db);
    if (query.exec(sql))
        return true;
    if (error)
        *error = query.lastError().text();
    return false;
}

// nextval gives concurrent sessions different values and is not undone by a rollback, so ids may
// have gaps. These sequences count up from 1, which leaves -1 free to mean failure. The name is
// pasted into the SQL text, so pass only fixed names.
qint64 nextValue(QSqlDatabase &db, const char *sequence, QString *error)
{
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("SELECT nextval('%1')").arg(QLatin1String(sequence))) && query.next())
        return query.value(0).toLongLong();
    if (error)
        *error = query.lastError().text();
    return -1;
}

} // namespace

// Built on the first call and kept until the program ends, so references to it stay valid. A
// column added here reaches existing servers through createMissing; a changed type or a removed
// column does not, since nothing there alters or drops what already exists.
const std::vector<Table> &tables()
{
    static const std::vector<Table> all = {
        {"measure", Keyed::Run,
         {{"measure_id", "BIGINT"}, {"collections_count", "BIGINT"}, {"delay_time", "BIGINT"},
          {"integration_time", "BIGINT"}, {"rotation_angle", "BIGINT"}, {"current_angle", "BIGINT"}}},
        {"spectrometer", Keyed::Spectrum,
         {{"spectrometer_id", "BIGINT"}, {"measure_id", "BIGINT"}, {"measure_index", "BIGINT"},
          {"wavelength", "BYTEA"}, {"intensity", "BYTEA"}}},
        {"acquisition", Keyed::SpectrumSide,
         {{"spectrometer_id", "BIGINT"}, {"measure_id", "BIGINT"}, {"angle", "DOUBLE PRECISION"},
          {"position", "BIGINT"}, {"started_at", "TEXT"}, {"finished_at", "TEXT"}, {"integration_time", "BIGINT"},
          {"serials", "TEXT"}, {"saturated_serials", "TEXT"}, {"dark_subtracted", "BIGINT"}}},
        {"run_note", Keyed::RunSide, {{"measure_id", "BIGINT"}, {"sample", "TEXT"}, {"note", "TEXT"}}},
        {"run_spectrometer", Keyed::RunSide,
         {{"measure_id", "BIGINT"}, {"serial", "TEXT"}, {"calibration", "TEXT"}}},
        {"raw_spectrum", Keyed::SpectrumSide,
         {{"spectrometer_id", "BIGINT"}, {"serial", "TEXT"}, {"wavelength", "BYTEA"}, {"intensity", "BYTEA"}}},
        {"plasma", Keyed::SpectrumSide,
         {{"spectrometer_id", "BIGINT"}, {"measure_id", "BIGINT"}, {"measure_index", "BIGINT"},
          {"electron_temperature", "DOUBLE PRECISION"}, {"temperature_error", "DOUBLE PRECISION"},
          {"temperature_lines", "BIGINT"}, {"electron_density", "DOUBLE PRECISION"},
          {"electron_density_error", "DOUBLE PRECISION"}, {"temperature_elements", "TEXT"},
          {"temperature_flags", "BIGINT"}, {"density_flags", "BIGINT"}, {"mcwhirter_met", "BIGINT"}}},
        {"composition", Keyed::SpectrumSide,
         {{"spectrometer_id", "BIGINT"}, {"measure_id", "BIGINT"}, {"measure_index", "BIGINT"},
          {"element", "TEXT"}, {"mass_fraction", "DOUBLE PRECISION"}, {"line_count", "BIGINT"},
          {"uncertainty", "DOUBLE PRECISION"}, {"flags", "BIGINT"}}},
    };
    return all;
}

// Registers the connection under its name once and reuses it later. A closed connection gets the
// settings from config anew before each attempt, but one that is already open is returned as it
// stands, without comparing config.
bool open(const DatabaseConfig &config, const QString &connectionName, QString *error)
{
    // The false keeps Qt from opening the connection during the lookup, before the settings below
    // are applied.
    QSqlDatabase db = QSqlDatabase::contains(connectionName)
                          ? QSqlDatabase::database(connectionName, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    if (!db.isValid()) {
        if (error)
            *error = QStringLiteral("Qt's PostgreSQL driver (QPSQL) is not installed");
        return false;
    }
    if (db.isOpen())
        return true;
    // No password is set here; libpq looks it up itself.
    db.setHostName(config.host);
    db.setPort(config.port);
    db.setDatabaseName(config.database);
    db.setUserName(config.user);
    // A server gone from the network must fail the attempt in seconds, not after the system's
    // TCP time-outs, so that the run's rows wait in the local file instead.
    QStringList options{QStringLiteral("connect_timeout=3"), QStringLiteral("keepalives_idle=10"),
                        QStringLiteral("keepalives_interval=5"), QStringLiteral("keepalives_count=3"),
                        QStringLiteral("application_name=OradelLIBS")};
    if (!config.service.isEmpty())
        options.append(QStringLiteral("service=%1").arg(config.service));
    // Qt expects the options separated by semicolons. Where the system honours the keepalive
    // values, an idle connection to a silent server is given up after about 10 + 3 * 5 = 25
    // seconds.
    db.setConnectOptions(options.join(QLatin1Char(';')));
    if (db.open()) {
        // The schema's "already exists, skipping" notices would reach standard error at every start.
        QSqlQuery(db).exec(QStringLiteral("SET client_min_messages TO warning"));
        return true;
    }
    if (error)
        *error = db.lastError().text();
    return false;
}

// Runs on every kind of server state, from empty to complete, because each statement skips what is
// already there. PostgreSQL can roll back schema changes, so a failure halfway leaves the schema
// as it was.
bool createMissing(QSqlDatabase &db, QString *error)
{
    if (!db.transaction()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    // Must stay the first statement: two sessions running CREATE ... IF NOT EXISTS at once can
    // still collide. The lock belongs to the transaction, so commit or rollback releases it and no
    // unlock is needed.
    QStringList statements{QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(SCHEMA_LOCK)};
    for (const Table &table : tables()) {
        QStringList columns;
        for (const Column &column : table.columns)
            columns.append(QStringLiteral("%1 %2").arg(QLatin1String(column.name), QLatin1String(column.type)));
        statements.append(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)")
                              .arg(QLatin1String(table.name), columns.join(QStringLiteral(", "))));
        // Columns a newer rig brings join an older server's table.
        for (const Column &column : table.columns)
            statements.append(QStringLiteral("ALTER TABLE %1 ADD COLUMN IF NOT EXISTS %2 %3")
                                  .arg(QLatin1String(table.name), QLatin1String(column.name),
                                       QLatin1String(column.type)));
        // Run tables are indexed by run and the others by spectrum: measure gets
        // measure_measure_id, composition gets composition_spectrometer_id. The index is not
        // unique, as side tables may hold several rows per id.
        const char *key = (table.keyed == Keyed::Run || table.keyed == Keyed::RunSide) ? "measure_id" : "spectrometer_id";
        statements.append(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_%2 ON %1 (%2)")
                              .arg(QLatin1String(table.name), QLatin1String(key)));
    }
    // The loop indexed spectrometer by its own id; this index serves finding the spectra of a run.
    statements << QStringLiteral("CREATE INDEX IF NOT EXISTS spectrometer_measure_id ON spectrometer (measure_id)")
               << QStringLiteral("CREATE SEQUENCE IF NOT EXISTS measure_id_seq")
               << QStringLiteral("CREATE SEQUENCE IF NOT EXISTS spectrometer_id_seq")
               // Which rig and which local file (origin) each run and spectrum came from: the
               // unique keys let an upload that is repeated find what it already stored.
               << QStringLiteral("CREATE TABLE IF NOT EXISTS run_source (measure_id BIGINT PRIMARY KEY, rig TEXT, "
                                 "origin TEXT NOT NULL, local_measure_id BIGINT NOT NULL, "
                                 "uploaded_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
                                 "UNIQUE (origin, local_measure_id))")
               << QStringLiteral("CREATE INDEX IF NOT EXISTS run_source_rig ON run_source (rig)")
               << QStringLiteral("CREATE TABLE IF NOT EXISTS spectrum_source (spectrometer_id BIGINT PRIMARY KEY, "
                                 "origin TEXT NOT NULL, local_spectrometer_id BIGINT NOT NULL, "
                                 "UNIQUE (origin, local_spectrometer_id))");
    for (const QString &statement : statements) {
        // After one failed statement PostgreSQL refuses the rest of the transaction, so going on
        // would be pointless.
        if (!run(db, statement, error)) {
            db.rollback();
            return false;
        }
    }
    if (db.commit())
        return true;
    // Read before the rollback, which could replace the connection's last error.
    if (error)
        *error = db.lastError().text();
    db.rollback();
    return false;
}

// The id is taken for good even if the run is never stored. It is independent of the local file's
// id, and run_source has columns to hold both.
qint64 nextRunId(QSqlDatabase &db, QString *error)
{
    return nextValue(db, "measure_id_seq", error);
}

qint64 nextSpectrumId(QSqlDatabase &db, QString *error)
{
    return nextValue(db, "spectrometer_id_seq", error);
}

} // namespace oradel::storage::pgschema
