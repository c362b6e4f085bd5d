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
#include "dir_names.hpp"
#include "doctor_report.hpp"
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

// Only the application writes the registry: the lines of a socket it
// listed more than once all go once the socket is dead, and it lists the
// socket once when it registers again.
constexpr const char* repeated_entry_fix = "stop the application: the next hook event prunes its lines; start it again";

// A file, by its identity while it exists.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

FileId file_id(const struct stat& status) { return FileId{status.st_dev, status.st_ino}; }

// What a hook run or vantu-cli would find at a socket path, without
// connecting.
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
    std::optional<FileId> file;  // when there is a file at the path
};

using Source = ListeningSockets::Source;

Target inspect_target(const std::string& path, const ListeningSockets& listening) {
    Target target;
    Failure why;
    struct stat status {};
    if (!socket_path_fits(path, &why)) {
        target.why_dead = why.text();
        return target;
    }
    if (::stat(path.c_str(), &status) != 0) {
        target.why_dead = system_error_text(errno);
        return target;
    }
    target.file = file_id(status);
    if (!S_ISSOCK(status.st_mode)) {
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

// Whose socket it is, and so what a dead one means: a registered hook
// socket is pruned once a hook run finds it dead; the legacy one is only
// tried, and only while the registry lists nothing; without a listener on
// the command socket vantu-cli starts the application.
enum class TargetKind { registered, legacy, command };

// The finding about one socket: every socket doctor looks at is judged
// alike, and worded for its kind.
std::string target_finding(TargetKind kind, const std::string& path, const Target& target, Source source) {
    const bool registered = kind == TargetKind::registered;
    const bool command = kind == TargetKind::command;
    std::string text = registered ? "registered socket " : command ? "command socket " : "legacy socket ";
    text += shown(path) + ": ";
    switch (target.state) {
        case Target::State::dead:
            return text + target.why_dead +
                   (registered ? "; the next hook event prunes it"
                    : command  ? "; vantu-cli would start the application"
                               : "; hook runs try it only while the registry lists no socket, and never prune it");
        case Target::State::foreign:
            return text + "its file belongs to another user; " +
                   (command ? "vantu-cli refuses such a listener, and would start the application"
                            : "hook runs refuse such a listener") +
                   (registered ? ", and the next hook event prunes it" : "");
        case Target::State::unseen:
            return text + "nobody listens in this network namespace (an application in another one cannot be seen " +
                   "from here)" +
                   (registered ? "; if nobody listens at all, the next hook event prunes it"
                    : command  ? "; if nobody listens at all, vantu-cli would start the application"
                               : "");
        case Target::State::listening:
            break;
    }
    return text + (source != Source::unknown ? "listening" : "a socket (whether anyone listens is unknown)");
}

// What doctor saw of the sockets a run would use.
struct Reach {
    bool reachable = false;  // a run could deliver to one, as far as doctor can tell
    bool listening = false;  // one is seen listening (or might be, when that is unknown)
};

Reach reach_of(const Target& target) {
    return Reach{target.state == Target::State::listening || target.state == Target::State::unseen,
                 target.state == Target::State::listening};
}

// Reports one socket that is not registered.
Reach report_target(Report& report, TargetKind kind, const std::string& path, const ListeningSockets& listening) {
    const Target target = inspect_target(path, listening);
    const std::string text = target_finding(kind, path, target, listening.source);
    if (target.state == Target::State::listening) {
        report.fine(text);
    } else {
        report.warning(text);
    }
    return reach_of(target);
}

// Reports each registered socket once, and how many times a hook run sends
// it each event when it is listed more than once; the files of those that
// exist go to `named`.
Reach report_registered(Report& report, const std::vector<std::string_view>& entries, const ListeningSockets& listening,
                       std::vector<FileId>* named) {
    // The entries' canonical forms, and their indexes with the same paths
    // together in the order listed.
    std::vector<std::string> forms(entries.size());
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::string storage;
        forms[i] = canonical_path(entries[i], &storage);
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return forms[a] < forms[b]; });
    // For each entry listed first among its same paths, how often; 0 for
    // the later ones.
    std::vector<std::size_t> times(entries.size(), 0);
    for (std::size_t at = 0; at < order.size();) {
        std::size_t end = at + 1;
        while (end < order.size() && forms[order[at]] == forms[order[end]]) {
            ++end;
        }
        times[order[at]] = end - at;
        at = end;
    }
    // A registry may list very many of one kind: each kind is summed up.
    Warnings gone("registered sockets are gone", ": no hook run can deliver to them, and the next hook event prunes them");
    Warnings unseen("registered sockets have no listener in this network namespace",
                    ": if nobody listens at all, the next hook event prunes them");
    Warnings repeated("registered sockets are listed more than once", ": each gets every event that many times; fix: " +
                                                                          std::string(repeated_entry_fix));
    Reach any;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (times[i] == 0) {
            continue;
        }
        const std::string path(entries[i]);
        const Target target = inspect_target(path, listening);
        if (target.file) {
            named->push_back(*target.file);
        }
        const std::string text = target_finding(TargetKind::registered, path, target, listening.source);
        switch (target.state) {
            case Target::State::listening: report.fine(text); break;
            case Target::State::unseen: unseen.add(text); break;
            case Target::State::foreign:
            case Target::State::dead: gone.add(text); break;
        }
        const Reach reach = reach_of(target);
        any.reachable = any.reachable || reach.reachable;
        any.listening = any.listening || reach.listening;
        // A dead one gets nothing however often it is listed, and goes
        // with the next hook event anyway.
        if (times[i] > 1 && reach.reachable) {
            repeated.add("registered socket " + shown(path) + " is listed " + to_decimal(times[i]) +
                         " times: it gets every event " + to_decimal(times[i]) + " times; fix: " +
                         repeated_entry_fix);
        }
    }
    gone.report_to(report);
    unseen.report_to(report);
    repeated.report_to(report);
    return any;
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

