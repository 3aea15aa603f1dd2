#pragma once

// The sweep's rules that need no device and no widget: angles, drive positions, the steps.

namespace oradel::run {

// Drive position of an angle in degrees: the integer part of 10 × angle + 150.
int angleToPosition(double angle);
// The angle a drive position stands for: where the tube is once sent there. A sweep angle
// between two positions (a step that is no multiple of the resolution) is stored as this.
double positionToAngle(int position);
// The sweep has reached its end once the current angle is no longer below the end limit.
bool sweepEndReached(double currentAngle, double endAngle);
// The angle after `currentAngle`, never beyond `endAngle`. Sums are snapped to 1e-9°, so
// that many small steps land on the angles they name (and on their drive positions).
double nextSweepAngle(double currentAngle, double step, double endAngle);
// Angles a sweep visits, as the run steps through them; at least one.
int sweepAngleCount(double start, double end, double step);
// The smallest step the drive resolves: one drive position.
constexpr double kDriveResolutionDegrees = 0.1;

// Truncation toward zero, saturating at the int range; NaN gives 0.
int truncateToInt(double value);

} // namespace oradel::run
