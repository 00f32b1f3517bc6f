// The Qt-free rules: register map, frames, answer checks and decoding, display formats, cell
// edits, text registers, addresses and the rules for what the user types.
#include "address.h"
#include "decimal.h"
#include "grid_cells.h"
#include "input_rules.h"
#include "messages.h"
#include "protocol.h"
#include "register_values.h"
#include "registers.h"
#include "shown.h"
#include "text_registers.h"

#include <QtTest>

using namespace korvel;

namespace {

// Copies the bytes, so the result outlives a temporary frame such as the one readRegistersFrame
// returns inside a table row. QByteArray is used because the tables hold columns of it and toHex
// prints it readably when a comparison fails.
QByteArray bytes(const Frame& frame) {
    return QByteArray(reinterpret_cast<const char*>(frame.data()),
                      static_cast<qsizetype>(frame.size()));
}

// The inverse of bytes, but starting from hex text: "0300" becomes the two bytes 3 and 0.
// QByteArray::fromHex skips characters that are not hex digits, so a blank inside the text changes
// nothing.
Frame frameOf(const QByteArray& hex) {
    const QByteArray raw = QByteArray::fromHex(hex);
    return Frame(raw.begin(), raw.end());
}

// registerLabel gives UTF-8 in a std::string, and the Polish letters and the dash must be decoded
// as such before they can be compared with the QString literals.
QString label(int reg) {
    return QString::fromStdString(registerLabel(reg));
}

} // namespace

// Qt Test finds the tests through the private slots, so a test that is not declared here is never
// run. A slot whose name ends in _data fills the table for the slot of the same name without the
// ending, which then runs once per row, so the two names must stay paired. Several slots share
// their name with the korvel function they test. Inside the class the slot hides that function,
// which is why such calls are written with korvel:: in front.
class TstCore : public QObject {
    Q_OBJECT
private slots:
    void registerMap();
    void frames_data();
    void frames();
    void hexDump_data();
    void hexDump();
    void readAnswerCheck_data();
    void readAnswerCheck();
    void writeAnswerCheck_data();
    void writeAnswerCheck();
    void decodeStaysInsideTableAndAnswer();
    void answerFaultMessages();
    void valueColumnFormats();
    void textLengthClamp();
    void cellEdits_data();
    void cellEdits();
    void registerValues_data();
    void registerValues();
    void storeText_data();
    void storeText();
    void textFromRegisters();
    void spinBoxValue_data();
    void spinBoxValue();
    void ranges();
    void applicationTitle_data();
    void applicationTitle();
    void fullStop_data();
    void fullStop();
    void dottedQuads_data();
    void dottedQuads();
    void decimals_data();
    void decimals();
    void ports();
    void shownInput_data();
    void shownInput();
};

// Pins the register map from two sides. The labels are compared one by one with a literal list and
// with the String[n] pattern, then the kinds and formats are compared with runs that must cover
// the whole table without a gap. A register that is moved or given another meaning has to be
// changed in both places.
void TstCore::registerMap() {
    // The position in this list is the register number, so the order matters and the repeated
    // "pusty" entries stand for registers 39 to 49. Inserting a line shifts every label after it.
    const QStringList fixed = {"Triger Start/Stop",
                               "Licznik",
                               "(Zakres/Kolor 1 – min)",
                               "(Zakres/Kolor 1 – maks)",
                               "(Zakres/Kolor 1 – nr)",
                               "(Zakres/Kolor 2 – min)",
                               "(Zakres/Kolor 2 – maks)",
                               "(Zakres/Kolor 2 – nr)",
                               "(Zakres/Kolor 3 – min)",
                               "(Zakres/Kolor 3 – maks)",
                               "(Zakres/Kolor 3 – nr)",
                               "(Zakres/Kolor 4 – min)",
                               "(Zakres/Kolor 4 – maks)",
                               "(Zakres/Kolor 4 – nr)",
                               "(Zakres/Kolor 5 – min)",
                               "(Zakres/Kolor 5 – maks)",
                               "(Zakres/Kolor 5 – nr)",
                               "(Zakres/Kolor 6 – min)",
                               "(Zakres/Kolor 6 – maks)",
                               "(Zakres/Kolor 6 – nr)",
                               "(Zakres/Kolor 7 – min)",
                               "(Zakres/Kolor 7 – maks)",
                               "(Zakres/Kolor 7 – nr)",
                               "Wersja",
                               "IP[0]",
                               "IP[1]",
                               "IP[2]",
                               "IP[3]",
                               "MASKA[0]",
                               "MASKA[1]",
                               "MASKA[2]",
                               "MASKA[3]",
                               "Brama[0]",
                               "Brama[1]",
                               "Brama[2]",
                               "Brama[3]",
                               "Port",
                               "Jasność",
                               "Restart",
                               "pusty",
                               "pusty",
                               "pusty",
                               "pusty",
                               "pusty",
                               "pusty",
                               "pusty",
                               "pusty",
                               "pusty",
                               "pusty",
                               "pusty",
                               "Czcionka",
                               "Tryb pracy",
                               "Szybkość przesuwu",
                               "Kolor stringu",
                               "Długość stringu"};
    // Must come before the loop, which indexes the list up to 54. A failed QCOMPARE leaves the
    // function, so a list of the wrong length is reported here and not read past its end.
    QCOMPARE(fixed.size(), 55);
    for (int reg = 0; reg < 55; ++reg)
        QCOMPARE(label(reg), fixed[reg]);
    // The text registers follow the 55 fixed ones and their labels count from 1: register 55 is
    // String[1] and register 154 is String[100].
    for (int n = 1; n <= 100; ++n)
        QCOMPARE(label(54 + n), QString("String[%1]").arg(n));
    // The dash is an en dash with a blank on each side.
    QVERIFY(label(2).contains(QString(" %1 ").arg(QChar(0x2013))));
    // The first register after the text and a negative number both give an empty label, so a
    // caller may ask for a number outside the map.
    QCOMPARE(label(155), QString());
    QCOMPARE(label(-1), QString());

    // Every register's kind and display format, as runs of the map.
    using K = RegisterKind;
    using F = CellFormat;
    // Each entry gives the first and last register of a run, both inclusive, with the kind and
    // format shared by all of them. Register 39 stands apart from 40 to 49 although all are Empty,
    // because 39 is displayed as a decimal and the others have no format.
    const struct {
        int first, last;
        RegisterKind kind;
        CellFormat format;
    } runs[] = {
        {0, 1, K::Runtime, F::Decimal},   {2, 22, K::ColourRange, F::Decimal},
        {23, 23, K::Version, F::Version}, {24, 36, K::Network, F::Decimal},
        {37, 37, K::Setting, F::Decimal}, {38, 38, K::RestartCommand, F::Decimal},
        {39, 39, K::Empty, F::Decimal},   {40, 49, K::Empty, F::None},
        {50, 53, K::Setting, F::Decimal}, {54, 54, K::TextLength, F::Decimal},
        {55, 154, K::Text, F::Character}, {155, 255, K::Unmapped, F::None},
    };
    // The register at which the next run has to start. Comparing it with run.first catches a gap
    // or an overlap in the runs, for example 24 after the single version register 23, and its
    // value after the loop shows that the runs reach the end of the table.
    int next = 0;
    for (const auto& run : runs) {
        QCOMPARE(run.first, next);
        for (int reg = run.first; reg <= run.last; ++reg) {
            QCOMPARE(registerInfo(reg).kind, run.kind);
            QCOMPARE(registerInfo(reg).format, run.format);
        }
        next = run.last + 1;
    }
    QCOMPARE(next, kRegisterCount);
    // One past the last register must still get an answer, the same Unmapped kind as the registers
    // without a meaning.
    QCOMPARE(registerInfo(256).kind, K::Unmapped);
}

