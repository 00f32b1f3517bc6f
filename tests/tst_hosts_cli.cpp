// Texts the system would read as addresses in its own ways: korvelctl, run as a process, reads
// each as the address it names or refuses it before anything is sent; the link beneath the
// window never takes one for the module's address.
#include "process_run.h"
#include "session.h"
#include "simulator.h"
#include "support.h"

#include <QProcess>
#include <QtTest>

using namespace korvel;

namespace {

test::Run korvelctl(const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(test::environmentWithoutHost());
    process.start(KORVELCTL, arguments);
    return test::finish(process);
}

} // namespace

class TstHostsCli : public QObject {
    Q_OBJECT
private slots:
    void leadingZerosAreDecimal();
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void linkNeverReadsThem_data();
    void linkNeverReadsThem();
};

void TstHostsCli::leadingZerosAreDecimal() {
    // Read as octal, 127.0.0.010 would be 127.0.0.8, where nothing listens.
    sim::Simulator module;
    QVERIFY(module.start("127.0.0.10", 0));
    module.module(0).setRegister(37, 80);
    const test::Run run = korvelctl(
        {"-H", "127.0.0.010", "-p", QString::number(module.port()), "-o", "csv", "read", "37"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains("37,Jasność,80,80"), run.out.constData());
    QCOMPARE(module.connections(), 1);
}

void TstHostsCli::refusedBeforeAnythingIsSent_data() {
    QTest::addColumn<QString>("hosts");
    QTest::addColumn<QString>("message");
    // clang-format off
    QTest::newRow("host bits set") << "127.0.6.0/22" << "the block '127.0.6.0/22' has host bits set: the /22 holding 127.0.6.0 is 127.0.4.0/22";
    QTest::newRow("octet past 255") << "127.0.6.256" << "not an IPv4 address of four decimal numbers 0..255: '127.0.6.256'";
    QTest::newRow("hex form") << "0x7f.0.6.1" << "not an IPv4 address";
    QTest::newRow("short form") << "127.0.1537" << "not an IPv4 address";
    QTest::newRow("in a list") << "127.0.6.2,127.0.6.1." << "not an IPv4 address";
    // Taken for names, these went to the resolver; they are mistyped addresses.
    QTest::newRow("letter after") << "127.0.6.1x" << "not an IPv4 address of four decimal numbers 0..255: '127.0.6.1x'";
    QTest::newRow("dash after") << "127.0.6.1-" << "not an IPv4 address of four decimal numbers 0..255: '127.0.6.1-'";
    // IPv6 forms, said for what they are rather than as a bad port or host.
    QTest::newRow("IPv6 loopback") << "::1" << "an IPv6 address; the module speaks IPv4 only: '::1'";
    QTest::newRow("IPv6 in brackets") << "[::1]" << "an IPv6 address; the module speaks IPv4 only: '[::1]'";
    QTest::newRow("IPv6 with a port") << "127.0.6.1,[::ffff:127.0.6.1]:502" << "IPv4 only: '[::ffff:127.0.6.1]:502'";
    // Pasted from a document: what a terminal would hide or act on is shown for what it is.
    QTest::newRow("byte-order mark") << QString::fromUtf8("127.0.6.2,\xEF\xBB\xBF" "127.0.6.1") << "not a host name or IPv4 address: '\\u{feff}127.0.6.1'";
    QTest::newRow("right-to-left override") << QString::fromUtf8("hall\xE2\x80\xAE" "1") << "not a host name or IPv4 address: 'hall\\u{202e}1'";
    QTest::newRow("terminal escape") << QString::fromUtf8("127.0.6.1\x1b[2J") << "'127.0.6.1\\x1b[2J'";
    // clang-format on
}

// Each text is one the system would take for an address of the module listening on 127.0.6.1
// (or a block holding it); none of them may reach it.
void TstHostsCli::refusedBeforeAnythingIsSent() {
    QFETCH(QString, hosts);
    QFETCH(QString, message);
    sim::Simulator module;
    QVERIFY(module.start("127.0.6.1", 0));
    const test::Run run =
        korvelctl({"-H", hosts, "-p", QString::number(module.port()), "read", "0", "1"});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    QCOMPARE(module.connections(), 0);
}

void TstHostsCli::linkNeverReadsThem_data() {
    QTest::addColumn<QString>("host");
    // clang-format off
    QTest::newRow("short form") << "127.1";
    QTest::newRow("hex") << "0x7f.0.0.1";
    QTest::newRow("octal") << "0177.0.0.1";
    QTest::newRow("one number") << "2130706433";
    QTest::newRow("trailing dot") << "127.0.0.1.";
    // clang-format on
}

// Each text is 127.0.0.1 to the system's reader, where the module listens; the window's IP box
// hands any text to the session, which refuses it before any lookup.
void TstHostsCli::linkNeverReadsThem() {
    QFETCH(QString, host);
    sim::Simulator module;
    QVERIFY(module.start("127.0.0.1", 0));
    const client::Outcome outcome = client::run(
        client::readRange(0, 1), {host.toStdString(), module.port()}, test::kShortLimits);
    QCOMPARE(outcome.kind, client::OutcomeKind::NoConnection);
    QCOMPARE(outcome.detail, client::Detail::BadAddress);
    QCOMPARE(module.connections(), 0);
}

QTEST_GUILESS_MAIN(TstHostsCli)
#include "tst_hosts_cli.moc"
