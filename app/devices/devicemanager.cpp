#include "devicemanager.h"

#include "stelvoprotocol.h"
#include "usbhotplug.h"

#include <QDebug>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <locale>
#include <memory>
#include <stdexcept>
#include <system_error>

using namespace oradel::devices;

std::vector<Spectrometer *> DeviceManager::m_pDeviceLst;
int DeviceManager::m_nDeviceNum = 0;

namespace {

const std::string CALIBRATION_FOLDER = "wavelength_calibrated_files";

// The serial number comes from the device: it may only name a file when it cannot leave the
// calibration folder or be read as anything but a plain name.
bool isPlainFileNamePart(const std::string &text)
{
    if (text.empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A decimal number that fits a float, whatever the user's locale says about decimal points.
bool parseSinglePrecision(const std::string &token, float &value)
{
    const char *begin = token.data();
    const char *end = token.data() + token.size();
    if (begin != end && *begin == '+') {
        ++begin; // the stream accepts an explicit plus sign, from_chars does not
        if (begin != end && *begin == '-')
            return false;
    }
    const std::from_chars_result result = std::from_chars(begin, end, value);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

std::vector<double> widened(const std::vector<float> &values)
{
    return std::vector<double>(values.begin(), values.end());
}

QString text(const std::string &utf8)
{
    return QString::fromStdString(utf8);
}

} // namespace

DeviceManager::DeviceManager(QObject *parent)
    : QObject(parent)
    , m_pProtocol(nullptr)
{
    qDebug() << "激光器串口连接\n";
    m_pDeviceLst.clear();
    m_nDeviceNum = 0;
    m_pProtocol = new StelvoProtocol();
    // Start-up registers it too; without it every queued spectrum would be dropped.
    qRegisterMetaType<QVector<float>>("QVector<float>");
    m_hotplug = new UsbHotplugWatcher(this);
    connect(m_hotplug, &UsbHotplugWatcher::spectrometerPlugged, this, &DeviceManager::spectrometerPlugged,
            Qt::QueuedConnection);
}

DeviceManager::~DeviceManager()
{
    waitForQueuedStarts();
    if (m_commandThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_commandMutex);
            m_commandThreadEnding = true;
        }
        m_commandQueued.notify_all();
        m_commandThread.join();
    }
    DeactivateDeviceLst();
    // The pool's destructor stops and joins the measurement threads that call back into this object.
    delete m_pProtocol;
    m_pProtocol = nullptr;
}

std::vector<Spectrometer *> DeviceManager::DetectDeviceLst()
{
    qDebug() << "检测设备列表，并激活（打开设备）\n";
    qDebug() << "首次检测设备，开始连接...";
    waitForQueuedStarts();

    try {
        m_pProtocol->connectDevice();
    } catch (const std::exception &e) {
        qDebug() << "连接设备失败：" << text(e.what());
    }
    m_nDeviceNum = static_cast<int>(m_pProtocol->getConnectedDeviceCount());
    deleteRecords();
    m_pDeviceLst.reserve(static_cast<size_t>(m_nDeviceNum));
    std::map<std::string, QVector<float>> calibratedTables;
    std::map<std::string, std::string> calibrationStates;

    for (int i = 0; i < m_nDeviceNum; ++i) {
        SpectrometerParameters parameters;
        try {
            parameters = m_pProtocol->getDevice(i)->getParameters();
        } catch (const std::exception &e) {
            qDebug() << "读取设备参数失败，句柄：" << i << text(e.what());
            continue;
        }
        auto record = std::make_unique<Spectrometer>(static_cast<int16_t>(i), parameters.serialNumber);

        record->m_strCalibrationFault = calibrationOf(parameters, record->m_vecWavelength);
        if (record->m_strCalibrationFault.empty()) {
            record->m_bCalibrated = true;
            calibratedTables[parameters.serialNumber] =
                QVector<float>(record->m_vecWavelength.begin(), record->m_vecWavelength.end());
        } else {
            qDebug() << text("波长未校准，光谱仪序列号=" + parameters.serialNumber);
            record->m_vecWavelength = widened(parameters.wavelengths);
        }
        calibrationStates[parameters.serialNumber] = record->calibrationState();

        m_pDeviceLst.push_back(record.release());
        qDebug() << "创建设备：" << text(parameters.serialNumber) << "，句柄：" << i;
    }
    {
        std::lock_guard<std::mutex> lock(m_calibrationMutex);
        m_calibratedTables = std::move(calibratedTables);
        m_calibrationStates = std::move(calibrationStates);
    }

    if (m_nDeviceNum != 0) {
        qDebug() << "设置触发模式";
        try {
            m_pProtocol->setTriggerMode(SOFTWARE);
        } catch (const std::exception &e) {
            // Every acquisition configures the trigger again, so the devices stay usable.
            qDebug() << "设置触发模式失败：" << text(e.what());
        }
    }

    qDebug() << "设备检测完成，总共创建" << m_nDeviceNum << "个设备";
    return m_pDeviceLst;
}

std::vector<float> DeviceManager::readWavelengthCalibratedFile(const std::string &serialNumber)
{
    if (!isPlainFileNamePart(serialNumber))
        throw std::runtime_error("序列号不能用作文件名: " + serialNumber);
    const std::string path = CALIBRATION_FOLDER + "/wavelength_calibrated_" + serialNumber + ".txt";

    std::error_code noFile;
    if (std::filesystem::is_directory(path, noFile))
        throw std::runtime_error("无法读取文件: " + path); // opens on Linux and reads as empty
    std::ifstream file(path);
    if (!file.is_open())
        throw std::runtime_error("无法打开文件: " + path);
    file.imbue(std::locale::classic());

    // Token by token, so that a value beyond single precision is refused even at the end of the file.
    std::vector<float> values;
    std::string token;
    while (file >> token) {
        float value = 0.0f;
        if (!parseSinglePrecision(token, value))
            throw std::runtime_error("文件格式错误: " + path);
        values.push_back(value);
    }
    if (file.bad())
        throw std::runtime_error("无法读取文件: " + path); // a folder under the file's name, an I/O error
    if (!file.eof())
        throw std::runtime_error("文件格式错误: " + path);
    // Only now: a file that fails half-way was never read successfully.
    qDebug() << text("成功读取波长校准文件：" + path);
    return values;
}

std::string DeviceManager::calibrationOf(const SpectrometerParameters &parameters, std::vector<double> &table)
{
    const std::string &serial = parameters.serialNumber;
    std::vector<float> values;
    try {
        values = readWavelengthCalibratedFile(serial);
    } catch (const std::exception &e) {
        const std::string what = e.what();
        if (what.rfind("无法打开文件: ", 0) == 0)
            return "无校准文件"; // the usual case of a device nobody calibrated: nothing more to say
        qDebug() << text("波长校准文件不可用，光谱仪序列号=" + serial + "，原因：" + what);
        if (what.rfind("文件格式错误: ", 0) == 0)
            return "校准文件格式错误";
        if (what.rfind("无法读取文件: ", 0) == 0)
            return "校准文件无法读取";
        return "序列号不能用作文件名";
    }
    if (values.empty())
        return "校准文件中没有数值";
    const std::string fault = calibrationTableFault(values, parameters.wavelengths, parameters.pixelCount);
    if (values.size() != parameters.pixelCount) {
        qDebug() << text("波长校准文件的数值个数与像素数不符，光谱仪序列号=" + serial
                         + "，数值个数=" + std::to_string(values.size())
                         + "，像素数=" + std::to_string(parameters.pixelCount));
    } else if (!fault.empty()) {
        qDebug() << text("波长校准文件不可用，光谱仪序列号=" + serial + "，原因：" + fault);
    }
    if (fault.empty())
        table = widened(values);
    return fault;
}

QString DeviceManager::calibrationState(const std::string &serialNumber) const
{
    std::lock_guard<std::mutex> lock(m_calibrationMutex);
    const auto state = m_calibrationStates.find(serialNumber);
    return state == m_calibrationStates.end() ? QString() : text(state->second);
}

bool DeviceManager::isCalibrated(const std::string &serialNumber) const
{
    std::lock_guard<std::mutex> lock(m_calibrationMutex);
    return m_calibratedTables.count(serialNumber) != 0;
}

void DeviceManager::onDataReceived(std::string deviceIndex, const std::vector<float> &wavelength,
                                   const std::vector<float> &spectrum)
{
    QVector<float> wavelengthList;
    {
        std::lock_guard<std::mutex> lock(m_calibrationMutex);
        const auto calibrated = m_calibratedTables.find(deviceIndex);
        // A spectrum of another length than the table (never from a sound device) keeps the
        // driver's table, so that every intensity still has its wavelength.
        if (calibrated != m_calibratedTables.end() && size_t(calibrated->second.size()) == spectrum.size())
            wavelengthList = calibrated->second;
    }
    if (wavelengthList.isEmpty())
        wavelengthList = QVector<float>(wavelength.begin(), wavelength.end());
    const QVector<float> spectrumList(spectrum.begin(), spectrum.end());
    emit spectrumDataReady(QString::fromStdString(deviceIndex), wavelengthList, spectrumList);
}

void DeviceManager::onDataReceivedBanch(std::string deviceIndex, const std::vector<float> &wavelength,
                                        const std::vector<std::vector<float>> &spectrum)
{
    for (const std::vector<float> &one : spectrum)
        onDataReceived(deviceIndex, wavelength, one);
}

void DeviceManager::onError(std::string deviceIndex, const std::string &error)
{
    qDebug() << "光谱仪出错了" << "deviceIndex=" << text(deviceIndex) << "error is " << text(error);
    emit measurementFailed(text(deviceIndex), text(error));
    if (error == DEVICE_LOST_MESSAGE) {
        // Handed to the manager's thread; dropped when the manager is gone by then.
        const QString serialNumber = text(deviceIndex);
        const QString reason = text(error);
        QMetaObject::invokeMethod(
            this, [this, serialNumber, reason] { emit deviceLost(serialNumber, reason); }, Qt::QueuedConnection);
    }
}

std::vector<Spectrometer *> DeviceManager::redetect()
{
    qDebug() << "重新检测光谱仪";
    StopMeasure();
    DeactivateDeviceLst();
    std::vector<Spectrometer *> records = DetectDeviceLst();
    emit devicesRedetected(static_cast<int>(records.size()));
    return records;
}

int DeviceManager::StartMeasure(int integrationTime, int nrAverages)
{
    waitForQueuedStarts();
    try {
        m_pProtocol->startMeasurement(this, integrationTime, nrAverages, 0, 1);
    } catch (const std::exception &e) {
        qDebug() << "开启测量失败：" << text(e.what());
        return -1;
    }
    return 0;
}

quint64 DeviceManager::StartMeasureQueued(int integrationTime, int nrAverages, int cycles)
{
    const quint64 ticket = ++m_lastTicket;
    queueCommand([this, ticket, integrationTime, nrAverages, cycles] {
        try {
            m_pProtocol->startMeasurement(this, integrationTime, nrAverages, 0, cycles);
        } catch (const std::exception &e) {
            qDebug() << "开启测量失败：" << text(e.what());
            emit measurementRefused(ticket);
        }
    });
    return ticket;
}

void DeviceManager::ChangeExposureQueued(int integrationTime)
{
    // Behind the queued starts: a start still waiting would otherwise set its own exposure
    // over this one.
    queueCommand([this, integrationTime] { m_pProtocol->changeExposure(integrationTime); });
}

void DeviceManager::queueCommand(std::function<void()> command)
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    if (!m_commandThread.joinable())
        m_commandThread = std::thread(&DeviceManager::runCommands, this);
    m_commands.push_back(std::move(command));
    m_commandQueued.notify_one();
}

