#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVector>

// Finds emission peaks in one spectrum (wavelengths x and intensities y, equally long) and,
// given element targets, looks for each target line within a wavelength tolerance.
// All operations are static and stateless; no instance is ever made.
class PeakFinder : public QObject
{
    Q_OBJECT

public:
    struct ElementTarget
    {
        QString element;           // element symbol as written in the target text
        QVector<double> wavelengths; // target lines in nm, in the order written
    };

    struct Options
    {
        double tolerance = 0.5;    // nm either side of a target line
        int typicalPeakWidth = 5;  // baseline window = max(11, 3 × this) points
        double minProminence = 0.0; // 0 or less switches the prominence test off
        int minWidthPixels = 2;
        bool useCurvature = true;
        double minCurvature = 0.0; // least negated second derivative, single precision
        double widthLevel = 0.5;   // fraction of the height at which the width is taken
        double maxAsymmetry = 6.0;
    };

    struct PeakInfo
    {
        double wavelength = 0.0;
        double intensity = 0.0;
        double fwhm = 0.0;
        double area = 0.0;
        QString element;
        double targetWavelength = 0.0;
        bool matched = false;
    };

    struct DetectResult
    {
        QList<PeakInfo> peaks;
        QVector<QString> messages;
    };

    static DetectResult DetectPeaks(const QVector<float> &x, const QVector<float> &y,
                                    const QVector<ElementTarget> &targets, const Options &options);

    // Candidates range.first … range.second (negative first: 1, negative last: n − 2),
    // always limited to 1 … n − 2.
    static QList<PeakInfo> findLocalMaxima(const QVector<float> &x, const QVector<float> &yc,
                                           const QVector<float> &d2, QPair<int, int> range,
                                           const Options &options);

    static QVector<float> baselineCorrect(const QVector<float> &y, int window);
    static QVector<float> movingAverage(const QVector<float> &y, int window);
    static QVector<float> secondDerivative(const QVector<float> &y);

    static int lowerBound(const QVector<float> &x, float value);
    static int upperBound(const QVector<float> &x, float value);
    static double interpolateX(const QVector<float> &x, int i, double t);
    static double interpolateY(const QVector<float> &y, int i, double t);

    static float scanLocalValleyLeft(const QVector<float> &y, int i);
    static float scanLocalValleyRight(const QVector<float> &y, int i);
    static double scanHalfWidthLeft(const QVector<float> &x, const QVector<float> &y, int i, double level);
    static double scanHalfWidthRight(const QVector<float> &x, const QVector<float> &y, int i, double level);
    static int countLeftPixelsAbove(const QVector<float> &y, int i, double level);
    static int countRightPixelsAbove(const QVector<float> &y, int i, double level);
    static double integrateAroundPeak(const QVector<float> &x, const QVector<float> &y, int i, double level);

    // Targets from a text such as "Al:394.40,396.15;Ca:393.37": elements separated by ';',
    // element and lines by ':', lines by ','. Parts without exactly one ':' are skipped; a
    // line that is not a finite number reads as 0.
    static QVector<ElementTarget> parseElementTargets(const QString &text);
};