// Each row builds a frame with the real function and sets it beside the bytes written out by hand.
// The layout is a function code, two bytes of address and two bytes of count or value, high byte
// first, followed in a function 16 frame by the values.
void TstCore::frames_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");
    // The braces set all registers to zero. The values chosen have different high and low bytes,
    // so a swapped byte order shows up: 0x0102 must be sent as 01 02 and 300, which is 0x012C, as
    // 01 2c.
    RegisterTable regs{};
    regs[0] = 0x0102;
    regs[1] = 0xA0B0;
    regs[10] = 300;
    const std::uint16_t six[] = {1, 2, 3, 4, 5, 0x1234};
    // clang-format off
    QTest::newRow("read 10..15") << bytes(readRegistersFrame(10, 6)) << QByteArray::fromHex("03000a0006");
    QTest::newRow("read all") << bytes(readRegistersFrame(0, 255)) << QByteArray::fromHex("03000000ff");
    QTest::newRow("read none") << bytes(readRegistersFrame(7, 0)) << QByteArray::fromHex("0300070000");
    // Register 38 is 0x26. Unlike a count, the value of a single write keeps both of its bytes.
    QTest::newRow("write one") << bytes(writeRegisterFrame(38, 0x0102)) << QByteArray::fromHex("0600260102");
    QTest::newRow("restart") << bytes(writeRegisterFrame(kRestartRegister, kRestartCode)) << QByteArray::fromHex("06002600a5");
    // The values follow directly after the count 00 02. A byte count of 04 between them would make
    // the frame one byte longer and break this comparison.
    QTest::newRow("write 0..1, no byte count") << bytes(writeRegistersFrame(0, std::span(regs).first(2))) << QByteArray::fromHex("10000000020102a0b0");
    QTest::newRow("write 0..5") << bytes(writeRegistersFrame(0, six)) << QByteArray::fromHex("10000000060001000200030004000512 34");
    // The span starts at the value for register 10, not at register 0. The start number only goes
    // into the address field, so the caller has to cut the table at the same place.
    QTest::newRow("write 10") << bytes(writeRegistersFrame(10, std::span(regs).subspan(10, 1))) << QByteArray::fromHex("10000a0001012c");
    // An empty span is allowed and gives a frame of five bytes with count 0.
    QTest::newRow("write none") << bytes(writeRegistersFrame(9, {})) << QByteArray::fromHex("1000090000");
    // The count is reduced in the same way as the address: 260 is sent as 00 04, and 300, which is
    // 0x012C, as 00 2c. The high byte of both fields stays 0, so a number past 255 silently
    // becomes another one and has to be stopped before the frame is built.
    QTest::newRow("address keeps its low 8 bits") << bytes(readRegistersFrame(256 + 4, 300)) << QByteArray::fromHex("030004002c");
    // clang-format on
}

// The comparison is made on spaced hex text, not on the raw bytes, so that a failure prints two
// lines that can be read side by side.
void TstCore::frames() {
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);
    QCOMPARE(frame.toHex(' '), expected.toHex(' '));
}

// The dump uses capital digits, pads each byte to two of them and puts a blank after every byte,
// the last one included. Trimming the end would break these rows.
void TstCore::hexDump_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("dump");
    // clang-format off
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("3 and 171") << QByteArray::fromHex("03ab") << "03 AB ";
    QTest::newRow("all digits") << QByteArray::fromHex("0123456789abcdef") << "01 23 45 67 89 AB CD EF ";
    // clang-format on
}

void TstCore::hexDump() {
    QFETCH(QByteArray, input);
    QFETCH(QString, dump);
    const Frame frame(input.begin(), input.end());
    QCOMPARE(QString::fromStdString(korvel::hexDump(frame)), dump);
}

// An answer to a read is a function code, a length byte and two bytes for each register asked for,
// so a whole one has 2 + 2 * count bytes: 14 for six registers. A first byte with its high bit set
// marks the error form, which is 2 bytes long.
void TstCore::readAnswerCheck_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("exceptionCode");
    QTest::addColumn<int>("wholeLength");
    // The faults are stored as int because a column type must be known to Qt's meta-type system,
    // and int already is.
    const auto none = static_cast<int>(AnswerFault::None);
    const auto device = static_cast<int>(AnswerFault::DeviceError);
    const auto wrong = static_cast<int>(AnswerFault::WrongFunction);
    const auto incomplete = static_cast<int>(AnswerFault::Incomplete);
    // clang-format off
    QTest::newRow("whole") << 6 << QByteArray::fromHex("030c000100020003000400051234") << none << 0 << 14;
    // The length byte says 255 while two registers make 4 bytes. The expected length comes from
    // the count asked for, so the answer still counts as whole.
    QTest::newRow("byte count ignored") << 2 << QByteArray::fromHex("03ff00010002") << none << 0 << 6;
    QTest::newRow("count 0") << 0 << QByteArray::fromHex("0300") << none << 0 << 2;
    // Bytes after the expected length are no fault: one register needs 4 bytes and the fifth, ff,
    // is ignored.
    QTest::newRow("longer than asked") << 1 << QByteArray::fromHex("0302000100ff") << none << 0 << 4;
    QTest::newRow("short") << 6 << QByteArray::fromHex("030c0001") << incomplete << 0 << 14;
    QTest::newRow("one byte") << 6 << QByteArray::fromHex("03") << incomplete << 0 << 14;
    QTest::newRow("device error") << 6 << QByteArray::fromHex("8302") << device << 2 << 2;
    // In a read the error form needs both of its bytes. With the code absent the answer is
    // Incomplete and the exception code stays 0.
    QTest::newRow("device error cut") << 6 << QByteArray::fromHex("83") << incomplete << 0 << 2;
    QTest::newRow("wrong function") << 1 << QByteArray::fromHex("04020001") << wrong << 0 << 4;
    // 0x86 is the error form of function 6, not of function 3, so its code is not taken as a
    // device error. The length is still 2, since it depends on the high bit and not on which
    // function failed.
    QTest::newRow("write error to a read") << 1 << QByteArray::fromHex("8601") << wrong << 0 << 2;
    // clang-format on
}

