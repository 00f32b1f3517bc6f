/*
 * Places captions beside their boxes and filters what the user types, pastes or steps into the
 * edit controls. A caption is a sibling of its box, so the box's move and resize events must carry
 * it along. Refused typing beeps and emits a signal, while text set by the program takes a
 * separate path around the typing limit.
 */
#include "LabeledControls.h"

#include "input_rules.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QValidator>

namespace korvel::ui {
namespace {

constexpr int kLabelGap = 4;

bool isSpinCharacter(QChar c) {
    return c.isDigit() || c == u'+' || c == u'-';
}

} // namespace

class LengthValidator : public QValidator {
public:
    LengthValidator(int limit, QLineEdit* edit) : QValidator(edit), limit_(limit) {
        connect(edit, &QLineEdit::textChanged, this,
                [this](const QString& text) { acceptedLength_ = static_cast<int>(text.size()); });
    }
    State validate(QString& input, int&) const override {
        // Growing past the limit is refused; text the program set longer may still shrink.
        const auto length = static_cast<int>(input.size());
        // With a limit of 99 and a program text of 120, 119 passes and 121 is refused. Each change
        // resets the accepted length, so after cutting to 110, going back to 111 is refused too.
        return length > limit_ && length > acceptedLength_ ? Invalid : Acceptable;
    }
    void accept(int length) { acceptedLength_ = length; }

private:
    int limit_;
    int acceptedLength_ = 0;
};

BoxLabel::BoxLabel(QWidget* box, const QString& text)
    : box_(box), label_(new QLabel(text, box->parentWidget())) {
    label_->setBuddy(box);
    label_->setAttribute(Qt::WA_TranslucentBackground);
    box->setAccessibleName(QString(text).remove(u':'));
    place();
}

void BoxLabel::place() {
    label_->adjustSize();
    const QRect box = box_->geometry();
    // Both widgets share a parent, so the coordinates match: a box at left 40 with a caption 15
    // wide puts the caption at 40 - 4 - 15 = 21.
    label_->move(box.left() - kLabelGap - label_->width(),
                 box.top() + (box.height() - label_->height()) / 2);
}

LabeledEdit::LabeledEdit(const QString& label, QWidget* parent)
    : QLineEdit(parent), label_(this, label) {}

void LabeledEdit::moveEvent(QMoveEvent* event) {
    QLineEdit::moveEvent(event);
    label_.place();
}

void LabeledEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    label_.place();
}

LabeledSpinEdit::LabeledSpinEdit(const QString& label, int minimum, int maximum, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum), label_(this, label) {
    lineEdit()->setMaxLength(kMaxLength);
}

int LabeledSpinEdit::Value() const {
    return korvel::spinBoxValue(lineEdit()->text().toStdString(), minimum_);
}

void LabeledSpinEdit::setValue(int value) {
    lineEdit()->setText(QString::number(value));
}

void LabeledSpinEdit::stepBy(int steps) {
    // A step whose result the box cannot hold would be cut to its first five characters, and
    // 99999 + 1 would read as 10000: such a step leaves the value as it is.
    const int stepped = Value() + steps;
    // The sign counts as a character: -9999 - 1 gives "-10000", six characters, and is not taken.
    // The bounds play no part here.
    if (QString::number(stepped).size() <= kMaxLength)
        setValue(stepped);
    selectAll();
}

// Judges only length and characters, so an empty text, "-" or "1-2" passes; Value() decides what
// such a text is worth.
QValidator::State LabeledSpinEdit::validate(QString& input, int&) const {
    if (input.size() > kMaxLength)
        return QValidator::Invalid;
    for (QChar c : input) {
        if (!isSpinCharacter(c))
            return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled LabeledSpinEdit::stepEnabled() const {
    return StepUpEnabled | StepDownEnabled;
}

void LabeledSpinEdit::keyPressEvent(QKeyEvent* event) {
    const QString text = event->text();
    const bool printable = !text.isEmpty() && text.front().isPrint();
    // Control and Alt combinations and keys without printable text, such as the arrows, go on to
    // the base class, so shortcuts and editing keep working.
    if (printable && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) &&
        !isSpinCharacter(text.front())) {
        QApplication::beep();
        emit inputRefused();
        event->accept();
        return;
    }
    QAbstractSpinBox::keyPressEvent(event);
}

void LabeledSpinEdit::moveEvent(QMoveEvent* event) {
    QAbstractSpinBox::moveEvent(event);
    label_.place();
}

void LabeledSpinEdit::resizeEvent(QResizeEvent* event) {
    QAbstractSpinBox::resizeEvent(event);
    label_.place();
}

LimitedEdit::LimitedEdit(int limit, QWidget* parent) : QLineEdit(parent), limit_(limit) {
    validator_ = new LengthValidator(limit, this);
    setValidator(validator_);
    connect(this, &QLineEdit::inputRejected, this, [this] {
        QApplication::beep();
        emit inputRefused();
    });
}

void LimitedEdit::setText(const QString& text) {
    // Recorded before the text is set, so that the validator already accepts this length;
    // textChanged would report it only after the change. A call through a QLineEdit pointer skips
    // this step.
    validator_->accept(static_cast<int>(text.size()));
    QLineEdit::setText(text);
}

bool LogView::showsItsEnd() const {
    const QScrollBar* bar = verticalScrollBar();
    if (bar->value() == bar->maximum())
        return true;
    const QRectF last =
        blockBoundingGeometry(document()->lastBlock()).translated(contentOffset());
    // Only the top of the last block counts: in a viewport 200 px high a top at 190 is shown and
    // one at 200 is not, even if a wrapped entry runs on below.
    return last.top() < viewport()->height();
}

bool LogView::canInsertFromMimeData(const QMimeData* source) const {
    return source && !source->formats().isEmpty() && QPlainTextEdit::canInsertFromMimeData(source);
}

void LogView::insertFromMimeData(const QMimeData* source) {
    // A paste can arrive without canInsertFromMimeData having been asked, so the test is repeated.
    if (source && !source->formats().isEmpty())
        QPlainTextEdit::insertFromMimeData(source);
}

} // namespace korvel::ui
