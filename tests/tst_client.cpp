// Every command of the client against every way the module or the network can fail, over
// loopback against the in-process simulator: the outcome, the bytes sent and received, the
// decoded values, what the observer saw, that no descriptor stays open, and that no outcome
// takes longer than its limit. Then the session with many commands at once: its cap, polling
// from another loop, stopping, ending it early and running out of sockets. Last, what reading a
// settings file may cost.
#include "client.h"
#include "fleet.h"
#include "fault_cases.h"
#include "session.h"
#include "settings_file.h"
#include "simulator.h"
#include "support.h"

#include <QtTest>

#include <sys/resource.h>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace korvel;
using client::CommandKind;
using client::OutcomeKind;
using sim::Fault;
using test::FaultCase;
using test::kFaults;
using test::kPauseMs;
using test::Network;

namespace {

const std::uint16_t kWritten[] = {1, 2, 0x1234};

struct CommandCase {
    const char* name;
    client::Command (*make)();
};

const CommandCase kCommands[] = {
    {"range read", [] { return client::readRange(10, 6); }},
    {"read all", [] { return client::readAll(); }},
    {"range write", [] { return client::writeRange(10, kWritten); }},
    {"write one", [] { return client::writeOne(10, 0x0102); }},
    {"restart", [] { return client::restart(); }},
    {"text", [] { return client::text(u"Hi"); }},
};

// A write's answer is held to the whole echo as a read's to its values: one cut short is
// incomplete, another function code refused.
OutcomeKind expected(const client::Command&, const FaultCase& fault, AnswerFault& why) {
    why = AnswerFault::None;
    if (fault.network != Network::Simulator)
        return OutcomeKind::NoConnection;
    switch (fault.fault) {
    case Fault::Silent:
    case Fault::CloseAtOnce: return OutcomeKind::NothingReceived;
    case Fault::Reset: return OutcomeKind::IoError;
    case Fault::Exception: why = AnswerFault::DeviceError; return OutcomeKind::Refused;
    case Fault::WrongFunction:
        why = AnswerFault::WrongFunction;
        return OutcomeKind::Refused;
    case Fault::ShortAnswer:
        why = AnswerFault::Incomplete;
        return OutcomeKind::Refused;
    default: return OutcomeKind::Ok;
    }
}

client::Detail expectedDetail(const FaultCase& fault) {
    using client::Detail;
    switch (fault.network) {
    case Network::Refused: return Detail::ConnectRefused;
    case Network::Unresolvable: return Detail::BadAddress;
    case Network::Simulator: break;
    }
    switch (fault.fault) {
    case Fault::Silent: return Detail::Silent;
    case Fault::CloseAtOnce: return Detail::ClosedEmpty;
    case Fault::Reset: return Detail::ResetByPeer;
    default: return Detail::None;
    }
}

struct Recorder : client::Observer {
    void sending(const client::Target& target, Bytes frame) override {
        events << "sending " + test::hex({frame.begin(), frame.end()});
        host = target.host;
    }
    void received(const client::Target&, Bytes answer) override {
        events << "received " + test::hex({answer.begin(), answer.end()});
    }
    QList<QByteArray> events;
    std::string host;
};

QByteArray hexOf(const std::vector<std::uint8_t>& bytes) {
    return test::hex(bytes);
}

} // namespace

class TstClient : public QObject {
    Q_OBJECT
private slots:
    void frames_data();
    void frames();
    void matrix_data();
    void matrix();
    void prepareAndCompleteMakeRun();
    void sessionRunsManyWithinItsCap();
    void sessionPolledFromAnotherLoop();
    void sessionStopFromAnotherThread();
    void sessionEndedEarlyAbandonsWhatIsLeft();
    void sessionOutOfSockets();
    void fleetSettlesAwayFromTheExchanges();
    void fleetWoundDownFinishesWhatIsUnderWay();
    void settingsFilePeakMemory_data();
    void settingsFilePeakMemory();
    void settingsDocumentsOneAfterAnother();
};

