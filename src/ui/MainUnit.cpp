#include "MainUnit.h"

#include "CommandRunner.h"
#include "LabeledControls.h"
#include "PasteGuard.h"
#include "QueuedNotice.h"
#include "StringGrid.h"
#include "WindowTexts.h"
#include "WindowWait.h"
#include "grid_cells.h"
#include "input_rules.h"
#include "messages.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWindow>

#include <stdexcept>

using namespace korvel;
using namespace korvel::ui;

namespace {

constexpr QSize kDesignSize{983, 779};
constexpr int kTextTypingLimit = 99;
constexpr int kGridRowHeight = 18;
constexpr std::array kGridColumnWidths = {32, 171, 55};
constexpr int kValueColumn = static_cast<int>(GridColumn::Value);

// An error the link reports after the connect: it ends the running command.
class LinkError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}
QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

QFont fontOf(QStringList families, QFont::StyleHint hint) {
    QFont font;
    font.setFamilies(families);
    font.setStyleHint(hint);
    font.setPixelSize(11);
    return font;
}

// A push button as Windows has it: Return and the keypad's Enter press the focused button, as
// Space does. None is the window's default button.
class CommandButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            event->accept();
            click();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

QPushButton* makeButton(const QString& caption, QWidget* parent, QRect geometry) {
    auto* button = new CommandButton(caption, parent);
    button->setAutoDefault(false);
    button->setGeometry(geometry);
    return button;
}

// Keeps `child` as tall as `parent` less `margin`, as the parent's height changes.
void followHeight(QWidget* parent, QWidget* child, int margin) {
    class Filter : public QObject {
    public:
        Filter(QWidget* parent, QWidget* child, int margin)
            : QObject(parent), child_(child), margin_(margin) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Resize)
                child_->resize(child_->width(), static_cast<QWidget*>(watched)->height() - margin_);
            return false;
        }

    private:
        QWidget* child_;
        int margin_;
    };
    parent->installEventFilter(new Filter(parent, child, margin));
}

QGroupBox* makeGroup(const QString& title, QWidget* parent, QRect geometry) {
    auto* group = new QGroupBox(title, parent);
    group->setGeometry(geometry);
    return group;
}

} // namespace

TMainForm::TMainForm(MainFormOptions options, QWidget* parent)
    : QWidget(parent), notice_(std::move(options.notice)) {
    if (!notice_)
        notice_ = std::make_unique<DialogNotice>(this);
    runner_ = new CommandRunner(
        options.limits,
        {.sending =
             [this](const client::Command&, Bytes frame) {
                 logEntry(text(messages::kSendPrefix + hexDump(frame)));
             },
         .finished =
             [this](const client::Command& command, client::Outcome outcome) {
                 exchangeFinished(command, std::move(outcome));
             }},
        this);
    laterNotice_ = new QueuedNotice(*notice_, this);
    wait_ = std::make_unique<WindowWait>(this);
    setupWindow();
    setupGrid();
    setupPanels();
    setupClientGroup();
    setupRangeGroup();
    setupTextGroup();
    setupLog();
    setupTabOrder();
    connectHandlers();
    FormCreate();
}

TMainForm::~TMainForm() {
    // An editor still open commits when the grid goes; by then this is no TMainForm any more.
    sg->disconnect(this);
    // Focus moves while the controls go; by then this is no TMainForm to scroll either.
    disconnect(qApp, nullptr, this, nullptr);
    // Nothing the link thread still reports may reach a window on its way out.
    delete runner_;
    wait_.reset();
}

