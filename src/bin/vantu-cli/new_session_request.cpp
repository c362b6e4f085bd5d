#include "new_session_request.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/decimal.hpp"
#include "common/io.hpp"
#include "common/json_escape.hpp"
#include "common/path.hpp"
#include "common/runtime_dir.hpp"
#include "common/shown_text.hpp"
#include "common/unix_socket.hpp"
#include "common/utf8.hpp"
#include "common/wait_bound.hpp"

namespace vantu::cli {
namespace {

void append_member(std::string& request, std::string_view key_and_quote, const std::optional<std::string>& value) {
    if (value) {
        request.append(key_and_quote);
        request.append(escape_json(to_utf8_lossy(*value)));
        request.push_back('"');
    }
}

// Reads until the application closes, a read fails, or `bound` runs out.
// The answer means nothing to the launcher.
void discard_answer(int fd, const WaitBound& bound) {
    using Clock = WaitBound::Clock;
    char buffer[4096];
    auto deadline = bound.runs_out(Clock::now());
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            deadline = bound.runs_out(Clock::now());
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            return;
        }
    }
}

}  // namespace

std::string build_request(std::string_view path_text, const std::optional<std::string>& provider,
                          const std::optional<std::string>& model) {
    std::string request = R"({"action":"new_session","path":")";
    request.append(escape_json(path_text));
    request.push_back('"');
    append_member(request, R"(,"provider":")", provider);
    append_member(request, R"(,"model":")", model);
    request.append("}\n");
    return request;
}

bool deliver_request(const std::string& runtime_dir, std::string_view socket_name, std::string_view request) {
    // A directory someone else could fill may hold anybody's socket under
    // the command socket's name, and so may one that appears after a failed
    // open: no application of this user's is there.
    UniqueFd dir;
    Failure why;
    const RuntimeDirState state = open_runtime_dir(runtime_dir, &dir, &why);
    if (state == RuntimeDirState::not_private) {
        // Otherwise the launch that follows would look like the application
        // merely not running.
        (void)write_all(STDERR_FILENO,
                        "Runtime directory " + std::string(ShownValue(runtime_dir).text()) + " is not private (" +
                            why.text() + "), request not sent\n");
    }
    if (state != RuntimeDirState::private_dir) {
        return false;
    }
    // From inside the checked directory: it is the one connected into. The
    // working directory is back before anything else runs; the request
    // needs none, so it goes out even if the way back fails.
    UniqueFd socket;
    UniqueFd way_back;
    UnixAddress address;
    if (!unix_address_in_dir(join_path(runtime_dir, socket_name), socket_name, &address, &why) ||
        !open_working_dir(&way_back, &why) || !change_working_dir(dir.get(), &why)) {
        return false;
    }
    // One end for the whole exchange, fixed before the connect.
    const WaitBound bound = WaitBound::from_now(answer_silence_seconds, exchange_seconds);
    const bool connected = connect_unix(address, bound, &socket, &why);
    Failure not_back;
    (void)change_working_dir(way_back.get(), &not_back);
    if (!connected) {
        return false;
    }
    // Only this user or root may see the user's paths.
    if (!peer_is_trusted(socket.get(), &why)) {
        return false;
    }
    if (!write_pieces(socket.get(), {&request, 1}, gather_send, bound, nullptr, &why)) {
        return false;
    }
    discard_answer(socket.get(), bound);
    return true;
}

}  // namespace vantu::cli
