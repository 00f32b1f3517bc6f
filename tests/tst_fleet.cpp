// korvelctl on many modules at once, run as a process against an in-process fleet of simulated
// modules on 127.0.1.x: outcomes and exit codes over a mixed fleet, the summary, per-module
// output in the three formats, backups into a directory, restore and diff across the fleet,
// scan, Ctrl+C, and --jobs. Addresses where nothing listens stand for absent modules.
#include "process_run.h"
#include "settings_file.h"
#include "simulator.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <fcntl.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvel;
using sim::Fault;
using test::Run;

namespace {

constexpr int kModules = 8;
// Loopback addresses where nothing listens: a connection to them is refused at once.
const QString kAbsent = "127.0.1.101-127.0.1.103";

int connectionsTo(const sim::Simulator& simulator) {
    int sum = 0;
    for (std::size_t k = 0; k < simulator.size(); ++k)
        sum += simulator.module(k).connections();
    return sum;
}

QString host(int index) {
    return "127.0.1." + QString::number(index + 1);
}

// The lines of `text` that contain `needle`.
QStringList linesWith(const QString& text, const QString& needle) {
    QStringList found;
    for (const QString& line : text.split('\n'))
        if (line.contains(needle))
            found << line;
    return found;
}

} // namespace

class TstFleet : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void readOverMixedFleet();
    void writeToManyThenEachHoldsIt();
    void backupIntoDirectoryRestoreAndDiff();
    void backupOfSeveralRefusesStdout();
    void unsavedBackupsCountInTheExitCode();
    void closedPipeIsAnOutputFailure();
    void interruptWhileStdoutIsBlocked_data();
    void interruptWhileStdoutIsBlocked();
    void stalledReaderHoldsTheFleet();
    void pluralForms();
    void watchPrintsChangesAndOutages();
    void watchEndsAfterItsCount();
    void scanListsOnlyAnsweringModules();
    void scanNamesModulesThatAnsweredWithAnError();
    void jsonLineForEveryModule();
    void csvRowsCarryHostAndPort();
    void eachModuleShowsItsOwnRows_data();
    void eachModuleShowsItsOwnRows();
    void interruptEndsCleanly_data();
    void interruptEndsCleanly();
    void oneJobAtATimeStillCompletes();
    void badHostListSendsNothing();
    void openFilesLimitLowersConcurrency();
    void progressLineOnlyOnATerminal();
    void watchCountEndsWithTheFailure_data();
    void watchCountEndsWithTheFailure();
    void interruptedWriteSaysWhatMayBeWritten();
    void lostOutputStillNamesEveryModule();
    void backupWaitingOnTheDiskLeavesOthersTheirTime();

private:
    QStringList fleet(const QString& extra = {}) const;
    Run korvelctl(const QStringList& args);
    int connections() const;
    int pagedStdout(QProcess& process);

    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<QTemporaryDir> dir_;
};

void TstFleet::init() {
    simulator_ = std::make_unique<sim::Simulator>();
    std::vector<std::string> hosts;
    for (int k = 0; k < kModules; ++k)
        hosts.push_back(host(k).toStdString());
    QVERIFY(simulator_->start(hosts, 0));
    dir_ = std::make_unique<QTemporaryDir>();
}

void TstFleet::cleanup() {
    simulator_.reset();
    dir_.reset();
}

// -H for the whole simulated fleet, optionally with more entries, and the fleet's port.
QStringList TstFleet::fleet(const QString& extra) const {
    QString hosts = host(0) + "-" + host(kModules - 1);
    if (!extra.isEmpty())
        hosts += "," + extra;
    return {"-H", hosts, "-p", QString::number(simulator_->port())};
}

// Short limits, so that a silent module costs a fifth of a second.
Run TstFleet::korvelctl(const QStringList& args) {
    QProcess process;
    process.setProcessEnvironment(test::environmentWithoutHost());
    process.start(KORVELCTL,
                  QStringList{"--connect-timeout", "500", "--answer-timeout", "200"} + args);
    return test::finish(process);
}

int TstFleet::connections() const {
    return connectionsTo(*simulator_);
}

// korvelctl's stdout into a FIFO that holds one page, so that a module's lines fill it; the
// reader's end is open here, without waiting. Its descriptor, or -1.
int TstFleet::pagedStdout(QProcess& process) {
    const QString fifo = dir_->filePath("stdout");
    if (::mkfifo(fifo.toLocal8Bit().constData(), 0600) != 0)
        return -1;
    const int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    if (reader < 0 || ::fcntl(reader, F_SETPIPE_SZ, 4096) <= 0)
        return -1;
    process.setProcessEnvironment(test::environmentWithoutHost());
    process.setStandardOutputFile(fifo);
    return reader;
}

