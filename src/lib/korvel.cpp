// The C interface over the client session: each call validates its input the way korvelctl
// does (nothing is sent for refused input), runs its commands and turns the outcome into one of
// korvelctl's exit codes, negated. No C++ exception crosses the interface.
#define KORVEL_HANDLE korvel_handle
#include "korvel.h"

#include "address.h"
#include "input_rules.h"
#include "registers.h"
#include "files.h"
#include "fleet.h"
#include "session.h"
#include "settings_file.h"
#include "unicode.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using namespace korvel;

struct korvel_handle {
    client::Target target;
    client::Limits limits = client::kDeviceLimits;
    int lastException = 0;
    void (*seen)(void*, int, const std::uint8_t*, std::size_t) = nullptr;
    void* user = nullptr;
    // Calls on this handle under way (an observer may call in again), and a korvel_free from
    // inside one of them, carried out when the outermost returns.
    int depth = 0;
    bool freeLater = false;
};

namespace {

constexpr int kMaxTimeoutMs = 3600000;
constexpr int kMaxJobs = 1000000;

// korvelctl's reading of one -H entry without ranges, blocks or files: an address has one
// spelling, the system's other address forms are refused, a name keeps to the usual characters.
std::optional<std::string> hostOf(const char* text) {
    if (!text || !*text)
        return std::nullopt;
    const std::string_view host(text);
    if (const auto address = parseDottedQuad(host))
        return dottedQuad(*address);
    if (looksLikeAddress(host))
        return std::nullopt;
    for (const char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return std::nullopt;
    return std::string(host);
}

bool isPort(int port) {
    return port >= 1 && port <= 65535;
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

int codeOf(const client::Outcome& outcome) {
    switch (outcome.kind) {
    case client::OutcomeKind::Ok: return KORVEL_OK;
    case client::OutcomeKind::NoConnection:
    case client::OutcomeKind::OutOfSockets: return KORVEL_ENOCONN;
    case client::OutcomeKind::NothingReceived:
    case client::OutcomeKind::IoError:
    // Only a stopped session abandons, and nothing here stops one; counted as no answer.
    case client::OutcomeKind::Abandoned: return KORVEL_ENOANSWER;
    case client::OutcomeKind::Refused: return KORVEL_EANSWER;
    }
    return KORVEL_ENOANSWER;
}

// One command on the handle's module; sets the last exception from its answer.
int run(korvel_t& k, const client::Command& command, client::Outcome* kept = nullptr) {
    std::optional<CallbackObserver> observer;
    if (k.seen)
        observer.emplace(k);
    client::Outcome outcome =
        client::run(command, k.target, k.limits, observer ? &*observer : nullptr);
    k.lastException = outcome.kind == client::OutcomeKind::Refused &&
                              outcome.check.fault == AnswerFault::DeviceError
                          ? outcome.check.exceptionCode
                          : 0;
    const int code = codeOf(outcome);
    if (kept)
        *kept = std::move(outcome);
    return code;
}

// Runs `body`, turning anything thrown (out of memory, say) into a failure without an answer.
template <typename Body>
int guarded(Body body) {
    try {
        return body();
    } catch (...) {
        return KORVEL_ENOANSWER;
    }
}

// `guarded` for a command on K: an observer that frees K during it has it freed on the way out.
template <typename Body>
int guardedOn(korvel_t& k, Body body) {
    ++k.depth;
    const int code = guarded(body);
    if (--k.depth == 0 && k.freeLater)
        delete &k;
    return code;
}

// A client operation on the handle's module; its kind as the C code of the same exit code.
int codeOfResult(korvel_t& k, const client::Operation& operation) {
    std::optional<CallbackObserver> observer;
    if (k.seen)
        observer.emplace(k);
    const client::ModuleResult result =
        client::runOne(operation, k.target, k.limits, observer ? &*observer : nullptr);
    k.lastException = result.exceptionCode;
    switch (result.kind) {
    case client::Kind::Ok: return KORVEL_OK;
    case client::Kind::Abandoned: return KORVEL_ENOANSWER;
    default: return -client::exitCode(result.kind);
    }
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
    if (k && k->depth > 0)
        k->freeLater = true;
    else
        delete k;
}

int korvel_set_timeouts(korvel_t* k, int connect_ms, int answer_ms) {
    if (!k || connect_ms < 1 || connect_ms > kMaxTimeoutMs || answer_ms < 1 ||
        answer_ms > kMaxTimeoutMs)
        return KORVEL_EINPUT;
    k->limits.connect = std::chrono::milliseconds(connect_ms);
    k->limits.answer = std::chrono::milliseconds(answer_ms);
    return KORVEL_OK;
}

int korvel_read(korvel_t* k, int start, int count, uint16_t* dest) {
    if (!k || !isValidRange(start, count) || (count > 0 && !dest))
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
        const client::Command command = count == 1 ? client::writeOne(start, values[0])
                                                   : client::writeRange(start, written);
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
        return codeOfResult(*k, client::backupOperation([file](const client::Target&) {
            return file;
        }));
    });
}

int korvel_restore(korvel_t* k, const char* path, unsigned flags) {
    if (!k || !path || (flags & ~KORVEL_INCLUDE_NETWORK) != 0)
        return KORVEL_EINPUT;
    return guardedOn(*k, [&] {
        const auto content = client::readWhole(path);
        if (!content)
            return KORVEL_EINPUT;
        const settings::ReadResult read = settings::fromJson(*content);
        if (!read.file)
            return KORVEL_EINPUT;
        const auto operation =
            client::restoreOperation(*read.file, (flags & KORVEL_INCLUDE_NETWORK) != 0);
        if (!operation)
            return KORVEL_EINPUT;
        return codeOfResult(*k, *operation);
    });
}

int korvel_read_many(const char* const* hosts, size_t n, int port, int start, int count,
                     uint16_t* dest, int* results, int jobs) {
    // An empty fleet may come as NULL arrays, as an empty vector's data() does.
    if ((n > 0 && (!hosts || !results || (count > 0 && !dest))) || !isPort(port) ||
        !isValidRange(start, count) || jobs < 1 || jobs > kMaxJobs)
        return KORVEL_EINPUT;
    return guarded([&] {
        std::vector<std::string> names;
        names.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto name = hostOf(hosts[i]);
            if (!name)
                return KORVEL_EINPUT;
            names.push_back(std::move(*name));
        }
        client::Session session(client::kDeviceLimits, static_cast<std::size_t>(jobs));
        const client::Command command = client::readRange(start, count);
        int worst = KORVEL_OK;
        for (std::size_t i = 0; i < n; ++i) {
            session.submit(command, {std::move(names[i]), port},
                           [i, count, dest, results, &worst](client::Outcome outcome) {
                               const int code = codeOf(outcome);
                               if (code == KORVEL_OK)
                                   std::copy(outcome.values.begin(), outcome.values.end(),
                                             dest + i * static_cast<std::size_t>(count));
                               results[i] = code == KORVEL_OK ? count : code;
                               worst = std::min(worst, code);
                           });
        }
        session.run();
        return worst;
    });
}

int korvel_last_exception(const korvel_t* k) {
    return k ? k->lastException : 0;
}

int korvel_set_observer(korvel_t* k, void (*seen)(void*, int, const uint8_t*, size_t),
                        void* user) {
    if (!k)
        return KORVEL_EINPUT;
    k->seen = seen;
    k->user = seen ? user : nullptr;
    return KORVEL_OK;
}

const char* korvel_strerror(int code) {
    switch (code) {
    case KORVEL_OK: return "success";
    case KORVEL_EINPUT: return "refused input: nothing was sent";
    case KORVEL_ENOCONN:
        return "no connection (refused, unreachable, unknown host, no answer to the connect "
               "within the time limit, or no socket left)";
    case KORVEL_ENOANSWER:
        return "nothing received (also a connection broken before the answer)";
    case KORVEL_EANSWER:
        return "the module sent an error answer, an answer with the wrong function code or an "
               "incomplete answer";
    case KORVEL_EVERIFY: return "restore read back something other than it wrote";
    case KORVEL_EOUTPUT: return "the output could not be written";
    default: return code > 0 ? "success" : "unknown error";
    }
}

const char* korvel_version(void) {
    return KORVEL_LIBRARY_VERSION;
}

} // extern "C"
