#include "spectrometerdevice.h"

#include "byteconverter.h"
#include "driverlog.h"
#include "drivertuning.h"
#include "libusbinterface.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

const FirmwareVersion minFirmwareDateTime(4, 0, 7, 1);
const FirmwareVersion minFirmwareNewTriggering(4, 1, 7, 0);

constexpr uint32_t CMD_STAND_BY = 0x0001;
constexpr uint32_t CMD_START_MEASURE = 0x0004;
constexpr uint32_t CMD_STOP_MEASURE = 0x0005;
constexpr uint32_t CMD_TAKE_DARK = 0x0006;
constexpr uint32_t CMD_GET_TRIGGER_CONFIG = 0x1004;
constexpr uint32_t CMD_SET_EXPOSURE = 0x1100;
constexpr uint32_t CMD_SET_AVERAGING = 0x1101;
constexpr uint32_t CMD_SET_TRIGGER_CONFIG = 0x1104;
constexpr uint32_t CMD_SET_TRIGGER_DELAY = 0x1105;
constexpr uint32_t CMD_SET_TRIGGER_SWITCH = 0x1106;
constexpr uint32_t CMD_SET_TRIGGER_SETTING = 0x1109;
constexpr uint32_t CMD_SET_GAIN = 0x110D;
constexpr uint32_t CMD_SET_SUBTRACT_DARK = 0x110E;
constexpr uint32_t CMD_GET_SERIAL = 0x2001;
constexpr uint32_t CMD_GET_VERSION = 0x2005;
constexpr uint32_t CMD_GET_PIXEL_COUNT = 0x2007;
constexpr uint32_t CMD_GET_START_PIXEL = 0x2009;
constexpr uint32_t CMD_GET_END_PIXEL = 0x200A;
constexpr uint32_t CMD_GET_WAVELENGTH_COEFF = 0x201C;
constexpr uint32_t CMD_GET_STATUS = 0x3000;
constexpr uint32_t CMD_GET_SPECTRUM = 0x4000;
constexpr uint32_t CMD_SET_TIME = 0x4105;

constexpr size_t SPECTRUM_DATA_OFFSET = 68; // return code + 64-byte header
// Reads that empty the device's pipe of late replies: each waits this long for more.
constexpr unsigned int LATE_REPLY_READ_MS = 50;
constexpr int LATE_REPLY_READS = 16;
constexpr size_t NO_LIMIT = std::numeric_limits<size_t>::max();

// The longest reply a command can have: return code and the data of the command table. A
// longer one belongs to another command (a spectrum read as a status, say).
size_t longestReplyTo(uint32_t command)
{
    switch (command) {
    case CMD_STAND_BY:
    case CMD_START_MEASURE:
    case CMD_STOP_MEASURE:
    case CMD_TAKE_DARK:
    case CMD_SET_EXPOSURE:
    case CMD_SET_AVERAGING:
    case CMD_SET_TRIGGER_CONFIG:
    case CMD_SET_TRIGGER_DELAY:
    case CMD_SET_TRIGGER_SWITCH:
    case CMD_SET_TRIGGER_SETTING:
    case CMD_SET_GAIN:
    case CMD_SET_SUBTRACT_DARK:
    case CMD_SET_TIME:
        return 4;
    case CMD_GET_TRIGGER_CONFIG:
    case CMD_GET_VERSION:
    case CMD_GET_PIXEL_COUNT:
    case CMD_GET_START_PIXEL:
    case CMD_GET_END_PIXEL:
    case CMD_GET_WAVELENGTH_COEFF:
    case CMD_GET_WAVELENGTH_COEFF + 1:
    case CMD_GET_WAVELENGTH_COEFF + 2:
    case CMD_GET_WAVELENGTH_COEFF + 3:
    case CMD_GET_STATUS:
        return 8;
    case CMD_GET_SERIAL:
        return 4 + 256;
    default:
        return NO_LIMIT;
    }
}
constexpr int DARK_POLL_LIMIT = 1000;