void TMainForm::setupWindow() {
    setObjectName("MainForm");
    setWindowTitle("Korvel V1.01");
    setFont(fontOf({"Tahoma", "Liberation Sans", "DejaVu Sans Condensed", "DejaVu Sans"},
                   QFont::SansSerif));
    // The window may be made smaller than its design, by the user or by a small screen; the
    // controls keep their places on an area of the design's size, and the window scrolls it.
    // Whatever takes the focus is scrolled into view (scrollIntoView).
    ScrollBox = new QScrollArea(this);
    ScrollBox->setObjectName("ScrollBox");
    ScrollBox->setFrameShape(QFrame::NoFrame);
    ScrollBox->setWidgetResizable(true);
    ScrollBox->setFocusPolicy(Qt::NoFocus);
    ClientArea = new QWidget;
    ClientArea->setObjectName("ClientArea");
    ClientArea->setMinimumSize(kDesignSize);
    ScrollBox->setWidget(ClientArea);
    auto* window = new QVBoxLayout(this);
    window->setContentsMargins(0, 0, 0, 0);
    window->addWidget(ScrollBox);
    new PasteGuard(this);

    resize(kDesignSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        placeOn(screen->availableGeometry());
}

void TMainForm::placeOn(const QRect& available) {
    // Where the screen cannot hold the window (a small screen, a large scale factor), the
    // window shrinks to it and starts at its top-left, so that every control can be reached.
    // The frame the window manager adds is not known before the window is shown; fitFrame
    // makes room for it once it is.
    if (width() > available.width() || height() > available.height()) {
        resize(std::min(width(), available.width()), std::min(height(), available.height()));
        move(available.topLeft());
        return;
    }
    move(available.center() - rect().center());
}

void TMainForm::fitFrame() {
    const QWindow* window = windowHandle();
    const QScreen* screen = window ? window->screen() : nullptr;
    if (!screen)
        return;
    const QMargins frame = window->frameMargins();
    if (frame.isNull())
        return;
    // The title bar and the borders stay on the screen's free area (task bars excluded), with
    // the window as large as fits inside them. The window manager may place and size the
    // window once more on its own: the window checks again on each of its moves until the
    // frame is found in place.
    const QRect available = screen->availableGeometry();
    const QSize size = this->size().boundedTo(available.size().shrunkBy(frame));
    const QSize outer = size.grownBy(frame);
    QPoint at = pos(); // a window's position is its frame's
    at.setX(std::clamp(at.x(), available.left(), available.right() + 1 - outer.width()));
    at.setY(std::clamp(at.y(), available.top(), available.bottom() + 1 - outer.height()));
    if (size == this->size() && at == pos()) {
        frameFitted_ = true;
        return;
    }
    if (size != this->size())
        resize(size);
    if (at != pos())
        move(at);
}

bool TMainForm::event(QEvent* event) {
    // The frame becomes known once the window manager has taken the window, which it reports
    // by placing it; the first time, the window makes room for it.
    const bool result = QWidget::event(event);
    if (!frameFitted_ && isWindow() &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
         event->type() == QEvent::Show))
        fitFrame();
    return result;
}

void TMainForm::setupGrid() {
    GroupBox1 = new QGroupBox("Registers", ClientArea);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setFixedWidth(289);

    sg = new StringGrid(3, kGridRows, 2, GroupBox1);
    sg->setObjectName("sg");
    sg->setAccessibleName("Registers");
    sg->setFixedWidth(285);
    for (int column = 0; column < 3; ++column)
        sg->setColumnWidth(column, kGridColumnWidths[column]);
    sg->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    sg->horizontalHeader()->setFixedHeight(kGridRowHeight);
    sg->setCurrentCell(0, kValueColumn);

    // The grid fills the group's inner area below its caption: 2 px frame, 15 px caption.
    sg->move(2, 15);
    followHeight(GroupBox1, sg, 2 + 15);

    pmSendOneReg = new QMenu(this);
    pmSendOneReg->setObjectName("pmSendOneReg");
    pmSendRegister = pmSendOneReg->addAction("Send this register");
    pmSendRegister->setObjectName("pmSendRegister");
}

