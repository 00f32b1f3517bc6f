// The link's insides, shared by the engine and the connection: not for front ends.
#pragma once

#include "exchange.h"

#include <asio.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace korvel::link {

using Clock = std::chrono::steady_clock;

struct Connection;

// Memory for connections, kept for the next ones: a connection's block (its answer buffer
// inline) is past the sizes malloc hands out quickly, and a fleet makes thousands. Each block's
// allocator holds the pool, so that a connection a handler still holds after its engine has
// gone gives its block back to a pool that is still there.
class ConnectionPool {
public:
    explicit ConnectionPool(std::size_t keep) : keep_(keep) { blocks_.reserve(keep); }
    ~ConnectionPool() {
        for (void* block : blocks_)
            ::operator delete(block);
    }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    void* take(std::size_t size) {
        if (size == size_ && !blocks_.empty()) {
            void* block = blocks_.back();
            blocks_.pop_back();
            return block;
        }
        return ::operator new(size);
    }
    void give(void* block, std::size_t size) noexcept {
        if (size_ == 0)
            size_ = size;
        if (size == size_ && blocks_.size() < keep_)
            blocks_.push_back(block); // reserved: never grows
        else
            ::operator delete(block);
    }

private:
    std::size_t keep_;
    std::size_t size_ = 0;
    std::vector<void*> blocks_;
};

template <class T> struct PoolAllocator {
    using value_type = T;
    explicit PoolAllocator(std::shared_ptr<ConnectionPool> pool) : pool(std::move(pool)) {}
    template <class U> PoolAllocator(const PoolAllocator<U>& other) : pool(other.pool) {}
    T* allocate(std::size_t n) { return static_cast<T*>(pool->take(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) noexcept { pool->give(block, n * sizeof(T)); }
    template <class U> bool operator==(const PoolAllocator<U>& other) const {
        return pool == other.pool;
    }
    std::shared_ptr<ConnectionPool> pool;
};

// An exchange not yet begun: only what it needs to begin. Its socket, timers and answer buffer
// are made when it starts, so a long queue costs little.
struct Waiting {
    std::uint64_t id = 0;
    Timings timings;
    std::string host;
    int port = 0;
    std::vector<std::uint8_t> message; // the frame behind its length prefix
    std::function<std::size_t(std::span<const std::uint8_t>)> wholeLength;
    Hooks hooks;
    Engine::Completion done;
};

// The queue, the timers and the signals of one engine.
struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
    Impl(const Timings& timings, std::size_t concurrency)
        : io(std::make_shared<asio::io_context>(1)), timings(timings),
          concurrency(std::max<std::size_t>(concurrency, 1)),
          pool(std::make_shared<ConnectionPool>(std::min(this->concurrency, kKeptBlocks))) {}
    Impl(std::shared_ptr<asio::io_context> context, const Timings& timings,
         std::size_t concurrency)
        : io(std::move(context)), timings(timings),
          concurrency(std::max<std::size_t>(concurrency, 1)),
          pool(std::make_shared<ConnectionPool>(std::min(this->concurrency, kKeptBlocks))),
          attached(true), inRun(true) {}

    static constexpr std::size_t kKeptBlocks = 1024;

    void launch(Waiting&& waiting);
    void pump();
    // Exchange `connection`'s time limit falls due at `at` (in place of any it had) / no more.
    void arm(Connection& connection, Clock::time_point at);
    void disarm(Connection& connection);
    void finished(const std::shared_ptr<Connection>& connection);
    void abandonAll();
    // Ends exchange `id`, running or queued, as Abandoned; nothing when it has ended already.
    void abandonOne(std::uint64_t id);
    // True once abandon() has asked for exchange `id`, however early; forgets it with `forget`.
    bool isAbandoned(std::uint64_t id, bool forget);

    // Shared with name lookups, which may outlive the engine.
    std::shared_ptr<asio::io_context> io;
    Timings timings;
    std::size_t concurrency;
    std::deque<Waiting> queued;
    // Each connection knows its place here (`slot`), so that one ends without a search.
    std::vector<std::shared_ptr<Connection>> running;
    std::shared_ptr<ConnectionPool> pool;
    std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
    // Every exchange's time limit in one heap, earliest first, behind one timer: a limit armed
    // or disarmed costs no handler and no system call unless it moves the earliest forward.
    // A limit that goes before the timer fires leaves it set; it wakes, finds nothing due, and
    // sets itself for the next.
    std::vector<Connection*> deadlines;
    std::optional<asio::steady_timer> clock; // made at the first limit
    Clock::time_point clockAt = Clock::time_point::max(); // when it fires; max for never
    void setClock();
    void clockFired();
    void place(std::size_t slot, Connection* connection); // in `deadlines`, which it learns
    void siftUp(std::size_t slot);
    void siftDown(std::size_t slot);
    std::uint64_t nextTimer = 0;
    std::uint64_t nextExchange = 0;
    // Exchanges abandon() has asked to end, from any thread; each is forgotten as it ends.
    std::mutex abandonMutex;
    std::unordered_set<std::uint64_t> abandoned;
    std::atomic<std::size_t> abandonedCount{0}; // abandoned.size(), read without the lock
    std::atomic<bool> stopping{false};
    std::atomic<int> signal{0};
    bool onSignals = false;
    // On a context the caller runs: always as if inside run().
    bool attached = false;
    bool inRun = false;
    bool pumping = false;
    int tickMs = 0;
    std::function<void()> tick;
    std::function<void()> idle;
};

// One exchange's state machine. Every asynchronous step holds a reference to it, and every
// handler first checks that the step it belongs to is still the current one.
struct Connection : std::enable_shared_from_this<Connection> {
    enum class Phase { Queued, Resolving, Connecting, Sending, Waiting, Collecting, Done };

    Connection(Engine::Impl& engine, Waiting&& waiting);
    ~Connection();

    void begin();
    void resolved(std::optional<asio::ip::tcp::endpoint> endpoint, std::string why);
    void connect(const asio::ip::tcp::endpoint& endpoint);
    void connectedOrFailed(asio::error_code error);
    void send();
    void awaitAnswer();
    void read();
    void received(std::size_t bytes);
    void armDeadline(std::chrono::milliseconds after);
    void armDeadline(Clock::time_point at);
    // The armed limit has passed.
    void expired();
    // With the system's error, whose detail it tells.
    void finish(Status status, const asio::error_code& error = {});
    void finish(Status status, Detail detail, std::string error = {});
    // Closed without a completion, as the engine goes.
    void drop();

    Engine::Impl& engine;
    std::uint64_t id;
    std::size_t slot = 0; // in engine.running
    Timings timings;
    std::string host;
    int port;
    std::vector<std::uint8_t> message;
    std::function<std::size_t(std::span<const std::uint8_t>)> wholeLength;
    Hooks hooks;
    Engine::Completion done;

    Phase phase = Phase::Queued;
    asio::ip::tcp::socket socket;
    static constexpr std::size_t kUnarmed = std::size_t(-1);
    Clock::time_point deadline;
    std::size_t deadlineSlot = kUnarmed; // in engine.deadlines
    Clock::time_point connectDeadline;
    std::thread lookup;
    std::array<std::uint8_t, kAnswerCapacity> buffer;
    std::size_t size = 0;
};

} // namespace korvel::link
