// The register grid through its real cell editor: display formats after a redraw, the edit
// rules keystroke by keystroke, the selected row and the popup menu, and the text box.
#include "support.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>

#include <functional>
#include <utility>
#include <vector>

using namespace korvel;
using test::Window;

namespace {

constexpr int kValue = 2;

} // namespace

class TstGrid : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void redrawFormats();
    void edits_data();
    void edits();
    void pastedText_data();
    void pastedText();
    void refusedNumberReportedOnce_data();
    void refusedNumberReportedOnce();
    void refusedNumberWithRealDialog();
    void programWriteReplacesEditorText();
    void selectedRowAndRightClick();
    void textBoxFollowsRegisters();
    void redrawAfterCellsChangedElsewhere();

private:
    void openEditor(int row);
    QLineEdit* editor() const { return window_->form->sg->cellEditor(); }
    std::unique_ptr<Window> window_;
};

void TstGrid::init() {
    window_ = std::make_unique<Window>();
    QVERIFY(window_->showAndActivate());
}

void TstGrid::cleanup() {
    window_.reset();
}

// F2 on the cell opens its editor on the cell's text, as a user would.
void TstGrid::openEditor(int row) {
    ui::StringGrid* sg = window_->form->sg;
    sg->setCurrentCell(row - 1, kValue);
    sg->setFocus();
    QTRY_VERIFY(sg->hasFocus());
    QTest::keyClick(sg, Qt::Key_F2);
    QVERIFY(editor());
    editor()->end(false);
}

void TstGrid::redrawFormats() {
    TMainForm* form = window_->form.get();
    form->Regs[0] = 65535;
    form->Regs[23] = 5;
    form->Regs[39] = 39;
    form->Regs[45] = 45;
    form->Regs[54] = 300;
    for (int reg = 55; reg < kRegisterCount; ++reg)
        form->Regs[reg] = u'a' + (reg % 26);
    form->RefreshSG();
    QCOMPARE(window_->value(1), QString("65535"));
    QCOMPARE(window_->value(24), QString("0.05"));
    QCOMPARE(window_->value(40), QString("39"));
    QCOMPARE(window_->value(46), QString());
    QCOMPARE(window_->value(55), QString("300"));
    QCOMPARE(form->Regs[54], 100);
    QCOMPARE(window_->value(155), QString(QChar(u'a' + (154 % 26))));
    QCOMPARE(form->edText->text().size(), 100);
    form->RefreshSG();
    QCOMPARE(window_->value(55), QString("100"));

    // A 0 inside the text ends the text box; its cell shows nothing.
    form->Regs[54] = 3;
    form->Regs[57] = 0;
    form->RefreshSG();
    QCOMPARE(window_->value(58), QString(QChar(0)));
    QCOMPARE(window_->value(59), QString(QChar(u'a' + (58 % 26))));
    QCOMPARE(window_->value(60), QString());
    QCOMPARE(form->edText->text().size(), 2);
}

void TstGrid::edits_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("before");   // register value, shown by a redraw before the edit
    QTest::addColumn<QString>("keys"); // '#' Backspace, '!' select all
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("cell");
    // clang-format off
    QTest::newRow("digits") << 3 << 0 << "!12" << 12 << "12";
    QTest::newRow("letter turns to 0") << 3 << 9 << "!12a" << 0 << "0";
    QTest::newRow("minus then digit replaces the 0") << 3 << 9 << "!-5" << 5 << "5";
    QTest::newRow("leading zeros") << 3 << 0 << "!007" << 7 << "007";
    QTest::newRow("all digits deleted") << 3 << 12 << "##" << 0 << "";
    QTest::newRow("version typed as shown") << 24 << 0 << "!1.05" << 105 << "1.05";
    QTest::newRow("version raw") << 24 << 0 << "!204" << 204 << "204";
    QTest::newRow("version untouched") << 24 << 101 << "" << 101 << "1.01";
    QTest::newRow("version edited back to itself") << 24 << 101 << "#1" << 101 << "1.01";
    QTest::newRow("empty row untouched") << 45 << 5 << "" << 5 << "";
    QTest::newRow("empty row takes digits") << 45 << 5 << "8" << 8 << "8";
    QTest::newRow("A then B") << 56 << 0 << "AB" << int('B') << "B";
    QTest::newRow("ą whole") << 57 << 0 << "ą" << 0x0105 << "ą";
    QTest::newRow("ł untouched") << 56 << 0x0142 << "" << 0x0142 << "ł";
    QTest::newRow("character deleted") << 56 << int('x') << "#" << int('x') << "";
    // clang-format on
}

