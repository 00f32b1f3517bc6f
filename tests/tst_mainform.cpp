// The main window after start: its controls, places, captions, initial values, tab order and
// resizing; the boxes' key handling; the theme and the error report. Nothing connects anywhere.
#include "Theme.h"
#include "grid_cells.h"
#include "registers.h"
#include "support.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>

using namespace korvel;
using test::ModalCatcher;
using test::Window;

namespace {

// Numbers of an X property or of xwininfo's report, as the X server has them (device pixels).
QList<int> numbersAfter(const QString& text, const QString& label) {
    // Reads no further than the end of the label's own line. With "=" as label,
    // "_NET_FRAME_EXTENTS(CARDINAL) = 4, 4, 24, 4" gives 4, 4, 24, 4. The first occurrence of the
    // label counts, and a missing label gives an empty list, which the caller takes as "not
    // reported yet".
    QList<int> numbers;
    const qsizetype at = text.indexOf(label);
    if (at < 0)
        return numbers;
    // The cut at the line break keeps numbers from later lines of the report out of the list. The
    // minus sign is part of a number here, since a window can stand at a negative position.
    const QString line = text.mid(at + label.size()).section('\n', 0, 0);
    for (const QString& part : line.split(QRegularExpression("[^0-9-]+"), Qt::SkipEmptyParts))
        numbers << part.toInt();
    return numbers;
}

// Runs a tool to its end and returns its standard output. A tool that cannot start, runs over 30
// seconds or exits with an error gives an empty string. numbersAfter then finds no label in it, so
// a failed tool ends as an empty list and not as wrong numbers.
QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// Finds the text a user sees as the control's caption. Labelled boxes keep it in a separate
// QLabel, not in their own text, so they need their own branches. A widget of another kind gives
// an empty string, which is what the table in controls_data holds for the grid, the panels, the
// log and edText.
QString captionOf(QWidget* w) {
    if (auto* group = qobject_cast<QGroupBox*>(w))
        return group->title();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    if (auto* edit = qobject_cast<ui::LabeledEdit*>(w))
        return edit->label()->text();
    if (auto* spin = qobject_cast<ui::LabeledSpinEdit*>(w))
        return spin->label()->text();
    return {};
}

} // namespace

// Qt Test runs the slots in the order declared here, and a slot ending in _data supplies the rows
// for its namesake. The order matters because most slots work on one shared window:
// windowAndInitialState expects zeroed registers and an untouched edRRStart, so it has to stay
// before gridGeometryAndMap, which sets Regs[23], and before spinBoxKeys, which types into that
// box.
class TstMainForm : public QObject {
    Q_OBJECT
private slots:
    void controls_data();
    void controls();
    void windowAndInitialState();
    void labelsStandLeftOfTheirBoxes();
    void gridGeometryAndMap();
    void resizing();
    void tabOrder();
    void spinBoxKeys_data();
    void spinBoxKeys();
    void textBoxTypingLimit();
    void themeLookup();
    void themeNotFoundDialog();
    void errorReportDialog();
    void windowOnItsScreen();
    void everyControlReachable_data();
    void everyControlReachable();
    void framedOnTheDesktop_data();
    void framedOnTheDesktop();
    void helpPrinted_data();
    void helpPrinted();
    void startsOnlyWhereItCan_data();
    void startsOnlyWhereItCan();

private:
    // Built once with the test object, so what one slot changes the next one sees. Slots that
    // resize it or fill edText put that back at their end; those that need a fresh window or one
    // of another size create a local Window instead.
    Window window_;
};

