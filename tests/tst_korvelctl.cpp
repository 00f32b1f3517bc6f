// korvelctl run as a process against the in-process simulator on loopback: the bytes each
// command puts on the wire, the exit code of every failure, refused input that sends nothing,
// the three output formats read back by a JSON parser and a CSV reader, and settings files:
// the restore rules, read-back verification, refusals and the backup → restore → diff round trip.
//
// The same tests run against programs built elsewhere, such as the Windows ones under wine:
//   KORVELCTL        the korvelctl to run (default: the one of this build)
//   KORVEL_SIM       a korvel-sim to start as a process instead of the in-process simulator;
//                    what it received is read from the requests it prints
//   KORVEL_LAUNCHER  words put before both programs, e.g. "wine"
#include "device.h"
#include "process_run.h"
#include "simulator.h"
#include "support.h"
#include "wire_cases.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <map>
#include <set>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace korvel;
using sim::Fault;
using test::Run;

namespace {

// The programs under test, from the environment.
struct Programs {
    QStringList launcher = QProcessEnvironment::systemEnvironment()
                               .value("KORVEL_LAUNCHER")
                               .split(' ', Qt::SkipEmptyParts);
    QString korvelctl = qEnvironmentVariable("KORVELCTL", KORVELCTL);
    QString sim = qEnvironmentVariable("KORVEL_SIM");
    // A program started through wine takes seconds, not milliseconds.
    int startMs = launcher.isEmpty() ? 10000 : 60000;
    // A Windows program under wine is given a file as Windows names it, on wine's drive Z:, the
    // root of this file system. Only paths of folders and files: "/?" stays a text.
    bool windows = korvelctl.endsWith(".exe", Qt::CaseInsensitive);

    QString argument(const QString& arg) const {
        const bool path = arg.startsWith('/') && arg.indexOf('/', 1) > 0;
        return windows && path ? "Z:" + QString(arg).replace('/', '\\') : arg;
    }

    void start(QProcess& process, const QString& program, const QStringList& args) const {
        if (launcher.isEmpty())
            process.start(program, args);
        else
            process.start(launcher[0], launcher.mid(1) + QStringList{program} + args);
    }
};

const Programs& programs() {
    static const Programs instance;
    return instance;
}

// A frame in hex with its length prefix before it: four bytes, big-endian.
QByteArray withPrefix(const QByteArray& frameHex) {
    const QByteArray frame = QByteArray::fromHex(frameHex);
    const auto size = static_cast<quint32>(frame.size());
    QByteArray prefix(4, '\0');
    for (int k = 0; k < 4; ++k)
        prefix[k] = static_cast<char>(size >> (8 * (3 - k)));
    return (prefix + frame).toHex(' ').toUpper();
}

// korvel-sim as a process on 127.0.0.1, port 0: the port from its first line, and every request
// it prints ("request: 03 00 00 00 FF (none)"), length prefix put back, as the in-process
// simulator records them.
class SimProcess {
public:
    // Under wine on a loaded machine a process has ended before its first line without a word
    // (once in CI, in some hundred starts); one more start tells that apart from a simulator
    // that cannot start, which fails twice, and the warning keeps it in sight.
    bool start(Fault fault, int pauseMs) {
        if (startOnce(fault, pauseMs))
            return true;
        if (process_.state() != QProcess::NotRunning || port_ != 0)
            return false;
        qWarning() << "korvel-sim ended before its first line; starting it once more";
        return startOnce(fault, pauseMs);
    }
    bool startOnce(Fault fault, int pauseMs) {
        port_ = 0;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        programs().start(process_, programs().sim,
                         {"--host", "127.0.0.1", "--port", "0", "--fault", sim::faultName(fault),
                          "--pause", QString::number(pauseMs)});
        if (!process_.waitForStarted(programs().startMs))
            return failed("did not start");
        static const QRegularExpression listening(
            R"(^korvel-sim listening on 127\.0\.0\.1:(\d+) )");
        QDeadlineTimer deadline(programs().startMs);
        while (!process_.canReadLine()) {
            if (deadline.hasExpired() || !process_.waitForReadyRead(int(deadline.remainingTime())))
                return failed("said nothing");
        }
        const QByteArray line = process_.readLine();
        const auto match = listening.match(QString::fromUtf8(line));
        port_ = match.hasMatch() ? match.captured(1).toInt() : 0;
        return port_ > 0 || failed("said " + line);
    }
    ~SimProcess() { stop(); }
    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(programs().startMs);
        }
    }
    int port() const { return port_; }

    // The trace of a request is out before its answer or close, so once korvelctl has ended
    // everything it caused is in the pipe already: reading what is there is enough.
    const QList<QByteArray>& received() {
        while (process_.waitForReadyRead(0)) {
        }
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine().trimmed();
            if (line.startsWith("request: "))
                received_ << withPrefix(line.mid(9, line.indexOf(" (") - 9));
        }
        return received_;
    }
    // Forgets the last requests, those the tests make to read the registers back.
    void forget(qsizetype keep) { received_.resize(keep); }

private:
    bool failed(const QByteArray& what) {
        qWarning() << "korvel-sim" << what << process_.errorString() << process_.state()
                   << "exit" << process_.exitStatus() << process_.exitCode() << process_.readAll();
        return false;
    }

    QProcess process_;
    int port_ = 0;
    QList<QByteArray> received_;
};

// A module whose one register keeps its value whatever is written to it: the simulated device
// served one connection at a time on its own thread.
class StubbornModule {
public:
    explicit StubbornModule(int ignoredRegister) {
        device_.ignoreWritesTo(ignoredRegister);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (::pipe(stop_) != 0)
            qFatal("no pipe");
        thread_ = std::thread([this] { serve(); });
    }
    ~StubbornModule() {
        [[maybe_unused]] auto written = ::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]})
            ::close(fd);
    }
    int port() const { return port_; }
    RegisterTable registers() const { return device_.registers; }

