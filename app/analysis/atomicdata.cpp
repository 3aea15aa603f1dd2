/*
 * Turns two compiled-in CSV files into tables that are built on first use and kept for the rest of
 * the run. Cells are looked up by the column names of the header row, and a row that fails a check
 * is dropped without losing the rest of the table. The line table goes through parseLineTable,
 * which also takes a caller's own text and can report each refused row. findSpecies hands out
 * pointers into the species table, and speciesPartitionFunction evaluates the fit behind such a
 * pointer.
 */
#include "atomicdata.h"

#include <QFile>

#include <algorithm>
#include <cmath>

// The data files are compiled in; a static library needs its resources registered by hand.
static void registerPlasmaData()
{
    // The macro declares a function itself and cannot stand inside a namespace, so this wrapper
    // has to stay at global scope.
    Q_INIT_RESOURCE(plasma_data);
}

namespace oradel::analysis {

const QVector<Species> &speciesTable()
{
    // The lambda runs once, on the first call, while other threads wait for it. The vector is
    // const afterwards, which keeps the pointers returned by findSpecies valid.
    static const QVector<Species> table = [] {
        registerPlasmaData();
        QVector<Species> out;
        QFile file(QStringLiteral(":/plasma/partition_functions.csv"));
        // A failed open is not retried: the table stays empty for the run, findSpecies returns
        // nullptr and the partition function falls back to 1.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return out;
        QStringList columns;
        for (const QString &raw : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            const QString row = raw.trimmed();
            if (row.isEmpty() || row.startsWith(QLatin1Char('#')))
                continue;
            QStringList fields = row.split(QLatin1Char(','));
            for (QString &field : fields)
                field = field.trimmed();
            if (columns.isEmpty()) {
                columns = fields;
                continue;
            }
            if (fields.size() != columns.size())
                continue;
            // A missing column gives index -1, for which value() returns an empty string that does
            // not parse. `ok` is cleared but never set again, so one bad cell drops the whole row.
            auto number = [&](const QString &name, bool &ok) {
                bool good = false;
                const double value = fields.value(columns.indexOf(name)).toDouble(&good);
                ok = ok && good && std::isfinite(value);
                return value;
            };
            Species s;
            bool ok = true;
            s.element = fields.value(columns.indexOf(QStringLiteral("element")));
            s.ion = int(number(QStringLiteral("ion"), ok));
            s.ionisationEnergyEv = number(QStringLiteral("ionisation_energy_ev"), ok);
            for (int i = 0; i < 6; ++i)
                s.coefficients[size_t(i)] = number(QStringLiteral("a%1").arg(i), ok);
            if (ok && !s.element.isEmpty())
                out.append(s);
        }
        return out;
    }();
    return table;
}

const Species *findSpecies(const QString &element, int ion)
{
    for (const Species &s : speciesTable())
        if (s.ion == ion && s.element == element)
            return &s;
    return nullptr;
}

double speciesPartitionFunction(const Species *species, double temperatureK)
{
    if (!species)
        return 1.0;
    // The fits hold from 1000 to 16000 K; beyond, the nearer end.
    const double lnT = std::log(std::clamp(temperatureK, 1000.0, 16000.0));
    // Horner's scheme from a5 down to a0. With a0 = 1, a1 = 2 and the rest 0, the passes give 0,
    // 0, 0, 0, 2 and then 2 lnT + 1, the logarithm of the result.
    double exponent = 0.0;
    for (int i = 5; i >= 0; --i)
        exponent = exponent * lnT + species->coefficients[size_t(i)];
    return std::exp(exponent);
}

bool parseField(const QString &text, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && std::isfinite(value);
}

const QVector<TableLine> &builtInLineTable()
{
    static const QVector<TableLine> table = [] {
        registerPlasmaData();
        QFile file(QStringLiteral(":/plasma/libs_lines.csv"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return QVector<TableLine>();
        return parseLineTable(QString::fromUtf8(file.readAll()));
    }();
    return table;
}

QVector<TableLine> parseLineTable(const QString &text, QStringList *errors)
{
    // The original layout, which a header without the known names stands for.
    static const QStringList legacyColumns = {
        QStringLiteral("element"),       QStringLiteral("wavelength_nm"),         QStringLiteral("upper_energy_ev"),
        QStringLiteral("gA_per_s"),      QStringLiteral("atomic_mass_u"),         QStringLiteral("stark_fwhm_nm"),
        QStringLiteral("stark_ref_density_cm3"), QStringLiteral("stark_density_exponent")};
    QVector<TableLine> table;
    QStringList columns;
    const QStringList rows = text.split(QLatin1Char('\n'));
    // Counts every row from 1, blank and comment rows included, so that the messages give the line
    // number seen in an editor.
    for (int number = 1; number <= rows.size(); ++number) {
        const QString row = rows.at(number - 1).trimmed();
        if (row.isEmpty() || row.startsWith(QLatin1Char('#')))
            continue;
        QStringList fields = row.split(QLatin1Char(','));
        for (QString &field : fields)
            field = field.trimmed();
        if (columns.isEmpty()) {
            // The first row that is neither blank nor a comment is consumed as the header in both
            // cases and never becomes data.
            columns = fields.contains(QStringLiteral("element")) ? fields : legacyColumns;
            continue;
        }
        auto reject = [&](const QString &why) {
            if (errors)
                errors->append(QStringLiteral("line %1: %2").arg(number).arg(why));
        };
        if (fields.size() != columns.size()) {
            reject(QStringLiteral("expected %1 fields").arg(columns.size()));
            continue;
        }
        // A column absent from the header reads as an empty string, just like a blank cell, so
        // optional columns can be left out altogether.
        auto field = [&](const char *name) { return fields.value(columns.indexOf(QLatin1String(name))); };
        TableLine line;
        line.element = field("element");
        if (line.element.isEmpty()) {
            reject(QStringLiteral("no element"));
            continue;
        }
        if (!parseField(field("wavelength_nm"), line.wavelengthNm)
            || !parseField(field("upper_energy_ev"), line.upperEnergyEv) || !parseField(field("gA_per_s"), line.gA)
            || !parseField(field("atomic_mass_u"), line.massU) || line.wavelengthNm <= 0.0 || line.upperEnergyEv < 0.0
            || line.gA <= 0.0 || line.massU <= 0.0) {
            reject(QStringLiteral("wavelength, energy, gA and mass must be positive numbers"));
            continue;
        }
        // Read as a double so that "2.0" passes while "1.5" is refused; a blank cell means the
        // neutral atom.
        double ion = 1.0;
        if (!field("ion").isEmpty() && (!parseField(field("ion"), ion) || (ion != 1.0 && ion != 2.0))) {
            reject(QStringLiteral("ion must be 1 or 2"));
            continue;
        }
        line.ion = int(ion);
        if (!field("lower_energy_ev").isEmpty()
            && (!parseField(field("lower_energy_ev"), line.lowerEnergyEv) || line.lowerEnergyEv < 0.0
                || line.lowerEnergyEv >= line.upperEnergyEv)) {
            reject(QStringLiteral("the lower energy must lie between 0 and the upper energy"));
            continue;
        }
        // All three Stark cells or none: a width of 0.1 with a blank density is refused. With all
        // three blank the width stays 0 and hasStarkData() is false.
        if (!field("stark_fwhm_nm").isEmpty() || !field("stark_ref_density_cm3").isEmpty()
            || !field("stark_density_exponent").isEmpty()) {
            if (!parseField(field("stark_fwhm_nm"), line.starkFwhmNm)
                || !parseField(field("stark_ref_density_cm3"), line.starkRefDensityCm3)
                || !parseField(field("stark_density_exponent"), line.starkDensityExponent) || line.starkFwhmNm <= 0.0
                || line.starkRefDensityCm3 <= 0.0 || line.starkDensityExponent <= 0.0) {
                reject(QStringLiteral("Stark width, reference density and exponent must all be positive numbers"));
                continue;
            }
        }
        // Letters are matched by case and in any order, so "RA" sets both flags and a blank cell
        // neither.
        const QString flags = field("flags");
        line.selfAbsorbing = flags.contains(QLatin1Char('R'));
        line.ambient = flags.contains(QLatin1Char('A'));
        if (!field("doublet_nm").isEmpty() && (!parseField(field("doublet_nm"), line.doubletNm) || line.doubletNm <= 0.0)) {
            reject(QStringLiteral("the doublet's other wavelength must be a positive number"));
            continue;
        }
        table.append(line);
    }
    return table;
}

} // namespace oradel::analysis
