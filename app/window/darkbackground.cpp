#include "darkbackground.h"

#include "devicemanager.h"

#include <QDebug>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressDialog>

namespace oradel::window {

DarkBackground::DarkBackground(DeviceManager *manager, QWidget *window)
    : QObject(window), m_manager(manager), m_window(window)
{
}

DarkBackground::~DarkBackground()
{
    wait();
}

void DarkBackground::wait()
{
    if (m_worker.joinable())
        m_worker.join();
}

bool DarkBackground::start(int integrationTime)
{
    if (m_running || !m_manager)
        return false;
    wait(); // the previous worker has reported already; only its thread remains
    m_running = true;
    qDebug() << "开始采集暗背景，积分时间：" << integrationTime;

    m_progress = new QProgressDialog("正在采集暗背景，请保持光路遮挡…", QString(), 0, 0, m_window);
    m_progress->setObjectName("dark_background_progress");
    m_progress->setWindowTitle("暗背景");
    m_progress->setWindowModality(Qt::WindowModal);
    m_progress->setMinimumDuration(0);
    m_progress->setAutoClose(false);
    m_progress->setAutoReset(false);
    m_progress->show();

    DeviceManager *manager = m_manager;
    m_worker = std::thread([this, manager, integrationTime] {
        const QStringList failures = manager->TakeDarkSpectrum(integrationTime);
        QMetaObject::invokeMethod(this, [this, failures] { complete(failures); }, Qt::QueuedConnection);
    });
    return true;
}

void DarkBackground::complete(const QStringList &failures)
{
    wait();
    m_running = false;
    if (m_progress) {
        m_progress->close();
        m_progress->deleteLater();
    }
    if (failures.isEmpty()) {
        m_activeSince = QDateTime::currentDateTime();
        emit stateChanged();
        qDebug() << "暗背景采集完成，已启用暗背景扣除";
        QMessageBox::information(m_window, "提示", "暗背景采集完成，已启用暗背景扣除", QMessageBox::Ok);
    } else {
        qDebug().noquote() << "暗背景采集失败：" << failures.join("; ");
        // The devices that did take theirs would subtract it from their part only.
        clear();
        QMessageBox::warning(m_window, "警告", "暗背景采集失败：\n" + failures.join("\n"), QMessageBox::Ok);
    }
    emit finished(failures);
}

QStringList DarkBackground::clear()
{
    if (m_running || !m_manager)
        return {};
    const QStringList failures = m_manager->ClearDarkSpectrum();
    if (failures.isEmpty())
        qDebug() << "已清除暗背景，暗背景扣除已停用";
    else
        qDebug().noquote() << "清除暗背景失败：" << failures.join("; ");
    // A device that did not take the order is not known to subtract either way; what the record
    // says is what every other device does.
    m_activeSince.reset();
    emit stateChanged();
    return failures;
}

} // namespace oradel::window
