// The device manager against emulated spectrometers behind real libusb: detection with
// calibration files, the spectra's way into the GUI thread, driver errors and shutdown.

#include "devicemanager.h"

#include "firmware_model.h"
#include "usb_rig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace oradel::sim;

#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options()
{
    // Qt is not built for ThreadSanitizer: what it does inside its own code is not judged.
    return "ignore_noninstrumented_modules=1:suppressions=" DEVICEMANAGER_TSAN_SUPPRESSIONS;
}
#endif

namespace {

// Generous: sanitizer builds run the emulation several times slower.
constexpr std::chrono::milliseconds WAIT_LIMIT{60000};

// Every log message, formatted as the run log formats it. Driver threads log too.
class LogRecorder
{
public:
    LogRecorder()
    {
        sInstance.store(this);
        mPrevious = qInstallMessageHandler(&LogRecorder::record);
    }
    ~LogRecorder()
    {
        qInstallMessageHandler(mPrevious);
        sInstance.store(nullptr);
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }
    bool waitForLineStartingWith(const std::string &prefix, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] {
            for (const std::string &line : mLines)
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return true;
            return false;
        });
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        LogRecorder *self = sInstance.load();
        if (self == nullptr)
            return;
        const std::string line = qFormatLogMessage(type, context, message).toStdString();
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mLines.push_back(line);
        }
        self->mChanged.notify_all();
    }

    static std::atomic<LogRecorder *> sInstance;
    QtMessageHandler mPrevious = nullptr;
    mutable std::mutex mMutex; //!< Guards mLines
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
};
std::atomic<LogRecorder *> LogRecorder::sInstance{nullptr};

// A fresh working directory with the calibration folder, for the life of the object.
class WorkingDirectory
{
public:
    WorkingDirectory()
        : mPrevious(QDir::currentPath())
    {
        if (!mDir.isValid() || !QDir::setCurrent(mDir.path()) || !QDir().mkdir("wavelength_calibrated_files"))
            throw std::runtime_error("cannot set up a working directory");
    }
    ~WorkingDirectory() { QDir::setCurrent(mPrevious); }

    void write(const std::string &relativePath, const std::string &content)
    {
        QFile file(QString::fromStdString(relativePath));
        if (!file.open(QIODevice::WriteOnly) || file.write(content.data(), qint64(content.size())) != qint64(content.size()))
            throw std::runtime_error("cannot write " + relativePath);
    }
    void writeCalibration(const std::string &serial, const std::string &content)
    {
        write("wavelength_calibrated_files/wavelength_calibrated_" + serial + ".txt", content);
    }

private:
    QTemporaryDir mDir;
    QString mPrevious;
};

// Receives spectrumDataReady the way the main window does: an object of the GUI thread,
// connected with the automatic connection type.
class SpectrumReceiver : public QObject
{
    Q_OBJECT
public:
    struct Reception
    {
        QString serial;
        QVector<float> wavelengths;
        QVector<float> spectrum;
        QThread *thread;
    };

    explicit SpectrumReceiver(DeviceManager &manager)
    {
        // A direct connection runs on the emitting thread: it tells where the emission happened.
        // Connected first, so that it is done with this object before the queued call below is
        // posted: a test may end (and destroy this) as soon as that call arrives.
        connect(&manager, &DeviceManager::spectrumDataReady, &manager,
                [this](QString, const QVector<float> &, const QVector<float> &) {
                    std::lock_guard<std::mutex> lock(mEmitMutex);
                    mEmittingThreads.push_back(std::this_thread::get_id());
                },
                Qt::DirectConnection);
        connect(&manager, &DeviceManager::spectrumDataReady, this, &SpectrumReceiver::onReceive);
    }

    // Waits, running the GUI thread's event loop, until `count` spectra were received.
    bool waitForReceptions(int count)
    {
        QSignalSpy spy(this, &SpectrumReceiver::received);
        const auto end = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (mReceptions.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            spy.wait(static_cast<int>(left.count()));
        }
        return true;
    }

    QVector<Reception> receptions() const { return mReceptions; }
    std::vector<std::thread::id> emittingThreads() const
    {
        std::lock_guard<std::mutex> lock(mEmitMutex);
        return mEmittingThreads;
    }

signals:
    void received();

private slots:
    void onReceive(QString serial, const QVector<float> &wavelengths, const QVector<float> &spectrum)
    {
        mReceptions.append({serial, wavelengths, spectrum, QThread::currentThread()});
        emit received();
    }

private:
    QVector<Reception> mReceptions;
    mutable std::mutex mEmitMutex; //!< Guards mEmittingThreads
    std::vector<std::thread::id> mEmittingThreads;
};

std::vector<double> widened(const std::vector<float> &values)
{
    return std::vector<double>(values.begin(), values.end());
}