// The typed requests build the window's frames byte for byte.
void TstClient::frames_data() {
    QTest::addColumn<int>("which");
    QTest::addColumn<QByteArray>("frame");
    // clang-format off
    QTest::newRow("range read") << 0 << QByteArray("03 00 0A 00 06");
    QTest::newRow("read all") << 1 << QByteArray("03 00 00 00 FF");
    QTest::newRow("range write") << 2 << QByteArray("10 00 0A 00 03 00 01 00 02 12 34");
    QTest::newRow("write one") << 3 << QByteArray("06 00 0A 01 02");
    QTest::newRow("restart") << 4 << QByteArray("06 00 26 00 A5");
    QTest::newRow("text") << 5 << QByteArray("10 00 36 00 03 00 02 00 48 00 69");
    // clang-format on
}

void TstClient::frames() {
    QFETCH(int, which);
    QFETCH(QByteArray, frame);
    const client::Command command = kCommands[which].make();
    QCOMPARE(hexOf(command.frame), frame);
}

void TstClient::matrix_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("fault");
    for (std::size_t c = 0; c < std::size(kCommands); ++c) {
        for (std::size_t f = 0; f < std::size(kFaults); ++f)
            QTest::addRow("%s, %s", kCommands[c].name, kFaults[f].name) << int(c) << int(f);
    }
}

void TstClient::matrix() {
    QFETCH(int, command);
    QFETCH(int, fault);
    const client::Command request = kCommands[command].make();
    const FaultCase& faultCase = kFaults[fault];
    AnswerFault why;
    const OutcomeKind kind = expected(request, faultCase, why);

    const int descriptors = test::openDescriptors();
    auto simulator = std::make_unique<sim::Simulator>();
    QVERIFY(simulator->start("127.0.0.1", 0));
    simulator->setPauseMs(kPauseMs);
    simulator->setFault(faultCase.fault);
    client::Target target{"127.0.0.1", simulator->port()};
    if (faultCase.network == Network::Refused)
        simulator.reset();
    if (faultCase.network == Network::Unresolvable)
        target.host = "no..such..host";

    Recorder recorder;
    QElapsedTimer timer;
    timer.start();
    const client::Outcome outcome = client::run(request, target, limitsFor(faultCase), &recorder);
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed <= limitMs(faultCase), qPrintable(QString("%1 ms").arg(elapsed)));

    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.detail, expectedDetail(faultCase));
    QCOMPARE(outcome.check.fault, why);
    QCOMPARE(outcome.sent, request.frame);
    if (kind == OutcomeKind::NoConnection) {
        QVERIFY(recorder.events.isEmpty());
    } else {
        // The frame went out behind its length prefix, and the observer saw it once connected.
        QCOMPARE(recorder.events.value(0), "sending " + hexOf(request.frame));
        const auto received = simulator->received();
        QCOMPARE(received.size(), std::size_t(1));
        QCOMPARE(Bytes(received[0]).subspan(4).size(), request.frame.size());
        QVERIFY(std::equal(request.frame.begin(), request.frame.end(), received[0].begin() + 4));
    }
    if (outcome.answered()) {
        QVERIFY(!outcome.received.empty());
        QCOMPARE(recorder.events.value(1), "received " + hexOf(outcome.received));
    } else {
        QVERIFY(outcome.received.empty());
        QCOMPARE(recorder.events.size(), kind == OutcomeKind::NoConnection ? 0 : 1);
    }
    if (kind == OutcomeKind::IoError)
        QCOMPARE(QString::fromStdString(outcome.error), "Connection reset by peer");
    if (faultCase.fault == Fault::Oversize && kind == OutcomeKind::Ok)
        QCOMPARE(outcome.received.size(), std::size_t(1024));
    if (faultCase.fault == Fault::Exception)
        QCOMPARE(outcome.check.exceptionCode, korvel::kDeviceFailure);

    // Only an answer that passed its check yields values, and only for reads.
    if (kind == OutcomeKind::Ok && request.isRead()) {
        const RegisterTable device = simulator->registers();
        QCOMPARE(outcome.values.size(), std::size_t(request.count));
        QVERIFY(std::equal(outcome.values.begin(), outcome.values.end(),
                           device.begin() + request.start));
    } else {
        QVERIFY(outcome.values.empty());
    }
    if (kind == OutcomeKind::Ok && !request.isRead() && request.kind != CommandKind::Restart) {
        const RegisterTable device = simulator->registers();
        QVERIFY(std::equal(request.values.begin(), request.values.end(),
                           device.begin() + request.start));
    }
    simulator.reset();
    QTRY_COMPARE(test::openDescriptors(), descriptors);
}

