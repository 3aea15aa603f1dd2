#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

// Turns the open database `db` into one whose run rows can be written but whose run ids cannot
// be read: `measure` becomes a view over the rows (one earlier run, id 4) whose every row read
// fails in SQLite itself, with a trigger that takes inserts. False when a statement failed.
inline bool makeRunIdsUnreadable(QSqlDatabase db)
{
    const char *const statements[] = {
        "CREATE TABLE measure_rows (measure_id INTEGER, collections_count INTEGER, delay_time INTEGER, "
        "integration_time INTEGER, rotation_angle INTEGER, current_angle INTEGER)",
        "CREATE INDEX measure_measure_id ON measure_rows (measure_id)",
        "INSERT INTO measure_rows VALUES (4, 1, 0, 53, 1, 0)",
        // abs() of the smallest integer overflows: an error at every row read, none at preparing.
        "CREATE VIEW measure AS SELECT * FROM measure_rows WHERE abs(-9223372036854775807 - 1) > 0",
        "CREATE TRIGGER measure_insert INSTEAD OF INSERT ON measure BEGIN INSERT INTO measure_rows VALUES "
        "(NEW.measure_id, NEW.collections_count, NEW.delay_time, NEW.integration_time, NEW.rotation_angle, "
        "NEW.current_angle); END",
    };
    QSqlQuery query(db);
    for (const char *statement : statements) {
        if (!query.exec(QString::fromUtf8(statement)))
            return false;
    }
    return true;
}
