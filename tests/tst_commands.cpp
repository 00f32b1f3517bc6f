// Every command of the window end to end: clicks on the real buttons and menu item, one
// exchange with the in-process simulator on loopback, and what the table, grid and log show.
#include "messages.h"
#include "support.h"
#include "wire_cases.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QWindow>
#include <QPushButton>

using namespace korvel;
using sim::Fault;
using test::Window;

namespace {

// The literals and message constants hold UTF-8 bytes; decoding them explicitly makes the Polish
// letters compare equal to the text the window shows.
QString polish(const char* utf8) {
    return QString::fromUtf8(utf8);
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a matching _data slot supplies
// rows, with init() before and cleanup() after every run. The helpers below are plain private
// members so that they are not taken for tests. Tests compare four places: the bytes the simulator
// received, the window's table Regs, the grid and the log.
class TstCommands : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void readRange();
    void readAll();
    void readCountZeroAndSignOnlyBox();
    void writeRange_data();
    void writeRange();
    void sendThisRegister();
    void sendThisRegisterBeforeAnySelection();
    void otherButtonsLeaveTheCurrentCell_data();
    void otherButtonsLeaveTheCurrentCell();
    void keysPressTheFocusedButton_data();
    void keysPressTheFocusedButton();
    void popupFromTheKeyboard_data();
    void popupFromTheKeyboard();
    void secondCommandRefused();
    void refusedCloseAbandonsNothing();
    void restart();
    void displayText_data();
    void displayText();
    void refusedInput_data();
    void refusedInput();
    void failedExchangesChangeNothing_data();
    void failedExchangesChangeNothing();
    void resetReachesErrorReportAndWindowGoesOn();
    void windowPaintsWithBusyCursorWhileWaiting();
    void refusedAnswers_data();
    void refusedAnswers();

private:
    // Gives the newest frame with its four-byte length prefix, as hex. At least one frame must
    // have arrived, since back() on an empty container is undefined, so it belongs after a
    // finished command that connected.
    QByteArray lastRequest() const { return test::hex(simulator_->received().back()); }
    // The centre of a value cell, in the window, as the window system reports a click there.
    QPoint cellInWindow(int row) const {
        // Rows here count from 1 while the model counts from 0, and register 0 sits in the first
        // row: row 5 is model row 4, which is register 4.
        ui::StringGrid* sg = window_->form->sg;
        const QModelIndex index = sg->model()->index(row - 1, 2);
        // Scrolling comes first because the rectangle of a row outside the viewport would give a
        // point where no click can reach the cell.
        sg->scrollTo(index);
        return sg->viewport()->mapTo(window_->form.get(), sg->visualRect(index).center());
    }
    // Events sent to this handle go through Qt's own delivery, which picks the widget by position
    // or focus. It exists only once the window has been shown, which init() does.
    QWindow* platformWindow() const { return window_->form->windowHandle(); }
    // Presses the button and waits for the command to end. A failing QVERIFY returns from this
    // helper only, so the calling test still runs on to its own checks, with the failure already
    // recorded.
    void click(QPushButton* button) {
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(window_->finishCommand());
    }

    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<Window> window_;
};

// Port 0 lets the system pick a free port, so the simulator has to be listening before the window
// can be pointed at it. The window must be shown and active before keys, focus and platform clicks
// can work.
void TstCommands::init() {
    simulator_ = std::make_unique<sim::Simulator>();
    QVERIFY(simulator_->start("127.0.0.1", 0));
    simulator_->setPauseMs(100);
    window_ = std::make_unique<Window>();
    window_->pointAt(*simulator_);
    QVERIFY(window_->showAndActivate());
}

// The window goes before the simulator it talks to. Resetting a simulator that a test has already
// destroyed does nothing.
void TstCommands::cleanup() {
    window_.reset();
    simulator_.reset();
}

void TstCommands::readRange() {
    const std::uint16_t values[] = {1, 2, 3, 4, 5, 0x1234};
    for (int k = 0; k < 6; ++k)
        simulator_->setRegister(10 + k, values[k]);
    TMainForm* form = window_->form.get();
    // The filler 9 makes the edges visible: registers 9 and 16, just outside the range 10..15,
    // must still hold it afterwards.
    form->Regs.fill(9);
    form->edRRStart->setValue(10);
    form->edRRNums->setValue(6);
    click(form->btnSendRR);

    QCOMPARE(lastRequest(), wire::kReadRange10x6);
    // Function code, byte count and six registers of two bytes: 2 + 12 = 14.
    QCOMPARE(form->lastOutcome().received.size(), 14u);
    QCOMPARE(form->Regs[9], 9);
    QVERIFY(std::equal(std::begin(values), std::end(values), form->Regs.begin() + 10));
    QCOMPARE(form->Regs[16], 9);
    // Grid rows are one above the register number, so row 11 shows register 10 and row 16 shows
    // register 15, where 0x1234 reads 4660.
    QCOMPARE(window_->value(11), QString("1"));
    QCOMPARE(window_->value(16), QString("4660"));
    QCOMPARE(window_->log(),
             QStringList({"Send: 03 00 0A 00 06 ",
                          "Receive: 03 0C 00 01 00 02 00 03 00 04 00 05 12 34 ", ""}));
}

void TstCommands::readAll() {
    TMainForm* form = window_->form.get();
    // Reading all asks for 255 registers, 0..254. Register 255 lies outside the answer, so this
    // marker has to survive.
    form->Regs[255] = 77;
    click(form->btnReadAllRegs);
    QCOMPARE(lastRequest(), wire::kReadAll);
    // Two leading bytes and 255 registers of two bytes give 512. The byte count 510 does not fit
    // in one byte; its low byte is the FE the log shows below.
    QCOMPARE(form->lastOutcome().received.size(), 512u);
    const RegisterTable device = simulator_->registers();
    QVERIFY(std::equal(device.begin(), device.begin() + 255, form->Regs.begin()));
    QCOMPARE(form->Regs[255], 77);
    // Row 24 is register 23, shown as a version text and not as a plain number.
    QCOMPARE(window_->value(24), QString("1.01"));
    QCOMPARE(window_->value(37), QString("502"));
    QCOMPARE(form->edText->text(), QString("KORVEL"));
    QCOMPARE(window_->log().size(), 3);
    QVERIFY(window_->log()[1].startsWith("Receive: 03 FE "));

    // A second command appends below the empty line that ends the first.
    click(form->btnReadAllRegs);
    QCOMPARE(window_->log().size(), 6);
    QCOMPARE(window_->log()[3], QString("Send: 03 00 00 00 FF "));
}

// Empty boxes are sent as 0, while a box holding just a minus sign is sent as 1.
void TstCommands::readCountZeroAndSignOnlyBox() {
    TMainForm* form = window_->form.get();
    // The text goes into the inner line edit because setValue() takes a number and cannot leave a
    // box empty or half typed.
    form->edRRStart->findChild<QLineEdit*>()->setText("");
    form->edRRNums->findChild<QLineEdit*>()->setText("");
    click(form->btnSendRR);
    QCOMPARE(lastRequest(), QByteArray("00 00 00 05 03 00 00 00 00"));
    // Nothing to decode, yet the grid is redrawn and the answer logged.
    QCOMPARE(window_->value(1), QString("0"));
    QCOMPARE(window_->log()[1], QString("Receive: 03 00 "));

    form->edRRNums->findChild<QLineEdit*>()->setText("-");
    click(form->btnSendRR);
    QCOMPARE(lastRequest(), QByteArray("00 00 00 05 03 00 00 00 01"));
}

// The length prefix covers function code, start, count and two bytes per value: one register gives
// 5 + 2 = 7, six give 5 + 12 = 17, or 11 in hex. There is no byte count field in this request.
void TstCommands::writeRange_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("count"); // the count box's text
    QTest::addColumn<QByteArray>("request");
    // clang-format off
    QTest::newRow("0..5") << 0 << "6" << wire::kWriteRange0x6;
    QTest::newRow("10") << 10 << "1" << QByteArray("00 00 00 07 10 00 0A 00 01 01 2C");
    QTest::newRow("empty count box") << 3 << "" << QByteArray("00 00 00 05 10 00 03 00 00");
    // 250 + 6 = 256 is the highest end that is accepted; refusedInput() has the same start with a
    // count of 7.
    QTest::newRow("up to register 255") << 250 << "6" << QByteArray("00 00 00 11 10 00 FA 00 06 00 FA 00 FB 00 FC 00 FD 00 FE 00 FF");
    // clang-format on
}