void TstGrid::edits() {
    QFETCH(int, row);
    QFETCH(int, before);
    QFETCH(QString, keys);
    QFETCH(int, after);
    QFETCH(QString, cell);
    TMainForm* form = window_->form.get();
    form->Regs[row - 1] = static_cast<std::uint16_t>(before);
    form->Regs[54] = std::max(form->Regs[54], std::uint16_t(3));
    form->RefreshSG();
    openEditor(row);
    for (QChar c : keys) {
        if (c == '#')
            test::pressKey(Qt::Key_Backspace);
        else if (c == '!')
            editor()->selectAll();
        else
            test::typeChar(editor(), c);
    }
    QCOMPARE(int(form->Regs[row - 1]), after);
    // Closing the editor applies the rule once more; nothing changes by it.
    test::pressKey(Qt::Key_Return);
    QTRY_VERIFY(!editor());
    QCOMPARE(int(form->Regs[row - 1]), after);
    QCOMPARE(window_->value(row), cell);
    QVERIFY(window_->errors.isEmpty());
}

void TstGrid::pastedText_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("cell");
    // clang-format off
    QTest::newRow("-5") << 2 << "-5" << 0 << "0";
    QTest::newRow("12a") << 2 << "12a" << 0 << "0";
    QTest::newRow("1.01 into the version") << 24 << "1.01" << 101 << "1.01";
    QTest::newRow("word into a character") << 60 << "xyz" << int('z') << "z";
    // clang-format on
}

void TstGrid::pastedText() {
    QFETCH(int, row);
    QFETCH(QString, pasted);
    QFETCH(int, after);
    QFETCH(QString, cell);
    TMainForm* form = window_->form.get();
    form->Regs[row - 1] = 9;
    openEditor(row);
    QApplication::clipboard()->setText(pasted);
    editor()->selectAll();
    test::pressKey(Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(int(form->Regs[row - 1]), after);
    QCOMPARE(window_->value(row), cell);
    QCOMPARE(editor()->text(), cell);
}

void TstGrid::refusedNumberReportedOnce_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("kept");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("closeBy");
    QTest::addColumn<QString>("error");
    const QString number = QString::fromUtf8("Wartość '70000' jest poza zakresem 0–65535.");
    const QString version = QString::fromUtf8("Wartość '655.36' jest poza zakresem 0.00–655.35.");
    // clang-format off
    for (const char* closeBy : {"Return", "Tab", "Escape", "click"}) {
        QTest::addRow("70000, %s", closeBy) << 2 << "70000" << 7000 << "7000" << closeBy << number;
        QTest::addRow("version 655.36, %s", closeBy) << 24 << "655.36" << 65530 << "655.30" << closeBy << version;
    }
    // clang-format on
}

// Typed at human speed: each keystroke is taken or refused as it comes, the register keeps
// its last accepted value, and however the editor closes, the cell then shows that value.
void TstGrid::refusedNumberReportedOnce() {
    QFETCH(int, row);
    QFETCH(QString, typed);
    QFETCH(int, kept);
    QFETCH(QString, shown);
    QFETCH(QString, closeBy);
    QFETCH(QString, error);
    TMainForm* form = window_->form.get();
    form->Regs[row - 1] = 4;
    form->RefreshSG();
    openEditor(row);
    editor()->selectAll();
    for (QChar c : typed)
        test::typeChar(editor(), c);
    // Never cut to 16 bits; the editor still holds what was typed, to be corrected.
    QCOMPARE(int(form->Regs[row - 1]), kept);
    QCOMPARE(editor()->text(), typed);
    if (closeBy == "Return")
        test::pressKey(Qt::Key_Return);
    else if (closeBy == "Tab")
        test::pressKey(Qt::Key_Tab);
    else if (closeBy == "Escape")
        test::pressKey(Qt::Key_Escape);
    else
        QTest::mouseClick(form->edText, Qt::LeftButton);
    // Tab closes this cell's editor and moves on to the next value cell.
    QTRY_VERIFY(!editor() || form->sg->currentRow() != row - 1);
    QCOMPARE(window_->value(row), shown);
    QTRY_COMPARE(window_->errors, QStringList{error});
    QCOMPARE(int(form->Regs[row - 1]), kept);
}

// The error box takes the focus from the editor, which closes it; that must not report again.
// The refused values of every kind, closed every way, are in tst_safety.
void TstGrid::refusedNumberWithRealDialog() {
    TMainForm form;
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.sg->setCurrentCell(1, kValue);
    form.sg->setFocus();
    QTRY_VERIFY(form.sg->hasFocus());
    test::typeText("6553");
    test::ModalCatcher catcher;
    catcher.arm();
    test::typeText("6");
    // The box comes once the keystroke is over, not inside it.
    QCOMPARE(catcher.shown, 0);
    QTRY_COMPARE(catcher.shown, 1);
    QCOMPARE(catcher.text, QString::fromUtf8("Wartość '65536' jest poza zakresem 0–65535."));
    QTest::qWait(50);
    QCOMPARE(catcher.shown, 1);
    QCOMPARE(int(form.Regs[1]), 6553);
    // The box's focus did not close the editor: once it has gone (offscreen, the test hands
    // the activation back), the refused text waits there, the focus in it, to be corrected.
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QLineEdit* editor = form.sg->cellEditor();
    QVERIFY(editor);
    QTRY_VERIFY(editor->hasFocus());
    QCOMPARE(editor->text(), QString("65536"));
    test::pressKey(Qt::Key_Backspace);
    test::pressKey(Qt::Key_Return);
    QTRY_VERIFY(!form.sg->cellEditor());
    QCOMPARE(form.sg->cell(kValue, 2), QString("6553"));
    QCOMPARE(catcher.shown, 1);
}

