/*
 * Polls the same register range on every target at a fixed interval and prints what changed. One
 * session drives it all: poll() submits a read for each idle module and schedules the next turn,
 * and answered() compares the values with the last ones, prints the differences and keeps the new
 * values. Rows go to stdout through Output, while outages, frames and the closing summary go to
 * stderr, so the data stream stays parseable. The loop ends by a signal, by a failed output or
 * once the requested turns are done.
 */
#include "watch.h"

#include "fleet.h"
#include "grid_cells.h"
#include "protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace korvel::cli {
namespace {

using Clock = std::chrono::steady_clock;

// RFC 3339, UTC, milliseconds: 2026-12-16T12:00:00.123Z.
std::string timestamp() {
    // The clock is read once, so that seconds and milliseconds belong to the same instant: 1500 ms
    // after the epoch gives second 1 and ".500".
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    // The returned length leaves out the terminator, so the milliseconds are appended right over
    // it. 19 characters and then 5 more fit well within the buffer.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ",
                  static_cast<int>(ms.count() % 1000));
    return text;
}

// Keeps references to the targets and options, and hands the session callbacks that capture this;
// the object must stay in place, and the caller's data alive, until run() returns.
class Watch : public client::Observer {
public:
    // modules_ gets one entry per target, and the two are matched by index from here on. A job
    // count of 0 is raised to 1 for the session.
    Watch(const std::vector<client::Target>& targets, const WatchOptions& options, Output& out)
        : targets_(targets), options_(options), out_(out),
          session_(options.limits, std::max<std::size_t>(options.jobs, 1)),
          modules_(targets.size()), command_(client::readRange(options.start, options.count)) {}

    int run() {
        if (options_.verbose)
            session_.setObserver(this);
        session_.stopOnSignals();
        // Lines gathered from several answers go out together before the session waits. Only a
        // failed output stops the session here; a write that was merely interrupted does not.
        session_.onIdle([this] {
            if (!out_.flush() && out_.failed())
                session_.stop(); // nobody reads any more
        });
        if (options_.format == Format::Csv)
            out_.write("time,host,port,address,label,value,raw,previous\r\n");
        // Must be set before the first poll(), which reckons the time of the next turn from it.
        first_ = Clock::now();
        poll();
        session_.run();
        out_.flush();
        // A signal decides the exit code ahead of an output failure; signal 2, for example, gives
        // 130. The summary is printed in either case.
        const int signal = session_.stopSignal();
        summary();
        if (signal != 0)
            return 128 + signal;
        if (out_.failed()) {
            std::cerr << "korvelctl: cannot write the output (" << std::strerror(out_.error())
                      << ")\n";
            return kExitOutputFailed;
        }
        return kExitSuccess;
    }

    void sending(const client::Target& target, Bytes frame) override {
        std::cerr << where(target) << ": Send: " << hexDump(frame) << '\n';
    }
    void received(const client::Target& target, Bytes answer) override {
        std::cerr << where(target) << ": Receive: " << hexDump(answer) << "\n\n";
    }

private:
    struct Module {
        // Kept through failures, so that the first answer after an outage is compared with the
        // last good one.
        std::vector<std::uint16_t> values; // as last read; empty before the first answer
        bool busy = false;
        // True from the first failed read until the next good one, so that an outage is reported
        // once and not at every turn.
        bool failing = false;
        // polls counts answers and failures alike, changes counts registers and not polls, and
        // skipped counts turns that found the module busy.
        std::uint64_t polls = 0, changes = 0, failures = 0, skipped = 0;
    };

    static std::string where(const client::Target& target) {
        return target.host + ":" + std::to_string(target.port);
    }

    // One turn: every module not still busy with the last one is read. The next turn is due
    // one interval after this one was due, however long this one takes.
    void poll() {
        // Counted before the next turn is scheduled, as the count is the multiplier: at 1000 ms,
        // turn 1 sets turn 2 for first_ + 1000 ms and turn 2 sets turn 3 for first_ + 2000 ms.
        // Delays therefore do not add up.
        ++turns_;
        for (std::size_t index = 0; index < modules_.size(); ++index) {
            Module& module = modules_[index];
            // A slow module misses turns instead of piling up requests, so it has at most one read
            // outstanding, and the other modules are not held up.
            if (module.busy) {
                ++module.skipped;
                continue;
            }
            module.busy = true;
            session_.submit(command_, targets_[index], [this, index](client::Outcome outcome) {
                answered(index, outcome);
            });
        }
        // With a limit of 3, turns 1 and 2 schedule a successor and turn 3 does not; 0 means no
        // limit.
        if (options_.polls == 0 || turns_ < options_.polls)
            session_.at(first_ + options_.interval * static_cast<std::int64_t>(turns_),
                        [this] { poll(); });
    }

