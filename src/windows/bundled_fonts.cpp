// The window's Windows build carries DejaVu Sans and DejaVu Sans Mono: a Windows machine (or
// wine) without Tahoma or Lucida Console still shows every Polish letter in the labels, the
// grid and the log. Registered as the application starts, before any widget exists.
#include <QCoreApplication>
#include <QFontDatabase>
#include <QStringList>

namespace {

void addBundledFonts() {
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"})
        QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/") + QLatin1String(file));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(addBundledFonts)
