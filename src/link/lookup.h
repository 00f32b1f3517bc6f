// Name lookups for the link. The system's lookup blocks and cannot be cancelled, so each runs on
// a thread of its own, which the connect limit need not wait for.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace korvel::link {

// The IPv4 endpoint found for the name, or nothing with the lookup's own text for why.
using LookupDone =
    std::function<void(std::optional<asio::ip::tcp::endpoint> endpoint, std::string why)>;

// Looks `name` up on a new thread and posts `done` to `io` with what it found. The thread is
// the caller's to join (from `done`, say) or detach; `io` is kept alive until it has posted.
// Throws std::system_error when no thread can be made.
std::thread startLookup(std::shared_ptr<asio::io_context> io, std::string name, std::uint16_t port,
                        LookupDone done);

} // namespace korvel::link