private:
    bool readable(int fd) {
        pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(fds, 2, 5000) > 0 && !(fds[1].revents & POLLIN);
    }
    bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            const ssize_t got = readable(fd) ? ::recv(fd, into, size, 0) : -1;
            if (got <= 0)
                return false;
            into += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }
    void serve() {
        while (readable(listener_)) {
            const int client = ::accept(listener_, nullptr, nullptr);
            std::uint8_t prefix[4];
            if (client >= 0 && readExactly(client, prefix, 4)) {
                std::vector<std::uint8_t> frame(prefix[2] << 8 | prefix[3]);
                if (readExactly(client, frame.data(), frame.size())) {
                    const Frame answer = device_.answer(frame);
                    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
            }
            if (client >= 0)
                ::close(client);
        }
    }

    sim::Device device_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

// RFC 4180: fields split at commas, quoted fields may hold commas, quotes and line breaks.
QList<QStringList> readCsv(const QString& text) {
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row << field, field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row << field, field.clear();
            rows << row, row.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return rows;
}

QJsonObject jsonLine(const QByteArray& out) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(out.trimmed(), &error);
    if (error.error != QJsonParseError::NoError || out.trimmed().contains('\n'))
        qWarning() << "not one JSON line:" << out;
    return document.object();
}

// A settings file with `value(reg)` in every register 0..254.
QByteArray settingsFile(const std::function<int(int)>& value) {
    QJsonArray registers;
    for (int reg = 0; reg < 255; ++reg)
        registers.append(QJsonObject{{"address", reg}, {"label", ""}, {"value", value(reg)}});
    return QJsonDocument(QJsonObject{{"format", "korvel-settings"},
                                     {"formatVersion", 1},
                                     {"registers", registers}})
        .toJson();
}

// Registers written by the function-16 frames of a request record (in hex).
std::set<int> writtenRegisters(const QList<QByteArray>& record) {
    std::set<int> written;
    for (const QByteArray& hex : record) {
        const QByteArray bytes = QByteArray::fromHex(hex);
        const auto request = [&](int k) { return std::uint8_t(bytes[k]); };
        if (bytes.size() > 8 && request(4) == 16) {
            for (int k = 0; k < request(8); ++k)
                written.insert(request(6) + k);
        }
    }
    return written;
}

} // namespace

class TstKorvelctl : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void wireBytes_data();
    void wireBytes();
    void exitCodes_data();
    void exitCodes();
    void refusedInputSendsNothing_data();
    void refusedInputSendsNothing();
    void outputFormats();
    void textRoundTrip();
    void writeValuesInRowFormats();
    void backupFile();
    void restoreWritesOnlySettings_data();
    void restoreWritesOnlySettings();
    void restoreDryRunSendsNothing();
    void restoreVerificationFailure();
    void restoreStoppedPartWay();
    void settingsFileRefusals_data();
    void settingsFileRefusals();
    void backupRestoreDiffRoundTrip();
    void numbersAreDecimal();
    void documentedExitCodesMatchHelp();
    void backupIntoDirectoryOfOne();
    void writeOfEveryRegisterTakesTwoFrames();
    void restoreOfNothingIsRefused_data();
    void restoreOfNothingIsRefused();
    void csvRestoreOverVerifiedAndUnverifiedIsOneTable();
    void csvHeaderWithoutRows();
    void backupPathTheSystemRefuses_data();
    void backupPathTheSystemRefuses();
    void diffAllNamesRegistersWithoutRow();
    void csvByteOrderMarkOnRequest();

private:
    Run korvelctl(QStringList args, int port = -1, const QByteArray& input = {});
    QString file(const QString& name, const QByteArray& content);

    // The module under test, in-process or a korvel-sim process (started when first needed,
    // so that a test that gives it a fault starts one program, not two).
    bool external() const { return !programs().sim.isEmpty(); }
    bool startSim(Fault fault);
    int port();
    QList<QByteArray> received();
    bool sentNothing();
    // A korvel-sim process is read and written through korvelctl, and those requests are left
    // out of received(), as the in-process simulator's own calls are. Register 255 cannot be
    // read over the wire and stays 0 there.
    RegisterTable registers();
    void setRegister(int reg, std::uint16_t value);

    std::unique_ptr<sim::Simulator> simulator_;
    std::optional<SimProcess> simProcess_;
    std::unique_ptr<QTemporaryDir> dir_;
};

void TstKorvelctl::init() {
    if (!external()) {
        simulator_ = std::make_unique<sim::Simulator>();
        QVERIFY(simulator_->start("127.0.0.1", 0));
        simulator_->setPauseMs(50);
    }
    dir_ = std::make_unique<QTemporaryDir>();
}

void TstKorvelctl::cleanup() {
    simulator_.reset();
    simProcess_.reset();
    dir_.reset();
}

bool TstKorvelctl::startSim(Fault fault) {
    if (!external()) {
        simulator_->setFault(fault);
        return true;
    }
    simProcess_.emplace();
    if (simProcess_->start(fault, 50))
        return true;
    qWarning() << "korvel-sim did not start:" << programs().sim;
    return false;
}

int TstKorvelctl::port() {
    if (!external())
        return simulator_->port();
    if (!simProcess_ && !startSim(Fault::None))
        return 0;
    return simProcess_->port();
}

QList<QByteArray> TstKorvelctl::received() {
    if (external())
        return simProcess_ ? simProcess_->received() : QList<QByteArray>{};
    QList<QByteArray> requests;
    for (const auto& request : simulator_->received())
        requests << test::hex(request);
    return requests;
}

// In-process every connection counts; a process shows the requests only.
bool TstKorvelctl::sentNothing() {
    return external() ? received().isEmpty() : simulator_->connections() == 0;
}

RegisterTable TstKorvelctl::registers() {
    if (!external())
        return simulator_->registers();
    const qsizetype kept = received().size();
    const Run run = korvelctl({"backup", "-"});
    const QJsonArray values = QJsonDocument::fromJson(run.out).object()["registers"].toArray();
    if (run.exitCode != 0 || values.size() != 255)
        qWarning() << "cannot read the registers back:" << run.err;
    RegisterTable table{};
    for (int reg = 0; reg < values.size(); ++reg)
        table[reg] = static_cast<std::uint16_t>(values[reg].toObject()["value"].toInt());
    received();
    simProcess_->forget(kept);
    return table;
}

void TstKorvelctl::setRegister(int reg, std::uint16_t value) {
    if (!external()) {
        simulator_->setRegister(reg, value);
        return;
    }
    const qsizetype kept = received().size();
    const Run run = korvelctl({"write", QString("%1=%2").arg(reg).arg(value)});
    if (run.exitCode != 0)
        qWarning() << "cannot write register" << reg << run.err;
    received();
    simProcess_->forget(kept);
}

Run TstKorvelctl::korvelctl(QStringList args, int port, const QByteArray& input) {
    QProcess process;
    process.setProcessEnvironment(test::environmentWithoutHost());
    QStringList target = {"-H", "127.0.0.1"};
    if (!args.contains("-p"))
        target << "-p" << QString::number(port < 0 ? this->port() : port);
    for (QString& arg : args)
        arg = programs().argument(arg);
    programs().start(process, programs().korvelctl, target + args);
    return test::finish(process, input);
}

