#include "new_session_request.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "common/decimal.hpp"
#include "common/io.hpp"
#include "common/json_escape.hpp"
#include "common/path.hpp"
#include "common/unix_socket.hpp"
#include "common/utf8.hpp"

namespace vantu::cli {
namespace {

void append_member(std::string& request, std::string_view key_and_quote, const std::optional<std::string>& value) {
    if (value) {
        request.append(key_and_quote);
        request.append(escape_json(to_utf8_lossy(*value)));
        request.push_back('"');
    }
}

// Reads until the application closes, a read fails, or a read waits out the
// receive timeout. The answer means nothing to the launcher.
void discard_answer(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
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

std::string command_socket_path(std::optional<std::string_view> dev_port, std::optional<std::string_view> tmpdir,
                                unsigned uid) {
    std::string socket_name = "cli-";
    socket_name.append(dev_port && !dev_port->empty() ? *dev_port : "prod");
    socket_name.append(".sock");
    const std::string runtime_dir = join_path(tmpdir.value_or("/tmp"), "vantu-" + to_decimal(uid));
    return join_path(runtime_dir, socket_name);
}

bool deliver_request(std::string_view socket_path, std::string_view request) {
    // The connect itself has no time limit; only the exchange after it does.
    Connection connection = connect_unix(socket_path, 0);
    if (!connection.socket) {
        return false;
    }
    // In a shared /tmp anyone could listen here; only this user or root may
    // see the user's paths.
    if (check_peer_user(connection.socket.get())) {
        return false;
    }
    const int fd = connection.socket.get();
    set_socket_timeout(fd, SO_SNDTIMEO, answer_timeout_seconds);
    set_socket_timeout(fd, SO_RCVTIMEO, answer_timeout_seconds);
    if (send_all(fd, request)) {
        return false;
    }
    discard_answer(fd);
    return true;
}

}  // namespace vantu::cli