// Checks the judgement on the answer and the length the link has to wait for from the same bytes,
// as the two must agree on where an answer ends. The local variable hides the helper called bytes
// within this function.
void TstCore::readAnswerCheck() {
    QFETCH(int, count);
    QFETCH(QByteArray, answer);
    QFETCH(int, fault);
    QFETCH(int, exceptionCode);
    QFETCH(int, wholeLength);
    const Frame bytes(answer.begin(), answer.end());
    const AnswerCheck check = checkReadAnswer(count, bytes);
    QCOMPARE(static_cast<int>(check.fault), fault);
    QCOMPARE(int(check.exceptionCode), exceptionCode);
    QCOMPARE(int(readAnswerLength(count, bytes)), wholeLength);
}

// The answer to a write repeats the first five bytes of the request: function, address, and the
// value of a 6 or the count of a 16. The rows also fix which fault is named when more than one
// applies: a difference in the bytes that did arrive is reported before a missing end.
void TstCore::writeAnswerCheck_data() {
    QTest::addColumn<QByteArray>("request"); // the frame sent, hex
    QTest::addColumn<QByteArray>("answer");  // the first arrival, hex
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("exceptionCode");
    // clang-format off
    QTest::newRow("6, whole echo") << QByteArray("0600260102") << QByteArray("0600260102") << int(AnswerFault::None) << 0;
    // The request goes on with the two values, 5 and 6, but the answer ends after the count, so
    // five bytes are a whole echo here too.
    QTest::newRow("16, whole echo") << QByteArray("100025000200050006") << QByteArray("1000250002") << int(AnswerFault::None) << 0;
    QTest::newRow("6, echo cut short") << QByteArray("0600260102") << QByteArray("0600") << int(AnswerFault::Incomplete) << 0;
    QTest::newRow("16, function code only") << QByteArray("10002500010005") << QByteArray("10") << int(AnswerFault::Incomplete) << 0;
    QTest::newRow("16, echo but for its last byte") << QByteArray("100025000200050006") << QByteArray("10002500") << int(AnswerFault::Incomplete) << 0;
    QTest::newRow("6, bytes past the echo") << QByteArray("0600260102") << QByteArray("0600260102eeee") << int(AnswerFault::None) << 0;
    QTest::newRow("6, refused by the module") << QByteArray("0600260102") << QByteArray("8602") << int(AnswerFault::DeviceError) << 2;
    QTest::newRow("16, refused by the module") << QByteArray("10002500010005") << QByteArray("9004") << int(AnswerFault::DeviceError) << 4;
    // Unlike a read, a write that gets the error byte without its code is reported as DeviceError
    // with code 0, not as Incomplete. The refusal is already certain from the first byte.
    QTest::newRow("6, error form without its code") << QByteArray("0600260102") << QByteArray("86") << int(AnswerFault::DeviceError) << 0;
    QTest::newRow("6, answered as 7") << QByteArray("0600260102") << QByteArray("0700260102") << int(AnswerFault::WrongFunction) << 0;
    QTest::newRow("16, answered as 17") << QByteArray("100025000200050006") << QByteArray("1100250002") << int(AnswerFault::WrongFunction) << 0;
    QTest::newRow("6, answered as a read") << QByteArray("0600260102") << QByteArray("03020050") << int(AnswerFault::WrongFunction) << 0;
    // 0x90 is the error form of function 16. It does not answer a function 6 write, so it is the
    // wrong function and its code 2 is not passed on.
    QTest::newRow("6, another function's error") << QByteArray("0600260102") << QByteArray("9002") << int(AnswerFault::WrongFunction) << 0;
    QTest::newRow("6, another address") << QByteArray("0600260102") << QByteArray("0600270102") << int(AnswerFault::WrongAddress) << 0;
    // The request is for register 38, or 00 26. The low byte matches and only the high byte
    // differs, so the check must look at both bytes of the address.
    QTest::newRow("6, address high byte") << QByteArray("0600260102") << QByteArray("0601260102") << int(AnswerFault::WrongAddress) << 0;
    QTest::newRow("6, another value") << QByteArray("0600260102") << QByteArray("0600260103") << int(AnswerFault::WrongValue) << 0;
    // Four bytes would normally be Incomplete, but the high byte of the value is already 02 where
    // 01 was sent, and the mismatch wins.
    QTest::newRow("6, value cut and wrong") << QByteArray("0600260102") << QByteArray("06002602") << int(AnswerFault::WrongValue) << 0;
    QTest::newRow("16, another address") << QByteArray("100025000200050006") << QByteArray("1000240002") << int(AnswerFault::WrongAddress) << 0;
    // The same two bytes that give WrongValue for a 6 give WrongCount for a 16, so the check has
    // to know which function was sent.
    QTest::newRow("16, another count") << QByteArray("100025000200050006") << QByteArray("1000250003") << int(AnswerFault::WrongCount) << 0;
    // clang-format on
}

// Takes the arguments of checkWriteAnswer out of the request bytes, so each row needs to state
// them once. The low address byte is enough because all requests in the table have a high byte of
// 0.
void TstCore::writeAnswerCheck() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(int, fault);
    QFETCH(int, exceptionCode);
    const Frame sent = frameOf(request);
    const auto function = static_cast<Function>(sent[0]);
    // The second field as the write gave it: the value of a 6, the count of a 16.
    const int second = sent[3] << 8 | sent[4];
    const Frame arrived = frameOf(answer);
    const AnswerCheck check = checkWriteAnswer(function, sent[2], second, arrived);
    QCOMPARE(int(check.fault), fault);
    QCOMPARE(int(check.exceptionCode), exceptionCode);
    // What the link collects before the check: the echo, or the error form.
    QCOMPARE(int(writeAnswerLength(arrived)), arrived[0] & 0x80 ? 2 : 5);
}