// Geometry is relative to the parent in the second column, so moving a container leaves its
// children's rows valid. The numbers tile the client area: GroupBox1 and PanelClient are 289 + 694
// = 983 wide, and PanelTop and Memo1 are 225 + 554 = 779 high. A change to one part needs a
// matching change in its neighbour.
void TstMainForm::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    // clang-format off
    QTest::newRow("GroupBox1") << "GroupBox1" << "ClientArea" << QRect(0, 0, 289, 779) << "Registers";
    // The grid leaves two pixels free at the right and bottom of its group box: 2 + 285 = 287 of
    // 289, and 15 + 762 = 777 of 779.
    QTest::newRow("sg") << "sg" << "GroupBox1" << QRect(2, 15, 285, 762) << "";
    QTest::newRow("PanelClient") << "PanelClient" << "ClientArea" << QRect(289, 0, 694, 779) << "";
    QTest::newRow("PanelTop") << "PanelTop" << "PanelClient" << QRect(0, 0, 694, 225) << "";
    QTest::newRow("Memo1") << "Memo1" << "PanelClient" << QRect(0, 225, 694, 554) << "";
    QTest::newRow("gbClient") << "gbClient" << "PanelTop" << QRect(9, 4, 176, 75) << "Client";
    QTest::newRow("edIP") << "edIP" << "gbClient" << QRect(40, 19, 121, 21) << "IP:";
    QTest::newRow("sePort") << "sePort" << "gbClient" << QRect(40, 42, 121, 22) << "Port:";
    QTest::newRow("gbReadRegs") << "gbReadRegs" << "PanelTop" << QRect(9, 85, 176, 134) << "Read range registers - func 3";
    QTest::newRow("edRRStart") << "edRRStart" << "gbReadRegs" << QRect(80, 19, 89, 22) << "Start Adr:";
    QTest::newRow("edRRNums") << "edRRNums" << "gbReadRegs" << QRect(80, 47, 89, 22) << "Num. of point:";
    QTest::newRow("btnSendRR") << "btnSendRR" << "gbReadRegs" << QRect(3, 75, 164, 25) << "Read range registers";
    QTest::newRow("btnWriteRangeRegs") << "btnWriteRangeRegs" << "gbReadRegs" << QRect(3, 101, 164, 25) << "Write range registers";
    QTest::newRow("btnRestartSend") << "btnRestartSend" << "PanelTop" << QRect(509, 186, 176, 25) << "Restart Korvel";
    QTest::newRow("btnReadAllRegs") << "btnReadAllRegs" << "PanelTop" << QRect(191, 186, 176, 25) << "Read all registers";
    QTest::newRow("gbText") << "gbText" << "PanelTop" << QRect(191, 4, 494, 83) << "Text";
    QTest::newRow("edText") << "edText" << "gbText" << QRect(8, 19, 477, 21) << "";
    QTest::newRow("BitBtn1") << "BitBtn1" << "gbText" << QRect(386, 46, 100, 25) << "Send";
    // clang-format on
}

void TstMainForm::controls() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    TMainForm* form = window_.form.get();
    // This slot runs once per table row on the shared window, so the window is shown for the first
    // row and stays visible for the rest.
    if (!form->isVisible())
        QVERIFY(window_.showAndActivate());
    // The search goes through the whole tree by object name, so it would also find a control that
    // had moved to another container. The comparison of the direct parent catches that.
    auto* widget = form->findChild<QWidget*>(name);
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(captionOf(widget), caption);
    // Panels and group boxes are exempt because they hold controls and take no input themselves.
    // GroupBox1 is listed by name, since startsWith is case-sensitive and "gb" does not match it.
    QVERIFY2(!widget->accessibleName().isEmpty() || name.startsWith("Panel") ||
                 name.startsWith("gb") || name == "GroupBox1",
             "every control a user reaches has an accessible name");
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        // A default or auto-default button can answer an Enter pressed in another control of a
        // dialog, so both flags have to be off.
        QVERIFY(!button->isDefault() && !button->autoDefault());
        QVERIFY(button->icon().isNull());
        QCOMPARE(button->accessibleName(), caption);
    }
    QVERIFY(widget->toolTip().isEmpty());
}

void TstMainForm::windowAndInitialState() {
    TMainForm* form = window_.form.get();
    QVERIFY(window_.showAndActivate());
    QCOMPARE(form->windowTitle(), QString("Korvel V1.01"));
    QCOMPARE(form->size(), QSize(983, 779));
    const QRect screen = form->screen()->availableGeometry();
    // Centred, give or take the window frame.
    QVERIFY(qAbs(form->geometry().center().x() - screen.center().x()) <= 3);
    QVERIFY(qAbs(form->geometry().center().y() - screen.center().y()) <= 3);
    QVERIFY(form->font().pixelSize() == 11);
    QVERIFY(form->Memo1->font().pixelSize() == 11);
    // QFontInfo tells which font was really matched, while QFont holds just the request. The check
    // therefore fails on a system that substitutes a proportional font for the log.
    QCOMPARE(QFontInfo(form->Memo1->font()).fixedPitch(), true);

    // The default address is only compared here; these tests never run a device command.
    QCOMPARE(form->edIP->text(), QString("192.168.10.50"));
    QCOMPARE(form->sePort->text(), QString("502"));
    QCOMPARE(form->sePort->minValue(), 1);
    QCOMPARE(form->sePort->maxValue(), 65534);
    QCOMPARE(form->edRRStart->text(), QString("0"));
    QCOMPARE(form->edRRNums->text(), QString("6"));
    QCOMPARE(form->edRRNums->minValue(), 1);
    QCOMPARE(form->edText->text(), QString());
    QCOMPARE(form->edText->typingLimit(), 99);
    QCOMPARE(form->Memo1->toPlainText(), QString());
    QCOMPARE(form->Memo1->accessibleName(), QString("Log"));
    QCOMPARE(form->sg->accessibleName(), QString("Registers"));
    // Grid rows count the header as row 0, so 1 is the row of register 0.
    QCOMPARE(form->SelRow, 1);
    QVERIFY(!form->commandRunning());
    QVERIFY(std::all_of(form->Regs.begin(), form->Regs.end(), [](auto v) { return v == 0; }));
    QCOMPARE(form->pmSendOneReg->actions().size(), 1);
    QCOMPARE(form->pmSendRegister->text(), QString("Send this register"));
    QCOMPARE(form->pmSendRegister->objectName(), QString("pmSendRegister"));
    // In a button's text, Qt takes a single '&' as the mark of a keyboard shortcut.
    for (auto* button : form->findChildren<QAbstractButton*>())
        QVERIFY2(!button->text().contains('&'), "no accelerators");
}

