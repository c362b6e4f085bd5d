// A stand-in for the desktop application, for demonstrations: listens on the
// hook sockets and the command socket it is given and prints every message it
// receives, until it has seen --count messages or is told to stop.
//
//   stand-in-app [--count N] [--hook PATH]... [--command PATH]...

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Endpoint {
    std::string path;
    bool command = false;  // a command socket: one line in, an answer out
    int fd = -1;
};

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

int listen_at(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one message: to end of stream on a hook socket, to the first newline
// on a command socket (whose client keeps its side open for the answer).
std::string read_message(int connection, bool command) {
    std::string message;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        message.append(buffer, static_cast<std::size_t>(n));
        if (command && message.find('\n') != std::string::npos) {
            break;
        }
    }
    return message;
}

// Shows the message with its framing newline made visible.
void print_message(const Endpoint& endpoint, const std::string& message) {
    std::string shown = message;
    if (!shown.empty() && shown.back() == '\n') {
        shown.pop_back();
        shown += "\\n";
    }
    std::printf("stand-in app: %s socket %s received %zu bytes:\n  %s\n", endpoint.command ? "command" : "hook",
                endpoint.path.c_str(), message.size(), shown.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Endpoint> endpoints;
    long count = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--hook" || option == "--command") {
            endpoints.push_back(Endpoint{argv[i + 1], option == "--command", -1});
        } else if (option == "--count") {
            count = std::strtol(argv[i + 1], nullptr, 10);
        } else {
            std::fprintf(stderr, "stand-in app: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (endpoints.empty()) {
        std::fprintf(stderr, "usage: stand-in-app [--count N] [--hook PATH]... [--command PATH]...\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);

    std::vector<pollfd> waiting;
    for (Endpoint& endpoint : endpoints) {
        endpoint.fd = listen_at(endpoint.path);
        if (endpoint.fd < 0) {
            std::fprintf(stderr, "stand-in app: cannot listen at %s: %s\n", endpoint.path.c_str(), std::strerror(errno));
            return 1;
        }
        waiting.push_back(pollfd{endpoint.fd, POLLIN, 0});
    }
    long seen = 0;
    while (!stop_requested && (count < 0 || seen < count)) {
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            if ((waiting[i].revents & POLLIN) == 0) {
                continue;
            }
            const int connection = ::accept4(endpoints[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            print_message(endpoints[i], read_message(connection, endpoints[i].command));
            if (endpoints[i].command) {
                (void)::write(connection, "{\"ok\":true}\n", 12);
            }
            ::close(connection);
            ++seen;
        }
    }
    for (const Endpoint& endpoint : endpoints) {
        ::close(endpoint.fd);
        ::unlink(endpoint.path.c_str());
    }
    return 0;
}