// Fills the table with 7 before each decode, so that a register written by mistake stands out. The
// checks look at the neighbours of the range as well as at the range itself.
void TstCore::decodeStaysInsideTableAndAnswer() {
    RegisterTable regs;
    regs.fill(7);
    // Six values from register 10 on fill 10 to 15, so 9 and 16 must still hold 7.
    decodeRegisters(frameOf("030c000100020003000400051234"), 10, 6, regs);
    QCOMPARE(regs[9], 7);
    const std::uint16_t expected[] = {1, 2, 3, 4, 5, 0x1234};
    QVERIFY(std::equal(std::begin(expected), std::end(expected), regs.begin() + 10));
    QCOMPARE(regs[16], 7);

    // Start 250 and count 10 would run past register 255: the table ends the decode.
    Frame big = {3, 20};
    // Builds ten values, 1 to 10, each as a high byte of 0 and a low byte. Registers 250 to 255
    // take the first six, so 255 ends up with 6 and the values 7 to 10 are dropped.
    for (int k = 0; k < 10; ++k) {
        big.push_back(0);
        big.push_back(static_cast<std::uint8_t>(k + 1));
    }
    regs.fill(7);
    decodeRegisters(big, 250, 10, regs);
    QCOMPARE(regs[249], 7);
    QCOMPARE(regs[250], 1);
    QCOMPARE(regs[255], 6);

    // A short answer decodes only the values it holds.
    regs.fill(7);
    // The length byte promises 12 bytes, but only one value has arrived. Register 10 takes it and
    // 11 keeps its 7: the decode goes by the bytes present, not by the length byte or the count.
    decodeRegisters(frameOf("030c0001"), 10, 6, regs);
    QCOMPARE(regs[10], 1);
    QCOMPARE(regs[11], 7);
    regs.fill(7);
    decodeRegisters(frameOf("0300"), 10, 0, regs);
    // A negative count decodes nothing, even though the answer holds a value. The table is not
    // refilled after the count 0 call, so the check below covers both calls.
    decodeRegisters(frameOf("03020001"), 10, -1, regs);
    QVERIFY(std::all_of(regs.begin(), regs.end(), [](auto v) { return v == 7; }));
}

// The exception code is shown with at least two digits, 2 as "02". The four mismatches share one
// message, so the user is told that the answer was wrong but not in which field.
void TstCore::answerFaultMessages() {
    QCOMPARE(QString::fromStdString(messages::answerFault({AnswerFault::DeviceError, 2})),
             "Błąd zgłoszony przez Korvel, kod wyjątku 02.");
    QCOMPARE(QString::fromStdString(messages::answerFault({AnswerFault::Incomplete})),
             "Niepełna odpowiedź z Korvel.");
    for (const AnswerFault wrong : {AnswerFault::WrongFunction, AnswerFault::WrongAddress,
                                    AnswerFault::WrongValue, AnswerFault::WrongCount})
        QCOMPARE(QString::fromStdString(messages::answerFault({wrong})),
                 "Błędna odpowiedź z Korvel.");
}

// Checks the value column that is drawn from the whole table. The texts depend on each register's
// format, and for the text registers also on the length held in register 54.
void TstCore::valueColumnFormats() {
    struct Case {
        std::uint16_t version;
        const char16_t* shown;
    };
    // The version is stored as hundredths: 1234 is 12 and 34, shown as 12.34. The part after the
    // point always has two digits, so 5 becomes 0.05 and not 0.5.
    for (const Case c : {Case{101, u"1.01"}, Case{5, u"0.05"}, Case{0, u"0.00"},
                         Case{1234, u"12.34"}, Case{65535, u"655.35"}}) {
        QCOMPARE(formatVersion(c.version), std::u16string(c.shown));
    }

    RegisterTable regs{};
    // Gives each register a non-zero value of its own. A cell that must be empty is then empty
    // because of its format or the text length, not because its register holds 0, and a cell
    // filled from the wrong register shows the wrong number.
    for (int reg = 0; reg < kRegisterCount; ++reg)
        regs[reg] = static_cast<std::uint16_t>(1000 + reg);
    regs[0] = 65535;
    regs[kTextLengthRegister] = 3;
    regs[55] = u'a';
    regs[56] = u'b';
    regs[57] = u'c';
    regs[58] = 0;
    const ValueColumn cells = valueColumn(regs);
    QCOMPARE(cells[0], u"65535");
    QCOMPARE(cells[22], u"1022");
    QCOMPARE(cells[23], u"10.23");
    QCOMPARE(cells[39], u"1039");
    // These registers hold 1040 to 1049, yet nothing is drawn for them, since their format is
    // None. Register 39 just before them has the same kind but does show its number.
    for (int reg = 40; reg <= 49; ++reg)
        QVERIFY(cells[reg].empty());
    QCOMPARE(cells[50], u"1050");
    QCOMPARE(cells[54], u"3");
    QCOMPARE(cells[55], u"a");
    QCOMPARE(cells[57], u"c");
    // With length 3 the column draws length + 1 characters, registers 55 to 58. The last is the
    // terminating 0, which appears as a string of one NUL character and is not the same as an
    // empty cell. From 59 on the cells are empty.
    QCOMPARE(cells[58], std::u16string(1, u'\0'));
    QVERIFY(cells[59].empty());
    QVERIFY(cells[154].empty());

    // The same rule at its lower end: length 0 still draws one character, register 55, and leaves
    // 56 empty.
    regs[kTextLengthRegister] = 0;
    const ValueColumn empty = valueColumn(regs);
    QCOMPARE(empty[55], u"a");
    QVERIFY(empty[56].empty());
}

// A length above 100 comes from the table unchecked, so drawing has to cope with 300 without
// running past register 154, and show the 300 as it is. Only clampTextLength changes the register,
// and a length of 100 or less is left alone.
void TstCore::textLengthClamp() {
    RegisterTable regs{};
    regs[kTextLengthRegister] = 300;
    for (int reg = 55; reg < kRegisterCount; ++reg)
        regs[reg] = u'x';
    // Drawing never writes the table; the clamp is the redraw's separate step.
    const RegisterTable before = regs;
    const ValueColumn cells = valueColumn(regs);
    QCOMPARE(regs, before);
    QCOMPARE(cells[54], u"300");
    QCOMPARE(cells[154], u"x");
    clampTextLength(regs);
    QCOMPARE(regs[kTextLengthRegister], 100);
    QCOMPARE(valueColumn(regs)[54], u"100");
    regs[kTextLengthRegister] = 99;
    clampTextLength(regs);
    QCOMPARE(regs[kTextLengthRegister], 99);
}

