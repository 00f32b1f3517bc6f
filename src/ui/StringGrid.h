// A grid of text cells addressed as (column, row) with row 0 the header, fixed label columns
// and an editable value column. Its editor reports every change of its text and its closing,
// so that each keystroke can be turned into a register value at once.
#pragma once

#include <QPersistentModelIndex>
#include <QPointer>
#include <QStringView>
#include <QTableWidget>

#include <cstddef>
#include <vector>

class QLineEdit;

namespace korvel::ui {

class Cell;

class StringGrid : public QTableWidget {
    Q_OBJECT
public:
    StringGrid(int columns, int rows, int fixedColumns, QWidget* parent);
    ~StringGrid() override;

    QString cell(int column, int row) const;
    // Writing a cell whose editor is open puts the new text into the editor, selected whole.
    void setCell(int column, int row, QStringView text);
    int fixedColumns() const { return fixedColumns_; }
    // The open cell editor, if any.
    QLineEdit* cellEditor() const;

signals:
    // A cell became the current cell.
    void selectCell(int column, int row);
    // The editor's text changed by the user's hand, or the editor closed after such a change.
    void setEditText(int column, int row, const QString& value);
    // The cell's editor closed, by any route (Return, Tab, Escape, a click elsewhere).
    void editorClosed(int column, int row);
    // The popup menu is asked for at `globalPos`: by a right click, or from the keyboard (the
    // Menu key, Shift+F10) at the current cell.
    void popupRequested(const QPoint& globalPos, bool fromKeyboard);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

private:
    friend class CellDelegate;
    friend class Cell;
    void editorTextEdited(const QModelIndex& index, const QString& text);
    // The place of a body cell (row 1 onward) in `cells_`.
    std::size_t slot(int column, int row) const;
    void dropIndex();

    int fixedColumns_;
    QPointer<QLineEdit> editor_;
    QPersistentModelIndex editorCell_;
    bool storingEditorText_ = false;
    std::vector<Cell*> cells_; // the body's cells as made, column by column
    int indexColumns_ = 0, indexRows_ = 0; // the shape `cells_` was made for
};

} // namespace korvel::ui
