// Exchanges over loopback against the in-process simulator: one in each of its fault modes,
// and many at once through the engine against a fleet.
#include "exchange.h"
#include "protocol.h"
#include "session.h"
#include "simulator.h"
#include "support.h"

#include <QtTest>

#include <asio.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace korvel;
using link::Detail;
using link::Status;
using sim::Fault;

namespace {

// Limits far past anything the simulator does, so that no exchange meant to end on its own can
// end at a limit instead, however slowly a loaded machine runs; a test that wants a limit to
// end an exchange sets its own.
constexpr link::Timings kPatient{.connect = std::chrono::seconds(30),
                                 .answer = std::chrono::seconds(30),
                                 .collect = std::chrono::seconds(30)};

std::vector<std::string> fleetHosts(int count) {
    std::vector<std::string> hosts;
    for (int i = 1; i <= count; ++i)
        hosts.push_back("127.0.1." + std::to_string(i));
    return hosts;
}

// Connects hang there as they do to an absent host: a listener whose accept queue is full (a
// backlog of 0 and one connection waiting) lets new connection requests go unanswered.
class Blackhole {
public:
    Blackhole() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7f000301); // 127.0.3.1
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length);
    }
    ~Blackhole() {
        ::close(filler_);
        ::close(listener_);
    }
    int port() const { return port_; }
    static constexpr const char* kHost = "127.0.3.1";

private:
    int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port_ = 0;
};

// One exchange on an engine of its own, run to completion.
link::Result once(const link::Request& request, const link::Timings& timings,
                  link::Hooks hooks = {}) {
    link::Engine engine(timings, 1);
    link::Result result;
    engine.start(
        request, [&result](link::Result done) { result = std::move(done); }, std::move(hooks));
    engine.run();
    return result;
}

// Counts exchanges between their connect and their completion.
struct InFlight {
    int now = 0;
    int most = 0;
    int connected = 0;
    link::Hooks hooks() {
        return {.connected = [this] {
            ++connected;
            most = std::max(most, ++now);
        }};
    }
    void completed(const link::Result& result) {
        if (result.status != Status::ConnectFailed && result.status != Status::Abandoned)
            --now;
    }
};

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
    void nameNotFound();
    void connectedBeforeTheRequest();
    void longestFrameLengthPrefix();
    void dottedQuadsAreDecimal();
    void engineReadsAFleet();
    void engineCapsConcurrency();
    void deadlinesRunSideBySide_data();
    void deadlinesRunSideBySide();
    void laterLimitAfterTheEarliestEnded();
    void stopWhileConnecting();
    void stopFromAnotherThread();
    void abandonOneWithLimitsOfItsOwn();
    void signalStopsTheRun();
    void outOfSockets();
    void engineOnTheCallersContext();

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
    const link::Result result = once({"127.0.0.1", simulator_->port(), frame, {}}, kPatient);
    QCOMPARE(result.status, Status::Received);
    QCOMPARE(int(result.answer.size()), 512);
    QCOMPARE(int(result.answer[0]), 3);
    QCOMPARE(simulator_->received().size(), 1u);
    QCOMPARE(test::hex(simulator_->received()[0]), QByteArray("00 00 00 05 03 00 00 00 FF"));
}

void TstLink::faults_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("whole"); // collect the read answer whole
    QTest::addColumn<int>("collectMs");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("detail");
    QTest::addColumn<QByteArray>("answer");
    const auto received = int(Status::Received);
    const auto none = int(Detail::None);
    const QByteArray full = "03 04 00 65 00 C0";
    // clang-format off
    QTest::newRow("late") << int(Fault::Late) << false << 1000 << received << none << full;
    QTest::newRow("pieces, first arrival") << int(Fault::Pieces) << false << 1000 << received << none << QByteArray("03 04 00");
    QTest::newRow("pieces, collected whole") << int(Fault::Pieces) << true << 10000 << received << none << full;
    QTest::newRow("pieces, rest too late") << int(Fault::Pieces) << true << 1 << received << int(Detail::CollectTimedOut) << QByteArray("03 04 00");
    QTest::newRow("exception") << int(Fault::Exception) << true << 1000 << received << none << QByteArray("83 04");
    QTest::newRow("short, collected until the close") << int(Fault::ShortAnswer) << true << 1000 << received << none << QByteArray("03 04 00");
    QTest::newRow("silent") << int(Fault::Silent) << false << 1000 << int(Status::NothingReceived) << int(Detail::Silent) << QByteArray();
    QTest::newRow("closed at once") << int(Fault::CloseAtOnce) << false << 1000 << int(Status::NothingReceived) << int(Detail::ClosedEmpty) << QByteArray();
    QTest::newRow("reset") << int(Fault::Reset) << false << 1000 << int(Status::IoError) << int(Detail::ResetByPeer) << QByteArray();
    // clang-format on
}

