// A seeded monkey: thousands of reproducible random key presses, clicks, double-clicks and right
// clicks (the popup's item included) on the real window against the in-process simulator, with
// the real message boxes closed as they show. The window must survive, and every register the
// simulator holds must have been written by a frame the log shows.
//
// Replay a failing run with KORVEL_MONKEY_SEED=<seed> (and KORVEL_MONKEY_EVENTS=<count>).
#include "device.h"
#include "support.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QWindow>

#include <limits>
#include <random>

using namespace korvel;
using sim::Fault;
using test::Window;

namespace {

constexpr int kValue = 2;
constexpr int kEventsPerSeed = 1500;
// A bound on the run, whatever the machine: the events left are not sent.
constexpr qint64 kTimeLimitMs = 20'000;

struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* text; // UTF-8
};

const Key kKeys[] = {
    {Qt::Key_0, {}, "0"},
    {Qt::Key_1, {}, "1"},
    {Qt::Key_5, {}, "5"},
    {Qt::Key_7, {}, "7"},
    {Qt::Key_9, {}, "9"},
    {Qt::Key_A, {}, "a"},
    {Qt::Key_Z, Qt::ShiftModifier, "Z"},
    {Qt::Key_Period, {}, "."},
    {Qt::Key_Minus, {}, "-"},
    {Qt::Key_Space, {}, " "},
    {Qt::Key_unknown, {}, "\xC4\x85"},         // ą
    {Qt::Key_unknown, {}, "\xF0\x9F\x98\x80"}, // an emoji: two UTF-16 code units
    {Qt::Key_Return, {}, "\r"},
    {Qt::Key_Escape, {}, ""},
    {Qt::Key_Tab, {}, "\t"},
    {Qt::Key_Backtab, Qt::ShiftModifier, ""},
    {Qt::Key_F2, {}, ""},
    {Qt::Key_Up, {}, ""},
    {Qt::Key_Down, {}, ""},
    {Qt::Key_Left, {}, ""},
    {Qt::Key_Right, {}, ""},
    {Qt::Key_PageUp, {}, ""},
    {Qt::Key_PageDown, {}, ""},
    {Qt::Key_Backspace, {}, ""},
    {Qt::Key_Delete, {}, ""},
    {Qt::Key_A, Qt::ControlModifier, ""},
    {Qt::Key_Z, Qt::ControlModifier, ""},
    {Qt::Key_V, Qt::ControlModifier, ""},
    {Qt::Key_Insert, Qt::ShiftModifier, ""},
};

// What a paste finds: a text, or (null) a clipboard emptied or holding data of no format.
const char* const kClipboardTexts[] = {"70000", "12", "1.01", "x", "-3", "", nullptr, nullptr};

const Fault kFaults[] = {Fault::Reset, Fault::CloseAtOnce, Fault::Exception, Fault::Late,
                         Fault::ShortAnswer};

// The frames of the log's "Send: " lines, in order.
std::vector<std::vector<std::uint8_t>> sentFrames(const QString& log) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const QString& line : log.split('\n')) {
        if (!line.startsWith("Send: "))
            continue;
        const QByteArray bytes = QByteArray::fromHex(line.mid(6).toLatin1());
        frames.emplace_back(bytes.begin(), bytes.end());
    }
    return frames;
}

} // namespace

class TstMonkey : public QObject {
    Q_OBJECT
private slots:
    void run_data();
    void run();
    void cleanup();

private:
    TMainForm* form() const { return window_->form.get(); }
    void step(std::mt19937& random);
    void pressKey(std::mt19937& random);
    void clickSomewhere(std::mt19937& random);
    void clickCommand(std::mt19937& random);
    void doubleClickCell(std::mt19937& random);
    void rightClickCell(std::mt19937& random);
    QPoint cellInWindow(int row) const;
    void settle();
    bool addressUnchanged() const;

    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<Window> window_;
    std::unique_ptr<test::BoxCloser> closer_;
    std::mt19937 closerRandom_;
    quint32 seed_ = 0;
};