// A many-at-once engine runs its own exchanges between prepare and complete; the halves must
// give what run gives.
void TstClient::prepareAndCompleteMakeRun() {
    sim::Simulator simulator;
    QVERIFY(simulator.start("127.0.0.1", 0));
    simulator.setRegister(3, 0xBEEF);
    const client::Command read = client::readRange(2, 3);
    const client::Target target{"127.0.0.1", simulator.port()};
    const link::Request request = client::prepare(read, target);
    QCOMPARE(request.host, target.host);
    QCOMPARE(request.port, target.port);
    QVERIFY(request.frame.data() == read.frame.data());
    QVERIFY(request.wholeLength); // a read answer is collected whole
    // A write's echo is collected whole where it is checked; the window's rule takes the first
    // arrival.
    QVERIFY(client::prepare(client::restart(), target).wholeLength);
    QVERIFY(!client::prepare(client::restart(), target, client::WriteCheck::ErrorOnly).wholeLength);

    link::Engine engine(client::kDeviceLimits, 1);
    link::Result exchanged;
    engine.start(request, [&exchanged](link::Result done) { exchanged = std::move(done); });
    engine.run();
    const client::Outcome halves = client::complete(read, exchanged);
    const client::Outcome whole = client::run(read, target);
    QCOMPARE(halves.kind, OutcomeKind::Ok);
    QCOMPARE(halves.values, whole.values);
    QCOMPARE(halves.values[1], 0xBEEF);

    // The link's results map one to one.
    link::Result result;
    result.status = link::Status::Received;
    result.answer = {0x83, 0x02};
    const client::Outcome refused = client::complete(read, result);
    QCOMPARE(refused.kind, OutcomeKind::Refused);
    QCOMPARE(refused.check.exceptionCode, 2);
    QCOMPARE(refused.received, result.answer);
    result.status = link::Status::Abandoned;
    QCOMPARE(client::complete(read, result).kind, OutcomeKind::Abandoned);
    result.status = link::Status::NothingReceived;
    QCOMPARE(client::complete(read, result).kind, OutcomeKind::NothingReceived);
}

// Counts commands between their frame going out and their completion.
struct InFlight : client::Observer {
    void sending(const client::Target& target, Bytes) override {
        most = std::max(most, ++now);
        hosts.push_back(target.host);
    }
    void received(const client::Target&, Bytes answer) override { answers += !answer.empty(); }
    int now = 0;
    int most = 0;
    int answers = 0;
    std::vector<std::string> hosts;
};

void TstClient::sessionRunsManyWithinItsCap() {
    std::vector<std::string> hosts;
    for (int i = 1; i <= 12; ++i)
        hosts.push_back("127.0.1." + std::to_string(i));
    sim::Simulator fleet;
    QVERIFY(fleet.start(hosts, 0));
    for (std::size_t i = 0; i < hosts.size(); ++i)
        fleet.module(i).setRegister(7, std::uint16_t(100 + i));

    const int descriptors = test::openDescriptors();
    InFlight inFlight;
    std::vector<std::pair<std::string, std::uint16_t>> read;
    {
        client::Session session(test::kShortLimits, 3);
        session.setObserver(&inFlight);
        for (const std::string& host : hosts) {
            const client::Target target{host, fleet.port()};
            session.submit(client::readRange(7, 1), target, [&, target](client::Outcome outcome) {
                --inFlight.now;
                QCOMPARE(outcome.kind, OutcomeKind::Ok);
                read.emplace_back(target.host, outcome.values.at(0));
            });
        }
        QCOMPARE(session.pending(), hosts.size());
        session.run();
        QCOMPARE(session.pending(), std::size_t(0));
        QVERIFY(!session.stopped());
    }
    QCOMPARE(inFlight.most, 3);
    QCOMPARE(inFlight.answers, 12);
    QCOMPARE(inFlight.hosts, hosts); // begun in the order submitted
    QCOMPARE(read.size(), hosts.size());
    for (const auto& [host, value] : read) {
        const auto index = std::size_t(std::find(hosts.begin(), hosts.end(), host) - hosts.begin());
        QCOMPARE(value, std::uint16_t(100 + index));
    }
    QTRY_COMPARE(test::openDescriptors(), descriptors);
}

