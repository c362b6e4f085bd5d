#include "status_line_mode.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "app_ids.hpp"
#include "command_chain.hpp"
#include "common/io.hpp"
#include "common/utf8.hpp"
#include "data_directory.hpp"
#include "delivery_round.hpp"
#include "status_line_event.hpp"

namespace vantu::hook {
namespace {

// The first directory holding a settings.json decides, even when that file
// turns out unreadable or others could change it: no later directory is
// tried.
std::optional<std::string> find_user_command() {
    const DataDirectoryEnv env = data_directory_env();
    const std::optional<std::string> directory = find_data_directory(env, release_app_id, dev_app_id);
    if (!directory) {
        return std::nullopt;
    }
    return read_user_status_line_command(*directory, env.home);
}

}  // namespace

void run_status_line_mode() {
    const std::optional<std::string> command = find_user_command();

    const std::optional<ReadBuffer> raw = read_all(STDIN_FILENO);
    // Unreadable or blank input still reaches the user's command, as nothing.
    const std::string_view input =
        raw && is_valid_utf8(raw->view()) ? trim(raw->view()) : std::string_view();
    if (!input.empty()) {
        if (const std::optional<std::string> event = status_line_event(input)) {
            run_delivery_round(Payload(*event), RoundReport::quiet);
        }
    }
    if (command) {
        chain_to_command(*command, input);
    }
}

}  // namespace vantu::hook
