#include "HostAddress.h"

#include <QStringList>

#include <algorithm>

namespace korvel::ui {

std::string hostForLink(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return text.toStdString();
    QStringList decimal;
    for (const QString& part : parts) {
        const bool digits = !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) {
            return c >= u'0' && c <= u'9';
        });
        bool ok = false;
        const int value = digits ? part.toInt(&ok, 10) : -1;
        if (!ok || value > 255)
            return text.toStdString();
        decimal << QString::number(value);
    }
    return decimal.join(u'.').toStdString();
}

} // namespace korvel::ui