// Another event loop (the window's, say) calls poll() whenever it turns; commands chained from
// a completion run the same way.
void TstClient::sessionPolledFromAnotherLoop() {
    sim::Simulator simulator;
    QVERIFY(simulator.start("127.0.0.1", 0));
    simulator.setFault(Fault::Late);
    simulator.setPauseMs(kPauseMs);
    const client::Target target{"127.0.0.1", simulator.port()};
    client::Session session(test::kShortLimits);
    std::vector<OutcomeKind> kinds;
    session.submit(client::writeOne(5, 77), target, [&](client::Outcome written) {
        kinds.push_back(written.kind);
        session.submit(client::readRange(5, 1), target, [&](client::Outcome read) {
            kinds.push_back(read.kind);
            QCOMPARE(read.values, std::vector<std::uint16_t>{77});
        });
    });
    // Nothing waits inside poll(): the late answer needs several turns of this loop.
    int turns = 0;
    QTRY_VERIFY_WITH_TIMEOUT((++turns, session.poll(), session.pending() == 0), 10000);
    QVERIFY(turns > 1);
    QCOMPARE(kinds, (std::vector<OutcomeKind>{OutcomeKind::Ok, OutcomeKind::Ok}));
}

void TstClient::sessionStopFromAnotherThread() {
    sim::Simulator simulator;
    QVERIFY(simulator.start("127.0.0.1", 0));
    simulator.setFault(Fault::Silent);
    const client::Target target{"127.0.0.1", simulator.port()};
    client::Session session(client::kDeviceLimits, 4);
    struct StopOnFourth : client::Observer {
        explicit StopOnFourth(client::Session& session) : session(session) {}
        void sending(const client::Target&, Bytes) override {
            if (++connected == 4)
                stopper = std::thread([this] { session.stop(); });
        }
        void received(const client::Target&, Bytes) override {}
        client::Session& session;
        std::thread stopper;
        int connected = 0;
    } observer(session);
    session.setObserver(&observer);
    std::vector<OutcomeKind> kinds;
    for (int i = 0; i < 10; ++i)
        session.submit(client::readAll(), target,
                       [&](client::Outcome outcome) { kinds.push_back(outcome.kind); });
    QElapsedTimer timer;
    timer.start();
    session.run();
    observer.stopper.join();
    // Well inside the 30 s answer limit: the four in flight were closed, six never connected.
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(session.stopped());
    QCOMPARE(observer.connected, 4);
    QCOMPARE(kinds, std::vector<OutcomeKind>(10, OutcomeKind::Abandoned));
    // A stopped session sends nothing more.
    session.submit(client::restart(), target,
                   [&](client::Outcome outcome) { kinds.push_back(outcome.kind); });
    session.run();
    QCOMPARE(kinds.back(), OutcomeKind::Abandoned);
    QCOMPARE(observer.connected, 4);
    QCOMPARE(simulator.restarts(), 0);
}

// A session that goes with commands unfinished (the window closing) closes their connections
// and tells their completions before it is gone.
void TstClient::sessionEndedEarlyAbandonsWhatIsLeft() {
    sim::Simulator simulator;
    QVERIFY(simulator.start("127.0.0.1", 0));
    simulator.setFault(Fault::Silent);
    const int descriptors = test::openDescriptors();
    std::vector<OutcomeKind> kinds;
    {
        client::Session session(client::kDeviceLimits, 1);
        for (int i = 0; i < 2; ++i)
            session.submit(client::readAll(), {"127.0.0.1", simulator.port()},
                           [&](client::Outcome outcome) { kinds.push_back(outcome.kind); });
        QTRY_COMPARE((session.poll(), simulator.connections()), 1);
        QVERIFY(kinds.empty());
    }
    QCOMPARE(kinds, std::vector<OutcomeKind>(2, OutcomeKind::Abandoned));
    QCOMPARE(simulator.connections(), 1);
    QTRY_COMPARE(test::openDescriptors(), descriptors);
}

