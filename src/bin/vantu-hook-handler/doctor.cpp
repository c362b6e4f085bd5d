#include "doctor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app_ids.hpp"
#include "command_chain.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/io.hpp"
#include "common/launcher_paths.hpp"
#include "common/path.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "common/shown_text.hpp"
#include "common/spawn.hpp"
#include "common/trust.hpp"
#include "common/unix_socket.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "data_directory.hpp"
#include "debug_log.hpp"
#include "json_scan.hpp"
#include "listening_sockets.hpp"
#include "registry.hpp"
#include "registry_prune.hpp"

namespace vantu::hook {
namespace {

// A debug log larger than this is worth a word: it is never rotated.
constexpr off_t large_debug_log_bytes = 100 * 1024 * 1024;

// The most of one value (a path, a registry entry, a command) a report
// line shows: the report lists many on one screen.
constexpr std::size_t report_value_bytes = 256;

std::string shown(std::string_view value) { return vantu::shown(value, report_value_bytes); }

// The findings, one line each, printed together at the end.
class Report {
public:
    void fine(const std::string& text) { add("ok: ", text); }
    void warning(const std::string& text) {
        ++warnings_;
        add("warning: ", text);
    }
    void problem(const std::string& text, const std::string& fix) {
        ++problems_;
        add("problem: ", text + "; fix: " + fix);
    }
    int problems() const { return problems_; }