QString TstKorvelctl::file(const QString& name, const QByteArray& content) {
    const QString path = dir_->filePath(name);
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    out.write(content);
    return path;
}

// The same bytes as the window's commands (the table the window's tests use too).
void TstKorvelctl::wireBytes_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("wire");
    // clang-format off
    QTest::newRow("read all") << QStringList{"read"} << wire::kReadAll;
    QTest::newRow("range read") << QStringList{"read", "10", "6"} << wire::kReadRange10x6;
    QTest::newRow("range write") << QStringList{"write", "0=1", "1=2", "2=3", "3=4", "4=5", "5=0x1234"} << wire::kWriteRange0x6;
    QTest::newRow("pairs in any order") << QStringList{"write", "5=0x1234", "2=3", "0=1", "1=2", "4=5", "3=4"} << wire::kWriteRange0x6;
    QTest::newRow("one register") << QStringList{"write", "38=0x0102"} << wire::kWriteOne38;
    QTest::newRow("text") << QStringList{"text", "AB"} << wire::kTextAB;
    QTest::newRow("text ł") << QStringList{"text", "ł"} << wire::kTextLWithStroke;
    QTest::newRow("text /? (no option)") << QStringList{"text", "/?"} << QByteArray("00 00 00 0B 10 00 36 00 03 00 02 00 2F 00 3F");
    QTest::newRow("restart") << QStringList{"restart"} << wire::kRestart;
    // clang-format on
}

void TstKorvelctl::wireBytes() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, wire);
    const Run run = korvelctl(args);
    QCOMPARE(run.exitCode, 0);
    const auto received = this->received();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received[0], wire);
}

void TstKorvelctl::exitCodes_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");
    const QStringList read = {"read"};
    const QStringList write = {"write", "37=5"};
    // clang-format off
    QTest::newRow("answer") << int(Fault::None) << false << read << 0 << "";
    QTest::newRow("silent") << int(Fault::Silent) << false << read << 4 << "nothing-received";
    QTest::newRow("close") << int(Fault::CloseAtOnce) << false << read << 4 << "nothing-received";
    QTest::newRow("reset") << int(Fault::Reset) << false << read << 4 << "nothing-received";
    QTest::newRow("exception") << int(Fault::Exception) << false << read << 5 << "error-answer";
    QTest::newRow("wrong function") << int(Fault::WrongFunction) << false << read << 5 << "wrong-function";
    QTest::newRow("short") << int(Fault::ShortAnswer) << false << read << 5 << "incomplete-answer";
    QTest::newRow("refused connection") << int(Fault::None) << true << QStringList{"--connect-timeout", "60000", "read"} << 3 << "no-connection";
    QTest::newRow("write, exception") << int(Fault::Exception) << false << write << 5 << "error-answer";
    QTest::newRow("write, wrong function") << int(Fault::WrongFunction) << false << write << 5 << "wrong-function";
    QTest::newRow("write, silent") << int(Fault::Silent) << false << write << 4 << "nothing-received";
    QTest::newRow("backup, short") << int(Fault::ShortAnswer) << false << QStringList{"backup", "-"} << 5 << "incomplete-answer";
    // clang-format on
}

void TstKorvelctl::exitCodes() {
    QFETCH(int, fault);
    QFETCH(bool, refused);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    // Nothing listens on a refused port from the start: a simulator stopped for it, a wine
    // process killed in particular, may still hold its port for a moment.
    if (!refused)
        QVERIFY(startSim(static_cast<Fault>(fault)));
    const int port = refused ? test::closedPort() : this->port();
    QElapsedTimer clock;
    clock.start();
    const Run run = korvelctl(QStringList{"-o", "json", "--answer-timeout", "300"} + args, port);
    // A refused connect fails at once, not at the end of its (long) connect limit.
    if (refused)
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString("%1 ms").arg(clock.elapsed())));
    QVERIFY2(run.exitCode == exitCode,
             qPrintable(QString("exit code %1, not %2; stdout: %3; stderr: %4")
                            .arg(run.exitCode)
                            .arg(exitCode)
                            .arg(QString::fromUtf8(run.out), run.err)));
    const QJsonObject line = jsonLine(run.out.split('\n').value(0));
    QCOMPARE(line["host"].toString(), "127.0.0.1");
    QCOMPARE(line["port"].toInt(), port);
    QCOMPARE(line["ok"].toBool(), exitCode == 0);
    if (exitCode == 0) {
        QVERIFY(run.err.isEmpty());
        return;
    }
    QCOMPARE(line["error"].toString(), error);
    QVERIFY(!line["reason"].toString().isEmpty());
    // One English line on stderr naming the module.
    QCOMPARE(run.err.count('\n'), 1);
    QVERIFY(run.err.startsWith(QString("korvelctl: 127.0.0.1:%1: ").arg(port)));
}