// The rows of the grid count from 1 while registers count from 0: row 24 is the version in
// register 23 and row 56 the first character in register 55. An edit can have three results, a new
// register value, a new cell text and a refusal, and the table says which of them must be absent.
void TstCore::cellEdits_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("value");    // -1: register unchanged
    QTest::addColumn<QString>("cell"); // "-": cell not rewritten
    QTest::addColumn<bool>("refused");
    // clang-format off
    QTest::newRow("digits") << 2 << "12" << 12 << "-" << false;
    QTest::newRow("leading zeros") << 2 << "007" << 7 << "-" << false;
    // Text that is no number is not refused. The register becomes 0 and the cell is rewritten to
    // "0", so grid and table agree again.
    QTest::newRow("letter") << 2 << "12a" << 0 << "0" << false;
    QTest::newRow("minus") << 2 << "-5" << 0 << "0" << false;
    QTest::newRow("blank") << 2 << "1 2" << 0 << "0" << false;
    // An emptied cell also sets the register to 0, but the cell is left empty.
    QTest::newRow("empty") << 2 << "" << 0 << "-" << false;
    QTest::newRow("largest") << 2 << "65535" << 65535 << "-" << false;
    // A number above 65535 is the one case that is refused: the register keeps its old value and
    // the cell is not rewritten here.
    QTest::newRow("too large") << 2 << "70000" << -1 << "-" << true;
    // The number does not fit 32 bits, so it must be recognised as too large while it is read. If
    // it wrapped round, it could land inside the range and be stored.
    QTest::newRow("past 32 bits") << 2 << "99999999999" << -1 << "-" << true;
    QTest::newRow("point in a plain row") << 2 << "1.01" << 0 << "0" << false;
    QTest::newRow("empty row takes digits") << 45 << "9" << 9 << "-" << false;
    QTest::newRow("version as shown") << 24 << "1.01" << 101 << "-" << false;
    // An edit may be seen half typed. "1." already counts as 1.00 and the cell is left as it
    // stands; rewriting it would take the point away before the decimals can follow.
    QTest::newRow("version being typed") << 24 << "1." << 100 << "-" << false;
    // One decimal means tenths, so 1.5 is 150 and not 105.
    QTest::newRow("version one decimal") << 24 << "1.5" << 150 << "-" << false;
    QTest::newRow("version largest") << 24 << "655.35" << 65535 << "-" << false;
    QTest::newRow("version too large") << 24 << "655.36" << -1 << "-" << true;
    // Without a point the digits are the stored value itself: 101 is version 1.01, not 101.00.
    QTest::newRow("version raw") << 24 << "101" << 101 << "-" << false;
    QTest::newRow("version three decimals") << 24 << "1.011" << 0 << "0" << false;
    QTest::newRow("version no major") << 24 << ".5" << 0 << "0" << false;
    QTest::newRow("character") << 56 << "A" << int('A') << "A" << false;
    // A character cell holds one character, so of several the last one is kept and the cell is cut
    // back to it.
    QTest::newRow("last typed wins") << 56 << "AB" << int('B') << "B" << false;
    QTest::newRow("whole code unit") << 56 << "ą" << 0x0105 << "ą" << false;
    QTest::newRow("ł") << 155 << "ł" << 0x0142 << "ł" << false;
    // Here the empty text means that the cell is rewritten as empty, while the register keeps its
    // character. In a number row the same input sets the register to 0.
    QTest::newRow("deleted character") << 56 << "" << -1 << "" << false;
    QTest::newRow("digits in a character row") << 60 << "12" << int('2') << "2" << false;
    // clang-format on
}

// Turns the two markers of the table back into absent values: -1 means that the edit gives no
// register value, and "-" that it gives no cell text. An empty cell text is a real result and must
// not be confused with "-".
void TstCore::cellEdits() {
    QFETCH(int, row);
    QFETCH(QString, typed);
    QFETCH(int, value);
    QFETCH(QString, cell);
    QFETCH(bool, refused);
    const CellEdit edit = editCell(row, typed.toStdU16String());
    QCOMPARE(edit.outOfRange, refused);
    QCOMPARE(edit.value.has_value(), value >= 0);
    if (value >= 0)
        QCOMPARE(int(*edit.value), value);
    QCOMPARE(edit.cellText.has_value(), cell != "-");
    if (edit.cellText)
        QCOMPARE(QString::fromStdU16String(*edit.cellText), cell);
}

// A whole value in its row's format, as a command line gives it.
void TstCore::registerValues_data() {
    // Here the first column is the register number itself, one less than the grid row used for the
    // cell edits. Text that cannot be read is refused with a reason and never turned into 0, as an
    // edit in the grid would do.
    QTest::addColumn<int>("reg");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value"); // -1: refused
    QTest::addColumn<int>("refusal");
    using Refusal = ValueReading::Refusal;
    const int none = int(Refusal::None);
    const int unreadable = int(Refusal::Unreadable);
    const int outOfRange = int(Refusal::OutOfRange);
    // clang-format off
    QTest::newRow("decimal") << 37 << "80" << 80 << none;
    // A leading zero does not switch to octal, so 010 is ten.
    QTest::newRow("leading zeros decimal") << 37 << "010" << 10 << none;
    QTest::newRow("hex") << 37 << "0x1F" << 31 << none;
    QTest::newRow("hex, capital X") << 37 << "0XfF" << 255 << none;
    QTest::newRow("largest") << 37 << "0xFFFF" << 65535 << none;
    QTest::newRow("past 65535") << 37 << "65536" << -1 << outOfRange;
    QTest::newRow("hex past 65535") << 37 << "0x10000" << -1 << outOfRange;
    QTest::newRow("very long") << 37 << "99999999999999999999999" << -1 << outOfRange;
    QTest::newRow("empty") << 37 << "" << -1 << unreadable;
    QTest::newRow("bare 0x") << 37 << "0x" << -1 << unreadable;
    QTest::newRow("signed") << 37 << "-1" << -1 << unreadable;
    QTest::newRow("blank") << 37 << " 1" << -1 << unreadable;
    QTest::newRow("octal is not a form") << 37 << "0o17" << -1 << unreadable;
    QTest::newRow("version form elsewhere") << 37 << "1.01" << -1 << unreadable;
    QTest::newRow("version") << 23 << "1.01" << 101 << none;
    QTest::newRow("version one decimal") << 23 << "1.5" << 150 << none;
    QTest::newRow("version point only") << 23 << "2." << 200 << none;
    QTest::newRow("version raw") << 23 << "101" << 101 << none;
    QTest::newRow("version largest") << 23 << "655.35" << 65535 << none;
    QTest::newRow("version too large") << 23 << "655.36" << -1 << outOfRange;
    // The major part times 100 is 7000000000, which no longer fits 32 bits. It has to be refused
    // as out of range and not wrapped round.
    QTest::newRow("version huge major") << 23 << "70000000.1" << -1 << outOfRange;
    QTest::newRow("version three decimals") << 23 << "1.011" << -1 << unreadable;
    QTest::newRow("version no major") << 23 << ".5" << -1 << unreadable;
    QTest::newRow("character") << 55 << "ż" << 0x17C << none;
    // In a character row a single digit is taken as the character, so "7" stores 55. Two or more
    // digits are read as a number: "65" stores 65, the code of A. To store the number 7 there, the
    // hex form 0x7 avoids the doubt.
    QTest::newRow("one digit is a character") << 55 << "7" << int('7') << none;
    QTest::newRow("two digits are a number") << 55 << "65" << 65 << none;
    QTest::newRow("character as hex") << 55 << "0x17C" << 0x17C << none;
    QTest::newRow("two characters") << 55 << "ab" << -1 << unreadable;
    // This character lies above U+FFFF and takes two UTF-16 units, while a register holds one. It
    // gets a refusal of its own, unlike two separate characters, which are merely unreadable.
    QTest::newRow("outside 16 bits") << 55 << "\U0001F600" << -1 << int(Refusal::NeedsTwoUnits);
    // Register 200 has no meaning in the map but still takes a number, so this function does not
    // check that a register is mapped.
    QTest::newRow("no row") << 200 << "0x7" << 7 << none;
    // clang-format on
}

