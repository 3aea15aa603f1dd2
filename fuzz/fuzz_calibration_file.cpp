// The wavelength calibration file reader on arbitrary file contents and arbitrary serial
// numbers (the serial number comes from the device and becomes part of the path).
// Input: u8 serial length, the serial number, then the file's contents.
//
// Properties: a serial number that is not a plain name (letters, digits, '-', '_') is
// refused before any file is touched; a file that is read gives one finite value per token,
// and the values written back with full precision read back unchanged.

#include "devicemanager.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

#include <QCoreApplication>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DeviceManager *gManager = nullptr;
std::string gFolder;

int gHome = -1; // the working directory libFuzzer resolves its paths against

void removeFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(gFolder, ignored);
}

// The reader works relative to the working directory: it gets a folder of its own while it runs.
struct InCalibrationFolder
{
    InCalibrationFolder()
    {
        if (::chdir(gFolder.c_str()) != 0)
            std::abort();
    }
    ~InCalibrationFolder()
    {
        if (::fchdir(gHome) != 0)
            std::abort();
    }
};

bool isPlainName(const std::string &serial)
{
    if (serial.empty())
        return false;
    for (const char c : serial) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        if (!plain)
            return false;
    }
    return true;
}

std::string fileFor(const std::string &serial)
{
    return "wavelength_calibrated_files/wavelength_calibrated_" + serial + ".txt";
}

bool writeFile(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    return static_cast<bool>(out);
}

bool refuses(const std::string &serial)
{
    try {
        gManager->readWavelengthCalibratedFile(serial);
    } catch (const std::runtime_error &) {
        return true;
    }
    return false;
}

size_t tokenCount(const std::string &contents)
{
    std::istringstream in(contents);
    size_t count = 0;
    std::string token;
    while (in >> token)
        ++count;
    return count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    new QCoreApplication(*argc, *argv); // lives for the whole process
    char folder[] = "/tmp/oradel-fuzz-calibration-XXXXXX";
    gHome = ::open(".", O_RDONLY | O_DIRECTORY);
    if (gHome < 0 || ::mkdtemp(folder) == nullptr ||
        ::mkdir((std::string(folder) + "/wavelength_calibrated_files").c_str(), 0700) != 0) {
        std::perror("fuzz_calibration_file: working folder");
        std::abort();
    }
    gFolder = folder;
    std::atexit(removeFolder);
    gManager = new DeviceManager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    oradel::fuzz::InputReader in(data, size);
    const std::string serial = in.text(in.u8());
    const std::vector<uint8_t> rest = in.rest();
    const std::string contents(rest.begin(), rest.end());
    const InCalibrationFolder inFolder;

    if (!isPlainName(serial)) {
        // Were it used, a serial like "../x" would name a file outside the folder.
        FUZZ_CHECK(refuses(serial));
        return 0;
    }
    if (!writeFile(fileFor(serial), contents)) {
        // A name too long for the file system: there is no such file to read.
        FUZZ_CHECK(refuses(serial));
        return 0;
    }
    std::vector<float> values;
    try {
        values = gManager->readWavelengthCalibratedFile(serial);
    } catch (const std::runtime_error &) {
        std::remove(fileFor(serial).c_str());
        return 0; // a token that is not a number: the documented refusal
    }
    FUZZ_CHECK(values.size() == tokenCount(contents));
    for (const float v : values)
        FUZZ_CHECK(std::isfinite(v));

    // What the reader accepted, written back exactly, reads back the same.
    std::string again;
    char number[32];
    for (const float v : values) {
        std::snprintf(number, sizeof number, "%.9g\n", static_cast<double>(v));
        again += number;
    }
    FUZZ_CHECK(writeFile(fileFor(serial), again));
    const std::vector<float> reread = gManager->readWavelengthCalibratedFile(serial);
    FUZZ_CHECK(reread.size() == values.size());
    for (size_t i = 0; i < values.size(); ++i)
        FUZZ_CHECK(reread[i] == values[i]);
    std::remove(fileFor(serial).c_str());
    return 0;
}
