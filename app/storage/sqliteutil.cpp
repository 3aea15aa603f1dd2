#include "sqliteutil.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>

QString SqliteUtil::m_strDatabase = QStringLiteral("SQL/1208_02_duvadar.db");
QSqlDatabase SqliteUtil::m_db;

namespace {

// INTEGER columns give measure_id numeric affinity, so a run id bound as text still matches.
// No primary keys: a failed MAX query hands out repeated ids, and those rows must still be kept.
const char *const MEASUREMENT_SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS measure (measure_id INTEGER, collections_count INTEGER, "
    "delay_time INTEGER, integration_time INTEGER, rotation_angle INTEGER, current_angle INTEGER)",
    "CREATE TABLE IF NOT EXISTS spectrometer (spectrometer_id INTEGER, measure_id INTEGER, "
    "measure_index INTEGER, wavelength BLOB, intensity BLOB)",
    // Every acquisition asks for MAX(spectrometer_id) and every CSV file reads one run back;
    // without these both scan a table that only grows.
    "CREATE INDEX IF NOT EXISTS spectrometer_spectrometer_id ON spectrometer (spectrometer_id)",
    "CREATE INDEX IF NOT EXISTS spectrometer_measure_id ON spectrometer (measure_id)",
    "CREATE INDEX IF NOT EXISTS measure_measure_id ON measure (measure_id)",
};

bool prepareAndExecute(QSqlQuery &query, const QString &sql, const QList<QVariant> &params,
                       bool forwardOnly)
{
    // A failed prepare keeps its own error text; executing after it would replace that text.
    if (query.prepare(sql)) {
        if (forwardOnly)
            query.setForwardOnly(true);
        for (int i = 0; i < params.size(); ++i)
            query.bindValue(i, params.at(i), QSql::In);
        if (query.exec())
            return true;
    }
    qDebug() << "查询执行失败！" << query.lastError().text() << "SQL：" << sql;
    return false;
}

} // namespace

bool SqliteUtil::createConnection(const QString &databaseName)
{
    const QString connectionName = QLatin1String(QSqlDatabase::defaultConnection);
    if (QSqlDatabase::contains(connectionName))
        m_db = QSqlDatabase::database(connectionName, true);
    else
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);

    // SQLite creates a missing file but not its folder; on a fresh machine the first run
    // would otherwise be lost.
    QDir().mkpath(QFileInfo(databaseName).path());

    m_db.setDatabaseName(databaseName);
    const bool opened = m_db.open();
    if (opened) {
        qDebug() << "数据库连接成功：" << databaseName;
        createMissingTables();
    } else {
        qDebug() << "打开数据库失败！" << m_db.lastError().text();
    }
    return opened;
}

void SqliteUtil::createMissingTables()
{
    for (const char *statement : MEASUREMENT_SCHEMA) {
        QSqlQuery query(m_db);
        prepareAndExecute(query, QString::fromUtf8(statement), {}, false);
    }
}

bool SqliteUtil::Execute(const QString &sql, QList<QVariant> params)
{
    if (!m_db.isOpen() && !createConnection(m_strDatabase)) {
        qDebug() << "在Execute中创建数据库连接失败！" << m_db.lastError().text();
        return false;
    }
    QSqlQuery query(m_db);
    return prepareAndExecute(query, sql, params, false);
}

int SqliteUtil::ExecuteInt(const QString &sql)
{
    if (!m_db.isOpen() && !createConnection(m_strDatabase)) {
        qDebug() << "在ExecuteInt中创建数据库连接失败！" << m_db.lastError().text();
        return -1;
    }
    QSqlQuery query(m_db);
    if (!prepareAndExecute(query, sql, {}, false))
        return -1;
    if (!query.next()) {
        qDebug() << "查询执行失败！未找到记录！" << sql;
        return -1;
    }
    return query.value(0).toInt();
}

QSqlQuery SqliteUtil::ExecuteSqlQuery(const QString &sql, QList<QVariant> params)
{
    if (!m_db.isOpen() && !createConnection(m_strDatabase)) {
        qDebug() << "在ExecuteSqlQuery中创建数据库连接失败！" << m_db.lastError().text();
        return QSqlQuery(QString(), QSqlDatabase());
    }
    QSqlQuery query(m_db);
    prepareAndExecute(query, sql, params, true);
    return query;
}
