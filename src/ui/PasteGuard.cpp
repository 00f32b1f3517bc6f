#include "PasteGuard.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>

namespace korvel::ui {
namespace {

// The controls that paste: line edits (the grid's editor among them), spin boxes, which hand
// their keys straight to their own line edit, and the log, whose mouse events arrive at its
// viewport.
QLineEdit* lineEditOf(QObject* watched) {
    if (auto* edit = qobject_cast<QLineEdit*>(watched))
        return edit;
    if (auto* box = qobject_cast<QAbstractSpinBox*>(watched))
        return box->findChild<QLineEdit*>();
    return nullptr;
}

QPlainTextEdit* textEditOf(QObject* watched) {
    if (auto* edit = qobject_cast<QPlainTextEdit*>(watched))
        return edit;
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget ? qobject_cast<QPlainTextEdit*>(widget->parentWidget()) : nullptr;
}

bool pastesInto(QObject* watched) {
    return lineEditOf(watched) || textEditOf(watched);
}

bool isPasteKey(QEvent* event) {
    return static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste);
}

bool isMiddleButton(QEvent* event) {
    return static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton;
}

QClipboard::Mode middleButtonMode() {
    return QGuiApplication::clipboard()->supportsSelection() ? QClipboard::Selection
                                                             : QClipboard::Clipboard;
}

} // namespace

std::optional<QString> textToPaste(QClipboard::Mode mode) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    if (!data || !data->hasText())
        return std::nullopt;
    QString text = data->text();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

PasteGuard::PasteGuard(QWidget* window) : QObject(window), window_(window) {
    qApp->installEventFilter(this);
}

PasteGuard::~PasteGuard() {
    qApp->removeEventFilter(this);
}

bool PasteGuard::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    const bool key = (type == QEvent::ShortcutOverride || type == QEvent::KeyPress) &&
                     isPasteKey(event);
    const bool middle =
        (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) &&
        isMiddleButton(event);
    if (!key && !middle)
        return false;
    if (!pastesInto(watched))
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (!window_ || !window_->isAncestorOf(widget))
        return false;

    // One paste asks the clipboard once. Its owner may be slow or never answer, and every
    // asking can wait the whole clipboard time limit: a key's override and its press, or a
    // button's press and its release, share one answer.
    std::optional<QString> text;
    if (type == QEvent::ShortcutOverride || type == QEvent::MouseButtonPress) {
        text = textToPaste(key ? QClipboard::Clipboard : middleButtonMode());
        asked_ = Asked{key, text};
    } else if (asked_ && asked_->byKey == key) {
        text = std::move(asked_->text);
        asked_.reset();
    } else {
        text = textToPaste(key ? QClipboard::Clipboard : middleButtonMode());
    }

    // Taken as handled: the control neither asks again nor passes the keys on as a shortcut.
    event->accept();
    if (type == QEvent::ShortcutOverride)
        return true;
    if (type == QEvent::MouseButtonPress)
        // With text to come the press places the cursor, as the control's own paste does.
        return !text;
    if (text)
        paste(watched, *text, middle ? static_cast<QMouseEvent*>(event)->position().toPoint()
                                     : std::optional<QPoint>());
    return true;
}

// Inserts what the one asking brought, where the control's own paste would have.
void PasteGuard::paste(QObject* watched, const QString& text, std::optional<QPoint> at) {
    if (QLineEdit* edit = lineEditOf(watched)) {
        if (edit->isReadOnly())
            return;
        if (at)
            edit->deselect();
        // Through the edit's validator, as a typed text.
        edit->insert(text);
        return;
    }
    QPlainTextEdit* log = textEditOf(watched);
    if (!log || log->isReadOnly())
        return;
    if (at)
        log->setTextCursor(log->cursorForPosition(*at));
    log->insertPlainText(text);
}

} // namespace korvel::ui