// A socket file directly in a directory.
struct SocketEntry {
    std::string name;
    struct stat status {};
};

// The socket files in the directory open at `dir_fd`, links not followed;
// none when it cannot be read.
std::vector<SocketEntry> socket_files_in(int dir_fd) {
    std::vector<std::string> names;
    Failure unread;
    (void)names_in_dir(dir_fd, &names, &unread);
    std::vector<SocketEntry> sockets;
    for (std::string& name : names) {
        struct stat status {};
        if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(status.st_mode)) {
            sockets.push_back(SocketEntry{std::move(name), status});
        }
    }
    return sockets;
}

// A runtime directory of this user's under another base that a process of
// the user might have used.
struct OtherRuntimeDir {
    std::string base;
    std::string path;
    // Its sockets that listen, as far as doctor can tell: none when it is
    // not private (no run would use them) or whether they listen is unknown.
    std::size_t listening = 0;
};

std::size_t listening_sockets_in(const std::string& dir_path, const ListeningSockets& listening) {
    UniqueFd dir;
    Failure why;
    if (listening.source == Source::unknown || open_runtime_dir(dir_path, &dir, &why) != RuntimeDirState::private_dir) {
        return 0;
    }
    std::size_t count = 0;
    for (const SocketEntry& socket : socket_files_in(dir.get())) {
        count += is_listening(listening, join_path(dir_path, socket.name), socket.status) ? 1 : 0;
    }
    return count;
}

// The runtime directories of this user under the other bases (/tmp, TMPDIR,
// TMP) that exist, `dir_path`, however spelled, left out.
std::vector<OtherRuntimeDir> other_runtime_dirs(const std::string& dir_path, const ListeningSockets& listening) {
    std::vector<OtherRuntimeDir> found;
    struct stat own {};
    const bool own_exists = ::stat(dir_path.c_str(), &own) == 0;
    std::vector<std::string> seen{dir_path};
    const char* const bases[] = {"/tmp", std::getenv("TMPDIR"), std::getenv("TMP")};
    for (const char* base : bases) {
        // No process of the user's that matters takes a relative base.
        if (base == nullptr || !is_absolute_path(std::string_view(base))) {
            continue;
        }
        std::string other = runtime_dir_path(base, real_uid());
        bool already = false;
        for (const std::string& path : seen) {
            already = already || same_path(path, other);
        }
        struct stat status {};
        if (already || ::lstat(other.c_str(), &status) != 0 ||
            (own_exists && ::stat(other.c_str(), &status) == 0 && file_id(status) == file_id(own))) {
            continue;
        }
        seen.push_back(other);
        const std::size_t count = listening_sockets_in(other, listening);
        found.push_back(OtherRuntimeDir{base, std::move(other), count});
    }
    return found;
}

