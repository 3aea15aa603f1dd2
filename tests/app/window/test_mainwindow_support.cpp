#include "test_mainwindow_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>
#include <QMetaType>
#include <QVector>

#include <cstdio>
#include <cstdlib>

QT_BEGIN_NAMESPACE
void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace windowtest {

void registerSpectrumTypes()
{
    // As the program's start-up does: spectra reach the window as queued signals.
    qRegisterMetaType<QVector<float>>("QVector<float>");
}

const QString kSpeedsConfigured = QString::fromUtf8("配置第二步骤成功，目标速度相关指令执行完毕");

void prepareWindowStart(const QByteArray &probeTubePort)
{
    registerSpectrumTypes();
    qputenv("ORADEL_PROBE_TUBE_PORT", probeTubePort);
}

void drawSpectrum(MainWindow &window, const std::vector<double> &wavelengths, const std::vector<double> &intensities)
{
    std::vector<SampleSpectrum> points;
    for (size_t i = 0; i < wavelengths.size(); ++i)
        points.push_back({wavelengths[i], intensities[i]});
    window.DecomposeData(points);
    int minX = 0, maxX = 0, minY = 0, maxY = 0;
    window.getExtremum(minX, maxX, minY, maxY);
    window.draw_spectral_curve(minX, maxX, minY, maxY);
}

void setRunParameters(QWidget &window, int integration, const char *count, const char *step, const char *elevation,
                      const char *depression)
{
    child<QSpinBox>(window, "sb_duration_integral")->setValue(integration);
    child<QLineEdit>(window, "le_collections_number")->setText(count);
    child<QLineEdit>(window, "le_rotation_angle")->setText(QString::fromUtf8(step));
    child<QLineEdit>(window, "le_max_elevation")->setText(QString::fromUtf8(elevation));
    child<QLineEdit>(window, "le_max_angle_depression")->setText(QString::fromUtf8(depression));
}

LogCapture *LogCapture::s_active = nullptr;
std::recursive_mutex LogCapture::s_activeMutex;

LogCapture::LogCapture()
{
    std::lock_guard<std::recursive_mutex> lock(s_activeMutex);
    s_active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    // A driver thread may be inside the handler with this capture: it finishes before the
    // capture goes.
    std::lock_guard<std::recursive_mutex> lock(s_activeMutex);
    qInstallMessageHandler(m_previous);
    s_active = nullptr;
}

void LogCapture::handler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (qEnvironmentVariableIsSet("ORADEL_TEST_ECHO_LOG"))
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    // Recursive: a message logged while a posted action is handed over comes back here.
    std::lock_guard<std::recursive_mutex> active(s_activeMutex);
    if (LogCapture *capture = s_active) {
        std::lock_guard<std::mutex> lock(capture->m_mutex);
        capture->m_lines.append(message);
        for (auto it = capture->m_posted.begin(); it != capture->m_posted.end();) {
            if (it->line == message && capture->m_lines.count(message) == it->nth) {
                QMetaObject::invokeMethod(it->context, std::move(it->action), Qt::QueuedConnection);
                it = capture->m_posted.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void LogCapture::postAfter(const QString &line, int nth, QObject *context, std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_posted.push_back({line, nth, context, std::move(action)});
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

int LogCapture::count(const QString &line) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.count(line);
}

int LogCapture::countStartingWith(const QString &prefix) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const QString &l : m_lines)
        n += l.startsWith(prefix) ? 1 : 0;
    return n;
}

int LogCapture::indexOf(const QString &line, int from) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.indexOf(line, from);
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

WorkingDirectory::WorkingDirectory() : m_previous(QDir::currentPath())
{
    QDir::setCurrent(m_dir.path());
}

WorkingDirectory::~WorkingDirectory()
{
    QDir::setCurrent(m_previous);
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    if (condition())
        return true;
    // The loop sleeps between checks, so waiting costs the GUI thread no CPU of its own.
    QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (condition() || deadline.hasExpired())
            loop.quit();
    });
    tick.start(5);
    loop.exec();
    return condition();
}

} // namespace windowtest