void TstKorvelctl::refusedInputSendsNothing_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    // clang-format off
    QTest::newRow("mistyped command") << QStringList{"reed", "37"} << "unknown command 'reed'";
    QTest::newRow("register address 256") << QStringList{"write", "256=1"} << "register address '256'";
    QTest::newRow("register address not a number") << QStringList{"write", "x=1"} << "register address 'x'";
    QTest::newRow("not ADDR=VALUE") << QStringList{"write", "37"} << "is not ADDR=VALUE";
    QTest::newRow("value above 65535") << QStringList{"write", "37=65536"} << "outside 0..65535";
    QTest::newRow("hex value above 65535") << QStringList{"write", "37=0x10000"} << "outside 0..65535";
    QTest::newRow("version above 655.35") << QStringList{"write", "23=655.36"} << "'655.36' is outside 0.00..655.35, the version row's range";
    QTest::newRow("negative value") << QStringList{"write", "37=-1"} << "cannot read '-1'";
    QTest::newRow("unknown format") << QStringList{"write", "37=1.5"} << "cannot read '1.5'";
    QTest::newRow("two characters") << QStringList{"write", "55=ab"} << "cannot read 'ab'";
    QTest::newRow("character outside 16 bits") << QStringList{"write", "55=😀"} << "needs two registers";
    QTest::newRow("second pair refused") << QStringList{"write", "37=1", "38=x"} << "cannot read 'x'";
    QTest::newRow("address twice") << QStringList{"write", "37=1", "37=2"} << "given twice";
    QTest::newRow("START past 255") << QStringList{"read", "256"} << "reach past the table";
    QTest::newRow("START + COUNT past 256") << QStringList{"read", "250", "7"} << "reach past the table";
    QTest::newRow("COUNT past 255") << QStringList{"read", "0", "256"} << "reach past the table";
    QTest::newRow("port 0") << QStringList{"-p", "0", "read"} << "port 0 is outside 1..65535";
    QTest::newRow("port 65536") << QStringList{"-p", "65536", "read"} << "port 65536 is outside 1..65535";
    QTest::newRow("text of 101") << QStringList{"text", QString(101, 'a')} << "at most 100";
    QTest::newRow("unknown output") << QStringList{"-o", "xml", "read"} << "unknown output format";
    QTest::newRow("unknown command") << QStringList{"fly"} << "";
    QTest::newRow("no command") << QStringList{} << "";
    QTest::newRow("missing file") << QStringList{"restore", "/nonexistent/file.json"} << "cannot read settings file";
    QTest::newRow("START in hex") << QStringList{"read", "0x10"} << "START: '0x10' is not a decimal number";
    QTest::newRow("write's address in hex") << QStringList{"write", "0x25=5"} << "'0x25' is not a decimal number 0..255";
    QTest::newRow("write's address in upper-case hex") << QStringList{"write", "0X25=6"} << "'0X25' is not a decimal number";
    QTest::newRow("port in hex") << QStringList{"-p", "0x1F6", "read"} << "port: '0x1F6' is not a decimal number";
    QTest::newRow("negative jobs") << QStringList{"--jobs", "-1", "read"} << "--jobs";
    QTest::newRow("unknown option") << QStringList{"read", "--what"} << "--what";
    QTest::newRow("missing argument") << QStringList{"write"} << "ADDR=VALUE";
    QTest::newRow("jobs past any limit") << QStringList{"--jobs", "99999999999", "read"} << "--jobs 99999999999 is outside 1..";
    QTest::newRow("time limit past any limit") << QStringList{"--connect-timeout", "99999999999", "read"} << "--connect-timeout 99999999999 is outside 1..";
    QTest::newRow("text starting with a dash") << QStringList{"text", "-x"} << "a text that starts with '-' goes after --: text -- -x";
    QTest::newRow("two -H") << QStringList{"-H", "127.0.0.2", "read"} << "-H/--host is given 2 times; name every module in one list";
    QTest::newRow("backup to an empty name") << QStringList{"backup", ""} << "FILE is empty";
    QTest::newRow("watch interval below 50") << QStringList{"watch", "--interval", "49"} << "--interval 49 is outside 50..";
    // clang-format on
}

void TstKorvelctl::refusedInputSendsNothing() {
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Run run = korvelctl(args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // The parser's own complaints read as every other refusal.
    QVERIFY2(run.err.startsWith("korvelctl: ") && run.err.endsWith("; nothing was sent\n") &&
                 run.err.count('\n') == 1,
             qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    QVERIFY(sentNothing());
}

// Leading zeros on the command line are decimal, never octal.
void TstKorvelctl::numbersAreDecimal() {
    setRegister(10, 1010);
    setRegister(11, 1111);
    const Run run = korvelctl({"-p", "0" + QString::number(port()), "--connect-timeout", "03000",
                               "-o", "json", "read", "010", "02"});
    QCOMPARE(run.exitCode, 0);
    const QJsonArray registers = jsonLine(run.out)["registers"].toArray();
    QCOMPARE(registers.size(), 2);
    QCOMPARE(registers[0].toObject()["address"].toInt(), 10);
    QCOMPARE(registers[0].toObject()["raw"].toInt(), 1010);
    QCOMPARE(registers[1].toObject()["raw"].toInt(), 1111);
}

// The documented exit-code table (docs/korvelctl.md) says what --help says, code for code.
void TstKorvelctl::documentedExitCodesMatchHelp() {
    QProcess process;
    programs().start(process, programs().korvelctl, {"--help"});
    const Run help = test::finish(process);
    QCOMPARE(help.exitCode, 0);
    QMap<int, QString> fromHelp;
    // --help wraps a long meaning onto lines under its first word; join them again.
    const QString text =
        QString::fromUtf8(help.out).replace(QRegularExpression("\n {7}(?=\\S)"), " ");
    const QRegularExpression line("^  (\\d+) +(.+)$", QRegularExpression::MultilineOption);
    for (auto match = line.globalMatch(text.section("Exit codes:", 1)); match.hasNext();) {
        const auto found = match.next();
        fromHelp[found.captured(1).toInt()] = found.captured(2);
    }
    QFile page(QStringLiteral(KORVEL_SOURCE_DIR) + "/docs/korvelctl.md");
    QVERIFY(page.open(QIODevice::ReadOnly));
    QMap<int, QString> fromPage;
    const QRegularExpression row("^\\| (\\d+) \\| (.+) \\|$", QRegularExpression::MultilineOption);
    const QString document = QString::fromUtf8(page.readAll());
    const QString section =
        document.section("Exit codes (also in `--help`):", 1).section("\n\n", 1, 1);
    for (auto match = row.globalMatch(section); match.hasNext();) {
        const auto found = match.next();
        fromPage[found.captured(1).toInt()] = found.captured(2);
    }
    // The page gives Linux' help; korvelctl.exe's leaves out what Windows lacks.
    if (programs().windows) {
        for (QString& meaning : fromPage)
            meaning.remove(" or raise ulimit -n").remove(" (143 by SIGTERM)");
    }
    QVERIFY(fromHelp.size() >= 9);
    QCOMPARE(fromPage, fromHelp);
}

// A directory means the same with one module as with many: a file per module inside it.
void TstKorvelctl::backupIntoDirectoryOfOne() {
    const QString name = QString("127.0.0.1_%1.json").arg(port());
    for (const QString& where : {dir_->path(), dir_->filePath("new") + "/"}) {
        const Run run = korvelctl({"-o", "json", "backup", where});
        QCOMPARE(run.exitCode, 0);
        const QString file = QDir(where).filePath(name);
        // The path as the program spells it (with backslashes on Windows).
        QVERIFY2(jsonLine(run.out)["file"].toString().replace('\\', '/').endsWith("/" + name),
                 run.out.constData());
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(saved.readAll()).object()["registers"].toArray().size(),
                 255);
    }
}

void TstKorvelctl::outputFormats() {
    setRegister(37, 80);
    setRegister(23, 105);
    const Run json = korvelctl({"-o", "json", "read", "22", "3"});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject object = jsonLine(json.out);
    QCOMPARE(object["ok"].toBool(), true);
    const QJsonArray registers = object["registers"].toArray();
    QCOMPARE(registers.size(), 3);
    QCOMPARE(registers[0].toObject()["label"].toString(), "(Zakres/Kolor 7 – nr)");
    QCOMPARE(registers[1].toObject()["address"].toInt(), 23);
    QCOMPARE(registers[1].toObject()["label"].toString(), "Wersja");
    QCOMPARE(registers[1].toObject()["value"].toString(), "1.05");
    QCOMPARE(registers[1].toObject()["raw"].toInt(), 105);

    // Quotes and commas in a value make the CSV field quoted.
    QCOMPARE(korvelctl({"text", "a,\"b"}).exitCode, 0);
    const Run csv = korvelctl({"-o", "csv", "read", "36", "23"});
    QCOMPARE(csv.exitCode, 0);
    const QList<QStringList> rows = readCsv(QString::fromUtf8(csv.out));
    QCOMPARE(rows.size(), 24);
    QCOMPARE(rows[0], QStringList({"address", "label", "value", "raw"}));
    QCOMPARE(rows[2], QStringList({"37", "Jasność", "80", "80"}));
    QCOMPARE(rows[19], QStringList({"54", "Długość stringu", "4", "4"}));
    QCOMPARE(rows[21], QStringList({"56", "String[2]", ",", "44"}));
    QCOMPARE(rows[22], QStringList({"57", "String[3]", "\"", "34"}));
    QCOMPARE(rows[4][2], "0"); // the first empty row shows its value, the others nothing
    QCOMPARE(rows[5][2], QString());
    QCOMPARE(rows[5][3], "0");

    // The table aligns address, label, value and raw number in columns.
    const Run table = korvelctl({"read", "36", "2"});
    const QStringList lines = QString::fromUtf8(table.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0].simplified(), "36 Port 502 502");
    QCOMPARE(lines[1].simplified(), "37 Jasność 80 80");
    QCOMPARE(lines[0].indexOf("502"), lines[1].indexOf("80"));
    // A line feed in a text register is shown, not let loose on the table's lines.
    setRegister(55, 0x0A);
    const Run control = korvelctl({"read", "55", "2"});
    const QStringList shown = QString::fromUtf8(control.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0].simplified(), QString::fromUtf8("55 String[1] \u240A 10"));
    QCOMPARE(shown[0].indexOf("10"), shown[1].indexOf(QString::number(this->registers()[56])));
}

