#include "StringGrid.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyledItemDelegate>

namespace korvel::ui {

namespace {
constexpr const char* kEditedProperty = "korvelEdited";

// Only the left button moves the current cell. The item view would take any button: a middle
// click (the paste gesture on Linux) made its row the one "Send this register" writes, and a
// release or a double click of another button on the cell pressed last opened its editor.
bool movesTheCell(const QMouseEvent* event) {
    return event->button() == Qt::LeftButton;
}
}

// A cell that keeps the text it shows beside Qt's own list of values, and its place in the
// grid's own index: a redraw writes every label and value again, mostly unchanged, and Qt's
// lookup of an item and its check of an unchanged text (variants built and compared) cost more
// than the rest of a command's display on a grid of hundreds of cells.
class Cell : public QTableWidgetItem {
public:
    Cell(StringGrid* grid, std::size_t slot) : grid_(grid), slot_(slot) {}
    // An item the table drops or replaces leaves the index, which then asks the table.
    ~Cell() override {
        if (grid_)
            grid_->cells_[slot_] = nullptr;
    }

    void setData(int role, const QVariant& value) override {
        QTableWidgetItem::setData(role, value);
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            shown_ = QTableWidgetItem::data(Qt::DisplayRole).toString();
    }

    const QString& shown() const { return shown_; }
    void leaveGrid() { grid_ = nullptr; }

private:
    StringGrid* grid_;
    std::size_t slot_;
    QString shown_;
};

class CellDelegate : public QStyledItemDelegate {
public:
    explicit CellDelegate(StringGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex& index) const override {
        auto* editor = new QLineEdit(parent);
        editor->setFrame(false);
        editor->setAccessibleName(QStringLiteral("Value editor"));
        const QPersistentModelIndex cell(index);
        grid_->editor_ = editor;
        grid_->editorCell_ = cell;
        connect(editor, &QLineEdit::textEdited, grid_, [this, editor, cell](const QString& text) {
            editor->setProperty(kEditedProperty, true);
            grid_->editorTextEdited(cell, text);
        });
        return editor;
    }

    void setEditorData(QWidget* widget, const QModelIndex& index) const override {
        auto* editor = static_cast<QLineEdit*>(widget);
        const QString text = index.data(Qt::EditRole).toString();
        // The cell took the editor's own text: leave the cursor where the user typed.
        if (editor->text() == text)
            return;
        editor->setText(text);
        editor->selectAll();
    }

    void setModelData(QWidget* widget, QAbstractItemModel*,
                      const QModelIndex& index) const override {
        auto* editor = static_cast<QLineEdit*>(widget);
        // An editor closed without a change of the user's changes nothing.
        if (editor->property(kEditedProperty).toBool())
            grid_->editorTextEdited(index, editor->text());
    }

    bool eventFilter(QObject* object, QEvent* event) override {
        // Another window taking the focus (the box that reports a refused value, another
        // program) leaves the editor open with its text, and the focus comes back to it: a
        // refused value waits there to be corrected. The delegate would commit and close it.
        if (event->type() == QEvent::FocusOut &&
            static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason)
            return false;
        return QStyledItemDelegate::eventFilter(object, event);
    }

    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() < grid_->fixedColumns()) {
            // Fixed cells cannot become current, yet read as ordinary text on a button face.
            option->state |= QStyle::State_Enabled;
            option->backgroundBrush = option->palette.button();
            const QColor text = option->palette.color(QPalette::Active, QPalette::ButtonText);
            for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                option->palette.setColor(group, QPalette::Text, text);
        }
        // A character cell may hold the code unit 0, which shows as nothing.
        option->text.remove(QChar(0));
    }

private:
    StringGrid* grid_;
};

StringGrid::StringGrid(int columns, int rows, int fixedColumns, QWidget* parent)
    : QTableWidget(rows - 1, columns, parent), fixedColumns_(fixedColumns) {
    setItemDelegate(new CellDelegate(this));
    verticalHeader()->hide();
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setSectionsMovable(false);
    horizontalHeader()->setHighlightSections(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setTabKeyNavigation(false);
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    setContextMenuPolicy(Qt::DefaultContextMenu);

    indexColumns_ = columns;
    indexRows_ = rowCount();
    cells_.resize(static_cast<std::size_t>(columns) * static_cast<std::size_t>(indexRows_));
    for (int column = 0; column < columns; ++column) {
        setHorizontalHeaderItem(column, new QTableWidgetItem);
        for (int row = 0; row < rowCount(); ++row) {
            const std::size_t slot = this->slot(column, row + 1);
            auto* item = new Cell(this, slot);
            cells_[slot] = item;
            if (column < fixedColumns)
                item->setFlags(Qt::NoItemFlags);
            setItem(row, column, item);
        }
    }
    // Rows or columns added, removed, moved or sorted put the cells in other places: the
    // table's own lookup takes over.
    QAbstractItemModel* table = model();
    for (auto change : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved,
                        &QAbstractItemModel::columnsInserted, &QAbstractItemModel::columnsRemoved})
        connect(table, change, this, [this] { dropIndex(); });
    connect(table, &QAbstractItemModel::rowsMoved, this, [this] { dropIndex(); });
    connect(table, &QAbstractItemModel::columnsMoved, this, [this] { dropIndex(); });
    connect(table, &QAbstractItemModel::layoutChanged, this, [this] { dropIndex(); });
    connect(table, &QAbstractItemModel::modelReset, this, [this] { dropIndex(); });
    connect(this, &QTableWidget::currentCellChanged, this, [this](int row, int column) {
        if (row >= 0 && column >= 0)
            emit selectCell(column, row + 1);
    });
}

