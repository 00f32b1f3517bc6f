// The window against what a user can do to it, with its real message boxes: every refused
// input closed by Return, Escape and a click, then the window still edits and sends; input
// made while the window waits for the module is dropped; closing the window ends the wait.
#include "messages.h"
#include "support.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QWindow>

#include <map>

using namespace korvel;
using sim::Fault;
using test::BoxCloser;
using test::Window;

namespace {

constexpr int kValue = 2;
constexpr int kBrightnessRow = 38; // "Jasność"

QString polish(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A character outside the 16-bit range: two UTF-16 code units.
const QString kEmoji = QString::fromUtf8("\xF0\x9F\x98\x80");

// One key that types `character` whole, as a keyboard or input method delivers an emoji.
void typeCharacter(const QString& character) {
    QWidget* focus = QApplication::focusWidget();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
    QApplication::sendEvent(focus, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
    QApplication::sendEvent(focus, &release);
}

enum class Input {
    CellAboveRange,
    VersionAboveRange,
    EmojiInCell,
    StartAboveRange,
    RangePastTable,
    PortAboveRange,
    EmptyPort,
    NothingListening,
    ConnectionReset,
};

} // namespace

class TstSafety : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void refusedInputs_data();
    void refusedInputs();
    void inputDuringWaitIsDropped();
    void closingEndsTheWait();
    void closeAtEveryMomentAroundAnAnswer();
    void quickInputAsTheAnswerLands_data();
    void quickInputAsTheAnswerLands();
    void logEntriesSurviveUndo();
    void logFollowsItsLastLine();
    void pasteWithNothingToPaste_data();
    void pasteWithNothingToPaste();
    void pasteFromASilentOwner_data();
    void pasteFromASilentOwner();
    void addressForms_data();
    void addressForms();
    void hostNameLookedUpInTheWait();

private:
    TMainForm* form() const { return window_->form.get(); }
    QPoint cellCenter(int row) const;
    void doubleClickCell(int row);
    void pressF2OnCell(int row);
    void typeIntoBox(QWidget* box, const QString& text);
    void clickInWindow(QWidget* widget, Qt::MouseButton button, QPoint at = {});
    // A left click on a command's button, then the window's loop until its outcome is shown.
    bool clickCommand(QWidget* button);
    // Puts "12" into the control, selected whole, and gives back how to read it again.
    std::function<QString()> selectedTwelve(const QString& control);
    void proveWindowWorks();

    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<Window> window_;
};

void TstSafety::init() {
    simulator_ = std::make_unique<sim::Simulator>();
    QVERIFY(simulator_->start("127.0.0.1", 0));
    window_ = std::make_unique<Window>(test::kShortLimits, test::Boxes::Real);
    window_->pointAt(*simulator_);
    QVERIFY(window_->showAndActivate());
}

void TstSafety::cleanup() {
    window_.reset();
    simulator_.reset();
}

QPoint TstSafety::cellCenter(int row) const {
    ui::StringGrid* sg = form()->sg;
    const QModelIndex index = sg->model()->index(row - 1, kValue);
    sg->scrollTo(index);
    return sg->visualRect(index).center();
}

void TstSafety::doubleClickCell(int row) {
    // Through the platform window: press, release, press within the double-click time.
    const QPoint at = form()->sg->viewport()->mapTo(form(), cellCenter(row));
    QTest::mouseDClick(form()->windowHandle(), Qt::LeftButton, {}, at);
    QTRY_VERIFY(form()->sg->cellEditor());
}

void TstSafety::pressF2OnCell(int row) {
    QTest::mouseClick(form()->sg->viewport(), Qt::LeftButton, {}, cellCenter(row));
    QTRY_VERIFY(form()->sg->hasFocus());
    test::pressKey(Qt::Key_F2);
    QTRY_VERIFY(form()->sg->cellEditor());
    test::pressKey(Qt::Key_A, Qt::ControlModifier);
}

// Clicks into the box, selects what it holds and types over it.
void TstSafety::typeIntoBox(QWidget* box, const QString& text) {
    auto* edit =
        qobject_cast<QLineEdit*>(box) ? static_cast<QLineEdit*>(box) : box->findChild<QLineEdit*>();
    QTest::mouseClick(edit, Qt::LeftButton);
    QTRY_VERIFY(edit->hasFocus());
    test::pressKey(Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty())
        test::pressKey(Qt::Key_Delete);
    test::typeText(text);
}

// Through the window's own platform window, as the window system delivers a click.
void TstSafety::clickInWindow(QWidget* widget, Qt::MouseButton button, QPoint at) {
    if (at.isNull())
        at = widget->rect().center();
    QTest::mouseClick(form()->windowHandle(), button, {}, widget->mapTo(form(), at));
}

bool TstSafety::clickCommand(QWidget* button) {
    clickInWindow(button, Qt::LeftButton);
    return window_->finishCommand();
}

// Another edit and another command after the box: the grid takes a value, the popup sends it,
// a read fills the table from the module.
void TstSafety::proveWindowWorks() {
    // The window system hands the activation back once the box has gone; offscreen, the test
    // does it.
    QVERIFY(window_->showAndActivate());
    window_->pointAt(*simulator_);
    form()->edRRStart->setValue(0);
    form()->edRRNums->setValue(6);
    doubleClickCell(3);
    test::typeText("123");
    test::pressKey(Qt::Key_Return);
    QTRY_VERIFY(!form()->sg->cellEditor());
    QCOMPARE(int(form()->Regs[2]), 123);
    QCOMPARE(form()->SelRow, 3);

    ui::StringGrid* sg = form()->sg;
    clickInWindow(sg->viewport(), Qt::RightButton, cellCenter(20));
    QTRY_VERIFY(form()->pmSendOneReg->isVisible());
    QMenu* menu = form()->pmSendOneReg;
    QTest::mouseClick(menu, Qt::LeftButton, {},
                      menu->actionGeometry(form()->pmSendRegister).center());
    QVERIFY(window_->finishCommand());
    QCOMPARE(int(simulator_->registers()[2]), 123);
    QCOMPARE(test::hex(simulator_->received().back()), QByteArray("00 00 00 05 06 00 02 00 7B"));

    QVERIFY(clickCommand(form()->btnReadAllRegs));
    const RegisterTable device = simulator_->registers();
    QVERIFY(std::equal(device.begin(), device.begin() + 255, form()->Regs.begin()));
    QCOMPARE(window_->value(3), QString("123"));
    QCOMPARE(window_->value(24), QString("1.01"));
}

void TstSafety::refusedInputs_data() {
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("how");
    QTest::addColumn<QString>("text");
    const QString noConnection = polish(messages::kNoConnection);
    const QString badRange = polish(messages::kBadRange);
    const std::pair<const char*, BoxCloser::How> ways[] = {
        {"Return", BoxCloser::Return}, {"Escape", BoxCloser::Escape}, {"click", BoxCloser::Click}};
    for (const auto& [way, how] : ways) {
        auto row = [&](const char* name, Input input, const QString& text) {
            QTest::addRow("%s, %s", name, way) << int(input) << int(how) << text;
        };
        row("cell 70000", Input::CellAboveRange,
            polish("Wartość '70000' jest poza zakresem 0–65535."));
        row("version 655.36", Input::VersionAboveRange,
            polish("Wartość '655.36' jest poza zakresem 0.00–655.35."));
        row("emoji in a character cell", Input::EmojiInCell,
            polish("Znak '%1' nie mieści się w jednym 16-bitowym rejestrze.").arg(kEmoji));
        row("start 300", Input::StartAboveRange, badRange);
        row("range past 255", Input::RangePastTable, badRange);
        row("port 70000", Input::PortAboveRange, polish(messages::kBadPort));
        row("empty port", Input::EmptyPort, noConnection);
        row("nothing listening", Input::NothingListening, noConnection);
        row("connection reset", Input::ConnectionReset, "Connection reset by peer.");
    }
}

void TstSafety::refusedInputs() {
    QFETCH(int, input);
    QFETCH(int, how);
    QFETCH(QString, text);
    BoxCloser closer(static_cast<BoxCloser::How>(how));
    form()->Regs[kBrightnessRow - 1] = 7;
    form()->Regs[23] = 101;
    form()->Regs[55] = 'K';
    form()->Regs[54] = 1;
    form()->RefreshSG();
    const RegisterTable before = form()->Regs;
    int connections = 0;

    switch (static_cast<Input>(input)) {
    case Input::CellAboveRange:
        doubleClickCell(kBrightnessRow);
        test::typeText("70000");
        break;
    case Input::VersionAboveRange:
        pressF2OnCell(24);
        test::typeText("655.36");
        break;
    case Input::EmojiInCell:
        pressF2OnCell(56);
        typeCharacter(kEmoji);
        break;
    case Input::StartAboveRange:
        typeIntoBox(form()->edRRStart, "300");
        QVERIFY(clickCommand(form()->btnSendRR));
        break;
    case Input::RangePastTable:
        typeIntoBox(form()->edRRStart, "250");
        typeIntoBox(form()->edRRNums, "7");
        QVERIFY(clickCommand(form()->btnWriteRangeRegs));
        break;
    case Input::PortAboveRange:
        typeIntoBox(form()->sePort, "70000");
        QVERIFY(clickCommand(form()->btnReadAllRegs));
        break;
    case Input::EmptyPort:
        typeIntoBox(form()->sePort, "");
        QVERIFY(clickCommand(form()->btnReadAllRegs));
        break;
    case Input::NothingListening: {
        sim::Simulator gone;
        QVERIFY(gone.start("127.0.0.1", 0));
        const int port = gone.port();
        gone.stop();
        typeIntoBox(form()->sePort, QString::number(port));
        QVERIFY(clickCommand(form()->btnReadAllRegs));
        break;
    }
    case Input::ConnectionReset:
        simulator_->queueFault(Fault::Reset);
        QVERIFY(clickCommand(form()->btnRestartSend));
        connections = 1;
        break;
    }
    QTRY_COMPARE(closer.texts.size(), 1);
    QCOMPARE(closer.texts.first(), text);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(simulator_->connections(), connections);
    // The refused value reached no register; a typed one keeps what its last accepted
    // keystroke gave.
    RegisterTable expected = before;
    if (input == int(Input::CellAboveRange))
        expected[kBrightnessRow - 1] = 7000;
    if (input == int(Input::VersionAboveRange))
        expected[23] = 65530;
    QCOMPARE(form()->Regs, expected);
    const std::map<int, std::pair<int, QString>> cells = {
        {int(Input::CellAboveRange), {kBrightnessRow, "70000"}},
        {int(Input::VersionAboveRange), {24, "655.36"}},
        {int(Input::EmojiInCell), {56, "K"}}};
    if (const auto cell = cells.find(input); cell != cells.end()) {
        const auto& [row, refused] = cell->second;
        // The box took the focus and gave it back (offscreen, the test hands the activation
        // back): the editor stayed open with the refused text in it, to be corrected. A
        // refused character has given way to the register's own.
        QVERIFY(window_->showAndActivate());
        QLineEdit* editor = form()->sg->cellEditor();
        QVERIFY(editor);
        QTRY_VERIFY(editor->hasFocus());
        QCOMPARE(editor->text(), refused);
        // Corrected by a Backspace (and a letter where the cell is a character's).
        test::pressKey(Qt::Key_End);
        test::pressKey(Qt::Key_Backspace);
        if (input == int(Input::EmojiInCell)) {
            test::typeText("M");
            expected[row - 1] = 'M';
        }
        const QString corrected = editor->text();
        QCOMPARE(corrected, input == int(Input::EmojiInCell) ? QString("M") : refused.chopped(1));
        test::pressKey(Qt::Key_Return);
        QTRY_VERIFY(!form()->sg->cellEditor());
        QCOMPARE(window_->value(row), corrected);
        QCOMPARE(form()->Regs, expected);
    } else {
        QVERIFY(!form()->sg->cellEditor());
    }

    proveWindowWorks();
    QCOMPARE(closer.texts.size(), 1);
}

void TstSafety::inputDuringWaitIsDropped() {
    // The input comes on the first turn of the window's loop after the click; the answer two
    // seconds later leaves a loaded machine ample time to get there first.
    window_ = std::make_unique<Window>(
        client::Limits{.answer = std::chrono::milliseconds(10000)},
        test::Boxes::Real);
    window_->pointAt(*simulator_);
    QVERIFY(window_->showAndActivate());
    BoxCloser closer(BoxCloser::Return);
    simulator_->setPauseMs(2000);
    simulator_->queueFault(Fault::Late);
    bool clickedDuringWait = false;
    QTimer::singleShot(0, form(), [&] {
        clickedDuringWait = QApplication::overrideCursor() != nullptr;
        for (int i = 0; i < 3; ++i)
            clickInWindow(form()->btnRestartSend, Qt::LeftButton);
        clickInWindow(form()->BitBtn1, Qt::LeftButton);
        QTest::mouseDClick(form()->windowHandle(), Qt::LeftButton, {},
                           form()->sg->viewport()->mapTo(form(), cellCenter(2)));
        test::typeText("70000");
    });
    QVERIFY(clickCommand(form()->btnReadAllRegs));
    QVERIFY(clickedDuringWait);
    QCOMPARE(window_->value(24), QString("1.01"));
    // Nothing of it comes back once the window listens again.
    QTest::qWait(200);
    QCOMPARE(simulator_->connections(), 1);
    QCOMPARE(simulator_->restarts(), 0);
    QVERIFY(!form()->sg->cellEditor());
    QVERIFY(closer.texts.isEmpty());
    QCOMPARE(window_->log().size(), 3);

    // And the window takes the next click as usual.
    QVERIFY(clickCommand(form()->btnRestartSend));
    QCOMPARE(simulator_->restarts(), 1);
}

void TstSafety::closingEndsTheWait() {
    // A module that never answers: the wait would last 30 s.
    window_ = std::make_unique<Window>(client::kDeviceLimits, test::Boxes::Real);
    window_->pointAt(*simulator_);
    QVERIFY(window_->showAndActivate());
    BoxCloser closer(BoxCloser::Return);
    simulator_->setFault(Fault::Silent);
    QTimer::singleShot(100, form(), [&] {
        clickInWindow(form()->btnRestartSend, Qt::LeftButton);
        form()->windowHandle()->close();
    });
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(clickCommand(form()->btnReadAllRegs));
    QVERIFY2(elapsed.elapsed() < 10'000, "the close ended the wait");
    // Closed at once: the last window, so the program ends.
    QTRY_VERIFY(!form()->isVisible());
    QTest::qWait(100);
    QCOMPARE(simulator_->connections(), 1);
    QCOMPARE(window_->log(), QStringList{"Send: 03 00 00 00 FF "});
    QVERIFY(closer.texts.isEmpty());
}

// A close asked for at every moment around a late answer's arrival, a millisecond apart, from
// well before it to well after it, round after round: every close is taken, whether it comes
// during the wait, while the outcome is on its way to the window, or once it is shown. On an X
// desktop (CTest runs this under tools/on-desktop too) the window manager is asked, as its
// close box does.
void TstSafety::closeAtEveryMomentAroundAnAnswer() {
    constexpr int kPauseMs = 150;
    constexpr int kSpreadMs = 60; // before and after the answer's expected arrival
    bool byWindowManager = false;
#ifdef DESKTOP_HELPER
    byWindowManager = QGuiApplication::platformName() == "xcb";
#endif
    const int kRounds = (byWindowManager ? 1 : 3) * (2 * kSpreadMs + 1);
    simulator_->setFault(Fault::Late);
    simulator_->setPauseMs(kPauseMs);
    QStringList lost;
    int before = 0;
    int after = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int offsetMs = -kSpreadMs + round % (2 * kSpreadMs + 1);
        Window window(client::Limits{.answer = std::chrono::milliseconds(10000)});
        window.pointAt(*simulator_);
        TMainForm* form = window.form.get();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        QElapsedTimer clock;
        qint64 closedAt = -1;
        qint64 answeredAt = -1;
        QTimer close;
        close.setSingleShot(true);
        close.setTimerType(Qt::PreciseTimer);
        connect(&close, &QTimer::timeout, form, [&] {
            closedAt = clock.elapsed();
#ifdef DESKTOP_HELPER
            if (byWindowManager) {
                QProcess::startDetached(
                    DESKTOP_HELPER, {"close", QString::number(form->windowHandle()->winId())});
                return;
            }
#endif
            form->windowHandle()->close();
        });
        QMetaObject::Connection answered =
            connect(form->Memo1, &QPlainTextEdit::textChanged, form, [&] {
                if (answeredAt < 0 && form->Memo1->toPlainText().contains("Receive"))
                    answeredAt = clock.elapsed();
            });
        clock.start();
        QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {},
                          form->btnReadAllRegs->mapTo(form, form->btnReadAllRegs->rect().center()));
        QVERIFY(form->commandRunning());
        close.start(kPauseMs + offsetMs);
        QVERIFY(QTest::qWaitFor([&] { return closedAt >= 0 && !form->commandRunning(); }, 30000));
        // A close taken hides the window at once; through the window manager it takes its way.
        (void)QTest::qWaitFor([&] { return !form->isVisible(); }, byWindowManager ? 10000 : 0);
        disconnect(answered);
        (answeredAt < 0 || closedAt < answeredAt ? before : after) += 1;
        if (form->isVisible())
            lost << QString("round %1: closed at %2 ms, answer shown at %3 ms")
                        .arg(round)
                        .arg(closedAt)
                        .arg(answeredAt);
    }
    QVERIFY2(lost.isEmpty(), qPrintable(lost.join("; ")));
    // The rounds did straddle the arrival.
    QVERIFY(before > 0);
    QVERIFY(after > 0);
    qDebug("%d closes before the answer was shown, %d after", before, after);
}

