// The scheduler on its context against the in-process simulator: the order of requests and
// background polls on one module, a poll's patience, deadlines of waiting and running jobs,
// cancels before and during a job (and twice), the queue's limit, jobs of several commands, and
// a stop.
#include "scheduler.h"
#include "simulator.h"
#include "support.h"

#include <asio/io_context.hpp>

#include <QtTest>

using namespace korvel;
using client::JobResult;
using client::JobStatus;
using client::OutcomeKind;
using client::Priority;
using sim::Fault;
using Clock = std::chrono::steady_clock;

namespace {

struct Fixture {
    explicit Fixture(Fault fault, std::size_t queueLength = client::kDefaultQueueLength)
        : scheduler(io, test::kShortLimits, queueLength) {
        if (!simulator.start("127.0.0.1", 0))
            qFatal("the simulator cannot listen");
        simulator.setFault(fault);
        target = {"127.0.0.1", simulator.port()};
    }

    // Turns the context until `done` holds; false after a minute.
    template <typename Done> bool runUntil(Done done) {
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (!done() && Clock::now() < limit)
            io->run_one_for(std::chrono::milliseconds(50));
        return done();
    }

    // A job whose result is kept under `name`.
    client::Scheduler::Done keep(const QString& name) {
        return [this, name](JobResult result) {
            order << name;
            results[name] = std::move(result);
        };
    }

    sim::Simulator simulator;
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
    client::Scheduler scheduler;
    client::Target target;
    QStringList order;
    std::map<QString, JobResult> results;
};

client::JobOptions background(Clock::duration patience) {
    client::JobOptions options;
    options.priority = Priority::Background;
    options.patience = patience;
    return options;
}

} // namespace

class TstScheduler : public QObject {
    Q_OBJECT
private slots:
    void requestsGoBeforePolls_data();
    void requestsGoBeforePolls();
    void deadlinesOfWaitingAndRunningJobs();
    void cancelBeforeAndDuring();
    void queueLimitRefusesRequestsOnly();
    void commandsOfOneJobRunTogether();
    void stopEndsEverything();
};

void TstScheduler::requestsGoBeforePolls_data() {
    QTest::addColumn<int>("patienceMs");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("a patient poll waits") << 60000 << QStringList{"first", "a", "b", "poll"};
    QTest::newRow("a poll past its patience goes first")
        << 0 << QStringList{"first", "poll", "a", "b"};
}

// The module's first job holds its line (a late answer) while the others queue behind it.
void TstScheduler::requestsGoBeforePolls() {
    QFETCH(int, patienceMs);
    QFETCH(QStringList, order);
    Fixture f(Fault::Late);
    f.scheduler.submit(f.target, client::readRange(0, 1), f.keep("first"));
    f.scheduler.submit(f.target, client::readAll(), f.keep("poll"),
                       background(std::chrono::milliseconds(patienceMs)));
    f.scheduler.submit(f.target, client::readRange(1, 1), f.keep("a"));
    f.scheduler.submit(f.target, client::readRange(2, 1), f.keep("b"));
    QCOMPARE(f.scheduler.queued(f.target), std::size_t{4});
    QVERIFY(f.runUntil([&] { return f.order.size() == 4; }));
    QCOMPARE(f.order, order);
    for (const auto& [name, result] : f.results)
        QVERIFY2(result.ok(), qPrintable(name));
    QCOMPARE(f.scheduler.queued(f.target), std::size_t{0});
}

// A silent module: the job in flight is abandoned at its deadline and the one waiting behind it
// ends at its own without being sent, both long before the answer limit.
void TstScheduler::deadlinesOfWaitingAndRunningJobs() {
    Fixture f(Fault::Silent);
    client::JobOptions options;
    options.deadline = Clock::now() + std::chrono::milliseconds(150);
    const auto started = Clock::now();
    f.scheduler.submit(f.target, client::readAll(), f.keep("running"), options);
    f.scheduler.submit(f.target, client::readAll(), f.keep("waiting"), options);
    f.scheduler.submit(f.target, client::readAll(), f.keep("no deadline"));
    QVERIFY(f.runUntil([&] { return f.order.size() == 2; }));
    QVERIFY(Clock::now() - started < test::kShortLimits.answer);
    f.order.sort();
    QCOMPARE(f.order, (QStringList{"running", "waiting"}));
    for (const QString name : {"running", "waiting"}) {
        QCOMPARE(f.results[name].status, JobStatus::Expired);
        QCOMPARE(f.results[name].outcomes.back().kind, OutcomeKind::Abandoned);
    }
    QCOMPARE(f.results["running"].outcomes.back().sent.size(), std::size_t{5});
    QVERIFY(f.results["waiting"].outcomes.back().sent.empty());
    // The job without one takes its turn and waits for the module as long as its limits say.
    QVERIFY(f.runUntil([&] { return f.order.size() == 3; }));
    QCOMPARE(f.results["no deadline"].status, JobStatus::Done);
    QCOMPARE(f.results["no deadline"].outcomes.back().kind, OutcomeKind::NothingReceived);
    QCOMPARE(f.simulator.connections(), 2);
}

