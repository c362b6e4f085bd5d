/*
 * Gives the tests a controlled world around the program they run: temporary directories, a way to
 * run a program and collect its result, and sockets that behave well or badly. run_program forks a
 * child, which gets a private /tmp where the system allows it, takes on the asked mounts, user and
 * limits, and then executes the program while the parent feeds its input and drains its output.
 * Listeners come as a thread in this process or as a separate process that can be stopped or live
 * in its own network namespace. Whatever a forked child needs is worked out before the fork,
 * because the test process has threads. Failed setup in the parent throws, while a failed step in
 * run_program's child shows as an exit code from 123 to 127.
 */
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if !defined(VANTU_TEST_DATA_DIR) || !defined(VANTU_SOURCE_DIR) || !defined(VANTU_BINARY_DIR)
#error "VANTU_TEST_DATA_DIR, VANTU_SOURCE_DIR and VANTU_BINARY_DIR must name tests/data and the trees"
#endif

namespace vantu::test {
namespace {

// /var/tmp comes first because runs mount a private /tmp: a directory below the real /tmp would
// vanish from the program's view.
std::string base_temp_root() {
    struct stat status {};
    if (::stat("/var/tmp", &status) == 0 && S_ISDIR(status.st_mode) && ::access("/var/tmp", W_OK) == 0) {
        return "/var/tmp";
    }
    return "/tmp";
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Marks the descriptor as closed, so a second call does nothing. Closing the same number twice
// could hit a descriptor that another thread has opened since.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Returns a socket that is bound but not yet listening; the caller owns it.
int bind_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path may fill sun_path to its last byte, 108 on Linux, because the length given to bind
    // counts the path alone and no terminating NUL.
    if (path.size() > sizeof address.sun_path) {
        throw std::runtime_error("socket path too long for a test listener: " + path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // Saved first, as close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("bind " + path + ": " + std::strerror(error));
    }
    return fd;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = base_temp_root() + "/vt-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

// Errors go into an error_code, since a destructor must not throw; what cannot be removed stays
// behind.
TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; open them up first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The rights are added before the iterator moves on, because it is the next increment that
        // opens this directory. Symlinks are left alone: changing permissions through one would
        // alter its target, which may lie outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view name) const {
    std::string joined = path_;
    joined += '/';
    joined += name;
    return joined;
}

// Replaces the content and sets exactly `mode`. The mode given to open is reduced by the umask and
// ignored for an existing file, hence the fchmod at the end.
void write_file(const std::string& path, std::string_view content, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path);
    }
    std::size_t done = 0;
    while (done < content.size()) {
        // write may take only a part, so the loop goes on from what is done.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("write failed: " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool path_exists(const std::string& path) {
    struct stat status {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &status) == 0;
}

bool installed_application_exists() { return path_exists("/usr/bin/vantu") || path_exists("/usr/local/bin/vantu"); }

// True only for ECONNREFUSED, which a socket file gives when nobody listens on it. A missing file
// fails with another error and gives false.
bool refuses_connections(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// Finding strace is not enough, as the system may forbid tracing; so it is tried on a program that
// does nothing.
bool strace_can_trace() {
    RunOptions probe;
    probe.args = {"-qq", "-o", "/dev/null", "/bin/true"};
    return ::access(strace_program, X_OK) == 0 && run_program(strace_program, probe).exit_code == 0;
}

void make_dir(const std::string& path, unsigned mode) {
    // An existing path is accepted as it is: its mode is not changed.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkdir " + path);
    }
}

// Sorted because directories list their entries in no fixed order. A missing or unreadable
// directory gives an empty list.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string sample(std::string_view name) {
    const std::string path = std::string(VANTU_TEST_DATA_DIR) + "/" + std::string(name);
    auto text = read_file_text(path);
    if (!text) {
        throw std::runtime_error("missing test data " + path);
    }
    return *text;
}

// The run gets just these three variables unless the test adds more, so settings of the machine
// other than PATH cannot leak into it.
std::vector<std::string> base_env(const std::string& home, const std::string& tmpdir) {
    const char* path = std::getenv("PATH");
    return {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + home, "TMPDIR=" + tmpdir};
}

// A newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b". A last line
// without a newline is kept.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

namespace {

// Whether a run may enter a mount namespace without a user namespace of its
// own: root may, and so may this process among other users.
bool may_mount_directly() { return ::geteuid() == 0 || among_other_users(); }

// The maps of the two user namespaces a normal user's run passes through:
// the outer one makes the user root there, so that it may mount; the inner
// one maps the user's own ids back, so the program runs as that user.
struct IdMaps {
    std::string outer_uid, outer_gid, inner_uid, inner_gid;
};

// Each map line reads: first id inside, first id outside, count. For user 1000 the outer map is "0
// 1000 1" and the inner "1000 0 1", which together give 1000 again. The first call builds the
// strings and must come before a fork.
const IdMaps& id_maps() {
    static const IdMaps maps = [] {
        const std::string uid = std::to_string(::getuid());
        const std::string gid = std::to_string(::getgid());
        return IdMaps{"0 " + uid + " 1\n", "0 " + gid + " 1\n", uid + " 0 1\n", gid + " 0 1\n"};
    }();
    return maps;
}

// Only system calls from here on: these run in a child forked from a
// process with threads. `proc` is a descriptor of /proc opened before any
// mount, which may hide /proc itself.
bool write_proc_file(int proc, const char* name, const std::string& text) {
    const int fd = ::openat(proc, name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    // A short write is a failure and is not continued, since the kernel takes an id map in a
    // single write only.
    return n == static_cast<ssize_t>(text.size());
}

bool enter_user_namespace(int proc, int more_flags, const std::string& uid_map, const std::string& gid_map) {
    // The order matters: the kernel refuses a gid_map from an unprivileged process until setgroups
    // has been denied.
    return ::unshare(CLONE_NEWUSER | more_flags) == 0 && write_proc_file(proc, "self/setgroups", "deny") &&
           write_proc_file(proc, "self/uid_map", uid_map) && write_proc_file(proc, "self/gid_map", gid_map);
}

// Enters a private mount namespace (inside a user namespace unless
// `direct`), or returns false with errno.
bool enter_mount_namespace(bool direct, int proc) {
    const bool entered = direct ? ::unshare(CLONE_NEWNS) == 0
                                : enter_user_namespace(proc, CLONE_NEWNS, id_maps().outer_uid, id_maps().outer_gid);
    // Private all the way down; otherwise the mounts made next could spread to mounts shared with
    // the rest of the machine.
    return entered && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// After the mounts: a normal user becomes itself again.
bool leave_mapped_root(bool direct, int proc) {
    // A direct run has no user namespace around it, so there is nothing to map back.
    return direct || enter_user_namespace(proc, 0, id_maps().inner_uid, id_maps().inner_gid);
}

// Whether a child can enter the namespaces and mount over /tmp; the errno
// of the first step that failed, 0 when all worked.
int private_tmp_probe(bool direct) {
    (void)id_maps();
    // Done in a child because the namespaces would otherwise stay with the test process, and
    // because a process with several threads may not enter a user namespace.
    const pid_t child = ::fork();
    if (child == 0) {
        const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
        // Takes the same steps as a real run. Binding /tmp onto itself tests the right to mount
        // without needing another directory.
        const bool ok = enter_mount_namespace(direct, proc) &&
                        ::mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr) == 0 && leave_mapped_root(direct, proc);
        ::_exit(ok ? 0 : (errno > 0 && errno < 256 ? errno : 255));
    }
    if (child < 0) {
        return errno;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit status carries the child's errno. It has room for 0 to 255 only, so an errno
    // outside 1 to 255 is sent as 255, and a child that was killed counts as 255 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The probe's answer, for each way of entering a mount namespace (a process
// that moves among other users changes its way once).
int private_tmp_error() {
    // One slot for each way, with -1 for not probed yet. Atomic, as several threads may ask; two
    // that ask at once may both probe.
    static std::atomic<int> errors[2] = {-1, -1};
    const bool direct = may_mount_directly();
    int error = errors[direct];
    if (error < 0) {
        error = private_tmp_probe(direct);
        errors[direct] = error;
    }
    return error;
}

// The directories right below /tmp that hold the source and build trees,
// when they are there (a clone under /tmp): a private /tmp still shows them
// at their own paths, so the programs under test and the files the tests
// name stay reachable.
const std::vector<std::string>& trees_in_tmp() {
    static const std::vector<std::string> dirs = [] {
        std::vector<std::string> found;
        for (const std::string tree : {VANTU_SOURCE_DIR, VANTU_BINARY_DIR}) {
            std::error_code ignored;
            // Links are resolved first, so a tree reached through one is still recognised as lying
            // in /tmp.
            const std::string path = std::filesystem::weakly_canonical(tree, ignored).string();
            if (path.rfind("/tmp/", 0) != 0) {
                continue;
            }
            // The search starts at 5, just after "/tmp/": "/tmp/work/build" is cut at 9 and gives
            // "/tmp/work". Without a further slash the whole path is kept.
            const std::string top = path.substr(0, path.find('/', 5));
            // Source and build trees often share their top directory, which then needs only one
            // mount.
            if (std::find(found.begin(), found.end(), top) == found.end()) {
                found.push_back(top);
            }
        }
        return found;
    }();
    return dirs;
}

// Mounts `tmp` over /tmp, showing the trees of trees_in_tmp() through it.
bool mount_private_tmp(const std::string& tmp) {
    // Enough for trees_in_tmp(), which looks at two trees. A fixed array avoids allocating in the
    // forked child.
    constexpr std::size_t max_trees = 2;
    int trees[max_trees];
    std::size_t count = 0;
    for (const std::string& tree : trees_in_tmp()) {
        // Opened before /tmp is covered: afterwards the paths lead into the new /tmp, and only the
        // descriptors still reach the trees.
        if (count == max_trees || (trees[count] = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
            return false;
        }
        ++count;
    }
    if (::mount(tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The prefix is 14 characters long, and the descriptor's number is written right behind
        // it: 7 gives "/proc/self/fd/7". to_chars neither allocates nor ends the string, so the
        // NUL is added by hand.
        char source[32] = "/proc/self/fd/";
        *std::to_chars(source + 14, source + sizeof source - 1, trees[i]).ptr = '\0';
        const char* target = trees_in_tmp()[i].c_str();
        // The mount point is made inside the directory now shown as /tmp. It may exist already
        // when a test uses one private /tmp for several runs.
        if ((::mkdir(target, 0755) != 0 && errno != EEXIST) ||
            ::mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return false;
        }
        ::close(trees[i]);
    }
    return true;
}

// The run's own /tmp when the test gave none; removed after the run.
class RunTmp {
public:
    // When not wanted the path stays empty, and the destructor then removes nothing.
    explicit RunTmp(bool wanted) {
        if (wanted) {
            std::string pattern = base_temp_root() + "/vt-tmp-XXXXXX";
            // mkdtemp makes the directory for its owner only. Mode 01777 is that of a usual /tmp,
            // so a program run as another user can write there too.
            if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 01777) != 0) {
                throw std::runtime_error("cannot make a private /tmp");
            }
            path_ = pattern;
        }
    }
    ~RunTmp() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // Not copyable: two owners would remove the same directory.
    RunTmp(const RunTmp&) = delete;
    RunTmp& operator=(const RunTmp&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

// Raises the soft limit of this process if needed and never lowers it. False when it would have to
// pass the hard limit. The new limit stays in force and is inherited by later children.
bool allow_descriptors(unsigned long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= wanted) {
        return true;
    }
    if (limit.rlim_max < wanted) {
        return false;
    }
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the clock, so one that already holds succeeds even with a
    // limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs at least one round, whatever the budget, and never breaks one off: the clock is read only
// between rounds. The result is the number of rounds that ran.
int repeat_within(int rounds, std::chrono::milliseconds budget, const std::function<void()>& round) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    int done = 0;
    do {
        round();
        ++done;
    } while (done < rounds && std::chrono::steady_clock::now() < deadline);
    return done;
}

bool private_tmp_supported() { return private_tmp_error() == 0; }

// The user namespaces map the caller's own id alone, so files of root appear there under the
// kernel's overflow id. A run that enters none, for lack of support, sees them as they are.
bool runs_see_root_as_root() {
    return ::geteuid() == 0 || (!private_tmp_supported() && !among_other_users());
}

// Meant for when private_tmp_supported() is false; the advice depends on which way of mounting was
// tried.
std::string private_tmp_unsupported_reason() {
    const std::string error = std::strerror(private_tmp_error());
    if (may_mount_directly()) {
        return "a mount namespace is not available here (" + error + "); run where root may mount";
    }
    return "a user namespace with a mount namespace is not available here (" + error + "); " +
           user_namespace_advice() + ", or run as root";
}

// Runs the program to its end and returns its output with either an exit code or a signal. Options
// that cannot be met throw before the fork, and a run past its timeout is killed.
RunResult run_program(const std::string& program, const RunOptions& options) {
    // A child that exits without reading its input must show up as a failed
    // write here, not end the test process.
    static const bool sigpipe_ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;
    // exec wants writable char pointers, so the strings are copied here and must not move once
    // pointers into them are taken. All this comes before the fork, because allocating in a child
    // of a threaded process can hang on a lock some other thread held.
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = options.env;
    std::vector<char*> envp;
    for (auto& entry : env_storage) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the program from inheriting the parent's ends. If it held the write end
    // of its own input, it would never see that input end. The copies made by dup2 do not carry
    // the flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // A run never sees the machine's real /tmp when it can be helped.
    const bool isolated = private_tmp_supported();
    const bool direct = may_mount_directly();
    (void)trees_in_tmp();  // worked out here: the child only makes system calls
    // A test that relies on private mounts must fail loudly and not run against the real paths.
    if (!isolated && (!options.private_tmp.empty() || !options.bind_mounts.empty() || !options.read_only_paths.empty())) {
        throw std::runtime_error("private mounts asked for, but " + private_tmp_unsupported_reason());
    }
    if (options.identity && ::geteuid() != 0 && !among_other_users()) {
        throw std::runtime_error("another user asked for, but this process cannot act as other users");
    }
    // Lives until this function returns, which is after the child has been waited for.
    const RunTmp own_tmp(isolated && options.private_tmp.empty());
    const std::string& tmp = options.private_tmp.empty() ? own_tmp.path() : options.private_tmp;
    // Opened before any private mount, which may hide the program's path
    // (a build tree under /tmp).
    const int program_fd = ::open(program.c_str(), O_PATH | O_CLOEXEC);
    if (program_fd < 0) {
        throw std::runtime_error("cannot open " + program);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        // Entered before the mounts, so it may be a directory that the private /tmp hides.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            ::_exit(125);
        }
        if (isolated) {
            const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (!enter_mount_namespace(direct, proc) || !mount_private_tmp(tmp)) {
                ::_exit(126);
            }
            // These come after the private /tmp, so a source or target below /tmp is looked up in
            // the run's own.
            for (const auto& [source, target] : options.bind_mounts) {
                if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    ::_exit(126);
                }
            }
            for (const std::string& path : options.read_only_paths) {
                // Two steps, since Linux ignores the read-only flag when a bind mount is made;
                // only the remount applies it.
                if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    ::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                    ::_exit(126);
                }
            }
            // Must follow the last mount: the inner user namespace has no right over the mount
            // namespace made in the outer one.
            if (!leave_mapped_root(direct, proc)) {
                ::_exit(126);
            }
            ::close(proc);
        }
        // Dropped to after the mounts, which need the test's own rights; the
        // ids change before exec, so the program holds no capability.
        if (options.identity && (::setgroups(0, nullptr) != 0 || ::setresgid(options.identity->gid, options.identity->gid,
                                                                            options.identity->gid) != 0 ||
                                 ::setresuid(options.identity->uid, options.identity->uid, options.identity->uid) != 0)) {
            ::_exit(123);
        }
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // The program then starts without a descriptor 2.
        if (options.close_stderr) {
            ::close(STDERR_FILENO);
        }
        // Set last, so a tight limit meets the program and not the setup before it.
        for (const auto& [resource, value] : options.limits) {
            const rlimit limit{value, value};
            if (::setrlimit(resource, &limit) != 0) {
                ::_exit(124);
            }
        }
        ::fexecve(program_fd, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(program_fd);
    // Runs in the parent before any input is written or output read, and before the timeout
    // starts. The child may not have reached exec yet.
    if (options.on_start) {
        options.on_start(child);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has closed the child's ends, or its own copies would keep the outputs from ever
    // reaching their end. Writing is non-blocking: a large input would otherwise block here while
    // the program waits for its output to be read.
    int in_fd = in_pipe[1];
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);

    RunResult result;
    result.pid = child;
    std::size_t written = 0;
    if (options.input.empty()) {
        // The program sees the end of its input at once.
        close_fd(in_fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool killed = false;
    // Goes on until both outputs have ended, not merely until the program has exited, so what a
    // process left behind still writes is collected too.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int count = 0;
        // Closed descriptors are left out of fds, so positions shift from round to round. An index
        // of -1 means not polled this time.
        int in_index = -1;
        int out_index = -1;
        int err_index = -1;
        if (in_fd >= 0) {
            in_index = count;
            fds[count++] = pollfd{in_fd, POLLOUT, 0};
        }
        if (out_fd >= 0) {
            out_index = count;
            fds[count++] = pollfd{out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            err_index = count;
            fds[count++] = pollfd{err_fd, POLLIN, 0};
        }
        // Wakes after 200 ms at the latest, so a silent program still meets its deadline.
        const int ready = ::poll(fds, static_cast<nfds_t>(count), 200);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            // Killed only once; the loop then goes on to read what is left in the pipes.
            killed = true;
        }
        if (ready <= 0) {
            continue;
        }
        // Any event counts, also the error reported when the reader is gone: the write then fails
        // and closes the input. A full pipe gives EAGAIN, which only means trying again.
        if (in_index >= 0 && fds[in_index].revents != 0) {
            const ssize_t n = ::write(in_fd, options.input.data() + written, options.input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            if ((n < 0 && errno != EAGAIN) || written == options.input.size()) {
                close_fd(in_fd);
            }
        }
        char buffer[65536];
        // Reads once per round. A hang-up also leads to a read, so bytes still in the pipe are
        // taken before the 0 that closes the descriptor.
        const auto drain = [&](int index, int& fd, std::string& into) {
            if (index >= 0 && fds[index].revents != 0) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    into.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close_fd(fd);
                }
            }
        };
        drain(out_index, out_fd, result.out);
        drain(err_index, err_fd, result.err);
    }
    // Still open if the program ended without reading all of its input.
    close_fd(in_fd);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only one of the two fields is set here; the other keeps its initial value.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

// Takes up to 64 KiB, then pauses, so the sender meets a slow reader that still makes progress.
// `stop` is looked at between reads.
std::string read_in_trickles(int connection, std::chrono::milliseconds pause, const std::atomic<bool>& stop) {
    std::string message;
    char buffer[65536];
    ssize_t n = 0;
    while (!stop && (n = ::read(connection, buffer, sizeof buffer)) > 0) {
        message.append(buffer, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
    }
    return message;
}

SocketListener::SocketListener(std::string path, Behaviour behaviour, std::string answer)
    : path_(std::move(path)), behaviour_(behaviour), answer_(std::move(answer)) {
    // Binding and listening finish before the constructor returns, so a client may connect right
    // away.
    listen_fd_ = bind_unix(path_);
    // With never_accept nobody empties the queue, and a backlog of 0 keeps it as short as
    // possible, so connects soon find it full.
    if (::listen(listen_fd_, behaviour_ == Behaviour::never_accept ? 0 : 64) != 0) {
        throw std::runtime_error("listen failed");
    }
    if (behaviour_ != Behaviour::never_accept) {
        thread_ = std::thread([this] { serve(); });
    }
}

SocketListener::~SocketListener() {
    // The thread must be gone before the descriptors are closed, since serve() uses them without
    // expecting them to change. Held connections stay open until here.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    for (int& fd : held_) {
        close_fd(fd);
    }
    close_fd(listen_fd_);
    ::unlink(path_.c_str());
}

void SocketListener::serve() {
    while (!stop_) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        // The short wait lets the loop notice stop_ within about 50 ms when no client comes.
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        if (behaviour_ == Behaviour::accept_then_close) {
            // Such a connection leaves no entry in messages_.
            close_fd(connection);
            continue;
        }
        if (behaviour_ == Behaviour::never_read) {
            std::lock_guard lock(mutex_);
            // Kept open and unread, so the sender's data piles up until the socket buffers are
            // full.
            held_.push_back(connection);
            continue;
        }
        const bool line_only = behaviour_ == Behaviour::read_line_then_close ||
                               behaviour_ == Behaviour::read_line_then_hold ||
                               behaviour_ == Behaviour::read_line_then_answer_in_rounds ||
                               behaviour_ == Behaviour::read_line_then_answer_slowly;
        std::string message;
        char buffer[65536];
        if (behaviour_ == Behaviour::trickle || behaviour_ == Behaviour::slow_trickle) {
            message = read_in_trickles(
                connection, std::chrono::milliseconds(behaviour_ == Behaviour::trickle ? 100 : 1000), stop_);
            // Closed before the message is published, so a test that sees the message knows the
            // connection has ended.
            close_fd(connection);
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
            continue;
        }
        // Line behaviours stop at the first newline; the others read until the client closes.
        // Bytes that arrive in the same read after the newline stay in the message, and a message
        // cut short is recorded as well.
        while (!stop_ && !(line_only && message.find('\n') != std::string::npos)) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            message.append(buffer, static_cast<std::size_t>(n));
        }
        if (behaviour_ == Behaviour::read_line_then_answer_slowly) {
            answer_slowly(connection);
            close_fd(connection);
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
            continue;
        }
        if (behaviour_ == Behaviour::read_line_then_answer_in_rounds) {
            const int rounds = answer_in_rounds(connection);
            close_fd(connection);
            std::lock_guard lock(mutex_);
            // Stored under the same lock as the message, so whoever has waited for the message
            // finds the count too.
            rounds_taken_.push_back(rounds);
            messages_.push_back(std::move(message));
            continue;
        }
        // MSG_NOSIGNAL turns a client that has already left into a failed send, which does not
        // matter here.
        if (line_only && !answer_.empty()) {
            (void)::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
        std::lock_guard lock(mutex_);
        if (behaviour_ == Behaviour::read_line_then_hold) {
            held_.push_back(connection);
        } else {
            close_fd(connection);
        }
        messages_.push_back(std::move(message));
    }
}

// Sends the answer again and again and counts the rounds the client stays for. A round counts once
// the answer has been read and a silence of 200 ms has passed; a client that leaves during the
// third silence gives 2.
int SocketListener::answer_in_rounds(int connection) {
    // Waits up to `limit` for the client to hang up; a failed poll counts as one.
    const auto hung_up = [connection](std::chrono::milliseconds limit) {
        pollfd peer{connection, POLLRDHUP, 0};
        const int ready = ::poll(&peer, 1, static_cast<int>(limit.count()));
        // POLLHUP and POLLERR are reported without being asked for. An interrupted poll says
        // nothing about the client, so it does not count as hanging up.
        return ready < 0 ? errno != EINTR : ready > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    for (int round = 0; round < answer_rounds; ++round) {
        if (::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer_.size())) {
            return round;
        }
        // What the client has not read yet still counts against this side's
        // send buffer. Hanging up also empties it, so look for that after.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            int unread = 0;
            if (stop_ || std::chrono::steady_clock::now() > deadline || ::ioctl(connection, SIOCOUTQ, &unread) != 0) {
                return round;
            }
            // While bytes are unread, the wait of up to 10 ms also paces the loop. Once none are
            // left it only looks, to tell a client that read everything from one that hung up.
            if (hung_up(std::chrono::milliseconds(unread == 0 ? 0 : 10))) {
                return round;
            }
            if (unread == 0) {
                break;
            }
        }
        // Some silence before the next answer; a client that leaves during
        // it did not wait for the application.
        if (hung_up(std::chrono::milliseconds(200))) {
            return round;
        }
    }
    return answer_rounds;
}

// Repeats the answer's first byte once a second, so the client keeps receiving something but never
// a full answer. stop_ is seen only between bytes, so the destructor may wait about a second.
void SocketListener::answer_slowly(int connection) {
    const char byte = answer_.empty() ? '.' : answer_[0];
    // A send to a client that has left fails at once.
    while (!stop_ && ::send(connection, &byte, 1, MSG_NOSIGNAL) == 1) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::vector<int> SocketListener::rounds_taken() {
    std::lock_guard lock(mutex_);
    return rounds_taken_;
}

// Returns a copy of all messages so far: maybe more than `count`, or fewer if the limit passed, so
// the caller has to check the size.
std::vector<std::string> SocketListener::wait_for_messages(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            // The lock covers only the look and the copy. Held during the sleep, it would keep
            // serve() from adding messages.
            std::lock_guard lock(mutex_);
            if (messages_.size() >= count || std::chrono::steady_clock::now() > deadline) {
                return messages_;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> SocketListener::messages() {
    std::lock_guard lock(mutex_);
    return messages_;
}

// Bound but never listening, so connects are refused while the socket file exists. The destructor
// leaves that file in place.
BoundSocket::BoundSocket(const std::string& path) : fd_(bind_unix(path)) {}

BoundSocket::~BoundSocket() { close_fd(fd_); }

namespace {

// Only system calls from here on, in a child forked from a process with
// threads: the socket and its bind in a network namespace of its own, or
// -1 with errno.
int bind_in_own_network(const char* path, std::size_t path_size, int proc, const std::string& uid_map,
                        const std::string& gid_map) {
    // Root, or this process among other users, may make one directly; a
    // normal user in a user namespace mapping its own ids to themselves, so
    // the socket's file is still its own.
    if (::unshare(CLONE_NEWNET) != 0 &&
        (errno != EPERM || !enter_user_namespace(proc, CLONE_NEWNET, uid_map, gid_map))) {
        // errno is left for the caller, which passes it to the parent.
        return -1;
    }
    // Made after the move, because a socket belongs to the network namespace it was created in.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path_size > sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path, path_size);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_size);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? fd : -1;
}

}  // namespace

// Two pipes lead back from the child: `ready` tells once how the start went, and `report` carries
// what clients send. The constructor returns only after the child has answered or ended.
ListenerProcess::ListenerProcess(const std::string& path, unsigned uid, int backlog, Network network) : path_(path) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const bool own_network = network == Network::own;
    // In the shared network the parent binds, so a failure throws here and the file is made with
    // the test's own rights. For its own network the child has to bind.
    int fd = own_network ? -1 : bind_unix(path);
    int proc = own_network ? ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    const std::string own_uid = std::to_string(::getuid());
    const std::string own_gid = std::to_string(::getgid());
    // Ids map to themselves, as in "1000 1000 1", unlike the maps of id_maps(), and are built
    // before the fork.
    const std::string uid_map = own_uid + " " + own_uid + " 1\n";
    const std::string gid_map = own_gid + " " + own_gid + " 1\n";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    child_ = ::fork();
    if (child_ == 0) {
        if (own_network) {
            fd = bind_in_own_network(path.c_str(), path.size(), proc, uid_map, gid_map);
            if (fd < 0) {
                // An 'e' followed by the errno in one byte; success is a single 'r'.
                const char failed[2] = {'e', static_cast<char>(errno > 0 && errno < 256 ? errno : 255)};
                (void)::write(ready[1], failed, sizeof failed);
                ::_exit(1);
            }
        }
        // The peer credentials a client sees are those of the process that
        // called listen, so drop to the other user first.
        if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(1);
        }
        // The 'r' goes out only after listen has worked, so the parent does not return before
        // clients can connect.
        if (::listen(fd, backlog) != 0) {
            ::_exit(1);
        }
        (void)::write(ready[1], "r", 1);
        for (;;) {
            const int connection = ::accept(fd, nullptr, nullptr);
            if (connection < 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = 0;
            // Bytes of successive connections are passed on one after another, with nothing to
            // mark where one ends.
            while ((n = ::read(connection, buffer, sizeof buffer)) > 0) {
                (void)::write(report[1], buffer, static_cast<std::size_t>(n));
            }
            ::close(connection);
        }
    }
    // The parent gives up its copy, so the socket lives exactly as long as the child. Closing its
    // write end of `ready` lets the read below end even if the child dies without an answer.
    close_fd(fd);
    close_fd(proc);
    ::close(report[1]);
    ::close(ready[1]);
    char answer[2] = {0, 0};
    (void)::read(ready[0], answer, sizeof answer);
    ::close(ready[0]);
    if (answer[0] == 'e') {
        // Read as unsigned, or an errno of 128 and more would turn negative.
        network_error_ = static_cast<unsigned char>(answer[1]);
        ::waitpid(child_, nullptr, 0);
        // Already waited for, so the destructor must leave it alone.
        child_ = -1;
    }
    report_fd_ = report[0];
    ::fcntl(report_fd_, F_SETFL, O_NONBLOCK);
    set_cloexec(report_fd_);
}

ListenerProcess::~ListenerProcess() {
    // The check matters: kill takes a pid of -1 as every process it may signal. SIGKILL also ends
    // a child that is stopped.
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    close_fd(report_fd_);
}

bool ListenerProcess::stop() {
    // A stop signal takes effect asynchronously; waiting for the stop to be
    // reported makes sure no accept is still under way.
    int status = 0;
    // WUNTRACED makes waitpid return for a stop as well. If the child has ended instead, the
    // result is false. Needs a living child, since child_ is the pid both calls use.
    return ::kill(child_, SIGSTOP) == 0 && ::waitpid(child_, &status, WUNTRACED) == child_ && WIFSTOPPED(status);
}

void ListenerProcess::resume() { ::kill(child_, SIGCONT); }

// Empties the pipe into received_ and returns everything since the start, not just the new bytes.
// The descriptor is non-blocking, so an empty pipe ends the loop at once.
std::string ListenerProcess::received() {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(report_fd_, buffer, sizeof buffer)) > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
}

// May return fewer bytes than asked for when the limit passes. The loop condition itself calls
// received(), which keeps the pipe from filling up.
std::string ListenerProcess::wait_for_bytes(std::size_t bytes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received().size() < bytes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received_;
}

// Occupies a listener's queue with connections that send nothing. They hold their places while the
// descriptors stay open in fds_.
QueueFiller::QueueFiller(const std::string& path, int connections) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    for (int i = 0; i < connections; ++i) {
        // Non-blocking, as a connect to a full queue would otherwise wait for room.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Connects beyond the queue's room fail at once; that is the point.
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fds_.push_back(fd);
    }
}

QueueFiller::~QueueFiller() { close_all(); }

// May be called early by a test; with the list cleared, the destructor's call finds nothing to do.
void QueueFiller::close_all() {
    for (int& fd : fds_) {
        close_fd(fd);
    }
    fds_.clear();
}

}  // namespace vantu::test