// Emulated devices on bus 1 from address 2 on; built before the driver creates its libusb context.
class Rig
{
public:
    explicit Rig(const std::vector<DeviceConfig> &configs)
    {
        uint8_t address = 2;
        for (const DeviceConfig &config : configs) {
            mAddresses[config.serial] = address;
            mModels[config.serial] = mRig.addDevice(config, 1, address++);
        }
    }
    FirmwareModel &model(const std::string &serial) { return *mModels.at(serial); }
    // Pulls the device out as the kernel sees it, and plugs a fresh one with the same identity in.
    bool unplug(const std::string &serial) { return mRig.unplug(1, mAddresses.at(serial)); }
    void replug(const std::string &serial)
    {
        mModels[serial] = mRig.addDevice(mModels.at(serial)->config(), 1, mAddresses.at(serial));
    }
    UsbDeviceStats usbStats(const std::string &serial) const { return mRig.deviceStats(1, mAddresses.at(serial)); }
    std::vector<std::shared_ptr<FirmwareModel>> models() const
    {
        std::vector<std::shared_ptr<FirmwareModel>> out;
        for (const auto &entry : mModels)
            out.push_back(entry.second);
        return out;
    }

private:
    EmulatedUsbRig mRig;
    std::map<std::string, std::shared_ptr<FirmwareModel>> mModels;
    std::map<std::string, uint8_t> mAddresses;
};

