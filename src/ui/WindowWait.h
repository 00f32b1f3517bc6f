// The window while a command waits for the module: its event loop goes on (painting, timers),
// it shows a busy cursor, and it drops the user's clicks and keys instead of holding them back
// to replay them as new commands after the wait. A request to close the window passes: the
// window abandons its command once the close is taken.
//
// Keys belong to the click before them: after a click that was dropped, the window's keys are
// dropped too until the next click. A click on register 37 made just before the answer came,
// followed by typing just after, would otherwise type into whatever cell was current before
// (register 47, scrolled out of view, the grid jumping to it).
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

    // From a command's start until its outcome is in.
    void begin();
    void end();
    bool waiting() const { return waiting_; }

    // True while any window waits: no modal box may open then.
    static bool active();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(bool on);

    QPointer<QWidget> window_;
    bool waiting_ = false;
    bool clickDropped_ = false;
    bool watching_ = false;
};

} // namespace korvel::ui