// Builds one log line from its parts with the stream's default formatting.
template <typename... Parts>
std::string line(const Parts &...parts)
{
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

void logOut(const std::string &text)
{
    ovrin_log::out(text);
}

void logErr(const std::string &text)
{
    ovrin_log::err(text);
}

std::string hex(uint32_t value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

std::string hex4(uint32_t value)
{
    std::ostringstream out;
    out << std::hex << std::setw(4) << std::setfill('0') << value;
    return out.str();
}

// The transport's failures as the exchange reports them, as opposed to answers of the device.
bool isTransportFailure(const std::exception &e)
{
    static const char *const texts[] = {"Communication failed: Data read failed",
                                        "Communication failed: Data write failed",
                                        "Communication failed: Device not open"};
    for (const char *text : texts)
        if (std::strcmp(e.what(), text) == 0)
            return true;
    return false;
}

uint32_t returnCodeOf(const std::vector<uint8_t> &reply)
{
    return ByteConverter::convert<uint32_t>(reply, 0, true);
}

const char *deviceErrorPrefix(uint32_t errorClass)
{
    switch (errorClass) {
    case 1:
        return "Unknown command code. ";
    case 2:
        return "Invalid parameter sent to device. ";
    case 4:
        return "This operation is currently not allowed. ";
    case 5:
        return "The device does not support this operation. ";
    case 6:
        return "Invalid passcode for this operation. ";
    case 7:
        return "A communication error occurred. ";
    case 8:
        return "Internal error received from device. ";
    case 10:
        return "Cannot read from device memory. ";
    default:
        return "Error code received from device. ";
    }
}

// Days from 1970-01-01 to the given proleptic Gregorian date; month 1-12, day 1-31.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

std::tm toLocalTime(std::time_t t)
{
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return local;
}

const char *intensityUnitName(unsigned unit)
{
    static const char *const names[] = {"Counts",      "Counts/ms",  "Transmittance", "Reflectance",
                                        "Absorbance",  "Calibrated", "Evaluated"};
    return unit < sizeof(names) / sizeof(names[0]) ? names[unit] : nullptr;
}

} // namespace

std::atomic<int> &ovrin_tuning::darkPollIntervalMs()
{
    static std::atomic<int> interval{100};
    return interval;
}

// ---------------------------------------------------------------------------------------------
// FirmwareVersion

FirmwareVersion::FirmwareVersion(uint8_t major_, uint8_t minor_, uint8_t build_, uint8_t revision_)
    : major(major_), minor(minor_), build(build_), revision(revision_)
{
}

bool FirmwareVersion::operator>=(const FirmwareVersion &other) const
{
    if (major != other.major)
        return major > other.major;
    if (minor != other.minor)
        return minor > other.minor;
    if (build != other.build)
        return build > other.build;
    return revision >= other.revision;
}

std::string FirmwareVersion::toString() const
{
    return line(unsigned(major), '.', unsigned(minor), '.', unsigned(build), '.', unsigned(revision));
}

// ---------------------------------------------------------------------------------------------
// Construction and identity

SpectrometerDevice::SpectrometerDevice(std::unique_ptr<LibusbInterface> usbInterface)
    : m_device(std::move(usbInterface))
{
    if (!m_device)
        throw std::runtime_error("USB设备接口为空");

    logOut("开始初始化光谱仪设备...");
    try {
        if (!m_device->isOpen()) {
            logOut("设备未打开，正在打开...");
            m_device->open();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        logOut("正在获取设备参数...");
        initialize();
        logOut("设备初始化完成");
    } catch (const std::exception &e) {
        logErr(line("设备初始化失败: ", e.what()));
        if (m_device->isOpen())
            m_device->close();
        throw;
    } catch (...) {
        logErr("设备初始化失败: 未知异常");
        if (m_device->isOpen())
            m_device->close();
        throw;
    }
}

SpectrometerDevice::~SpectrometerDevice() = default;

SpectrometerParameters SpectrometerDevice::getParameters() const
{
    SpectrometerParameters parameters;
    parameters.serialNumber = m_serialNumber;
    parameters.startPixel = m_startPixel;
    parameters.endPixel = m_endPixel;
    parameters.pixelCount = m_pixelCount;
    parameters.wavelengths = m_wavelengths;
    return parameters;
}

std::vector<float> SpectrometerDevice::getWavelength()
{
    return m_wavelengths;
}

void SpectrometerDevice::initialize()
{
    logOut("获取序列号...");
    m_serialNumber = getSerialNumber();
    logOut(line("序列号: ", m_serialNumber));

    logOut("获取起始像素...");
    m_startPixel = getStartPixel();
    logOut(line("起始像素: ", m_startPixel));

    logOut("获取结束像素...");
    m_endPixel = getEndPixel();
    logOut(line("结束像素: ", m_endPixel));

    logOut("获取像素数量...");
    m_pixelCount = getPixelCount();
    logOut(line("像素数量: ", m_pixelCount));

    logOut("获取波长信息...");
    m_wavelengths = readWavelengthsFromDevice();
    if (m_wavelengths.empty())
        logOut("波长范围: 无 (像素数量为 0)");
    else
        logOut(line("波长范围: ", m_wavelengths.front(), " - ", m_wavelengths.back(), " nm"));

    softwareVersion = readSoftwareVersion();
    logOut(line("设备软件版本: ", softwareVersion.toString()));
    logOut(line("最小支持版本: ", minFirmwareDateTime.toString()));
    if (softwareVersion >= minFirmwareDateTime)
        logOut("设备支持日期时间功能");
    else
        logOut(line("设备不支持日期时间功能，需要固件版本 >= ", minFirmwareDateTime.toString()));

    updateTimeInDevice();
    setGain(0);
}

std::string SpectrometerDevice::getSerialNumber()
{
    const std::vector<uint8_t> reply = sendReceiveMessage(CMD_GET_SERIAL);
    return ByteConverter::convert_str(reply, 0, std::numeric_limits<size_t>::max(), true, true);
}

int SpectrometerDevice::getStartPixel()
{
    return ByteConverter::convert<uint16_t>(sendReceiveMessage(CMD_GET_START_PIXEL), 4, true);
}

int SpectrometerDevice::getEndPixel()
{
    return ByteConverter::convert<uint16_t>(sendReceiveMessage(CMD_GET_END_PIXEL), 4, true);
}

size_t SpectrometerDevice::getPixelCount()
{
    return ByteConverter::convert<uint16_t>(sendReceiveMessage(CMD_GET_PIXEL_COUNT), 4, true);
}

std::vector<float> SpectrometerDevice::readWavelengthsFromDevice()
{
    float c[4];
    for (uint32_t i = 0; i < 4; ++i)
        c[i] = ByteConverter::convert<float>(sendReceiveMessage(CMD_GET_WAVELENGTH_COEFF + i), 4, true);

    std::vector<float> wavelengths(m_pixelCount);
    for (size_t p = 0; p < m_pixelCount; ++p) {
        const float x = static_cast<float>(p);
        wavelengths[p] = c[0] + x * (c[1] + x * (c[2] + x * c[3]));
    }

    if (wavelengths.empty())
        logOut("Wavelength range: none (pixel count 0)");
    else
        logOut(line("Wavelength range: ", wavelengths.front(), " to ", wavelengths.back(), " nm"));
    return wavelengths;
}

FirmwareVersion SpectrometerDevice::readSoftwareVersion()
{
    try {
        const std::vector<uint8_t> reply = sendReceiveMessage(CMD_GET_VERSION);
        if (reply.size() < 8) {
            logOut(line("读取软件版本失败：响应数据不足，实际长度: ", reply.size()));
            return FirmwareVersion(0, 0, 0, 0);
        }
        const FirmwareVersion version(reply[7], reply[6], reply[5], reply[4]);
        logOut(line("读取到软件版本: ", version.toString()));
        return version;
    } catch (const std::exception &e) {
        logOut(line("读取软件版本异常: ", e.what()));
        return FirmwareVersion(0, 0, 0, 0);
    }
}

void SpectrometerDevice::updateTimeInDevice()
{
    if (!(softwareVersion >= minFirmwareDateTime)) {
        logOut("设备固件版本过低，不支持时间同步功能");
        return;
    }

    const auto now = std::chrono::system_clock::now();
    if (!(now > nextTimeUpdate))
        return;

    const std::tm local = toLocalTime(std::chrono::system_clock::to_time_t(now));
    const auto sinceEpochMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const int ms = static_cast<int>(((sinceEpochMs % 1000) + 1000) % 1000);

    const int32_t time01ms = ((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 + ms) * 10;
    const int64_t date = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                       static_cast<unsigned>(local.tm_mday));

    std::vector<uint8_t> payload(8);
    const uint32_t timeWord = static_cast<uint32_t>(time01ms);
    const uint32_t dateWord = static_cast<uint32_t>(date);
    for (int i = 0; i < 4; ++i) {
        payload[i] = static_cast<uint8_t>(timeWord >> (8 * i));
        payload[4 + i] = static_cast<uint8_t>(dateWord >> (8 * i));
    }

    try {
        const std::vector<uint8_t> reply = sendReceiveMessage(CMD_SET_TIME, payload);
        const uint32_t code = returnCodeOf(reply);
        if (code == 0) {
            logOut("设备时间同步成功");
            nextTimeUpdate = now + std::chrono::minutes(1);
        } else {
            logOut(line("设备时间同步失败，错误码: ", hex(code)));
        }
    } catch (const std::exception &e) {
        logOut(line("时间同步异常: ", e.what()));
    }
}

void SpectrometerDevice::setGain(uint32_t gain)
{
    // A sensor without the requested gain refuses with a device-error code; that is reported
    // and tolerated, while transport failures still propagate.
    std::vector<uint8_t> tx(8);
    for (int i = 0; i < 4; ++i) {
        tx[i] = static_cast<uint8_t>(CMD_SET_GAIN >> (8 * i));
        tx[4 + i] = static_cast<uint8_t>(gain >> (8 * i));
    }
    const std::vector<uint8_t> reply = sendBulkReceiveRaw(tx);
    const uint32_t code = returnCodeOf(reply);
    if (code == 0)
        logOut(line("设置增益成功 ", hex(code)));
    else if ((code >> 8) == 0)
        logOut(line("设置增益失败", hex(code)));
    else
        logOut(line("设置增益失败：当前传感器不支持高增益 ", hex(code)));
}

// ---------------------------------------------------------------------------------------------
// Message exchange

namespace {
// Milliseconds left until `deadline`, at most `limit`; fails once nothing is left.
unsigned int timeLeftMs(std::chrono::steady_clock::time_point deadline, unsigned int limit, const char *failure)
{
    if (deadline == std::chrono::steady_clock::time_point::max())
        return limit;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        throw std::runtime_error(failure);
    return static_cast<unsigned int>(std::min<long long>(left, limit));
}
} // namespace

std::vector<uint8_t> SpectrometerDevice::sendBulkReceiveRaw(const std::vector<uint8_t> &txData,
                                                            std::chrono::steady_clock::time_point deadline)
{
    const uint32_t command = txData.size() > 3 ? ByteConverter::fromLittleEndian(txData.data(), 0) : 0;
    try {
        if (m_replyPending)
            discardLateReplies(command);
        m_device->write(txData, timeLeftMs(deadline, LibusbInterface::WRITE_TIMEOUT_MS, "Data write failed"));
    } catch (const std::exception &e) {
        m_replyPending = true;
        throw std::runtime_error(line("Communication failed: ", e.what()));
    }
    std::vector<uint8_t> reply;
    try {
        reply = m_device->read(MAX_RX_LENGTH, timeLeftMs(deadline, LibusbInterface::READ_TIMEOUT_MS, "Data read failed"));
    } catch (const std::exception &e) {
        // The answer may still come, after the time-out: it must not pass for the next one's.
        m_replyPending = true;
        throw std::runtime_error(line("Communication failed: ", e.what()));
    }
    if (reply.size() <= 3)
        rejectReply("Communication failed: Not enough bytes received from device.");
    const uint32_t code = returnCodeOf(reply);
    if ((code >> 8) == 0 && reply.size() > longestReplyTo(command))
        rejectReply(line("Communication failed: Reply of ", reply.size(), " bytes does not fit command 0x",
                         hex4(command), "."));
    return reply;
}

void SpectrometerDevice::rejectReply(const std::string &text)
{
    m_replyPending = true;
    throw std::runtime_error(text);
}

void SpectrometerDevice::discardLateReplies(uint32_t nextCommand)
{
    m_replyPending = false;
    size_t bytes = 0;
    int messages = 0;
    for (int i = 0; i < LATE_REPLY_READS; ++i) {
        std::vector<uint8_t> late;
        try {
            late = m_device->readAvailable(MAX_RX_LENGTH, LATE_REPLY_READ_MS);
        } catch (const std::exception &) {
            break; // a transport that fails here fails the command itself as well
        }
        if (late.empty())
            break;
        bytes += late.size();
        ++messages;
    }
    if (messages > 0)
        logErr(line("Discarded ", messages, " late repl", messages == 1 ? "y" : "ies", " (", bytes,
                    " bytes) before command 0x", hex4(nextCommand)));
}

std::vector<uint8_t> SpectrometerDevice::sendBulkReceiveMessage(const std::vector<uint8_t> &txData,
                                                                std::chrono::steady_clock::time_point deadline)
{
    std::vector<uint8_t> reply = sendBulkReceiveRaw(txData, deadline);
    const uint32_t code = returnCodeOf(reply);
    if ((code >> 8) == 0)
        return reply;

    const uint32_t command = txData.size() > 3 ? ByteConverter::fromLittleEndian(txData.data(), 0) : 0;
    throw std::runtime_error(line("Communication failed: ", deviceErrorPrefix(code >> 8), "Device error (cmd:0x",
                                  hex4(command), " ret:0x", hex4(code), ")."));
}

std::vector<uint8_t> SpectrometerDevice::sendReceiveMessage(uint32_t command_code)
{
    std::vector<uint8_t> tx;
    tx.reserve(4);
    for (int i = 0; i < 4; ++i)
        tx.push_back(static_cast<uint8_t>(command_code >> (8 * i)));
    return sendBulkReceiveMessage(tx);
}

std::vector<uint8_t> SpectrometerDevice::sendReceiveMessage(uint32_t command_code, uint32_t parameter)
{
    std::vector<uint8_t> tx;
    tx.reserve(8);
    for (int i = 0; i < 4; ++i)
        tx.push_back(static_cast<uint8_t>(command_code >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        tx.push_back(static_cast<uint8_t>(parameter >> (8 * i)));
    return sendBulkReceiveMessage(tx);
}

std::vector<uint8_t> SpectrometerDevice::sendReceiveMessage(uint32_t command_code, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> tx;
    tx.reserve(payload.size() + 4);
    for (int i = 0; i < 4; ++i)
        tx.push_back(static_cast<uint8_t>(command_code >> (8 * i)));
    tx.insert(tx.end(), payload.begin(), payload.end());
    return sendBulkReceiveMessage(tx);
}

// ---------------------------------------------------------------------------------------------
// Control

void SpectrometerDevice::setExposureParams(uint32_t exposureTime, uint32_t averaging)
{
    sendReceiveMessage(CMD_SET_EXPOSURE, exposureTime);
    sendReceiveMessage(CMD_SET_AVERAGING, averaging);
}

void SpectrometerDevice::setDelayParams(uint32_t delay)
{
    ensureIdleForConfiguration();
    sendReceiveMessage(CMD_SET_TRIGGER_DELAY, delay);
}

void SpectrometerDevice::setTriggerMode(TriggerMode mode)
{
    switch (mode) {
    case SOFTWARE:
        setFreeRunningTrigger();
        return;
    case EXTERNAL:
        setHardwareRisingEdgeTrigger();
        return;
    }
    throw std::invalid_argument("Unsupported trigger mode");
}

namespace {
// A short reply is another command's (late) answer; this one's is then still to come.
uint32_t triggerWordOf(const std::vector<uint8_t> &reply, bool &replyPending)
{
    if (reply.size() <= 7) {
        replyPending = true;
        throw std::runtime_error("Trigger mode response too short");
    }
    return ByteConverter::convert<uint32_t>(reply, 4, true);
}

constexpr uint32_t OLD_LAYOUT_HARDWARE_BITS = 0x6; // bits 1 and 2
} // namespace

TriggerConfig SpectrometerDevice::getTriggerMode()
{
    const uint32_t word = triggerWordOf(sendReceiveMessage(CMD_GET_TRIGGER_CONFIG), m_replyPending);
    TriggerConfig config{};
    if (softwareVersion >= minFirmwareNewTriggering) {
        config.mode = static_cast<uint8_t>(word & 0xFF);
        config.edge = static_cast<uint8_t>((word >> 8) & 0xFF);
    } else {
        config.mode = (word & OLD_LAYOUT_HARDWARE_BITS) == OLD_LAYOUT_HARDWARE_BITS ? 2 : 0;
        config.edge = 0;
    }
    config.reserved = 0;
    return config;
}

void SpectrometerDevice::setFreeRunningTrigger()
{
    ensureIdleForConfiguration();
    uint32_t word = triggerWordOf(sendReceiveMessage(CMD_GET_TRIGGER_CONFIG), m_replyPending);
    if (softwareVersion >= minFirmwareNewTriggering)
        word &= ~0xFFu;
    else
        word &= ~OLD_LAYOUT_HARDWARE_BITS;
    sendReceiveMessage(CMD_SET_TRIGGER_CONFIG, word);
    sendReceiveMessage(CMD_SET_TRIGGER_SWITCH, 0u);
    sendReceiveMessage(CMD_SET_TRIGGER_SETTING, 0u);
}

void SpectrometerDevice::setHardwareRisingEdgeTrigger()
{
    ensureIdleForConfiguration();
    uint32_t word = triggerWordOf(sendReceiveMessage(CMD_GET_TRIGGER_CONFIG), m_replyPending);
    if (softwareVersion >= minFirmwareNewTriggering)
        word = (word & 0xFFFF0000u) | 0x0002u;
    else
        word |= OLD_LAYOUT_HARDWARE_BITS;
    sendReceiveMessage(CMD_SET_TRIGGER_CONFIG, word);
    sendReceiveMessage(CMD_SET_TRIGGER_DELAY, 0u);
    sendReceiveMessage(CMD_SET_TRIGGER_SWITCH, 1u);
    sendReceiveMessage(CMD_SET_TRIGGER_SETTING, 0u);
}

StatusInfo SpectrometerDevice::getStatusInfo()
{
    const std::vector<uint8_t> reply = sendReceiveMessage(CMD_GET_STATUS);
    if (reply.size() <= 7)
        rejectReply("Status response too short");
    const uint32_t word = ByteConverter::convert<uint32_t>(reply, 4, true);
    StatusInfo info{};
    info.status = static_cast<SpectrStatus>(word & 0xFF);
    info.availableSpectra = static_cast<uint16_t>((word >> 8) & 0xFFFF);
    return info;
}

SpectrStatus SpectrometerDevice::getStatus()
{
    return getStatusInfo().status;
}

void SpectrometerDevice::ensureIdleForConfiguration()
{
    const StatusInfo info = getStatusInfo();
    if (info.status == Idle)
        return;
    throw std::runtime_error(line("Cannot configure device while status=", static_cast<int32_t>(info.status),
                                  " availableSpectra=", info.availableSpectra));
}

void SpectrometerDevice::startMeasure()
{
    startMeasure(1);
}

void SpectrometerDevice::startMeasure(uint32_t exposureCount)
{
    // Spectrum headers carry the device clock, so it is brought up to date before every start.
    updateTimeInDevice();
    sendReceiveMessage(CMD_START_MEASURE, exposureCount);
}

void SpectrometerDevice::stopMeasure()
{
    sendReceiveMessage(CMD_STOP_MEASURE);
}

void SpectrometerDevice::stopMeasureBefore(std::chrono::steady_clock::time_point deadline)
{
    std::vector<uint8_t> tx(4);
    for (int i = 0; i < 4; ++i)
        tx[i] = static_cast<uint8_t>(CMD_STOP_MEASURE >> (8 * i));
    sendBulkReceiveMessage(tx, deadline);
}

void SpectrometerDevice::cancelExposure()
{
    try {
        sendReceiveMessage(CMD_STOP_MEASURE);
    } catch (...) {
        // Cancelling is best effort: callers use it on paths that must not fail.
    }
}

void SpectrometerDevice::standBy()
{
    sendReceiveMessage(CMD_STAND_BY);
}

void SpectrometerDevice::setSubtractDark(bool enable)
{
    std::lock_guard<std::mutex> lock(m_darkSpectrumMutex);
    m_subtractDark = enable;
    try {
        sendReceiveMessage(CMD_SET_SUBTRACT_DARK, enable ? 1u : 0u);
        logOut(line("暗背景扣除设置为: ", enable ? "启用" : "禁用"));
    } catch (const std::exception &e) {
        logErr(line("设置暗背景扣除失败: ", e.what()));
        throw;
    }
}

void SpectrometerDevice::takeDarkSpectrum()
{
    logOut("Taking dark spectrum...");
    updateTimeInDevice();
    sendReceiveMessage(CMD_SET_TRIGGER_SWITCH, 0u);

    const uint32_t darkCode = returnCodeOf(sendReceiveMessage(CMD_TAKE_DARK));
    if (darkCode != 0) {
        logOut(line("暗光谱采集命令发送失败，错误码: ", hex(darkCode)));
        throw std::runtime_error(line("TakeDarkSpectrum failed, returnCode=0x", hex(darkCode)));
    }
    logOut("暗光谱采集命令已发送");

    int polls = 0;
    SpectrStatus status;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(ovrin_tuning::darkPollIntervalMs().load()));
        status = getStatus();
        if (++polls > DARK_POLL_LIMIT) {
            logOut("暗光谱采集超时");
            throw std::runtime_error("暗光谱采集超时");
        }
    } while (status == TakingSpectrum);
    logOut("暗光谱采集完成");

    const uint32_t subtractCode = returnCodeOf(sendReceiveMessage(CMD_SET_SUBTRACT_DARK, 1u));
    if (subtractCode != 0) {
        logOut(line("启用暗背景扣除失败，错误码: ", hex(subtractCode)));
        throw std::runtime_error(line("SetSubtractDark failed, returnCode=0x", hex(subtractCode)));
    }
    logOut("暗背景扣除已启用");
    {
        std::lock_guard<std::mutex> lock(m_darkSpectrumMutex);
        m_subtractDark = true;
    }
    sendReceiveMessage(CMD_SET_TRIGGER_SWITCH, 1u);
}

bool SpectrometerDevice::isGone() const
{
    return m_device->deviceGone();
}

void SpectrometerDevice::disconnect()
{
    m_device->close();
}

// ---------------------------------------------------------------------------------------------
// Readout

namespace {

// Decodes the header field by field; the caller has checked that the reply holds all 68 bytes.
SpectrumHeader decodeHeader(const std::vector<uint8_t> &reply)
{
    SpectrumHeader h{};
    h.ExposureTime = ByteConverter::convert<uint32_t>(reply, 4, true);
    h.Averaging = ByteConverter::convert<uint32_t>(reply, 8, true);
    h.Time = ByteConverter::convert<uint32_t>(reply, 12, true);
    h.Date = ByteConverter::convert<uint32_t>(reply, 16, true);
    h.LoadLevel = ByteConverter::convert<float>(reply, 20, true);
    h.SensorTemperature = ByteConverter::convert<float>(reply, 24, true);
    h.PixelCount = ByteConverter::convert<uint16_t>(reply, 28, true);
    h.DataFormat = reply.at(30);
    h.VersionNumber = reply.at(31);
    h.ExposureSettings = ByteConverter::convert<uint16_t>(reply, 32, true);
    h.AppliedProcessing = ByteConverter::convert<uint16_t>(reply, 34, true);
    for (size_t i = 0; i < sizeof(h.Name); ++i)
        h.Name[i] = static_cast<char>(reply.at(36 + i));
    h.DarkAvg = ByteConverter::convert<float>(reply, 60, true);
    h.ReadoutNoise = ByteConverter::convert<float>(reply, 64, true);
    return h;
}

std::string localTimestampNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::tm local = toLocalTime(std::chrono::system_clock::to_time_t(now));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::ostringstream out;
    out << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << ms;
    return out.str();
}

void logHeader(const SpectrumHeader &h)
{
    size_t nameLength = 0;
    while (nameLength < sizeof(h.Name) && h.Name[nameLength] != '\0')
        ++nameLength;

    logOut(line("曝光时间: ", h.ExposureTime, " 微秒"));
    logOut(line("平均次数: ", h.Averaging));
    logOut(line("时间戳: ", h.Time, " 0.1ms"));
    logOut(line("日期戳: ", h.Date));
    logOut(line("负载水平: ", h.LoadLevel));
    logOut(line("传感器温度: ", h.SensorTemperature, " 摄氏度"));
    logOut(line("像素数量: ", h.PixelCount));
    logOut(line("数据格式: ", unsigned(h.DataFormat)));
    logOut(line("版本号: ", unsigned(h.VersionNumber)));
    logOut(line("曝光设置: ", h.ExposureSettings));
    logOut(line("应用的处理标志位: ", h.AppliedProcessing));
    logOut(line("名称: ", std::string(h.Name, nameLength)));
    logOut(line("暗电流平均值: ", h.DarkAvg));
    logOut(line("读出噪声: ", h.ReadoutNoise));

    const unsigned flags = h.AppliedProcessing;
    logOut(line("应用的处理标志位 (AppliedProcessing): 0x", hex(flags)));
    const unsigned unit = flags & 0xF;
    if (const char *name = intensityUnitName(unit))
        logOut(line("  强度单位 (IntensityUnit): ", name));
    else
        logOut(line("  强度单位 (IntensityUnit): 未知(", unit, ")"));
    logOut(line("  暗背景扣除 (Dark Subtraction): ", (flags & 0xF0) != 0 ? "已应用" : "未应用"));
    logOut(line("  保留 (Reserved): 0x", hex((flags >> 8) & 0xF)));
    const unsigned errors = (flags >> 12) & 0xF;
    if (errors != 0)
        logOut(line("  处理错误标志 (Error Flags): 0x", hex(errors)));
}

enum class SpectrumForm { Logged, WithTime, WithTimeAndExposure };

// One reading path for the three public forms; they differ only in texts and logging.
std::vector<float> decodeSpectrumRecord(const std::vector<uint8_t> &reply, size_t pixelCount, SpectrumForm form,
                                        SpectrumHeader &header)
{
    if (reply.size() <= SPECTRUM_DATA_OFFSET - 1) {
        if (form == SpectrumForm::Logged)
            logOut(line("接收到的光谱数据长度不足，长度为: ", reply.size()));
        if (form == SpectrumForm::WithTimeAndExposure)
            throw std::runtime_error("The received spectral data is insufficient in length.");
        throw std::runtime_error("接收到的光谱数据长度不足");
    }
    if (form == SpectrumForm::Logged)
        logOut(line("获取光谱数据时间: ", localTimestampNow()));

    header = decodeHeader(reply);
    if (header.PixelCount != static_cast<uint16_t>(pixelCount & 0xFFFF))
        throw std::runtime_error("Unexpected PixelCount in received spectrum.");
    if (header.VersionNumber != 0)
        throw std::runtime_error("Spectrum data version not supported.");
    if (header.DataFormat != 0)
        throw std::runtime_error("Spectrum data format not supported.");
    // Compared without the (pixelCount + 17) * 4 product so that no pixel count can wrap it.
    if ((reply.size() - SPECTRUM_DATA_OFFSET) / 4 < pixelCount)
        throw std::runtime_error("Received spectrum is incomplete.");

    if (form == SpectrumForm::Logged)
        logHeader(header);

    std::vector<float> spectrum(pixelCount);
    for (size_t p = 0; p < pixelCount; ++p)
        spectrum[p] = ByteConverter::convert<float>(reply, SPECTRUM_DATA_OFFSET + 4 * p, true);
    return spectrum;
}

// A reply that is no spectrum of this device may be another command's late answer, and this
// command's own answer is then still to come: `replyPending` says so.
std::vector<float> decodeSpectrumReply(const std::vector<uint8_t> &reply, size_t pixelCount, SpectrumForm form,
                                       SpectrumHeader &header, bool &replyPending)
{
    try {
        return decodeSpectrumRecord(reply, pixelCount, form, header);
    } catch (...) {
        replyPending = true;
        throw;
    }
}

} // namespace

std::vector<float> SpectrometerDevice::getSpectrum()
{
    SpectrumHeader header{};
    return decodeSpectrumReply(sendReceiveMessage(CMD_GET_SPECTRUM), m_pixelCount, SpectrumForm::Logged, header,
                               m_replyPending);
}

std::vector<float> SpectrometerDevice::getSpectrum(uint32_t &time01ms, uint32_t &dateDays)
{
    SpectrumHeader header{};
    std::vector<float> spectrum =
        decodeSpectrumReply(sendReceiveMessage(CMD_GET_SPECTRUM), m_pixelCount, SpectrumForm::WithTime, header,
                            m_replyPending);
    time01ms = header.Time;
    dateDays = header.Date;
    return spectrum;
}

std::vector<float> SpectrometerDevice::getSpectrum(uint32_t &time01ms, uint32_t &dateDays, uint32_t &exposureTimeUs,
                                                   uint32_t &averaging)
{
    SpectrumHeader header{};
    std::vector<float> spectrum = decodeSpectrumReply(sendReceiveMessage(CMD_GET_SPECTRUM), m_pixelCount,
                                                      SpectrumForm::WithTimeAndExposure, header, m_replyPending);
    time01ms = header.Time;
    dateDays = header.Date;
    exposureTimeUs = header.ExposureTime;
    averaging = header.Averaging;
    return spectrum;
}

std::vector<std::vector<float>> SpectrometerDevice::getAllSpectrumData()
{
    const StatusInfo info = getStatusInfo();
    std::vector<std::vector<float>> spectra;
    spectra.reserve(info.availableSpectra);
    for (unsigned i = 0; i < info.availableSpectra; ++i) {
        try {
            uint32_t time01ms = 0, dateDays = 0, exposureTimeUs = 0, averaging = 0;
            spectra.push_back(getSpectrum(time01ms, dateDays, exposureTimeUs, averaging));
        } catch (const std::exception &e) {
            logErr(line("Error reading spectrum ", i, ": ", e.what()));
            // A device that no longer answers would cost a read timeout per announced spectrum
            // (up to 65535 of them); what is still stored stays in the device for the next call.
            if (isTransportFailure(e))
                break;
        }
    }
    return spectra;
}

void SpectrometerDevice::discardSpectrum()
{
    sendReceiveMessage(CMD_GET_SPECTRUM);
}
