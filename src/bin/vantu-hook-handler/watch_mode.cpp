#include "watch_mode.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "common/decimal.hpp"
#include "common/io.hpp"
#include "common/path.hpp"
#include "common/runtime_dir.hpp"
#include "common/shown_text.hpp"
#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "diagnostics.hpp"
#include "watch_line.hpp"
#include "watch_socket.hpp"
#include "registry.hpp"

namespace vantu::hook {

namespace {

// Connections read at once; more wait in the listener's queue. With each
// holding at most watch_shown_bytes, this bounds what watch holds.
constexpr std::size_t max_open_connections = 64;
// What one connection's turn reads at most, so that a fast sender leaves
// room for the others and for a stop signal.
constexpr std::size_t bytes_per_turn = std::size_t{1} << 20;

struct Connection {
    UniqueFd fd;  // closed once the message has ended (--raw)
    // What its line shows, and whether it is whole. With --raw, its first
    // bytes are also those not yet written, at most watch_shown_bytes, until
    // the message's turn to be written through comes.
    WatchMessage message;
    bool ended = false;
    bool writing_through = false;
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

// Reads what `fd` has now, at most `most` bytes, handing each piece to
// `take`; false when `take` fails. Sets *ended at end of stream or on an
// error, after which what came is all there is.
template <typename Take>
bool read_some(int fd, std::size_t most, bool* ended, Take take) {
    char buffer[65536];
    while (most > 0) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, most));
        if (got > 0) {
            most -= static_cast<std::size_t>(got);
            if (!take(std::string_view(buffer, static_cast<std::size_t>(got)))) {
                return false;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        *ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return true;
    }
    return true;
}

bool write_out(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

// Reads the connections that have something and prints each message as
// its connection ends, in the order they were accepted. False once
// standard output is gone.
bool show_lines(std::vector<Connection>& connections, const std::vector<pollfd>& ready) {
    std::vector<Connection> still_open;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection& connection = connections[i];
        bool ended = false;
        if (ready[i].revents != 0) {
            (void)read_some(connection.fd.get(), bytes_per_turn, &ended, [&](std::string_view piece) {
                connection.message.add(piece);
                return true;
            });
        }
        if (!ended) {
            still_open.push_back(std::move(connection));
            continue;
        }
        timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        if (!write_out(connection.message.line(watch_time_stamp(now)))) {
            return false;
        }
    }
    connections = std::move(still_open);
    return true;
}

// --raw: one message at a time is written through as it comes, so that two
// never mix; the others wait, each holding at most watch_shown_bytes and
// then no longer read, so that their senders wait. The turn goes to the
// earliest accepted message that has ended or filled its share, so a small
// message is not held up behind a large one still arriving. A message that
// ended cut off is already written by then, so its mark goes to standard
// error. False once standard output is gone.
bool write_raw(std::vector<Connection>& connections, const std::vector<pollfd>& ready) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection& connection = connections[i];
        if (ready[i].revents == 0) {
            continue;
        }
        WatchMessage& message = connection.message;
        const bool read = connection.writing_through
                              ? read_some(connection.fd.get(), bytes_per_turn, &connection.ended,
                                          [&](std::string_view piece) {
                                              message.add(piece);
                                              return write_out(piece);
                                          })
                              : read_some(connection.fd.get(), watch_shown_bytes - message.size(), &connection.ended,
                                          [&](std::string_view piece) {
                                              message.add(piece);
                                              return true;
                                          });
        if (!read) {
            return false;
        }
        if (connection.ended) {
            connection.fd.reset();
        }
    }
    for (;;) {
        auto turn = std::find_if(connections.begin(), connections.end(),
                                 [](const Connection& c) { return c.writing_through; });
        if (turn == connections.end()) {
            turn = std::find_if(connections.begin(), connections.end(), [](const Connection& c) {
                return c.ended || c.message.size() >= watch_shown_bytes;
            });
            if (turn == connections.end()) {
                return true;
            }
            if (!write_out(turn->message.start())) {
                return false;
            }
            turn->writing_through = true;
        }
        if (!turn->ended) {
            return true;
        }
        if (!turn->message.whole()) {
            print_diagnostic("the message just written was cut off after ", to_decimal(turn->message.size()),
                             " bytes; an application drops it");
        }
        connections.erase(turn);
    }
}

// Why serve() returned.
enum class ServeEnd { stop_signal, output_gone, queue_read };

// While stopping, a sender silent this long is given up.
constexpr int stopping_silence_milliseconds = 5000;