void TstKorvelctl::textRoundTrip() {
    const QString text = "Zażółć gęślą jaźń 😀 ŁÓDŹ";
    QCOMPARE(korvelctl({"text", text}).exitCode, 0);
    const Run read = korvelctl({"-o", "json", "read", "54", "40"});
    const QJsonArray registers = jsonLine(read.out)["registers"].toArray();
    const int length = registers[0].toObject()["raw"].toInt();
    QCOMPARE(length, text.size());
    QString back;
    for (int k = 1; k <= length; ++k) {
        back += registers[k].toObject()["value"].toString();
        QCOMPARE(registers[k].toObject()["raw"].toInt(), int(text[k - 1].unicode()));
    }
    QCOMPARE(back, text);
}

void TstKorvelctl::writeValuesInRowFormats() {
    const Run run =
        korvelctl({"-o", "json", "write", "23=1.05", "37=0x50", "55=ż", "56=0x41", "57=65"});
    QCOMPARE(run.exitCode, 0);
    const auto received = this->received();
    const RegisterTable regs = registers();
    QCOMPARE(regs[23], 105);
    QCOMPARE(regs[37], 80);
    QCOMPARE(regs[55], 0x17C);
    QCOMPARE(regs[56], 0x41);
    QCOMPARE(regs[57], 65);
    // 23 and 37 alone: function 6 each; 55..57: one function-16 frame.
    QCOMPARE(received.size(), 3);
    QCOMPARE(received[0], QByteArray("00 00 00 05 06 00 17 00 69"));
    QCOMPARE(received[1], QByteArray("00 00 00 05 06 00 25 00 50"));
    QCOMPARE(received[2], QByteArray("00 00 00 0B 10 00 37 00 03 01 7C 00 41 00 41"));
    QCOMPARE(jsonLine(run.out)["registers"].toArray().size(), 5);
}

void TstKorvelctl::backupFile() {
    const QString path = dir_->filePath("module.json");
    const Run run = korvelctl({"backup", path});
    QCOMPARE(run.exitCode, 0);
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QJsonObject document = QJsonDocument::fromJson(saved.readAll()).object();
    QCOMPARE(document["format"].toString(), "korvel-settings");
    QCOMPARE(document["formatVersion"].toInt(), 1);
    QCOMPARE(document["host"].toString(), "127.0.0.1");
    QCOMPARE(document["port"].toInt(), port());
    QCOMPARE(document["moduleVersion"].toString(), "1.01");
    QCOMPARE(document["text"].toString(), "KORVEL");
    QVERIFY(QDateTime::fromString(document["saved"].toString(), Qt::ISODate).isValid());
    const QJsonArray registers = document["registers"].toArray();
    QCOMPARE(registers.size(), 255);
    const RegisterTable device = this->registers();
    for (int reg = 0; reg < 255; ++reg) {
        QCOMPARE(registers[reg].toObject()["address"].toInt(), reg);
        QCOMPARE(registers[reg].toObject()["value"].toInt(), int(device[reg]));
    }
    QCOMPARE(registers[37].toObject()["label"].toString(), "Jasność");
    // "-" writes the same document to stdout.
    const Run stdoutRun = korvelctl({"backup", "-"});
    QCOMPARE(QJsonDocument::fromJson(stdoutRun.out).object()["registers"].toArray().size(), 255);
    // A backup that cannot be saved leaves the one it was to replace as it was.
    {
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write("kept") == 4);
    }
    // No file may grow past 0 bytes, as on a full disk (the signal for it ignored, so that the
    // write fails instead).
    if (programs().launcher.isEmpty()) {
        QProcess limited;
        limited.setProcessEnvironment(test::environmentWithoutHost());
        limited.start("bash", {"-c", "trap '' XFSZ; ulimit -f 0 && exec \"$0\" \"$@\"",
                               programs().korvelctl, "-H", "127.0.0.1", "-p",
                               QString::number(port()), "backup", path});
        const Run unsaved = test::finish(limited);
        QCOMPARE(unsaved.exitCode, 7);
        QVERIFY2(unsaved.err.contains("cannot write settings file"), qPrintable(unsaved.err));
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("kept"));
        QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), QStringList{"module.json"});
    }
    // A stdout that takes nothing, as on a full disk: no backup, and no success either.
    QProcess full;
    full.setProcessEnvironment(test::environmentWithoutHost());
    full.setStandardOutputFile("/dev/full");
    programs().start(full, programs().korvelctl,
                     {"-H", "127.0.0.1", "-p", QString::number(port()), "backup", "-"});
    const Run lost = test::finish(full);
    QCOMPARE(lost.exitCode, 7);
    QVERIFY2(lost.err.contains("korvelctl: cannot write the output"), qPrintable(lost.err));
}

