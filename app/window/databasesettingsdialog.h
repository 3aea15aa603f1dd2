#pragma once

#include "databaseconfig.h"

#include <QDialog>

class QLineEdit;
class QSpinBox;

namespace oradel::window {

// "数据库设置": the lab's PostgreSQL server (host, port, database, user, rig name), or none
// (empty host: the local file alone). There is no password field: libpq reads it from its own
// password or service file.
class DatabaseSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DatabaseSettingsDialog(const oradel::storage::DatabaseConfig &config, QWidget *parent = nullptr);

    oradel::storage::DatabaseConfig config() const;

private:
    QLineEdit *m_host;
    QSpinBox *m_port;
    QLineEdit *m_database;
    QLineEdit *m_user;
    QLineEdit *m_rig;
    QString m_service; // kept as it was: the dialog does not edit it
};

} // namespace oradel::window