void TstMainForm::labelsStandLeftOfTheirBoxes() {
    TMainForm* form = window_.form.get();
    for (QLabel* label : {form->edIP->label(), form->sePort->label(), form->edRRStart->label(),
                          form->edRRNums->label()}) {
        // The buddy link leads from the label back to its box, so the loop needs no second list of
        // boxes.
        const QWidget* box = label->buddy();
        QVERIFY(box);
        // Both need the same parent, or the positions compared below would be in different
        // coordinates.
        QCOMPARE(label->parentWidget(), box->parentWidget());
        // QRect::right() is the last pixel inside the label, so + 1 gives the first one past it,
        // and 4 is the gap. For edIP at x = 40 the label's right() has to be 35.
        QCOMPARE(label->geometry().right() + 1 + 4, box->x());
        // One pixel is allowed because the centres are whole numbers, and an odd and an even
        // height round differently.
        QVERIFY(qAbs(label->geometry().center().y() - box->geometry().center().y()) <= 1);
    }
}

void TstMainForm::gridGeometryAndMap() {
    ui::StringGrid* sg = window_.form->sg;
    QCOMPARE(sg->columnCount(), 3);
    // The header is not one of the table's own rows, yet kGridRows counts it, hence the + 1.
    QCOMPARE(sg->rowCount() + 1, kGridRows);
    QCOMPARE(sg->columnWidth(0), 32);
    QCOMPARE(sg->columnWidth(1), 171);
    QCOMPARE(sg->columnWidth(2), 55);
    QCOMPARE(sg->rowHeight(0), 18);
    QCOMPARE(sg->rowHeight(154), 18);
    QCOMPARE(sg->horizontalHeader()->height(), 18);
    QCOMPARE(sg->cell(0, 0), QString("L.p."));
    QCOMPARE(sg->cell(1, 0), QString("Funkcja"));
    QCOMPARE(sg->cell(2, 0), QString("Wartość"));
    // Two ways of counting meet in this loop. cell(column, row) has the header as row 0, while
    // item(row, column) starts at the first register, so register 0 is cell row 1 and item row 0.
    // Mixing them up shifts the checks by one register.
    for (int row = 1; row <= kGridRegisterRows; ++row) {
        QCOMPARE(sg->cell(0, row), QString::number(row - 1));
        QCOMPARE(sg->cell(1, row), QString::fromStdString(registerLabel(row - 1)));
        // The value column starts out blank although the registers hold zeros; the values appear
        // once RefreshSG has run.
        QCOMPARE(sg->cell(2, row), QString());
        // Only value cells can become current or be edited.
        QCOMPARE(sg->item(row - 1, 0)->flags() & Qt::ItemIsEnabled, Qt::ItemFlags());
        QCOMPARE(sg->item(row - 1, 1)->flags() & Qt::ItemIsEnabled, Qt::ItemFlags());
        QVERIFY(sg->item(row - 1, 2)->flags() & Qt::ItemIsEditable);
    }
    // Tab has to leave the grid, not step from cell to cell, or tabOrder could not get from sg to
    // Memo1.
    QVERIFY(!sg->tabKeyNavigation());

    // A second Init_SG changes nothing, values included.
    window_.form->Regs[23] = 101;
    // Register 23 stands on row 24, and its raw 101 is shown as 1.01. The refresh comes before
    // Init_SG so that there is a value which Init_SG could wipe.
    window_.form->RefreshSG();
    window_.form->Init_SG();
    QCOMPARE(sg->cell(2, 24), QString("1.01"));
    QCOMPARE(sg->cell(1, 24), QString("Wersja"));
}

