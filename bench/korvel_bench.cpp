// Speed and memory figures, each set beside a plain baseline measured in the same run:
//   1. one exchange through a session vs. a plain blocking-socket exchange of the same bytes;
//   2. "Read all registers" through the window vs. a plain exchange plus one log append;
//   3. one log entry after 50,000 entries vs. after none, and the memory an entry takes;
//   4. start-up to the first paint of the main window vs. a bare window of the same widgets;
//   5. one session reading 1,000 simulated modules at once vs. one of them alone;
//   6. `korvelctl read` from exec to exit vs. a minimal program doing the same raw exchange;
//   7. `korvelctl restore` of a full settings file vs. the same program doing its raw exchanges;
//   8. reading a settings file of 80,000 objects vs. a bare parse of the same document, and
//      the time per object at 80,000 vs. at 8,000 (reading must grow with the file's size).
// Everything talks to the in-process simulator on loopback only (a fleet on 127.0.1.x-127.0.4.x).
#include "LabeledControls.h"
#include "MainUnit.h"
#include "messages.h"
#include "protocol.h"
#include "session.h"
#include "settings_file.h"
#include "simulator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include "program_run.h"

#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The high-water mark of this process's own memory (ru_maxrss would carry the parent's over exec).
long peakKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value;
        }
    }
    return 0;
}

// The baseline: connect, write, read the whole answer, close, with blocking calls and nothing else.
std::vector<std::uint8_t> plainExchange(int port, const Frame& frame, std::size_t expected) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::uint8_t> answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::vector<std::uint8_t> message = {0, 0, 0, static_cast<std::uint8_t>(frame.size())};
        message.insert(message.end(), frame.begin(), frame.end());
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(message.size())) {
            std::uint8_t buffer[1024];
            while (answer.size() < expected) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                answer.insert(answer.end(), buffer, buffer + got);
            }
        }
    }
    ::close(fd);
    return answer;
}

// Runs `a` and `b` in alternating rounds so that drift of the machine hits both alike; returns
// the median microseconds of one call of each.
template <class A, class B>
std::pair<double, double> sideBySide(int rounds, int perRound, A&& a, B&& b) {
    std::vector<double> timesA, timesB;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < perRound; ++i)
            a();
        timesA.push_back(microseconds(Clock::now() - start) / perRound);
        start = Clock::now();
        for (int i = 0; i < perRound; ++i)
            b();
        timesB.push_back(microseconds(Clock::now() - start) / perRound);
    }
    return {median(timesA), median(timesB)};
}

void report(const char* what, double ours, double baseline, double goal, const char* unit = "us") {
    const double ratio = ours / baseline;
    std::printf("%-44s %10.1f %s vs %10.1f %s   ratio %.2f (goal <= %.1f: %s)\n", what, ours, unit,
                baseline, unit, ratio, goal, ratio <= goal ? "met" : "NOT met");
}

void benchExchange(int port) {
    const client::Command command = client::readAll();
    const std::size_t whole = 2 + 2 * 255;
    // Kept across exchanges, as the window and a library handle keep theirs.
    client::Session session(client::kDeviceLimits, 1);
    const client::Target target{"127.0.0.1", port};
    int answered = 0;
    const auto [ours, plain] = sideBySide(
        31, 100,
        [&] {
            session.submit(command, target, [&](client::Outcome outcome) {
                answered += outcome.ok();
            });
            session.run();
        },
        [&] { plainExchange(port, command.frame, whole); });
    report("1. exchange: session vs plain socket", ours, plain, 1.1);
    std::printf("   %d of %d answered\n", answered, 31 * 100);
}

