// The C interface over the client session: each call validates its input the way korvelctl
// does (nothing is sent for refused input), runs its commands and turns the outcome into one of
// korvelctl's exit codes, negated. No C++ exception crosses the interface.
#define KORVEL_HANDLE korvel_handle
#include "korvel.h"

#include "address.h"
#include "files.h"
#include "fleet.h"
#include "input_rules.h"
#include "registers.h"
#include "session.h"
#include "settings_file.h"
#include "unicode.h"

#include "calls.h"
#include "detail.h"
#include "register_names.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using namespace korvel;
using lib::Calls;

struct korvel_handle {
    client::Target target;
    client::Limits limits = client::kDeviceLimits;
    int lastException = 0;
    int lastError = KORVEL_OK;
    std::string lastMessage;
    void (*seen)(void*, int, const std::uint8_t*, std::size_t) = nullptr;
    void* user = nullptr;
    Calls calls;
};

struct korvel_fleet {
    int port = 0;
    int jobs = 512;
    client::Limits limits = client::kDeviceLimits;
    Calls calls;
    // Module i of the last call.
    std::vector<int> errors;
    std::vector<int> exceptions;
    std::vector<std::string> messages;
};

namespace {

constexpr int kMaxTimeoutMs = 3600000;
constexpr int kMaxJobs = 1000000;

// korvelctl's reading of one -H entry without ranges, blocks or files, the client layer's host
// rule: an address has one spelling; whatever else starts like one (127.0.0.1x, 127.0.0.1-) is
// a mistyped address, refused, never looked up; a name keeps to host-name syntax.
std::optional<std::string> hostOf(const char* text) {
    if (!text)
        return std::nullopt;
    auto host = readHost(text);
    if (!host)
        return std::nullopt;
    return std::move(*host);
}

bool isPort(int port) {
    return isValidPort(port);
}

// Hands every frame and answer to the caller's function, as the window's log shows them. The
// function is taken when the command starts: one that removes or replaces itself from inside
// (a log of the first frame only) changes the next command, not the rest of this one.
class CallbackObserver final : public client::Observer {
public:
    explicit CallbackObserver(const korvel_t& k) : seen_(k.seen), user_(k.user) {}
    void sending(const client::Target&, Bytes frame) override {
        seen_(user_, 1, frame.data(), frame.size());
    }
    void received(const client::Target&, Bytes answer) override {
        seen_(user_, 0, answer.data(), answer.size());
    }

private:
    void (*seen_)(void*, int, const std::uint8_t*, std::size_t);
    void* user_;
};

// One command on the handle's module; sets the last error, exception and message from its
// outcome. KORVEL_ECANCELED, nothing sent, once the call has been cancelled.
int run(korvel_t& k, const client::Command& command, client::Outcome* kept = nullptr) {
    std::optional<CallbackObserver> observer;
    if (k.seen)
        observer.emplace(k);
    const std::optional<client::Outcome> outcome =
        k.calls.run(command, k.target, k.limits, observer ? &*observer : nullptr);
    const lib::Detail detail = outcome ? lib::detailOf(*outcome) : lib::canceled();
    k.lastError = detail.error;
    k.lastException = detail.exception;
    k.lastMessage = detail.message;
    if (kept && outcome)
        *kept = std::move(*outcome);
    return lib::family(detail.error);
}

// Runs `body`, turning a C++ exception (out of memory, say) into KORVEL_EINTERNAL. Nothing else
// is caught: a thread's forced unwind (pthread_exit or pthread_cancel in the middle of a call, as
// Python does to a daemon thread at its exit) must go on, and swallowing it would abort the
// process; everything inside throws std::exception or its kin.
template <typename Body> int guarded(Body body) {
    try {
        return body();
    } catch (const std::exception&) {
        return KORVEL_EINTERNAL;
    }
}

// `guarded` for a call on K: one thread at a time (KORVEL_EBUSY for another, nothing sent); an
// observer that frees K during it has it freed on the way out, however the call ends.
template <typename Body> int guardedOn(korvel_t& k, Body body) {
    if (!k.calls.enter())
        return KORVEL_EBUSY;
    struct Leave {
        korvel_t& k;
        ~Leave() {
            if (k.calls.leave())
                delete &k;
        }
    } leave{k};
    k.lastError = KORVEL_OK;
    k.lastException = 0;
    k.lastMessage.clear();
    const int code = guarded(body);
    // Refused input inside the call, or a failure before any exchange: the result is the detail.
    if (code < 0 && lib::family(k.lastError) != code)
        k.lastError = code;
    return code;
}

bool setLimits(client::Limits& limits, int connect_ms, int answer_ms, int collect_ms) {
    for (const int ms : {connect_ms, answer_ms, collect_ms})
        if (ms < 1 || ms > kMaxTimeoutMs)
            return false;
    limits.connect = std::chrono::milliseconds(connect_ms);
    limits.answer = std::chrono::milliseconds(answer_ms);
    limits.collect = std::chrono::milliseconds(collect_ms);
    return true;
}

// The hosts of a fleet call, each as korvel_new takes it; nothing when any is refused.
std::optional<std::vector<std::string>> hostsOf(const char* const* hosts, std::size_t n) {
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto name = hostOf(hosts[i]);
        if (!name)
            return std::nullopt;
        names.push_back(std::move(*name));
    }
    return names;
}

