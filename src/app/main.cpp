// Korvel: the service tool's program entry. The theme is set before the main window exists, so
// the window is themed from its first appearance.
#include "MainUnit.h"
#include "Theme.h"
#include "slash_help.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kUsage =
#ifdef _WIN32
    "Usage: korvel [--help | /? | --version]\n"
#else
    "Usage: korvel [--help | --version]\n"
#endif
    "\n"
    "The Korvel display module's service tool: one window that reads and writes the module's\n"
    "registers over TCP, sends its display text and restarts it. The module's address and\n"
    "port are typed into the window (192.168.10.50 and 502 at start); nothing is sent until a\n"
    "command is clicked. The window takes no other arguments and keeps no settings.\n"
    "\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "korvelctl does the same from the command line, for scripts and many modules at once.\n";

bool isHelp(const char* argument) {
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

constexpr const char* kNoDisplay =
    "korvel: no display to open the window on (%s). The window needs a desktop session;\n"
    "korvelctl does the same from the command line without one.\n";

// Qt's own words for a display it cannot open end in an abort and a hint to reinstall; a user
// on a terminal without a desktop needs to hear that, and where to turn, instead.
void startupMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return;
    }
    std::fprintf(stderr, kNoDisplay, "Qt could open none of its platforms, see above");
    std::fflush(stderr);
    std::_Exit(1);
}

// Where Qt would look for an X or Wayland display and finds neither named.
bool displayMissing() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    const auto unset = [](const char* name) {
        const char* value = std::getenv(name);
        return !value || !*value;
    };
    return unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY");
#else
    return false;
#endif
}

} // namespace

int main(int argc, char** argv) {
    korvel::windows::acceptWindowHelp(argc, argv);
    // Answered before Qt starts, so packaging scripts and a terminal without a display get it.
    if (argc == 2 && (isHelp(argv[1]) || std::strcmp(argv[1], "--version") == 0)) {
        char version[512];
        std::snprintf(version, sizeof version, "korvel %s\n%s\n%s\n", KORVEL_VERSION,
                      KORVEL_COPYRIGHT, KORVEL_LICENCE);
        const char* text = isHelp(argv[1]) ? kUsage : version;
        if (korvel::windows::showInMessageBox(text))
            return 0;
        std::fputs(text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (displayMissing()) {
        std::fprintf(stderr, kNoDisplay, "neither DISPLAY nor WAYLAND_DISPLAY is set");
        return 1;
    }
    const QtMessageHandler previous = qInstallMessageHandler(startupMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    // Qt has taken its own options out; anything left is not for the window.
    if (QApplication::arguments().size() > 1) {
        std::fprintf(stderr, "korvel: unknown argument '%s'\n%s",
                     qPrintable(QApplication::arguments().at(1)), kUsage);
        return 2;
    }
    QApplication::setApplicationVersion(KORVEL_VERSION);
    QApplication::setDesktopFileName("korvel");
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/korvel-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);

    korvel::ui::TrySetStyle(korvel::ui::kThemeName, true);

    TMainForm MainForm;
    MainForm.show();
    return app.exec();
}