void TstLink::faults() {
    QFETCH(int, fault);
    QFETCH(bool, whole);
    QFETCH(int, collectMs);
    QFETCH(int, status);
    QFETCH(int, detail);
    QFETCH(QByteArray, answer);
    simulator_->queueFault(static_cast<Fault>(fault));
    const Frame frame = readRegistersFrame(23, 2);
    link::Request request{"127.0.0.1", simulator_->port(), frame, {}};
    if (whole)
        request.wholeLength = [](Bytes received) { return readAnswerLength(2, received); };
    link::Timings timings = kPatient;
    timings.collect = std::chrono::milliseconds(collectMs);
    // Only the silent module has to wait out its answer limit.
    if (static_cast<Fault>(fault) == Fault::Silent)
        timings.answer = test::kShortTimings.answer;
    // A pause far past the collect limit, however slowly this machine runs the timers.
    if (collectMs < 100)
        simulator_->setPauseMs(3000);
    const link::Result result = once(request, timings);
    QCOMPARE(int(result.status), status);
    QCOMPARE(int(result.detail), detail);
    QCOMPARE(test::hex(result.answer), answer);
    if (result.status == Status::IoError)
        QCOMPARE(QString::fromStdString(result.error), QString("Connection reset by peer"));
    QCOMPARE(test::hex(simulator_->received().at(0)), QByteArray("00 00 00 05 03 00 17 00 02"));
}

void TstLink::connectFailures_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("detail");
    const auto bad = int(Detail::BadAddress);
    // clang-format off
    QTest::newRow("refused") << "127.0.0.1" << test::closedPort() << int(Detail::ConnectRefused);
    QTest::newRow("empty host") << "" << 502 << bad;
    QTest::newRow("port 0") << "127.0.0.1" << 0 << bad;
    QTest::newRow("port past 16 bits") << "127.0.0.1" << 65536 + 502 << bad;
    // The system would read these as 127.0.0.1 and as octal; here they name no host. The rest
    // are mistyped addresses, no names: a lookup would end in NameNotFound (or, offline, take
    // the resolver's time), while BadAddress shows that none began.
    QTest::newRow("short numeric form") << "127.1" << 502 << bad;
    QTest::newRow("octet past 255") << "127.0.0.256" << 502 << bad;
    QTest::newRow("letter after an address") << "127.0.0.1x" << 502 << bad;
    QTest::newRow("dash after an address") << "127.0.0.1-" << 502 << bad;
    QTest::newRow("numeric last label") << "korvel.7" << 502 << bad;
    QTest::newRow("empty labels") << "no..such..host" << 502 << bad;
    // clang-format on
}

void TstLink::connectFailures() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, detail);
    const Frame frame = readRegistersFrame(0, 1);
    bool connected = false;
    const link::Result result = once({host.toStdString(), port, frame, {}}, kPatient,
                                     {.connected = [&] { connected = true; }});
    QCOMPARE(result.status, Status::ConnectFailed);
    QCOMPARE(int(result.detail), detail);
    QVERIFY(!connected);
    QVERIFY(result.answer.empty());
    if (detail == int(Detail::ConnectRefused))
        QCOMPARE(QString::fromStdString(result.error), QString("Connection refused"));
}

