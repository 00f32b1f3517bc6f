/*
 * Turns the text of a host box into an address a connection can use. A dotted quad is normalised
 * in place; other text passes unchanged or goes to the system resolver on a detached thread.
 * Caller and thread share one mutex-guarded state, which the caller checks in short waits so that
 * the window is served in between.
 */
#include "HostAddress.h"

#include "WindowWait.h"

#include <QHostAddress>
#include <QHostInfo>

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvel::ui {

namespace {

std::optional<std::string> dottedQuad(const QString& text) {
    // Empty parts are kept by the split, so "1..2.3" has four parts and fails the digit test,
    // while "1.2.3.4." has five.
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    QStringList decimal;
    for (const QString& part : parts) {
        const bool digits = !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) {
            return c >= u'0' && c <= u'9';
        });
        bool ok = false;
        // The digit test comes first because toInt alone would take "+1" or " 1". Base 10 reads
        // "010" as 10, and a number too large for int clears ok.
        const int value = digits ? part.toInt(&ok, 10) : -1;
        if (!ok || value > 255)
            return std::nullopt;
        decimal << QString::number(value);
    }
    return decimal.join(u'.').toStdString();
}

} // namespace

std::string hostForLink(const QString& text) {
    return dottedQuad(text).value_or(text.toStdString());
}

} // namespace korvel::ui

namespace korvel::ui {
namespace {

// As the link polls its socket.
constexpr auto kLookupPoll = std::chrono::milliseconds(10);

struct LookupState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> address;
};

std::optional<std::string> firstIPv4(const std::string& host) {
    const QHostInfo info = QHostInfo::fromName(QString::fromStdString(host));
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString().toStdString();
    }
    return std::nullopt;
}

} // namespace

HostLookup lookUpWithin(const std::string& host, int limitMs, WindowWait& wait) {
    HostLookup lookup;
    if (host.empty())
        return lookup;
    if (const auto address = dottedQuad(QString::fromStdString(host))) {
        lookup.outcome = HostLookup::Found;
        lookup.address = *address;
        return lookup;
    }
    // The thread may outlive this call when the resolver does not answer: it owns its state.
    auto state = std::make_shared<LookupState>();
    std::thread([state, host] {
        auto address = firstIPv4(host);
        // Locked only after the resolver has answered, so the caller's polls never wait on the
        // lookup itself.
        const std::lock_guard lock(state->mutex);
        state->address = std::move(address);
        state->finished = true;
        state->done.notify_all();
    }).detach();

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(limitMs);
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            state->done.wait_for(lock, kLookupPoll, [&] { return state->finished; });
            // A finished lookup without an IPv4 address leaves the outcome at NotFound, as running
            // out of time does.
            if (state->finished) {
                if (state->address) {
                    lookup.outcome = HostLookup::Found;
                    lookup.address = *state->address;
                }
                break;
            }
        }
        // Tested after the state, so even a limit of 0 allows one poll.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // The lock is released by now, so the thread can store its result while the window is
        // served.
        wait.keepAlive();
        if (wait.closeRequested()) {
            lookup.outcome = HostLookup::Abandoned;
            break;
        }
    }
    lookup.elapsedMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
    return lookup;
}

} // namespace korvel::ui
