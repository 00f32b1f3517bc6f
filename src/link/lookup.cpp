/*
 * Runs one blocking getaddrinfo call on a fresh thread and posts the outcome to the context, so
 * `done` is called in a thread that runs the context and not in the lookup's own.
 */
#include "lookup.h"

#include <cstring>

namespace korvel::link {

std::thread startLookup(std::shared_ptr<asio::io_context> io, std::string name, std::uint16_t port,
                        LookupDone done) {
    return std::thread(
        [io = std::move(io), name = std::move(name), port, done = std::move(done)]() mutable {
            // Straight to the system: a context of its own here would hold descriptors.
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            std::optional<asio::ip::tcp::endpoint> endpoint;
            const int failed = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
            if (failed == 0 && found != nullptr) {
                // ai_addr points to a generic sockaddr; the AF_INET hint is what makes reading it
                // as a sockaddr_in valid.
                sockaddr_in address{};
                std::memcpy(&address, found->ai_addr, sizeof address);
                endpoint.emplace(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), port);
            }
            if (found != nullptr)
                ::freeaddrinfo(found);
            std::string why = failed != 0 ? ::gai_strerror(failed) : "";
            asio::post(*io, [done = std::move(done), endpoint, why = std::move(why)]() mutable {
                done(endpoint, std::move(why));
            });
        });
}

} // namespace korvel::link