    void answered(std::size_t index, client::Outcome& outcome) {
        Module& module = modules_[index];
        module.busy = false;
        // A read given up is neither a poll nor a failure in the counts, and it leaves the failing
        // state as it was.
        if (outcome.kind == client::OutcomeKind::Abandoned)
            return;
        ++module.polls;
        const client::Target& target = targets_[index];
        if (!outcome.ok()) {
            ++module.failures;
            // Later failures of the same outage are only counted, even if their reason differs
            // from the one reported.
            if (!module.failing) {
                module.failing = true;
                const Report report =
                    failure(target, outcome, "read " + std::to_string(options_.start) + ".." +
                                                 std::to_string(options_.start + options_.count - 1),
                            options_.limits);
                std::cerr << "korvelctl: " << where(target) << ": " << report.reason << '\n';
                if (options_.format == Format::Json) {
                    nlohmann::ordered_json line;
                    line["time"] = timestamp();
                    line["host"] = target.host;
                    line["port"] = target.port;
                    line["ok"] = false;
                    line["error"] = info(report.kind).name;
                    line["reason"] = report.reason;
                    emit(line);
                }
            }
            return;
        }
        // Taken once, so that the "back" event and the rows of the same answer carry the same
        // time.
        const std::string time = timestamp();
        if (module.failing) {
            module.failing = false;
            std::cerr << "korvelctl: " << where(target) << ": answers again\n";
            // Table and CSV output have no form for this event, so there it appears on stderr
            // alone; JSON readers get it as a line of its own, ahead of the changed rows.
            if (options_.format == Format::Json) {
                nlohmann::ordered_json line;
                line["time"] = time;
                line["host"] = target.host;
                line["port"] = target.port;
                line["event"] = "back";
                emit(line);
            }
        }
        // With no earlier values every position counts as changed, which prints the whole range
        // once. The size comparison is not needed later, as each turn sends the same command.
        const bool firstPoll = module.values.empty();
        std::vector<std::size_t> changed;
        for (std::size_t k = 0; k < outcome.values.size(); ++k)
            if (firstPoll || outcome.values[k] != module.values[k])
                changed.push_back(k);
        if (!changed.empty()) {
            // The first full listing is not a change: a module that answers 255 registers and then
            // alters two ends with 2 changes, not 257.
            if (!firstPoll)
                module.changes += changed.size();
            // Has to run before the move below, because it gets a pointer to the old values for
            // the previous column.
            print(time, target, outcome.values, firstPoll ? nullptr : &module.values, changed);
        }
        module.values = std::move(outcome.values);
    }

    void print(const std::string& time, const client::Target& target,
               const std::vector<std::uint16_t>& values, const std::vector<std::uint16_t>* before,
               const std::vector<std::size_t>& changed) {
        // The grid's text of each row; a character beyond 16 bits needs its neighbour.
        const std::vector<Row> rows = rowsOf(options_.start, values);
        std::string text;
        if (options_.format == Format::Table) {
            std::vector<std::vector<std::string>> lines;
            for (const std::size_t k : changed) {
                std::vector<std::string> line = {time, where(target), std::to_string(rows[k].address),
                                                 rows[k].label, rows[k].value,
                                                 std::to_string(rows[k].raw)};
                // before is null at the first poll; the table then leaves the cell out, CSV leaves
                // the field empty but keeps its comma, and JSON writes null.
                if (before)
                    line.push_back("(was " + std::to_string((*before)[k]) + ")");
                lines.push_back(std::move(line));
            }
            text = aligned(lines);
        } else if (options_.format == Format::Csv) {
            for (const std::size_t k : changed)
                text += time + ',' + csvField(target.host) + ',' + std::to_string(target.port) +
                        ',' + std::to_string(rows[k].address) + ',' + csvField(rows[k].label) +
                        ',' + csvField(rows[k].value) + ',' + std::to_string(rows[k].raw) + ',' +
                        (before ? std::to_string((*before)[k]) : std::string()) + "\r\n";
        } else {
            for (const std::size_t k : changed) {
                nlohmann::ordered_json line;
                line["time"] = time;
                line["host"] = target.host;
                line["port"] = target.port;
                line["address"] = rows[k].address;
                line["label"] = rows[k].label;
                line["value"] = rows[k].value;
                line["raw"] = rows[k].raw;
                line["previous"] = before ? nlohmann::ordered_json((*before)[k]) : nullptr;
                // An indent of -1 keeps the object on one line, as line-by-line readers need. The
                // replace handler puts U+FFFD in place of invalid UTF-8, where the default would
                // throw.
                text += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
            }
        }
        write(text);
    }

    void emit(const nlohmann::ordered_json& line) {
        write(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n');
    }

    void write(const std::string& text) {
        // write() also returns false after an interruption, so failed() is asked before the
        // session is stopped.
        if (!out_.write(text) && out_.failed())
            session_.stop(); // nobody reads any more
    }

    // Adds up the per-module counts while printing them. A module's skipped turns are mentioned
    // only when there are some, but the total line always gives them.
    void summary() {
        std::uint64_t changes = 0, failures = 0, skipped = 0;
        for (std::size_t index = 0; index < modules_.size(); ++index) {
            const Module& module = modules_[index];
            changes += module.changes;
            failures += module.failures;
            skipped += module.skipped;
            std::cerr << "korvelctl: " << where(targets_[index]) << ": "
                      << count(module.polls, "poll", "polls") << ", "
                      << count(module.changes, "change", "changes") << ", "
                      << count(module.failures, "failure", "failures");
            if (module.skipped)
                std::cerr << ", " << module.skipped << " skipped (still busy)";
            std::cerr << '\n';
        }
        std::cerr << "korvelctl: watched " << count(modules_.size(), "module", "modules") << ": "
                  << count(turns_, "turn", "turns") << ", "
                  << count(changes, "change", "changes") << ", "
                  << count(failures, "failure", "failures") << ", " << skipped << " skipped\n";
    }

    // Refers to the caller's list, whose order and size must not change during the watch, since
    // modules_ is matched to it by index.
    const std::vector<client::Target>& targets_;
    const WatchOptions& options_;
    Output& out_;
    client::Session session_;
    std::vector<Module> modules_;
    const client::Command command_;
    Clock::time_point first_;
    // Turns begun, whether or not any module was free to be read.
    std::uint64_t turns_ = 0;
};

} // namespace

int runWatch(const std::vector<client::Target>& targets, const WatchOptions& options,
             Output& out) {
    Watch watch(targets, options, out);
    return watch.run();
}

} // namespace korvel::cli
