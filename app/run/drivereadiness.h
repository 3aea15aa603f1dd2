#pragma once

namespace oradel::run {

// Whether the probe tube drive can take a run: its port is open and its start-up chain homed it
// and set its speeds since the port was last opened.
class DriveReadiness
{
public:
    // The start-up chain's last step confirmed (speeds set after homing).
    void setupFinished() { m_configured = true; }
    // The port went away: the set-up runs again once it is back.
    void portLost() { m_configured = false; }
    // A run may start only on a drive whose port is open and whose set-up went through.
    bool ready(bool portOpen) const { return portOpen && m_configured; }

private:
    bool m_configured = false;
};

} // namespace oradel::run