void TstCommands::writeRange() {
    QFETCH(int, start);
    QFETCH(QString, count);
    QFETCH(QByteArray, request);
    TMainForm* form = window_->form.get();
    const std::uint16_t first[] = {1, 2, 3, 4, 5, 0x1234};
    std::copy(std::begin(first), std::end(first), form->Regs.begin());
    form->Regs[10] = 300;
    // Registers 250..255 hold their own numbers, so the last row's frame shows at once whether a
    // value came from the wrong place.
    for (int reg = 250; reg < 256; ++reg)
        form->Regs[reg] = static_cast<std::uint16_t>(reg);
    const RegisterTable before = form->Regs;
    form->edRRStart->setValue(start);
    form->edRRNums->findChild<QLineEdit*>()->setText(count);
    click(form->btnWriteRangeRegs);
    QCOMPARE(lastRequest(), request);
    // A write copies from the table to the module and must leave the window's own table as it was.
    QCOMPARE(form->Regs, before);
    const RegisterTable device = simulator_->registers();
    // An empty count box converts to 0, so for that row the compared range is empty and only the
    // request and the log are tested.
    QVERIFY(std::equal(before.begin() + start, before.begin() + start + count.toInt(),
                       device.begin() + start));
    QCOMPARE(window_->value(1), QString("1"));
    // Each byte takes three characters in the hex text, so 12 skips the four-byte prefix and 14
    // covers the next five bytes: function code, start and count. For register 10 that is 10 00 0A
    // 00 01, without the values.
    QCOMPARE(window_->log().at(1), "Receive: " + request.mid(12, 14) + " ");
}

