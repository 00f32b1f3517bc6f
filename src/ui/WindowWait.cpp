#include "WindowWait.h"

#include <QApplication>
#include <QEvent>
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

WindowWait::WindowWait(QWidget* window, std::function<void()> closing)
    : window_(window), closing_(std::move(closing)) {
    ++waiting;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    qApp->installEventFilter(this);
}

WindowWait::~WindowWait() {
    qApp->removeEventFilter(this);
    QApplication::restoreOverrideCursor();
    --waiting;
}

bool WindowWait::active() {
    return waiting > 0;
}

bool WindowWait::eventFilter(QObject* watched, QEvent* event) {
    if (isUserInput(event->type()))
        return true;
    // The window closes as asked; the command it waited for ends now and sends nothing more.
    if (event->type() == QEvent::Close && watched == window_ && closing_)
        closing_();
    return false;
}

} // namespace korvel::ui