// COMMAND on every module of the fleet call; `taken` takes a successful module's outcome.
// Returns the lowest result, as every fleet call does.
template <typename Taken>
int fleetRun(korvel_fleet_t& f, const char* const* hosts, std::size_t n,
             const client::Command& command, int okResult, int* results, Taken taken) {
    if (!f.calls.enter())
        return KORVEL_EBUSY;
    struct Leave {
        korvel_fleet_t& f;
        ~Leave() {
            if (f.calls.leave())
                delete &f;
        }
    } leave{f};
    return guarded([&] {
        auto names = hostsOf(hosts, n);
        if (!names)
            return KORVEL_EINPUT;
        f.errors.assign(n, KORVEL_ECANCELED);
        f.exceptions.assign(n, 0);
        f.messages.assign(n, std::string());
        int worst = KORVEL_OK;
        const bool ran = f.calls.runMany(command, std::move(*names), f.port, f.limits,
                                         static_cast<std::size_t>(f.jobs),
                                         [&](std::size_t i, const client::Outcome& outcome) {
                                             const lib::Detail detail = lib::detailOf(outcome);
                                             f.errors[i] = detail.error;
                                             f.exceptions[i] = detail.exception;
                                             f.messages[i] = detail.message;
                                             const int result = lib::family(detail.error);
                                             if (result == KORVEL_OK)
                                                 taken(i, outcome);
                                             results[i] = result == KORVEL_OK ? okResult : result;
                                             worst = std::min(worst, result);
                                         });
        if (!ran) {
            // Cancelled: the modules that did not finish say so.
            for (std::size_t i = 0; i < n; ++i)
                if (f.errors[i] == KORVEL_ECANCELED)
                    results[i] = KORVEL_ECANCELED;
            return KORVEL_ECANCELED;
        }
        return worst;
    });
}

bool fleetArgumentsOk(const korvel_fleet_t* f, const char* const* hosts, std::size_t n,
                      const int* results) {
    return f && (n == 0 || (hosts && results));
}

// A client operation (a backup, a restore) on the handle's module, cancellable as a command is;
// sets the last error, exception and message from its result.
int codeOfResult(korvel_t& k, const client::Operation& operation) {
    std::optional<CallbackObserver> observer;
    if (k.seen)
        observer.emplace(k);
    const std::optional<client::ModuleResult> result =
        k.calls.run(operation, k.target, k.limits, observer ? &*observer : nullptr);
    const lib::Detail detail = result ? lib::detailOf(*result) : lib::canceled();
    k.lastError = detail.error;
    k.lastException = detail.exception;
    k.lastMessage = detail.message;
    return lib::family(detail.error);
}

} // namespace