void TstSafety::quickInputAsTheAnswerLands_data() {
    QTest::addColumn<bool>("fromPopup");
    // The button takes the focus; the popup, opened from the keyboard, leaves it in the grid.
    QTest::newRow("Read all registers, clicked") << false;
    QTest::newRow("Send this register, from the keyboard") << true;
}

// A command with a late answer; a click on register 37's value at every moment around the
// answer's arrival, and a digit a moment after the click, or the moment the answer is shown.
// The digit lands in register 37 or nowhere, never in the cell that was current before
// (register 47, below the view), and nothing scrolls the grid: not the answer, not the keys.
void TstSafety::quickInputAsTheAnswerLands() {
    QFETCH(bool, fromPopup);
    constexpr int kPauseMs = 800;
    constexpr int kTypingLagMs = 150;
    window_ = std::make_unique<Window>(client::Limits{.answer = std::chrono::milliseconds(10000)},
                                       test::Boxes::Recorded);
    window_->pointAt(*simulator_);
    QVERIFY(window_->showAndActivate());
    // Values that a redraw leaves as they are: register 54, the text length, at most 100.
    const auto deviceValue = [](int reg) { return reg == 54 ? 3 : 1000 + reg; };
    for (int reg = 0; reg < 155; ++reg)
        simulator_->setRegister(reg, std::uint16_t(deviceValue(reg)));
    ui::StringGrid* sg = form()->sg;
    QScrollBar* bar = sg->verticalScrollBar();
    QStringList faults;
    int taken = 0;
    int dropped = 0;
    for (const bool typeAsShown : {false, true}) {
        for (int atMs = 600; atMs <= 1000; atMs += 50) {
            for (int reg = 0; reg < 155; ++reg)
                form()->Regs[reg] = std::uint16_t(deviceValue(reg));
            // Earlier work left the current cell on register 47; a click on its label (which
            // moves no cell) gives the grid the focus. Then the view goes back to the top.
            sg->setCurrentCell(47, kValue);
            sg->scrollTo(sg->model()->index(47, 1));
            clickInWindow(sg->viewport(), Qt::LeftButton,
                          sg->visualRect(sg->model()->index(47, 1)).center());
            QTRY_VERIFY(sg->hasFocus());
            QCOMPARE(sg->currentRow(), 47);
            bar->setValue(0);
            const QPoint row37 = sg->viewport()->mapTo(
                form(), sg->visualRect(sg->model()->index(36, kValue)).center());
            simulator_->setPauseMs(kPauseMs);
            simulator_->queueFault(Fault::Late);
            bool clicked = false;
            bool shown = false;
            bool typed = false;
            const auto type = [&] {
                if (!typed)
                    test::typeText("5");
                typed = true;
            };
            const int receivedBefore = window_->log().filter("Receive").size();
            const QMetaObject::Connection onShown =
                connect(form()->Memo1, &QPlainTextEdit::textChanged, form(), [&] {
                    if (shown || window_->log().filter("Receive").size() == receivedBefore)
                        return;
                    shown = true;
                    if (typeAsShown && clicked)
                        QTimer::singleShot(0, form(), type);
                });
            QTimer::singleShot(atMs, form(), [&] {
                QTest::mouseClick(form()->windowHandle(), Qt::LeftButton, {}, row37);
                clicked = true;
                if (!typeAsShown || shown)
                    QTimer::singleShot(kTypingLagMs, form(), type);
            });
            if (fromPopup) {
                QTest::keyClick(form()->windowHandle(), Qt::Key_F10, Qt::ShiftModifier);
                QTRY_VERIFY(form()->pmSendOneReg->isVisible());
                QTest::keyClick(form()->windowHandle(), Qt::Key_Return);
                QVERIFY(form()->commandRunning());
                QVERIFY(window_->finishCommand());
            } else {
                QVERIFY(clickCommand(form()->btnReadAllRegs));
            }
            QTRY_VERIFY(typed);
            disconnect(onShown);
            if (sg->cellEditor())
                test::pressKey(Qt::Key_Return);
            QTRY_VERIFY(!sg->cellEditor());
            const bool clickTaken = sg->currentRow() == 36;
            (clickTaken ? taken : dropped) += 1;
            const QString round = QString("%1 ms%2").arg(atMs).arg(typeAsShown ? ", typed as the answer showed" : "");
            for (int reg = 0; reg < 155; ++reg) {
                const int expected = reg == 36 && clickTaken ? 5 : deviceValue(reg);
                if (form()->Regs[reg] != expected)
                    faults << QString("%1: register %2 holds %3").arg(round).arg(reg).arg(form()->Regs[reg]);
            }
            if (!clickTaken && sg->currentRow() != 47)
                faults << QString("%1: the current cell moved to row %2").arg(round).arg(sg->currentRow() + 1);
            if (bar->value() != 0)
                faults << QString("%1: the grid scrolled to %2").arg(round).arg(bar->value());
        }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
    // The clicks did straddle the answer's arrival.
    QVERIFY(taken > 0);
    QVERIFY(dropped > 0);
}

void TstSafety::logEntriesSurviveUndo() {
    QPlainTextEdit* log = form()->Memo1;
    log->setFocus();
    QTRY_VERIFY(log->hasFocus());
    test::typeText("note");
    QVERIFY(clickCommand(form()->btnRestartSend));
    const QString entries = log->toPlainText();
    QVERIFY(entries.contains("Receive: 06 00 26 00 A5 "));
    log->setFocus();
    QTRY_VERIFY(log->hasFocus());
    log->moveCursor(QTextCursor::End);
    test::typeText("xy");
    for (int i = 0; i < 10; ++i)
        test::pressKey(Qt::Key_Z, Qt::ControlModifier);
    // What the user typed after the entries is taken back; the entries stay.
    QCOMPARE(log->toPlainText(), entries);
}

// A log whose view is at its end follows each entry, the "Send:" line already while the module
// is awaited; a view the user has moved elsewhere stays where the user put it.
void TstSafety::logFollowsItsLastLine() {
    window_ = std::make_unique<Window>(
        client::Limits{.answer = std::chrono::milliseconds(3000)},
        test::Boxes::Real);
    window_->pointAt(*simulator_);
    QVERIFY(window_->showAndActivate());
    QPlainTextEdit* log = form()->Memo1;
    QScrollBar* bar = log->verticalScrollBar();
    for (int i = 0; i < 4; ++i)
        QVERIFY(clickCommand(form()->btnReadAllRegs));
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());

    simulator_->setPauseMs(300);
    simulator_->queueFault(Fault::Late);
    QString lastLineInWait;
    bool atEndInWait = false;
    QTimer::singleShot(100, form(), [&] {
        lastLineInWait = log->document()->lastBlock().text();
        atEndInWait = bar->value() == bar->maximum();
    });
    QVERIFY(clickCommand(form()->btnReadAllRegs));
    QCOMPARE(lastLineInWait, QString("Send: 03 00 00 00 FF "));
    QVERIFY(atEndInWait);
    QTRY_COMPARE(bar->value(), bar->maximum());

    clickInWindow(log->viewport(), Qt::LeftButton);
    QTRY_VERIFY(log->hasFocus());
    test::pressKey(Qt::Key_Home, Qt::ControlModifier);
    QTRY_COMPARE(bar->value(), 0);
    QVERIFY(clickCommand(form()->btnReadAllRegs));
    QTest::qWait(50);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(log->toPlainText().count("Receive: "), 6);

    // Back at the end by any route, it follows again.
    const std::pair<const char*, std::function<void()>> routes[] = {
        {"Ctrl+End", [] { test::pressKey(Qt::Key_End, Qt::ControlModifier); }},
        {"scroll bar",
         [&] {
             // A click below the handle pages down, as often as it takes.
             const QPoint below(bar->width() / 2, bar->height() - bar->width() - 4);
             for (int i = 0; i < 100 && bar->value() < bar->maximum(); ++i)
                 clickInWindow(bar, Qt::LeftButton, below);
         }},
        {"wheel", [&] {
             for (int i = 0; i < 200 && bar->value() < bar->maximum(); ++i) {
                 const QPoint at = log->viewport()->rect().center();
                 QWheelEvent wheel(at, log->viewport()->mapToGlobal(at), QPoint(),
                                   QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                                   Qt::NoScrollPhase, false);
                 QApplication::sendEvent(log->viewport(), &wheel);
             }
         }}};
    for (const auto& [route, backToEnd] : routes) {
        clickInWindow(log->viewport(), Qt::LeftButton);
        test::pressKey(Qt::Key_Home, Qt::ControlModifier);
        QTRY_COMPARE(bar->value(), 0);
        backToEnd();
        const int maximumBefore = bar->maximum();
        QVERIFY(clickCommand(form()->btnReadAllRegs));
        QTRY_VERIFY2(bar->maximum() > maximumBefore && bar->value() == bar->maximum(), route);
    }
}

