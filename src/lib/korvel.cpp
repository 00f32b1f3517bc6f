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

#ifdef _WIN32
#include <winsock2.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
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

// Calls on many handles, run together on one session by korvel_batch_run.
struct korvel_batch {
    struct Call {
        korvel_t* k = nullptr;
        client::Command command;
        int okResult = 0;
        std::uint16_t* dest = nullptr; // a read's values
        int result = KORVEL_ECANCELED;
        lib::Detail detail;
    };
    std::vector<Call> added;
    std::vector<Call> ran; // the last run's calls, with their results
    std::atomic<bool> running{false};
    // The calls of this run ended and not yet taken, for a loop on another thread, and the
    // socket that tells it of them.
    std::mutex endedMutex;
    std::vector<std::size_t> ended;
    std::intptr_t watch = -1;
};

namespace {

constexpr int kMaxTimeoutMs = 3600000;
constexpr int kMaxJobs = 1000000;
// Descriptors a run needs beside its connections (its engine's own, a loop's wake-up socket)
// and the caller's next few files.
constexpr std::size_t kReservedDescriptors = 16;

// JOBS lowered to the connections the open-files limit leaves room for, as korvelctl lowers
// --jobs: beyond it every further connection would fail as out-of-sockets. The limit itself is
// the program's to raise, not the library's. At least one, which then tells the caller why.
std::size_t fittingJobs(std::size_t jobs, std::size_t calls) {
    jobs = std::min(jobs, calls);
#ifdef __linux__
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return jobs;
    std::size_t open = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            open += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    const std::size_t used = open + kReservedDescriptors;
    const auto cap = static_cast<std::size_t>(limit.rlim_cur);
    return std::max<std::size_t>(1, std::min(jobs, cap > used ? cap - used : 0));
#else
    return jobs;
#endif
}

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

// Why input is refused, in korvelctl's words with the library's names for the arguments; empty
// when it is not.
std::string rangeRefusal(int start, int count) {
    if (count < 1 || count > kRegisterCount - 1)
        return "count " + std::to_string(count) + " is outside 1.." +
               std::to_string(kRegisterCount - 1);
    if (!isValidRange(start, count))
        return "start " + std::to_string(start) + " and count " + std::to_string(count) +
               " reach past the table: start 0.." + std::to_string(kRegisterCount - 1) +
               ", count 1.." + std::to_string(kRegisterCount - 1) + ", start + count at most " +
               std::to_string(kRegisterCount);
    return {};
}

// The text as the display's code units, or why not.
std::optional<std::u16string> textOf(const char* utf8, std::string& why) {
    if (!utf8) {
        why = "the text is NULL";
        return std::nullopt;
    }
    auto units = fromUtf8(utf8);
    if (!units) {
        why = "the text is not valid UTF-8";
        return std::nullopt;
    }
    if (units->size() > static_cast<std::size_t>(kMaxTextLength)) {
        why = "the text has " + std::to_string(units->size()) +
              " UTF-16 code units; the display holds at most " + std::to_string(kMaxTextLength);
        return std::nullopt;
    }
    return units;
}

// Refused input: nothing sent, and the reason is the call's detail.
int refuse(korvel_t& k, std::string why) {
    k.lastMessage = std::move(why);
    return KORVEL_EINPUT;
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

// The hosts of a fleet call, each as korvel_new takes it; nothing when any is refused, with
// `why` naming the first refused and saying why, as korvelctl does.
std::optional<std::vector<std::string>> hostsOf(const char* const* hosts, std::size_t n,
                                                std::string& why) {
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!hosts[i]) {
            why = "host " + std::to_string(i) + " is NULL";
            return std::nullopt;
        }
        auto name = readHost(hosts[i]);
        if (!name) {
            why = "host " + std::to_string(i) + ": " + name.error().text;
            return std::nullopt;
        }
        names.push_back(std::move(*name));
    }
    return names;
}