    int print() {
        text_ += to_decimal(static_cast<unsigned>(problems_)) + " problem(s), " +
                 to_decimal(static_cast<unsigned>(warnings_)) + " warning(s)\n";
        (void)write_all(STDOUT_FILENO, text_);
        return problems_ == 0 ? 0 : 1;
    }

private:
    void add(const char* mark, const std::string& text) {
        text_ += mark;
        text_ += printable(text);
        text_ += '\n';
    }
    std::string text_;
    int problems_ = 0;
    int warnings_ = 0;
};

// What a hook run would find at a socket path, without connecting.
struct Target {
    enum class State {
        listening,  // or at least a socket, when whether anyone listens is unknown
        // A socket whose listener, if any, is not in this network namespace:
        // the kernel shows only this one's, while a socket bound to a path is
        // reached from any (an agent CLI in a sandbox sharing /tmp).
        unseen,
        foreign,  // its file belongs to another user (not root): refused
        dead,     // nothing could take a connection there: `why_dead`
    };
    State state = State::dead;
    std::string why_dead;
};

using Source = ListeningSockets::Source;

Target inspect_target(const std::string& path, const ListeningSockets& listening) {
    Target target;
    Failure why;
    struct stat status {};
    if (!socket_path_fits(path, &why)) {
        target.why_dead = why.text();
    } else if (::stat(path.c_str(), &status) != 0) {
        target.why_dead = system_error_text(errno);
    } else if (!S_ISSOCK(status.st_mode)) {
        target.why_dead = "not a socket";
    } else if (!is_owned_by_user_or_root(status, real_uid())) {
        target.state = Target::State::foreign;
    } else if (listening.source == Source::unknown || is_listening(listening, path, status)) {
        target.state = Target::State::listening;
    } else {
        target.state = Target::State::unseen;
    }
    return target;
}

// A registered socket is pruned once a hook run finds it dead; the legacy
// one is only tried, and only while the registry lists nothing.
enum class TargetKind { registered, legacy };

// Reports one hook socket; false when no hook run could deliver to it.
bool report_target(Report& report, TargetKind kind, const std::string& path, const ListeningSockets& listening) {
    const bool registered = kind == TargetKind::registered;
    const std::string label = (registered ? "registered socket " : "legacy socket ") + shown(path) + ": ";
    const Target target = inspect_target(path, listening);
    switch (target.state) {
        case Target::State::dead:
            report.warning(label + target.why_dead +
                           (registered ? "; the next hook event prunes it"
                                       : "; hook runs try it only while the registry lists no socket, and never "
                                         "prune it"));
            return false;
        case Target::State::foreign:
            report.warning(label + "its file belongs to another user; hook runs refuse such a listener" +
                           (registered ? ", and the next hook event prunes it" : ""));
            return false;
        case Target::State::unseen:
            report.warning(label + "nobody listens in this network namespace (an application in another one " +
                           "cannot be seen from here)" +
                           (registered ? "; if nobody listens at all, the next hook event prunes it" : ""));
            return true;
        case Target::State::listening:
            break;
    }
    report.fine(label +
                (listening.source != Source::unknown ? "listening" : "a socket (whether anyone listens is unknown)"));
    return true;
}

// Reports each registered socket once, and how many times a hook run sends
// it each event when it is listed more than once; false when no hook run
// could deliver to any of them.
bool report_registered(Report& report, const std::vector<std::string_view>& entries, const ListeningSockets& listening) {
    // The entries' indexes, the same paths together in the order listed.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return compare_paths(entries[a], entries[b]) < 0; });
    // For each entry listed first among its same paths, how often; 0 for
    // the later ones.
    std::vector<std::size_t> times(entries.size(), 0);
    for (std::size_t at = 0; at < order.size();) {
        std::size_t end = at + 1;
        while (end < order.size() && same_path(entries[order[at]], entries[order[end]])) {
            ++end;
        }
        times[order[at]] = end - at;
        at = end;
    }
    bool any_reachable = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (times[i] == 0) {
            continue;
        }
        any_reachable = report_target(report, TargetKind::registered, std::string(entries[i]), listening) || any_reachable;
        if (times[i] > 1) {
            report.warning("registered socket " + shown(entries[i]) + " is listed " + to_decimal(times[i]) +
                           " times: it gets every event " + to_decimal(times[i]) + " times");
        }
    }
    return any_reachable;
}

void check_environment(Report& report) {
    if (env_value("VANTU_INTERNAL") == "1") {
        report.problem("VANTU_INTERNAL=1 is set: every hook and status-line run does nothing",
                       "unset VANTU_INTERNAL in the environment the agent CLI runs in");
    } else {
        report.fine("VANTU_INTERNAL is not 1");
    }
    for (const char* name : {"TMPDIR", "TMP"}) {
        const char* raw = std::getenv(name);
        if (raw == nullptr) {
            continue;
        }
        const std::optional<std::string_view> value = env_value(name);
        if (!value) {
            report.warning(std::string(name) + " is ignored: not valid UTF-8");
        } else if (!is_absolute_path(value)) {
            report.warning(std::string(name) + "=" + shown(*value) +
                           " is ignored: empty or relative, it would let the working directory decide");
        }
    }
}

// Runtime directories of this user under the other bases a process of the
// user might have used.
void look_under_other_bases(Report& report, const std::string& dir_path) {
    std::vector<std::string> seen{dir_path};
    const char* const bases[] = {"/tmp", std::getenv("TMPDIR"), std::getenv("TMP")};
    for (const char* base : bases) {
        // No process of the user's that matters takes a relative base.
        if (base == nullptr || !is_absolute_path(std::string_view(base))) {
            continue;
        }
        const std::string other = runtime_dir_path(base, real_uid());
        bool already = false;
        for (const std::string& path : seen) {
            already = already || same_path(path, other);
        }
        struct stat status {};
        if (already || ::lstat(other.c_str(), &status) != 0) {
            continue;
        }
        seen.push_back(other);
        report.warning("another runtime directory of yours exists: " + shown(other) +
                       "; the application and the agent CLI disagree about TMPDIR");
    }
}

// What to do about a runtime directory that is not private.
std::string privacy_fix(PrivacyFault fault, const std::string& dir_path) {
    const std::string otherwise = "have it removed, or give the application and the agent CLI the same TMPDIR, "
                                  "an absolute directory of your own";
    struct stat status {};
    switch (fault) {
        case PrivacyFault::writable_by_others:
        case PrivacyFault::writable_by_group:
            return "if it is yours, chmod go-w it; otherwise " + otherwise;
        case PrivacyFault::not_a_directory:
            // A link (or file) of the user's own is the user's to remove.
            if (::lstat(dir_path.c_str(), &status) == 0 && is_owned_by_user(status, real_uid())) {
                return "it is yours: remove it (rm " + shown(dir_path) +
                       "); the application makes the directory anew";
            }
            return otherwise;
        case PrivacyFault::none:
        case PrivacyFault::foreign_owner:
            break;
    }
    return otherwise;
}

// A file or folder others could change, as a report shows it.
std::string shown_untrusted(const UntrustedPath& fault) {
    return untrusted_path_text(UntrustedPath{shown(fault.path), fault.fault, fault.why});
}

// What to do about a file or folder on the way to a command that others
// could change.
std::string untrusted_fix(const UntrustedPath& fault) {
    switch (fault.fault) {
        case PrivacyFault::writable_by_others:
        case PrivacyFault::writable_by_group:
            return "chmod go-w " + shown(fault.path);
        case PrivacyFault::foreign_owner:
            return "it is not yours: remove it, or have it removed";
        case PrivacyFault::none:
        case PrivacyFault::not_a_directory:
            break;
    }
    return "make it reachable, or remove it";
}

// The runtime directory as a hook run opens it; its descriptor when usable.
UniqueFd check_runtime_dir(Report& report, const std::string& dir_path) {
    UniqueFd dir;
    Failure why;
    PrivacyFault fault = PrivacyFault::none;
    switch (open_runtime_dir(dir_path, &dir, &why, &fault)) {
        case RuntimeDirState::private_dir:
            report.fine("runtime directory " + shown(dir_path) + ": private");
            break;
        case RuntimeDirState::not_private:
            report.problem("runtime directory " + shown(dir_path) + " is not private (" + why.text() +
                               "): hook runs send nothing",
                           privacy_fix(fault, dir_path));
            break;
        case RuntimeDirState::unavailable:
            report.problem("runtime directory " + shown(dir_path) + ": " + why.text() +
                               ": no event reaches the application",
                           "start the desktop application, with the same TMPDIR as the agent CLI");
            look_under_other_bases(report, dir_path);
            break;
    }
    return dir;
}

// Says how doctor tells whether a socket listens, when not by asking the
// kernel.
void report_listening_source(Report& report, const ListeningSockets& listening) {
    if (listening.source == Source::kernel) {
        return;
    }
    report.warning("cannot ask the kernel which sockets listen (" + listening.query_failure.text() +
                   "): going by /proc/net/unix, where a socket's name can pass for another's");
    if (listening.source == Source::unknown) {
        report.warning("cannot read /proc/net/unix: whether anything listens is unknown");
    }
}

void check_hook_targets(Report& report, int dir_fd, const std::string& dir_path, const ListeningSockets& listening) {
    report_listening_source(report, listening);
    const std::string registry_path = join_path(dir_path, registry_file_name);
    RegistryEntries registry;
    const std::vector<std::string_view>& entries = registry.entries;
    Failure why;
    switch (read_registry(dir_fd, &registry, &why)) {
        case RegistryState::absent:
            report.fine("registry " + shown(registry_path) + ": absent; hook runs use the legacy hooks.sock");
            break;
        case RegistryState::not_private:
            report.problem("registry " + shown(registry_path) + " is not private (" + why.text() +
                               "): hook runs send nothing",
                           "chmod go-w " + shown(registry_path) +
                               "; whoever could write it may have added a line or still hold it open: to be sure, "
                               "remove it and restart the application");
            return;
        case RegistryState::unusable:
            report.problem("registry " + shown(registry_path) + " cannot be used (" + why.text() +
                               "): hook runs ignore it",
                           "remove it; the application writes it anew when it registers");
            break;
        case RegistryState::read:
            report.fine("registry " + shown(registry_path) + ": " + to_decimal(entries.size()) + " entry(ies)");
            break;
    }
    if (entries.empty()) {
        const std::string legacy = join_path(dir_path, "hooks.sock");
        if (!report_target(report, TargetKind::legacy, legacy, listening)) {
            report.problem("no registered socket, and nothing listens on " + shown(legacy) + ": events reach nobody",
                           "start the desktop application, with the same TMPDIR as the agent CLI");
        }
    } else if (!report_registered(report, entries, listening)) {
        report.problem("none of the registered sockets is listening: events reach nobody",
                       "start the desktop application, with the same TMPDIR as the agent CLI");
    }
}

// The files a prune leaves when it is stopped or killed, as the next prune
// would judge them: a lock it cannot take stops every prune, and a
// temporary file others could write is left, its entries not taken in.
void check_prune_files(Report& report, int dir_fd, const std::string& dir_path) {
    const std::string lock_path = join_path(dir_path, prune_lock_name);
    struct stat status {};
    Failure why;
    PrivacyFault fault = PrivacyFault::none;
    if (::fstatat(dir_fd, prune_lock_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !prune_lock_usable(status, &why, &fault)) {
        const bool writable = fault == PrivacyFault::writable_by_others || fault == PrivacyFault::writable_by_group;
        report.problem("prune lock " + shown(lock_path) + " " + why.text() + ": hook runs prune nothing",
                       writable ? "chmod go-w " + shown(lock_path)
                                : "remove it (rm " + shown(lock_path) + "); the next prune makes it anew");
    }
    for (const std::string& name : temporary_file_names(dir_fd)) {
        RegistryFile file;
        if (read_registry_file(dir_fd, &file, &why, name.c_str()) != RegistryState::not_private) {
            continue;  // taken in, or removed, by the next prune
        }
        const std::string path = join_path(dir_path, name);
        report.warning("temporary file " + shown(path) + " is not private (" + why.text() +
                       "): hook runs take none of its entries in, and leave it; look at it: if every line is a "
                       "socket of your application's, chmod go-w " + shown(path) +
                       " and the next prune takes them in; otherwise remove it");
    }
}

// What vantu-cli would use: its own runtime directory rule ignores TMP.
void check_launcher(Report& report, const std::string& hook_dir_path, const ListeningSockets& listening) {
    const std::optional<std::string_view> tmpdir = env_value("TMPDIR");
    const std::string cli_dir = cli_runtime_dir(tmpdir, real_uid());
    const std::string socket = command_socket_path(env_value("VANTU_DEV_PORT"), tmpdir, real_uid());
    if (cli_dir != hook_dir_path) {
        report.warning("vantu-cli uses the runtime directory " + shown(cli_dir) + " (it never reads TMP), hook runs " +
                       shown(hook_dir_path));
    }
    UniqueFd dir;
    Failure why;
    const RuntimeDirState state = open_runtime_dir(cli_dir, &dir, &why);
    struct stat status {};
    const bool is_socket =
        state == RuntimeDirState::private_dir && ::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
    if (state != RuntimeDirState::private_dir) {
        report.warning("command socket " + shown(socket) + ": not used, its runtime directory " +
                       (state == RuntimeDirState::not_private ? "is not private (" : "cannot be used (") +
                       why.text() + "); vantu-cli would start the application");
    } else if (is_socket && listening.source == Source::unknown) {
        report.fine("command socket " + shown(socket) + ": a socket (whether anyone listens is unknown)");
    } else if (is_socket && is_listening(listening, socket, status)) {
        report.fine("command socket " + shown(socket) + ": listening");
    } else {
        report.warning("command socket " + shown(socket) + ": nobody listens; vantu-cli would start the application");
    }
    const std::optional<std::string_view> home = env_value("HOME");
    const std::vector<std::string> candidates = executable_candidates(home);
    std::vector<SkippedCandidate> skipped;
    const std::optional<std::string> program = find_executable(candidates, home, real_uid(), &skipped);
    for (const SkippedCandidate& candidate : skipped) {
        for (const UntrustedPath& fault : candidate.faults) {
            report.problem("application executable " + shown(candidate.candidate) + " is skipped (" +
                               shown_untrusted(fault) + "): vantu-cli never starts it",
                           untrusted_fix(fault));
        }
    }
    if (program) {
        report.fine("application executable: " + shown(*program));
    } else if (skipped.empty()) {
        std::string places;
        for (const std::string& candidate : candidates) {
            places += (places.empty() ? "" : ", ") + shown(candidate);
        }
        report.warning("no application executable at " + places + ": vantu-cli cannot start the application");
    }
    // Otherwise every one there was skipped, each a problem above.
}

void check_status_line(Report& report) {
    const DataDirectoryEnv env = data_directory_env();
    const std::optional<std::string> directory = find_data_directory(env, release_app_id, dev_app_id);
    std::optional<std::string> command;
    if (!directory) {
        report.warning("no settings.json found (VANTU_DATA_DIR, then the data home's " + std::string(release_app_id) +
                       " and " + std::string(dev_app_id) + "): no status-line command of your own runs");
    } else {
        const std::string path = join_path(*directory, settings_file_name);
        Failure why;
        std::vector<UntrustedPath> untrusted;
        const std::optional<ReadBuffer> text = read_settings_text(*directory, env.home, &why, &untrusted);
        const std::optional<std::size_t> not_json_at = text ? json_text_error(text->view()) : std::nullopt;
        if (not_json_at) {
            report.problem("settings " + shown(path) + " is not valid JSON (at byte " + to_decimal(*not_json_at) +
                               "): the status line stays empty",
                           "let the application write it anew");
        } else if (text) {
            command = status_line_command_in(text->view());
            if (command) {
                report.fine("settings " + shown(path) + ": " + std::string(status_line_key) + " is " + shown(*command));
            } else {
                report.warning("settings " + shown(path) + " holds no " + std::string(status_line_key) +
                               " string: no status-line command of your own runs");
            }
        } else if (!untrusted.empty()) {
            for (const UntrustedPath& fault : untrusted) {
                report.problem("settings " + shown(path) + " is not used (" + shown_untrusted(fault) +
                                   "): no status-line command of your own runs",
                               untrusted_fix(fault));
            }
        } else {
            report.problem("settings " + shown(path) + " cannot be used (" + why.text() + "): the status line stays empty",
                           "make it a readable regular file of yours, or let the application write it anew");
        }
    }
    std::string shell;
    Failure why;
    if (find_in_path("sh", std::getenv("PATH"), &shell, &why)) {
        report.fine("sh: " + shown(shell));
    } else if (command) {
        report.problem("sh is not found on PATH (" + why.text() + "): the status-line command cannot run",
                       "put /bin or /usr/bin in the agent CLI's PATH");
    } else {
        report.warning("sh is not found on PATH (" + why.text() + ")");
    }
}

void check_debug_log(Report& report) {
    const std::string path = debug_log_path;
    struct stat status {};
    if (::lstat(debug_log_path, &status) != 0) {
        const int error = errno;
        if (error == ENOENT && ::access("/tmp", W_OK | X_OK) == 0) {
            report.fine("debug log " + path + ": absent; the next hook event creates it");
        } else {
            report.warning("debug log " + path + ": records are skipped (" +
                           system_error_text(error == ENOENT ? errno : error) + ")");
        }
        return;
    }
    Failure why;
    if (S_ISLNK(status.st_mode) && is_owned_by_user(status, real_uid())) {
        // Records are never written through a link: the user's own link is
        // the log's off switch.
        report.fine("debug log " + path + ": records are off (a symbolic link of yours stands there)");
        return;
    }
    if (S_ISLNK(status.st_mode)) {
        why = Failure::with_message("a symbolic link");
    } else if (debug_log_accepts(status, &why) && ::access(debug_log_path, W_OK) != 0) {
        why = Failure::os(errno);
    } else if (why.text().empty()) {
        const std::string size = to_decimal(static_cast<unsigned long long>(status.st_size));
        if (status.st_size > large_debug_log_bytes) {
            report.warning("debug log " + path + ": " + size + " bytes; it is never rotated, remove it when done");
        } else {
            report.fine("debug log " + path + ": records are written (" + size + " bytes)");
        }
        return;
    }
    report.warning("debug log " + path + ": records are skipped (" + why.text() + "); remove it, or have it removed");
}

}  // namespace

int run_doctor() {
    Report report;
    check_environment(report);
    const std::string dir_path = hook_runtime_dir_path();
    const UniqueFd dir = check_runtime_dir(report, dir_path);
    const ListeningSockets listening = listening_sockets();
    if (dir) {
        check_hook_targets(report, dir.get(), dir_path, listening);
        check_prune_files(report, dir.get(), dir_path);
    }
    check_launcher(report, dir_path, listening);
    check_status_line(report);
    check_debug_log(report);
    const std::string uid = to_decimal(real_uid());
    const std::string_view header[] = {"vantu-hook-handler ", project_version, " doctor, for uid ", uid, "\n"};
    (void)write_pieces(STDOUT_FILENO, header, gather_write_file, no_wait, nullptr, nullptr);
    return report.print();
}

}  // namespace vantu::hook