void TstCommands::sendThisRegister() {
    TMainForm* form = window_->form.get();
    form->Regs[4] = 44;
    // Register 19 lies under the later right click. Its distinct value would appear in the request
    // if that click moved the selection.
    form->Regs[19] = 1919;
    form->Regs[38] = 0x0102;
    form->sg->setCurrentCell(38, 2);
    // SelRow counts from 1 and setCurrentCell() from 0, so cell row 38, register 38, becomes 39.
    QCOMPARE(form->SelRow, 39);
    form->pmSendRegister->trigger();
    QVERIFY(window_->finishCommand());
    QCOMPARE(lastRequest(), wire::kWriteOne38);
    QCOMPARE(simulator_->registers()[38], 0x0102);

    // Current cell in row 5, right click on row 20: register 4 is written.
    QTest::mouseClick(platformWindow(), Qt::LeftButton, {}, cellInWindow(5));
    QTest::mouseClick(platformWindow(), Qt::RightButton, {}, cellInWindow(20));
    // The menu opens through the event loop, so its item has a usable position only after this
    // wait.
    QTRY_VERIFY(form->pmSendOneReg->isVisible());
    QMenu* menu = form->pmSendOneReg;
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(form->pmSendRegister).center());
    QVERIFY(window_->finishCommand());
    QCOMPARE(lastRequest(), QByteArray("00 00 00 05 06 00 04 00 2C"));
    // The first exchange took log entries 0 to 2, the last being its blank line. The second has
    // its request at 3 and its answer at 4.
    QCOMPARE(window_->log().at(4), QString("Receive: 06 00 04 00 2C "));
}

void TstCommands::otherButtonsLeaveTheCurrentCell_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("doubleClick");
    QTest::newRow("middle click") << int(Qt::MiddleButton) << false;
    QTest::newRow("middle double click") << int(Qt::MiddleButton) << true;
    QTest::newRow("right double click") << int(Qt::RightButton) << true;
    QTest::newRow("back button") << int(Qt::BackButton) << false;
}

// Register 4 chosen with the left button; another button on register 19 (the middle one is the
// paste gesture on Linux), then the popup: register 4 is written, and no editor opened.
void TstCommands::otherButtonsLeaveTheCurrentCell() {
    QFETCH(int, button);
    QFETCH(bool, doubleClick);
    TMainForm* form = window_->form.get();
    form->Regs[4] = 44;
    form->Regs[19] = 1919;
    QTest::mouseClick(platformWindow(), Qt::LeftButton, {}, cellInWindow(5));
    QCOMPARE(form->SelRow, 5);
    // The point is computed once and used for both clicks on row 20. It holds as long as nothing
    // scrolls the grid between them; calling cellInWindow() for another row could.
    const QPoint row20 = cellInWindow(20);
    if (doubleClick)
        QTest::mouseDClick(platformWindow(), Qt::MouseButton(button), {}, row20);
    else
        QTest::mouseClick(platformWindow(), Qt::MouseButton(button), {}, row20);
    // SelRow counts from 1 and currentRow() from 0; both still mean register 4.
    QCOMPARE(form->SelRow, 5);
    QCOMPARE(form->sg->currentRow(), 4);
    QVERIFY(!form->sg->cellEditor());

    QTest::mouseClick(platformWindow(), Qt::RightButton, {}, row20);
    QTRY_VERIFY(form->pmSendOneReg->isVisible());
    QMenu* menu = form->pmSendOneReg;
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(form->pmSendRegister).center());
    QVERIFY(window_->finishCommand());
    QCOMPARE(lastRequest(), QByteArray("00 00 00 05 06 00 04 00 2C"));
}