// Run only inside namespaces of its own (ctest's tst_link_offline), where a lookup cannot leave
// the machine and "localhost" names nothing: a well-formed name the system cannot find.
void TstLink::nameNotFound() {
    if (qEnvironmentVariableIsEmpty("KORVEL_TEST_OFFLINE"))
        QSKIP("needs a network namespace of its own (ctest runs it as tst_link_offline)");
    const Frame frame = readRegistersFrame(0, 1);
    const link::Result result = once({"localhost", 502, frame, {}}, kPatient);
    QCOMPARE(result.status, Status::ConnectFailed);
    QCOMPARE(result.detail, Detail::NameNotFound);
    QVERIFY(!result.error.empty());
}

void TstLink::connectedBeforeTheRequest() {
    // By name, so the connect waits for the lookup first.
    int connects = 0;
    std::size_t requestsAtConnect = 0;
    const Frame frame = writeRegisterFrame(1, 7);
    const link::Result result =
        once({"localhost", simulator_->port(), frame, {}}, kPatient, {.connected = [&] {
                 ++connects;
                 requestsAtConnect = simulator_->received().size();
             }});
    QCOMPARE(result.status, Status::Received);
    QCOMPARE(test::hex(result.answer), QByteArray("06 00 01 00 07"));
    QCOMPARE(connects, 1);
    QCOMPARE(requestsAtConnect, 0u);
    QCOMPARE(simulator_->received().size(), 1u);
}

void TstLink::longestFrameLengthPrefix() {
    simulator_->queueFault(Fault::Oversize);
    const std::vector<std::uint16_t> values(255, 0x0102);
    const Frame frame = writeRegistersFrame(0, values);
    const link::Result result = once({"127.0.0.1", simulator_->port(), frame, {}}, kPatient);
    QCOMPARE(frame.size(), 515u);
    QCOMPARE(test::hex(simulator_->received().at(0)).left(11), QByteArray("00 00 02 03"));
    QCOMPARE(simulator_->received().at(0).size(), 519u);
    // More than 1024 bytes arrived; the answer keeps the first 1024.
    QCOMPARE(result.status, Status::Received);
    QCOMPARE(result.answer.size(), link::kAnswerCapacity);
}

void TstLink::dottedQuadsAreDecimal() {
    // Read as octal, 127.0.0.010 would be 127.0.0.8, where nothing listens.
    sim::Simulator module;
    QVERIFY(module.start("127.0.0.10", 0));
    const Frame frame = readRegistersFrame(0, 1);
    const link::Result result = once({"127.0.0.010", module.port(), frame, {}}, kPatient);
    QCOMPARE(result.status, Status::Received);
    QCOMPARE(module.connections(), 1);
}

void TstLink::engineReadsAFleet() {
    sim::Simulator fleet;
    QVERIFY(fleet.start(fleetHosts(200), 0));
    fleet.setPauseMs(150);
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        fleet.module(i).setFault(Fault::Late);
        fleet.module(i).setRegister(40, std::uint16_t(1000 + i));
    }
    const Frame frame = readRegistersFrame(40, 1);
    link::Engine engine(kPatient);
    InFlight inFlight;
    std::vector<link::Result> results(fleet.size());
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        link::Request request{fleet.module(i).host(), fleet.port(), frame,
                              [](Bytes received) { return readAnswerLength(1, received); }};
        engine.start(
            request,
            [&, i](link::Result result) {
                inFlight.completed(result);
                results[i] = std::move(result);
            },
            inFlight.hooks());
    }
    QCOMPARE(engine.pending(), fleet.size());
    engine.run();
    QCOMPARE(engine.pending(), 0u);
    // Every module paused before it answered, and all of them were asked during that pause.
    QCOMPARE(inFlight.most, 200);
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        QCOMPARE(results[i].status, Status::Received);
        QCOMPARE(test::hex(results[i].answer),
                 test::hex({3, 2, std::uint8_t((1000 + i) >> 8), std::uint8_t(1000 + i)}));
        QCOMPARE(fleet.module(i).connections(), 1);
    }
}