void TstSafety::pasteWithNothingToPaste_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("after");
    const std::pair<const char*, std::pair<Qt::Key, Qt::KeyboardModifier>> keys[] = {
        {"Ctrl+V", {Qt::Key_V, Qt::ControlModifier}},
        {"Shift+Insert", {Qt::Key_Insert, Qt::ShiftModifier}}};
    for (const char* control : {"Memo1", "edText", "edIP", "sePort", "edRRStart", "edRRNums",
                                "cell editor"}) {
        for (const auto& [name, key] : keys) {
            // Nothing to paste leaves the selected "12" as it was; text replaces it.
            for (const char* clipboard : {"cleared", "no formats", "text"})
                QTest::addRow("%s, %s, %s", control, name, clipboard)
                    << control << clipboard << int(key.first) << int(key.second)
                    << (QString(clipboard) == "text" ? "34" : "12");
        }
    }
}

// A clipboard with nothing in it (or data of no format at all) pasted into any control that
// pastes, through the keys a user presses: nothing is inserted, nothing selected is lost, and
// the window goes on. Text on the clipboard still pastes.
void TstSafety::pasteWithNothingToPaste() {
    QFETCH(QString, control);
    QFETCH(QString, clipboard);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, after);
    const std::function<QString()> textNow = selectedTwelve(control);
    QVERIFY(textNow);

    QClipboard* board = QApplication::clipboard();
    if (clipboard == "cleared")
        board->clear();
    else if (clipboard == "no formats")
        board->setMimeData(new QMimeData);
    else
        board->setText("34");
    test::pressKey(Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(textNow(), after);
    if (control == "cell editor")
        QCOMPARE(int(form()->Regs[kBrightnessRow - 1]), after.toInt());
    QVERIFY(!QApplication::activeModalWidget());
}