void TstFleet::readOverMixedFleet() {
    simulator_->module(2).setFault(Fault::Silent);
    simulator_->module(5).setFault(Fault::Exception);
    const Run run = korvelctl(fleet(kAbsent.section('-', 0, 0)) + QStringList{"read", "37"});
    // The worst of no connection (3), nothing received (4) and an error answer (5).
    QCOMPARE(run.exitCode, 5);
    const QString out = QString::fromUtf8(run.out);
    QCOMPARE(out.count("== 127.0.1."), kModules - 2);
    QVERIFY(!out.contains(host(2) + ":") && !out.contains(host(5) + ":"));
    const QString port = ":" + QString::number(simulator_->port());
    QVERIFY2(run.err.contains("korvelctl: 9 modules in "), qPrintable(run.err));
    QVERIFY2(run.err.contains(": 6 ok, 1 no connection, 1 nothing received, 1 error answer, 0 "
                              "verify mismatch\n"),
             qPrintable(run.err));
    QCOMPARE(linesWith(run.err, "korvelctl: nothing received:"),
             QStringList{"korvelctl: nothing received: " + host(2) + port});
    QCOMPARE(linesWith(run.err, "korvelctl: error answer:"),
             QStringList{"korvelctl: error answer: " + host(5) + port});
    QCOMPARE(linesWith(run.err, "korvelctl: no connection:"),
             QStringList{"korvelctl: no connection: 127.0.1.101" + port});
    // Each failure also has its own line naming the module and what failed.
    QCOMPARE(linesWith(run.err, host(2) + port + ": read 37..37: the module sent nothing").size(),
             1);

    simulator_->module(5).setFault(Fault::None);
    QCOMPARE(korvelctl(fleet() + QStringList{"read", "37"}).exitCode, 4);
    simulator_->module(2).setFault(Fault::None);
    const Run clean = korvelctl(fleet() + QStringList{"read", "37"});
    QCOMPARE(clean.exitCode, 0);
    QVERIFY(linesWith(clean.err, "korvelctl: no connection").isEmpty());
}