void TstLink::engineCapsConcurrency() {
    simulator_->setFault(Fault::Late);
    simulator_->setPauseMs(30);
    link::Engine engine(kPatient, 3);
    InFlight inFlight;
    std::vector<int> order;
    // Four rounds of 30 ms pauses: the progress tick runs in between.
    int ticks = 0;
    engine.onTick(5, [&] { ++ticks; });
    for (int i = 0; i < 12; ++i) {
        const Frame frame = writeRegisterFrame(1, std::uint16_t(i));
        engine.start(
            {"127.0.0.1", simulator_->port(), frame, {}},
            [&, i](link::Result result) {
                QCOMPARE(result.status, Status::Received);
                inFlight.completed(result);
                order.push_back(i);
            },
            inFlight.hooks());
    }
    engine.run();
    QCOMPARE(inFlight.most, 3);
    QCOMPARE(int(order.size()), 12);
    QVERIFY(ticks > 0);
    // Queued exchanges go out in the order they were started.
    const auto requests = simulator_->received();
    QCOMPARE(int(requests.size()), 12);
    QCOMPARE(test::hex(requests.front()), QByteArray("00 00 00 05 06 00 01 00 00"));
    QCOMPARE(test::hex(requests.back()), QByteArray("00 00 00 05 06 00 01 00 0B"));
}

void TstLink::deadlinesRunSideBySide_data() {
    QTest::addColumn<bool>("absent");
    QTest::addColumn<int>("status");
    QTest::newRow("absent hosts, connect limit") << true << int(Status::ConnectFailed);
    QTest::newRow("silent modules, answer limit") << false << int(Status::NothingReceived);
}

void TstLink::deadlinesRunSideBySide() {
    QFETCH(bool, absent);
    QFETCH(int, status);
    // 100 waits of 300 ms each: one after another they would take 30 s.
    const link::Timings timings{.connect = std::chrono::milliseconds(300),
                                .answer = std::chrono::milliseconds(300),
                                .collect = std::chrono::milliseconds(300)};
    Blackhole blackhole;
    sim::Simulator silent;
    QVERIFY(silent.start(fleetHosts(4), 0));
    silent.setFaultShare(Fault::Silent, 100, 1);
    link::Engine engine(timings);
    const Frame frame = readRegistersFrame(0, 1);
    int done = 0;
    for (int i = 0; i < 100; ++i) {
        const link::Request request =
            absent
                ? link::Request{Blackhole::kHost, blackhole.port(), frame, {}}
                : link::Request{silent.module(std::size_t(i % 4)).host(), silent.port(), frame, {}};
        engine.start(request, [&](link::Result result) {
            QCOMPARE(int(result.status), status);
            QCOMPARE(result.detail, absent ? Detail::ConnectTimedOut : Detail::Silent);
            ++done;
        });
    }
    QElapsedTimer timer;
    timer.start();
    engine.run();
    QCOMPARE(done, 100);
    // Side by side they take one limit; a loaded machine adds to it, but nowhere near 30 s.
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
}

void TstLink::laterLimitAfterTheEarliestEnded() {
    // The engine waits for the earliest limit only. Here that exchange is answered first, and
    // the later limit of a silent module must still end its exchange: not before it, nor never.
    sim::Simulator silent;
    QVERIFY(silent.start(fleetHosts(1), 0));
    silent.setFaultShare(Fault::Silent, 100, 1);
    link::Engine engine(kPatient, 2);
    const Frame frame = readRegistersFrame(0, 1);
    link::Request answered{"127.0.0.1", simulator_->port(), frame, {}};
    answered.timings = link::Timings{.answer = std::chrono::seconds(2)};
    link::Request unanswered{silent.module(0).host(), silent.port(), frame, {}};
    unanswered.timings = link::Timings{.answer = std::chrono::milliseconds(2500)};
    link::Result first, second;
    QElapsedTimer sinceSent;
    engine.start(answered, [&](link::Result result) { first = std::move(result); });
    engine.start(
        unanswered, [&](link::Result result) { second = std::move(result); },
        {.connected = [&] { sinceSent.start(); }});
    engine.run();
    QCOMPARE(first.status, Status::Received);
    QCOMPARE(second.status, Status::NothingReceived);
    QCOMPARE(second.detail, Detail::Silent);
    QVERIFY2(sinceSent.elapsed() >= 2500, qPrintable(QString::number(sinceSent.elapsed())));
}