DeviceConfig smallDevice(const std::string &serial, double firstNm)
{
    DeviceConfig config = makeDeviceConfig(serial, firstNm, firstNm + 250.0, 256);
    config.triggerWord = 0x2; // powered up waiting for a hardware trigger
    return config;
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// A calibration table of `pixels` values from firstNm on, and the text of its file (exact in
// single precision, so the file reads back as the table).
std::vector<double> calibrationTable(double firstNm, size_t pixels = 256)
{
    std::vector<double> table;
    for (size_t p = 0; p < pixels; ++p)
        table.push_back(firstNm + 0.5 * double(p));
    return table;
}

std::string calibrationText(const std::vector<double> &table)
{
    std::string text;
    for (double value : table)
        text += std::to_string(value) + "\n";
    return text;
}

// A calibration table `shiftNm` off the device's own (a correction of the size a calibration
// makes), and its file's text, exact in single precision so that the file reads back as the table.
std::vector<float> nearTable(const DeviceConfig &config, float shiftNm = 0.25f)
{
    std::vector<float> table = wavelengthTable(config);
    for (float &value : table)
        value += shiftNm;
    return table;
}

std::string exactText(const std::vector<float> &table)
{
    std::string text;
    char number[32];
    for (float value : table) {
        std::snprintf(number, sizeof number, "%.9g\n", double(value));
        text += number;
    }
    return text;
}

struct CalibrationCase
{
    std::string serial;
    std::optional<std::string> file;           // content of its calibration file, if any
    std::optional<std::vector<double>> table;  // calibrated table; nullopt: the device's own
};

TEST(DeviceManagerDetection, UsesCalibrationFilesWhereTheyHoldNumbersAndTheDevicesOwnTablesElsewhere)
{
    const DeviceConfig calibratedDevice = smallDevice("2411001", 180.0);
    const std::vector<float> nearOwn = nearTable(calibratedDevice);
    const std::vector<CalibrationCase> cases = {
        {"2411001", exactText(nearOwn), widened(nearOwn)},         // a value per pixel
        {"2411002", std::string(" \n\t\r\n"), std::nullopt},      // empty: not calibrated
        {"2411003", std::string("200.0 word\n"), std::nullopt},   // malformed
        {"2411004", std::nullopt, std::nullopt},                   // missing
        {"2411005", std::string("200.0 200.5\n201.0\n"), std::nullopt}, // another length
    };
    const std::map<std::string, std::string> states = {
        {"2411001", "已校准"},
        {"2411002", "未校准（校准文件中没有数值）"},
        {"2411003", "未校准（校准文件格式错误）"},
        {"2411004", "未校准（无校准文件）"},
        {"2411005", "未校准（数值个数与像素数不符：3个，像素数256）"},
    };
    std::vector<DeviceConfig> configs;
    for (size_t i = 0; i < cases.size(); ++i)
        configs.push_back(smallDevice(cases[i].serial, 180.0 + 230.0 * double(i)));
    Rig rig(configs);
    WorkingDirectory cwd;
    for (const CalibrationCase &c : cases)
        if (c.file)
            cwd.writeCalibration(c.serial, *c.file);

    LogRecorder log;
    auto manager = std::make_unique<DeviceManager>();
    const std::vector<Spectrometer *> records = manager->DetectDeviceLst();

    ASSERT_EQ(records.size(), cases.size());
    std::vector<std::string> expectedLog = {"激光器串口连接\n", "检测设备列表，并激活（打开设备）\n",
                                            "首次检测设备，开始连接..."};
    std::set<std::string> seen;
    for (size_t position = 0; position < records.size(); ++position) {
        const Spectrometer &record = *records[position];
        EXPECT_EQ(record.m_nIndex, int16_t(position)) << "records follow the pool order";
        const auto c = std::find_if(cases.begin(), cases.end(),
                                    [&](const CalibrationCase &k) { return k.serial == record.m_strSerialNumber; });
        ASSERT_NE(c, cases.end()) << record.m_strSerialNumber;
        seen.insert(c->serial);
        const std::vector<double> expectedTable = c->table ? *c->table : widened(rig.model(c->serial).wavelengths());
        EXPECT_EQ(record.m_vecWavelength, expectedTable) << c->serial;
        EXPECT_FALSE(expectedTable.empty());
        EXPECT_EQ(record.isCalibrated(), c->table.has_value()) << c->serial;
        EXPECT_EQ(manager->isCalibrated(c->serial), c->table.has_value()) << c->serial;
        EXPECT_EQ(record.calibrationState(), states.at(c->serial));
        EXPECT_EQ(manager->calibrationState(c->serial).toStdString(), states.at(c->serial));

        if (c->serial == "2411003")
            expectedLog.push_back(quoted("波长校准文件不可用，光谱仪序列号=2411003，原因：文件格式错误: "
                                         "wavelength_calibrated_files/wavelength_calibrated_2411003.txt"));
        else if (c->file)
            expectedLog.push_back(quoted("成功读取波长校准文件：wavelength_calibrated_files/wavelength_calibrated_"
                                         + c->serial + ".txt"));
        if (c->serial == "2411005")
            expectedLog.push_back(quoted("波长校准文件的数值个数与像素数不符，光谱仪序列号=2411005，数值个数=3，像素数=256"));
        if (!c->table)
            expectedLog.push_back(quoted("波长未校准，光谱仪序列号=" + c->serial));
        expectedLog.push_back("创建设备： " + quoted(c->serial) + " ，句柄： " + std::to_string(position));
    }
    EXPECT_EQ(seen.size(), cases.size());
    expectedLog.push_back("设置触发模式");
    expectedLog.push_back("设备检测完成，总共创建 5 个设备");
    EXPECT_EQ(log.lines(), expectedLog);

    for (const auto &model : rig.models()) {
        EXPECT_EQ(model->settings().triggerWord & 0xFFu, 0u) << model->config().serial << " left in hardware trigger";
        EXPECT_GE(model->commandCount(cmd::SET_TRIGGER_WORD), 1u);
    }

    // Shutdown as the main window does it: close, then delete (which disconnects a second time).
    std::vector<std::string> serialsInOrder;
    for (const Spectrometer *record : records)
        serialsInOrder.push_back(record->m_strSerialNumber);
    log.clear();
    manager->CloseAllDevice();
    for (const CalibrationCase &c : cases)
        EXPECT_EQ(rig.usbStats(c.serial).releases, 1u) << c.serial << " still claimed after CloseAllDevice";
    manager.reset();
    expectedLog = {"关闭所有设备，当前设备数量： 5"};
    for (const std::string &serial : serialsInOrder)
        expectedLog.push_back("删除设备： " + quoted(serial));
    expectedLog.push_back("所有设备已关闭并清理");
    EXPECT_EQ(log.lines(), expectedLog);
}

TEST(DeviceManagerDetection, SerialNumbersUnfitForAFileNameAreTreatedAsNotCalibrated)
{
    struct SerialCase
    {
        std::string serial;
        std::string plantedFile; // where the serial would lead if it were used in the path
        bool calibrated;
    };
    const std::vector<SerialCase> cases = {
        {"x/../../planted", "planted.txt", false},
        {"24 11", "wavelength_calibrated_files/wavelength_calibrated_24 11.txt", false},
        {"光谱", "wavelength_calibrated_files/wavelength_calibrated_光谱.txt", false},
        {"2411_A-b", "wavelength_calibrated_files/wavelength_calibrated_2411_A-b.txt", true},
    };
    std::vector<DeviceConfig> configs;
    for (size_t i = 0; i < cases.size(); ++i)
        configs.push_back(smallDevice(cases[i].serial, 180.0 + 230.0 * double(i)));
    Rig rig(configs);
    WorkingDirectory cwd;
    ASSERT_TRUE(QDir().mkdir("wavelength_calibrated_files/wavelength_calibrated_x"));
    // Every planted file would be a sound table for the only plain serial number.
    const std::vector<float> sound = nearTable(configs.back());
    for (const SerialCase &c : cases)
        cwd.write(c.plantedFile, exactText(sound));

    LogRecorder log;
    DeviceManager manager;
    const std::vector<Spectrometer *> records = manager.DetectDeviceLst();
    ASSERT_EQ(records.size(), cases.size());
    const std::vector<std::string> lines = log.lines();
    for (const Spectrometer *record : records) {
        const auto c = std::find_if(cases.begin(), cases.end(),
                                    [&](const SerialCase &k) { return k.serial == record->m_strSerialNumber; });
        ASSERT_NE(c, cases.end()) << record->m_strSerialNumber;
        const std::vector<double> expected =
            c->calibrated ? widened(sound) : widened(rig.model(c->serial).wavelengths());
        EXPECT_EQ(record->m_vecWavelength, expected) << c->serial;
        const std::string notCalibrated = quoted("波长未校准，光谱仪序列号=" + c->serial);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), notCalibrated), c->calibrated ? 0 : 1) << c->serial;
    }
    const auto reads = std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
        return line.find("成功读取波长校准文件") != std::string::npos;
    });
    EXPECT_EQ(reads, 1) << "only the plain serial number may name a file";
}

