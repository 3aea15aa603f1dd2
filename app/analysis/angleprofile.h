#pragma once

#include <QString>

#include <map>
#include <optional>
#include <vector>

// How the plasma's light changes with the probe tube's angle: per angle of a run, the mean and
// standard deviation of the chosen lines' intensities, the electron temperature and density and
// each element's mass fraction over the angle's acquisitions, with the acquisitions that stand
// apart from their angle's others (a misfire of the laser) found and, by default, left out.
// Plain data in, plain data out: the run browser, the report and the command-line tool share it.
namespace oradel::analysis {

// One stored acquisition as the profile needs it.
struct ProfileSample
{
    double angleDeg = 0.0;
    std::vector<double> wavelengths; // the combined spectrum, nm, ascending
    std::vector<double> intensities;
    std::optional<double> temperatureK;
    std::optional<double> electronDensityCm3;
    bool temperatureFlagged = false; // the analysis did not vouch for the value
    bool densityFlagged = false;
    std::map<QString, double> massFractions; // element -> fraction of 1
};

// A line whose intensity the profile follows.
struct ProfileLine
{
    QString element;
    double wavelengthNm = 0.0;
};

// The mean of one value over an angle's acquisitions that have it; sd needs two of them.
struct ProfileValue
{
    std::optional<double> mean;
    std::optional<double> sd;
    int count = 0;
    bool flagged = false; // at least one acquisition's value was flagged by the analysis
};

struct AngleProfileRow
{
    double angleDeg = 0.0;
    int acquisitions = 0;
    int outliers = 0;
    std::vector<bool> outlier; // per acquisition of the angle, in storage order
    ProfileValue temperatureK;
    ProfileValue electronDensityCm3;
    std::vector<ProfileValue> lineIntensity;           // one per ProfileLine, in their order
    std::map<QString, ProfileValue> massFraction;      // every element any acquisition reports
};

// Where an acquisition counts as an outlier of its angle. Both tests use the robust spread of the
// angle's acquisitions (1.4826 x the median absolute deviation, the standard deviation of a
// normal sample), with a floor so that nearly identical acquisitions do not make every small
// difference an outlier; an angle needs at least minAcquisitions to judge any of them.
struct OutlierRule
{
    double totalIntensitySpreads = 5.0;  // |total - median| beyond this many spreads
    double totalIntensityFloor = 0.02;   // spread at least this share of the median total
    double spectralAngleSpreads = 5.0;   // angle to the median spectrum beyond median + this many spreads
    double spectralAngleFloorRad = 0.01; // spread at least this many radians
    int minAcquisitions = 3;
};

struct ProfileOptions
{
    bool includeOutliers = false; // the switch that puts outliers back into the means
    OutlierRule outlierRule;
    // The line's peak is looked for within this distance of its wavelength, and its local
    // baseline is the median of the points between baselineInnerNm and baselineOuterNm on
    // both sides.
    double peakWindowNm = 0.25;
    double baselineInnerNm = 0.75;
    double baselineOuterNm = 2.0;
};

// The line's height above its local baseline; nothing where the spectrum does not cover the
// line and its surroundings.
std::optional<double> lineHeightAboveBaseline(const std::vector<double> &wavelengths,
                                              const std::vector<double> &intensities, double lineNm,
                                              const ProfileOptions &options = {});

// Which of one angle's acquisitions stand apart: total intensity far from the angle's median,
// or a spectral angle to the angle's median spectrum (pixel by pixel, over the common length)
// far beyond the others'.
std::vector<bool> findOutliers(const std::vector<const ProfileSample *> &atAngle, const OutlierRule &rule);

// One row per angle, in the order the angles first appear in `samples` (the sweep's order).
std::vector<AngleProfileRow> angleProfile(const std::vector<ProfileSample> &samples,
                                          const std::vector<ProfileLine> &lines, const ProfileOptions &options = {});

// The wavelength x angle map: per angle (in sweep order) the mean spectrum of its acquisitions
// (outliers left out as the profile leaves them out) on the wavelengths of the run's first
// acquisition, each other spectrum interpolated onto them.
struct AngleMap
{
    std::vector<double> angles;
    std::vector<double> wavelengths;
    std::vector<std::vector<double>> intensities; // [angle][wavelength]
};
AngleMap angleMap(const std::vector<ProfileSample> &samples, const ProfileOptions &options = {});

} // namespace oradel::analysis
