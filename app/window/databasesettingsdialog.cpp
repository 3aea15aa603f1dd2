/*
 * Lets the operator edit the server settings and returns them as a DatabaseConfig. The constructor
 * fills the fields from the configuration passed in, and config() builds a new one from whatever
 * the fields hold when it is called. Nothing is stored here: the caller checks how the dialog
 * ended and decides what to do with the result.
 */
#include "databasesettingsdialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

using oradel::storage::DatabaseConfig;

namespace oradel::window {

DatabaseSettingsDialog::DatabaseSettingsDialog(const DatabaseConfig &config, QWidget *parent)
    : QDialog(parent)
    , m_host(new QLineEdit(config.host, this))
    , m_port(new QSpinBox(this))
    , m_database(new QLineEdit(config.database, this))
    , m_user(new QLineEdit(config.user, this))
    , m_rig(new QLineEdit(config.rig, this))
    , m_service(config.service)
{
    setWindowTitle(QStringLiteral("数据库设置"));
    m_host->setObjectName(QStringLiteral("le_database_host"));
    m_host->setPlaceholderText(QStringLiteral("留空：只用本地文件"));
    m_port->setObjectName(QStringLiteral("sb_database_port"));
    // Has to precede setValue(): a spin box clamps to its current range, which ends at 99 by
    // default and would turn 5432 into 99.
    m_port->setRange(1, 65535);
    m_port->setValue(config.port);
    m_database->setObjectName(QStringLiteral("le_database_name"));
    m_user->setObjectName(QStringLiteral("le_database_user"));
    m_rig->setObjectName(QStringLiteral("le_database_rig"));

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("服务器"), m_host);
    form->addRow(QStringLiteral("端口"), m_port);
    form->addRow(QStringLiteral("数据库"), m_database);
    form->addRow(QStringLiteral("用户"), m_user);
    form->addRow(QStringLiteral("机台名称"), m_rig);

    auto *note = new QLabel(QStringLiteral("密码不在此保存：由 libpq 的 ~/.pgpass、PGPASSFILE 或 pg_service.conf 提供。\n"
                                           "每个测量先存入本地文件，再上传到服务器。"),
                            this);
    note->setWordWrap(true);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note);
    // The fields stay editable while the variable is set, so the note explains why values saved
    // here may seem to have no effect.
    if (qEnvironmentVariableIsSet(DatabaseConfig::URL_VARIABLE)) {
        auto *overridden = new QLabel(
            QStringLiteral("%1 已设置，优先于此处的设置。").arg(QLatin1String(DatabaseConfig::URL_VARIABLE)), this);
        overridden->setObjectName(QStringLiteral("la_database_url_override"));
        overridden->setStyleSheet(QStringLiteral("color: #c04000;"));
        layout->addWidget(overridden);
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

DatabaseConfig DatabaseSettingsDialog::config() const
{
    DatabaseConfig config;
    // Trimmed, so a host made of blanks comes out empty and means the local file alone.
    config.host = m_host->text().trimmed();
    config.port = m_port->value();
    config.database = m_database->text().trimmed();
    config.user = m_user->text().trimmed();
    config.rig = m_rig->text().trimmed();
    // Passed through from the constructor, so the result carries the same service as the
    // configuration the dialog was opened with.
    config.service = m_service;
    return config;
}

} // namespace oradel::window