extern "C" {

korvel_t* korvel_new(const char* host, int port) {
    const auto name = hostOf(host);
    if (!name || !isPort(port)) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        auto* k = new korvel_t;
        k->target = {*name, port};
        return k;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

void korvel_free(korvel_t* k) {
    if (k && k->calls.freeNowOrLater())
        delete k;
}

int korvel_set_timeouts(korvel_t* k, int connect_ms, int answer_ms) {
    if (!k)
        return KORVEL_EINPUT;
    return korvel_set_limits(k, connect_ms, answer_ms, static_cast<int>(k->limits.collect.count()));
}

int korvel_set_limits(korvel_t* k, int connect_ms, int answer_ms, int collect_ms) {
    return k && setLimits(k->limits, connect_ms, answer_ms, collect_ms) ? KORVEL_OK : KORVEL_EINPUT;
}

int korvel_cancel(korvel_t* k) {
    return k ? k->calls.cancel() : KORVEL_EINPUT;
}

int korvel_read(korvel_t* k, int start, int count, uint16_t* dest) {
    // A count of 0 would put a frame asking for nothing on the wire.
    if (!k || count < 1 || !isValidRange(start, count) || !dest)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        client::Outcome outcome;
        if (const int code = run(*k, client::readRange(start, count), &outcome); code != KORVEL_OK)
            return code;
        std::copy(outcome.values.begin(), outcome.values.end(), dest);
        return count;
    });
}

int korvel_write(korvel_t* k, int start, int count, const uint16_t* values) {
    if (!k || count < 1 || !isValidRange(start, count) || !values)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        const std::span<const std::uint16_t> written(values, static_cast<std::size_t>(count));
        const client::Command command =
            count == 1 ? client::writeOne(start, values[0]) : client::writeRange(start, written);
        const int code = run(*k, command);
        return code == KORVEL_OK ? count : code;
    });
}

int korvel_write_text(korvel_t* k, const char* utf8) {
    if (!k || !utf8)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        const auto text = fromUtf8(utf8);
        if (!text || text->size() > static_cast<std::size_t>(kMaxTextLength))
            return KORVEL_EINPUT;
        const int code = run(*k, client::text(*text));
        return code == KORVEL_OK ? static_cast<int>(text->size()) : code;
    });
}

int korvel_restart(korvel_t* k) {
    if (!k)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] { return run(*k, client::restart()); });
}

int korvel_backup(korvel_t* k, const char* path) {
    if (!k || !path || !*path)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        const std::string file = path;
        return codeOfResult(
            *k, client::backupOperation([file](const client::Target&) { return file; }));
    });
}

int korvel_restore(korvel_t* k, const char* path, unsigned flags) {
    if (!k || !path || (flags & ~KORVEL_INCLUDE_NETWORK) != 0)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        const auto content = client::readWhole(path);
        if (!content)
            return KORVEL_EINPUT;
        const auto read = settings::fromJson(*content);
        if (!read)
            return KORVEL_EINPUT;
        const auto operation =
            client::restoreOperation(*read, (flags & KORVEL_INCLUDE_NETWORK) != 0);
        if (!operation)
            return KORVEL_EINPUT;
        return codeOfResult(*k, *operation);
    });
}

int korvel_read_many(const char* const* hosts, size_t n, int port, int start, int count,
                     uint16_t* dest, int* results, int jobs) {
    korvel_fleet fleet;
    fleet.port = port;
    fleet.jobs = jobs;
    if (!isPort(port) || jobs < 1 || jobs > kMaxJobs)
        return KORVEL_EINPUT;
    return korvel_fleet_read(&fleet, hosts, n, start, count, dest, results);
}