void benchReadAll(int port) {
    TMainForm form;
    form.edIP->setText("127.0.0.1");
    form.sePort->setValue(port);
    form.show();
    // The same size and font as the window's log, so both lay out and scroll the same text.
    QPlainTextEdit bare;
    bare.setFont(form.Memo1->font());
    bare.resize(form.Memo1->size());
    bare.show();
    QCoreApplication::processEvents();
    // Neither side paints: the figure is the work of a command, and the window's loop would
    // otherwise paint what the last round changed while it waits for this one.
    form.setUpdatesEnabled(false);
    bare.setUpdatesEnabled(false);
    const Frame frame = readRegistersFrame(0, 255);
    int round = 0;
    const auto [ours, plain] = sideBySide(
        31, 30,
        [&] {
            form.btnReadAllRegs->click();
            // The outcome comes back to the window's own event loop as a queued call.
            while (form.commandRunning())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            // The log follows its bottom on the next turn of the event loop; that is part of it.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
            if (++round % 300 == 0)
                form.Memo1->clear();
        },
        [&] {
            const auto answer = plainExchange(port, frame, 512);
            bare.appendPlainText(
                QString::fromStdString(messages::kReceivePrefix + hexDump(answer) + "\n"));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        });
    report("2. Read all registers: window vs plain", ours, plain, 1.3);
}

void benchLog(int port) {
    TMainForm form;
    form.edIP->setText("127.0.0.1");
    form.sePort->setValue(port);
    form.show();
    // One read all: LogReceive then logs its 512-byte answer.
    form.btnReadAllRegs->click();
    while (form.commandRunning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
    constexpr int kSample = 2000;
    auto sample = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < kSample; ++i)
            form.LogReceive();
        return microseconds(Clock::now() - start) / kSample;
    };
    const double empty = sample();
    form.Memo1->clear();
    QCoreApplication::processEvents();
    const long before = residentKb();
    constexpr int kEntries = 50000;
    for (int i = 0; i < kEntries; ++i)
        form.LogReceive();
    QCoreApplication::processEvents();
    const long after = residentKb();
    const double full = sample();
    report("3. log entry: after 50,000 vs after none", full, empty, 1.2);
    std::printf("   memory per log entry (1,536 characters + an empty line): %.1f KiB\n",
                double(after - before) / kEntries);
}

// Child process: start-up to the first paint of one kind of window; prints ms and peak KiB.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(Clock::time_point start) : start_(start) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            std::printf("%.3f %ld\n", microseconds(Clock::now() - start_) / 1000, peakKb());
            std::fflush(stdout);
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        return false;
    }

private:
    Clock::time_point start_;
    bool done_ = false;
};

QWidget* bareWindow() {
    auto* window = new QWidget;
    window->resize(983, 779);
    auto* layout = new QHBoxLayout(window);
    auto* registers = new QGroupBox("Registers");
    auto* grid = new QTableWidget(155, 3, registers);
    for (int row = 0; row < 155; ++row)
        for (int column = 0; column < 3; ++column)
            grid->setItem(row, column, new QTableWidgetItem(QString::number(row)));
    auto* right = new QWidget;
    auto* top = new QWidget(right);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->addWidget(top);
    rightLayout->addWidget(new QPlainTextEdit);
    layout->addWidget(registers);
    layout->addWidget(right);
    // The window's own count: 2 line edits, 3 spin boxes, 4 labels, 5 buttons in 3 groups.
    auto* client = new QGroupBox("Client", top);
    new QLineEdit(client);
    new QSpinBox(client);
    new QLabel("IP:", client);
    new QLabel("Port:", client);
    auto* range = new QGroupBox("Read range registers - func 3", top);
    new QSpinBox(range);
    new QSpinBox(range);
    new QLabel("Start Adr:", range);
    new QLabel("Num. of point:", range);
    new QPushButton("Read range registers", range);
    new QPushButton("Write range registers", range);
    auto* text = new QGroupBox("Text", top);
    new QLineEdit(text);
    new QPushButton("Send", text);
    new QPushButton("Read all registers", top);
    new QPushButton("Restart Korvel", top);
    new QMenu(window);
    return window;
}

int startupChild(const QString& kind, int argc, char** argv) {
    const auto start = Clock::now();
    QApplication app(argc, argv);
    FirstPaint probe(start);
    QWidget* window = kind == "main" ? static_cast<QWidget*>(new TMainForm) : bareWindow();
    window->installEventFilter(&probe);
    window->show();
    const int code = app.exec();
    delete window;
    return code;
}