void TstMainForm::resizing() {
    TMainForm* form = window_.form.get();
    QVERIFY(window_.showAndActivate());
    // The starting geometry is taken from the window itself, so the checks below compare growth
    // and not fixed sizes.
    const QRect grid = form->sg->geometry();
    const QRect log = form->Memo1->geometry();
    const QRect top = form->PanelTop->geometry();
    const QRect button = form->btnRestartSend->geometry();
    // Width grows first and height after it, so that a control that stretches in the wrong
    // direction shows up in one of the two steps. Extra width goes to the log; extra height goes
    // to both the log and the grid.
    form->resize(983 + 100, 779);
    // The layout may follow a resize later, through the event loop, so the first comparison waits.
    // Once the log has its new width, the other controls can be compared at once.
    QTRY_COMPARE(form->Memo1->width(), log.width() + 100);
    QCOMPARE(form->sg->geometry(), grid);
    QCOMPARE(form->Memo1->height(), log.height());
    QCOMPARE(form->btnRestartSend->geometry(), button);
    form->resize(983 + 100, 779 + 100);
    QTRY_COMPARE(form->sg->height(), grid.height() + 100);
    QCOMPARE(form->Memo1->height(), log.height() + 100);
    QCOMPARE(form->PanelTop->height(), top.height());
    QCOMPARE(form->btnRestartSend->geometry(), button);
    QCOMPARE(form->sg->width(), grid.width());
    // The window is shared, so it goes back to its design size for the slots that follow.
    form->resize(983, 779);
}

void TstMainForm::tabOrder() {
    TMainForm* form = window_.form.get();
    QVERIFY(window_.showAndActivate());
    // Starting on the grid makes Memo1 the first stop. The list ends with sg again, which proves
    // that the chain closes into a circle.
    form->sg->setFocus();
    QTRY_VERIFY(form->sg->hasFocus());
    const QList<QWidget*> expected = {form->Memo1,
                                      form->edIP,
                                      form->sePort,
                                      form->edRRStart,
                                      form->edRRNums,
                                      form->btnSendRR,
                                      form->btnWriteRangeRegs,
                                      form->btnRestartSend,
                                      form->btnReadAllRegs,
                                      form->edText,
                                      form->BitBtn1,
                                      form->sg};
    for (QWidget* next : expected) {
        // The Tab pressed in the log has to move the focus on. A text area that took it as a
        // character would keep the focus, and the next comparison would fail.
        test::pressKey(Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        // A spin box takes the focus through its inner line edit.
        QVERIFY2(focus == next || focus->parentWidget() == next,
                 qPrintable(
                     QString("expected %1, got %2").arg(next->objectName(), focus->objectName())));
    }
}

// The rows pin down three rules. The limit is five characters, with a sign counted as one of them.
// Characters that are not digits or signs are refused with a signal, while one too many is dropped
// without it. Text that is not a number, such as "-+" or nothing, has the value 0 and stays as
// typed.
void TstMainForm::spinBoxKeys_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>(
        "typed"); // '^' Up, 'v' Down, '>' Page Up, '<' Page Down, '#' Backspace
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("refused");
    // clang-format off
    QTest::newRow("digits") << "" << "42" << "42" << 42 << 0;
    QTest::newRow("sixth character") << "" << "123456" << "12345" << 12345 << 0;
    QTest::newRow("letter beeps") << "" << "1a2" << "12" << 12 << 1;
    QTest::newRow("point beeps") << "" << "1.5" << "15" << 15 << 1;
    QTest::newRow("signs pass") << "" << "-+" << "-+" << 0 << 0;
    QTest::newRow("only a minus") << "" << "-" << "-" << 0 << 0;
    QTest::newRow("emptied") << "6" << "#" << "" << 0 << 0;
    // The text stays at 300 after the box is left: a number out of range is neither cut nor
    // replaced.
    QTest::newRow("past the maximum") << "" << "300" << "300" << 300 << 0;
    QTest::newRow("up at 255") << "255" << "^" << "256" << 256 << 0;
    QTest::newRow("down below the minimum") << "0" << "v" << "-1" << -1 << 0;
    QTest::newRow("page up") << "0" << ">" << "10" << 10 << 0;
    // Page Down twice in steps of ten: 0, -10, -20.
    QTest::newRow("page down") << "0" << "<<" << "-20" << -20 << 0;
    QTest::newRow("up from empty") << "" << "^" << "1" << 1 << 0;
    QTest::newRow("up to five characters") << "9999" << "^" << "10000" << 10000 << 0;
    QTest::newRow("up past five characters") << "99999" << "^" << "99999" << 99999 << 0;
    // 99995 + 10 would be 100005, six characters, so the step is dropped whole and the box does
    // not stop at 99999.
    QTest::newRow("page up past five characters") << "99995" << ">" << "99995" << 99995 << 0;
    // The sign uses up one of the five characters: -10000 would need six, so -9999 is the end
    // downwards while 99999 is the end upwards.
    QTest::newRow("down past five characters") << "-9999" << "v" << "-9999" << -9999 << 0;
    // clang-format on
}

