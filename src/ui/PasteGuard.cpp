#include "PasteGuard.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>

#include <optional>

namespace korvel::ui {
namespace {

// The controls that paste: line edits (the grid's editor among them), spin boxes, which hand
// their keys straight to their own line edit, and the log, whose mouse events arrive at its
// viewport.
bool pastesInto(QObject* watched) {
    if (qobject_cast<QLineEdit*>(watched) || qobject_cast<QAbstractSpinBox*>(watched) ||
        qobject_cast<QPlainTextEdit*>(watched))
        return true;
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget && qobject_cast<QPlainTextEdit*>(widget->parentWidget());
}

std::optional<QClipboard::Mode> pasteFrom(QEvent* event) {
    switch (event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste))
            return QClipboard::Clipboard;
        return std::nullopt;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton)
            return QGuiApplication::clipboard()->supportsSelection() ? QClipboard::Selection
                                                                     : QClipboard::Clipboard;
        return std::nullopt;
    default: return std::nullopt;
    }
}

} // namespace

bool hasTextToPaste(QClipboard::Mode mode) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    return data && data->hasText() && !data->text().isEmpty();
}

PasteGuard::PasteGuard(QWidget* window) : QObject(window), window_(window) {
    qApp->installEventFilter(this);
}

PasteGuard::~PasteGuard() {
    qApp->removeEventFilter(this);
}

bool PasteGuard::eventFilter(QObject* watched, QEvent* event) {
    const auto mode = pasteFrom(event);
    if (!mode || !pastesInto(watched) || hasTextToPaste(*mode))
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (!window_ || !window_->isAncestorOf(widget))
        return false;
    // Taken as handled: the control neither pastes nor passes the keys on as a shortcut.
    event->accept();
    return true;
}

} // namespace korvel::ui