void TstFleet::writeToManyThenEachHoldsIt() {
    const Run run = korvelctl(fleet() + QStringList{"write", "37=7", "40=3", "41=2"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains(": 8 ok, 0 no connection"), qPrintable(run.err));
    for (int k = 0; k < kModules; ++k) {
        const RegisterTable regs = simulator_->module(k).registers();
        QCOMPARE(regs[37], 7);
        QCOMPARE(regs[40], 3);
        QCOMPARE(regs[41], 2);
        // One function-6 frame and one function-16 frame for the run 40..41.
        const auto received = simulator_->module(k).received();
        QCOMPARE(received.size(), std::size_t{2});
        QCOMPARE(received[0][4], 6);
        QCOMPARE(received[1][4], 16);
    }
}

void TstFleet::backupIntoDirectoryRestoreAndDiff() {
    for (int k = 0; k < kModules; ++k)
        simulator_->module(k).setRegister(37, static_cast<std::uint16_t>(k + 1));
    const QString backups = dir_->filePath("backups/hall");
    const Run backup = korvelctl(fleet() + QStringList{"backup", backups});
    QCOMPARE(backup.exitCode, 0);
    QStringList files = QDir(backups).entryList(QDir::Files, QDir::Name);
    QCOMPARE(files.size(), kModules);
    for (int k = 0; k < kModules; ++k) {
        const QString name = host(k) + "_" + QString::number(simulator_->port()) + ".json";
        QFile file(QDir(backups).filePath(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
        const auto read = settings::fromJson(file.readAll().toStdString());
        QVERIFY2(read, read ? "" : read.error().text.c_str());
        QCOMPARE(QString::fromStdString(read->host), host(k));
        const auto entry = std::find_if(read->registers.begin(), read->registers.end(),
                                        [](const settings::Entry& e) { return e.address == 37; });
        QCOMPARE(entry->value, k + 1);
    }

    // The first module's settings against the whole fleet: every other module differs.
    const QString first =
        QDir(backups).filePath(host(0) + "_" + QString::number(simulator_->port()) + ".json");
    const Run diff = korvelctl(fleet() + QStringList{"diff", first});
    QCOMPARE(diff.exitCode, 1);
    QVERIFY2(diff.err.contains(": 1 ok, ") && diff.err.contains(", 7 differ"),
             qPrintable(diff.err));
    QCOMPARE(linesWith(diff.err, "korvelctl: differ:").size(), 1);
    QVERIFY(!linesWith(diff.err, "korvelctl: differ:")[0].contains(host(0) + ":"));

    simulator_->module(4).setFault(Fault::Silent);
    const Run restore = korvelctl(fleet() + QStringList{"restore", first});
    QCOMPARE(restore.exitCode, 4);
    for (int k = 0; k < kModules; ++k)
        QCOMPARE(simulator_->module(k).registers()[37], k == 4 ? 5 : 1);
    simulator_->module(4).setFault(Fault::None);
    QCOMPARE(korvelctl(fleet() + QStringList{"restore", first}).exitCode, 0);
    const Run same = korvelctl(fleet() + QStringList{"diff", first});
    QCOMPARE(same.exitCode, 0);
    QCOMPARE(QString::fromUtf8(same.out).count("No differences between"), kModules);
}

void TstFleet::backupOfSeveralRefusesStdout() {
    const Run run = korvelctl(fleet() + QStringList{"backup", "-"});
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.out.isEmpty());
    // One file's IP settings on many modules would give them all one address.
    const QString file = dir_->filePath("one.json");
    QCOMPARE(korvelctl({"-H", host(0), "-p", QString::number(simulator_->port()), "backup", file})
                 .exitCode,
             0);
    const int before = connections();
    const Run network = korvelctl(fleet() + QStringList{"restore", "--include-network", file});
    QCOMPARE(network.exitCode, 2);
    QVERIFY2(network.err.startsWith("korvelctl: restore --include-network takes one module") &&
                 network.err.endsWith("; nothing was sent\n"),
             qPrintable(network.err));
    QCOMPARE(connections(), before);
}

// A backup that cannot be saved is no success: counted, named, and in the worst exit code
// ahead of a silent module's.
void TstFleet::unsavedBackupsCountInTheExitCode() {
    simulator_->module(2).setFault(Fault::Silent);
    const QString port = QString::number(simulator_->port());
    QVERIFY(QDir(dir_->path()).mkpath("backups/" + host(4) + "_" + port + ".json"));
    for (const char* format : {"table", "json"}) {
        const Run run =
            korvelctl(fleet() + QStringList{"-o", format, "backup", dir_->filePath("backups")});
        QCOMPARE(run.exitCode, 7);
        QVERIFY2(run.err.contains(": 6 ok, 0 no connection, 1 nothing received, 0 error answer, "
                                  "0 verify mismatch, 1 output failed\n"),
                 qPrintable(run.err));
        QCOMPARE(linesWith(run.err, "korvelctl: output failed:"),
                 QStringList{"korvelctl: output failed: " + host(4) + ":" + port});
        if (QByteArray(format) == "json") {
            int failed = 0;
            for (const QByteArray& line : run.out.trimmed().split('\n')) {
                const QJsonObject object = QJsonDocument::fromJson(line).object();
                if (object["error"].toString() == "output-failed") {
                    ++failed;
                    QCOMPARE(object["host"].toString(), host(4));
                }
            }
            QCOMPARE(failed, 1);
        }
    }
}

// Output nobody takes any more: `| head -c 100` ends the run with exit 7 and the reason, not
// with a death by SIGPIPE.
void TstFleet::closedPipeIsAnOutputFailure() {
    QProcess process;
    process.setProcessEnvironment(test::environmentWithoutHost());
    process.start("bash", QStringList{"-c", "\"$0\" \"$@\" | head -c 100 >/dev/null; exit "
                                            "${PIPESTATUS[0]}",
                                      KORVELCTL} +
                              fleet() + QStringList{"-o", "json", "read"});
    const Run run = test::finish(process);
    QCOMPARE(run.exitCode, 7);
    QVERIFY2(run.err.contains("korvelctl: cannot write the output (Broken pipe)"),
             qPrintable(run.err));
}

// Ctrl+C or SIGTERM while stdout is full and nobody reads it ends the run as a signal does.
void TstFleet::interruptWhileStdoutIsBlocked_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("Ctrl+C") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
}

void TstFleet::interruptWhileStdoutIsBlocked() {
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QProcess process;
    const int reader = pagedStdout(process);
    QVERIFY(reader >= 0);
    // Every module's whole table: far more than the pipe holds.
    process.start(KORVELCTL, fleet() + QStringList{"-o", "json", "read"});
    QVERIFY(process.waitForStarted());
    auto queued = [reader] {
        int bytes = 0;
        ::ioctl(reader, FIONREAD, &bytes);
        return bytes;
    };
    QTRY_VERIFY_WITH_TIMEOUT(queued() > 0 && connections() == kModules, 20000);
    QCOMPARE(process.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(process.processId()), signal);
    QVERIFY(process.waitForFinished(10000));
    ::close(reader);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
}

// A reader that takes nothing holds the fleet back: modules wait to be taken up rather than
// their reports in memory, and every line comes once it reads.
void TstFleet::stalledReaderHoldsTheFleet() {
    // Well past what may wait: the backlog, a batch being rendered, the output gathered, the
    // modules under way.
    constexpr int kMany = 5000;
    sim::Simulator many;
    std::vector<std::string> hosts;
    for (int k = 0; k < kMany; ++k)
        hosts.push_back("127.0." + std::to_string(20 + k / 250) + "." + std::to_string(1 + k % 250));
    QVERIFY(many.start(hosts, 0));
    auto connected = [&many] { return connectionsTo(many); };
    QProcess process;
    const int reader = pagedStdout(process);
    QVERIFY(reader >= 0);
    QStringList ranges;
    for (int block = 0; block * 250 < kMany; ++block)
        ranges << QString("127.0.%1.1-127.0.%1.%2").arg(20 + block).arg(std::min(250, kMany - block * 250));
    process.start(KORVELCTL, {"-H", ranges.join(','), "-p", QString::number(many.port()), "-o",
                              "json", "read", "0", "1"});
    QVERIFY(process.waitForStarted());
    // The fleet goes on until what waits fills up, then stands still.
    int before = -1;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const int now = connected();
            const bool still = now > 0 && now == before;
            before = now;
            return still;
        }(),
        30000);
    QVERIFY2(before < kMany, qPrintable(QString::number(before)));
    QCOMPARE(process.state(), QProcess::Running);

    QCOMPARE(::fcntl(reader, F_SETFL, 0), 0);
    QByteArray out;
    char chunk[65536];
    for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<int>(got));
    ::close(reader);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(out.count('\n'), kMany);
    QCOMPARE(connected(), kMany);
}