void TstLink::stopWhileConnecting() {
    Blackhole blackhole;
    // The device's connect limit: only the stop can end the connect early.
    link::Engine engine(link::kDeviceTimings);
    bool connected = false;
    std::optional<link::Result> result;
    engine.start({Blackhole::kHost, blackhole.port(), readRegistersFrame(0, 1), {}},
                 [&](link::Result done) { result = std::move(done); },
                 {.connected = [&] { connected = true; }});
    engine.at(std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
              [&] { engine.stop(); });
    engine.run();
    QVERIFY(result.has_value());
    QCOMPARE(result->status, Status::Abandoned);
    QVERIFY(!connected);
    QVERIFY(result->answer.empty());
}

void TstLink::stopFromAnotherThread() {
    simulator_->setFault(Fault::Silent);
    link::Engine engine(link::kDeviceTimings, 4);
    std::thread stopper;
    int connected = 0;
    std::vector<Status> statuses;
    const Frame frame = readRegistersFrame(0, 1);
    const link::Hooks hooks{.connected = [&] {
        if (++connected == 4)
            stopper = std::thread([&engine] { engine.stop(); });
    }};
    for (int i = 0; i < 10; ++i) {
        engine.start(
            {"127.0.0.1", simulator_->port(), frame, {}},
            [&](link::Result result) { statuses.push_back(result.status); }, hooks);
    }
    engine.run();
    stopper.join();
    QVERIFY(engine.stopped());
    // Four in flight were closed, six queued never connected; all were told.
    QCOMPARE(connected, 4);
    QCOMPARE(statuses, std::vector<Status>(10, Status::Abandoned));
    // A stopped engine starts nothing more.
    engine.start({"127.0.0.1", simulator_->port(), frame, {}},
                 [&](link::Result result) { statuses.push_back(result.status); });
    engine.run();
    QCOMPARE(statuses.back(), Status::Abandoned);
    QCOMPARE(connected, 4);
}

void TstLink::abandonOneWithLimitsOfItsOwn() {
    simulator_->setFault(Fault::Silent);
    // The device's 30 s answer limit: only the abandon ends `a` early.
    link::Engine engine(link::kDeviceTimings, 2);
    const link::Timings brief{.connect = std::chrono::seconds(30),
                              .answer = std::chrono::milliseconds(200),
                              .collect = std::chrono::seconds(30)};
    const Frame frame = readRegistersFrame(0, 1);
    std::map<char, link::Result> results;
    std::map<char, bool> connected;
    std::thread abandoner;
    std::uint64_t a = 0;
    auto start = [&](char name, std::optional<link::Timings> timings) {
        link::Request request{"127.0.0.1", simulator_->port(), frame, {}};
        request.timings = timings;
        return engine.start(
            request, [&results, name](link::Result result) { results[name] = std::move(result); },
            {.connected = [&, name] {
                connected[name] = true;
                if (name == 'a')
                    abandoner = std::thread([&engine, &a] { engine.abandon(a); });
            }});
    };
    a = start('a', std::nullopt);
    start('b', brief);
    // Queued behind the two, and abandoned before it began: it never connects.
    engine.abandon(start('c', std::nullopt));
    start('d', brief);
    engine.abandon(12345); // no such exchange: nothing happens
    engine.run();
    abandoner.join();
    QCOMPARE(results['a'].status, Status::Abandoned);
    QCOMPARE(results['c'].status, Status::Abandoned);
    QVERIFY(!connected['c']);
    for (const char name : {'b', 'd'}) {
        QCOMPARE(results[name].status, Status::NothingReceived);
        QCOMPARE(results[name].detail, Detail::Silent);
        QVERIFY(connected[name]);
    }
    QVERIFY(!engine.stopped());
    // Abandoning one that has ended changes nothing, and the engine goes on.
    engine.abandon(a);
    simulator_->setFault(Fault::None);
    start('e', std::nullopt);
    engine.run();
    QCOMPARE(results['e'].status, Status::Received);
}

