// The window while a command waits for the module: its event loop goes on (painting, timers),
// it shows a busy cursor, and it drops the user's clicks and keys instead of holding them back
// to replay them as new commands after the wait. A request to close the window ends the wait
// at once (the command is abandoned) and the window closes.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace korvel::ui {

class WindowWait : public QObject {
public:
    WindowWait(QWidget* window, std::function<void()> closing);
    ~WindowWait() override;
    WindowWait(const WindowWait&) = delete;
    WindowWait& operator=(const WindowWait&) = delete;

    // True while any window waits: no modal box may open then.
    static bool active();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    std::function<void()> closing_;
};

} // namespace korvel::ui