// One module runs as many do; words follow their numbers.
void TstFleet::pluralForms() {
    const Run scan = korvelctl({"-H", host(0), "-p", QString::number(simulator_->port()), "scan"});
    QVERIFY2(scan.err.contains("scanned 1 address in ") &&
                 scan.err.contains(": 1 module answered, 0 silent or refusing\n"),
             qPrintable(scan.err));
    const Run two =
        korvelctl({"-H", host(0) + "," + host(1), "-p", QString::number(simulator_->port()), "read", "37"});
    QVERIFY2(two.err.contains("korvelctl: 2 modules in "), qPrintable(two.err));
}

// Silent addresses are what a scan of a range expects; a module whose answer fails is one to look
// at, so it is named.
void TstFleet::scanNamesModulesThatAnsweredWithAnError() {
    simulator_->module(2).setFault(Fault::Exception);
    simulator_->module(5).setFault(Fault::ShortAnswer);
    const Run run = korvelctl(fleet(kAbsent) + QStringList{"scan"});
    QCOMPARE(run.exitCode, 0);
    const QString port = ":" + QString::number(simulator_->port());
    QVERIFY2(run.err.contains(": 6 modules answered, 3 silent or refusing, 2 answered with an "
                              "error\n"),
             qPrintable(run.err));
    QStringList named = run.err.section("korvelctl: answered with an error:", 1)
                            .section('\n', 0, 0)
                            .split(' ', Qt::SkipEmptyParts);
    named.sort();
    QCOMPARE(named, (QStringList{host(2) + port, host(5) + port}));
}

void TstFleet::scanListsOnlyAnsweringModules() {
    simulator_->module(3).setFault(Fault::Silent);
    simulator_->module(6).setRegister(23, 102);
    for (const char* format : {"table", "json", "csv"}) {
        const Run run = korvelctl(fleet(kAbsent) + QStringList{"-o", format, "scan"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("scanned 11 addresses in ") &&
                     run.err.contains(": 7 modules answered, 4 silent or refusing\n"),
                 qPrintable(run.err));
        const QString out = QString::fromUtf8(run.out);
        QVERIFY(!out.contains(host(3) + " ") && !out.contains(host(3) + ",") &&
                !out.contains("127.0.1.10"));
        if (QByteArray(format) == "table") {
            QStringList lines = out.split('\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.size(), 1 + 7);
            QVERIFY(lines[0].startsWith("host"));
            // In the order of the host list.
            QVERIFY(lines[1].startsWith(host(0) + " ") && lines[7].startsWith(host(7) + " "));
            const QStringList seventh = lines[6].split(' ', Qt::SkipEmptyParts);
            QCOMPARE(seventh,
                     (QStringList{host(6), QString::number(simulator_->port()), "1.02", "KORVEL"}));
        } else if (QByteArray(format) == "csv") {
            QStringList lines = out.split("\r\n", Qt::SkipEmptyParts);
            QCOMPARE(lines.size(), 1 + 7);
            QCOMPARE(lines[0], QString("host,port,version,text"));
            QVERIFY(lines.contains(host(6) + "," + QString::number(simulator_->port()) +
                                   ",1.02,KORVEL"));
        } else {
            std::set<QString> hosts;
            for (const QByteArray& line : run.out.split('\n')) {
                if (line.isEmpty())
                    continue;
                const QJsonObject module = QJsonDocument::fromJson(line).object();
                QCOMPARE(module["ok"].toBool(), true);
                QCOMPARE(module["port"].toInt(), simulator_->port());
                QCOMPARE(module["text"].toString(), QString("KORVEL"));
                hosts.insert(module["host"].toString());
            }
            QCOMPARE(hosts.size(), std::size_t{7});
        }
    }
}

void TstFleet::jsonLineForEveryModule() {
    simulator_->module(1).setFault(Fault::CloseAtOnce);
    // Each module its own brightness, every other one the same: each line shows its module's.
    for (int k = 0; k < kModules; ++k)
        simulator_->module(k).setRegister(37, std::uint16_t(k % 2 ? 50 : 60 + k));
    const Run run = korvelctl(fleet() + QStringList{"-o", "json", "read", "37", "2"});
    QCOMPARE(run.exitCode, 4);
    std::set<QString> hosts;
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    QCOMPARE(lines.size(), kModules);
    for (const QByteArray& line : lines) {
        QJsonParseError error;
        const QJsonObject module = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QString name = module["host"].toString();
        hosts.insert(name);
        QCOMPARE(module["ok"].toBool(), name != host(1));
        if (name == host(1))
            QCOMPARE(module["error"].toString(), QString("nothing-received"));
        else
            QCOMPARE(module["registers"].toArray().size(), 2);
        if (name != host(1)) {
            const int k = name.section('.', 3).toInt() - 1;
            const QJsonObject brightness = module["registers"].toArray()[0].toObject();
            QCOMPARE(brightness["raw"].toInt(), k % 2 ? 50 : 60 + k);
            QCOMPARE(brightness["value"].toString(), QString::number(k % 2 ? 50 : 60 + k));
        }
    }
    QCOMPARE(hosts.size(), std::size_t{kModules});
}

void TstFleet::eachModuleShowsItsOwnRows_data() {
    QTest::addColumn<QString>("format");
    QTest::newRow("table") << "table";
    QTest::newRow("csv") << "csv";
    QTest::newRow("json") << "json";
}

// Modules that differ from the one before in a number, in the width of a column, in a character
// of two registers and back again: in a fleet's output each shows what it shows read alone.
void TstFleet::eachModuleShowsItsOwnRows() {
    QFETCH(QString, format);
    simulator_->module(1).setRegister(1, 65535);      // a wider value column
    simulator_->module(2).setRegister(37, 41);        // one value, the widths as before
    simulator_->module(3).setRegister(54, 2);         // 😀, two text registers
    simulator_->module(3).setRegister(55, 0xD83D);
    simulator_->module(3).setRegister(56, 0xDE00);
    simulator_->module(4).setRegister(55, 'A');       // a plain character where 😀 began
    simulator_->module(6).setRegister(56, 0xDE00);    // a lone half of one
    const Run fleetRun =
        korvelctl(fleet() + QStringList{"--jobs", "1", "-o", format, "read", "0", "255"});
    QCOMPARE(fleetRun.exitCode, 0);
    const QString port = QString::number(simulator_->port());
    QByteArray expected = format == "csv" ? "host,port,address,label,value,raw\r\n" : "";
    for (int k = 0; k < kModules; ++k) {
        const Run alone = korvelctl({"-H", host(k), "-p", port, "-o", format, "read", "0", "255"});
        QCOMPARE(alone.exitCode, 0);
        if (format == "table") {
            expected += "== " + host(k).toUtf8() + ":" + port.toUtf8() + " ==\n" + alone.out + "\n";
        } else if (format == "csv") {
            for (const QByteArray& line : alone.out.split('\n').mid(1))
                if (!line.isEmpty())
                    expected += host(k).toUtf8() + "," + port.toUtf8() + "," + line + "\n";
        } else {
            expected += alone.out;
        }
    }
    QCOMPARE(fleetRun.out, expected);
}

void TstFleet::csvRowsCarryHostAndPort() {
    const Run run = korvelctl(fleet() + QStringList{"-o", "csv", "read", "37", "2"});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = QString::fromUtf8(run.out).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1 + 2 * kModules);
    QCOMPARE(lines[0], QString("host,port,address,label,value,raw"));
    std::set<QString> hosts;
    for (const QString& line : lines.mid(1)) {
        const QStringList fields = line.split(',');
        QCOMPARE(fields.size(), 6);
        QCOMPARE(fields[1], QString::number(simulator_->port()));
        QVERIFY(fields[2] == "37" || fields[2] == "38");
        hosts.insert(fields[0]);
    }
    QCOMPARE(hosts.size(), std::size_t{kModules});

    // A dry run's frames are rows as well: three frames a module under the one header.
    const QString file = dir_->filePath("first.json");
    QCOMPARE(korvelctl({"-H", host(0), "-p", QString::number(simulator_->port()), "backup", file})
                 .exitCode,
             0);
    const int before = connections();
    const Run dry = korvelctl(fleet() + QStringList{"-o", "csv", "restore", "--dry-run", file});
    QCOMPARE(dry.exitCode, 0);
    const QStringList rows = QString::fromUtf8(dry.out).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 1 + 3 * kModules);
    QCOMPARE(rows[0], QString("host,port,frame"));
    const QRegularExpression frame("^[0-9A-F]{2}( [0-9A-F]{2})+$");
    for (const QString& row : rows.mid(1)) {
        const QStringList fields = row.split(',');
        QCOMPARE(fields.size(), 3);
        QVERIFY2(frame.match(fields[2]).hasMatch(), qPrintable(row));
    }
    QCOMPARE(connections(), before);
}

