// The window while it waits for the module: it keeps painting and running its timers, shows a
// busy cursor, and drops the user's clicks and keys instead of holding them back to replay them
// as new commands after the wait. A request to close the window ends the wait; the window then
// closes once the command that waited has returned.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace korvel::ui {

class WindowWait : public QObject {
public:
    explicit WindowWait(QWidget* window);
    ~WindowWait() override;
    WindowWait(const WindowWait&) = delete;
    WindowWait& operator=(const WindowWait&) = delete;

    // One turn of the event loop: painting, timers, a close request; input is dropped.
    void keepAlive();
    bool closeRequested() const { return closeRequested_; }

    // True while any window waits: no modal box may open then.
    static bool active();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    bool closeRequested_ = false;
};

} // namespace korvel::ui
