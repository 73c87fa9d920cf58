#include "framework/ui/LabelFonts.h"

#include <QFontDatabase>

#include "platform/console/Console.h"

void sayWhenNoFontHasTheLabels() {
#ifdef Q_OS_LINUX
  // Qt falls back to any installed family that writes Korean, so one is enough.
  if (!QFontDatabase::families(QFontDatabase::Korean).isEmpty()) return;
  platform::logLine(
      QStringLiteral("Fonts: no installed font has Korean letters, so the window's labels show as empty boxes; "
                     "install one and start again (Debian: sudo apt install fonts-nanum)"));
#endif
}