void TstMonkey::run_data() {
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("events");
    const QByteArray seed = qgetenv("KORVEL_MONKEY_SEED");
    const QByteArray events = qgetenv("KORVEL_MONKEY_EVENTS");
    const int count = events.isEmpty() ? kEventsPerSeed : events.toInt();
    if (!seed.isEmpty()) {
        QTest::newRow("replay") << seed.toUInt() << count;
        return;
    }
    for (quint32 s : {20261216u, 4242u})
        QTest::addRow("seed %u", s) << s << count;
}

void TstMonkey::cleanup() {
    if (QTest::currentTestFailed())
        qWarning("monkey failed: replay with KORVEL_MONKEY_SEED=%u", seed_);
    closer_.reset();
    window_.reset();
    simulator_.reset();
}

void TstMonkey::run() {
    QFETCH(quint32, seed);
    QFETCH(int, events);
    seed_ = seed;
    // Printed first, so that even a run the sanitizer ends can be replayed.
    qInfo("monkey seed %u, %d events", seed, events);

    simulator_ = std::make_unique<sim::Simulator>();
    QVERIFY(simulator_->start("127.0.0.1", 0));
    simulator_->setPauseMs(20);
    // Every request of the run is held against the log.
    simulator_->setRecordLimit(std::numeric_limits<std::size_t>::max());
    window_ = std::make_unique<Window>(test::kShortLimits, test::Boxes::Real);
    window_->pointAt(*simulator_);
    // Never anywhere but the simulator: the address boxes take no typing in this run, and no
    // key is sent to them (checked after every event besides).
    form()->edIP->setReadOnly(true);
    form()->sePort->setReadOnly(true);
    QVERIFY(window_->showAndActivate());

    std::mt19937 random(seed);
    closerRandom_.seed(seed ^ 0x9E3779B9u);
    closer_ = std::make_unique<test::BoxCloser>(test::BoxCloser::Return);
    closer_->random = &closerRandom_;

    QElapsedTimer elapsed;
    elapsed.start();
    int done = 0;
    for (; done < events && elapsed.elapsed() < kTimeLimitMs; ++done) {
        step(random);
        settle();
        QVERIFY2(
            addressUnchanged(),
            qPrintable(QString("event %1 of seed %2 changed the address").arg(done).arg(seed)));
    }
    qInfo("monkey seed %u: %d events, %d commands, %d boxes in %lld ms", seed, done,
          int(simulator_->received().size()), int(closer_->texts.size()), elapsed.elapsed());

    // Whatever is left open is closed; nothing more may reach the module by it.
    if (QMenu* menu = form()->pmSendOneReg; menu->isVisible())
        menu->hide();
    settle();
    const auto frames = sentFrames(form()->Memo1->toPlainText());
    const auto received = simulator_->received();
    QCOMPARE(received.size(), frames.size());
    sim::Device replay;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::vector<std::uint8_t> sent(received[i].begin() + 4, received[i].end());
        QVERIFY2(sent == frames[i], qPrintable(QString("request %1 is not the logged one").arg(i)));
        replay.answer(frames[i]);
    }
    QCOMPARE(simulator_->registers(), replay.registers);
}

void TstMonkey::step(std::mt19937& random) {
    const int kind = std::uniform_int_distribution(0, 99)(random);
    if (kind < 50)
        pressKey(random);
    else if (kind < 65)
        clickSomewhere(random);
    else if (kind < 78)
        clickCommand(random);
    else if (kind < 90)
        doubleClickCell(random);
    else
        rightClickCell(random);
}