void TstFleet::interruptEndsCleanly_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("Ctrl+C") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
}

void TstFleet::interruptEndsCleanly() {
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    for (int k : {1, 3, 5})
        simulator_->module(k).setFault(Fault::Silent);
    QProcess process;
    process.start(KORVELCTL,
                  fleet() + QStringList{"--answer-timeout", "60000", "-o", "json", "read", "37"});
    QVERIFY(process.waitForStarted());
    // The answering modules print their lines; the silent ones then wait a minute.
    QByteArray out;
    while (out.count('\n') < kModules - 3 && process.state() == QProcess::Running) {
        process.waitForReadyRead(10000);
        out += process.readAllStandardOutput();
    }
    QCOMPARE(out.count('\n'), kModules - 3);
    ::kill(static_cast<pid_t>(process.processId()), signal);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(err.contains("korvelctl: interrupted; 8 modules in ") &&
                 err.contains(": 5 ok, 0 no connection, 0 nothing received, 0 error answer, 0 "
                              "verify mismatch, 3 not finished\n"),
             qPrintable(err));
    // Every module cut short has its own line, on stdout and on stderr.
    const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    std::set<QString> abandoned;
    for (const QByteArray& line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        QCOMPARE(object["ok"].toBool(true), false);
        QCOMPARE(object["error"].toString(), QString("abandoned"));
        QCOMPARE(object["reason"].toString(), QString("read 37..37: abandoned"));
        abandoned.insert(object["host"].toString());
    }
    QCOMPARE(abandoned, (std::set<QString>{host(1), host(3), host(5)}));
    QCOMPARE(linesWith(err, ": read 37..37: abandoned").size(), 3);
}

