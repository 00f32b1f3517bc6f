// Error reports raised inside a widget's own handler, shown from the event loop once that
// handler has returned. A modal box runs an event loop of its own and takes the focus: opened
// from the cell editor's keystroke it closed and deleted the editor under the keystroke that
// was still running. Nor does a box open while the window waits for the module; it comes once
// the command is over.
#pragma once

#include "UserNotice.h"

#include <QObject>
#include <QStringList>

namespace korvel::ui {

class QueuedNotice : public QObject {
public:
    QueuedNotice(UserNotice& target, QObject* parent);

    // Queues the report; the same text already waiting is not queued twice.
    void showError(const QString& text);
    bool pending() const { return !errors_.isEmpty(); }

private:
    void post(int delayMs);
    void flush();

    UserNotice& target_;
    QStringList errors_;
    bool posted_ = false;
};

} // namespace korvel::ui
