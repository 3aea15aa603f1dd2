#pragma once

#include "angleprofile.h"

#include <QString>
#include <QStringList>

#include <vector>

// The report of one run as a PDF: its parameters and spectrometers, the per-angle table, the
// angle profile's plots with their standard deviations as error bars, and the wavelength x angle
// map. Needs a QApplication (the plots are Qwt widgets rendered onto the pages).
namespace oradel::window {

struct RunReport
{
    qlonglong measureId = 0;
    QString databasePath;
    QString startedAt;  // ISO 8601, empty when not recorded
    QString finishedAt;
    int collectionsCount = 0;
    int integrationTime = 0;
    int rotationAngle = 0;
    QStringList serials;                 // the spectrometers that delivered
    QString sample;                      // as the operator gave them; empty when none was given
    QString note;
    // Each spectrometer's calibration state as the run began; empty for a run stored before it
    // was recorded.
    QVector<QPair<QString, QString>> calibrations; // serial, state
    QStringList lineNames;               // "Al_396.15", one per profile line
    std::vector<oradel::analysis::AngleProfileRow> rows;
    oradel::analysis::AngleMap map;
    bool outliersIncluded = false;
};

// Writes the report to path, whole or not at all; false with the reason in *error.
bool writeRunReportPdf(const QString &path, const RunReport &report, QString *error);

} // namespace oradel::window