void TstCommands::keysPressTheFocusedButton_data() {
    // Buttons are found by object name, so renaming one in the form makes its rows fail at the
    // lookup.
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QByteArray>("request");
    // clang-format off
    QTest::newRow("Return on Restart Korvel") << "btnRestartSend" << int(Qt::Key_Return) << 0 << wire::kRestart;
    QTest::newRow("keypad Enter on Restart Korvel") << "btnRestartSend" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << wire::kRestart;
    QTest::newRow("Space on Restart Korvel") << "btnRestartSend" << int(Qt::Key_Space) << 0 << wire::kRestart;
    QTest::newRow("Return on Read all registers") << "btnReadAllRegs" << int(Qt::Key_Return) << 0 << wire::kReadAll;
    // The boxes are left untouched here, so the request carries what the form starts with: start 0
    // and count 6.
    QTest::newRow("keypad Enter on Read range registers") << "btnSendRR" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << QByteArray("00 00 00 05 03 00 00 00 06");
    // clang-format on
}

// Keys as the window system delivers them to the window, where the focused button takes them.
void TstCommands::keysPressTheFocusedButton() {
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QByteArray, request);
    auto* target = window_->form->findChild<QPushButton*>(button);
    QVERIFY(target);
    target->setFocus(Qt::TabFocusReason);
    // Focus arrives through the event loop; a key sent earlier could go to another widget.
    QTRY_VERIFY(target->hasFocus());
    QTest::keyClick(platformWindow(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QVERIFY(window_->finishCommand());
    QCOMPARE(simulator_->connections(), 1);
    QCOMPARE(lastRequest(), request);
    // One key, one command: the release pressed nothing more.
    QTest::qWait(50);
    QCOMPARE(simulator_->connections(), 1);
}

void TstCommands::popupFromTheKeyboard_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Menu key") << int(Qt::Key_Menu) << 0;
    QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier);
}

