/*
 * Drops user input across the whole application while a command runs, through an event filter
 * installed on qApp. begin() and end() bracket the wait, and the filter outlives end() only if a
 * click was dropped. In that case keys to this window stay blocked until the next click, which
 * passes and has the filter taken off.
 */
#include "WindowWait.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace korvel::ui {
namespace {

// How many WindowWait objects are between begin() and end(); the guards there count each object
// once.
int windowsWaiting = 0;

// Whatever is not listed passes even during a wait, among it paint, timer and close events.
bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: return true;
    default: return false;
    }
}

bool isClick(QEvent::Type type) {
    return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
           type == QEvent::TouchBegin || type == QEvent::TabletPress;
}

bool isKey(QEvent::Type type) {
    return type == QEvent::KeyPress || type == QEvent::KeyRelease ||
           type == QEvent::ShortcutOverride || type == QEvent::Shortcut ||
           type == QEvent::InputMethod;
}

} // namespace

WindowWait::WindowWait(QWidget* window) : window_(window) {}

WindowWait::~WindowWait() {
    // end() may leave the filter installed for a dropped click, so it is removed explicitly
    // afterwards.
    end();
    watch(false);
}

void WindowWait::begin() {
    if (waiting_)
        return;
    waiting_ = true;
    clickDropped_ = false;
    ++windowsWaiting;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    watch(true);
}

void WindowWait::end() {
    if (!waiting_)
        return;
    waiting_ = false;
    --windowsWaiting;
    // Override cursors form a stack, so each one set needs exactly one restore.
    QApplication::restoreOverrideCursor();
    watch(clickDropped_);
}

void WindowWait::watch(bool on) {
    if (on == watching_)
        return;
    watching_ = on;
    if (on)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool WindowWait::active() {
    return windowsWaiting > 0;
}

bool WindowWait::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (waiting_) {
        if (!isUserInput(type))
            return false;
        if (isClick(type))
            clickDropped_ = true;
        return true;
    }
    // After the wait: the next click is the user's new aim; until then the keys meant for the
    // dropped one go nowhere. Other windows (a message box) take their keys.
    if (isClick(type)) {
        // The queued call below reads both flags when it runs, so a begin() in between keeps the
        // filter.
        clickDropped_ = false;
        // Not from inside the filter's own call: the list of filters is being walked.
        QMetaObject::invokeMethod(this, [this] { watch(clickDropped_ || waiting_); },
                                  Qt::QueuedConnection);
        return false;
    }
    if (!isKey(type))
        return false;
    // An application filter also sees events for objects that are not widgets; those pass, as do
    // keys once window_ is destroyed and reads as null.
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget && window_ && widget->window() == window_;
}

} // namespace korvel::ui