// A table is used only when it is a sound table for its device; every other one falls back to
// the device's own table, with its reason in one log line and in the device's state.
TEST(DeviceManagerDetection, UnsoundCalibrationTablesFallBackToTheDevicesOwnWithTheirReason)
{
    enum class Read { Whole, Refused };
    struct TableCase
    {
        std::string serial;
        const char *name;
        std::function<std::string(const std::vector<float> &own)> file; // empty: a folder by that name
        std::string state;                                             // expected state, up to its end
        Read read;
    };
    const std::string folder = "wavelength_calibrated_files/wavelength_calibrated_";
    const std::vector<TableCase> cases = {
        {"T01", "descending", [](std::vector<float> t) { std::reverse(t.begin(), t.end()); return exactText(t); },
         "未校准（波长不是严格递增：第2个数值 ", Read::Whole},
        {"T02", "all zeros", [](std::vector<float> t) { std::fill(t.begin(), t.end(), 0.0f); return exactText(t); },
         "未校准（波长不是严格递增：第2个数值 0 nm 不大于前一个 0 nm）", Read::Whole},
        {"T03", "3e38 at the end", [](std::vector<float> t) { t.back() = 3e38f; return exactText(t); },
         "未校准（第256个数值与设备波长表相差 3e+38 nm，超过 5 nm）", Read::Whole},
        {"T04", "shuffled",
         [](std::vector<float> t) {
             for (size_t i = 0; i + 7 < t.size(); i += 7)
                 std::swap(t[i], t[i + 7 / 2 + 1]);
             return exactText(t);
         },
         "未校准（波长不是严格递增：第", Read::Whole},
        {"T05", "NaN inside", [](std::vector<float> t) { return exactText(t) + "nan\n"; },
         "未校准（校准文件格式错误）", Read::Refused},
        {"T06", "non-numeric", [](const std::vector<float> &) { return std::string("wavelength table\n"); },
         "未校准（校准文件格式错误）", Read::Refused},
        {"T07", "binary", [](const std::vector<float> &) { return std::string("\x7f" "ELF\x02\x01\x00\xff\xfe", 9); },
         "未校准（校准文件格式错误）", Read::Refused},
        {"T08", "a folder", nullptr, "未校准（校准文件无法读取）", Read::Refused},
        {"T09", "6 nm off the device's table",
         [](std::vector<float> t) { for (float &v : t) v += 6.0f; return exactText(t); },
         "未校准（第1个数值与设备波长表相差 6", Read::Whole},
        {"T10", "4.5 nm off: within the limit", [](std::vector<float> t) { for (float &v : t) v -= 4.5f; return exactText(t); },
         "已校准", Read::Whole},
    };
    std::vector<DeviceConfig> configs;
    for (size_t i = 0; i < cases.size(); ++i)
        configs.push_back(smallDevice(cases[i].serial, 200.0 + 30.0 * double(i)));
    Rig rig(configs);
    WorkingDirectory cwd;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].file)
            cwd.writeCalibration(cases[i].serial, cases[i].file(wavelengthTable(configs[i])));
        else
            ASSERT_TRUE(QDir().mkdir(QString::fromStdString(folder + cases[i].serial + ".txt")));
    }

    LogRecorder log;
    DeviceManager manager;
    const std::vector<Spectrometer *> records = manager.DetectDeviceLst();
    ASSERT_EQ(records.size(), cases.size());
    const std::vector<std::string> lines = log.lines();
    for (const Spectrometer *record : records) {
        const auto c = std::find_if(cases.begin(), cases.end(),
                                    [&](const TableCase &k) { return k.serial == record->m_strSerialNumber; });
        ASSERT_NE(c, cases.end()) << record->m_strSerialNumber;
        SCOPED_TRACE(c->name);
        const bool sound = c->state == "已校准";
        const std::string state = record->calibrationState();
        EXPECT_EQ(state.compare(0, c->state.size(), c->state), 0) << state;
        const std::string closing = sound ? "已校准" : "）";
        EXPECT_EQ(state.compare(state.size() - closing.size(), closing.size(), closing), 0) << state;
        EXPECT_EQ(manager.calibrationState(c->serial).toStdString(), state);
        EXPECT_EQ(record->isCalibrated(), sound);
        EXPECT_EQ(manager.isCalibrated(c->serial), sound);
        if (!sound) {
            EXPECT_EQ(record->m_vecWavelength, widened(rig.model(c->serial).wavelengths()));
        }

        const auto countStarting = [&](const std::string &prefix) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string &line) { return line.compare(0, prefix.size(), prefix) == 0; });
        };
        EXPECT_EQ(countStarting("\"波长校准文件不可用，光谱仪序列号=" + c->serial + "，原因："), sound ? 0 : 1);
        EXPECT_EQ(countStarting(quoted("波长未校准，光谱仪序列号=" + c->serial)), sound ? 0 : 1);
        // Never "read successfully" for a file that could not be read.
        EXPECT_EQ(countStarting(quoted("成功读取波长校准文件：" + folder + c->serial + ".txt")),
                  c->read == Read::Whole ? 1 : 0);
    }
}

