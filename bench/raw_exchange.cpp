// The baseline program for korvelctl's process figures: nothing but blocking sockets. For every
// frame given in hex it connects to 127.0.0.1:PORT, sends the frame behind its length prefix,
// reads the whole answer and closes. Usage: korvel_raw_exchange PORT HEX...
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const int port = std::atoi(argv[1]);
    for (int i = 2; i < argc; ++i) {
        std::vector<std::uint8_t> message(4);
        for (const char* p = argv[i]; p[0] && p[1]; p += 2) {
            const char pair[3] = {p[0], p[1], 0};
            message.push_back(static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16)));
        }
        const std::size_t size = message.size() - 4;
        message[2] = static_cast<std::uint8_t>(size >> 8);
        message[3] = static_cast<std::uint8_t>(size);
        // A read answer is 2 + 2 * count bytes, a write answer 5.
        const std::size_t expected = message[4] == 3 ? 2 + 2 * std::size_t{message[8]} : 5;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return 3;
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        std::uint8_t buffer[1024];
        std::size_t got = 0;
        while (got < expected) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return 4;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    return 0;
}