void TstKorvelctl::restoreWritesOnlySettings_data() {
    QTest::addColumn<bool>("includeNetwork");
    QTest::newRow("settings") << false;
    QTest::newRow("with --include-network") << true;
}

void TstKorvelctl::restoreWritesOnlySettings() {
    QFETCH(bool, includeNetwork);
    const RegisterTable before = registers();
    // Values no register holds yet; the text length stays a length.
    const QString path =
        file("all.json", settingsFile([](int reg) { return reg == 54 ? 7 : 1000 + reg; }));
    QStringList args = {"restore", path};
    if (includeNetwork)
        args << "--include-network";
    const Run run = korvelctl(args);
    QCOMPARE(run.exitCode, 0);

    std::set<int> expected;
    for (int reg = 2; reg <= 22; ++reg)
        expected.insert(reg);
    expected.insert(37);
    for (int reg = 50; reg <= 154; ++reg)
        expected.insert(reg);
    if (includeNetwork) {
        for (int reg = 24; reg <= 36; ++reg)
            expected.insert(reg);
    }
    const auto received = this->received();
    QCOMPARE(writtenRegisters(received), expected);
    // As few frames as the runs allow (24..37 joins 37 when the network block is in), then one
    // read back.
    QCOMPARE(received.size(), 4);
    QCOMPARE(received.back(), wire::kReadAll);
    const RegisterTable after = registers();
    for (int reg = 0; reg < kRegisterCount; ++reg) {
        if (expected.count(reg))
            QCOMPARE(after[reg], reg == 54 ? 7 : 1000 + reg);
        else
            QCOMPARE(after[reg],
                     before[reg]); // trigger, counter, version, restart, empty, unmapped
    }
    // A process's restarts show only as writes of register 38, which the set above excludes.
    if (!external())
        QCOMPARE(simulator_->restarts(), 0);
}

void TstKorvelctl::restoreDryRunSendsNothing() {
    const QString path = file("all.json", settingsFile([](int reg) { return reg; }));
    const Run run = korvelctl({"restore", "--dry-run", path});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = QString(run.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith("Send: 10 00 02 00 15 00 02 00 03 "));
    QCOMPARE(lines[1], "Send: 10 00 25 00 01 00 25 ");
    QVERIFY(lines[2].startsWith("Send: 10 00 32 00 69 00 32 "));
    QVERIFY(sentNothing());
}

void TstKorvelctl::restoreVerificationFailure() {
    StubbornModule module(37);
    const QString path = file("all.json", settingsFile([](int reg) { return reg == 54 ? 3 : 7; }));
    const Run run = korvelctl({"-o", "json", "restore", path}, module.port());
    QCOMPARE(run.exitCode, 6);
    QVERIFY2(run.err.contains("differs from what was written in 1 register: 37"),
             qPrintable(run.err));
    const QJsonObject line = jsonLine(run.out);
    QCOMPARE(line["ok"].toBool(), false);
    QCOMPARE(line["error"].toString(), "verify-mismatch");
    const QJsonArray differences = line["differences"].toArray();
    QCOMPARE(differences.size(), 1);
    QCOMPARE(differences[0].toObject()["address"].toInt(), 37);
    QCOMPARE(differences[0].toObject()["writtenRaw"].toInt(), 7);
    QCOMPARE(differences[0].toObject()["readRaw"].toInt(), int(module.registers()[37]));
}

// The module stops answering after the first of three writes: what it already holds is said.
void TstKorvelctl::restoreStoppedPartWay() {
    if (external())
        QSKIP("the fault of one connection is set on the in-process simulator only");
    const QString path = file("all.json", settingsFile([](int reg) { return reg; }));
    simulator_->queueFault(Fault::None);
    simulator_->queueFault(Fault::CloseAtOnce);
    const Run run = korvelctl({"restore", path});
    QCOMPARE(run.exitCode, 4);
    QVERIFY2(
        run.err.contains("restore, write 37..37 (2..22 already written): the module sent nothing"),
        qPrintable(run.err));
    QCOMPARE(int(registers()[2]), 2);
}

void TstKorvelctl::settingsFileRefusals_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("message");
    const QByteArray good = settingsFile([](int reg) { return reg; });
    auto replaced = [&](const char* from, const char* to) {
        return QByteArray(good).replace(from, to);
    };
    // clang-format off
    QTest::newRow("wrong format name") << replaced("korvel-settings", "other") << "format \"other\", expected \"korvel-settings\"";
    QTest::newRow("wrong format version") << replaced("\"formatVersion\": 1", "\"formatVersion\": 2") << "format version 2 is not supported";
    QTest::newRow("format version as a fraction") << replaced("\"formatVersion\": 1", "\"formatVersion\": 1.0") << "\"formatVersion\" 1.0 is not a whole number";
    QTest::newRow("no format version") << replaced("\"formatVersion\"", "\"version\"") << "no \"formatVersion\"";
    QTest::newRow("malformed JSON") << QByteArray("{\n  \"format\": \"korvel-settings\",\n  \"formatVersion\": 1 x\n}") << "line 3: not valid JSON";
    QTest::newRow("truncated") << good.left(good.size() / 2) << "not valid JSON";
    QTest::newRow("empty") << QByteArray("") << "line 1: not valid JSON";
    QTest::newRow("number past any type") << replaced("\"value\": 3\n", "\"value\": 3e999\n") << "not valid JSON";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << "not a JSON object";
    QTest::newRow("no registers") << QByteArray("{\"format\": \"korvel-settings\", \"formatVersion\": 1}") << "no \"registers\" list";
    QTest::newRow("address 256") << replaced("\"address\": 3,", "\"address\": 256,") << "address 256 is outside 0..255";
    QTest::newRow("negative address") << replaced("\"address\": 3,", "\"address\": -3,") << "address -3 is outside 0..255";
    QTest::newRow("value 65536") << replaced("\"value\": 3\n", "\"value\": 65536\n") << "value 65536 is outside 0..65535";
    QTest::newRow("negative value") << replaced("\"value\": 3\n", "\"value\": -1\n") << "value -1 is outside 0..65535";
    QTest::newRow("value not a whole number") << replaced("\"value\": 3\n", "\"value\": 2.5\n") << "value 2.5 is not a whole number 0..65535";
    QTest::newRow("value as text") << replaced("\"value\": 3\n", "\"value\": \"3\"\n") << "value \"3\" is not a whole number 0..65535";
    QTest::newRow("address as text") << replaced("\"address\": 3,", "\"address\": \"3\",") << "address \"3\" is not a whole number 0..255";
    QTest::newRow("duplicate address") << replaced("\"address\": 4,", "\"address\": 3,") << "address 3 appears twice";
    QTest::newRow("value given twice") << replaced("\"value\": 3\n", "\"value\": 3, \"value\": 77\n") << "the key \"value\" appears twice in one object";
    QTest::newRow("list given twice") << replaced("\"formatVersion\": 1", "\"formatVersion\": 1, \"registers\": []") << "the key \"registers\" appears twice in one object";
    QTest::newRow("entry without value") << replaced("\"value\": 3\n", "\"v\": 3\n") << "lacks its \"address\" or \"value\"";
    // Valid, but for 17 MiB of blanks after it: a name such as /dev/zero must not take the memory.
    QTest::newRow("over 16 MiB") << good + QByteArray(17 << 20, ' ') << "holds more than 16 MiB";
    // clang-format on
}

