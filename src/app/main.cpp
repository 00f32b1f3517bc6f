// Korvel: the service tool's program entry. The theme is set before the main window exists, so
// the window is themed from its first appearance.
#include "MainUnit.h"
#include "Theme.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationVersion("1.0.0.0");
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