void TstFleet::oneJobAtATimeStillCompletes() {
    simulator_->module(7).setFault(Fault::Silent);
    const Run run = korvelctl(fleet() + QStringList{"--jobs", "1", "text", "Zażółć"});
    QCOMPARE(run.exitCode, 4);
    QVERIFY2(run.err.contains(": 7 ok, 0 no connection, 1 nothing received"), qPrintable(run.err));
    for (int k = 0; k < kModules - 1; ++k)
        QCOMPARE(simulator_->module(k).registers()[54], 6);
    QCOMPARE(korvelctl(fleet() + QStringList{"--jobs", "0", "read"}).exitCode, 2);
}

void TstFleet::badHostListSendsNothing() {
    for (const QString& hosts :
         {host(0) + ",,", host(2) + "-" + host(0), QString("@/nonexistent")}) {
        const Run run = korvelctl({"-H", hosts, "-p", QString::number(simulator_->port()), "read"});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("-H/--host") && run.err.contains("nothing was sent"),
                 qPrintable(run.err));
    }
    QCOMPARE(connections(), 0);
}

// Under an open-files limit of a dozen, some of which the process itself holds, eight modules
// at once are more sockets than the system grants: korvelctl runs fewer at once and says so,
// rather than reporting live modules as unreachable. Under six it cannot connect at all.
void TstFleet::openFilesLimitLowersConcurrency() {
#ifdef __SANITIZE_ADDRESS__
    QSKIP("the sanitizer runtime itself needs files under so low a limit; the ordinary build runs "
          "this");
#endif
    auto underLimit = [this](int limit, const QStringList& extra) {
        QProcess process;
        // Only the standard streams go on to korvelctl, whatever this process holds open.
        const QString script = "for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec "
                               "$fd>&-\"; done; ulimit -n " +
                               QString::number(limit) + " && exec \"$0\" \"$@\"";
        process.start("bash", QStringList{"-c", script, KORVELCTL} + fleet() + extra +
                                  QStringList{"read", "37"});
        return test::finish(process);
    };
    const Run lowered = underLimit(12, {});
    QCOMPARE(lowered.exitCode, 0);
    QVERIFY2(lowered.err.contains(": 8 ok, 0 no connection"), qPrintable(lowered.err));
    QCOMPARE(linesWith(lowered.err, "--jobs lowered from 512 to ").size(), 1);
    QCOMPARE(lowered.out.count('\n'), 8 * 2 + 8); // a heading, a row and a blank line each

    // Asked for no more than fits, it says nothing.
    const Run fits = underLimit(12, {"--jobs", "1"});
    QCOMPARE(fits.exitCode, 0);
    QVERIFY2(!fits.err.contains("lowered"), qPrintable(fits.err));

    const Run none = underLimit(6, {});
    QCOMPARE(none.exitCode, 3);
    QVERIFY2(none.err.contains("open-files limit") && none.err.contains("nothing was sent"),
             qPrintable(none.err));
    QCOMPARE(none.err.count('\n'), 1);
    QVERIFY(none.out.isEmpty());
    QCOMPARE(connections(), 8 + 8);
}

// script(1) gives korvelctl a terminal for stderr; the silent module keeps the run going for a
// few progress ticks.
void TstFleet::progressLineOnlyOnATerminal() {
    simulator_->module(0).setFault(Fault::Silent);
    QStringList args =
        QStringList{KORVELCTL, "--answer-timeout", "3000"} + fleet() + QStringList{"read", "37"};
    for (QString& arg : args)
        arg = "'" + arg + "'";
    QProcess process;
    process.start("script", {"-qec", args.join(' ') + " >/dev/null", "/dev/null"});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 4);
    const QString terminal = QString::fromUtf8(process.readAllStandardOutput());
    // The silent module holds the run for its 3 s: long enough for a tick after the other seven,
    // however slowly a loaded machine lets them finish.
    QVERIFY2(terminal.contains(QRegularExpression("\rkorvelctl: 7/8 done, 7 succeeded, 0 failed, "
                                                  "\\d+\\.\\d s")),
             qPrintable(terminal));
    QVERIFY(terminal.contains("korvelctl: 8 modules in "));

    const Run piped = korvelctl(fleet() + QStringList{"read", "37"});
    QVERIFY(!piped.err.contains("done,"));
    QVERIFY2(piped.err.contains("korvelctl: 8 modules in "), qPrintable(piped.err));
}

