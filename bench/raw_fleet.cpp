// The baseline for korvelctl's fleet figures: the least a program can do to read a range of
// registers from many modules at once. Non-blocking sockets on one epoll instance, at most JOBS
// in flight, six system calls an exchange (socket, connect, epoll_ctl, send, recv, close), one
// line per module into a large output buffer. Usage:
//   korvel_raw_fleet PORT FIRST_ADDRESS MODULES JOBS START COUNT
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One slot for an exchange in flight, reused for module after module; `got` counts the answer
// bytes already in `answer`, so a partial answer survives between events.
struct Exchange {
    int fd = -1;
    std::uint32_t address = 0;
    bool sent = false;
    std::size_t got = 0;
    std::uint8_t answer[1024];
};

std::string output;

// A write may take only part of the buffer, so this repeats from where the last one stopped; a
// failed write ends the program with status 7.
void flush() {
    std::size_t done = 0;
    while (done < output.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, output.data() + done, output.size() - done);
        if (n <= 0)
            std::exit(7);
        done += static_cast<std::size_t>(n);
    }
    output.clear();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7)
        return 2;
    const int port = std::atoi(argv[1]);
    in_addr first{};
    if (::inet_pton(AF_INET, argv[2], &first) != 1)
        return 2;
    const std::uint32_t base = ntohl(first.s_addr);
    const std::size_t modules = std::strtoul(argv[3], nullptr, 10);
    const std::size_t jobs = std::strtoul(argv[4], nullptr, 10);
    const int start = std::atoi(argv[5]);
    const int count = std::atoi(argv[6]);
    // Four bytes of length (5), then function 3, the start and the count, each as a high byte
    // fixed at 0 and a low byte.
    const std::uint8_t request[] = {0, 0, 0, 5, 3, 0, std::uint8_t(start), 0, std::uint8_t(count)};
    const std::size_t whole = 2 + 2 * std::size_t(count);

    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    // Sized once and never resized, since `idle` and the epoll events hold pointers into it.
    std::vector<Exchange> slots(jobs);
    std::vector<Exchange*> idle;
    for (Exchange& slot : slots)
        idle.push_back(&slot);
    std::size_t next = 0, finished = 0, failed = 0;

    // Closes the socket, which also takes it off the epoll instance, writes the module's line and
    // frees the slot. Failures count as finished too, or the main loop would not end.
    auto end = [&](Exchange* exchange, bool ok) {
        ::close(exchange->fd);
        const std::uint32_t a = exchange->address;
        output += std::to_string(a >> 24) + '.' + std::to_string(a >> 16 & 255) + '.' +
                  std::to_string(a >> 8 & 255) + '.' + std::to_string(a & 255);
        if (ok) {
            // Values follow two leading bytes, high byte first: 1 and 44 print as 300.
            for (std::size_t k = 2; k + 1 < whole; k += 2)
                output += ' ' + std::to_string(exchange->answer[k] << 8 | exchange->answer[k + 1]);
        } else {
            output += " failed";
            ++failed;
        }
        output += '\n';
        if (output.size() > 65536)
            flush();
        ++finished;
        idle.push_back(exchange);
    };
    auto begin = [&] {
        while (!idle.empty() && next < modules) {
            Exchange* exchange = idle.back();
            idle.pop_back();
            *exchange = Exchange{};
            exchange->address = base + std::uint32_t(next++);
            exchange->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(std::uint16_t(port));
            to.sin_addr.s_addr = htonl(exchange->address);
            // A non-blocking connect normally reports EINPROGRESS; any other error ends the
            // exchange here, and the loop takes the freed slot for the next module.
            if (::connect(exchange->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
                errno != EINPROGRESS) {
                end(exchange, false);
                continue;
            }
            epoll_event event{};
            // Edge-triggered, because EPOLLOUT stays registered after the send and a writable
            // socket would otherwise wake every wait.
            event.events = EPOLLIN | EPOLLOUT | EPOLLET;
            event.data.ptr = exchange;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, exchange->fd, &event);
        }
    };
    begin();
    epoll_event events[256];
    while (finished < modules) {
        const int ready = ::epoll_wait(poller, events, 256, -1);
        for (int i = 0; i < ready; ++i) {
            auto* exchange = static_cast<Exchange*>(events[i].data.ptr);
            // With EPOLLIN also set, the exchange goes on, so an answer that came just before the
            // hang-up is still read.
            if (events[i].events & (EPOLLERR | EPOLLHUP) && !(events[i].events & EPOLLIN)) {
                end(exchange, false);
                continue;
            }
            // The first EPOLLOUT means the connect has ended; `sent` keeps later ones from
            // repeating the request.
            if (!exchange->sent && events[i].events & EPOLLOUT) {
                exchange->sent = true;
                if (::send(exchange->fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
                    end(exchange, false);
                    continue;
                }
            }
            if (events[i].events & EPOLLIN) {
                const ssize_t n = ::recv(exchange->fd, exchange->answer + exchange->got,
                                         sizeof exchange->answer - exchange->got, 0);
                if (n > 0)
                    exchange->got += std::size_t(n);
                // For 10 registers `whole` is 22: pieces of 12 and 10 bytes take two events. A
                // close or error before that fails the exchange, while EAGAIN leaves it open.
                if (exchange->got >= whole)
                    end(exchange, true);
                else if (n == 0 || (n < 0 && errno != EAGAIN))
                    end(exchange, false);
            }
        }
        // Refills the slots freed by this batch, keeping up to `jobs` exchanges in flight.
        begin();
    }
    flush();
    return failed == 0 ? 0 : 4;
}