std::function<QString()> TstSafety::selectedTwelve(const QString& control) {
    std::function<QString()> textNow;
    if (control == "cell editor") {
        doubleClickCell(kBrightnessRow);
        test::typeText("12");
        form()->sg->cellEditor()->selectAll();
        textNow = [this] { return window_->value(kBrightnessRow); };
    } else if (control == "Memo1") {
        clickInWindow(form()->Memo1->viewport(), Qt::LeftButton);
        if (!QTest::qWaitFor([this] { return form()->Memo1->hasFocus(); }))
            return {};
        test::typeText("12");
        form()->Memo1->selectAll();
        textNow = [this] { return form()->Memo1->toPlainText(); };
    } else {
        auto* box = form()->findChild<QWidget*>(control);
        if (!box)
            return {};
        typeIntoBox(box, "12");
        auto* edit = qobject_cast<QLineEdit*>(box) ? static_cast<QLineEdit*>(box)
                                                   : box->findChild<QLineEdit*>();
        edit->selectAll();
        textNow = [edit] { return edit->text(); };
    }
    return textNow() == "12" ? textNow : std::function<QString()>();
}

void TstSafety::pasteFromASilentOwner_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("gesture");
    QTest::newRow("text box, Ctrl+V") << "edText"
                                      << "Ctrl+V";
    QTest::newRow("cell editor, Shift+Insert") << "cell editor"
                                               << "Shift+Insert";
    QTest::newRow("log, middle click") << "Memo1"
                                       << "middle click";
}