TEST(DeviceManagerCalibrationFile, ReadsWhiteSpaceSeparatedNumbersAndRefusesAnythingElse)
{
    WorkingDirectory cwd;
    const std::string folder = "wavelength_calibrated_files/wavelength_calibrated_";
    struct FileCase
    {
        const char *name;
        std::string serial;
        std::optional<std::string> content;
        std::vector<float> values;
        std::string failure; // empty: no failure expected
    };
    const std::vector<FileCase> cases = {
        {"numbers on two lines", "A1", std::string("200.0 200.5\n201.0"), {200.0f, 200.5f, 201.0f}, ""},
        {"tabs, CRLF, signs and exponents", "A2", std::string("\t1e3\r\n-2.5\r\n+.5"), {1000.0f, -2.5f, 0.5f}, ""},
        {"empty file", "A3", std::string(""), {}, ""},
        {"a word after a number", "A4", std::string("200.0 word"), {}, "文件格式错误: " + folder + "A4.txt"},
        {"decimal comma", "A5", std::string("200,5"), {}, "文件格式错误: " + folder + "A5.txt"},
        {"beyond single precision", "A6", std::string("1 1e60"), {}, "文件格式错误: " + folder + "A6.txt"},
        {"not a number", "A9", std::string("1 nan"), {}, "文件格式错误: " + folder + "A9.txt"},
        {"two signs", "B1", std::string("+-1"), {}, "文件格式错误: " + folder + "B1.txt"},
        {"no file", "A7", std::nullopt, {}, "无法打开文件: " + folder + "A7.txt"},
        {"unsafe serial", "../A8", std::nullopt, {}, "序列号不能用作文件名: ../A8"},
    };
    for (const FileCase &c : cases)
        if (c.content)
            cwd.writeCalibration(c.serial, *c.content);

    DeviceManager manager;
    for (const FileCase &c : cases) {
        std::vector<float> values;
        std::string failure;
        try {
            values = manager.readWavelengthCalibratedFile(c.serial);
        } catch (const std::runtime_error &e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(values, c.values) << c.name;
    }
}

TEST(DeviceManagerDetection, GoesOnWithTheDevicesWhenTheTriggerCommandFails)
{
    Rig rig({smallDevice("2411001", 180.0), smallDevice("2411002", 410.0)});
    WorkingDirectory cwd;
    for (const auto &model : rig.models())
        model->setReturnCode(cmd::GET_TRIGGER_WORD, 0x0500);

    LogRecorder log;
    DeviceManager manager;
    const std::vector<Spectrometer *> records = manager.DetectDeviceLst();
    EXPECT_EQ(records.size(), 2u);
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("设置触发模式失败： \"Communication failed: ", 0), 0u) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "设备检测完成，总共创建 2 个设备");
}

TEST(DeviceManagerDetection, WithoutDevicesNothingIsCreatedAndAcquisitionsAreRefused)
{
    Rig rig({});
    WorkingDirectory cwd;
    LogRecorder log;
    auto manager = std::make_unique<DeviceManager>();
    EXPECT_TRUE(manager->DetectDeviceLst().empty());
    EXPECT_EQ(manager->StartMeasure(10000, 1), -1);
    manager.reset();
    const std::vector<std::string> expected = {
        "激光器串口连接\n",
        "检测设备列表，并激活（打开设备）\n",
        "首次检测设备，开始连接...",
        "设备检测完成，总共创建 0 个设备",
        "开启测量失败： \"No devices connected\"",
        "关闭所有设备，当前设备数量： 0",
        "所有设备已关闭并清理",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(DeviceManagerDetection, AQueuedStartWithoutDevicesComesBackRefusedWithItsTicket)
{
    Rig rig({});
    WorkingDirectory cwd;
    LogRecorder log;
    DeviceManager manager;
    EXPECT_TRUE(manager.DetectDeviceLst().empty());
    // Received as the window receives it: queued into the GUI thread.
    QObject receiver;
    std::vector<quint64> refused;
    QObject::connect(&manager, &DeviceManager::measurementRefused, &receiver, [&](quint64 ticket) {
        EXPECT_EQ(QThread::currentThread(), receiver.thread());
        refused.push_back(ticket);
    });
    const quint64 first = manager.StartMeasureQueued(10000, 1);
    const quint64 second = manager.StartMeasureQueued(10000, 1);
    EXPECT_NE(first, second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused.size() == 2; }, int(WAIT_LIMIT.count())));
    EXPECT_EQ(refused, (std::vector<quint64>{first, second}));
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "开启测量失败： \"No devices connected\""), 2);
}