// More commands at once than the open-files limit allows: those the system gives no socket end
// as OutOfSockets, not as a module that cannot be reached.
void TstClient::sessionOutOfSockets() {
#ifdef __SANITIZE_ADDRESS__
    QSKIP("the sanitizer runtime itself needs files under so low a limit; the ordinary build runs "
          "this");
#endif
    sim::Simulator simulator;
    QVERIFY(simulator.start("127.0.0.1", 0));
    simulator.setFault(Fault::Silent);
    client::Session session(test::kShortLimits, 64);
    // Its event loop's own descriptors are made with the first command.
    session.submit(client::readRange(0, 1), {"127.0.0.1", simulator.port()}, {});
    session.run();

    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    rlimit tight = original;
    tight.rlim_cur = rlim_t(test::openDescriptors() + 10);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    std::map<OutcomeKind, int> kinds;
    for (int i = 0; i < 40; ++i)
        session.submit(client::readRange(0, 1), {"127.0.0.1", simulator.port()},
                       [&](client::Outcome outcome) {
                           ++kinds[outcome.kind];
                           if (outcome.kind == OutcomeKind::OutOfSockets)
                               QCOMPARE(QString::fromStdString(outcome.error),
                                        QString("Too many open files"));
                       });
    session.run();
    ::setrlimit(RLIMIT_NOFILE, &original);
    QVERIFY(kinds[OutcomeKind::OutOfSockets] > 20);
    QCOMPARE(kinds[OutcomeKind::OutOfSockets] + kinds[OutcomeKind::NothingReceived], 40);
}

// An operation's waiting work (a backup's save) runs off the exchanges' thread: while the first
// module's save is held, every other module (answering later) is read and handed over, and the
// held one comes last.
void TstClient::fleetSettlesAwayFromTheExchanges() {
    std::vector<std::string> hosts;
    for (int i = 1; i <= 6; ++i)
        hosts.push_back("127.0.1." + std::to_string(i));
    sim::Simulator fleet;
    QVERIFY(fleet.start(hosts, 0));
    // Saves are taken up together when they wait together; the first module's waits alone.
    fleet.setPauseMs(500);
    for (std::size_t k = 1; k < hosts.size(); ++k)
        fleet.module(k).setFault(sim::Fault::Late);
    std::vector<client::Target> targets;
    for (const std::string& host : hosts)
        targets.push_back({host, fleet.port()});

    std::mutex mutex;
    std::condition_variable handedOver;
    std::size_t handed = 0, held = 0;
    bool heldTooLong = false;
    client::Operation operation = client::readOperation(7, 1);
    operation.settle = [&](std::span<client::ModuleResult> results) {
        if (std::none_of(results.begin(), results.end(),
                         [](const auto& result) { return result.index == 0; }))
            return;
        std::unique_lock lock(mutex);
        held = results.size();
        heldTooLong = !handedOver.wait_for(lock, std::chrono::seconds(60),
                                           [&] { return handed + held == targets.size(); });
    };
    client::FleetOptions options;
    options.limits = {.answer = std::chrono::seconds(30)};
    client::Fleet run(targets, operation, options);
    std::vector<std::size_t> order;
    run.onResult([&](client::ModuleResult result) {
        QCOMPARE(result.kind, client::Kind::Ok);
        QVERIFY(std::holds_alternative<client::ReadValues>(result.content));
        order.push_back(result.index);
        {
            std::lock_guard lock(mutex);
            ++handed;
        }
        handedOver.notify_all();
    });
    run.run();
    QVERIFY(!heldTooLong);
    QCOMPARE(order.size(), targets.size());
    QCOMPARE(held, std::size_t{1});
    QCOMPARE(order.back(), std::size_t{0});
}

// Wound down (stdout gone, say), a run lets the modules under way finish and begins no more.
void TstClient::fleetWoundDownFinishesWhatIsUnderWay() {
    std::vector<std::string> hosts;
    for (int i = 1; i <= 6; ++i)
        hosts.push_back("127.0.1." + std::to_string(i));
    sim::Simulator fleet;
    QVERIFY(fleet.start(hosts, 0));
    std::vector<client::Target> targets;
    for (const std::string& host : hosts)
        targets.push_back({host, fleet.port()});
    const client::Operation operation = client::writeOperation({{37, 9}});
    client::FleetOptions options;
    options.limits = test::kShortLimits;
    options.jobs = 2;
    client::Fleet run(targets, operation, options);
    std::map<client::Kind, int> kinds;
    run.onResult([&](client::ModuleResult result) {
        ++kinds[result.kind];
        if (result.kind == client::Kind::Abandoned)
            QCOMPARE(result.reason, std::string("write 37..37: abandoned before anything was sent"));
        run.windDown();
    });
    run.run();
    QCOMPARE(kinds[client::Kind::Ok], 2);
    QCOMPARE(kinds[client::Kind::Abandoned], 4);
    int written = 0;
    for (std::size_t k = 0; k < hosts.size(); ++k)
        written += fleet.module(k).registers()[37] == 9;
    QCOMPARE(written, 2);
}

