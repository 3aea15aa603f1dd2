#pragma once

// The working directory the application runs in: its database folder, the wavelength
// calibration files and the window icon.

#include "firmware_model.h"

#include <string>
#include <vector>

namespace oradel::rig {

// A serial number may name a file only when it is made of letters, digits, '-' and '_'.
bool serialUsableInFileName(const std::string &serial);

// The table a calibration of this device gives: the true wavelengths its lines are rendered on,
// its own table with the smooth correction a calibration against lamp lines finds.
std::vector<float> calibratedWavelengths(const sim::DeviceConfig &config);

// Calibration file text: decimal numbers, eight to a line, separated by blanks.
std::string calibrationFileText(const std::vector<float> &wavelengths);

struct WorkdirLayout
{
    std::vector<std::string> calibrationFiles; // paths written
    std::vector<std::string> skippedSerials;   // calibrated devices whose serial cannot name a file
};

// Creates SQL/ and wavelength_calibrated_files/ in `dir` (which must exist), writes
// "wavelength_calibrated_files/wavelength_calibrated_<serial>.txt" for every device marked
// in `calibrated`, and copies `iconFile` to "app_icon.ico". Files already there are replaced;
// a database already there is kept. Throws std::runtime_error.
WorkdirLayout layOutWorkdir(const std::string &dir, const std::vector<sim::DeviceConfig> &devices,
                            const std::vector<bool> &calibrated, const std::string &iconFile);

// Removes a directory tree without following symbolic links. Quiet about what is already gone.
void removeTree(const std::string &path);

// A directory made under $TMPDIR (or /tmp) and removed with everything in it on destruction.
class TemporaryDirectory
{
public:
    explicit TemporaryDirectory(const std::string &prefix); // throws std::runtime_error
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::string &path() const { return mPath; }

private:
    std::string mPath;
};

} // namespace oradel::rig
