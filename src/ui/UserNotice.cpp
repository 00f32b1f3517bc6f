/*
 * Shows messages and errors in modal boxes that block until dismissed, titled with a name derived
 * from the executable's path.
 */
#include "UserNotice.h"

#include "input_rules.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace korvel::ui {

QString applicationTitle() {
    // Qualified, since a plain name would find this function and look no further.
    return QString::fromStdString(
        korvel::applicationTitle(QCoreApplication::applicationFilePath().toStdString()));
}

// The title is worked out once, here, so the application object must already exist.
DialogNotice::DialogNotice(QWidget* parent) : parent_(parent), title_(applicationTitle()) {}

void DialogNotice::showMessage(const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, title_, text, QMessageBox::Ok, parent_);
    box.setObjectName("messageBox");
    box.exec();
}

void DialogNotice::showError(const QString& text) {
    QMessageBox box(QMessageBox::Critical, title_, text, QMessageBox::Ok, parent_);
    box.setObjectName("errorReport");
    box.exec();
}

} // namespace korvel::ui
