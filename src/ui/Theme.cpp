/*
 * Looks a theme up by name among the resource files and applies its widget style and palette to
 * the whole application. The lookup yields a path, which is opened again as settings to read the
 * style key and the colours. An empty path means nothing matched, and then neither style nor
 * palette is touched.
 */
#include "Theme.h"

#include "UserNotice.h"

#include <QApplication>
#include <QDirIterator>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPalette>
#include <QSettings>
#include <QStyleFactory>

namespace korvel::ui {
namespace {

QString findTheme(const QString& name) {
    QDirIterator files(":/themes", {"*.theme"}, QDir::Files);
    while (files.hasNext()) {
        const QString path = files.next();
        const QSettings theme(path, QSettings::IniFormat);
        if (theme.value("Theme/Name").toString().compare(name, Qt::CaseInsensitive) == 0)
            return path;
    }
    return {};
}

// [Palette] holds "Role=#rrggbb" for every group, [Disabled] the disabled group's exceptions.
QPalette readPalette(QSettings& theme) {
    const QMetaEnum roles = QMetaEnum::fromType<QPalette::ColorRole>();
    QPalette palette;
    // The order matters: All fills every group, then Disabled overwrites just its own. With Text
    // in both sections, disabled text takes the second colour and the other groups keep the first.
    for (const auto& [group, section] :
         {std::pair{QPalette::All, "Palette"}, std::pair{QPalette::Disabled, "Disabled"}}) {
        theme.beginGroup(section);
        for (const QString& key : theme.childKeys()) {
            bool known = false;
            const int role = roles.keyToValue(key.toLatin1().constData(), &known);
            if (known)
                palette.setColor(group, static_cast<QPalette::ColorRole>(role),
                                 QColor(theme.value(key).toString()));
        }
        theme.endGroup();
    }
    return palette;
}

} // namespace

bool TrySetStyle(const QString& name, bool showErrorDialog) {
    const QString path = findTheme(name);
    if (path.isEmpty()) {
        if (showErrorDialog) {
            QMessageBox box(QMessageBox::Critical, applicationTitle(),
                            QStringLiteral("Style '%1' not found").arg(name), QMessageBox::Ok);
            box.setObjectName("styleNotFound");
            box.exec();
        }
        return false;
    }
    QSettings theme(path, QSettings::IniFormat);
    // An unknown style key gives null and leaves the current style, yet the palette still applies.
    // The palette comes second because a style change can reset it.
    if (auto* style = QStyleFactory::create(theme.value("Theme/Style", "Fusion").toString()))
        QApplication::setStyle(style);
    QApplication::setPalette(readPalette(theme));
    return true;
}

} // namespace korvel::ui