korvel_fleet_t* korvel_fleet_new(int port) {
    if (!isPort(port)) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        auto* f = new korvel_fleet_t;
        f->port = port;
        return f;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

void korvel_fleet_free(korvel_fleet_t* f) {
    if (f && f->calls.freeNowOrLater())
        delete f;
}

int korvel_fleet_set_limits(korvel_fleet_t* f, int connect_ms, int answer_ms, int collect_ms) {
    return f && setLimits(f->limits, connect_ms, answer_ms, collect_ms) ? KORVEL_OK : KORVEL_EINPUT;
}

int korvel_fleet_set_jobs(korvel_fleet_t* f, int jobs) {
    if (!f || jobs < 1 || jobs > kMaxJobs)
        return KORVEL_EINPUT;
    f->jobs = jobs;
    return KORVEL_OK;
}

int korvel_fleet_cancel(korvel_fleet_t* f) {
    return f ? f->calls.cancel() : KORVEL_EINPUT;
}

int korvel_fleet_read(korvel_fleet_t* f, const char* const* hosts, size_t n, int start, int count,
                      uint16_t* dest, int* results) {
    // An empty fleet may come as NULL arrays, as an empty vector's data() does.
    if (!fleetArgumentsOk(f, hosts, n, results) || (n > 0 && !dest) || count < 1 ||
        !isValidRange(start, count))
        return KORVEL_EINPUT;
    return fleetRun(*f, hosts, n, client::readRange(start, count), count, results,
                    [&](std::size_t i, const client::Outcome& outcome) {
                        std::copy(outcome.values.begin(), outcome.values.end(),
                                  dest + i * static_cast<std::size_t>(count));
                    });
}

int korvel_fleet_write(korvel_fleet_t* f, const char* const* hosts, size_t n, int start, int count,
                       const uint16_t* values, int* results) {
    if (!fleetArgumentsOk(f, hosts, n, results) || count < 1 || !isValidRange(start, count) ||
        !values)
        return KORVEL_EINPUT;
    const std::span<const std::uint16_t> written(values, static_cast<std::size_t>(count));
    const client::Command command =
        count == 1 ? client::writeOne(start, values[0]) : client::writeRange(start, written);
    return fleetRun(*f, hosts, n, command, count, results,
                    [](std::size_t, const client::Outcome&) {});
}

int korvel_fleet_write_text(korvel_fleet_t* f, const char* const* hosts, size_t n, const char* utf8,
                            int* results) {
    if (!fleetArgumentsOk(f, hosts, n, results) || !utf8)
        return KORVEL_EINPUT;
    const auto text = fromUtf8(utf8);
    if (!text || text->size() > static_cast<std::size_t>(kMaxTextLength))
        return KORVEL_EINPUT;
    return fleetRun(*f, hosts, n, client::text(*text), static_cast<int>(text->size()), results,
                    [](std::size_t, const client::Outcome&) {});
}

int korvel_fleet_restart(korvel_fleet_t* f, const char* const* hosts, size_t n, int* results) {
    if (!fleetArgumentsOk(f, hosts, n, results))
        return KORVEL_EINPUT;
    return fleetRun(*f, hosts, n, client::restart(), KORVEL_OK, results,
                    [](std::size_t, const client::Outcome&) {});
}

int korvel_fleet_error(const korvel_fleet_t* f, size_t i) {
    return f && i < f->errors.size() ? f->errors[i] : KORVEL_EINPUT;
}

int korvel_fleet_exception(const korvel_fleet_t* f, size_t i) {
    return f && i < f->exceptions.size() ? f->exceptions[i] : 0;
}

const char* korvel_fleet_error_message(const korvel_fleet_t* f, size_t i) {
    return f && i < f->messages.size() ? f->messages[i].c_str() : "";
}

int korvel_last_exception(const korvel_t* k) {
    return k ? k->lastException : 0;
}

int korvel_set_observer(korvel_t* k, void (*seen)(void*, int, const uint8_t*, size_t), void* user) {
    if (!k)
        return KORVEL_EINPUT;
    k->seen = seen;
    k->user = seen ? user : nullptr;
    return KORVEL_OK;
}

int korvel_last_error(const korvel_t* k) {
    return k ? k->lastError : KORVEL_EINPUT;
}

const char* korvel_last_error_message(const korvel_t* k) {
    return k ? k->lastMessage.c_str() : "";
}

const char* korvel_strerror(int code) {
    if (const lib::CodeInfo* info = lib::codeInfo(code))
        return info->text;
    return code >= 0 ? "success" : "unknown error";
}

const char* korvel_error_name(int code) {
    const lib::CodeInfo* info = lib::codeInfo(code);
    return info ? info->name : nullptr;
}

int korvel_register_count(void) {
    return static_cast<int>(lib::registerNames().size());
}

int korvel_register_entry(int index, const char** name, int* number, int* size, const char** label,
                          int* kind) {
    const auto names = lib::registerNames();
    if (index < 0 || static_cast<std::size_t>(index) >= names.size())
        return KORVEL_EINPUT;
    const lib::RegisterName& entry = names[static_cast<std::size_t>(index)];
    if (name)
        *name = entry.name;
    if (number)
        *number = entry.number;
    if (size)
        *size = entry.size;
    if (label)
        *label = lib::registerLabelOf(entry.number);
    if (kind)
        *kind = entry.kind;
    return KORVEL_OK;
}

const char* korvel_version(void) {
    return KORVEL_LIBRARY_VERSION;
}

} // extern "C"