// Serves the listener until a stop signal comes or standard output is gone;
// or, `stopping` (its socket file removed), until every connection already
// queued has been read, a sender stays silent too long, or a second stop
// signal comes.
ServeEnd serve(int listener, int signals, bool raw, bool stopping, std::vector<Connection>& connections) {
    bool short_of_descriptors = false;  // until a connection ends and frees one
    for (;;) {
        if (stopping && connections.empty()) {
            pollfd queued{listener, POLLIN, 0};
            if (::poll(&queued, 1, 0) == 0) {
                return ServeEnd::queue_read;
            }
        }
        const bool accepting = !short_of_descriptors && connections.size() < max_open_connections;
        std::vector<pollfd> waits = {{signals, POLLIN, 0}, {accepting ? listener : -1, POLLIN, 0}};
        for (const Connection& connection : connections) {
            // Not read: an ended message, and a waiting one that filled its share.
            const bool reading = connection.fd && (connection.writing_through || !raw ||
                                                   connection.message.size() < watch_shown_bytes);
            waits.push_back({reading ? connection.fd.get() : -1, POLLIN, 0});
        }
        const int ready_count = ::poll(waits.data(), waits.size(), stopping ? stopping_silence_milliseconds : -1);
        if (ready_count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ServeEnd::output_gone;
        }
        if (ready_count == 0 || waits[0].revents != 0) {
            // Taken, so that only another signal stops the reading of the queue.
            signalfd_siginfo taken{};
            (void)!::read(signals, &taken, sizeof taken);
            return stopping ? ServeEnd::queue_read : ServeEnd::stop_signal;
        }
        const auto descriptors = [&] {
            return std::count_if(connections.begin(), connections.end(),
                                 [](const Connection& c) { return static_cast<bool>(c.fd); });
        };
        const auto descriptors_before = descriptors();
        const std::vector<pollfd> ready(waits.begin() + 2, waits.end());
        if (!(raw ? write_raw(connections, ready) : show_lines(connections, ready))) {
            return ServeEnd::output_gone;  // nobody reads what is printed any more
        }
        if (descriptors() < descriptors_before) {
            short_of_descriptors = false;
        }
        if (waits[1].revents != 0) {
            UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            const int accept_error = errno;
            Failure not_trusted;
            if (accepted && peer_is_trusted(accepted.get(), &not_trusted)) {
                connections.push_back({std::move(accepted), {}, false, false});
            } else if (!accepted && out_of_descriptors(accept_error)) {
                short_of_descriptors = true;
            }
            // Anyone else's is closed unread: only the user's runs (or
            // root's) speak for the application, and whatever else came
            // would be shown as a message it received.
        }
    }
}

}  // namespace

int run_watch_mode(std::span<const std::string_view> words) {
    bool raw = false;
    for (const std::string_view word : words) {
        if (word != "--raw") {
            print_diagnostic("watch takes only --raw, not ", ShownValue(word), " (see --help)");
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
    const std::string dir_path = hook_runtime_dir_path();
    UniqueFd dir;
    switch (open_runtime_dir(dir_path, &dir, &why)) {
        case RuntimeDirState::private_dir:
            break;
        case RuntimeDirState::not_private:
            print_diagnostic("runtime directory ", ShownValue(dir_path), " is not private (", why.text(),
                             "), nothing watched");
            return 1;
        case RuntimeDirState::unavailable:
            print_diagnostic("runtime directory ", ShownValue(dir_path), " cannot be used (", why.text(),
                             "), nothing watched; the desktop application creates it");
            return 1;
    }
    const std::string name = "watch-" + to_decimal(static_cast<unsigned long long>(::getpid())) + ".sock";
    const std::string socket_path = join_path(dir_path, name);
    UniqueFd listener;
    struct stat socket_file {};
    if (!listen_in_dir(dir.get(), socket_path, name, &listener, &socket_file, &why)) {
        print_diagnostic("cannot listen on ", ShownValue(socket_path), ": ", why.text());
        return 1;
    }
    const std::string registry_path = join_path(dir_path, registry_file_name);
    if (!append_to_registry(dir.get(), socket_path, &why)) {
        print_diagnostic("cannot register ", ShownValue(socket_path), " in ", ShownValue(registry_path), ": ",
                         why.text());
        (void)remove_socket_file(dir.get(), name, socket_file, &why);
        return 1;
    }
    print_diagnostic("watching ", ShownValue(socket_path), " (registered in ", ShownValue(registry_path),
                     "); every hook event is shown as it arrives; stop with Ctrl-C");
    std::vector<Connection> connections;
    const ServeEnd end = serve(listener.get(), signals.get(), raw, false, connections);
    // The socket file goes first, so that no new event comes, and then the
    // events already queued, which their hook runs count as delivered, are
    // shown before the listener closes.
    const bool removed = remove_socket_file(dir.get(), name, socket_file, &why);
    if (end == ServeEnd::stop_signal) {
        (void)serve(listener.get(), signals.get(), raw, true, connections);
    }
    listener.reset();
    if (removed) {
        print_diagnostic("stopped; removed ", ShownValue(socket_path),
                         ", which the next hook event prunes from the registry");
    } else {
        print_diagnostic("stopped; could not remove ", ShownValue(socket_path), ": ", why.text());
    }
    return 0;
}

}  // namespace vantu::hook
