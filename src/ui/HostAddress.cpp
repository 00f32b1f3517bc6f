#include "HostAddress.h"

#include "WindowWait.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvel::ui {

std::string hostForLink(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return text.toStdString();
    QStringList decimal;
    for (const QString& part : parts) {
        const bool digits = !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) {
            return c >= u'0' && c <= u'9';
        });
        bool ok = false;
        const int value = digits ? part.toInt(&ok, 10) : -1;
        if (!ok || value > 255)
            return text.toStdString();
        decimal << QString::number(value);
    }
    return decimal.join(u'.').toStdString();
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
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    return ok ? std::optional<std::string>(text) : std::nullopt;
}

} // namespace

HostLookup lookUpWithin(const std::string& host, int limitMs, WindowWait& wait) {
    HostLookup lookup;
    in_addr numeric{};
    if (host.empty())
        return lookup;
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        lookup.outcome = HostLookup::Found;
        lookup.address = host;
        return lookup;
    }
    // The thread may outlive this call when the resolver does not answer: it owns its state.
    auto state = std::make_shared<LookupState>();
    std::thread([state, host] {
        auto address = firstIPv4(host);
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
            if (state->finished) {
                if (state->address) {
                    lookup.outcome = HostLookup::Found;
                    lookup.address = *state->address;
                }
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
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