// On an X desktop (CTest runs this under tools/on-desktop): the program that owns the clipboard
// and the selection never answers. Each asking waits out the clipboard's time limit, so one
// paste asks once: the window is held for one limit, not several. Nothing is pasted.
void TstSafety::pasteFromASilentOwner() {
    if (QGuiApplication::platformName() != "xcb")
        QSKIP("needs an X desktop (tools/on-desktop)");
#ifndef DESKTOP_HELPER
    QSKIP("built without X11");
#else
    QFETCH(QString, control);
    QFETCH(QString, gesture);
    const std::function<QString()> textNow = selectedTwelve(control);
    QVERIFY(textNow);
    QProcess owner;
    owner.start(DESKTOP_HELPER, {"silent-owner"});
    QVERIFY(owner.waitForReadyRead(30000));
    QCOMPARE(owner.readLine().trimmed(), QByteArray("owner"));

    QWidget* focus = QApplication::focusWidget();
    QVERIFY(focus);
    if (gesture == "Ctrl+V")
        QTest::keyClick(form()->windowHandle(), Qt::Key_V, Qt::ControlModifier);
    else if (gesture == "Shift+Insert")
        QTest::keyClick(form()->windowHandle(), Qt::Key_Insert, Qt::ShiftModifier);
    else
        clickInWindow(form()->Memo1->viewport(), Qt::MiddleButton);
    // Every asking was made before the paste returned, the last one a clipboard time limit ago.
    QByteArray requests;
    QTRY_VERIFY_WITH_TIMEOUT((requests += owner.readAll()).contains("request"), 30000);
    owner.kill();
    owner.waitForFinished();
    requests += owner.readAll();
    QCOMPARE(requests.count("request "), 1);
    QCOMPARE(textNow(), QString("12"));
    QVERIFY(!QApplication::activeModalWidget());
#endif
}