// An absent value is compared as -1, which no register can hold, so a refused text cannot pass for
// a stored number.
void TstCore::registerValues() {
    QFETCH(int, reg);
    QFETCH(QString, text);
    QFETCH(int, value);
    QFETCH(int, refusal);
    const ValueReading reading = readRegisterValue(reg, text.toStdU16String());
    QCOMPARE(int(reading.refusal), refusal);
    QCOMPARE(reading.value ? int(*reading.value) : -1, value);
}

void TstCore::storeText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("frame");
    // clang-format off
    QTest::newRow("AB") << "AB" << QByteArray::fromHex("1000360003000200410042");
    QTest::newRow("ł") << "ł" << QByteArray::fromHex("10003600020001 0142");
    // An empty text is still a write of one register, the length 0.
    QTest::newRow("empty") << "" << QByteArray::fromHex("10003600010000");
    // clang-format on
}

// Filling with 0xFFFF first shows how far the function writes. For "AB" it sets 54 to 57: the
// length, two characters and a closing 0. The returned range covers only 54 to 56, so the closing
// 0 is put in the table but is not part of the frame.
void TstCore::storeText() {
    QFETCH(QString, text);
    QFETCH(QByteArray, frame);
    RegisterTable regs;
    regs.fill(0xFFFF);
    const RegisterRange range = korvel::storeText(text.toStdU16String(), regs);
    QCOMPARE(range.start, kTextLengthRegister);
    QCOMPARE(range.count, text.size() + 1);
    QCOMPARE(regs[kTextLengthRegister], text.size());
    QCOMPARE(regs[55 + text.size()], 0);
    QCOMPARE(regs[56 + text.size()], 0xFFFF);
    QCOMPARE(
        bytes(writeRegistersFrame(range.start, std::span(regs).subspan(range.start, range.count)))
            .toHex(' '),
        frame.toHex(' '));

    // Ninety-nine characters are the longest text that leaves room for the closing 0, which then
    // falls on register 154, the last text register. With the length that makes 100 registers, and
    // the frame has 5 + 2 * 100 = 205 bytes.
    const QString longest(99, QChar(u'z'));
    const RegisterRange most = korvel::storeText(longest.toStdU16String(), regs);
    const Frame sent =
        writeRegistersFrame(most.start, std::span(regs).subspan(most.start, most.count));
    QCOMPARE(int(sent.size()), 205);
    QCOMPARE(int(sent[4]), 100);
    QCOMPARE(regs[154], 0);
}

void TstCore::textFromRegisters() {
    RegisterTable regs{};
    regs[kTextLengthRegister] = 2;
    regs[55] = u'a';
    regs[56] = u'b';
    regs[57] = u'c';
    // Register 57 is not 0, as when the module held a longer text before: still two characters.
    QCOMPARE(korvel::textFromRegisters(regs), u"ab");
    // A 0 ends the text before the length does: the length is still 2, but only "a" comes back.
    // The shorter of the two limits counts.
    regs[56] = 0;
    QCOMPARE(korvel::textFromRegisters(regs), u"a");
    // All 100 text registers are in use and none holds a 0, so the length alone has to stop the
    // reading after register 154.
    regs.fill(u'q');
    regs[kTextLengthRegister] = 100;
    QCOMPARE(korvel::textFromRegisters(regs).size(), 100u);
    regs[kTextLengthRegister] = 0;
    QCOMPARE(korvel::textFromRegisters(regs), u"");
}

// Three outcomes are kept apart: empty or blank text gives 0 whatever the minimum is, text that is
// no number gives the minimum, and a number is returned as it stands without being forced into
// bounds.
void TstCore::spinBoxValue_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("value");
    // clang-format off
    QTest::newRow("number") << "502" << 1 << 502;
    QTest::newRow("blanks") << "  42 " << 1 << 42;
    // The result 0 lies below the minimum 1, so a caller cannot take the returned value to be
    // within its bounds.
    QTest::newRow("empty") << "" << 1 << 0;
    QTest::newRow("only blanks") << "   " << 1 << 0;
    // A sign alone is not empty text, so it falls back to the minimum, here 1. The next row has
    // minimum 0 and therefore gives 0.
    QTest::newRow("minus") << "-" << 1 << 1;
    QTest::newRow("plus") << "+" << 0 << 0;
    QTest::newRow("signed") << "-12" << 1 << -12;
    QTest::newRow("plus sign") << "+12" << 1 << 12;
    QTest::newRow("two signs") << "+-1" << 1 << 1;
    QTest::newRow("sign inside") << "1-2" << 0 << 0;
    QTest::newRow("above the bounds") << "300" << 0 << 300;
    QTest::newRow("too big for int") << "99999999999" << 1 << 1;
    // clang-format on
}

void TstCore::spinBoxValue() {
    QFETCH(QString, text);
    QFETCH(int, minimum);
    QFETCH(int, value);
    QCOMPARE(korvel::spinBoxValue(text.toStdString(), minimum), value);
}

