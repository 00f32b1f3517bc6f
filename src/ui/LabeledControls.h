// The window's edit boxes: a labelled edit box, a labelled integer spin box whose value is read
// by the tool's own rule and whose bounds are never enforced, and an edit box that limits what
// can be typed, not what the program puts into it.
#pragma once

#include <QAbstractSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>

class QLabel;

namespace korvel::ui {

// A caption to the left of a box, its right edge 4 px from the box, centred on it.
class BoxLabel {
public:
    BoxLabel(QWidget* box, const QString& text);
    QLabel* label() const { return label_; }
    void place();

private:
    QWidget* box_;
    QLabel* label_;
};

class LabeledEdit : public QLineEdit {
    Q_OBJECT
public:
    LabeledEdit(const QString& label, QWidget* parent);
    QLabel* label() const { return label_.label(); }

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    BoxLabel label_;
};

class LabeledSpinEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 5;

    LabeledSpinEdit(const QString& label, int minimum, int maximum, QWidget* parent);
    QLabel* label() const { return label_.label(); }

    // Blanks trimmed; empty gives 0; text that is not an integer gives the minimum.
    int Value() const;
    void setValue(int value);
    int minValue() const { return minimum_; }
    int maxValue() const { return maximum_; }
    void stepBy(int steps) override;

signals:
    // A typed character the box does not take; the box has beeped.
    void inputRefused();

protected:
    QValidator::State validate(QString& input, int& pos) const override;
    StepEnabled stepEnabled() const override;
    void keyPressEvent(QKeyEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int minimum_;
    int maximum_;
    BoxLabel label_;
};

// Typing, pasting or dropping can make the text at most `limit` code units long; text set by
// the program may be longer, and can then only shrink by hand.
class LimitedEdit : public QLineEdit {
    Q_OBJECT
public:
    LimitedEdit(int limit, QWidget* parent);
    int typingLimit() const { return limit_; }
    // Hides QLineEdit::setText on purpose: the program's text is taken whatever its length.
    void setText(const QString& text);

signals:
    void inputRefused();

private:
    int limit_;
    class LengthValidator* validator_;
};

// The log. Its text control takes the first format of pasted or dropped data without asking
// whether there is one; data with no format inserts nothing here.
class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;
    // The view shows the last line. Ctrl+End gets there with the scroll bar a line short of
    // its maximum, so the bar alone cannot tell.
    bool showsItsEnd() const;

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
};

} // namespace korvel::ui
