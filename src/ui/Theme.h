// Themes carried as resources (":/themes/*.theme"), found by name without regard to case.
#pragma once

#include <QString>

namespace korvel::ui {

inline constexpr const char* kThemeName = "Onyx Blue";

// Makes the named theme the look of every window. When there is no such theme and
// `showErrorDialog` is set, says so in a modal dialog; the standard look stays.
bool TrySetStyle(const QString& name, bool showErrorDialog);

} // namespace korvel::ui