void TstMonkey::pressKey(std::mt19937& random) {
    const Key& key =
        kKeys[std::uniform_int_distribution<std::size_t>(0, std::size(kKeys) - 1)(random)];
    const bool paste = key.key == Qt::Key_V || key.key == Qt::Key_Insert;
    bool nothingToPaste = false;
    if (paste) {
        const std::size_t pick =
            std::uniform_int_distribution<std::size_t>(0, std::size(kClipboardTexts) - 1)(random);
        QClipboard* clipboard = QApplication::clipboard();
        if (const char* text = kClipboardTexts[pick])
            clipboard->setText(QString::fromUtf8(text));
        else if (pick % 2)
            clipboard->clear();
        else
            clipboard->setMimeData(new QMimeData);
        nothingToPaste = !kClipboardTexts[pick];
    }
    QWidget* target = QApplication::activePopupWidget();
    if (!target)
        target = QApplication::focusWidget();
    // Keys for the address boxes or the log go to the grid instead: the address stays on the
    // simulator, and the log stays the program's record of what was sent. A paste of nothing
    // may go anywhere: it must change nothing there.
    for (QWidget* w = target; w && !nothingToPaste; w = w->parentWidget()) {
        if (w == form()->edIP || w == form()->sePort || w == form()->Memo1) {
            target = form()->sg;
            break;
        }
    }
    if (!target)
        return;
    const QString text = QString::fromUtf8(key.text);
    QKeyEvent press(QEvent::KeyPress, key.key, key.modifiers, text);
    QApplication::sendEvent(target, &press);
    if (QPointer guard(target); guard) {
        QKeyEvent release(QEvent::KeyRelease, key.key, key.modifiers, text);
        QApplication::sendEvent(target, &release);
    }
}

// A left click anywhere in the window but the address boxes.
void TstMonkey::clickSomewhere(std::mt19937& random) {
    const QRect client = form()->rect();
    for (int tries = 0; tries < 10; ++tries) {
        const QPoint at(std::uniform_int_distribution(0, client.width() - 1)(random),
                        std::uniform_int_distribution(0, client.height() - 1)(random));
        if (form()->gbClient->geometry().contains(
                form()->gbClient->parentWidget()->mapFrom(form(), at)))
            continue;
        QTest::mouseClick(form()->windowHandle(), Qt::LeftButton, {}, at);
        return;
    }
}

void TstMonkey::clickCommand(std::mt19937& random) {
    QPushButton* buttons[] = {form()->btnSendRR, form()->btnWriteRangeRegs, form()->btnReadAllRegs,
                              form()->btnRestartSend, form()->BitBtn1};
    QPushButton* button = buttons[std::uniform_int_distribution(0, 4)(random)];
    if (std::uniform_int_distribution(0, 9)(random) == 0)
        simulator_->queueFault(
            kFaults[std::uniform_int_distribution<std::size_t>(0, std::size(kFaults) - 1)(random)]);
    QTest::mouseClick(form()->windowHandle(), Qt::LeftButton, {},
                      button->mapTo(form(), button->rect().center()));
}

QPoint TstMonkey::cellInWindow(int row) const {
    ui::StringGrid* sg = form()->sg;
    const QModelIndex index = sg->model()->index(row - 1, kValue);
    sg->scrollTo(index);
    return sg->viewport()->mapTo(form(), sg->visualRect(index).center());
}

void TstMonkey::doubleClickCell(std::mt19937& random) {
    const int row = std::uniform_int_distribution(1, kGridRegisterRows)(random);
    QTest::mouseDClick(form()->windowHandle(), Qt::LeftButton, {}, cellInWindow(row));
}

void TstMonkey::rightClickCell(std::mt19937& random) {
    const int row = std::uniform_int_distribution(1, kGridRegisterRows)(random);
    QTest::mouseClick(form()->windowHandle(), Qt::RightButton, {}, cellInWindow(row));
    QMenu* menu = form()->pmSendOneReg;
    if (!menu->isVisible() || std::uniform_int_distribution(0, 2)(random) == 0)
        return;
    if (std::uniform_int_distribution(0, 3)(random) == 0)
        QTest::keyClick(menu, Qt::Key_Escape);
    else
        QTest::mouseClick(menu, Qt::LeftButton, {},
                          menu->actionGeometry(form()->pmSendRegister).center());
}

// Lets queued boxes show (and the closer close them); the window system would then give the
// window its activation back, which offscreen the monkey does.
void TstMonkey::settle() {
    QCoreApplication::processEvents();
    window_->finishCommand();
    QCoreApplication::processEvents();
    if (!QApplication::activeModalWidget() && !QApplication::activePopupWidget() &&
        !form()->isActiveWindow()) {
        form()->activateWindow();
        QCoreApplication::processEvents();
    }
}

bool TstMonkey::addressUnchanged() const {
    return form()->edIP->text() == "127.0.0.1" &&
           form()->sePort->text() == QString::number(simulator_->port());
}

QTEST_MAIN(TstMonkey)
#include "tst_monkey.moc"
