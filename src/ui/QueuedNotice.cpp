#include "QueuedNotice.h"

#include "WindowWait.h"

#include <QTimer>

namespace korvel::ui {
namespace {

// How often a report held back by a wait looks again; the wait itself polls every 10 ms.
constexpr int kRetryMs = 10;

} // namespace

QueuedNotice::QueuedNotice(UserNotice& target, QObject* parent)
    : QObject(parent), target_(target) {}

void QueuedNotice::showError(const QString& text) {
    if (!errors_.contains(text))
        errors_ << text;
    post(0);
}

void QueuedNotice::post(int delayMs) {
    if (posted_)
        return;
    posted_ = true;
    QTimer::singleShot(delayMs, this, [this] {
        posted_ = false;
        flush();
    });
}

void QueuedNotice::flush() {
    if (WindowWait::active()) {
        post(kRetryMs);
        return;
    }
    // A box's own event loop may queue another report; it waits for the next turn.
    while (!errors_.isEmpty() && !posted_)
        target_.showError(errors_.takeFirst());
}

} // namespace korvel::ui