// Two modules watched until Ctrl+C: every value at the first poll, then only changes, one line
// when a module stops answering and one when it answers again.
void TstFleet::watchPrintsChangesAndOutages() {
    const QString port = QString::number(simulator_->port());
    QProcess process;
    process.setProcessEnvironment(test::environmentWithoutHost());
    process.start(KORVELCTL, {"-H", host(0) + "," + host(1), "-p", port, "--answer-timeout", "200",
                              "-o", "json", "watch", "37", "2", "--interval", "50"});
    QList<QJsonObject> lines;
    // Reads lines until one satisfies `wanted`.
    auto waitFor = [&](const std::function<bool(const QJsonObject&)>& wanted) {
        for (;;) {
            while (process.canReadLine()) {
                lines << QJsonDocument::fromJson(process.readLine()).object();
                if (wanted(lines.last()))
                    return true;
            }
            if (!process.waitForReadyRead(20000))
                return false;
        }
    };
    auto of = [](const QString& host, int address) {
        return [host, address](const QJsonObject& line) {
            return line["host"].toString() == host && line["address"].toInt(-1) == address;
        };
    };
    QVERIFY(waitFor([&](const QJsonObject&) { return lines.size() == 4; }));
    const QRegularExpression rfc3339("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$");
    std::set<std::pair<QString, int>> first;
    for (const QJsonObject& line : lines) {
        QVERIFY2(rfc3339.match(line["time"].toString()).hasMatch(), qPrintable(line["time"].toString()));
        QCOMPARE(line["port"].toInt(), simulator_->port());
        QVERIFY(line["previous"].isNull());
        first.insert({line["host"].toString(), line["address"].toInt()});
    }
    QCOMPARE(first, (std::set<std::pair<QString, int>>{
                        {host(0), 37}, {host(0), 38}, {host(1), 37}, {host(1), 38}}));
    QCOMPARE(lines[0]["label"].toString(), QString("Jasność"));

    simulator_->module(0).setRegister(37, 55);
    QVERIFY(waitFor(of(host(0), 37)));
    QCOMPARE(lines.last()["value"].toString(), QString("55"));
    QCOMPARE(lines.last()["raw"].toInt(), 55);
    QCOMPARE(lines.last()["previous"].toInt(), 80);

    simulator_->module(1).setFault(Fault::Silent);
    QVERIFY(waitFor([&](const QJsonObject& line) { return line.contains("ok"); }));
    QCOMPARE(lines.last()["host"].toString(), host(1));
    QCOMPARE(lines.last()["ok"].toBool(true), false);
    QCOMPARE(lines.last()["error"].toString(), QString("nothing-received"));
    simulator_->module(1).setFault(Fault::None);
    QVERIFY(waitFor([&](const QJsonObject& line) { return line.contains("event"); }));
    QCOMPARE(lines.last()["host"].toString(), host(1));
    QCOMPARE(lines.last()["event"].toString(), QString("back"));
    simulator_->module(1).setRegister(38, 7);
    QVERIFY(waitFor(of(host(1), 38)));
    QCOMPARE(lines.last()["previous"].toInt(), 0);

    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);
    while (process.canReadLine())
        lines << QJsonDocument::fromJson(process.readLine()).object();
    // Nothing else: no line for each failed poll, none for values that stayed.
    QCOMPARE(lines.size(), 4 + 4);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(linesWith(err, host(0) + ":" + port + ": ").size(), 1);
    QVERIFY2(linesWith(err, host(0) + ":" + port + ": ")[0].contains(", 1 change, 0 failures"),
             qPrintable(err));
    QVERIFY2(QRegularExpression(", 1 change, [1-9]\\d* failures?")
                 .match(linesWith(err, host(1) + ":" + port + ": ").join('\n'))
                 .hasMatch(),
             qPrintable(err));
    QVERIFY2(err.contains("korvelctl: watched 2 modules: "), qPrintable(err));
}

void TstFleet::watchEndsAfterItsCount() {
    const QStringList one = {"-H", host(0), "-p", QString::number(simulator_->port())};
    const Run csv = korvelctl(one + QStringList{"-o", "csv", "watch", "54", "3", "--interval", "50",
                                                "--count", "3"});
    QCOMPARE(csv.exitCode, 0);
    // Three turns; a turn that finds the last poll still out is skipped by design.
    const QRegularExpressionMatch totals =
        QRegularExpression(": (\\d) polls?, 0 changes, 0 failures(, (\\d) skipped \\(still busy\\))?\n")
            .match(csv.err);
    QVERIFY2(totals.hasMatch(), qPrintable(csv.err));
    const int polls = totals.captured(1).toInt();
    QCOMPARE(polls + totals.captured(3).toInt(), 3);
    QCOMPARE(simulator_->module(0).connections(), polls);
    const QStringList rows = QString::fromUtf8(csv.out).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 1 + 3);
    QCOMPARE(rows[0], QString("time,host,port,address,label,value,raw,previous"));
    QVERIFY2(rows[2].endsWith("," + host(0) + "," + QString::number(simulator_->port()) +
                              ",55,String[1],K,75,"),
             qPrintable(rows[2]));

    const Run table = korvelctl(one + QStringList{"watch", "37", "--interval", "50", "--count", "1"});
    QCOMPARE(table.exitCode, 0);
    const QStringList columns = QString::fromUtf8(table.out).trimmed().split(' ', Qt::SkipEmptyParts);
    QCOMPARE(columns.mid(1), (QStringList{host(0) + ":" + QString::number(simulator_->port()), "37",
                                          "Jasność", "80", "80"}));
}

// A watch that ends by its count with a module still failing ends with that failure's code, as
// its read would: a script can tell a dead module from a quiet one. One that recovered is fine.
void TstFleet::watchCountEndsWithTheFailure_data() {
    QTest::addColumn<QString>("hosts");
    QTest::addColumn<int>("silent");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("absent") << QString("127.0.1.101") << -1 << 3;
    QTest::newRow("silent") << host(0) << 0 << 4;
    QTest::newRow("silent beside an answering one") << host(0) + "," + host(1) << 0 << 4;
    QTest::newRow("answering") << host(1) << -1 << 0;
}

