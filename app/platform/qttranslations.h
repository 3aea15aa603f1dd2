#pragma once

class QCoreApplication;

namespace oradel::platform {

// Loads Qt's own Chinese translations into the application, so that its standard buttons and
// dialogs (OK, Cancel, the folder dialog) speak the program's language. Looked for beside the
// program first (a Windows deployment), then where Qt keeps them. False when none was found:
// Qt's texts then stay English.
bool installQtTranslations(QCoreApplication &application);

} // namespace oradel::platform
