// The simulator itself: connections served side by side, its bounded record, fleets on
// loopback with a reproducible faulty share, and korvel-sim's refusal of bad options.
#include "protocol.h"
#include "session.h"
#include "simulator.h"
#include "support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvel;
using client::OutcomeKind;
using sim::Fault;

namespace {

constexpr client::Limits kShort = test::kShortLimits;

// A raw client on loopback that sends what it is given and then holds its connection.
class IdleClient {
public:
    IdleClient(int port, std::vector<std::uint8_t> say = {}) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::send(fd_, say.data(), say.size(), MSG_NOSIGNAL) == ssize_t(say.size());
    }
    ~IdleClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Still open from the simulator's side: nothing to read, and no close either.
    bool heldOpen() const {
        std::uint8_t byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

private:
    int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected_ = false;
};

client::Outcome read(const std::string& host, int port, int start = 0, int count = 1) {
    return client::run(client::readRange(start, count), {host, port}, kShort);
}

client::Outcome write(const std::string& host, int port, int address, std::uint16_t value) {
    return client::run(client::writeOne(address, value), {host, port}, kShort);
}

struct Process {
    QProcess process;
    QString out;

    // Starts korvel-sim and waits for the line that says it listens.
    bool start(const QStringList& arguments) {
        process.start(KORVEL_SIM, arguments);
        if (!process.waitForStarted())
            return false;
        while (!out.contains("listening") || !out.endsWith('\n')) {
            if (!process.waitForReadyRead(5000))
                return false;
            out += process.readAllStandardOutput();
        }
        // A fleet with a fault names the faulty modules on the next line.
        if (arguments.contains("--fault")) {
            while (!out.contains("seed") || !out.endsWith('\n')) {
                if (!process.waitForReadyRead(5000))
                    return false;
                out += process.readAllStandardOutput();
            }
        }
        return true;
    }
    int port() const {
        const auto match = QRegularExpression("port (\\d+)|:(\\d+) ").match(out);
        return match.captured(1).isEmpty() ? match.captured(2).toInt() : match.captured(1).toInt();
    }
    ~Process() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(5000);
        }
    }
};

} // namespace

class TstSim : public QObject {
    Q_OBJECT
private slots:
    void idleClientsHoldUpNoOne();
    void recordIsBounded();
    void fleetModulesAreSeparate();
    void faultShareIsReproducible();
    void fleetProcessWithFaultyShare();
    void badOptionsRefused_data();
    void badOptionsRefused();
    void leadingZerosAreDecimal();
    void version();
    void fewDescriptors_data();
    void fewDescriptors();
    void unreadOutputHoldsUpNoOne();
};

void TstSim::idleClientsHoldUpNoOne() {
    sim::Simulator simulator;
    QVERIFY(simulator.start("127.0.0.1", 0));
    // One says nothing; one sends half a length prefix and stops, as a slow trickle would.
    IdleClient silent(simulator.port());
    IdleClient trickle(simulator.port(), {0, 0});
    QVERIFY(silent.connected() && trickle.connected());
    QCOMPARE(read("127.0.0.1", simulator.port()).kind, OutcomeKind::Ok);
    // Served while both idle clients still held their connections, not after they were dropped.
    QVERIFY(silent.heldOpen());
    QVERIFY(trickle.heldOpen());
}

void TstSim::recordIsBounded() {
    sim::Simulator simulator;
    QVERIFY(simulator.start("127.0.0.1", 0));
    const int total = int(sim::kRecordLimit) + 36;
    for (int i = 0; i < total; ++i) {
        QCOMPARE(write("127.0.0.1", simulator.port(), 1, std::uint16_t(i)).kind, OutcomeKind::Ok);
    }
    const auto requests = simulator.received();
    QCOMPARE(requests.size(), sim::kRecordLimit);
    // The most recent ones, oldest first; the count still covers every connection.
    QCOMPARE(test::hex(requests.front()), QByteArray("00 00 00 05 06 00 01 00 24"));
    QCOMPARE(test::hex(requests.back()), QByteArray("00 00 00 05 06 00 01 00 63"));
    QCOMPARE(simulator.connections(), total);
}

void TstSim::fleetModulesAreSeparate() {
    sim::Simulator fleet;
    QVERIFY(fleet.start(*sim::parseHosts("127.0.1.1-127.0.1.3"), 0));
    QCOMPARE(fleet.size(), 3u);
    QCOMPARE(fleet.module(2).host(), std::string("127.0.1.3"));
    QCOMPARE(write("127.0.1.2", fleet.port(), 37, 77).kind, OutcomeKind::Ok);
    QCOMPARE(fleet.module(1).registers()[37], 77);
    QCOMPARE(fleet.module(0).registers()[37], fleet.module(2).registers()[37]);
    QVERIFY(fleet.module(0).registers()[37] != 77);
    QCOMPARE(fleet.module(1).received().size(), 1u);
    QCOMPARE(fleet.module(0).connections() + fleet.module(2).connections(), 0);
    // Loopback only: a fleet that names any other address does not start.
    const auto outsideHosts = sim::parseHosts("127.255.255.250-128.0.0.3");
    QVERIFY(!outsideHosts);
    QVERIFY(outsideHosts.error().text.find("loopback") != std::string::npos);
    // A module given twice is one module.
    QCOMPARE(sim::parseHosts("127.0.1.1-127.0.1.3,127.0.1.2")->size(), 3u);
    std::string error;
    // 203.0.113.1 is an address kept for documentation, routed nowhere; it is refused before any
    // socket is made.
    sim::Simulator outside;
    QVERIFY(!outside.start(std::vector<std::string>{"127.0.1.1", "203.0.113.1"}, 0, &error));
}