void TstLink::signalStopsTheRun() {
    simulator_->setFault(Fault::Silent);
    link::Engine engine(link::kDeviceTimings);
    engine.stopOnSignals();
    const Frame frame = readRegistersFrame(0, 1);
    int abandoned = 0;
    const link::Hooks hooks{.connected = [] { std::raise(SIGINT); }};
    for (int i = 0; i < 3; ++i) {
        engine.start(
            {"127.0.0.1", simulator_->port(), frame, {}},
            [&](link::Result result) { abandoned += result.status == Status::Abandoned; }, hooks);
    }
    engine.run();
    QCOMPARE(abandoned, 3);
    QCOMPARE(engine.stopSignal(), SIGINT);
}

void TstLink::outOfSockets() {
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    rlimit tight = original;
    tight.rlim_cur = rlim_t(test::openDescriptors() + 10);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    Blackhole blackhole;
    const link::Timings timings{.connect = std::chrono::milliseconds(200)};
    link::Engine engine(timings);
    const Frame frame = readRegistersFrame(0, 1);
    int refused = 0;
    int timedOut = 0;
    for (int i = 0; i < 40; ++i) {
        engine.start({Blackhole::kHost, blackhole.port(), frame, {}}, [&](link::Result result) {
            QCOMPARE(result.status, Status::ConnectFailed);
            if (result.detail == Detail::OutOfSockets) {
                ++refused;
                QCOMPARE(QString::fromStdString(result.error), QString("Too many open files"));
            } else {
                QCOMPARE(result.detail, Detail::ConnectTimedOut);
                ++timedOut;
            }
        });
    }
    engine.run();
    QCOMPARE(refused + timedOut, 40);
    QVERIFY(refused > 20);
    QVERIFY(timedOut > 0);
    // The soft limit goes up to the hard one.
    QCOMPARE(client::raiseOpenFileLimit(), std::size_t(original.rlim_max));
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    QCOMPARE(raised.rlim_cur, original.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &original);
}

QTEST_GUILESS_MAIN(TstLink)
// A server's context runs the engine beside its own work: exchanges go out as they are started,
// complete from that context's handlers, stop at once on stop() and poll(), and an engine gone
// with an exchange and a task still there leaves the context running without them.
void TstLink::engineOnTheCallersContext() {
    auto context = std::make_shared<asio::io_context>(1);
    simulator_->setFault(Fault::Late);
    const Frame frame = readRegistersFrame(0, 1);
    const link::Request late{"127.0.0.1", simulator_->port(), frame, {}};
    std::vector<Status> statuses;
    auto record = [&](link::Result result) { statuses.push_back(result.status); };
    {
        link::Engine engine(context, kPatient);
        // The caller's own work shares the context: a timer due while the module pauses.
        asio::steady_timer own(*context, std::chrono::milliseconds(20));
        bool ownRan = false;
        own.async_wait([&](asio::error_code error) { ownRan = !error; });
        for (int i = 0; i < 3; ++i)
            engine.start(late, record);
        // run() is the caller's to do: the engine's returns at once.
        engine.run();
        QVERIFY(statuses.empty());
        QCOMPARE(engine.pending(), 3u);
        context->run();
        QVERIFY(ownRan);
        QCOMPARE(statuses, std::vector<Status>(3, Status::Received));
        QCOMPARE(engine.pending(), 0u);

        // stop() then poll() completes what is in flight, there and then.
        simulator_->setFault(Fault::Silent);
        statuses.clear();
        engine.start(late, record);
        engine.start(late, record);
        engine.stop();
        QVERIFY(statuses.empty());
        engine.poll();
        QCOMPARE(statuses, std::vector<Status>(2, Status::Abandoned));
        QCOMPARE(engine.pending(), 0u);
    }
    // Gone with an exchange in flight and a task due: the context runs on, and neither calls.
    statuses.clear();
    bool taskRan = false;
    {
        link::Engine engine(context, kPatient);
        engine.start(late, record);
        engine.at(std::chrono::steady_clock::now(), [&] { taskRan = true; });
    }
    context->restart();
    context->run();
    QVERIFY(statuses.empty());
    QVERIFY(!taskRan);
}

#include "tst_link.moc"
