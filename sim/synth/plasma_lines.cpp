#include "plasma_lines.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace oradel::sim {

namespace {

// The original layout, which a header without known names stands for.
const std::vector<std::string> LEGACY_COLUMNS = {"element",       "wavelength_nm",         "upper_energy_ev",
                                                 "gA_per_s",      "atomic_mass_u",         "stark_fwhm_nm",
                                                 "stark_ref_density_cm3", "stark_density_exponent"};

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

// Rows of a CSV text with '#' comments and a header, each as named fields.
class CsvRows
{
public:
    CsvRows(const std::string &text, const std::vector<std::string> &knownColumns) : m_in(text)
    {
        m_known = knownColumns;
    }

    // The next data row; false at the end. A row with the wrong field count is reported.
    bool next(std::vector<std::string> &fields, int &lineNumber, std::string &problem)
    {
        std::string raw;
        while (std::getline(m_in, raw)) {
            ++m_lineNumber;
            const std::string line = trimmed(raw);
            if (line.empty() || line.front() == '#')
                continue;
            if (!m_headerSeen) {
                m_headerSeen = true;
                m_columns = splitFields(line);
                const bool named = std::find(m_columns.begin(), m_columns.end(), m_known.front()) != m_columns.end();
                if (!named)
                    m_columns = LEGACY_COLUMNS;
                continue;
            }
            lineNumber = m_lineNumber;
            fields = splitFields(line);
            problem.clear();
            if (fields.size() != m_columns.size())
                problem = "expected " + std::to_string(m_columns.size()) + " fields";
            return true;
        }
        return false;
    }

    std::string field(const std::vector<std::string> &fields, const std::string &name) const
    {
        const auto at = std::find(m_columns.begin(), m_columns.end(), name);
        if (at == m_columns.end() || size_t(at - m_columns.begin()) >= fields.size())
            return {};
        return fields[size_t(at - m_columns.begin())];
    }

private:
    std::istringstream m_in;
    std::vector<std::string> m_known;
    std::vector<std::string> m_columns;
    bool m_headerSeen = false;
    int m_lineNumber = 0;
};

} // namespace

std::vector<PlasmaLine> parsePlasmaLines(const std::string &text, std::vector<std::string> *errors)
{
    std::vector<PlasmaLine> lines;
    CsvRows rows(text, {"element"});
    std::vector<std::string> fields;
    int lineNumber = 0;
    std::string problem;
    auto reject = [&](const std::string &why) {
        if (errors)
            errors->push_back("line " + std::to_string(lineNumber) + ": " + why);
    };
    while (rows.next(fields, lineNumber, problem)) {
        if (!problem.empty()) {
            reject(problem);
            continue;
        }
        PlasmaLine entry;
        entry.element = rows.field(fields, "element");
        if (entry.element.empty()) {
            reject("no element");
            continue;
        }
        if (!parseNumber(rows.field(fields, "wavelength_nm"), entry.wavelengthNm)
            || !parseNumber(rows.field(fields, "upper_energy_ev"), entry.upperEnergyEv)
            || !parseNumber(rows.field(fields, "gA_per_s"), entry.gA)
            || !parseNumber(rows.field(fields, "atomic_mass_u"), entry.massU) || entry.wavelengthNm <= 0.0
            || entry.upperEnergyEv < 0.0 || entry.gA <= 0.0 || entry.massU <= 0.0) {
            reject("wavelength, energy, gA and mass must be positive numbers");
            continue;
        }
        const std::string ion = rows.field(fields, "ion");
        double ionValue = 1.0;
        if (!ion.empty() && (!parseNumber(ion, ionValue) || (ionValue != 1.0 && ionValue != 2.0))) {
            reject("ion must be 1 or 2");
            continue;
        }
        entry.ion = int(ionValue);
        const std::string lower = rows.field(fields, "lower_energy_ev");
        if (!lower.empty()
            && (!parseNumber(lower, entry.lowerEnergyEv) || entry.lowerEnergyEv < 0.0
                || entry.lowerEnergyEv >= entry.upperEnergyEv)) {
            reject("the lower energy must lie between 0 and the upper energy");
            continue;
        }
        const std::string width = rows.field(fields, "stark_fwhm_nm");
        const std::string reference = rows.field(fields, "stark_ref_density_cm3");
        const std::string exponent = rows.field(fields, "stark_density_exponent");
        if (!width.empty() || !reference.empty() || !exponent.empty()) {
            if (!parseNumber(width, entry.starkFwhmNm) || !parseNumber(reference, entry.starkRefDensityCm3)
                || !parseNumber(exponent, entry.starkDensityExponent) || entry.starkFwhmNm <= 0.0
                || entry.starkRefDensityCm3 <= 0.0 || entry.starkDensityExponent <= 0.0) {
                reject("Stark width, reference density and exponent must all be positive numbers");
                continue;
            }
        }
        entry.flags = rows.field(fields, "flags");
        const std::string doublet = rows.field(fields, "doublet_nm");
        if (!doublet.empty() && (!parseNumber(doublet, entry.doubletNm) || entry.doubletNm <= 0.0)) {
            reject("the doublet's other wavelength must be a positive number");
            continue;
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

const std::vector<SpeciesData> &plasmaSpecies()
{
    static const std::vector<SpeciesData> species = [] {
        std::vector<SpeciesData> out;
        CsvRows rows(plasmaSpeciesTableText(), {"element"});
        std::vector<std::string> fields;
        int lineNumber = 0;
        std::string problem;
        while (rows.next(fields, lineNumber, problem)) {
            SpeciesData s;
            s.element = rows.field(fields, "element");
            double ion = 0.0;
            bool ok = problem.empty() && !s.element.empty() && parseNumber(rows.field(fields, "ion"), ion)
                      && parseNumber(rows.field(fields, "ionisation_energy_ev"), s.ionisationEnergyEv);
            for (size_t i = 0; i < s.coefficients.size(); ++i)
                ok = ok && parseNumber(rows.field(fields, "a" + std::to_string(i)), s.coefficients[i]);
            s.ion = int(ion);
            if (ok)
                out.push_back(s);
        }
        return out;
    }();
    return species;
}

} // namespace oradel::sim
