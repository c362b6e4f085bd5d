#include "socket_delivery.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/path.hpp"
#include "common/real_uid.hpp"
#include "common/unix_socket.hpp"
#include "diagnostics.hpp"

namespace vantu::hook {
namespace {

// Sends the payload and then one line feed, in as few calls as the socket
// allows. `sent` tells how far it got, so the caller can say which part failed.
// The sends never block: waiting happens in poll, against one deadline for
// the whole message, so a peer that drains a little at a time cannot stretch
// the wait past the bound.
std::optional<Failure> send_payload_and_newline(int fd, const Payload& payload, std::size_t& sent) {
    static char newline = '\n';
    const std::size_t total = payload.size() + 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(delivery_timeout_seconds);
    sent = 0;
    while (sent < total) {
        // What is left: the unsent tail of the pieces, then the line feed.
        iovec parts[Payload::max_pieces + 1];
        std::size_t count = 0;
        std::size_t skip = sent;
        for (const std::string_view piece : payload.pieces()) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            parts[count++] = iovec{const_cast<char*>(piece.data()) + skip, piece.size() - skip};
            skip = 0;
        }
        parts[count++] = iovec{&newline, 1};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        if (written == 0) {
            return Failure::own(whole_buffer_text);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Failure::os(errno);
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd writable{fd, POLLOUT, 0};
        if (left <= 0 || ::poll(&writable, 1, static_cast<int>(left)) == 0) {
            return Failure::os(EAGAIN);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string socket_dir() {
    std::optional<std::string_view> base = env_value("TMPDIR");
    if (!base) {
        base = env_value("TMP");
    }
    return join_path(base.value_or("/tmp"), "vantu-" + to_decimal(real_uid()));
}

bool send_to_socket(std::string_view path, const Payload& payload) {
    if (path.find('\0') != std::string_view::npos) {
        print_diagnostic({"invalid socket name for ", path, ": filesystem paths cannot contain interior nuls (skipping)"});
        return false;
    }
    Connection connection = connect_unix(path, delivery_timeout_seconds);
    if (connection.socket) {
        if (auto untrusted = check_peer_user(connection.socket.get())) {
            connection.failure = std::move(*untrusted);
            connection.socket.reset();
        }
    }
    if (!connection.socket) {
        print_diagnostic({"could not connect to ", path, ": ", connection.failure.text(), " (skipping)"});
        return false;
    }
    print_diagnostic({"sending ", to_decimal(payload.size() + 1), " bytes to ", path});

    std::size_t sent = 0;
    if (auto failure = send_payload_and_newline(connection.socket.get(), payload, sent)) {
        const char* what = sent < payload.size() ? "write_all failed for " : "write newline failed for ";
        print_diagnostic({what, path, ": ", failure->text()});
        return false;
    }
    if (::shutdown(connection.socket.get(), SHUT_WR) != 0) {
        print_diagnostic({"shutdown(Write) failed for ", path, ": ", system_error_text(errno)});
    }
    return true;
}

}  // namespace vantu::hook