void TstMainForm::spinBoxKeys() {
    QFETCH(QString, start);
    QFETCH(QString, typed);
    QFETCH(QString, text);
    QFETCH(int, value);
    QFETCH(int, refused);
    TMainForm* form = window_.form.get();
    QVERIFY(window_.showAndActivate());
    ui::LabeledSpinEdit* box = form->edRRStart;
    box->setValue(0);
    // The text goes straight into the inner line edit, because setValue could not produce the
    // empty start that several rows need.
    box->findChild<QLineEdit*>()->setText(start);
    box->setFocus();
    QTRY_VERIFY(box->hasFocus());
    // Taking the focus can select the whole text, and the first key would then replace it. Moving
    // to the end without a selection makes typed characters append and Backspace remove the last
    // one, as the row "emptied" needs.
    box->findChild<QLineEdit*>()->end(false);
    // Created after the box is prepared, so the count covers the keys of this row alone.
    QSignalSpy beeps(box, &ui::LabeledSpinEdit::inputRefused);
    for (QChar c : typed) {
        switch (c.unicode()) {
        case '^': test::pressKey(Qt::Key_Up); break;
        case 'v': test::pressKey(Qt::Key_Down); break;
        case '>': test::pressKey(Qt::Key_PageUp); break;
        case '<': test::pressKey(Qt::Key_PageDown); break;
        case '#': test::pressKey(Qt::Key_Backspace); break;
        default: test::typeChar(QApplication::focusWidget(), c);
        }
    }
    // Leaving the box corrects nothing.
    form->edText->setFocus();
    // The focus has to have really moved before the text is read, or a correction made on leaving
    // would go unseen.
    QTRY_VERIFY(form->edText->hasFocus());
    QCOMPARE(box->text(), text);
    QCOMPARE(box->Value(), value);
    QCOMPARE(beeps.count(), refused);
    // A lone minus in edRRStart must leave the lower limit of its neighbour edRRNums at 1.
    if (text == "-")
        QCOMPARE(form->edRRNums->minValue(), 1);
}

void TstMainForm::textBoxTypingLimit() {
    TMainForm* form = window_.form.get();
    QVERIFY(window_.showAndActivate());
    ui::LimitedEdit* edit = form->edText;
    // Starts from an empty box, so that the count of 100 typed characters is exact.
    edit->clear();
    edit->setFocus();
    QTRY_VERIFY(edit->hasFocus());
    QSignalSpy beeps(edit, &ui::LimitedEdit::inputRefused);
    // Characters 1 to 99 go in and number 100 is refused, which gives a length of 99 and one
    // signal.
    test::typeText(QString(100, QChar('a')));
    QCOMPARE(edit->text().size(), 99);
    QCOMPARE(beeps.count(), 1);

    // The program may put in more; by hand it can then only shrink.
    edit->setText(QString(101, QChar('b')));
    // The limit applies to typing and not to setText, unlike QLineEdit's maxLength, which would
    // cut this text to fit.
    edit->end(false);
    test::typeChar(edit, 'c');
    QCOMPARE(edit->text(), QString(101, QChar('b')));
    // The step from 101 to 100 still leaves the text over the limit of 99, so deleting has to work
    // while the box is too full.
    test::pressKey(Qt::Key_Backspace);
    QCOMPARE(edit->text().size(), 100);
    edit->clear();
}

void TstMainForm::themeLookup() {
    // With false as second argument a failed lookup is reported by the result alone. The last call
    // in this slot depends on that, as no catcher is armed here to answer a dialog.
    QVERIFY(ui::TrySetStyle("Onyx Blue", false));
    // The theme is judged by the palette it sets: lightness runs from 0 to 255, so below 80 is
    // dark, and more blue than red gives the tint.
    const QColor window = QApplication::palette().color(QPalette::Window);
    QVERIFY2(window.lightness() < 80 && window.blue() > window.red(), "a dark blue theme");
    QVERIFY(ui::TrySetStyle("onyx BLUE", false));
    QCOMPARE(QApplication::style()->name().toLower(), QString("fusion"));
    QVERIFY(!ui::TrySetStyle("No Such Theme", false));
}

void TstMainForm::themeNotFoundDialog() {
    ModalCatcher catcher;
    // Armed before the call, because a modal dialog holds the call until it is closed, and nothing
    // after it could run to close it.
    catcher.arm();
    QVERIFY(!ui::TrySetStyle("No Such Theme", true));
    QCOMPARE(catcher.shown, 1);
    QCOMPARE(catcher.text, QString("Style 'No Such Theme' not found"));
}

void TstMainForm::errorReportDialog() {
    ui::DialogNotice notice(window_.form.get());
    ModalCatcher catcher;
    catcher.arm();
    notice.showError("Connection reset by peer.");
    QCOMPARE(catcher.shown, 1);
    QCOMPARE(catcher.objectName, QString("errorReport"));
    QCOMPARE(catcher.text, QString("Connection reset by peer."));
    // The application title: the executable's name, letters after the first in lower case.
    QCOMPARE(catcher.title, QString("tst_mainform"));
    // Armed again for the second dialog. The counter runs on over both, hence the 2 below.
    catcher.arm();
    notice.showMessage(QString::fromUtf8("Brak połączenia z Korvel."));
    QCOMPARE(catcher.shown, 2);
    QCOMPARE(catcher.text, QString::fromUtf8("Brak połączenia z Korvel."));
}

