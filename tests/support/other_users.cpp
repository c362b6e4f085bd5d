#include "other_users.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace vantu::test {
namespace {

// Set once this process has moved into the namespace of other users.
std::atomic<bool> moved{false};

std::string first_line_of(const std::string& path) {
    const std::string text = read_file_text(path).value_or("");
    return text.substr(0, text.find('\n'));
}

// A range of subordinate ids.
struct IdRange {
    unsigned long first = 0;
    unsigned long count = 0;
};

// The largest range that `file` (/etc/subuid or /etc/subgid) gives the user
// named `name` or numbered `id`; a count of 0 when none.
IdRange subordinate_range(const std::string& file, const std::string& name, unsigned long id) {
    IdRange best;
    std::istringstream lines(read_file_text(file).value_or(""));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first_colon = line.find(':');
        const std::size_t second_colon = line.find(':', first_colon + 1);
        if (second_colon == std::string::npos) {
            continue;
        }
        const std::string owner = line.substr(0, first_colon);
        if (owner != name && owner != std::to_string(id)) {
            continue;
        }
        IdRange range;
        const char* text = line.c_str();
        const auto first = std::from_chars(text + first_colon + 1, text + second_colon, range.first);
        const auto count = std::from_chars(text + second_colon + 1, text + line.size(), range.count);
        if (first.ec == std::errc() && first.ptr == text + second_colon && count.ec == std::errc() &&
            range.count > best.count) {
            best = range;
        }
    }
    return best;
}

// The tests' other user is 65534; the more ids exist besides, the closer the
// namespace is to a real system.
constexpr unsigned long ids_below = 65536;
constexpr unsigned long other_user = 65534;

// newuidmap's or newgidmap's triples (inside, outside, count): `own` stays
// itself, and every other id below 65536 comes from `range`; only the other
// user does when the range is too short for all.
std::vector<std::string> id_map_triples(unsigned long own, IdRange range) {
    std::vector<std::string> triples;
    const auto add = [&](unsigned long inside, unsigned long outside, unsigned long count) {
        if (count > 0) {
            triples.insert(triples.end(), {std::to_string(inside), std::to_string(outside), std::to_string(count)});
        }
    };
    add(own, own, 1);
    const unsigned long below_own = std::min(own, ids_below);
    const unsigned long above_own = own < ids_below ? ids_below - own - 1 : 0;
    if (range.count >= below_own + above_own) {
        add(0, range.first, below_own);
        add(own + 1, range.first + below_own, above_own);
    } else {
        add(other_user, range.first, 1);
    }
    return triples;
}

std::string find_tool(const char* name) {
    std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    path += ":/usr/bin:/bin:/usr/sbin:/sbin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && dir.front() == '/' && ::access((dir + "/" + name).c_str(), X_OK) == 0) {
            return dir + "/" + name;
        }
    }
    return {};
}

// How this process, a normal user's, moves among other users: the mapping
// tools and their arguments after the pid, or why it cannot.
struct OtherUsersPlan {
    std::string newuidmap;
    std::string newgidmap;
    std::vector<std::string> uid_triples;
    std::vector<std::string> gid_triples;
    std::string problem;
};

OtherUsersPlan plan_other_users() {
    OtherUsersPlan plan;
    plan.newuidmap = find_tool("newuidmap");
    plan.newgidmap = find_tool("newgidmap");
    if (plan.newuidmap.empty() || plan.newgidmap.empty()) {
        plan.problem = "install uidmap, the package of newuidmap and newgidmap (sudo apt-get install uidmap), or run as root";
        return plan;
    }
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    std::string name = std::to_string(uid);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        name = found->pw_name;
    }
    const IdRange uids = subordinate_range("/etc/subuid", name, uid);
    const IdRange gids = subordinate_range("/etc/subgid", name, uid);
    if (uids.count == 0 || gids.count == 0) {
        plan.problem = "add a range of subordinate ids for " + name +
                       " to /etc/subuid and /etc/subgid (sudo usermod --add-subuids FIRST-LAST --add-subgids "
                       "FIRST-LAST " + name + ", with a range no other user has), or run as root";
        return plan;
    }
    if (uid == other_user || gid == other_user) {
        plan.problem = "the tests' other user, 65534, is this user; run as another user or as root";
        return plan;
    }
    plan.uid_triples = id_map_triples(uid, uids);
    plan.gid_triples = id_map_triples(gid, gids);
    return plan;
}

