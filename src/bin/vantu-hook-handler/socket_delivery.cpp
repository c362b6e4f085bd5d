#include "socket_delivery.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/decimal.hpp"
#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "common/unix_socket.hpp"
#include "diagnostics.hpp"

namespace vantu::hook {
namespace {

SendOutcome outcome_of(const Failure& why) { return why.wait_ran_out() ? SendOutcome::timed_out : SendOutcome::failed; }

}  // namespace

std::string socket_dir() { return runtime_dir_path(temp_base(env_value("TMPDIR"), env_value("TMP")), real_uid()); }

SendOutcome send_to_socket(std::string_view path, const Payload& payload) {
    if (path.find('\0') != std::string_view::npos) {
        print_diagnostic("invalid socket name for ", path, ": filesystem paths cannot contain interior nuls (skipping)");
        return SendOutcome::failed;
    }
    UniqueFd socket;
    Failure why;
    if (!connect_unix(path, delivery_silence_seconds, &socket, &why) || !peer_is_trusted(socket.get(), &why)) {
        print_diagnostic("could not connect to ", path, ": ", why.text(), " (skipping)");
        return outcome_of(why);
    }
    print_diagnostic("sending ", to_decimal(payload.size() + 1), " bytes to ", path);

    // The payload's pieces and the line feed go out together.
    std::vector<std::string_view> message(payload.pieces().begin(), payload.pieces().end());
    message.emplace_back("\n");
    std::size_t sent = 0;
    if (!write_pieces(socket.get(), message, gather_send, delivery_silence_seconds, &sent, &why)) {
        const char* what = sent < payload.size() ? "write_all failed for " : "write newline failed for ";
        print_diagnostic(what, path, ": ", why.text());
        return outcome_of(why);
    }
    if (::shutdown(socket.get(), SHUT_WR) != 0) {
        print_diagnostic("shutdown(Write) failed for ", path, ": ", system_error_text(errno));
    }
    return SendOutcome::delivered;
}

SendOutcome report_unreachable(std::string_view path, const Failure& why) {
    // A path too long for a socket address says so first, as a connect would.
    Failure shown = why;
    (void)socket_path_fits(path, &shown);
    print_diagnostic("could not connect to ", path, ": ", shown.text(), " (skipping)");
    return SendOutcome::failed;
}

}  // namespace vantu::hook