void TMainForm::setupPanels() {
    PanelClient = new QWidget(ClientArea);
    PanelClient->setObjectName("PanelClient");
    PanelTop = new QWidget(PanelClient);
    PanelTop->setObjectName("PanelTop");
    PanelTop->setFixedHeight(225);

    auto* area = new QHBoxLayout(ClientArea);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(0);
    area->addWidget(GroupBox1);
    area->addWidget(PanelClient, 1);
}

void TMainForm::setupClientGroup() {
    gbClient = makeGroup("Client", PanelTop, {9, 4, 176, 75});
    gbClient->setObjectName("gbClient");
    edIP = new LabeledEdit("IP:", gbClient);
    edIP->setObjectName("edIP");
    edIP->setGeometry(40, 19, 121, 21);
    edIP->setText("192.168.10.50");
    sePort = new LabeledSpinEdit("Port:", 1, 65534, gbClient);
    sePort->setObjectName("sePort");
    sePort->setGeometry(40, 42, 121, 22);
    sePort->setValue(502);
}

void TMainForm::setupRangeGroup() {
    gbReadRegs = makeGroup("Read range registers - func 3", PanelTop, {9, 85, 176, 134});
    gbReadRegs->setObjectName("gbReadRegs");
    edRRStart = new LabeledSpinEdit("Start Adr:", 0, 255, gbReadRegs);
    edRRStart->setObjectName("edRRStart");
    edRRStart->setGeometry(80, 19, 89, 22);
    edRRStart->setValue(0);
    edRRNums = new LabeledSpinEdit("Num. of point:", 1, 255, gbReadRegs);
    edRRNums->setObjectName("edRRNums");
    edRRNums->setGeometry(80, 47, 89, 22);
    edRRNums->setValue(6);
    btnSendRR = makeButton("Read range registers", gbReadRegs, {3, 75, 164, 25});
    btnSendRR->setObjectName("btnSendRR");
    btnWriteRangeRegs = makeButton("Write range registers", gbReadRegs, {3, 101, 164, 25});
    btnWriteRangeRegs->setObjectName("btnWriteRangeRegs");

    btnRestartSend = makeButton("Restart Korvel", PanelTop, {509, 186, 176, 25});
    btnRestartSend->setObjectName("btnRestartSend");
    btnReadAllRegs = makeButton("Read all registers", PanelTop, {191, 186, 176, 25});
    btnReadAllRegs->setObjectName("btnReadAllRegs");
}

void TMainForm::setupTextGroup() {
    gbText = makeGroup("Text", PanelTop, {191, 4, 494, 83});
    gbText->setObjectName("gbText");
    edText = new LimitedEdit(kTextTypingLimit, gbText);
    edText->setObjectName("edText");
    edText->setAccessibleName("Text");
    edText->setGeometry(8, 19, 477, 21);
    BitBtn1 = makeButton("Send", gbText, {386, 46, 100, 25});
    BitBtn1->setObjectName("BitBtn1");
}

void TMainForm::setupLog() {
    Memo1 = new LogView(PanelClient);
    Memo1->setObjectName("Memo1");
    Memo1->setAccessibleName("Log");
    Memo1->setFont(
        fontOf({"Lucida Console", "DejaVu Sans Mono", "Liberation Mono"}, QFont::Monospace));
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);

    auto* panel = new QVBoxLayout(PanelClient);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(0);
    panel->addWidget(PanelTop);
    panel->addWidget(Memo1, 1);
}

void TMainForm::setupTabOrder() {
    const QWidget* order[] = {sg,
                              Memo1,
                              edIP,
                              sePort,
                              edRRStart,
                              edRRNums,
                              btnSendRR,
                              btnWriteRangeRegs,
                              btnRestartSend,
                              btnReadAllRegs,
                              edText,
                              BitBtn1};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(const_cast<QWidget*>(order[i]), const_cast<QWidget*>(order[i + 1]));
    for (auto* button : {btnSendRR, btnWriteRangeRegs, btnRestartSend, btnReadAllRegs, BitBtn1})
        button->setAccessibleName(button->text());
}

