// korvelctl run as a process with host lists the system would read in its own ways: the address
// each text names, and the texts refused before anything is sent.
#include "process_run.h"
#include "simulator.h"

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

QTEST_GUILESS_MAIN(TstHostsCli)
#include "tst_hosts_cli.moc"