void TstGrid::programWriteReplacesEditorText() {
    openEditor(3);
    test::typeChar(editor(), 'x');
    // The rule wrote "0" while the editor was open: it shows "0" selected whole...
    QCOMPARE(editor()->text(), QString("0"));
    QCOMPARE(editor()->selectedText(), QString("0"));
    // ...so the next key replaces it.
    test::typeChar(editor(), '4');
    QCOMPARE(editor()->text(), QString("4"));
    QCOMPARE(int(window_->form->Regs[2]), 4);
}

void TstGrid::selectedRowAndRightClick() {
    TMainForm* form = window_->form.get();
    ui::StringGrid* sg = form->sg;
    QCOMPARE(form->SelRow, 1);
    const QRect row5 = sg->visualRect(sg->model()->index(4, kValue));
    QTest::mouseClick(sg->viewport(), Qt::LeftButton, {}, row5.center());
    QCOMPARE(form->SelRow, 5);
    QTest::keyClick(sg, Qt::Key_Down);
    QCOMPARE(form->SelRow, 6);
    QTest::keyClick(sg, Qt::Key_Up);

    // A click on a label cell does not move the current cell.
    const QRect label9 = sg->visualRect(sg->model()->index(8, 1));
    QTest::mouseClick(sg->viewport(), Qt::LeftButton, {}, label9.center());
    QCOMPARE(form->SelRow, 5);
    QCOMPARE(sg->currentColumn(), kValue);

    const QPoint row20 = sg->visualRect(sg->model()->index(19, kValue)).center();
    QTest::mousePress(sg->viewport(), Qt::RightButton, {}, row20);
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, row20,
                                sg->viewport()->mapToGlobal(row20));
    QApplication::sendEvent(sg->viewport(), &menuEvent);
    QTest::mouseRelease(sg->viewport(), Qt::RightButton, {}, row20);
    QTRY_VERIFY(form->pmSendOneReg->isVisible());
    QCOMPARE(form->pmSendOneReg->actions().size(), 1);
    QCOMPARE(form->pmSendOneReg->actions().first()->text(), QString("Send this register"));
    QCOMPARE(form->SelRow, 5);
    QCOMPARE(sg->currentRow(), 4);
    form->pmSendOneReg->hide();
}

void TstGrid::textBoxFollowsRegisters() {
    TMainForm* form = window_->form.get();
    form->edText->setText("typed, not sent");
    form->Regs[54] = 2;
    form->Regs[55] = u'a';
    form->Regs[56] = u'b';
    form->Regs[57] = u'c';
    form->RefreshSG();
    QCOMPARE(form->edText->text(), QString("ab"));
    form->Regs[56] = 0;
    form->CreateTextFromRegs();
    QCOMPARE(form->edText->text(), QString("a"));
}

// A redraw writes only what a cell does not show already; a cell changed through the table
// itself, or moved by rows put in or taken out, is still written.
void TstGrid::redrawAfterCellsChangedElsewhere() {
    TMainForm* form = window_->form.get();
    ui::StringGrid* sg = form->sg;
    const QString label4 = QString::fromStdString(registerLabel(3));
    form->Regs[2] = 5;
    form->RefreshSG();
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"item's own text", [&] { sg->item(2, kValue)->setText("x"); }},
        {"model's data", [&] { sg->model()->setData(sg->model()->index(2, kValue), "y"); }},
        {"label's text", [&] { sg->item(3, 1)->setText("z"); }},
        {"row put in above", [&] { sg->insertRow(0); }},
        {"that row taken out", [&] { sg->removeRow(0); }},
    };
    for (const auto& [what, change] : changes) {
        change();
        form->RefreshSG();
        QVERIFY2(window_->value(3) == "5", what);
        QVERIFY2(sg->cell(1, 4) == label4, what);
        form->Regs[2] = form->Regs[2] == 5 ? 6 : 5;
        form->RefreshSG();
        QVERIFY2(window_->value(3) == QString::number(form->Regs[2]), what);
        form->Regs[2] = 5;
    }
}

QTEST_MAIN(TstGrid)
#include "tst_grid.moc"
