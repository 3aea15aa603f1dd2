#include "plasma_lines.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace oradel::sim {

namespace {

constexpr size_t FIELD_COUNT = 8;

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> splitFields(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ','))
        fields.push_back(trimmed(field));
    if (!line.empty() && line.back() == ',')
        fields.emplace_back();
    return fields;
}

bool parseNumber(const std::string &text, double &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

} // namespace

std::vector<PlasmaLine> parsePlasmaLines(const std::string &text, std::vector<std::string> *errors)
{
    std::vector<PlasmaLine> lines;
    std::istringstream in(text);
    std::string raw;
    bool headerSeen = false;
    int lineNumber = 0;
    auto reject = [&](const std::string &why) {
        if (errors)
            errors->push_back("line " + std::to_string(lineNumber) + ": " + why);
    };
    while (std::getline(in, raw)) {
        ++lineNumber;
        const std::string line = trimmed(raw);
        if (line.empty() || line.front() == '#')
            continue;
        if (!headerSeen) {
            headerSeen = true;
            continue;
        }
        const std::vector<std::string> fields = splitFields(line);
        if (fields.size() != FIELD_COUNT) {
            reject("expected " + std::to_string(FIELD_COUNT) + " fields");
            continue;
        }
        PlasmaLine entry;
        entry.element = fields[0];
        if (entry.element.empty()) {
            reject("no element");
            continue;
        }
        if (!parseNumber(fields[1], entry.wavelengthNm) || !parseNumber(fields[2], entry.upperEnergyEv)
            || !parseNumber(fields[3], entry.gA) || !parseNumber(fields[4], entry.massU)
            || entry.wavelengthNm <= 0.0 || entry.upperEnergyEv < 0.0 || entry.gA <= 0.0 || entry.massU <= 0.0) {
            reject("wavelength, energy, gA and mass must be positive numbers");
            continue;
        }
        const bool anyStark = !fields[5].empty() || !fields[6].empty() || !fields[7].empty();
        if (anyStark) {
            if (!parseNumber(fields[5], entry.starkFwhmNm) || !parseNumber(fields[6], entry.starkRefDensityCm3)
                || !parseNumber(fields[7], entry.starkDensityExponent) || entry.starkFwhmNm <= 0.0
                || entry.starkRefDensityCm3 <= 0.0 || entry.starkDensityExponent <= 0.0) {
                reject("Stark width, reference density and exponent must all be positive numbers");
                continue;
            }
        }
        lines.push_back(entry);
    }
    return lines;
}

const std::vector<PlasmaLine> &plasmaLines()
{
    static const std::vector<PlasmaLine> lines = parsePlasmaLines(plasmaLineTableText());
    return lines;
}

} // namespace oradel::sim