// Tab from the grid through every control; each one it reaches is scrolled wholly into view and
// is what a click at its centre would hit. Where the window is smaller than its design, its
// scroll bars show, so the mouse reaches every control too.
static void checkEveryControlReachable(TMainForm* form) {
    // The viewport is the part of the scroll area that can be seen, so the positions below are
    // mapped into it.
    QWidget* viewport = form->ScrollBox->viewport();
    // The bar has to be visible exactly when the viewport is narrower than the design width. Both
    // sides are read again on each try, since a bar that appears in one direction also takes room
    // from the other.
    QTRY_COMPARE(form->ScrollBox->horizontalScrollBar()->isVisible(), viewport->width() < 983);
    QTRY_COMPARE(form->ScrollBox->verticalScrollBar()->isVisible(), viewport->height() < 779);
    form->sg->setFocus();
    QTRY_VERIFY(form->sg->hasFocus());
    const QList<QWidget*> controls = {form->Memo1,          form->edIP,      form->sePort,
                                      form->edRRStart,      form->edRRNums,  form->btnSendRR,
                                      form->btnWriteRangeRegs, form->btnRestartSend,
                                      form->btnReadAllRegs, form->edText,    form->BitBtn1};
    for (QWidget* control : controls) {
        test::pressKey(Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus == control || control->isAncestorOf(focus));
        // Mapped after the Tab, so it reflects the scrolling that the change of focus caused.
        QRect shown(control->mapTo(viewport, QPoint(0, 0)), control->size());
        // A control larger than the window (the log, the text box) shows where its cursor is.
        if (shown.width() > viewport->width() || shown.height() > viewport->height()) {
            // The cursor rectangle is in the coordinates of the widget that has the focus, which
            // may be an inner one, so it is mapped from there. In a window 400 wide, the 477
            // pixels of edText cannot fit, and the cursor stands in for the whole box.
            const QRect cursor = focus->inputMethodQuery(Qt::ImCursorRectangle).toRect();
            shown = QRect(focus->mapTo(viewport, cursor.topLeft()), cursor.size());
        }
        QVERIFY2(viewport->rect().contains(shown),
                 qPrintable(control->objectName() + " is not wholly in view"));
        const QPoint centre = shown.center();
        // childAt returns the innermost widget at the point, such as the line edit inside a spin
        // box, so a descendant counts as a hit too. Another widget lying on top would be returned
        // instead and fail the check.
        QWidget* hit = viewport->childAt(centre);
        QVERIFY2(hit == control || control->isAncestorOf(hit),
                 qPrintable(control->objectName() + " is not what a click hits"));
    }
}

void TstMainForm::everyControlReachable_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("design size") << QSize(983, 779);
    QTest::newRow("800x600 screen") << QSize(800, 600);
    // Sizes are in Qt's scaled pixels: 1366 / 1.5 is 910 when cut to a whole number, and 768 / 1.5
    // is 512, with 500 staying inside it.
    QTest::newRow("1366x768 at scale 1.5") << QSize(910, 500);
    QTest::newRow("1600x1000 at scale 2") << QSize(800, 480);
    QTest::newRow("resized by hand") << QSize(400, 300);
}

void TstMainForm::everyControlReachable() {
    QFETCH(QSize, size);
    // A window of its own, so that the resizing and scrolling do not carry over to other slots.
    Window window;
    TMainForm* form = window.form.get();
    QVERIFY(window.showAndActivate());
    form->resize(size);
    QTRY_COMPARE(form->size(), size);
    // A failed check inside the helper returns from the helper alone. The test still counts as
    // failed, but the lines below run on.
    checkEveryControlReachable(form);
    // Every control keeps its place and size on the scrolled area.
    QCOMPARE(form->BitBtn1->geometry(), QRect(386, 46, 100, 25));
    // Mapped through two parents: PanelClient adds 289 to the button's own 509, and PanelTop adds
    // nothing. The sum is independent of how far the area is scrolled.
    QCOMPARE(form->btnRestartSend->mapTo(form->ClientArea, QPoint(0, 0)),
             QPoint(289 + 509, 186));
}