void TstSafety::addressForms_data() {
    QTest::addColumn<QString>("typed");
    // Read as octal it would be 127.0.0.8, where nothing listens.
    QTest::newRow("leading zeros are decimal") << "127.0.0.010";
    // Blanks around an address, as a paste brings them, are no part of it (not a host name).
    QTest::newRow("blanks around") << " 127.0.0.10 ";
    QTest::newRow("tab and blanks") << "\t127.0.0.10  ";
}

void TstSafety::addressForms() {
    QFETCH(QString, typed);
    sim::Simulator ten;
    QVERIFY(ten.start("127.0.0.10", 0));
    BoxCloser closer(BoxCloser::Return);
    form()->edIP->setText(typed);
    form()->sePort->setValue(ten.port());
    QVERIFY(clickCommand(form()->btnReadAllRegs));
    QCOMPARE(ten.connections(), 1);
    QCOMPARE(window_->value(24), QString("1.01"));
    QVERIFY(closer.texts.isEmpty());
}

// The window looks a host name up itself, in its wait, and the exchange goes to the address
// found; a name that cannot be one fails with the box of a failed connect. (A resolver that
// never answers cannot be had on loopback: the 3 s bound on it is not exercised here.)
void TstSafety::hostNameLookedUpInTheWait() {
    BoxCloser closer(BoxCloser::Return);
    form()->edIP->setText("localhost");
    QVERIFY(clickCommand(form()->btnReadAllRegs));
    QCOMPARE(simulator_->connections(), 1);
    QCOMPARE(window_->value(24), QString("1.01"));
    // A name that cannot be one fails at once, with the box of a failed connect.
    form()->edIP->setText("no..such..host");
    QVERIFY(clickCommand(form()->btnReadAllRegs));
    QTRY_COMPARE(closer.texts, QStringList{polish(messages::kNoConnection)});
    QCOMPARE(simulator_->connections(), 1);
}

QTEST_MAIN(TstSafety)
#include "tst_safety.moc"