void TstSim::faultShareIsReproducible() {
    const auto chosen = sim::chooseShare(1000, 30, 7);
    QCOMPARE(chosen.size(), 300u);
    QCOMPARE(sim::chooseShare(1000, 30, 7), chosen);
    QVERIFY(sim::chooseShare(1000, 30, 8) != chosen);
    QVERIFY(std::is_sorted(chosen.begin(), chosen.end()));
    QVERIFY(std::adjacent_find(chosen.begin(), chosen.end()) == chosen.end());
    QVERIFY(chosen.back() < 1000);
    QCOMPARE(sim::chooseShare(10, 0, 7).size(), 0u);
    QCOMPARE(sim::chooseShare(10, 100, 7).size(), 10u);
    QCOMPARE(sim::chooseShare(10, 25, 7).size(), 3u); // 2.5 rounds up
}

void TstSim::fleetProcessWithFaultyShare() {
    Process sim;
    QVERIFY(sim.start({"--hosts", "127.0.1.1-127.0.1.40", "--port", "0", "--fault", "close",
                       "--faulty", "25", "--seed", "5", "--quiet"}));
    const int port = sim.port();
    QVERIFY(port > 0);
    const auto hosts = *sim::parseHosts("127.0.1.1-127.0.1.40");
    const auto chosen = sim::chooseShare(hosts.size(), 25, 5);
    QCOMPARE(chosen.size(), 10u);
    QString named;
    for (const std::size_t index : chosen)
        named += " " + QString::fromStdString(hosts[index]);
    QVERIFY2(sim.out.contains("(seed 5):" + named + "\n"), qPrintable(sim.out));
    // Each module behaves as its share says: the chosen ones close at once.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const bool faulty = std::binary_search(chosen.begin(), chosen.end(), i);
        QCOMPARE(read(hosts[i], port).kind,
                 faulty ? OutcomeKind::NothingReceived : OutcomeKind::Ok);
    }
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));
    QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process.exitCode(), 0);
}

void TstSim::badOptionsRefused_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // clang-format off
    QTest::newRow("port not a number") << QStringList{"--port", "abc"} << "'abc' is not a whole number";
    QTest::newRow("port past 65535") << QStringList{"--port", "65536"} << "from 0 to 65535";
    QTest::newRow("negative pause") << QStringList{"--pause", "-1"} << "'-1' is not a whole number";
    QTest::newRow("host off loopback") << QStringList{"--host", "203.0.113.1"} << "not on loopback";
    QTest::newRow("host name") << QStringList{"--host", "localhost"} << "not an IPv4 address";
    QTest::newRow("octet past 255") << QStringList{"--host", "127.0.3.256"} << "not an IPv4 address";
    QTest::newRow("hex form") << QStringList{"--host", "0x7f.0.0.1"} << "not an IPv4 address";
    QTest::newRow("short form") << QStringList{"--host", "127.1"} << "not an IPv4 address";
    QTest::newRow("range past 255") << QStringList{"--hosts", "127.0.3.250-127.0.3.256"} << "not an IPv4 address";
    QTest::newRow("range in hex") << QStringList{"--hosts", "127.0.3.1-127.0.3.0x10"} << "not an IPv4 address";
    QTest::newRow("range off loopback") << QStringList{"--hosts", "127.255.255.254-128.0.0.1"} << "not on loopback";
    QTest::newRow("range backwards") << QStringList{"--hosts", "127.0.1.9-127.0.1.1"} << "ends before it starts";
    QTest::newRow("unknown fault") << QStringList{"--fault", "melt"} << "melt";
    QTest::newRow("share past 100") << QStringList{"--fault", "close", "--faulty", "150"} << "--faulty";
    QTest::newRow("share not a number") << QStringList{"--fault", "close", "--faulty", "nan"} << "not a share from 0 to 100";
    QTest::newRow("no hosts") << QStringList{"--hosts", ""} << "no address given";
    QTest::newRow("port of its own") << QStringList{"--hosts", "127.0.1.1:502"} << "no port may be given here";
    QTest::newRow("host name in hosts") << QStringList{"--hosts", "localhost"} << "'localhost' is not on loopback";
    QTest::newRow("port with a blank") << QStringList{"--port", " 5020"} << "' 5020' is not a whole number";
    QTest::newRow("port with a sign") << QStringList{"--port", "+5020"} << "'+5020' is not a whole number";
    QTest::newRow("share without a fault") << QStringList{"--faulty", "10"} << "requires --fault";
    QTest::newRow("host and hosts") << QStringList{"--host", "127.0.0.1", "--hosts", "127.0.1.1"} << "excludes";
    QTest::newRow("stray argument") << QStringList{"5020"} << "5020";
    // clang-format on
}