void benchStartup(const QString& self) {
    std::vector<double> ms[2];
    std::vector<double> kb[2];
    const QString kinds[] = {"main", "bare"};
    for (int run = 0; run < 9; ++run) {
        for (int k = 0; k < 2; ++k) {
            QProcess child;
            child.start(self, {"--startup", kinds[k]});
            child.waitForFinished(30000);
            const QStringList figures = QString(child.readAllStandardOutput()).split(' ');
            if (figures.size() == 2) {
                ms[k].push_back(figures[0].toDouble());
                kb[k].push_back(figures[1].toDouble());
            }
        }
    }
    if (ms[0].empty() || ms[1].empty()) {
        std::printf("4. start-up: no figures (child processes failed)\n");
        return;
    }
    report("4. start-up to first paint: window vs bare", median(ms[0]), median(ms[1]), 1.3, "ms");
    std::printf("   peak memory: window %.0f KiB, bare %.0f KiB (ratio %.2f)\n", median(kb[0]),
                median(kb[1]), median(kb[0]) / median(kb[1]));
}

// A fleet of modules that each answer a read of all registers after 200 ms, read all at once by
// one engine, against the same read of one module.
void benchFleet() {
    constexpr int kModules = 1000;
    client::raiseOpenFileLimit();
    std::vector<std::string> hosts;
    for (int i = 0; i < kModules; ++i)
        hosts.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
    sim::Simulator fleet;
    std::string error;
    if (!fleet.start(hosts, 0, &error)) {
        std::printf("5. fleet: no figures (%s)\n", error.c_str());
        return;
    }
    fleet.setPauseMs(200);
    fleet.setFaultShare(sim::Fault::Late, 100, 1);
    const client::Command command = client::readAll();
    std::vector<double> one, all;
    int answered = 0;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        client::run(command, {hosts[0], fleet.port()});
        one.push_back(microseconds(Clock::now() - start) / 1000);
        client::Session session(client::kDeviceLimits, kModules);
        answered = 0;
        for (const auto& host : hosts) {
            session.submit(command, {host, fleet.port()}, [&](client::Outcome outcome) {
                answered += outcome.ok() && outcome.values.size() == 255;
            });
        }
        start = Clock::now();
        session.run();
        all.push_back(microseconds(Clock::now() - start) / 1000);
    }
    report("5. read all of 1,000 modules at once vs one", median(all), median(one), 2.0, "ms");
    std::printf("   %d of %d answered in full; one after another would take about %.0f ms\n",
                answered, kModules, median(one) * kModules);
}

// Runs a program to its end with stdout and stderr on /dev/null; false when it failed.
bool runProcess(const std::vector<std::string>& args) {
    return bench::runProgram(args).ok;
}