void DeviceManager::runCommands()
{
    std::unique_lock<std::mutex> lock(m_commandMutex);
    for (;;) {
        m_commandQueued.wait(lock, [this] { return !m_commands.empty() || m_commandThreadEnding; });
        if (m_commands.empty())
            return; // ending, with nothing left to run
        const std::function<void()> command = std::move(m_commands.front());
        m_commands.pop_front();
        m_commandRunning = true;
        lock.unlock();
        command();
        lock.lock();
        m_commandRunning = false;
        if (m_commands.empty())
            m_commandsDone.notify_all();
    }
}

void DeviceManager::waitForQueuedStarts()
{
    std::unique_lock<std::mutex> lock(m_commandMutex);
    m_commandsDone.wait(lock, [this] { return m_commands.empty() && !m_commandRunning; });
}

QStringList DeviceManager::TakeDarkSpectrum(int integrationTime)
{
    waitForQueuedStarts();
    const int devices = static_cast<int>(m_pProtocol->getConnectedDeviceCount());
    if (devices == 0)
        return {QStringLiteral("未检测到光谱仪")};
    QStringList failures;
    // One device at a time rather than all at once: the pool's all-devices form only logs a
    // device's failure, and the operator must learn which one has no dark spectrum.
    for (int i = 0; i < devices; ++i) {
        try {
            m_pProtocol->takeDarkSpectrum(integrationTime, 1, i);
        } catch (const std::exception &e) {
            failures << QStringLiteral("光谱仪 %1：%2").arg(i + 1).arg(text(e.what()));
        }
    }
    return failures;
}

