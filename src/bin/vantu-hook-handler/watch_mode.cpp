#include "watch_mode.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "common/decimal.hpp"
#include "common/io.hpp"
#include "common/path.hpp"
#include "common/runtime_dir.hpp"
#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "diagnostics.hpp"
#include "socket_delivery.hpp"
#include "watch_line.hpp"
#include "watch_socket.hpp"
#include "registry_file.hpp"

namespace vantu::hook {

namespace {

// Connections read at once; more wait in the listener's queue.
constexpr std::size_t max_open_connections = 64;

struct Connection {
    UniqueFd fd;
    std::string received;
};

// SIGINT, SIGTERM and SIGHUP, blocked and read from a descriptor, so that a
// stop is seen between two steps and the socket is always removed.
bool catch_stop_signals(UniqueFd* signals, Failure* why) {
    sigset_t stop{};
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    signals->reset(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!*signals) {
        *why = Failure::os(errno);
        return false;
    }
    return true;
}

bool print_message(std::string_view message, bool raw) {
    if (raw) {
        return write_all(STDOUT_FILENO, message);
    }
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    return write_all(STDOUT_FILENO, watch_line(watch_time_stamp(now), message));
}

// Reads what the connection has now; true when it has ended (end of stream,
// or an error, after which what came is all there is).
bool read_connection(Connection* connection) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(connection->fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            connection->received.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Serves the listener until a stop signal comes or standard output is gone.
void serve(int listener, int signals, bool raw) {
    std::vector<Connection> connections;
    bool short_of_descriptors = false;  // until a connection ends and frees one
    for (;;) {
        const bool accepting = !short_of_descriptors && connections.size() < max_open_connections;
        std::vector<pollfd> waits = {{signals, POLLIN, 0}, {accepting ? listener : -1, POLLIN, 0}};
        for (const Connection& connection : connections) {
            waits.push_back({connection.fd.get(), POLLIN, 0});
        }
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waits[0].revents != 0) {
            return;
        }
        // Ended connections are printed in the order they were accepted.
        std::vector<Connection> still_open;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (waits[i + 2].revents == 0 || !read_connection(&connections[i])) {
                still_open.push_back(std::move(connections[i]));
                continue;
            }
            short_of_descriptors = false;
            if (!print_message(connections[i].received, raw)) {
                return;  // nobody reads what is printed any more
            }
        }
        connections = std::move(still_open);
        if (waits[1].revents != 0) {
            const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (accepted >= 0) {
                connections.push_back({UniqueFd(accepted), {}});
            } else if (errno == EMFILE || errno == ENFILE) {
                short_of_descriptors = true;
            }
        }
    }
}

}  // namespace

int run_watch_mode(std::span<const std::string_view> words) {
    bool raw = false;
    for (const std::string_view word : words) {
        if (word != "--raw") {
            print_diagnostic("watch takes only --raw, not ", word, " (see --help)");
            return 1;
        }
        raw = true;
    }
    Failure why;
    UniqueFd signals;
    if (!catch_stop_signals(&signals, &why)) {
        print_diagnostic("cannot watch for a stop signal: ", why.text());
        return 1;
    }
    // The same directory, checked the same way, as the hook runs that will
    // deliver here.
    const std::string dir_path = socket_dir();
    UniqueFd dir;
    switch (open_runtime_dir(dir_path, &dir, &why)) {
        case RuntimeDirState::private_dir:
            break;
        case RuntimeDirState::not_private:
            print_diagnostic("runtime directory ", dir_path, " is not private (", why.text(), "), nothing watched");
            return 1;
        case RuntimeDirState::unavailable:
            print_diagnostic("runtime directory ", dir_path, " cannot be used (", why.text(),
                             "), nothing watched; the desktop application creates it");
            return 1;
    }
    const std::string name = "watch-" + to_decimal(static_cast<unsigned long long>(::getpid())) + ".sock";
    const std::string socket_path = join_path(dir_path, name);
    UniqueFd listener;
    struct stat socket_file {};
    if (!listen_in_dir(dir.get(), socket_path, name, &listener, &socket_file, &why)) {
        print_diagnostic("cannot listen on ", socket_path, ": ", why.text());
        return 1;
    }
    const std::string registry_path = join_path(dir_path, registry_file_name);
    if (!append_to_registry(dir.get(), socket_path, &why)) {
        print_diagnostic("cannot register ", socket_path, " in ", registry_path, ": ", why.text());
        (void)remove_socket_file(dir.get(), name, socket_file, &why);
        return 1;
    }
    print_diagnostic("watching ", socket_path, " (registered in ", registry_path,
                     "); every hook event is shown as it arrives; stop with Ctrl-C");
    serve(listener.get(), signals.get(), raw);
    listener.reset();
    if (remove_socket_file(dir.get(), name, socket_file, &why)) {
        print_diagnostic("stopped; removed ", socket_path, ", which the next hook event prunes from the registry");
    } else {
        print_diagnostic("stopped; could not remove ", socket_path, ": ", why.text());
    }
    return 0;
}

}  // namespace vantu::hook