void TMainForm::connectHandlers() {
    auto onClick = [this](QPushButton* button, void (TMainForm::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { guarded([&] { (this->*handler)(); }); });
    };
    onClick(btnSendRR, &TMainForm::btnSendRRClick);
    onClick(btnWriteRangeRegs, &TMainForm::btnWriteRangeRegsClick);
    onClick(btnReadAllRegs, &TMainForm::btnReadAllRegsClick);
    onClick(btnRestartSend, &TMainForm::btnRestartSendClick);
    onClick(BitBtn1, &TMainForm::btnSendClick);
    connect(pmSendRegister, &QAction::triggered, this,
            [this] { guarded([&] { pmSendRegisterClick(); }); });
    connect(sg, &StringGrid::selectCell, this, &TMainForm::sgSelectCell);
    connect(sg, &StringGrid::setEditText, this, [this](int column, int row, const QString& value) {
        guarded([&] { sgSetEditText(column, row, value); });
    });
    connect(sg, &StringGrid::editorClosed, this, &TMainForm::sgEditorClosed);
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { scrollIntoView(now); });
    connect(sg, &StringGrid::popupRequested, this, [this](const QPoint& at, bool fromKeyboard) {
        // Opened from the keyboard its item is highlighted, so one Return chooses it.
        pmSendOneReg->popup(at);
        if (fromKeyboard)
            pmSendOneReg->setActiveAction(pmSendRegister);
    });
}

void TMainForm::scrollIntoView(QWidget* focused) {
    if (!focused || !ClientArea->isAncestorOf(focused))
        return;
    // A spin box's focus may rest on its inner edit; the arrows beside it belong in view too.
    QWidget* control = focused;
    if (auto* box = qobject_cast<QAbstractSpinBox*>(focused->parentWidget()))
        control = box;
    const QRect area(control->mapTo(ClientArea, QPoint(0, 0)), control->size());
    const QSize view = ScrollBox->viewport()->size();
    // A little room around the control, as much as the view has to spare.
    constexpr int kMargin = 8;
    const int xMargin = std::clamp((view.width() - area.width()) / 2, 0, kMargin);
    const int yMargin = std::clamp((view.height() - area.height()) / 2, 0, kMargin);
    if (area.width() <= view.width() && area.height() <= view.height())
        ScrollBox->ensureVisible(area.center().x(), area.center().y(),
                                 area.width() / 2 + xMargin, area.height() / 2 + yMargin);
    else // the grid or the log on a small window: where its cursor is
        ScrollBox->ensureWidgetVisible(focused);
}

template <class Handler> void TMainForm::guarded(Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        reportError(QString::fromUtf8(error.what()));
    }
}

void TMainForm::reportError(const QString& message) {
    notice_->showError(text(withFullStop(message.toStdString())));
}

void TMainForm::FormCreate() {
    Memo1->clear();
    Init_SG();
}

void TMainForm::Init_SG() {
    // Every redraw writes these again; build the texts once.
    static const auto fixedCells = [] {
        std::array<std::array<QString, 2>, kGridRows> cells;
        cells[0] = {text(kGridHeader[0]), text(kGridHeader[1])};
        for (int row = 1; row < kGridRows; ++row)
            cells[row] = {QString::number(row - 1), text(registerLabel(row - 1))};
        return cells;
    }();
    sg->setCell(kValueColumn, 0, text(kGridHeader[kValueColumn]));
    for (int row = 0; row < kGridRows; ++row) {
        sg->setCell(static_cast<int>(GridColumn::Address), row, fixedCells[row][0]);
        sg->setCell(static_cast<int>(GridColumn::Label), row, fixedCells[row][1]);
    }
}

void TMainForm::RefreshSG() {
    // One repaint for the whole column instead of one per cell.
    sg->setUpdatesEnabled(false);
    Init_SG();
    const ValueColumn cells = valueColumn(Regs);
    clampTextLength(Regs);
    for (int row = 1; row <= kGridRegisterRows; ++row)
        sg->setCell(kValueColumn, row, cells[row - 1]);
    sg->setUpdatesEnabled(true);
    CreateTextFromRegs();
}