std::string compactHex(const Frame& frame) {
    std::string hex = hexDump(frame);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

void benchKorvelctl(int port) {
    const std::string portText = std::to_string(port);
    const std::vector<std::string> read = {KORVELCTL, "-H", "127.0.0.1", "-p", portText, "read"};
    const std::vector<std::string> rawRead = {RAW_EXCHANGE, portText,
                                              compactHex(readRegistersFrame(0, 255))};
    if (!runProcess(read) || !runProcess(rawRead)) {
        std::printf("6. korvelctl read: no figures (a process failed)\n");
        return;
    }
    const auto [ours, raw] = sideBySide(
        15, 10, [&] { runProcess(read); }, [&] { runProcess(rawRead); });
    report("6. korvelctl read, exec to exit, vs raw", ours / 1000, raw / 1000, 1.5, "ms");

    // A full settings file: the module's own registers, so restore verifies cleanly.
    sim::Simulator module;
    module.start("127.0.0.1", 0);
    RegisterTable regs = module.registers();
    const std::string path = "/tmp/korvel-bench-settings-" + std::to_string(::getpid()) + ".json";
    const auto file = settings::fromRegisters(regs, settings::kSavedRegisters, "127.0.0.1",
                                              module.port(), "2026-01-01T00:00:00Z");
    std::ofstream(path) << settings::toJson(file);
    const std::string modulePort = std::to_string(module.port());
    const std::vector<std::string> restore = {KORVELCTL,  "-H",      "127.0.0.1", "-p",
                                              modulePort, "restore", path};
    std::vector<std::string> rawRestore = {RAW_EXCHANGE, modulePort};
    for (const settings::Run& run : settings::restoreRuns(file, false))
        rawRestore.push_back(compactHex(writeRegistersFrame(run.start, run.values)));
    rawRestore.push_back(compactHex(readRegistersFrame(0, 255)));
    if (!runProcess(restore) || !runProcess(rawRestore)) {
        std::printf("7. korvelctl restore: no figures (a process failed)\n");
        std::remove(path.c_str());
        return;
    }
    const auto [restoreOurs, restoreRaw] = sideBySide(
        15, 10, [&] { runProcess(restore); }, [&] { runProcess(rawRestore); });
    report("7. korvelctl restore, exec to exit, vs raw", restoreOurs / 1000, restoreRaw / 1000, 1.3,
           "ms");
    std::remove(path.c_str());
}

// A full settings file carrying `objects` more objects under a key of its own, as a later
// version of the format might.
std::string settingsDocument(int objects) {
    RegisterTable regs{};
    nlohmann::ordered_json document =
        nlohmann::ordered_json::parse(settings::toJson(settings::fromRegisters(
            regs, settings::kSavedRegisters, "127.0.0.1", 502, "2026-01-01T00:00:00Z")));
    nlohmann::ordered_json& history = document["history"] = nlohmann::ordered_json::array();
    for (int i = 0; i < objects; ++i)
        history.push_back({{"address", i % kRegisterCount}, {"value", i % 65536}, {"by", "bench"}});
    return document.dump(1);
}

void benchSettingsFile() {
    // Within the file's own limit on values (each object here holds four), as a real file is.
    constexpr int kLarge = static_cast<int>(settings::kMaxValues / 4 - 1000);
    constexpr int kSmall = kLarge / 10;
    const std::string small = settingsDocument(kSmall);
    const std::string large = settingsDocument(kLarge);
    // Ten times past it: what a file someone got wrong costs before it is refused.
    const std::string over = settingsDocument(10 * kLarge);
    if (!settings::fromJson(small) || !settings::fromJson(large) || settings::fromJson(over)) {
        std::printf("8. settings file: no figures (the limits are not where this expects)\n");
        return;
    }
    std::size_t parsed = 0;
    const auto [ours, bare] = sideBySide(
        5, 1, [&] { settings::fromJson(large); },
        [&] { parsed += nlohmann::json::parse(large).size(); });
    char label[64];
    std::snprintf(label, sizeof label, "8. settings file, %d objects, vs bare parse", kLarge);
    report(label, ours / 1000, bare / 1000, 2.0, "ms");
    const auto [large1, small1] = sideBySide(
        5, 1, [&] { settings::fromJson(large); }, [&] { settings::fromJson(small); });
    report("8. settings file, time per object, 10x larger", large1 / kLarge, small1 / kSmall, 1.3);
    const auto [refused, overBare] = sideBySide(
        5, 1, [&] { settings::fromJson(over); },
        [&] { parsed += nlohmann::json::parse(over).size(); });
    report("8. a file past the limit refused, vs bare parse", refused / 1000, overBare / 1000, 1.0,
           "ms");
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 3 && QString(argv[1]) == "--startup")
        return startupChild(argv[2], argc, argv);

    QApplication app(argc, argv);
    sim::Simulator simulator;
    if (!simulator.start("127.0.0.1", 0)) {
        std::fprintf(stderr, "cannot start the simulator\n");
        return 1;
    }
    // Figures named on the command line run alone (`korvel_bench 1 2`); none named, all run.
    const QStringList chosen = app.arguments().mid(1);
    auto wanted = [&chosen](const char* figure) {
        return chosen.isEmpty() || chosen.contains(figure);
    };
    std::printf("Korvel benchmarks (medians; the simulator runs in-process on 127.0.0.1)\n");
    if (wanted("4"))
        benchStartup(QCoreApplication::applicationFilePath());
    if (wanted("1"))
        benchExchange(simulator.port());
    if (wanted("2"))
        benchReadAll(simulator.port());
    if (wanted("3"))
        benchLog(simulator.port());
    if (wanted("5"))
        benchFleet();
    if (wanted("6") || wanted("7"))
        benchKorvelctl(simulator.port());
    if (wanted("8"))
        benchSettingsFile();
    return 0;
}