// What to do when no event reaches the application: start it, unless it
// seems to run already, with another TMPDIR.
std::string no_listener_fix(const std::vector<OtherRuntimeDir>& others) {
    for (const OtherRuntimeDir& other : others) {
        if (other.listening > 0) {
            return "something listens in another runtime directory of yours (named below): give the application "
                   "and the agent CLI the same TMPDIR";
        }
    }
    return "start the desktop application, with the same TMPDIR as the agent CLI";
}

// Names, when no event reaches the application, where else it may listen.
void report_other_runtime_dirs(Report& report, const std::vector<OtherRuntimeDir>& others, bool own_missing) {
    for (const OtherRuntimeDir& other : others) {
        if (other.listening > 0) {
            report.warning("something listens in another runtime directory of yours: " + shown(other.path) + " (" +
                               to_decimal(other.listening) + " socket(s))",
                           "give the application and the agent CLI the same TMPDIR (TMPDIR=" + shown(other.base) +
                               " for that one)");
        } else if (own_missing) {
            report.warning("another runtime directory of yours exists: " + shown(other.path) +
                           "; the application and the agent CLI disagree about TMPDIR");
        }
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

// The runtime directory as a hook run opens it: its descriptor when usable.
struct RuntimeDirCheck {
    UniqueFd dir;
    bool missing = false;  // or unavailable for another reason
};

// Whether this user can search the directory open at `dir_fd`: one of
// root's, mode 0700, passes as private, and no run of the user's can use
// anything in it.
bool is_searchable(int dir_fd, Failure* why) {
    if (::faccessat(dir_fd, ".", X_OK, 0) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    return true;
}

RuntimeDirCheck check_runtime_dir(Report& report, const std::string& dir_path, const std::string& start_fix) {
    RuntimeDirCheck check;
    Failure why;
    PrivacyFault fault = PrivacyFault::none;
    struct stat status {};
    switch (open_runtime_dir(dir_path, &check.dir, &why, &fault)) {
        case RuntimeDirState::private_dir:
            if (!is_searchable(check.dir.get(), &why)) {
                const bool owner_known = ::fstat(check.dir.get(), &status) == 0;
                report.problem("runtime directory " + shown(dir_path) + " is not usable by you (" + why.text() +
                                   (owner_known ? ", owned by uid " + to_decimal(status.st_uid) : "") +
                                   "): no event reaches the application",
                               "have its owner remove it, or give the application and the agent CLI the same "
                               "TMPDIR, an absolute directory of your own");
                check.dir.reset();
                break;
            }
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
                           start_fix);
            check.missing = true;
            break;
    }
    return check;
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

// The command socket vantu-cli would connect to: its own runtime directory
// rule ignores TMP.
std::string launcher_command_socket() {
    return command_socket_path(env_value("VANTU_DEV_PORT"), env_value("TMPDIR"), real_uid());
}

// Socket files in the runtime directory that no registry entry names and
// nothing listens on: an application that crashed left them, and only the
// user removes them. The sockets judged elsewhere (`named`, the legacy one
// when `legacy_judged`, the command socket) are not looked at again; when
// whether anything listens is unknown, nothing is said.
void check_leftover_sockets(Report& report, int dir_fd, const std::string& dir_path, const ListeningSockets& listening,
                            const std::vector<FileId>& named, bool legacy_judged) {
    if (listening.source == Source::unknown) {
        return;
    }
    const std::string command_socket = launcher_command_socket();
    Warnings leftover("socket files in " + shown(dir_path) + " are left over",
                      ": no registry line names them, and nothing listens on them in this network namespace; fix: rm "
                      "each");
    for (const SocketEntry& socket : socket_files_in(dir_fd)) {
        const std::string path = join_path(dir_path, socket.name);
        if ((legacy_judged && socket.name == legacy_socket_name) || same_path(path, command_socket) ||
            std::find(named.begin(), named.end(), file_id(socket.status)) != named.end() ||
            is_listening(listening, path, socket.status)) {
            continue;
        }
        leftover.add("socket file " + shown(path) +
                     " is left over: no registry line names it, and nothing listens on it in this network "
                     "namespace; fix: unless an application in another network namespace uses it, rm " +
                     shown(path));
    }
    leftover.report_to(report);
}

Reach check_hook_targets(Report& report, int dir_fd, const std::string& dir_path, const ListeningSockets& listening,
                        const std::string& start_fix) {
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
            return Reach{};
        case RegistryState::unusable:
            report.problem("registry " + shown(registry_path) + " cannot be used (" + why.text() +
                               "): hook runs ignore it",
                           "remove it; the application writes it anew when it registers");
            break;
        case RegistryState::usable:
            report.fine("registry " + shown(registry_path) + ": " + to_decimal(entries.size()) + " entry(ies)");
            break;
    }
    std::vector<FileId> named;
    Reach reach;
    if (entries.empty()) {
        const std::string legacy = join_path(dir_path, legacy_socket_name);
        reach = report_target(report, TargetKind::legacy, legacy, listening);
        if (!reach.reachable) {
            report.problem("no registered socket, and nothing listens on " + shown(legacy) + ": events reach nobody",
                           start_fix);
        }
    } else {
        reach = report_registered(report, entries, listening, &named);
        if (!reach.reachable) {
            report.problem("none of the registered sockets is listening: events reach nobody", start_fix);
        }
    }
    std::sort(named.begin(), named.end(), [](const FileId& a, const FileId& b) {
        return a.device != b.device ? a.device < b.device : a.inode < b.inode;
    });
    check_leftover_sockets(report, dir_fd, dir_path, listening, named, entries.empty());
    return reach;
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
        EntryFile file;
        if (read_entry_file(dir_fd, &file, &why, name.c_str()) != RegistryState::not_private) {
            continue;  // taken in, or removed, by the next prune
        }
        const std::string path = join_path(dir_path, name);
        report.warning("temporary file " + shown(path) + " is not private (" + why.text() +
                       "): hook runs take none of its entries in, and leave it; look at it: if every line is a "
                       "socket of your application's, chmod go-w " + shown(path) +
                       " and the next prune takes them in; otherwise remove it");
    }
}

// The command socket vantu-cli would use, judged as the hook sockets are.
void check_command_socket(Report& report, const std::string& hook_dir_path, const ListeningSockets& listening) {
    const std::string cli_dir = cli_runtime_dir(env_value("TMPDIR"), real_uid());
    const std::string socket = launcher_command_socket();
    if (cli_dir != hook_dir_path) {
        report.warning("vantu-cli uses the runtime directory " + shown(cli_dir) + " (it never reads TMP), hook runs " +
                       shown(hook_dir_path));
    }
    UniqueFd dir;
    Failure why;
    const RuntimeDirState state = open_runtime_dir(cli_dir, &dir, &why);
    if (state != RuntimeDirState::private_dir) {
        report.warning("command socket " + shown(socket) + ": not used, its runtime directory " +
                       (state == RuntimeDirState::not_private ? "is not private (" : "cannot be used (") +
                       why.text() + "); vantu-cli would start the application");
        return;
    }
    (void)report_target(report, TargetKind::command, socket, listening);
}

// The application executable vantu-cli would start.
void check_application_executable(Report& report) {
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
    const ListeningSockets listening = listening_sockets();
    const std::vector<OtherRuntimeDir> others = other_runtime_dirs(dir_path, listening);
    const std::string start_fix = no_listener_fix(others);
    const RuntimeDirCheck dir = check_runtime_dir(report, dir_path, start_fix);
    Reach reach;
    if (dir.dir) {
        report_listening_source(report, listening);
        reach = check_hook_targets(report, dir.dir.get(), dir_path, listening, start_fix);
        check_prune_files(report, dir.dir.get(), dir_path);
    }
    // Where no hook socket is seen listening, the application may well run
    // with another TMPDIR.
    if (!reach.listening) {
        report_other_runtime_dirs(report, others, dir.missing);
    }
    check_command_socket(report, dir_path, listening);
    check_application_executable(report);
    check_status_line(report);
    check_debug_log(report);
    const std::string uid = to_decimal(real_uid());
    const std::string_view header[] = {"vantu-hook-handler ", project_version, " doctor, for uid ", uid, "\n"};
    (void)write_pieces(STDOUT_FILENO, header, gather_write_file, no_wait, nullptr, nullptr);
    return report.print();
}

}  // namespace vantu::hook