// Starts queued one after another and a stop asked for at once reach every device in that
// order: a start stopped before it got going sets no exposure, but none sets its exposure after
// a later start's, and nothing starts an exposure or reads a spectrum after the last stop (a
// measurement thread may still finish the set-up step it was in).
TEST(DeviceManagerAcquisition, QueuedStartsAndAStopReachEachDeviceInTheOrderAskedFor)
{
    Rig rig({smallDevice("2411001", 180.0), smallDevice("2411002", 410.0), smallDevice("2411003", 640.0)});
    WorkingDirectory cwd;
    DeviceManager manager;
    ASSERT_EQ(manager.DetectDeviceLst().size(), 3u);
    SpectrumReceiver receiver(manager);
    for (const int exposure : {1000, 2000, 3000})
        manager.StartMeasureQueued(exposure, 1);
    manager.StopMeasure();

    for (const auto &model : rig.models()) {
        SCOPED_TRACE(model->config().serial);
        const std::vector<ReceivedCommand> commands = model->commands();
        ASSERT_FALSE(commands.empty());
        const auto lastStop = std::find_if(commands.rbegin(), commands.rend(),
                                           [](const ReceivedCommand &c) { return c.code == cmd::STOP; });
        ASSERT_NE(lastStop, commands.rend());
        for (auto later = commands.rbegin(); later != lastStop; ++later)
            EXPECT_TRUE(later->code != cmd::START && later->code != cmd::GET_SPECTRUM)
                << "command 0x" << std::hex << later->code << " after the last stop";
        std::vector<uint32_t> exposures;
        for (const ReceivedCommand &c : model->commandsWithCode(cmd::SET_EXPOSURE))
            exposures.push_back(c.parameter());
        EXPECT_TRUE(std::is_sorted(exposures.begin(), exposures.end()));
        EXPECT_EQ(std::adjacent_find(exposures.begin(), exposures.end()), exposures.end());
        EXPECT_GE(model->commandsWithCode(cmd::STOP).size(), 4u) << "a stop before each start, one at the end";
    }
}

TEST(DeviceManagerAcquisition, SpectraFromDriverThreadsArriveAsQueuedSignalsInTheGuiThread)
{
    Rig rig({smallDevice("2411001", 180.0), smallDevice("2411002", 410.0), smallDevice("2411003", 640.0)});
    WorkingDirectory cwd;
    DeviceManager manager;
    ASSERT_EQ(manager.DetectDeviceLst().size(), 3u);
    SpectrumReceiver receiver(manager);

    ASSERT_EQ(manager.StartMeasure(10000, 1), 0);
    ASSERT_TRUE(receiver.waitForReceptions(3));

    std::set<QString> serials;
    for (const SpectrumReceiver::Reception &r : receiver.receptions()) {
        EXPECT_EQ(r.thread, QCoreApplication::instance()->thread()) << "received outside the GUI thread";
        serials.insert(r.serial);
        const std::vector<float> table = rig.model(r.serial.toStdString()).wavelengths();
        EXPECT_EQ(r.wavelengths, QVector<float>(table.begin(), table.end())) << r.serial.toStdString();
        EXPECT_EQ(r.spectrum.size(), 256);
        EXPECT_TRUE(std::any_of(r.spectrum.begin(), r.spectrum.end(), [](float v) { return v != 0.0f; }));
    }
    EXPECT_EQ(serials, (std::set<QString>{"2411001", "2411002", "2411003"}));
    for (std::thread::id emitter : receiver.emittingThreads())
        EXPECT_NE(emitter, std::this_thread::get_id()) << "emitted on the GUI thread instead of a driver thread";

    // A second acquisition delivers a new set.
    ASSERT_EQ(manager.StartMeasure(700, 3), 0);
    ASSERT_TRUE(receiver.waitForReceptions(6));

    // Every device was set to each acquisition's integration time as its exposure and to its
    // averaging, in that order.
    for (const auto &model : rig.models()) {
        std::vector<uint32_t> exposures, averagings;
        for (const ReceivedCommand &c : model->commandsWithCode(cmd::SET_EXPOSURE))
            exposures.push_back(c.parameter());
        for (const ReceivedCommand &c : model->commandsWithCode(cmd::SET_AVERAGING))
            averagings.push_back(c.parameter());
        EXPECT_EQ(exposures, (std::vector<uint32_t>{10000, 700})) << model->config().serial;
        EXPECT_EQ(averagings, (std::vector<uint32_t>{1, 3})) << model->config().serial;
    }
}

