// One exchange over loopback against the in-process simulator, in each of its fault modes.
#include "exchange.h"
#include "protocol.h"
#include "simulator.h"
#include "support.h"

#include <QtTest>

#include <chrono>

using namespace korvel;
using link::Status;
using sim::Fault;

namespace {

constexpr link::Timings kShort = test::kShortTimings;

// A port on loopback where nothing listens.
int closedPort() {
    sim::Simulator probe;
    probe.start();
    const int port = probe.port();
    probe.stop();
    return port;
}

} // namespace

class TstLink : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void answerAndRequestBytes();
    void faults_data();
    void faults();
    void connectFailures_data();
    void connectFailures();
    void hooksRunInOrder();
    void longestFrameLengthPrefix();

private:
    std::unique_ptr<sim::Simulator> simulator_;
    int descriptors_ = 0;
};

void TstLink::init() {
    descriptors_ = test::openDescriptors();
    simulator_ = std::make_unique<sim::Simulator>();
    QVERIFY(simulator_->start("127.0.0.1", 0));
    simulator_->setPauseMs(150);
}

void TstLink::cleanup() {
    simulator_.reset();
    // Every path out of an exchange closes its connection.
    QCOMPARE(test::openDescriptors(), descriptors_);
}

void TstLink::answerAndRequestBytes() {
    const Frame frame = readRegistersFrame(0, 255);
    const link::Result result =
        link::exchange({"127.0.0.1", simulator_->port(), frame, {}}, kShort);
    QCOMPARE(result.status, Status::Received);
    QCOMPARE(int(result.answer.size()), 512);
    QCOMPARE(int(result.answer[0]), 3);
    QCOMPARE(simulator_->received().size(), 1u);
    QCOMPARE(test::hex(simulator_->received()[0]), QByteArray("00 00 00 05 03 00 00 00 FF"));
}

void TstLink::faults_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("whole"); // collect the read answer whole
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("maxMs");
    const auto received = int(Status::Received);
    const QByteArray full = "03 04 00 65 00 C0";
    // clang-format off
    QTest::newRow("late") << int(Fault::Late) << false << received << full << 1500;
    QTest::newRow("pieces, first arrival") << int(Fault::Pieces) << false << received << QByteArray("03 04 00") << 1500;
    QTest::newRow("pieces, collected whole") << int(Fault::Pieces) << true << received << full << 1500;
    QTest::newRow("exception") << int(Fault::Exception) << true << received << QByteArray("83 04") << 1500;
    QTest::newRow("short, collected until the close") << int(Fault::ShortAnswer) << true << received << QByteArray("03 04 00") << 1500;
    QTest::newRow("silent") << int(Fault::Silent) << false << int(Status::NothingReceived) << QByteArray() << 2500;
    // clang-format on
    // A closed connection ends the wait at once.
    // clang-format off
    QTest::newRow("closed at once") << int(Fault::CloseAtOnce) << false << int(Status::NothingReceived) << QByteArray() << 250;
    QTest::newRow("reset") << int(Fault::Reset) << false << int(Status::IoError) << QByteArray() << 1500;
    // clang-format on
}

void TstLink::faults() {
    QFETCH(int, fault);
    QFETCH(bool, whole);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(int, maxMs);
    simulator_->queueFault(static_cast<Fault>(fault));
    const Frame frame = readRegistersFrame(23, 2);
    link::Request request{"127.0.0.1", simulator_->port(), frame, {}};
    if (whole)
        request.wholeLength = [](Bytes received) { return readAnswerLength(2, received); };
    QElapsedTimer timer;
    timer.start();
    const link::Result result = link::exchange(request, kShort);
    QCOMPARE(int(result.status), status);
    QCOMPARE(test::hex(result.answer), answer);
    QVERIFY2(timer.elapsed() < maxMs, qPrintable(QString::number(timer.elapsed())));
    if (result.status == Status::IoError)
        QCOMPARE(QString::fromStdString(result.error), QString("Connection reset by peer"));
    QCOMPARE(test::hex(simulator_->received().at(0)), QByteArray("00 00 00 05 03 00 17 00 02"));
}

void TstLink::connectFailures_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // clang-format off
    QTest::newRow("refused") << "127.0.0.1" << closedPort();
    QTest::newRow("empty host") << "" << 502;
    QTest::newRow("port 0") << "127.0.0.1" << 0;
    QTest::newRow("port past 16 bits") << "127.0.0.1" << 65536 + 502;
    // clang-format on
    // Empty labels make the name invalid before any lookup leaves the machine.
    QTest::newRow("name that does not resolve") << "no..such..host" << 502;
}

void TstLink::connectFailures() {
    QFETCH(QString, host);
    QFETCH(int, port);
    const Frame frame = readRegistersFrame(0, 1);
    bool connected = false;
    QElapsedTimer timer;
    timer.start();
    const link::Result result =
        link::exchange({host.toStdString(), port, frame, {}}, kShort,
                       {.connected = [&] { connected = true; }, .waiting = {}, .abandon = {}});
    QCOMPARE(result.status, Status::ConnectFailed);
    QVERIFY(!connected);
    QVERIFY(result.answer.empty());
    QVERIFY(timer.elapsed() < 1000);
}

void TstLink::hooksRunInOrder() {
    simulator_->queueFault(Fault::Late);
    QStringList events;
    const Frame frame = writeRegisterFrame(1, 7);
    const link::Result result =
        link::exchange({"localhost", simulator_->port(), frame, {}}, kShort,
                       {.connected = [&] { events << "connected"; },
                        .waiting =
                            [&] {
                                if (events.isEmpty() || events.last() != "waiting")
                                    events << "waiting";
                            },
                        .abandon = {}});
    QCOMPARE(result.status, Status::Received);
    QCOMPARE(test::hex(result.answer), QByteArray("06 00 01 00 07"));
    // Connected before the wait; the wait kept calling back while the device paused.
    QCOMPARE(events.mid(events.indexOf("connected")), QStringList({"connected", "waiting"}));
}

void TstLink::longestFrameLengthPrefix() {
    simulator_->queueFault(Fault::Oversize);
    const std::vector<std::uint16_t> values(255, 0x0102);
    const Frame frame = writeRegistersFrame(0, values);
    const link::Result result =
        link::exchange({"127.0.0.1", simulator_->port(), frame, {}}, kShort);
    QCOMPARE(frame.size(), 515u);
    QCOMPARE(test::hex(simulator_->received().at(0)).left(11), QByteArray("00 00 02 03"));
    QCOMPARE(simulator_->received().at(0).size(), 519u);
    // More than 1024 bytes arrived; the answer keeps the first 1024.
    QCOMPARE(result.status, Status::Received);
    QCOMPARE(result.answer.size(), link::kAnswerCapacity);
}

QTEST_GUILESS_MAIN(TstLink)
#include "tst_link.moc"