// The popup opened from the keyboard has its one item highlighted: one Return sends the
// register of the current cell.
void TstCommands::popupFromTheKeyboard() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    TMainForm* form = window_->form.get();
    form->Regs[38] = 0x0102;
    QTest::mouseClick(platformWindow(), Qt::LeftButton, {}, cellInWindow(39));
    QTRY_VERIFY(form->sg->hasFocus());
    if (key == Qt::Key_Menu) {
        // The platform turns the Menu key into a context menu event for the focused widget.
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, {}, {});
        QApplication::sendEvent(QApplication::focusWidget(), &menuKey);
    } else {
        QTest::keyClick(platformWindow(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    }
    QTRY_VERIFY(form->pmSendOneReg->isVisible());
    // Return triggers the highlighted item, so without a highlight the next key would send
    // nothing.
    QCOMPARE(form->pmSendOneReg->activeAction(), form->pmSendRegister);
    // The key is sent to the main window, and Qt passes it on to the popup while one is open.
    QTest::keyClick(platformWindow(), Qt::Key_Return);
    QVERIFY(window_->finishCommand());
    QCOMPARE(simulator_->connections(), 1);
    QCOMPARE(lastRequest(), wire::kWriteOne38);
    QVERIFY(!form->pmSendOneReg->isVisible());
}

// Whoever asks, a second command while one is out is refused; the first ends as usual.
void TstCommands::secondCommandRefused() {
    TMainForm* form = window_->form.get();
    // The late answer keeps the first command out long enough for the second call to meet it. A
    // queued fault is used up by one exchange, whereas setFault() stays in force.
    simulator_->setPauseMs(300);
    simulator_->queueFault(Fault::Late);
    QVERIFY(form->SendByTCP(client::readAll()));
    QVERIFY(!form->SendByTCP(client::restart()));
    QVERIFY(window_->finishCommand());
    QCOMPARE(simulator_->connections(), 1);
    QCOMPARE(lastRequest(), wire::kReadAll);
    QCOMPARE(form->lastOutcome().kind, client::OutcomeKind::Ok);
    // The refused restart must not have reached the module, neither at once nor after the first
    // command ended.
    QCOMPARE(simulator_->restarts(), 0);
}

// A close that is not taken (here a filter refuses it) leaves the command out running, and
// the window working.
void TstCommands::refusedCloseAbandonsNothing() {
    struct RefuseClose : QObject {
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() != QEvent::Close)
                return false;
            // Ignoring the event makes close() return false, and returning true keeps it from the
            // window's own handler.
            event->ignore();
            return true;
        }
    } refuse;
    TMainForm* form = window_->form.get();
    form->installEventFilter(&refuse);
    simulator_->setPauseMs(300);
    simulator_->queueFault(Fault::Late);
    // Not the click() helper, which would wait for the command to end and leave nothing running
    // when the close is tried.
    QTest::mouseClick(form->btnReadAllRegs, Qt::LeftButton);
    QVERIFY(form->commandRunning());
    QVERIFY(!platformWindow()->close());
    QVERIFY(window_->finishCommand());
    QVERIFY(form->isVisible());
    QCOMPARE(form->lastOutcome().kind, client::OutcomeKind::Ok);
    QCOMPARE(window_->log().size(), 3);
    // A further command shows that the refused close did not leave the window shut to new work.
    click(form->btnRestartSend);
    QCOMPARE(form->lastOutcome().kind, client::OutcomeKind::Ok);
    QCOMPARE(simulator_->restarts(), 1);
}

void TstCommands::sendThisRegisterBeforeAnySelection() {
    Window fresh; // its grid never took the focus, so no cell was ever made current
    fresh.pointAt(*simulator_);
    fresh.form->Regs[0] = 0xBEEF;
    // With no current cell the action falls back to register 0, so the request carries BE EF for
    // it.
    fresh.form->pmSendRegister->trigger();
    QVERIFY(fresh.finishCommand());
    QCOMPARE(lastRequest(), QByteArray("00 00 00 05 06 00 00 BE EF"));
}

void TstCommands::restart() {
    TMainForm* form = window_->form.get();
    // The restart request is itself a write of 00A5 to register 38 (26 in hex). The window's own
    // register 38 must keep its 7 and not take the value sent.
    form->Regs[38] = 7;
    simulator_->setRegister(1, 1234);
    click(form->btnRestartSend);
    QCOMPARE(lastRequest(), wire::kRestart);
    QCOMPARE(simulator_->restarts(), 1);
    QCOMPARE(simulator_->registers()[1], 0);    // volatile state cleared
    QCOMPARE(simulator_->registers()[36], 502); // settings kept
    QCOMPARE(form->Regs[38], 7);
    QCOMPARE(window_->value(39), QString("7"));
    QCOMPARE(window_->log(),
             QStringList({"Send: 06 00 26 00 A5 ", "Receive: 06 00 26 00 A5 ", ""}));
}

// The text goes out as its length in register 54 (36 in hex), followed by one register per UTF-16
// unit from 55 on. An empty text therefore writes one register, the length 0.
void TstCommands::displayText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("request");
    // clang-format off
    QTest::newRow("AB") << "AB" << wire::kTextAB;
    QTest::newRow("ł") << "ł" << wire::kTextLWithStroke;
    QTest::newRow("empty") << "" << QByteArray("00 00 00 07 10 00 36 00 01 00 00");
    // clang-format on
}

void TstCommands::displayText() {
    QFETCH(QString, text);
    QFETCH(QByteArray, request);
    TMainForm* form = window_->form.get();
    // Filling with ones makes the terminating zero visible: a table that was already zero would
    // hide a missing one.
    form->Regs.fill(0xFFFF);
    form->edText->setText(text);
    click(form->BitBtn1);
    QCOMPARE(lastRequest(), request);
    QCOMPARE(int(form->Regs[54]), text.size());
    // For AB the length 2 is in register 54, the letters are in 55 and 56, and the zero is in 57.
    // The grid rows checked below are again one higher.
    QCOMPARE(form->Regs[55 + text.size()], 0);
    QCOMPARE(window_->value(55), QString::number(text.size()));
    QCOMPARE(window_->value(56 + text.size()), QString(QChar(0)));
    QCOMPARE(form->edText->text(), text);
    const RegisterTable device = simulator_->registers();
    QCOMPARE(int(device[54]), text.size());
    for (int k = 0; k < text.size(); ++k)
        QCOMPARE(device[55 + k], text[k].unicode());
}