// From detection on, a calibrated device's spectra carry its calibration table; a file of another
// length is reported once, at detection, and its device's spectra keep the device's own table.
TEST(DeviceManagerAcquisition, SpectraCarryTheCalibrationTableOnlyWhereItHasAValuePerPixel)
{
    Rig rig({smallDevice("2411001", 180.0), smallDevice("2411002", 410.0), smallDevice("2411003", 640.0)});
    WorkingDirectory cwd;
    const std::vector<float> table = nearTable(smallDevice("2411001", 180.0));
    cwd.writeCalibration("2411001", exactText(table));
    cwd.writeCalibration("2411002", calibrationText(calibrationTable(410.25, 255)));
    LogRecorder log;
    DeviceManager manager;
    ASSERT_EQ(manager.DetectDeviceLst().size(), 3u);
    SpectrumReceiver receiver(manager);

    for (int acquisition = 1; acquisition <= 2; ++acquisition) {
        ASSERT_EQ(manager.StartMeasure(1000, 1), 0);
        ASSERT_TRUE(receiver.waitForReceptions(3 * acquisition));
    }
    const std::vector<float> own2 = rig.model("2411002").wavelengths();
    const std::vector<float> own3 = rig.model("2411003").wavelengths();
    const std::map<QString, QVector<float>> expected = {
        {"2411001", QVector<float>(table.begin(), table.end())},
        {"2411002", QVector<float>(own2.begin(), own2.end())},
        {"2411003", QVector<float>(own3.begin(), own3.end())},
    };
    for (const SpectrumReceiver::Reception &r : receiver.receptions()) {
        EXPECT_EQ(r.wavelengths, expected.at(r.serial)) << r.serial.toStdString();
        EXPECT_EQ(r.spectrum.size(), 256) << r.serial.toStdString();
    }
    EXPECT_TRUE(manager.isCalibrated("2411001"));
    EXPECT_FALSE(manager.isCalibrated("2411002"));
    EXPECT_FALSE(manager.isCalibrated("2411003"));
    EXPECT_FALSE(manager.isCalibrated("2411009")) << "no such device";
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) { return line.find("波长校准文件的数值个数与像素数不符") != std::string::npos; }),
              1);

    // Closed devices are calibrated no more.
    manager.DeactivateDeviceLst();
    EXPECT_FALSE(manager.isCalibrated("2411001"));
}

TEST(DeviceManagerAcquisition, ADriverTimeoutIsLoggedAndDeliversNothing)
{
    Rig rig({smallDevice("2411001", 180.0)});
    WorkingDirectory cwd;
    LogRecorder log;
    DeviceManager manager;
    ASSERT_EQ(manager.DetectDeviceLst().size(), 1u);
    SpectrumReceiver receiver(manager);

    // Six one-second exposures outlast the driver's wait for a spectrum.
    ASSERT_EQ(manager.StartMeasure(1000000, 6), 0);
    ASSERT_TRUE(log.waitForLineStartingWith("光谱仪出错了", WAIT_LIMIT));
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "光谱仪出错了 deviceIndex= \"2411001\" error is  \"Timeout waiting for spectrum.\""),
              1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(receiver.receptions().isEmpty());
}

TEST(DeviceManagerAcquisition, ABatchBecomesOneSignalPerSpectrumInListOrder)
{
    DeviceManager manager;
    SpectrumReceiver receiver(manager);
    const std::vector<float> wavelengths = {200.0f, 200.5f, 201.0f};
    const std::vector<std::vector<float>> spectra = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    std::thread driverThread([&] {
        manager.onDataReceivedBanch("2411002", wavelengths, {});
        manager.onDataReceivedBanch("2411002", wavelengths, spectra);
    });
    driverThread.join();
    ASSERT_TRUE(receiver.waitForReceptions(3));
    QCoreApplication::processEvents();

    const QVector<SpectrumReceiver::Reception> got = receiver.receptions();
    ASSERT_EQ(got.size(), 3) << "an empty batch emits nothing";
    for (int k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].serial, QString("2411002"));
        EXPECT_EQ(got[k].wavelengths, QVector<float>({200.0f, 200.5f, 201.0f}));
        EXPECT_EQ(got[k].spectrum, QVector<float>(spectra[size_t(k)].begin(), spectra[size_t(k)].end()));
        EXPECT_EQ(got[k].thread, QCoreApplication::instance()->thread());
    }
}

} // namespace

#include "test_devicemanager.moc"

