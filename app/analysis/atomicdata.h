#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <array>

// What the analysis knows of each line and species: the line table and the ionisation
// energies and partition functions, both shipped as data files compiled in.
namespace oradel::analysis {

// One line of the line table.
struct TableLine
{
    QString element;
    int ion = 1;                // 1 neutral atom, 2 singly charged ion
    double wavelengthNm = 0.0;  // in air
    double lowerEnergyEv = 0.0; // E_i
    double upperEnergyEv = 0.0; // E_k
    double gA = 0.0;            // g_k * A_ki, 1/s
    double massU = 0.0;         // emitter mass, for the Doppler width and the mass fractions
    double starkFwhmNm = 0.0;   // electron-impact FWHM at starkRefDensityCm3; 0 when unknown
    double starkRefDensityCm3 = 0.0;
    double starkDensityExponent = 1.0; // FWHM ~ (n_e / reference)^exponent
    bool selfAbsorbing = false; // resonance or low-level line: used only when shown optically thin
    bool ambient = false;       // of the surrounding gas: not part of the sample's composition
    double doubletNm = 0.0;     // the other line of a fixed-ratio doublet; 0 when none
    bool hasStarkData() const { return starkFwhmNm > 0.0; }
};

// The line table shipped with the application.
const QVector<TableLine> &builtInLineTable();
// Reads a line table in the shipped format ('#' comments, one header line naming the
// columns, one row per line; a header without the known names stands for the original
// eight columns); rows that cannot be read are skipped and described in `errors`.
QVector<TableLine> parseLineTable(const QString &text, QStringList *errors = nullptr);

// An atom (ion 1) or singly charged ion (ion 2) of the shipped partition-function table.
struct Species
{
    QString element;
    int ion = 1;
    double ionisationEnergyEv = 0.0;
    std::array<double, 6> coefficients{}; // ln U = sum a_i (ln T)^i
};

const QVector<Species> &speciesTable();
// Nothing for a species the table does not hold.
const Species *findSpecies(const QString &element, int ion);
// The partition function at temperatureK (the fits' end values beyond 1000-16000 K); 1 for no
// species.
double speciesPartitionFunction(const Species *species, double temperatureK);

// A number of a data file: finite, or refused.
bool parseField(const QString &text, double &value);

} // namespace oradel::analysis