// A range needs a start from 0 to 255, a count from 0 to 255 and an end inside the table: 250 with
// 6 ends exactly at 256, while 7 is one too many.
void TstCore::ranges() {
    QVERIFY(isValidRange(0, 0));
    QVERIFY(isValidRange(0, 255));
    QVERIFY(isValidRange(250, 6));
    QVERIFY(isValidRange(255, 1));
    QVERIFY(!isValidRange(250, 7));
    QVERIFY(!isValidRange(-1, 1));
    // The sum alone would allow this, as 0 + 256 is the table size. The count has a limit of 255
    // of its own, so the whole table cannot be covered by one range.
    QVERIFY(!isValidRange(0, 256));
    QVERIFY(!isValidRange(256, 0));
    QVERIFY(!isValidRange(0, -1));
    QVERIFY(isValidPort(1) && isValidPort(65535));
    QVERIFY(!isValidPort(0) && !isValidPort(65536) && !isValidPort(70000) && !isValidPort(-1));
}

// The title is the file name without its folder, cut at its first full stop. The first letter
// stays as it is and the rest become small, so KORVEL gives Korvel while korvel stays korvel.
void TstCore::applicationTitle_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    // clang-format off
    QTest::newRow("plain") << "/usr/bin/korvel" << "korvel";
    QTest::newRow("upper case") << "/opt/KORVEL" << "Korvel";
    QTest::newRow("cut at the first full stop") << "/opt/KorVel.bin.old" << "Korvel";
    // The folder must be removed before the cut. In the other order the full stop in a.b would end
    // the text there and the name would be lost.
    QTest::newRow("folder with a full stop") << "/a.b/ToOl" << "Tool";
    // A backslash separates folders as well, whichever platform the test runs on.
    QTest::newRow("windows path") << "C:\\Tools\\KORVEL.EXE" << "Korvel";
    // clang-format on
}

void TstCore::applicationTitle() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(QString::fromStdString(korvel::applicationTitle(path.toStdString())), title);
}

// A full stop is added after a letter or a slash. A message that already ends in a full stop, a
// blank or a dash is left as it is, and an empty one stays empty, which also means that its last
// character must not be looked at.
void TstCore::fullStop_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    // clang-format off
    QTest::newRow("letter") << "Connection reset by peer" << "Connection reset by peer.";
    QTest::newRow("full stop") << "Done." << "Done.";
    QTest::newRow("blank") << "x " << "x ";
    QTest::newRow("dash") << "a-" << "a-";
    QTest::newRow("slash") << "a/" << "a/.";
    QTest::newRow("Polish letter") << "błąd" << "błąd.";
    QTest::newRow("empty") << "" << "";
    // clang-format on
}

void TstCore::fullStop() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(withFullStop(message.toStdString())), shown);
}

// Sorts what the user types into an address, a host name or neither. Text that looks like a number
// in some other notation must end up as neither, because as a name it would be looked up and could
// lead to a different host than the one meant.
void TstCore::dottedQuads_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address"); // the one spelling; empty: no dotted quad
    QTest::addColumn<bool>("name");       // a host name, the only text ever looked up
    // clang-format off
    QTest::newRow("plain") << "127.0.0.1" << "127.0.0.1" << false;
    QTest::newRow("bounds") << "0.0.0.0" << "0.0.0.0" << false;
    QTest::newRow("top") << "255.255.255.255" << "255.255.255.255" << false;
    // Some address parsers read 010 as octal 8. Here the octet is ten, and writing the address
    // back without the zeros removes the doubt for whatever reads it next.
    QTest::newRow("leading zeros decimal") << "127.0.0.010" << "127.0.0.10" << false;
    QTest::newRow("three digits each") << "127.000.001.001" << "127.0.1.1" << false;
    QTest::newRow("octet past 255") << "127.0.3.256" << "" << false;
    // An octet has one to three digits. The value 1 would be in range, but the fourth digit is
    // refused.
    QTest::newRow("four digits") << "127.0.0.0001" << "" << false;
    QTest::newRow("three parts") << "127.0.1" << "" << false;
    QTest::newRow("one number") << "2130706433" << "" << false;
    QTest::newRow("five parts") << "127.0.0.1.1" << "" << false;
    QTest::newRow("trailing dot") << "127.0.0.1." << "" << false;
    QTest::newRow("empty octet") << "127..0.1" << "" << false;
    QTest::newRow("dots only") << "..." << "" << false;
    QTest::newRow("hex octet") << "0x7f.0.0.1" << "" << false;
    QTest::newRow("hex last") << "127.0.0.0x1" << "" << false;
    QTest::newRow("hex alone") << "0x7F000001" << "" << false;
    // The last label, 1x, starts with a digit, and this keeps the text from counting as a host
    // name. The same rule stops 0x7F000001 and hall.0xfg, while 10.hall passes because only its
    // first label starts with one.
    QTest::newRow("letter after an address") << "127.0.0.1x" << "" << false;
    QTest::newRow("dash after an address") << "127.0.0.1-" << "" << false;
    QTest::newRow("signed") << "127.0.0.+1" << "" << false;
    QTest::newRow("blank") << " 127.0.0.1" << "" << false;
    QTest::newRow("empty") << "" << "" << false;
    QTest::newRow("name") << "localhost" << "" << true;
    // One trailing dot is accepted in a name but not after an address, as 127.0.0.1. is refused
    // both ways.
    QTest::newRow("name, trailing dot") << "korvel.hall." << "" << true;
    QTest::newRow("name with digits") << "korvel-7.hall2" << "" << true;
    QTest::newRow("name starting with a number") << "10.hall" << "" << true;
    QTest::newRow("last label starts with a digit") << "hall.0xfg" << "" << false;
    QTest::newRow("underscore") << "korvel_7.hall" << "" << false;
    QTest::newRow("label starts with a dash") << "-korvel.hall" << "" << false;
    QTest::newRow("label ends with a dash") << "korvel-.hall" << "" << false;
    QTest::newRow("empty label") << "korvel..hall" << "" << false;
    QTest::newRow("63 in a label") << QString(63, 'k') + ".hall" << "" << true;
    QTest::newRow("64 in a label") << QString(64, 'k') + ".hall" << "" << false;
    // Four labels of 61 letters with their dots make 248 characters, and the last five bring it to
    // 253, the longest name accepted. Every label is well under 63, so only the total decides here
    // and in the next row.
    QTest::newRow("253 in all") << (QString(61, 'k') + '.').repeated(4) + QString(5, 'h') << "" << true;
    QTest::newRow("254 in all") << (QString(61, 'k') + '.').repeated(4) + QString(6, 'h') << "" << false;
    QTest::newRow("Polish letter") << "zakład.hall" << "" << false;
    // clang-format on
}