void TMainForm::CreateTextFromRegs() {
    edText->setText(QString::fromStdU16String(textFromRegisters(Regs)));
}

void TMainForm::sgSelectCell(int, int ARow) {
    SelRow = ARow;
}

void TMainForm::sgSetEditText(int, int ARow, const QString& Value) {
    if (ARow < 1 || ARow > kGridRegisterRows)
        return;
    if (isCharacterRow(ARow) && Value.size() >= 2 && Value.back().isLowSurrogate()) {
        // One register holds one UTF-16 code unit: half a character is no character. The cell
        // shows the register's character again, for the next key to replace.
        refuseCellEdit(ARow, Value, windowTexts::characterTooWide(Value.right(2)));
        sg->setCell(kValueColumn, ARow, QString(QChar(Regs[ARow - 1])));
        return;
    }
    const CellEdit edit = editCell(ARow, Value.toStdU16String());
    if (edit.outOfRange) {
        const bool versionRow = registerInfo(ARow - 1).format == CellFormat::Version;
        refuseCellEdit(ARow, Value,
                       text(messages::valueOutOfRange(Value.toStdString(), versionRow)));
        return;
    }
    refusedEdit_.reset();
    if (edit.value)
        Regs[ARow - 1] = *edit.value;
    if (edit.cellText)
        sg->setCell(kValueColumn, ARow, QString::fromStdU16String(*edit.cellText));
}

void TMainForm::sgEditorClosed(int, int ARow) {
    // Outside its editor a cell never shows a value the register did not take: a refused text
    // gives way to the register's own value.
    if (refusedEdit_ && refusedEdit_->first == ARow)
        sg->setCell(kValueColumn, ARow,
                    QString::fromStdU16String(cellText(ARow - 1, Regs[ARow - 1])));
    refusedEdit_.reset();
}

void TMainForm::refuseCellEdit(int row, const QString& value, const QString& message) {
    // The editor's closing hands in the same text once more; it was reported already.
    const std::pair refused{row, value};
    if (refusedEdit_ == refused)
        return;
    refusedEdit_ = refused;
    // Never a box inside the editor's own keystroke: it comes once the keystroke is over.
    laterNotice_->showError(text(withFullStop(message.toStdString())));
}

void TMainForm::logEntry(const QString& entry) {
    QString lines = entry;
    lines.replace("\r\n", "\n");
    // A view at the bottom follows it, as a log does. The scroll waits for the next turn of the
    // event loop, the only time the log is painted: a command's "Send:" and "Receive:" lines
    // then move the view once, not twice, and a long wait still shows the "Send:" line.
    QScrollBar* bar = Memo1->verticalScrollBar();
    if (!logFollowPending_ && Memo1->isVisible() && Memo1->showsItsEnd()) {
        logFollowPending_ = true;
        QMetaObject::invokeMethod(
            this,
            [this, bar] {
                logFollowPending_ = false;
                bar->setValue(bar->maximum());
            },
            Qt::QueuedConnection);
    }
    // The log is the only record of what went to the module: Undo takes back what the user
    // typed there, never the program's entries.
    QTextDocument* document = Memo1->document();
    document->setUndoRedoEnabled(false);
    QTextCursor end(document);
    end.movePosition(QTextCursor::End);
    if (!document->isEmpty())
        end.insertBlock();
    end.insertText(lines);
    document->setUndoRedoEnabled(true);
}

void TMainForm::LogReceive() {
    logEntry(text(messages::kReceivePrefix + hexDump(lastOutcome_.received) + "\r\n"));
}

bool TMainForm::commandRunning() const {
    return runner_->running();
}

