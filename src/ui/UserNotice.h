// The two ways the window tells its user something: a plain message box, and the default error
// report of a handler that failed. Tests put a recorder in their place.
#pragma once

#include <QString>

class QWidget;

namespace korvel::ui {

class UserNotice {
public:
    virtual ~UserNotice() = default;
    // A modal box with one OK button.
    virtual void showMessage(const QString& text) = 0;
    // The error report: a modal error box titled with the application title. The text already
    // follows the report's full-stop rule.
    virtual void showError(const QString& text) = 0;
};

class DialogNotice : public UserNotice {
public:
    explicit DialogNotice(QWidget* parent);
    void showMessage(const QString& text) override;
    void showError(const QString& text) override;

private:
    QWidget* parent_;
    QString title_;
};

// The title of error reports: the executable's name as the user sees it.
QString applicationTitle();

} // namespace korvel::ui
