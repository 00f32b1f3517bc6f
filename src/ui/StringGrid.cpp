#include "StringGrid.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyledItemDelegate>

namespace korvel::ui {

namespace {
constexpr const char* kEditedProperty = "korvelEdited";
}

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
    setContextMenuPolicy(Qt::CustomContextMenu);

    for (int column = 0; column < columns; ++column) {
        setHorizontalHeaderItem(column, new QTableWidgetItem);
        for (int row = 0; row < rowCount(); ++row) {
            auto* item = new QTableWidgetItem;
            if (column < fixedColumns)
                item->setFlags(Qt::NoItemFlags);
            setItem(row, column, item);
        }
    }
    connect(this, &QTableWidget::currentCellChanged, this, [this](int row, int column) {
        if (row >= 0 && column >= 0)
            emit selectCell(column, row + 1);
    });
}

QString StringGrid::cell(int column, int row) const {
    const QTableWidgetItem* item =
        row == 0 ? horizontalHeaderItem(column) : this->item(row - 1, column);
    return item ? item->text() : QString();
}

void StringGrid::setCell(int column, int row, const QString& text) {
    QTableWidgetItem* item = row == 0 ? horizontalHeaderItem(column) : this->item(row - 1, column);
    if (!item)
        return;
    item->setText(text);
    if (!storingEditorText_ && row > 0 && cellEditor() && editorCell_.row() == row - 1 &&
        editorCell_.column() == column) {
        editor_->setText(text);
        editor_->selectAll();
    }
}

QLineEdit* StringGrid::cellEditor() const {
    return state() == QAbstractItemView::EditingState ? editor_.data() : nullptr;
}

void StringGrid::mousePressEvent(QMouseEvent* event) {
    // A right click opens the popup menu and leaves the current cell where it was.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTableWidget::mousePressEvent(event);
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