void TstKorvelctl::settingsFileRefusals() {
    QFETCH(QByteArray, document);
    QFETCH(QString, message);
    const QString path = file("bad.json", document);
    for (const QStringList& args :
         {QStringList{"restore", path}, QStringList{"diff", path}, QStringList{"restore", "-"}}) {
        const Run run = korvelctl(args, -1, args.last() == "-" ? document : QByteArray());
        if (args.last() == "-" && document.isEmpty())
            continue; // an empty stdin cannot be told from none here
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QCOMPARE(run.err.count('\n'), 1);
    }
    QVERIFY(sentNothing());
}

void TstKorvelctl::backupRestoreDiffRoundTrip() {
    const QString path = dir_->filePath("module.json");
    QCOMPARE(korvelctl({"backup", path}).exitCode, 0);
    const RegisterTable saved = registers();

    // Change settings, the text and the network block on the module.
    QCOMPARE(korvelctl({"write", "2=7", "37=5", "50=3", "24=10"}).exitCode, 0);
    QCOMPARE(korvelctl({"text", "Inny tekst"}).exitCode, 0);
    // By default diff compares what restore writes; --all every register of the file.
    const Run changed = korvelctl({"-o", "csv", "diff", path});
    QCOMPARE(changed.exitCode, 1);
    QStringList addresses;
    for (const QStringList& row : readCsv(QString::fromUtf8(changed.out)).mid(1))
        addresses << row[0];
    QCOMPARE(addresses.mid(0, 4), QStringList({"2", "37", "50", "54"}));
    const Run all = korvelctl({"-o", "csv", "diff", "--all", path});
    QCOMPARE(all.exitCode, 1);
    const QList<QStringList> rows = readCsv(QString::fromUtf8(all.out));
    addresses.clear();
    for (const QStringList& row : rows.mid(1))
        addresses << row[0];
    QCOMPARE(addresses.mid(0, 5), QStringList({"2", "24", "37", "50", "54"}));
    QCOMPARE(rows[2], QStringList({"24", "IP[0]", "192", "10", "192", "10"}));

    // A running module moves its trigger and counter; a diff after restore is clean all the same.
    QCOMPARE(korvelctl({"restore", path}).exitCode, 0);
    QCOMPARE(korvelctl({"write", "0=9", "1=1234"}).exitCode, 0);
    const Run restored = korvelctl({"diff", path});
    QCOMPARE(restored.exitCode, 0);
    QVERIFY(restored.out.startsWith("No differences"));
    // The network block is restored only when asked for, and compared with --all or with
    // --include-network.
    for (const QString flag : {"--all", "--include-network"}) {
        const Run network = korvelctl({"-o", "json", "diff", flag, path});
        QCOMPARE(network.exitCode, 1);
        QCOMPARE(jsonLine(network.out)["differences"].toArray().size(), flag == "--all" ? 3 : 1);
    }
    QCOMPARE(korvelctl({"restore", "--include-network", path}).exitCode, 0);
    QCOMPARE(korvelctl({"diff", "--include-network", path}).exitCode, 0);
    QCOMPARE(korvelctl({"write", "0=0", "1=0"}).exitCode, 0);
    const Run clean = korvelctl({"diff", "--all", path});
    QCOMPARE(clean.exitCode, 0);
    QCOMPARE(registers(), saved);
}

// 256 registers are more than one frame's 8-bit count holds: 255 in the first, 1 in the second,
// each answered and each register on the module holding what was written.
void TstKorvelctl::writeOfEveryRegisterTakesTwoFrames() {
    QStringList args = {"write"};
    for (int reg = 0; reg < 256; ++reg)
        args << QString("%1=0x%2").arg(reg).arg(0x1000 + reg, 0, 16);
    const Run run = korvelctl(args);
    QCOMPARE(run.exitCode, 0);
    const QList<QByteArray> record = received();
    QCOMPARE(record.size(), 2);
    // 5 + 2 * 255 = 515 bytes, then 5 + 2.
    QVERIFY2(record[0].startsWith("00 00 02 03 10 00 00 00 FF 10 00 10 01 "), record[0]);
    QCOMPARE(record[1], QByteArray("00 00 00 07 10 00 FF 00 01 10 FF"));
    const RegisterTable regs = registers();
    for (int reg = 0; reg < (external() ? 255 : 256); ++reg)
        QCOMPARE(int(regs[reg]), 0x1000 + reg);
}

// A file restore would write nothing of is refused before anything is sent, not "restored".
void TstKorvelctl::restoreOfNothingIsRefused_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QStringList>("flags");
    auto only = [](std::initializer_list<int> addresses) {
        QJsonArray registers;
        for (int reg : addresses)
            registers.append(QJsonObject{{"address", reg}, {"label", ""}, {"value", 1}});
        return QJsonDocument(QJsonObject{{"format", "korvel-settings"},
                                         {"formatVersion", 1},
                                         {"registers", registers}})
            .toJson();
    };
    QTest::newRow("empty list") << only({}) << QStringList{};
    QTest::newRow("read-only registers") << only({0, 1, 23, 38, 40, 200}) << QStringList{};
    QTest::newRow("network without the flag") << only({24, 30, 36}) << QStringList{};
    QTest::newRow("empty list, dry run") << only({}) << QStringList{"--dry-run"};
    QTest::newRow("version only, with --include-network") << only({23}) << QStringList{"--include-network"};
}

