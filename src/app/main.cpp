// Korvel: the service tool's program entry. The theme is set before the main window exists, so
// the window is themed from its first appearance.
#include "MainUnit.h"
#include "Theme.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Answered before Qt starts, so packaging scripts and a terminal without a display get it.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvel %s\n%s\n%s\n", KORVEL_VERSION, KORVEL_COPYRIGHT, KORVEL_LICENCE);
        return 0;
    }
    QApplication app(argc, argv);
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