void TstFleet::watchCountEndsWithTheFailure() {
    QFETCH(QString, hosts);
    QFETCH(int, silent);
    QFETCH(int, exitCode);
    if (silent >= 0)
        simulator_->module(silent).setFault(Fault::Silent);
    const Run run = korvelctl({"-H", hosts, "-p", QString::number(simulator_->port()), "watch",
                               "37", "--interval", "50", "--count", "2"});
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains("korvelctl: watched "), qPrintable(run.err));
}

// Ctrl+C while frames are out: a module whose frame went out without an answer may hold it,
// and its line says so.
void TstFleet::interruptedWriteSaysWhatMayBeWritten() {
    for (int k : {1, 3, 5})
        simulator_->module(k).setFault(Fault::Silent);
    QProcess process;
    process.setProcessEnvironment(test::environmentWithoutHost());
    process.start(KORVELCTL, fleet() + QStringList{"--answer-timeout", "60000", "-o", "json",
                                                   "write", "37=7", "40=3", "41=2"});
    QVERIFY(process.waitForStarted());
    QByteArray out;
    while (out.count('\n') < kModules - 3 && process.state() == QProcess::Running) {
        process.waitForReadyRead(10000);
        out += process.readAllStandardOutput();
    }
    QCOMPARE(out.count('\n'), kModules - 3);
    // Each silent module has had its first frame: the simulator records it on arrival.
    QTRY_VERIFY_WITH_TIMEOUT(simulator_->module(1).received().size() == 1 &&
                                 simulator_->module(3).received().size() == 1 &&
                                 simulator_->module(5).received().size() == 1,
                             20000);
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 130);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    const QString port = QString::number(simulator_->port());
    for (int k : {1, 3, 5})
        QCOMPARE(linesWith(err, host(k) + ":" + port + ": "),
                 QStringList{"korvelctl: " + host(k) + ":" + port +
                             ": write 37..37: abandoned; the frame went out, so 37..37 may be "
                             "written"});
}

// With stdout gone, a write lets the modules under way finish and takes up no more; every module
// says on stderr what became of it, the written ones included, since their lines are lost.
void TstFleet::lostOutputStillNamesEveryModule() {
    simulator_->module(6).setFault(Fault::Silent);
    QProcess process;
    process.setProcessEnvironment(test::environmentWithoutHost());
    process.start("bash", QStringList{"-c", "exec \"$0\" \"$@\" >&-", KORVELCTL} + fleet() +
                              QStringList{"--jobs", "3", "write", "37=7"});
    const Run run = test::finish(process);
    QCOMPARE(run.exitCode, 7);
    const QString port = QString::number(simulator_->port());
    int written = 0;
    for (int k = 0; k < kModules; ++k) {
        const QStringList lines = linesWith(run.err, "korvelctl: " + host(k) + ":" + port + ": ");
        QVERIFY2(lines.size() == 1, qPrintable(host(k) + "\n" + run.err));
        const bool done = lines[0].endsWith(": write 37..37: done; its report is lost with the output");
        const bool untouched = lines[0].endsWith(": write 37..37: abandoned before anything was sent");
        const bool silent = lines[0].contains(": write 37..37: the module sent nothing; the frame "
                                              "went out, so 37..37 may be written");
        QVERIFY2(done || untouched || silent, qPrintable(lines[0]));
        QCOMPARE(simulator_->module(k).registers()[37] == 7, done || silent);
        written += done;
    }
    QVERIFY2(written > 0, qPrintable(run.err));
}

// One module's file is a FIFO nobody reads yet: its save waits, and the others' exchanges and
// saves go on meanwhile within their 200 ms, rather than running out of time behind it.
void TstFleet::backupWaitingOnTheDiskLeavesOthersTheirTime() {
    const QString backups = dir_->filePath("backups");
    QVERIFY(QDir().mkpath(backups));
    const QString port = QString::number(simulator_->port());
    auto name = [&](int k) { return QDir(backups).filePath(host(k) + "_" + port + ".json"); };
    QCOMPARE(::mkfifo(name(0).toLocal8Bit().constData(), 0600), 0);
    QProcess process;
    process.setProcessEnvironment(test::environmentWithoutHost());
    process.start(KORVELCTL, QStringList{"--answer-timeout", "200"} + fleet() +
                                 QStringList{"backup", backups});
    QVERIFY(process.waitForStarted());
    const bool othersSaved = QTest::qWaitFor(
        [&] {
            for (int k = 1; k < kModules; ++k)
                if (!QFileInfo(name(k)).isFile())
                    return false;
            return true;
        },
        30000);
    // The waiting save gets its reader whatever happened, so the run can end.
    const int reader = ::open(name(0).toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    const Run run = test::finish(process);
    QByteArray saved(64 * 1024, '\0');
    const ssize_t got = ::read(reader, saved.data(), saved.size());
    ::close(reader);
    QVERIFY(othersSaved);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains(": 8 ok, 0 no connection, 0 nothing received"), qPrintable(run.err));
    QVERIFY(got > 0);
    QVERIFY(settings::fromJson(saved.left(got).toStdString()).has_value());
}

QTEST_APPLESS_MAIN(TstFleet)
#include "tst_fleet.moc"