void TstCore::dottedQuads() {
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(bool, name);
    const std::string given = text.toStdString();
    const auto parsed = parseDottedQuad(given);
    // No parsed address is compared as an empty string, which matches the empty column in the
    // table.
    QCOMPARE(parsed ? QString::fromStdString(dottedQuad(*parsed)) : QString(), address);
    QCOMPARE(isHostName(given), name);
    if (parsed)
        QCOMPARE(isLoopback(*parsed), text.startsWith("127."));
    // readHost takes exactly the addresses and the names, an address in its one spelling.
    const auto host = readHost(given);
    QCOMPARE(host.has_value(), parsed.has_value() || name);
    if (host)
        QCOMPARE(QString::fromStdString(*host), parsed ? address : text);
}

// Only digits are accepted: no blank, sign, prefix or point. The limit of nine significant digits
// keeps each result below 1000000000, which fits a 32-bit integer, so the reading cannot overflow.
void TstCore::decimals_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("value"); // -1: refused
    // clang-format off
    QTest::newRow("plain") << "5020" << qint64(5020);
    QTest::newRow("zero") << "0" << qint64(0);
    QTest::newRow("leading zeros mean nothing") << "0502" << qint64(502);
    // The text has twelve digits, but the three leading zeros are not counted towards the nine.
    QTest::newRow("nine significant digits") << "000999999999" << qint64(999999999);
    QTest::newRow("ten significant digits") << "1000000000" << qint64(-1);
    QTest::newRow("leading blank") << " 5020" << qint64(-1);
    QTest::newRow("trailing blank") << "5020 " << qint64(-1);
    QTest::newRow("plus sign") << "+5020" << qint64(-1);
    QTest::newRow("minus sign") << "-1" << qint64(-1);
    QTest::newRow("hex") << "0x10" << qint64(-1);
    QTest::newRow("fraction") << "5.0" << qint64(-1);
    QTest::newRow("empty") << "" << qint64(-1);
    // clang-format on
}

void TstCore::decimals() {
    QFETCH(QString, text);
    QFETCH(qint64, value);
    const auto read = decimal(text.toStdString());
    QCOMPARE(read ? qint64(*read) : qint64(-1), value);
}

// Checks that a refused port gives an error which names the text between single quotes, and that
// the kind tells a number outside the bounds from text that is no number at all.
void TstCore::ports() {
    QCOMPARE(*readPort("1"), 1);
    QCOMPARE(*readPort("65535"), 65535);
    QCOMPARE(*readPort("0502"), 502);
    for (const char* bad : {"0", "65536", "+502", " 502", "502x", ""}) {
        const auto port = readPort(bad);
        QVERIFY2(!port, bad);
        QVERIFY2(port.error().text.find(std::string("'") + bad + "'") != std::string::npos, bad);
    }
    QCOMPARE(readPort("65536").error().kind, FailKind::OutOfRange);
    QCOMPARE(readPort("+502").error().kind, FailKind::Malformed);
    // The bounds are inclusive and are repeated in the message, so 601 is the first number above
    // the range and the text names both 0 and 600.
    const auto bounded = decimalIn("601", 0, 600);
    QVERIFY(!bounded);
    QCOMPARE(bounded.error().kind, FailKind::OutOfRange);
    QCOMPARE(bounded.error().text, std::string("'601' is not a whole number from 0 to 600"));
}

void TstCore::shownInput_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("shown");
    // clang-format off
    QTest::newRow("plain") << QByteArray("127.0.1.1") << 200 << QByteArray("'127.0.1.1'");
    QTest::newRow("Polish and an emoji kept") << QByteArray("Łódź \xF0\x9F\x98\x80") << 200 << QByteArray("'Łódź \xF0\x9F\x98\x80'");
    QTest::newRow("terminal escape") << QByteArray("1\x1b[2J") << 200 << QByteArray("'1\\x1b[2J'");
    // The length 8 has to be given, since a plain C string would end at the NUL and the row would
    // test only the first letter.
    QTest::newRow("NUL, tab, newline, DEL") << QByteArray("a\0b\tc\nd\x7f", 8) << 200 << QByteArray("'a\\x00b\\x09c\\x0ad\\x7f'");
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
    // Written together it would be a single escape \xffb.
    QTest::newRow("invalid byte") << QByteArray("a\xff" "b") << 200 << QByteArray("'a\\xffb'");
    QTest::newRow("sequence cut short") << QByteArray("\xC5") << 200 << QByteArray("'\\xc5'");
    // These two bytes would decode to a slash in a longer form than UTF-8 allows. Each byte is
    // escaped on its own, so the slash never appears.
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << 200 << QByteArray("'\\xc0\\xaf'");
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << 200 << QByteArray("'\\xed\\xa0\\x80'");
    // The two bytes are valid UTF-8 for U+009B, so the code is shown and not the bytes. It is a
    // control character although it lies above the ASCII range.
    QTest::newRow("C1 control") << QByteArray("\xC2\x9B" "2J") << 200 << QByteArray("'\\u{009b}2J'");
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBFhall") << 200 << QByteArray("'\\u{feff}hall'");
    QTest::newRow("right-to-left override") << QByteArray("abc\xE2\x80\xAEtxt.exe") << 200 << QByteArray("'abc\\u{202e}txt.exe'");
    QTest::newRow("zero-width space") << QByteArray("a\xE2\x80\x8B" "b") << 200 << QByteArray("'a\\u{200b}b'");
    QTest::newRow("cut after the limit") << QByteArray("abcdef") << 3 << QByteArray("'abc...'");
    // The limit counts characters, not bytes: the four letters take eight bytes, and three of them
    // are kept whole. A limit in bytes would cut the second letter in half.
    QTest::newRow("a character is one however long") << QByteArray("ąęść") << 3 << QByteArray("'ąęś...'");
    // The dots appear only when something was left out, so text of exactly the limit is shown
    // without them.
    QTest::newRow("exactly the limit") << QByteArray("abc") << 3 << QByteArray("'abc'");
    // clang-format on
}

void TstCore::shownInput() {
    QFETCH(QByteArray, input);
    QFETCH(int, limit);
    QFETCH(QByteArray, shown);
    // The view is built with an explicit size so that a NUL in the input does not end it early.
    const std::string result =
        quote(std::string_view(input.constData(), std::size_t(input.size())), std::size_t(limit));
    QCOMPARE(QByteArray::fromStdString(result), shown);
}

// Supplies main with a QCoreApplication and no GUI, so the tests run without a display. The
// include after it is needed because the class with Q_OBJECT is defined in this source file: its
// moc output must be compiled after the class is known.
QTEST_GUILESS_MAIN(TstCore)
#include "tst_core.moc"
