#include "rig_workdir.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace oradel::rig {

namespace {

std::runtime_error systemError(const std::string &what, const std::string &path)
{
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

void makeDirectory(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw systemError("cannot create", path);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("not a directory: " + path);
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw systemError("cannot write", path);
    out << content;
    out.close();
    if (!out)
        throw systemError("cannot write", path);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw systemError("cannot read", path);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        throw systemError("cannot read", path);
    return content.str();
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    if (remove(path) != 0 && errno != ENOENT)
        std::fprintf(stderr, "oradel-rig: cannot remove %s: %s\n", path, std::strerror(errno));
    return 0;
}

} // namespace

bool serialUsableInFileName(const std::string &serial)
{
    if (serial.empty())
        return false;
    for (char c : serial)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'))
            return false;
    return true;
}

std::vector<float> calibratedWavelengths(const sim::DeviceConfig &config)
{
    return sim::trueWavelengthTable(config);
}

std::string calibrationFileText(const std::vector<float> &wavelengths)
{
    std::string text;
    char number[32];
    for (size_t i = 0; i < wavelengths.size(); ++i) {
        std::snprintf(number, sizeof number, "%.4f", double(wavelengths[i]));
        text += number;
        text += (i % 8 == 7 || i + 1 == wavelengths.size()) ? '\n' : ' ';
    }
    return text;
}

WorkdirLayout layOutWorkdir(const std::string &dir, const std::vector<sim::DeviceConfig> &devices,
                            const std::vector<bool> &calibrated, const std::string &iconFile)
{
    WorkdirLayout layout;
    makeDirectory(dir + "/SQL");
    const std::string calibrationDir = dir + "/wavelength_calibrated_files";
    makeDirectory(calibrationDir);
    for (size_t k = 0; k < devices.size(); ++k) {
        if (k >= calibrated.size() || !calibrated[k])
            continue;
        // Device-supplied text never becomes a path unless it is a plain name.
        if (!serialUsableInFileName(devices[k].serial)) {
            layout.skippedSerials.push_back(devices[k].serial);
            continue;
        }
        const std::string path = calibrationDir + "/wavelength_calibrated_" + devices[k].serial + ".txt";
        writeFile(path, calibrationFileText(calibratedWavelengths(devices[k])));
        layout.calibrationFiles.push_back(path);
    }
    writeFile(dir + "/app_icon.ico", readFile(iconFile));
    return layout;
}

void removeTree(const std::string &path)
{
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

TemporaryDirectory::TemporaryDirectory(const std::string &prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw systemError("cannot create a directory like", pattern);
    mPath = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory()
{
    removeTree(mPath);
}

} // namespace oradel::rig