void TstScheduler::cancelBeforeAndDuring() {
    Fixture f(Fault::Silent);
    const auto running = f.scheduler.submit(f.target, client::readAll(), f.keep("running"));
    const auto waiting = f.scheduler.submit(f.target, client::readAll(), f.keep("waiting"));
    QVERIFY(f.runUntil([&] { return f.simulator.connections() == 1; }));
    // Waiting: it leaves the queue, and no result comes.
    QVERIFY(!f.scheduler.cancel(waiting));
    QVERIFY(!f.scheduler.cancel(waiting));
    // In flight: its result still comes, once, however often it is cancelled.
    QVERIFY(f.scheduler.cancel(running));
    QVERIFY(f.scheduler.cancel(running));
    QVERIFY(f.runUntil([&] { return !f.order.isEmpty(); }));
    QVERIFY(!f.scheduler.cancel(running));
    f.simulator.setFault(Fault::None);
    f.scheduler.submit(f.target, client::readRange(0, 1), f.keep("next"));
    QVERIFY(f.runUntil([&] { return f.order.size() == 2; }));
    QCOMPARE(f.order, (QStringList{"running", "next"}));
    QCOMPARE(f.results["running"].status, JobStatus::Abandoned);
    QVERIFY(f.results["next"].ok());
    QCOMPARE(f.simulator.connections(), 2);
    QVERIFY(!f.scheduler.cancel(12345));
}

// One job in flight and one waiting fill a queue of one: another request is refused at once,
// before submit() returns; a background poll is not.
void TstScheduler::queueLimitRefusesRequestsOnly() {
    Fixture f(Fault::Late, 1);
    f.scheduler.submit(f.target, client::readRange(0, 1), f.keep("running"));
    f.scheduler.submit(f.target, client::readRange(0, 1), f.keep("waiting"));
    QCOMPARE(f.scheduler.submit(f.target, client::readRange(0, 1), f.keep("refused")),
             client::Scheduler::JobId{0});
    QCOMPARE(f.order, QStringList{"refused"});
    QCOMPARE(f.results["refused"].status, JobStatus::Busy);
    f.scheduler.submit(f.target, client::readAll(), f.keep("poll"),
                       background(std::chrono::hours(1)));
    QVERIFY(f.runUntil([&] { return f.order.size() == 4; }));
    QCOMPARE(f.order, (QStringList{"refused", "running", "waiting", "poll"}));
}

// A job's commands run back to back, nothing of another job between them; the first that fails
// ends it, and the next job goes on.
void TstScheduler::commandsOfOneJobRunTogether() {
    Fixture f(Fault::Late);
    std::vector<client::Command> writes{client::writeOne(5, 1), client::writeOne(6, 2)};
    f.scheduler.submit(f.target, std::move(writes), f.keep("writes"));
    f.scheduler.submit(f.target, client::readRange(5, 2), f.keep("read"));
    QVERIFY(f.runUntil([&] { return f.order.size() == 2; }));
    QCOMPARE(f.order, (QStringList{"writes", "read"}));
    QCOMPARE(f.results["writes"].outcomes.size(), std::size_t{2});
    QCOMPARE(f.results["read"].outcomes.back().values, (std::vector<std::uint16_t>{1, 2}));

    f.simulator.setFault(Fault::Exception);
    std::vector<client::Command> failing{client::writeOne(7, 3), client::writeOne(8, 4)};
    f.scheduler.submit(f.target, std::move(failing), f.keep("failing"));
    QVERIFY(f.runUntil([&] { return f.order.size() == 3; }));
    QCOMPARE(f.results["failing"].status, JobStatus::Done);
    QCOMPARE(f.results["failing"].outcomes.size(), std::size_t{1});
    QVERIFY(!f.results["failing"].ok());
    QCOMPARE(f.simulator.connections(), 4);
}

void TstScheduler::stopEndsEverything() {
    Fixture f(Fault::Silent);
    f.scheduler.submit(f.target, client::readAll(), f.keep("running"));
    f.scheduler.submit(f.target, client::readAll(), f.keep("waiting"));
    f.scheduler.submit(f.target, client::readAll(), f.keep("poll"), background(std::chrono::hours(1)));
    QVERIFY(f.runUntil([&] { return f.simulator.connections() == 1; }));
    f.scheduler.stop();
    QCOMPARE(f.order.size(), 3);
    for (const auto& [name, result] : f.results) {
        QCOMPARE(result.status, JobStatus::Abandoned);
        QCOMPARE(result.outcomes.back().kind, OutcomeKind::Abandoned);
    }
    f.scheduler.submit(f.target, client::restart(), f.keep("late"));
    QVERIFY(f.runUntil([&] { return f.order.size() == 4; }));
    QCOMPARE(f.results["late"].status, JobStatus::Abandoned);
    QCOMPARE(f.simulator.connections(), 1);
    QCOMPARE(f.simulator.restarts(), 0);
}

QTEST_GUILESS_MAIN(TstScheduler)
#include "tst_scheduler.moc"