// Runs `argv` with its standard error into `err`; whether it exited with 0.
// Only system calls: this runs in a forked child.
bool run_tool(char* const* argv, int err) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err, STDERR_FILENO);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves the calling process, which must have one thread, into a new user
// namespace that a helper child maps with the plan's tools; false with the
// reason when that fails. Unmapped, a process would be nobody for good: the
// caller tries it in a child first.
bool enter_namespace_of_other_users(const OtherUsersPlan& plan, std::string* why) {
    const auto command = [](const std::string& tool, const std::vector<std::string>& triples) {
        std::vector<std::string> words{tool, std::to_string(::getpid())};
        words.insert(words.end(), triples.begin(), triples.end());
        return words;
    };
    std::vector<std::string> uid_words = command(plan.newuidmap, plan.uid_triples);
    std::vector<std::string> gid_words = command(plan.newgidmap, plan.gid_triples);
    const auto argv_of = [](std::vector<std::string>& words) {
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        return argv;
    };
    const std::vector<char*> uid_argv = argv_of(uid_words);
    const std::vector<char*> gid_argv = argv_of(gid_words);
    int go[2];
    int report[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return false;
    }
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(go[1]);
        ::close(report[0]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) {
            ::_exit(1);
        }
        ::_exit(run_tool(uid_argv.data(), report[1]) && run_tool(gid_argv.data(), report[1]) ? 0 : 1);
    }
    ::close(go[0]);
    ::close(report[1]);
    const bool entered = helper > 0 && ::unshare(CLONE_NEWUSER) == 0;
    const int error = errno;
    if (entered) {
        (void)::write(go[1], "g", 1);
    }
    ::close(go[1]);
    int status = 0;
    while (helper > 0 && ::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    std::string told;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) {
        told.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    if (!entered) {
        *why = error == EINVAL ? "the test started a thread before asking for other users"
                               : "no user namespace (" + std::string(std::strerror(error)) + "): " + user_namespace_advice();
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        while (!told.empty() && told.back() == '\n') {
            told.pop_back();
        }
        *why = "newuidmap or newgidmap refused the mapping (" + told.substr(0, told.find('\n')) +
               "); check the ranges in /etc/subuid and /etc/subgid, and that both tools are installed setuid root";
        return false;
    }
    return true;
}

// Tries the move in a child; empty when it worked, else why not.
std::string try_other_users(const OtherUsersPlan& plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const uid_t uid = ::getuid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string why;
        if (enter_namespace_of_other_users(plan, &why)) {
            if (::getuid() == uid) {
                ::_exit(0);
            }
            why = "the user namespace does not map this user to itself";
        }
        (void)::write(report[1], why.data(), why.size());
        ::_exit(1);
    }
    ::close(report[1]);
    std::string why;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) {
        why.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child < 0) {
        return "fork failed";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
    }
    return why.empty() ? "the trial in a child process failed" : why;
}

// Why the process cannot act as other users; empty while it can or may yet.
std::string& other_users_problem() {
    static std::string problem;
    return problem;
}
}  // namespace

std::string user_namespace_advice() {
    if (first_line_of("/proc/sys/kernel/unprivileged_userns_clone") == "0") {
        return "enable unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1)";
    }
    if (first_line_of("/proc/sys/user/max_user_namespaces") == "0") {
        return "enable user namespaces (sysctl user.max_user_namespaces=15000)";
    }
    if (first_line_of("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1") {
        return "let unprivileged users make user namespaces (sysctl kernel.apparmor_restrict_unprivileged_userns=0)";
    }
    return "enable unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1 where the kernel has it, "
           "and user.max_user_namespaces above 0)";
}

bool other_users_available() {
    if (::geteuid() == 0 || moved) {
        return true;
    }
    std::string& problem = other_users_problem();
    if (!problem.empty()) {
        return false;
    }
    const OtherUsersPlan plan = plan_other_users();
    problem = plan.problem.empty() ? try_other_users(plan) : plan.problem;
    if (problem.empty() && enter_namespace_of_other_users(plan, &problem)) {
        moved = true;
    }
    return moved;
}

std::string other_users_unavailable_reason() { return other_users_problem(); }

bool among_other_users() { return moved; }

int send_as_other_user(const std::string& path, const std::string& message, unsigned uid, bool override_permissions) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return errno;
    }
    // Only system calls in the child: the test may run threads.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const auto finish = [&](int error) {
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(0);
        };
        // The capabilities are kept across the change of ids, so that the
        // process holds exactly those set next.
        if (::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            finish(errno);
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct held[2]{};
        if (override_permissions) {
            held[0].effective = held[0].permitted = 1u << CAP_DAC_OVERRIDE;
        }
        if (::syscall(SYS_capset, &header, held) != 0) {
            finish(errno);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            finish(errno);
        }
        // A listener that closes at once, unread, ends the sending early
        // (EPIPE) or the wait below (ECONNRESET): closed all the same.
        for (std::size_t sent = 0; sent < message.size();) {
            const ssize_t put = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0) {
                finish(errno == EPIPE || errno == ECONNRESET ? 0 : errno);
            }
            sent += static_cast<std::size_t>(put);
        }
        (void)::shutdown(fd, SHUT_WR);
        pollfd closed{fd, POLLIN, 0};
        if (::poll(&closed, 1, 30000) != 1) {
            finish(ETIMEDOUT);
        }
        finish(0);
    }
    ::close(report[1]);
    int error = ECHILD;
    while (child > 0 && ::read(report[0], &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 ? error : EAGAIN;
}

}  // namespace vantu::test