// COMMAND on every module of the fleet call; `taken` takes a successful module's outcome.
// Returns the lowest result, as every fleet call does.
// A call refused for its arguments (REFUSAL says why) leaves no modules behind it: the detail of
// every module is then KORVEL_EINPUT with the reason, not the last call's.
template <typename Taken>
int fleetRun(korvel_fleet_t& f, std::string refusal, const char* const* hosts, std::size_t n,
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
    f.errors.clear();
    f.exceptions.clear();
    f.messages.clear();
    const auto refuse = [&](std::string why) {
        f.errors.assign(n, KORVEL_EINPUT);
        f.exceptions.assign(n, 0);
        f.messages.assign(n, why);
        return KORVEL_EINPUT;
    };
    if (!refusal.empty())
        return refuse(std::move(refusal));
    return guarded([&] {
        auto names = hostsOf(hosts, n, refusal);
        if (!names)
            return refuse(std::move(refusal));
        f.errors.assign(n, KORVEL_ECANCELED);
        f.exceptions.assign(n, 0);
        f.messages.assign(n, std::string());
        int worst = KORVEL_OK;
        const bool ran = f.calls.runMany(command, std::move(*names), f.port, f.limits,
                                         fittingJobs(static_cast<std::size_t>(f.jobs), n),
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

// Why the arrays of a fleet call are refused, or nothing.
std::string fleetArrays(const char* const* hosts, std::size_t n, const int* results) {
    if (n > 0 && !hosts)
        return "hosts is NULL";
    if (n > 0 && !results)
        return "results is NULL";
    return {};
}

// A client operation (a backup, a restore) on the handle's module: its steps one after the
// other as single commands, cancellable as a command is, so that a step that fails leaves the
// detail a read leaves (which way the link failed, the system's text, never the answer's
// bytes); then the operation's own finish and settle (a backup's save).
int codeOfOperation(korvel_t& k, const client::Operation& operation) {
    std::optional<CallbackObserver> observer;
    if (k.seen)
        observer.emplace(k);
    std::vector<client::Outcome> outcomes;
    outcomes.reserve(operation.steps.size());
    for (const client::Step& step : operation.steps) {
        std::optional<client::Outcome> outcome =
            k.calls.run(step.command, k.target, k.limits, observer ? &*observer : nullptr);
        const lib::Detail detail = outcome ? lib::detailOf(*outcome) : lib::canceled();
        if (lib::family(detail.error) != KORVEL_OK) {
            k.lastError = detail.error;
            k.lastException = detail.exception;
            k.lastMessage = detail.message;
            return lib::family(detail.error);
        }
        outcomes.push_back(std::move(*outcome));
    }
    client::ModuleResult result = operation.finish(k.target, outcomes);
    result.target = k.target;
    if (operation.settle)
        operation.settle(std::span<client::ModuleResult>(&result, 1));
    const lib::Detail detail = lib::detailOf(result);
    k.lastError = detail.error;
    k.lastException = detail.exception;
    k.lastMessage = detail.message;
    return lib::family(detail.error);
}

// One call of a batch as korvel_cancel reaches it from another thread: its command's number in
// the batch's session once submitted, and whether a cancel came before that.
struct BatchSlot {
    std::mutex mutex;
    client::Session* session = nullptr;
    std::optional<std::uint64_t> id;
    bool cancelled = false;

    void cancel() {
        const std::lock_guard lock(mutex);
        cancelled = true;
        if (id)
            session->abandon(*id);
    }
    void submitted(std::uint64_t number) {
        const std::lock_guard lock(mutex);
        id = number;
        // Marked before the session runs: the command never connects.
        if (cancelled)
            session->abandon(number);
    }
};

// A byte to the socket a loop watches; a full socket has told it already.
void nudge(std::intptr_t socket) {
    const char byte = 0;
#ifdef _WIN32
    ::send(static_cast<SOCKET>(socket), &byte, 1, 0);
#else
#ifdef MSG_NOSIGNAL
    constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
    constexpr int kFlags = MSG_DONTWAIT;
#endif
    while (::send(static_cast<int>(socket), &byte, 1, kFlags) < 0 && errno == EINTR) {
    }
#endif
}

// Lets go of the handles that CALLS held since they were added; a handle freed meanwhile goes.
void releaseHandles(std::vector<korvel_batch_t::Call>& calls) {
    for (korvel_batch_t::Call& call : calls)
        if (call.k) {
            if (call.k->calls.release())
                delete call.k;
            call.k = nullptr;
        }
}

int batchRun(korvel_batch_t& b, int jobs, void (*done)(void*, std::size_t), void* user) {
    b.ran = std::move(b.added);
    b.added.clear();
    // First, so that it goes last: nothing of the run touches a handle after this.
    struct Held {
        std::vector<korvel_batch_t::Call>& calls;
        ~Held() { releaseHandles(calls); }
    } held{b.ran};
    {
        const std::lock_guard lock(b.endedMutex);
        b.ended.clear();
    }
    std::vector<korvel_batch_t::Call>& calls = b.ran;
    const std::size_t n = calls.size();
    if (n == 0)
        return KORVEL_OK;
    std::vector<std::unique_ptr<BatchSlot>> slots(n);
    // What call i holds of its handle: nothing, the handle, or the handle and a place in its
    // cancels. It gives them back as it ends, or the batch does if something inside failed.
    enum Holds : char { kNothing, kHandle, kCancel };
    std::vector<Holds> holds(n, kNothing);
    auto giveBack = [&](std::size_t i) {
        korvel_t& k = *calls[i].k;
        if (holds[i] == kCancel)
            k.calls.finish(slots[i].get());
        holds[i] = kNothing;
        if (k.calls.leave())
            delete &k;
    };
    int worst = KORVEL_OK;
    auto end = [&](std::size_t i, const lib::Detail& detail, int result) {
        korvel_batch_t::Call& call = calls[i];
        call.detail = detail;
        call.result = result;
        worst = std::min(worst, result);
        if (holds[i] != kNothing) {
            korvel_t& k = *call.k;
            k.lastError = detail.error;
            k.lastException = detail.exception;
            k.lastMessage = detail.message;
            giveBack(i);
        }
        // After the handle is free, so that what the caller does next on it is not refused.
        if (done)
            done(user, i);
        if (b.watch != -1) {
            bool first = false;
            {
                const std::lock_guard lock(b.endedMutex);
                b.ended.push_back(i);
                first = b.ended.size() == 1;
            }
            // One byte while calls wait to be taken: a loop busy with the others is not woken
            // for each.
            if (first)
                nudge(b.watch);
        }
    };
    struct Release {
        const std::vector<Holds>& holds;
        const std::function<void(std::size_t)> giveBack;
        ~Release() {
            for (std::size_t i = 0; i < holds.size(); ++i)
                if (holds[i] != kNothing)
                    giveBack(i);
        }
    } release{holds, giveBack};
    // Last, so that it goes first: a session left early completes what it holds as abandoned.
    client::Session session(client::kDeviceLimits, fittingJobs(static_cast<std::size_t>(jobs), n));

    std::unordered_set<const korvel_t*> inBatch;
    for (std::size_t i = 0; i < n; ++i) {
        korvel_batch_t::Call& call = calls[i];
        korvel_t& k = *call.k;
        // A handle takes one call at a time, in a batch too.
        if (!inBatch.insert(&k).second || !k.calls.enter()) {
            end(i, lib::Detail{KORVEL_EBUSY, 0, {}}, KORVEL_EBUSY);
            continue;
        }
        holds[i] = kHandle;
        k.lastError = KORVEL_OK;
        k.lastException = 0;
        k.lastMessage.clear();
        slots[i] = std::make_unique<BatchSlot>();
        BatchSlot* slot = slots[i].get();
        slot->session = &session;
        if (!k.calls.start(slot, [slot] { slot->cancel(); })) {
            end(i, lib::canceled(), KORVEL_ECANCELED);
            continue;
        }
        holds[i] = kCancel;
        // The observer as it is when the call starts, as a single call takes it.
        const auto seen = k.seen;
        void* const seenUser = k.user;
        auto sent = seen ? std::function<void()>([seen, seenUser, &call] {
            seen(seenUser, 1, call.command.frame.data(), call.command.frame.size());
        })
                         : std::function<void()>();
        const std::uint64_t id = session.submit(
            call.command, k.target,
            [&, i, seen, seenUser](client::Outcome outcome) {
                korvel_batch_t::Call& c = calls[i];
                if (seen && !outcome.received.empty())
                    seen(seenUser, 0, outcome.received.data(), outcome.received.size());
                if (outcome.kind == client::OutcomeKind::Abandoned) {
                    end(i, lib::canceled(), KORVEL_ECANCELED);
                    return;
                }
                const lib::Detail detail = lib::detailOf(outcome);
                const int result = lib::family(detail.error);
                if (result == KORVEL_OK && c.dest)
                    std::copy(outcome.values.begin(), outcome.values.end(), c.dest);
                end(i, detail, result == KORVEL_OK ? c.okResult : result);
            },
            std::move(sent), k.limits);
        slot->submitted(id);
    }
    session.run();
    return worst;
}

korvel_batch_t* batchOf(korvel_batch_t* b, korvel_t* k) {
    return b && k && !b->running ? b : nullptr;
}

int batchAdd(korvel_batch_t& b, korvel_t& k, client::Command command, int okResult,
             std::uint16_t* dest = nullptr) {
    return guarded([&] {
        korvel_batch_t::Call call;
        call.k = &k;
        call.command = std::move(command);
        call.okResult = okResult;
        call.dest = dest;
        b.added.push_back(std::move(call));
        k.calls.hold();
        return static_cast<int>(b.added.size() - 1);
    });
}

} // namespace

extern "C" {

korvel_batch_t* korvel_batch_new(void) {
    try {
        return new korvel_batch_t;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

void korvel_batch_free(korvel_batch_t* b) {
    if (b)
        releaseHandles(b->added);
    delete b;
}

int korvel_batch_read(korvel_batch_t* b, korvel_t* k, int start, int count, uint16_t* dest) {
    if (!batchOf(b, k) || count < 1 || !isValidRange(start, count) || !dest)
        return KORVEL_EINPUT;
    return batchAdd(*b, *k, client::readRange(start, count), count, dest);
}

int korvel_batch_write(korvel_batch_t* b, korvel_t* k, int start, int count,
                       const uint16_t* values) {
    if (!batchOf(b, k) || count < 1 || !isValidRange(start, count) || !values)
        return KORVEL_EINPUT;
    const std::span<const std::uint16_t> written(values, static_cast<std::size_t>(count));
    return batchAdd(*b, *k,
                    count == 1 ? client::writeOne(start, values[0])
                               : client::writeRange(start, written),
                    count);
}

int korvel_batch_write_text(korvel_batch_t* b, korvel_t* k, const char* utf8) {
    if (!batchOf(b, k) || !utf8)
        return KORVEL_EINPUT;
    const auto text = fromUtf8(utf8);
    if (!text || text->size() > static_cast<std::size_t>(kMaxTextLength))
        return KORVEL_EINPUT;
    return batchAdd(*b, *k, client::text(*text), static_cast<int>(text->size()));
}

int korvel_batch_restart(korvel_batch_t* b, korvel_t* k) {
    if (!batchOf(b, k))
        return KORVEL_EINPUT;
    return batchAdd(*b, *k, client::restart(), KORVEL_OK);
}

int korvel_batch_run(korvel_batch_t* b, int jobs, void (*done)(void* user, size_t index),
                     void* user) {
    if (!b || jobs < 1 || jobs > kMaxJobs)
        return KORVEL_EINPUT;
    if (b->running.exchange(true))
        return KORVEL_EBUSY;
    const int code = guarded([&] { return batchRun(*b, jobs, done, user); });
    b->running = false;
    return code;
}

int korvel_batch_watch(korvel_batch_t* b, intptr_t socket) {
    if (!b || b->running)
        return KORVEL_EINPUT;
    b->watch = socket < 0 ? -1 : socket;
    return KORVEL_OK;
}

size_t korvel_batch_take(korvel_batch_t* b, size_t* indexes, size_t max) {
    if (!b || !indexes)
        return 0;
    const std::lock_guard lock(b->endedMutex);
    const std::size_t n = std::min(max, b->ended.size());
    std::copy(b->ended.begin(), b->ended.begin() + static_cast<std::ptrdiff_t>(n), indexes);
    b->ended.erase(b->ended.begin(), b->ended.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

int korvel_batch_result(const korvel_batch_t* b, size_t i) {
    return b && i < b->ran.size() ? b->ran[i].result : KORVEL_EINPUT;
}

int korvel_batch_error(const korvel_batch_t* b, size_t i) {
    return b && i < b->ran.size() ? b->ran[i].detail.error : KORVEL_EINPUT;
}

int korvel_batch_exception(const korvel_batch_t* b, size_t i) {
    return b && i < b->ran.size() ? b->ran[i].detail.exception : 0;
}

const char* korvel_batch_error_message(const korvel_batch_t* b, size_t i) {
    return b && i < b->ran.size() ? b->ran[i].detail.message.c_str() : "";
}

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
    if (!k)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        // A count of 0 would put a frame asking for nothing on the wire.
        if (std::string why = rangeRefusal(start, count); !why.empty())
            return refuse(*k, std::move(why));
        if (!dest)
            return refuse(*k, "dest is NULL");
        client::Outcome outcome;
        if (const int code = run(*k, client::readRange(start, count), &outcome); code != KORVEL_OK)
            return code;
        std::copy(outcome.values.begin(), outcome.values.end(), dest);
        return count;
    });
}

int korvel_write(korvel_t* k, int start, int count, const uint16_t* values) {
    if (!k)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        if (std::string why = rangeRefusal(start, count); !why.empty())
            return refuse(*k, std::move(why));
        if (!values)
            return refuse(*k, "values is NULL");
        const std::span<const std::uint16_t> written(values, static_cast<std::size_t>(count));
        const client::Command command =
            count == 1 ? client::writeOne(start, values[0]) : client::writeRange(start, written);
        const int code = run(*k, command);
        return code == KORVEL_OK ? count : code;
    });
}

int korvel_write_text(korvel_t* k, const char* utf8) {
    if (!k)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        std::string why;
        const auto text = textOf(utf8, why);
        if (!text)
            return refuse(*k, std::move(why));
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
    if (!k)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        if (!path || !*path)
            return refuse(*k, "no settings file named: the path is empty");
        const std::string file = path;
        return codeOfOperation(
            *k, client::backupOperation([file](const client::Target&) { return file; }));
    });
}

int korvel_restore(korvel_t* k, const char* path, unsigned flags) {
    if (!k)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        if (!path)
            return refuse(*k, "no settings file named: the path is NULL");
        if ((flags & ~KORVEL_INCLUDE_NETWORK) != 0)
            return refuse(*k, "flags " + std::to_string(flags) +
                                  ": only KORVEL_INCLUDE_NETWORK is known");
        // As korvelctl restore says it: which file, and what is wrong with it.
        const std::string file = path;
        std::string why;
        const auto content = client::readWhole(file, &why);
        if (!content)
            return refuse(*k, "cannot read settings file '" + file + "'" +
                                  (why.empty() ? std::string() : ": " + why));
        const auto read = settings::fromJson(*content);
        if (!read)
            return refuse(*k, "settings file '" + file + "': " + read.error().text);
        const auto operation =
            client::restoreOperation(*read, (flags & KORVEL_INCLUDE_NETWORK) != 0, &why);
        if (!operation)
            return refuse(*k, "settings file '" + file + "': " + why);
        return codeOfOperation(*k, *operation);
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
    if (!f)
        return KORVEL_EINPUT;
    // An empty fleet may come as NULL arrays, as an empty vector's data() does.
    std::string refusal = rangeRefusal(start, count);
    if (refusal.empty())
        refusal = fleetArrays(hosts, n, results);
    if (refusal.empty() && n > 0 && !dest)
        refusal = "dest is NULL";
    const bool accepted = refusal.empty();
    return fleetRun(*f, std::move(refusal), hosts, n,
                    accepted ? client::readRange(start, count) : client::Command{}, count, results,
                    [&](std::size_t i, const client::Outcome& outcome) {
                        std::copy(outcome.values.begin(), outcome.values.end(),
                                  dest + i * static_cast<std::size_t>(count));
                    });
}

int korvel_fleet_write(korvel_fleet_t* f, const char* const* hosts, size_t n, int start, int count,
                       const uint16_t* values, int* results) {
    if (!f)
        return KORVEL_EINPUT;
    std::string refusal = rangeRefusal(start, count);
    if (refusal.empty())
        refusal = fleetArrays(hosts, n, results);
    if (refusal.empty() && !values)
        refusal = "values is NULL";
    client::Command command;
    if (refusal.empty())
        command = count == 1
                      ? client::writeOne(start, values[0])
                      : client::writeRange(start, std::span<const std::uint16_t>(
                                                      values, static_cast<std::size_t>(count)));
    return fleetRun(*f, std::move(refusal), hosts, n, command, count, results,
                    [](std::size_t, const client::Outcome&) {});
}

int korvel_fleet_write_text(korvel_fleet_t* f, const char* const* hosts, size_t n, const char* utf8,
                            int* results) {
    if (!f)
        return KORVEL_EINPUT;
    std::string refusal;
    const auto text = textOf(utf8, refusal);
    if (refusal.empty())
        refusal = fleetArrays(hosts, n, results);
    const bool accepted = refusal.empty();
    return fleetRun(*f, std::move(refusal), hosts, n,
                    accepted ? client::text(*text) : client::Command{},
                    accepted ? static_cast<int>(text->size()) : 0, results,
                    [](std::size_t, const client::Outcome&) {});
}

int korvel_fleet_restart(korvel_fleet_t* f, const char* const* hosts, size_t n, int* results) {
    if (!f)
        return KORVEL_EINPUT;
    return fleetRun(*f, fleetArrays(hosts, n, results), hosts, n, client::restart(), KORVEL_OK,
                    results, [](std::size_t, const client::Outcome&) {});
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