QStringList DeviceManager::ClearDarkSpectrum()
{
    waitForQueuedStarts();
    const int devices = static_cast<int>(m_pProtocol->getConnectedDeviceCount());
    QStringList failures;
    for (int i = 0; i < devices; ++i) {
        try {
            m_pProtocol->setSubtractDark(false, i);
        } catch (const std::exception &e) {
            failures << QStringLiteral("光谱仪 %1：%2").arg(i + 1).arg(text(e.what()));
        }
    }
    return failures;
}

void DeviceManager::StopMeasure()
{
    waitForQueuedStarts();
    try {
        m_pProtocol->stopMeasurement();
    } catch (const std::exception &e) {
        qDebug() << "停止测量失败：" << text(e.what());
    }
}

void DeviceManager::CloseAllDevice()
{
    waitForQueuedStarts();
    try {
        m_pProtocol->disconnectDevice();
    } catch (const std::exception &e) {
        qDebug() << "关闭设备失败：" << text(e.what());
    }
}

void DeviceManager::DeactivateDeviceLst()
{
    qDebug() << "关闭所有设备，当前设备数量：" << static_cast<int>(m_pDeviceLst.size());
    if (m_pProtocol != nullptr)
        CloseAllDevice();
    for (Spectrometer *&record : m_pDeviceLst) {
        if (record == nullptr)
            continue;
        qDebug() << "删除设备：" << text(record->m_strSerialNumber);
        delete record;
        record = nullptr;
    }
    m_pDeviceLst.clear();
    m_nDeviceNum = 0;
    {
        std::lock_guard<std::mutex> lock(m_calibrationMutex);
        m_calibratedTables.clear();
        m_calibrationStates.clear();
    }
    qDebug() << "所有设备已关闭并清理";
}

void DeviceManager::deleteRecords()
{
    for (Spectrometer *record : m_pDeviceLst)
        delete record;
    m_pDeviceLst.clear();
}