bool TMainForm::SendByTCP(client::Command command) {
    // One command at a time, whoever starts it: a second one while one is out is refused.
    if (commandRunning())
        return false;
    const int port = sePort->Value();
    // An empty box or 0 is a connection that cannot be made, reported as such by the link.
    if (port != 0 && !isValidPort(port)) {
        notice_->showMessage(text(messages::kBadPort));
        return false;
    }
    // Painted, but deaf to input until the outcome is in: no second exchange may start, nor one
    // be replayed later. Closing the window abandons the exchange (closeEvent).
    wait_->begin();
    // The "Send: " line goes to the log once the connection is made, before the frame leaves. A
    // host name is looked up inside the connect limit, on the link's thread.
    runner_->start(std::move(command), {edIP->text().trimmed().toStdString(), port});
    return true;
}

void TMainForm::exchangeFinished(const client::Command& command, client::Outcome outcome) {
    wait_->end();
    lastOutcome_ = std::move(outcome);
    guarded([&] {
        if (reportExchange(lastOutcome_))
            showAnswer(command);
    });
}

// Tells the user what became of an exchange that brought no answer; true when there is one.
bool TMainForm::reportExchange(const client::Outcome& outcome) {
    switch (outcome.kind) {
    case client::OutcomeKind::Abandoned:
        // The window is closing: nothing more to say or send.
        return false;
    case client::OutcomeKind::NoConnection:
    case client::OutcomeKind::OutOfSockets:
        notice_->showMessage(text(messages::kNoConnection));
        return false;
    case client::OutcomeKind::NothingReceived:
        logEntry(text(messages::kNothingReceived));
        return false;
    case client::OutcomeKind::IoError: throw LinkError(outcome.error);
    case client::OutcomeKind::Ok:
    case client::OutcomeKind::Refused: break;
    }
    return true;
}

void TMainForm::showAnswer(const client::Command& command) {
    if (lastOutcome_.kind == client::OutcomeKind::Refused) {
        // The answer is shown, but nothing of it reaches the table or the grid. What was wrong
        // with it belongs to its exchange: it comes before the blank line that ends one.
        logEntry(text(messages::kReceivePrefix + hexDump(lastOutcome_.received)));
        logEntry(text(messages::answerFault(lastOutcome_.check) + "\r\n"));
        return;
    }
    if (command.isRead()) {
        const auto room = static_cast<std::size_t>(kRegisterCount - command.start);
        std::copy_n(lastOutcome_.values.begin(), std::min(lastOutcome_.values.size(), room),
                    Regs.begin() + command.start);
    }
    RefreshSG();
    LogReceive();
}

void TMainForm::runCommand(client::Command command) {
    SendByTCP(std::move(command));
}

void TMainForm::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // The command out is abandoned once the close is taken, not when it is asked for: its
    // connection closes and nothing more is sent or shown.
    if (event->isAccepted())
        runner_->abandon();
}

std::optional<RegisterRange> TMainForm::rangeFromBoxes() {
    const RegisterRange range{edRRStart->Value(), edRRNums->Value()};
    if (!isValidRange(range.start, range.count)) {
        notice_->showMessage(text(messages::kBadRange));
        return std::nullopt;
    }
    return range;
}

void TMainForm::btnSendRRClick() {
    if (const auto range = rangeFromBoxes())
        runCommand(client::readRange(range->start, range->count));
}

void TMainForm::btnReadAllRegsClick() {
    runCommand(client::readAll());
}

void TMainForm::btnWriteRangeRegsClick() {
    if (const auto range = rangeFromBoxes())
        runCommand(
            client::writeRange(range->start, std::span(Regs).subspan(range->start, range->count)));
}

void TMainForm::pmSendRegisterClick() {
    const int reg = SelRow - 1;
    runCommand(client::writeOne(reg, Regs[reg]));
}

void TMainForm::btnRestartSendClick() {
    runCommand(client::restart());
}

void TMainForm::btnSendClick() {
    // The table keeps the new text even when the exchange fails.
    const std::u16string typed = edText->text().toStdU16String();
    storeText(typed, Regs);
    runCommand(client::text(typed));
}
