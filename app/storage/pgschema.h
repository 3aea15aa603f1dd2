#pragma once

#include "databaseconfig.h"

#include <QSqlDatabase>
#include <QString>

#include <vector>

namespace oradel::storage {

// The measurement tables as they stand on a PostgreSQL server: the local file's tables with
// equivalent types (BIGINT for INTEGER, DOUBLE PRECISION for REAL, BYTEA for the arrays), ids
// from server sequences so that rigs writing at once never share one, and two tables of the
// server's own that say which rig and which local file each run and spectrum came from.
namespace pgschema {

// How a table's rows belong to the measurements: the run and spectrum tables themselves, or a
// side table whose rows follow one run (measure_id) or one spectrum row (spectrometer_id).
enum class Keyed { Run, Spectrum, RunSide, SpectrumSide };

struct Column
{
    const char *name;
    const char *type; // the server's type
};

struct Table
{
    const char *name;
    Keyed keyed;
    std::vector<Column> columns;
};

// Every table mirrored on the server, runs and spectra first. A table or column added to the
// local file is added here; the server gains it when missing, and the upload copies every
// column both sides have.
const std::vector<Table> &tables();

// Opens the server connection of the given name (the password, if any, from libpq's files);
// false with the server's reason when it cannot be reached or refuses.
bool open(const DatabaseConfig &config, const QString &connectionName, QString *error);

// Creates what is missing (tables, columns, sequences, indexes), under a lock so that rigs
// starting together do not trip over each other's statements.
bool createMissing(QSqlDatabase &db, QString *error);

// The next run id from the server's sequence; -1 with the reason when it fails.
qint64 nextRunId(QSqlDatabase &db, QString *error);
qint64 nextSpectrumId(QSqlDatabase &db, QString *error);

} // namespace pgschema
} // namespace oradel::storage
