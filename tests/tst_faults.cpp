// What the window makes of every outcome of the client: the log lines and boxes, that a refused
// answer leaves the register table and the grid alone, that no descriptor stays open. Every
// command against every fault is the client's table (tst_client); here a read and a write
// stand for the two ways the window treats an answer.
#include "fault_cases.h"
#include "grid_cells.h"
#include "messages.h"
#include "support.h"

#include <QPushButton>

using namespace korvel;
using sim::Fault;
using test::FaultCase;
using test::kFaults;
using test::kPauseMs;
using test::Network;
using test::Window;

namespace {

enum class Command { RangeRead, ReadAll, RangeWrite, SendThisRegister, Restart, DisplayText };
enum class Outcome { Ok, Nothing, NoConnection, Reset, Exception, WrongFunction, Incomplete };

constexpr struct {
    const char* name;
    Command command;
} kCommands[] = {
    {"range read", Command::RangeRead},
    {"display text", Command::DisplayText},
};

bool isRead(Command command) {
    return command == Command::RangeRead || command == Command::ReadAll;
}

// The outcome each pair must end in. Write answers are taken as they arrive: only the device's
// error answer is refused.
Outcome expectedOutcome(Command command, const FaultCase& fault) {
    if (fault.network != Network::Simulator)
        return Outcome::NoConnection;
    switch (fault.fault) {
    case Fault::Silent:
    case Fault::CloseAtOnce: return Outcome::Nothing;
    case Fault::Reset: return Outcome::Reset;
    case Fault::Exception: return Outcome::Exception;
    case Fault::WrongFunction: return isRead(command) ? Outcome::WrongFunction : Outcome::Ok;
    case Fault::ShortAnswer: return isRead(command) ? Outcome::Incomplete : Outcome::Ok;
    default: return Outcome::Ok;
    }
}

QString polish(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

} // namespace

class TstFaults : public QObject {
    Q_OBJECT
private slots:
    void matrix_data();
    void matrix();
};

void TstFaults::matrix_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("fault");
    for (const auto& command : kCommands) {
        for (std::size_t f = 0; f < std::size(kFaults); ++f)
            // clang-format off
            QTest::addRow("%s, %s", command.name, kFaults[f].name) << int(command.command) << int(f);
        // clang-format on
    }
}

void TstFaults::matrix() {
    QFETCH(int, command);
    QFETCH(int, fault);
    const auto which = static_cast<Command>(command);
    const FaultCase& faultCase = kFaults[fault];
    const Outcome outcome = expectedOutcome(which, faultCase);

    auto simulator = std::make_unique<sim::Simulator>();
    QVERIFY(simulator->start("127.0.0.1", 0));
    simulator->setPauseMs(kPauseMs);
    simulator->setFault(faultCase.fault);
    Window window(limitsFor(faultCase));
    window.pointAt(*simulator);
    if (faultCase.network == Network::Refused)
        simulator.reset();
    if (faultCase.network == Network::Unresolvable)
        window.form->edIP->setText("no..such..host");
    TMainForm* form = window.form.get();
    form->Regs.fill(0x5A5A);
    form->edRRStart->setValue(10);
    form->edRRNums->setValue(6);
    form->sg->setCurrentCell(10, 2);
    form->edText->setText("Hi");
    const int descriptors = test::openDescriptors();

    // The table as the command leaves it before any answer: only the text command writes it.
    RegisterTable untouched = form->Regs;
    if (which == Command::DisplayText)
        storeText(u"Hi", untouched);

    QElapsedTimer timer;
    timer.start();
    switch (which) {
    case Command::RangeRead: form->btnSendRR->click(); break;
    case Command::ReadAll: form->btnReadAllRegs->click(); break;
    case Command::RangeWrite: form->btnWriteRangeRegs->click(); break;
    case Command::SendThisRegister: form->pmSendRegister->trigger(); break;
    case Command::Restart: form->btnRestartSend->click(); break;
    case Command::DisplayText: form->BitBtn1->click(); break;
    }
    QVERIFY(window.finishCommand());
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed <= limitMs(faultCase), qPrintable(QString("%1 ms").arg(elapsed)));

    const QStringList log = window.log();
    QStringList expectedMessages;
    QStringList expectedErrors;
    switch (outcome) {
    case Outcome::Ok: {
        QCOMPARE(log.size(), 3);
        QVERIFY(log[0].startsWith("Send: "));
        QCOMPARE(log[1], "Receive: " + polish(hexDump(form->lastOutcome().received)));
        if (faultCase.fault == Fault::Oversize)
            QCOMPARE(form->lastOutcome().received.size(), 1024u);
        if (isRead(which)) {
            const RegisterTable device = simulator->registers();
            const int start = which == Command::ReadAll ? 0 : 10;
            const int count = which == Command::ReadAll ? 255 : 6;
            QVERIFY(std::equal(device.begin() + start, device.begin() + start + count,
                               form->Regs.begin() + start));
            QCOMPARE(window.value(11), QString::number(device[10]));
        } else {
            clampTextLength(
                untouched); // a successful command redraws, which clamps the text length
            QCOMPARE(form->Regs, untouched);
        }
        break;
    }
    case Outcome::Nothing:
        QCOMPARE(log, QStringList({log.value(0), polish(messages::kNothingReceived)}));
        QVERIFY(log[0].startsWith("Send: "));
        QCOMPARE(form->lastOutcome().kind, client::OutcomeKind::NothingReceived);
        break;
    case Outcome::NoConnection:
        QCOMPARE(form->Memo1->toPlainText(), QString());
        QCOMPARE(form->lastOutcome().kind, client::OutcomeKind::NoConnection);
        expectedMessages << polish(messages::kNoConnection);
        break;
    case Outcome::Reset:
        QCOMPARE(log.size(), 1);
        QVERIFY(log[0].startsWith("Send: "));
        expectedErrors << "Connection reset by peer.";
        break;
    case Outcome::Exception:
    case Outcome::WrongFunction:
    case Outcome::Incomplete: {
        const AnswerFault answerFault = outcome == Outcome::Exception ? AnswerFault::DeviceError
                                        : outcome == Outcome::WrongFunction
                                            ? AnswerFault::WrongFunction
                                            : AnswerFault::Incomplete;
        QCOMPARE(log.size(), 4);
        QVERIFY(log[1].startsWith("Receive: "));
        QCOMPARE(log[2], polish(messages::answerFault({answerFault, korvel::kDeviceFailure})));
        QCOMPARE(log[3], QString());
        break;
    }
    }
    QCOMPARE(window.messages, expectedMessages);
    QCOMPARE(window.errors, expectedErrors);
    if (outcome != Outcome::Ok) {
        QCOMPARE(form->Regs, untouched);
        QCOMPARE(window.value(11), QString()); // the grid was not redrawn
    }
    // The simulator closes its side when it is done; the window's side is closed already.
    QTRY_COMPARE(test::openDescriptors(), descriptors);
}

QTEST_MAIN(TstFaults)
#include "tst_faults.moc"