StringGrid::~StringGrid() {
    // The table deletes its items, and says so, after this part of the grid is gone.
    model()->disconnect(this);
    dropIndex();
}

void StringGrid::dropIndex() {
    for (Cell* cell : cells_)
        if (cell)
            cell->leaveGrid();
    cells_.clear();
}

std::size_t StringGrid::slot(int column, int row) const {
    return static_cast<std::size_t>(column) * static_cast<std::size_t>(indexRows_) +
           static_cast<std::size_t>(row - 1);
}

QString StringGrid::cell(int column, int row) const {
    const QTableWidgetItem* item =
        row == 0 ? horizontalHeaderItem(column) : this->item(row - 1, column);
    return item ? item->text() : QString();
}

void StringGrid::setCell(int column, int row, QStringView text) {
    if (row == 0) {
        if (QTableWidgetItem* header = horizontalHeaderItem(column))
            header->setText(text.toString());
        return;
    }
    Cell* cell = !cells_.empty() && column >= 0 && column < indexColumns_ && row >= 1 &&
                         row <= indexRows_
                     ? cells_[slot(column, row)]
                     : nullptr;
    if (cell) {
        if (cell->shown() != text)
            cell->setText(text.toString());
    } else if (QTableWidgetItem* item = this->item(row - 1, column)) {
        item->setText(text.toString());
    } else {
        return;
    }
    if (!storingEditorText_ && editorCell_.row() == row - 1 && editorCell_.column() == column &&
        cellEditor()) {
        editor_->setText(text.toString());
        editor_->selectAll();
    }
}

QLineEdit* StringGrid::cellEditor() const {
    return state() == QAbstractItemView::EditingState ? editor_.data() : nullptr;
}

void StringGrid::mousePressEvent(QMouseEvent* event) {
    // A right click opens the popup menu (its own event) and leaves the current cell where it
    // was; so does every button but the left. The press has taken the focus all the same, which
    // closes an open editor, as any press in the grid does.
    if (!movesTheCell(event)) {
        event->accept();
        return;
    }
    QTableWidget::mousePressEvent(event);
}

void StringGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!movesTheCell(event)) {
        event->accept();
        return;
    }
    QTableWidget::mouseDoubleClickEvent(event);
}

void StringGrid::mouseMoveEvent(QMouseEvent* event) {
    // Dragging with another button held selects nothing; a move with none held still hovers.
    if (event->buttons() != Qt::NoButton && !(event->buttons() & Qt::LeftButton)) {
        event->accept();
        return;
    }
    QTableWidget::mouseMoveEvent(event);
}

void StringGrid::mouseReleaseEvent(QMouseEvent* event) {
    if (!movesTheCell(event)) {
        event->accept();
        return;
    }
    QTableWidget::mouseReleaseEvent(event);
}

void StringGrid::keyPressEvent(QKeyEvent* event) {
    // Shift+F10 is the keyboard's other way to the popup menu, beside the Menu key.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, {}, {});
        contextMenuEvent(&menu);
        event->accept();
        return;
    }
    QTableWidget::keyPressEvent(event);
}

void StringGrid::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    if (event->reason() != QContextMenuEvent::Keyboard) {
        emit popupRequested(event->globalPos(), false);
        return;
    }
    // From the keyboard the menu opens at the current cell, or at the view's corner when that
    // cell is scrolled out of sight.
    QRect cell = visualRect(currentIndex());
    if (!cell.intersects(viewport()->rect()))
        cell = QRect(0, 0, 0, 0);
    emit popupRequested(viewport()->mapToGlobal(cell.center()), true);
}

void StringGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    const QPersistentModelIndex cell = editorCell_;
    QTableWidget::closeEditor(editor, hint);
    if (cell.isValid())
        emit editorClosed(cell.column(), cell.row() + 1);
}

void StringGrid::editorTextEdited(const QModelIndex& index, const QString& text) {
    const int row = index.row() + 1;
    storingEditorText_ = true;
    setCell(index.column(), row, text);
    storingEditorText_ = false;
    emit setEditText(index.column(), row, text);
}

} // namespace korvel::ui