// Centred at full size where the screen holds the window; where it does not (a small screen, a
// large scale factor: CTest runs this again with QT_SCALE_FACTOR=2), shrunk to the screen with
// its top-left on it, so that every control can be reached.
void TstMainForm::windowOnItsScreen() {
    Window window;
    TMainForm* form = window.form.get();
    QVERIFY(window.showAndActivate());
    const QRect screen = form->screen()->availableGeometry();
    // Both directions have to fit for the full-size case; a screen short in just one of them goes
    // on to the checks below.
    if (screen.width() >= 983 && screen.height() >= 779) {
        QCOMPARE(form->size(), QSize(983, 779));
        QVERIFY(qAbs(form->geometry().center().x() - screen.center().x()) <= 3);
        return;
    }
    // The frame (the platform's own, offscreen) fits on the screen too.
    const QMargins frame = form->windowHandle()->frameMargins();
    // size() leaves out the frame, so the frame is taken off the screen first. On an 800x600
    // screen with margins of 4 left, right and below and 24 on top, that gives 792x572. Width and
    // height are limited separately, so one can keep its design value while the other shrinks.
    QCOMPARE(form->size(), QSize(std::min(983, screen.width() - frame.left() - frame.right()),
                                 std::min(779, screen.height() - frame.top() - frame.bottom())));
    QVERIFY(screen.contains(form->frameGeometry()));
    QVERIFY(screen.contains(form->edIP->mapTo(form, form->edIP->rect().center()) + form->pos()));
    checkEveryControlReachable(form);
}

void TstMainForm::framedOnTheDesktop_data() {
    QTest::addColumn<int>("panel"); // device pixels a task bar reserves at the bottom
    QTest::newRow("bare screen") << 0;
    QTest::newRow("task bar") << 48;
}

// On an X desktop with a window manager (CTest runs this under tools/on-desktop at 800x600,
// 640x480 and 1280x1024 at scale 2): the title bar and the frame stay on the screen's free
// area, beside a task bar too, as the X server itself reports them.
void TstMainForm::framedOnTheDesktop() {
    if (QGuiApplication::platformName() != "xcb")
        QSKIP("needs an X desktop with a window manager (tools/on-desktop)");
#ifndef DESKTOP_HELPER
    QSKIP("built without X11");
#else
    QFETCH(int, panel);
    // Declared before the window, so it outlives it. Its destructor ends the helper process when
    // the slot returns.
    QProcess taskBar;
    if (panel > 0) {
        taskBar.start(DESKTOP_HELPER, {"panel", QString::number(panel)});
        // The helper's first line is the sign that its panel is up; reading on before that would
        // test a bare screen under the name "task bar".
        QVERIFY(taskBar.waitForReadyRead(30000));
        QCOMPARE(taskBar.readLine().trimmed(), QByteArray("panel"));
        QScreen* screen = QGuiApplication::primaryScreen();
        // Qt learns of the reserved strip some time after the panel appears. The window is created
        // after this wait, so that its start already sees the smaller free area.
        QTRY_VERIFY_WITH_TIMEOUT(screen->availableGeometry().height() < screen->geometry().height(),
                                 20000);
    }
    Window window;
    TMainForm* form = window.form.get();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form, 30000));
    // Until the window manager has framed the window, the margins are zero and frameGeometry
    // equals the bare client area. The check below could then pass without a title bar having been
    // counted.
    QTRY_VERIFY_WITH_TIMEOUT(!form->windowHandle()->frameMargins().isNull(), 20000);
    const QRect available = form->screen()->availableGeometry();
    QTRY_VERIFY2_WITH_TIMEOUT(available.contains(form->frameGeometry()),
                              qPrintable(QString("frame %1,%2 %3x%4 on %5x%6")
                                             .arg(form->frameGeometry().x())
                                             .arg(form->frameGeometry().y())
                                             .arg(form->frameGeometry().width())
                                             .arg(form->frameGeometry().height())
                                             .arg(available.width())
                                             .arg(available.height())),
                              20000);

    // The X server's own account: the client's place, the frame the window manager put around
    // it, and the work area it leaves beside task bars.
    const QString id = QString::number(form->windowHandle()->winId());
    QString placement;
    // Asks the X server afresh on each call and leaves what it found in placement, so that a
    // timeout can report the last reading. Everything in it is in device pixels, so a scale factor
    // does not enter into the comparison.
    const auto frameOnWorkArea = [&] {
        const QString info = runTool("xwininfo", {"-id", id});
        const QList<int> x = numbersAfter(info, "Absolute upper-left X:");
        const QList<int> y = numbersAfter(info, "Absolute upper-left Y:");
        const QList<int> width = numbersAfter(info, "Width:");
        const QList<int> height = numbersAfter(info, "Height:");
        const QList<int> extents = // left, right, top, bottom
            numbersAfter(runTool("xprop", {"-id", id, "_NET_FRAME_EXTENTS"}), "=");
        // The work area property holds four numbers per virtual desktop, so there may be more than
        // four; the first desktop's are used.
        const QList<int> area = numbersAfter(runTool("xprop", {"-root", "_NET_WORKAREA"}), "=");
        // The sizes are tested before extents[2] is read, so a list that came back short is not
        // indexed. A top extent of zero means there is no title bar yet, which counts as a reason
        // to try again.
        if (x.isEmpty() || y.isEmpty() || width.isEmpty() || height.isEmpty() ||
            extents.size() != 4 || area.size() < 4 || extents[2] <= 0) {
            placement = "no frame yet";
            return false;
        }
        // The reported position is that of the client area, so the frame starts further left and
        // up. A client at 4,24 of 792x572 with extents 4, 4, 24, 4 gives a frame at 0,0 of
        // 800x600.
        const QRect frame(x[0] - extents[0], y[0] - extents[2],
                          width[0] + extents[0] + extents[1], height[0] + extents[2] + extents[3]);
        const QRect work(area[0], area[1], area[2], area[3]);
        placement = QString("frame %1,%2 %3x%4, work area %5,%6 %7x%8")
                        .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
                        .arg(work.x()).arg(work.y()).arg(work.width()).arg(work.height());
        return work.contains(frame);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(frameOnWorkArea(), qPrintable(placement), 20000);
    checkEveryControlReachable(form);
#endif
}