void TstSim::badOptionsRefused() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess sim;
    // Were an option taken after all, no well-known port would be asked for.
    if (!arguments.contains("--port"))
        arguments << "--port"
                  << "0";
    sim.start(KORVEL_SIM, arguments);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 2);
    const QString error = sim.readAllStandardError();
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(!sim.readAllStandardOutput().contains("listening"));
}

// Read as octal, 127.0.0.010 would be 127.0.0.8. The module listens where the decimal reading
// says, and names its address in the one spelling.
void TstSim::leadingZerosAreDecimal() {
    Process sim;
    QVERIFY(sim.start({"--host", "127.0.0.010", "--port", "0", "--quiet"}));
    QVERIFY2(sim.out.startsWith("korvel-sim listening on 127.0.0.10:"), qPrintable(sim.out));
    QCOMPARE(read("127.0.0.10", sim.port()).kind, OutcomeKind::Ok);
    QCOMPARE(read("127.0.0.8", sim.port()).kind, OutcomeKind::NoConnection);
}

void TstSim::version() {
    QProcess sim;
    sim.start(KORVEL_SIM, {"--version"});
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
    const QStringList lines = QString(sim.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(QRegularExpression("^korvel-sim \\d+\\.\\d+\\.\\d+").match(lines[0]).hasMatch(),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith("Copyright 20"), qPrintable(lines[1]));
    QVERIFY2(lines[2].contains("licence"), qPrintable(lines[2]));
}

// Started with an open-files limit too low for its event loops or its listening socket, the
// simulator says so and ends with exit code 1; it used to abort on an uncaught exception.
void TstSim::fewDescriptors_data() {
    QTest::addColumn<int>("free");
    // Descriptors left above those the program inherits. Without the check before the start each
    // of these ran out at one step or another of it, each an abort of its own; a sanitized build
    // needs two of them for its own checks.
    for (int free = 2; free <= 9; ++free)
        QTest::newRow(qPrintable(QString("%1 free").arg(free))) << free;
}

void TstSim::fewDescriptors() {
    QFETCH(int, free);
    QProcess sim;
    sim.setChildProcessModifier([free] {
        // The limit bounds descriptor numbers: it goes above the highest one the program keeps
        // across exec (the standard streams, and whatever the test runner passed on).
        int highest = 2;
        for (int fd = 3; fd < 1024; ++fd)
            if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC))
                highest = fd;
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = rlim_t(highest + 1 + free);
        ::setrlimit(RLIMIT_NOFILE, &files);
    });
    sim.start(KORVEL_SIM, {"--port", "0", "--quiet"});
    QVERIFY(sim.waitForStarted(5000));
    QByteArray out;
    QDeadlineTimer deadline(30000);
    while (sim.state() != QProcess::NotRunning && !out.contains("listening") &&
           !deadline.hasExpired()) {
        sim.waitForReadyRead(100);
        out += sim.readAllStandardOutput();
    }
    if (sim.state() != QProcess::NotRunning) {
        // Enough descriptors after all: it listens, and ends as it should.
        QVERIFY(out.contains("listening"));
        sim.terminate();
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
        return;
    }
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 1);
    const QString error = sim.readAllStandardError();
    QVERIFY2(error.startsWith("korvel-sim: cannot ") && error.contains("ulimit -n"),
             qPrintable(error));
    QVERIFY(!(out + sim.readAllStandardOutput()).contains("listening"));
}

// A pager nobody scrolls: what the simulator prints fills the pipe and stays there. The module
// serves on, and ends promptly when asked to. A share of one module that rounds to none is
// said as no fault, and none is played.
void TstSim::unreadOutputHoldsUpNoOne() {
    QProcess sim;
    QProcess pager;
    sim.setStandardOutputProcess(&pager);
    // The first line passes on for the port; the rest of the pipe is held and never read.
    pager.start("bash", {"-c", "head -n 1; exec sleep 60"});
    sim.start(KORVEL_SIM, {"--port", "0", "--fault", "silent", "--faulty", "40"});
    QVERIFY(pager.waitForReadyRead(5000));
    const QString first = pager.readAllStandardOutput();
    QVERIFY2(first.contains("(fault: none)"), qPrintable(first));
    const int port = QRegularExpression(":(\\d+) ").match(first).captured(1).toInt();
    QVERIFY(port > 0);
    // Each read prints about 1.6 kB; a pipe holds 64 KiB.
    for (int k = 0; k < 100; ++k)
        QCOMPARE(read("127.0.0.1", port, 0, 255).kind, OutcomeKind::Ok);
    QElapsedTimer stopping;
    stopping.start();
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QVERIFY(stopping.elapsed() < 3000);
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    pager.kill();
    pager.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(TstSim)
#include "tst_sim.moc"