// A spectrometer pulled out during an acquisition: the driver's loss report becomes
// deviceLost, delivered in the GUI thread, once; the other device is not reported.
TEST(DeviceManagerDeviceLoss, AnUnpluggedDeviceIsReportedLostInTheGuiThread)
{
    Rig rig({smallDevice("2411001", 180.0), smallDevice("2411002", 410.0)});
    WorkingDirectory cwd;
    DeviceManager manager;
    ASSERT_EQ(manager.DetectDeviceLst().size(), 2u);
    QSignalSpy lost(&manager, &DeviceManager::deviceLost);
    QSignalSpy failed(&manager, &DeviceManager::measurementFailed);
    std::vector<QThread *> lostThreads;
    QObject::connect(&manager, &DeviceManager::deviceLost, &manager,
                     [&] { lostThreads.push_back(QThread::currentThread()); }, Qt::DirectConnection);

    // One-second acquisitions: the loss falls into the polling.
    ASSERT_EQ(manager.StartMeasure(1000000, 1), 0);
    ASSERT_TRUE(rig.model("2411002").waitForCommand(cmd::START, 1, WAIT_LIMIT));
    ASSERT_TRUE(rig.unplug("2411002"));
    ASSERT_TRUE(lost.wait(int(WAIT_LIMIT.count())));
    manager.StopMeasure();
    QCoreApplication::processEvents();

    ASSERT_EQ(lost.count(), 1);
    EXPECT_EQ(lost.at(0).at(0).toString(), "2411002");
    EXPECT_EQ(lost.at(0).at(1).toString(), QString(DEVICE_LOST_MESSAGE));
    EXPECT_EQ(lostThreads, std::vector<QThread *>{QCoreApplication::instance()->thread()});
    ASSERT_EQ(failed.count(), 1) << "the acquisition of the lost device failed as well";
    EXPECT_EQ(failed.at(0).at(0).toString(), "2411002");
}

// The system's notices of a spectrometer pulled out and plugged in again reach the window's
// thread as they happen, before any re-detection; the records stay until one.
TEST(DeviceManagerHotplug, ASpectrometerPulledOutAndPluggedInAgainIsNoticed)
{
    Rig rig({smallDevice("2411001", 180.0), smallDevice("2411002", 410.0)});
    WorkingDirectory cwd;
    DeviceManager manager;
    ASSERT_EQ(manager.DetectDeviceLst().size(), 2u);
    QSignalSpy plugged(&manager, &DeviceManager::spectrometerPlugged);
    QObject::connect(&manager, &DeviceManager::spectrometerPlugged, &manager, [&manager] {
        EXPECT_EQ(QThread::currentThread(), manager.thread());
    });

    ASSERT_TRUE(rig.unplug("2411002"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return plugged.count() >= 1; }, 10000));
    EXPECT_EQ(plugged.at(0).at(0).toBool(), false);

    rig.replug("2411002");
    ASSERT_TRUE(QTest::qWaitFor([&] { return plugged.count() >= 2; }, 10000));
    EXPECT_EQ(plugged.at(1).at(0).toBool(), true);
    EXPECT_EQ(plugged.count(), 2);
    EXPECT_EQ(manager.redetect().size(), 2u);
}

// Re-detection finds what is attached now, without a restart: a device pulled out is gone
// from the records, and once plugged in again it is back, with its calibration file read.
TEST(DeviceManagerRedetection, FindsDevicesPulledOutAndPluggedInAgain)
{
    Rig rig({smallDevice("2411001", 180.0), smallDevice("2411002", 410.0)});
    WorkingDirectory cwd;
    DeviceManager manager;
    QSignalSpy redetected(&manager, &DeviceManager::devicesRedetected);
    ASSERT_EQ(manager.DetectDeviceLst().size(), 2u);
    auto serialsOf = [](const std::vector<Spectrometer *> &records) {
        std::vector<std::string> serials;
        for (const Spectrometer *r : records)
            serials.push_back(r->m_strSerialNumber);
        std::sort(serials.begin(), serials.end());
        return serials;
    };

    ASSERT_TRUE(rig.unplug("2411002"));
    EXPECT_EQ(serialsOf(manager.redetect()), std::vector<std::string>{"2411001"});

    rig.replug("2411002");
    const std::vector<float> table = nearTable(smallDevice("2411002", 410.0), -0.5f);
    cwd.writeCalibration("2411002", exactText(table));
    const std::vector<Spectrometer *> records = manager.redetect();
    EXPECT_EQ(serialsOf(records), (std::vector<std::string>{"2411001", "2411002"}));
    for (const Spectrometer *r : records) {
        EXPECT_EQ(r->m_nIndex, r == records[0] ? 0 : 1);
        if (r->m_strSerialNumber == "2411002") {
            EXPECT_EQ(r->m_vecWavelength, widened(table));
        }
    }
    EXPECT_TRUE(manager.isCalibrated("2411002")) << "its calibration file came with it";
    ASSERT_EQ(redetected.count(), 2);
    EXPECT_EQ(redetected.at(0).at(0).toInt(), 1);
    EXPECT_EQ(redetected.at(1).at(0).toInt(), 2);

    // The devices found again acquire as before.
    SpectrumReceiver receiver(manager);
    ASSERT_EQ(manager.StartMeasure(1000, 1), 0);
    ASSERT_TRUE(receiver.waitForReceptions(2));
    manager.StopMeasure();
}