void TstMainForm::helpPrinted_data() {
    QTest::addColumn<QString>("argument");
    QTest::newRow("--help") << "--help";
    QTest::newRow("-h") << "-h";
}

// The usage is printed without a window: with no platform to open one on, korvel would fail.
void TstMainForm::helpPrinted() {
#ifndef KORVEL_WINDOW
    QSKIP("the program is not run where it is cross-built");
#else
    QFETCH(QString, argument);
    QProcess korvel;
    // The inherited environment is kept and one variable replaced, so the program still finds
    // whatever else it needs to start.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "no-such-platform");
    korvel.setProcessEnvironment(environment);
    korvel.start(KORVEL_WINDOW, {argument});
    QVERIFY(korvel.waitForFinished(60000));
    // Compared before the exit code, which means something only if the process was not killed by a
    // crash.
    QCOMPARE(korvel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(korvel.exitCode(), 0);
    const QString out = QString::fromUtf8(korvel.readAllStandardOutput());
    QVERIFY2(out.startsWith("Usage: korvel"), qPrintable(out));
    QVERIFY(out.contains("--version"));
    // Usage that was asked for belongs on standard output, so the error stream has to stay empty.
    QCOMPARE(korvel.readAllStandardError(), QByteArray());
#endif
}

void TstMainForm::startsOnlyWhereItCan_data() {
    // The exit codes tell two cases apart: 1 when there is no display to use, 2 when the arguments
    // are wrong.
    QTest::addColumn<QStringList>("environment"); // NAME=VALUE set, NAME alone removed
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::newRow("no display named")
        << QStringList{"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"} << QStringList{} << 1
        << "no display to open the window on";
    QTest::newRow("a display nobody serves")
        << QStringList{"QT_QPA_PLATFORM", "DISPLAY=:7391", "WAYLAND_DISPLAY",
                       "XAUTHORITY=/nonexistent"}
        << QStringList{} << 1 << "korvelctl does the same";
    // The offscreen platform needs no display, so the argument is the one thing that can stop this
    // start.
    QTest::newRow("an unknown argument")
        << QStringList{"QT_QPA_PLATFORM=offscreen"} << QStringList{"--bogus"} << 2
        << "unknown argument '--bogus'";
}

// Over SSH or in a script, korvel says why it cannot open its window and exits with a code a
// script can tell from success, rather than aborting with Qt's hint to reinstall.
void TstMainForm::startsOnlyWhereItCan() {
#ifndef KORVEL_WINDOW
    QSKIP("the program is not run where it is cross-built");
#else
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QProcessEnvironment changed = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) {
        // "DISPLAY=:7391" splits at its first '=' into a name and a value, and a value may itself
        // contain '='. Removing a variable differs from setting it empty, and the row "no display
        // named" needs it gone.
        if (entry.contains('='))
            changed.insert(entry.section('=', 0, 0), entry.section('=', 1));
        else
            changed.remove(entry);
    }
    QProcess korvel;
    korvel.setProcessEnvironment(changed);
    korvel.start(KORVEL_WINDOW, arguments);
    QVERIFY(korvel.waitForFinished(60000));
    // Read before the checks, so that a failure can show what the program said.
    const QString err = QString::fromUtf8(korvel.readAllStandardError());
    QCOMPARE(korvel.exitStatus(), QProcess::NormalExit);
    QVERIFY2(korvel.exitCode() == exitCode, qPrintable(err));
    QVERIFY2(err.contains(says), qPrintable(err));
#endif
}

// Creates the application object before the test object, as window_ requires, since a widget
// cannot be built without a QApplication. The moc include below is needed because the Q_OBJECT
// class is defined in a source file and not in a header.
QTEST_MAIN(TstMainForm)
#include "tst_mainform.moc"