// Shapes that fit under the 16 MiB input limit and cost the parser far more than their size
// once built in memory.
void TstClient::settingsFilePeakMemory_data() {
    QTest::addColumn<QByteArray>("document");
    constexpr int kDeep = 4 << 20;
    const QByteArray objects = QByteArray("{\"a\":").repeated(kDeep / 5) + "1" + QByteArray(kDeep / 5, '}');
    const QByteArray head = R"({"format": "korvel-settings", "formatVersion": 1, "registers": [], "x": )";
    QTest::newRow("nested arrays") << QByteArray(kDeep, '[') + QByteArray(kDeep, ']');
    QTest::newRow("nested objects") << objects;
    QTest::newRow("empty arrays") << head + "[" + QByteArray("[],").repeated(kDeep) + "[]]}";
    QTest::newRow("empty objects") << head + "[" + QByteArray("{},").repeated(kDeep) + "{}]}";
    QTest::newRow("zeros") << head + "[" + QByteArray("0,").repeated(kDeep) + "0]}";
}

// Read in a child process, whose peak resident size starts at what it shares with this one: the
// growth is what the reading took.
void TstClient::settingsFilePeakMemory() {
    QFETCH(QByteArray, document);
    const std::string text = document.toStdString();
    QVERIFY(text.size() <= std::size_t{16} << 20);
    int pipe[2];
    QCOMPARE(::pipe(pipe), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(pipe[0]);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto read = settings::fromJson(text);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const long grew[2] = {after.ru_maxrss - before.ru_maxrss, read ? 1 : 0};
        const bool written = ::write(pipe[1], grew, sizeof grew) == sizeof grew;
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    long grew[2] = {-1, -1};
    const bool got = ::read(pipe[0], grew, sizeof grew) == sizeof grew;
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    QVERIFY(got);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QCOMPARE(grew[1], 0L); // refused
    // In KiB. Twice the document's size, and some room for the allocator's own.
    const long bound = long(text.size() / 1024) * 2 + 8192;
    QVERIFY2(grew[0] <= bound, qPrintable(QString("grew %1 KiB, bound %2 KiB").arg(grew[0]).arg(bound)));
}

// Documents written one after another on one thread (as a backup's saving thread writes them)
// each hold their own registers, whatever the one before held, and read the same as one written
// on a fresh thread.
void TstClient::settingsDocumentsOneAfterAnother() {
    auto file = [](std::vector<settings::Entry> registers) {
        settings::SettingsFile made;
        made.saved = "2026-12-17T03:00:00Z";
        made.host = "127.0.1.1";
        made.port = 5020;
        made.moduleVersion = "1.01";
        made.registers = std::move(registers);
        return made;
    };
    std::vector<settings::Entry> all, changed, few = {{37, 41}, {1, 7}}, other = {{1, 9}, {37, 2}};
    for (int reg = 0; reg < 255; ++reg) {
        all.push_back({reg, std::uint16_t(reg)});
        changed.push_back({reg, std::uint16_t(reg == 100 ? 65535 : reg)});
    }
    const std::vector<settings::SettingsFile> files = {file(all), file(changed), file(few),
                                                       file(other), file({}), file(all)};
    for (const settings::SettingsFile& written : files) {
        const std::string text = settings::toJson(written);
        std::string fresh;
        std::thread([&] { fresh = settings::toJson(written); }).join();
        QCOMPARE(text, fresh);
        const auto read = settings::fromJson(text);
        QVERIFY(read.has_value());
        QCOMPARE(read->registers.size(), written.registers.size());
        for (std::size_t k = 0; k < written.registers.size(); ++k) {
            QCOMPARE(read->registers[k].address, written.registers[k].address);
            QCOMPARE(read->registers[k].value, written.registers[k].value);
        }
    }
}

QTEST_MAIN(TstClient)
#include "tst_client.moc"