// An empty port column leaves the box as it is, and a single space stands for clearing it.
void TstCommands::refusedInput_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("message");
    const QString range = polish(messages::kBadRange);
    const QString port = polish(messages::kBadPort);
    // clang-format off
    QTest::newRow("start above 255") << "300" << "1" << "" << range;
    // 250 + 7 = 257 is one past the end, though start and count are each within their own limits.
    QTest::newRow("start + count above 256") << "250" << "7" << "" << range;
    QTest::newRow("negative start") << "-1" << "1" << "" << range;
    QTest::newRow("count above 255") << "0" << "256" << "" << range;
    QTest::newRow("negative count") << "0" << "-2" << "" << range;
    QTest::newRow("port past 65535") << "0" << "1" << "70000" << port;
    QTest::newRow("port 0 (empty box)") << "0" << "1" << " " << polish(messages::kNoConnection);
    QTest::newRow("negative port") << "0" << "1" << "-1" << port;
    // clang-format on
}

// Refused before anything is built or sent: no connection, no log entry, nothing changed. An
// empty port box is a connection that cannot be made, reported as one.
void TstCommands::refusedInput() {
    QFETCH(QString, start);
    QFETCH(QString, count);
    QFETCH(QString, port);
    QFETCH(QString, message);
    TMainForm* form = window_->form.get();
    form->edRRStart->findChild<QLineEdit*>()->setText(start);
    form->edRRNums->findChild<QLineEdit*>()->setText(count);
    if (!port.isEmpty())
        form->sePort->findChild<QLineEdit*>()->setText(port.trimmed());
    form->Regs[0] = 5;
    const RegisterTable before = form->Regs;
    // Reading and writing must refuse the same input. The messages are cleared in between so that
    // each button has to report for itself.
    for (QPushButton* button : {form->btnSendRR, form->btnWriteRangeRegs}) {
        window_->messages.clear();
        click(button);
        QCOMPARE(window_->messages, QStringList{message});
    }
    QCOMPARE(simulator_->connections(), 0);
    QCOMPARE(form->Memo1->toPlainText(), QString());
    QCOMPARE(form->Regs, before);
    // Register 0 was set to 5 without a redraw, so an empty cell shows that the refused command
    // did not redraw the grid either.
    QCOMPARE(window_->value(1), QString());
}

void TstCommands::failedExchangesChangeNothing_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("connects");
    // Enum values travel as int, which Qt Test can store in a column and print without registering
    // the types.
    QTest::addColumn<int>("outcome");
    constexpr int noConnection = int(client::OutcomeKind::NoConnection);
    constexpr int nothing = int(client::OutcomeKind::NothingReceived);
    // clang-format off
    QTest::newRow("refused") << int(Fault::None) << false << noConnection;
    QTest::newRow("silent") << int(Fault::Silent) << true << nothing;
    QTest::newRow("closed at once") << int(Fault::CloseAtOnce) << true << nothing;
    // clang-format on
}

void TstCommands::failedExchangesChangeNothing() {
    QFETCH(int, fault);
    QFETCH(bool, connects);
    QFETCH(int, outcome);
    TMainForm* form = window_->form.get();
    // A successful read first leaves an answer behind, so the later check that nothing was
    // received also shows that the old answer was dropped.
    click(form->btnReadAllRegs); // an earlier answer
    form->Memo1->clear();
    // The table changes without a redraw, so the cell still shows the older value. If the failed
    // command redrew the grid, 4242 would appear there.
    form->Regs[10] = 4242;
    const RegisterTable regs = form->Regs;
    const QString shown = window_->value(11);
    if (connects) {
        simulator_->setFault(static_cast<Fault>(fault));
    } else {
        // The port has to be read before the simulator is destroyed.
        const int port = simulator_->port();
        simulator_.reset(); // nothing listens there now
        form->sePort->setValue(port);
    }
    form->edRRStart->setValue(10);
    click(form->btnSendRR);
    QCOMPARE(int(form->lastOutcome().kind), outcome);
    QVERIFY(form->lastOutcome().received.empty());
    QCOMPARE(form->Regs, regs);
    QCOMPARE(window_->value(11), shown);
    // A connection that was made reports its failure in the log, after the request. One that could
    // not be made logs nothing and shows a message instead.
    if (connects) {
        QCOMPARE(window_->log(),
                 QStringList({"Send: 03 00 0A 00 06 ", polish(messages::kNothingReceived)}));
        QVERIFY(window_->messages.isEmpty());
    } else {
        QCOMPARE(form->Memo1->toPlainText(), QString());
        QCOMPARE(window_->messages, QStringList{polish(messages::kNoConnection)});
    }
}