void TstKorvelctl::restoreOfNothingIsRefused() {
    QFETCH(QByteArray, document);
    QFETCH(QStringList, flags);
    const Run run = korvelctl(QStringList{"restore"} + flags + QStringList{file("none.json", document)});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("holds no register restore writes") &&
                 run.err.endsWith("; nothing was sent\n"),
             qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    QVERIFY(sentNothing());
}

// Two modules, one of which keeps its own register 37: the CSV is one table under one header,
// every written register with what was read back.
void TstKorvelctl::csvRestoreOverVerifiedAndUnverifiedIsOneTable() {
    if (external())
        QSKIP("needs a second module beside the in-process simulator");
    StubbornModule stubborn(37);
    const QString path = file("all.json", settingsFile([](int reg) { return reg == 54 ? 3 : 7; }));
    QProcess process;
    process.setProcessEnvironment(test::environmentWithoutHost());
    const QString hosts = QString("127.0.0.1:%1,127.0.0.1:%2").arg(port()).arg(stubborn.port());
    process.start(programs().korvelctl, {"-H", hosts, "-o", "csv", "restore", path});
    const Run run = test::finish(process);
    QCOMPARE(run.exitCode, 6);
    const QList<QStringList> rows = readCsv(QString::fromUtf8(run.out));
    QCOMPARE(rows.value(0), (QStringList{"host", "port", "address", "label", "written", "read",
                                         "written_raw", "read_raw"}));
    std::map<QString, int> perModule;
    for (const QStringList& row : rows.mid(1)) {
        QCOMPARE(row.size(), 8);
        ++perModule[row[1]];
        const bool kept = row[1] == QString::number(stubborn.port()) && row[2] == "37";
        QCOMPARE(row[7] == row[6], !kept);
    }
    // Both modules list the same registers written: 2..22, 37, 50..54 and the text's 55..57.
    QCOMPARE(perModule.size(), std::size_t{2});
    QCOMPARE(perModule[QString::number(port())], perModule[QString::number(stubborn.port())]);
}

// A name the system will not take is an output failure with its reason, not "no connection".
void TstKorvelctl::backupPathTheSystemRefuses_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("asDirectoryToo"); // a missing directory is made, a file's folder not
    QTest::newRow("name too long") << QString(300, 'n') + ".json" << "File name too long" << true;
    QTest::newRow("loop of links") << "loop/backup.json" << "Too many levels of symbolic links"
                                   << true;
    QTest::newRow("missing folder") << "missing/backup.json" << "No such file or directory"
                                    << false;
}

void TstKorvelctl::backupPathTheSystemRefuses() {
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QFETCH(bool, asDirectoryToo);
    QVERIFY(QFile::link(dir_->filePath("loop"), dir_->filePath("loop")));
    QStringList targets{dir_->filePath(name)};
    if (asDirectoryToo)
        targets << dir_->filePath(name) + "/";
    for (const QString& target : targets) {
        const Run run = korvelctl({"backup", target});
        QCOMPARE(run.exitCode, 7);
        // Known before the module is asked: it is not read for a backup that cannot be saved.
        QVERIFY2(sentNothing(), qPrintable(target));
        // Windows words its reasons otherwise: there the reason only has to be the system's.
        QVERIFY2((programs().windows || run.err.contains(reason)) &&
                     !run.err.contains("open-files") && !run.err.contains("filesystem error"),
                 qPrintable(run.err));
        QCOMPARE(run.err.count('\n'), 1);
    }
}

// A CSV reader finds its columns even when there are no rows, and a saved backup names its file.
void TstKorvelctl::csvHeaderWithoutRows() {
    const Run none = korvelctl({"-o", "csv", "read", "0", "0"});
    QCOMPARE(none.exitCode, 0);
    QCOMPARE(none.out, QByteArray("address,label,value,raw\r\n"));
    const QString path = dir_->filePath("saved.json");
    const Run saved = korvelctl({"-o", "csv", "backup", path});
    QCOMPARE(saved.exitCode, 0);
    QCOMPARE(saved.out, "file\r\n" + programs().argument(path).toUtf8() + "\r\n");
    const Run clean = korvelctl({"-o", "csv", "diff", path});
    QCOMPARE(clean.exitCode, 0);
    QCOMPARE(clean.out, QByteArray("address,label,file,module,file_raw,module_raw\r\n"));
}

// Registers without a grid row still show their number and a label in a diff of every register.
void TstKorvelctl::diffAllNamesRegistersWithoutRow() {
    const QString path = file("all.json", settingsFile([](int reg) { return reg >= 155 ? 9 : 0; }));
    const Run run = korvelctl({"-o", "csv", "diff", "--all", path});
    QCOMPARE(run.exitCode, 1);
    const QList<QStringList> rows = readCsv(QString::fromUtf8(run.out));
    QStringList addresses;
    for (const QStringList& row : rows.mid(1)) {
        addresses << row[0];
        if (row[0].toInt() >= 155)
            QCOMPARE(row.mid(1), (QStringList{"(no row)", "9", "0", "9", "0"}));
    }
    QVERIFY2(addresses.contains("155") && addresses.contains("254"), qPrintable(addresses.join(',')));
}

// Excel takes UTF-8 for the system's code page unless the file starts with a byte-order mark:
// --bom puts one before the header, and only then.
void TstKorvelctl::csvByteOrderMarkOnRequest() {
    const QByteArray mark = "\xEF\xBB\xBF";
    const Run marked = korvelctl({"--bom", "-o", "csv", "read", "37"});
    QCOMPARE(marked.exitCode, 0);
    QVERIFY2(marked.out.startsWith(mark + "address,label,value,raw\r\n37,Jasność,"),
             marked.out);
    const Run plain = korvelctl({"-o", "csv", "read", "37"});
    QVERIFY2(plain.out.startsWith("address,label,value,raw\r\n"), plain.out);
    // Only CSV carries it; --help names every option's unit.
    QVERIFY(!korvelctl({"--bom", "-o", "json", "read", "37"}).out.startsWith(mark));
    const Run help = korvelctl({"watch", "--help"});
    QVERIFY2(help.out.contains("--interval MS") && help.out.contains("--count N"), help.out);
}

QTEST_MAIN(TstKorvelctl)
#include "tst_korvelctl.moc"
