#include "WindowWait.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace korvel::ui {
namespace {

int waiting = 0;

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

} // namespace

WindowWait::WindowWait(QWidget* window) : window_(window) {
    ++waiting;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    qApp->installEventFilter(this);
}

WindowWait::~WindowWait() {
    qApp->removeEventFilter(this);
    QApplication::restoreOverrideCursor();
    --waiting;
    // Closing now would pull the window from under the command that is still returning.
    if (closeRequested_ && window_) {
        QWidget* window = window_;
        QTimer::singleShot(0, window, [window] { window->close(); });
    }
}

void WindowWait::keepAlive() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool WindowWait::active() {
    return waiting > 0;
}

bool WindowWait::eventFilter(QObject* watched, QEvent* event) {
    if (isUserInput(event->type()))
        return true;
    if (event->type() == QEvent::Close && watched == window_) {
        closeRequested_ = true;
        event->ignore();
        return true;
    }
    return false;
}

} // namespace korvel::ui