void TstCommands::resetReachesErrorReportAndWindowGoesOn() {
    TMainForm* form = window_->form.get();
    // The fault covers one exchange, so the second click below meets a module that answers
    // normally.
    simulator_->queueFault(Fault::Reset);
    click(form->btnReadAllRegs);
    QCOMPARE(window_->errors, QStringList{"Connection reset by peer."});
    // Only the request was logged: the error goes to the error report and adds neither an answer
    // nor a blank line here.
    QCOMPARE(window_->log(), QStringList{"Send: 03 00 00 00 FF "});
    QCOMPARE(window_->value(1), QString());
    click(form->btnReadAllRegs);
    QCOMPARE(window_->value(24), QString("1.01"));
}

void TstCommands::windowPaintsWithBusyCursorWhileWaiting() {
    TMainForm* form = window_->form.get();
    // Late, but well inside the short answer limit.
    simulator_->setPauseMs(200);
    simulator_->queueFault(Fault::Late);
    // Stays empty if the timer fires while no override cursor is set, or does not fire before the
    // command ends. Either way the comparison below fails. The timer's 100 ms fall inside the 200
    // ms pause.
    std::optional<Qt::CursorShape> cursorDuringWait;
    QTimer::singleShot(100, form, [&] {
        if (const QCursor* cursor = QApplication::overrideCursor())
            cursorDuringWait = cursor->shape();
    });
    click(form->btnReadAllRegs);
    // The timer ran while the exchange waited: the window's event loop went on.
    QCOMPARE(cursorDuringWait, std::optional(Qt::WaitCursor));
    // The override must be gone afterwards, or the whole application would keep the busy cursor.
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(window_->value(24), QString("1.01"));
}

void TstCommands::refusedAnswers_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("entry");
    // clang-format off
    QTest::newRow("read, exception") << int(Fault::Exception) << true << polish("Błąd zgłoszony przez Korvel, kod wyjątku 04.");
    QTest::newRow("read, wrong function") << int(Fault::WrongFunction) << true << polish("Błędna odpowiedź z Korvel.");
    QTest::newRow("read, short") << int(Fault::ShortAnswer) << true << polish("Niepełna odpowiedź z Korvel.");
    QTest::newRow("write, exception") << int(Fault::Exception) << false << polish("Błąd zgłoszony przez Korvel, kod wyjątku 04.");
    // clang-format on
}

// An answer that fails its check is logged, named, and kept out of the table and the grid.
void TstCommands::refusedAnswers() {
    QFETCH(int, fault);
    QFETCH(bool, read);
    QFETCH(QString, entry);
    TMainForm* form = window_->form.get();
    // Set without a redraw: row 2 would show 11 if the refused answer made the grid redraw, and it
    // is expected to stay empty.
    form->Regs[1] = 11;
    const RegisterTable before = form->Regs;
    simulator_->queueFault(static_cast<Fault>(fault));
    click(read ? form->btnSendRR : form->btnWriteRangeRegs);
    const QStringList log = window_->log();
    QCOMPARE(log.size(), 4);
    QVERIFY(log[1].startsWith("Receive: "));
    // Nine characters are skipped for the "Receive: " label. Trimming removes the trailing space,
    // which would otherwise count as one more byte when the text is split.
    QCOMPARE(log[1].mid(9).trimmed().split(' ').size(), qsizetype(form->lastOutcome().received.size()));
    // Named inside its exchange, before the blank line that ends it.
    QCOMPARE(log[2], entry);
    QCOMPARE(log[3], QString());
    QCOMPARE(form->Regs, before);
    QCOMPARE(window_->value(2), QString());
}

// Supplies main() with an application object and runs the slots. The generated file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TstCommands)
#include "tst_commands.moc"
