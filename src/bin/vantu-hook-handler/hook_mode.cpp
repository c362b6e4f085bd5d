#include "hook_mode.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/io.hpp"
#include "common/utf8.hpp"
#include "debug_log.hpp"
#include "delivery_round.hpp"
#include "diagnostics.hpp"
#include "field_splice.hpp"

namespace vantu::hook {

bool ignore_marker_requested(std::optional<std::string_view> vantu_ignore) {
    return vantu_ignore == "true" || vantu_ignore == "1";
}

void run_hook_mode(bool input_ready) {
    // Typed by hand, the run would otherwise wait in silence, and forward
    // whatever comes next. Input that is already there is no terminal's.
    if (!input_ready && ::isatty(STDIN_FILENO) == 1) {
        print_diagnostic(terminal_hint_text);
    }
    const std::optional<ReadBuffer> input = read_all(STDIN_FILENO);
    if (!input || !is_valid_utf8(input->view())) {
        return;
    }
    const std::string_view event = trim(input->view());
    if (event.empty()) {
        return;
    }
    append_debug_record(event);
    const std::string pid_member = "\"claude_pid\":" + to_decimal(static_cast<unsigned long long>(::getppid()));
    // The ignore marker goes in front of claude_pid, as a second splice would put it.
    const Payload payload = ignore_marker_requested(env_value("VANTU_IGNORE")) ? splice_members(event, {"\"vantu_ignore\":true", pid_member})
                                               : splice_members(event, {pid_member});
    run_delivery_round(payload, RoundReport::full);
}

}  // namespace vantu::hook
