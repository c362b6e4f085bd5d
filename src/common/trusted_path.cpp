#include "common/trusted_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>
#include <memory>
#include <utility>

#include "common/decimal.hpp"
#include "common/file_identity.hpp"
#include "common/path.hpp"

namespace vantu {
namespace {

// The folder that holds the last name of `path`, as spelled there.
std::string folder_of(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// `path` with every link, "." and ".." resolved; nothing with `error` set
// when that fails.
std::optional<std::string> real_path_of(const std::string& path, int* error) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        *error = errno;
        return std::nullopt;
    }
    return std::string(real.get());
}

// One walk's state: who may own what, the folders already judged, and where
// the faults go.
class Walk {
public:
    Walk(uid_t uid, std::vector<UntrustedPath>* faults) : uid_(uid), faults_(faults) {}

    bool clean() const { return found_ == 0; }

    void fault(std::string path, PrivacyFault fault, Failure why) {
        ++found_;
        if (faults_ != nullptr) {
            faults_->push_back(UntrustedPath{std::move(path), fault, std::move(why)});
        }
    }

    enum class Folder {
        kept,    // nobody else can write it, or it was judged already
        shared,  // root's and sticky: others may add names, never change the user's
        refused,
    };

    // Judges the folder at `path`, once however it is reached.
    Folder judge_folder(const std::string& path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            fault(path, PrivacyFault::none, Failure::os(errno));
            return Folder::refused;
        }
        for (const struct stat& judged : judged_) {
            if (same_file(judged, status)) {
                return Folder::kept;
            }
        }
        judged_.push_back(status);
        if (only_user_can_write(status, uid_, nullptr)) {
            return Folder::kept;
        }
        Failure why;
        PrivacyFault broken = PrivacyFault::none;
        if (folder_keeps_names(status, uid_, &why, &broken)) {
            return Folder::shared;
        }
        fault(path, broken, std::move(why));
        return Folder::refused;
    }

    void judge_file(const std::string& path, const struct stat& status) {
        Failure why;
        PrivacyFault broken = PrivacyFault::none;
        if (!only_user_can_write(status, uid_, &why, &broken)) {
            fault(path, broken, std::move(why));
        }
    }

    uid_t uid() const { return uid_; }

private:
    uid_t uid_;
    std::vector<UntrustedPath>* faults_;
    std::size_t found_ = 0;
    std::vector<struct stat> judged_;
};

// In a folder that others may add names to, the name itself must be the
// user's or root's: another user's link there leads wherever they like.
void judge_name_in_shared_folder(Walk& walk, const std::string& path) {
    struct stat name {};
    if (::lstat(path.c_str(), &name) != 0) {
        walk.fault(path, PrivacyFault::none, Failure::os(errno));
    } else if (!is_owned_by_user_or_root(name, walk.uid())) {
        walk.fault(path, PrivacyFault::foreign_owner, Failure::with_message("owned by uid " + to_decimal(name.st_uid)));
    }
}

// Judges the file `resolved` names, by `opened` when given.
void judge_resolved_file(Walk& walk, const std::string& resolved, const struct stat* opened) {
    struct stat status {};
    if (::stat(resolved.c_str(), &status) != 0) {
        walk.fault(resolved, PrivacyFault::none, Failure::os(errno));
        return;
    }
    if (opened != nullptr && !same_file(*opened, status)) {
        walk.fault(resolved, PrivacyFault::none, Failure::with_message("replaced while it was checked"));
        return;
    }
    walk.judge_file(resolved, opened != nullptr ? *opened : status);
}

// The text of the link at `path`; nothing when it cannot be read.
std::optional<std::string> link_text_of(const std::string& path) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// Pushes the names of `path` on `names`, the first on top.
void push_names(std::string_view path, std::vector<std::string>& names) {
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t slash = path.find_last_of('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > start) {
            names.emplace_back(path.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        end = slash;
    }
}

// Follows an absolute `path` name by name as the kernel does, and judges the
// folder holding each link met on the way as the folder holding the name is
// judged: whoever can change any link on the way chooses the file. What
// cannot be followed is left to the resolution that follows.
void judge_links_on_the_way(Walk& walk, const std::string& path) {
    // The kernel's own limit on links in one resolution.
    constexpr int most_links = 40;
    if (path.empty() || path.front() != '/') {
        return;
    }
    std::vector<std::string> names;
    push_names(path, names);
    std::string at;  // resolved so far; empty for "/"
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            at = at.empty() ? at : folder_of(at);
            at = at == "/" ? std::string() : at;
            continue;
        }
        const std::string next = at + "/" + name;
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0) {
            return;
        }
        if (!S_ISLNK(status.st_mode)) {
            at = next;
            continue;
        }
        const std::optional<std::string> target = link_text_of(next);
        if (!target || ++links > most_links) {
            return;
        }
        if (walk.judge_folder(at.empty() ? "/" : at) == Walk::Folder::shared) {
            judge_name_in_shared_folder(walk, next);
        }
        if (!target->empty() && target->front() == '/') {
            at.clear();
        }
        push_names(*target, names);
    }
}

}  // namespace

std::string untrusted_path_text(const UntrustedPath& untrusted) {
    if (untrusted.fault == PrivacyFault::none) {
        return untrusted.path + ": " + untrusted.why.text();
    }
    return untrusted.path + " is " + untrusted.why.text();
}

bool folder_keeps_names(const struct stat& status, uid_t uid, Failure* why, PrivacyFault* fault) {
    if (status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0) {
        return true;
    }
    return only_user_can_write(status, uid, why, fault);
}

bool is_trusted_path(const std::string& path, std::optional<std::string_view> home, uid_t uid,
                     const struct stat* opened, std::string* resolved, std::vector<UntrustedPath>* faults) {
    Walk walk(uid, faults);
    // Whoever can write the folder holding the name can swap the name for a
    // link to any file at all, the user's own included.
    if (walk.judge_folder(folder_of(path)) == Walk::Folder::shared) {
        judge_name_in_shared_folder(walk, path);
    }
    judge_links_on_the_way(walk, path);
    int error = 0;
    const std::optional<std::string> real = real_path_of(path, &error);
    if (!real) {
        walk.fault(path, PrivacyFault::none, Failure::os(error));
        return false;
    }
    judge_resolved_file(walk, *real, opened);
    // A home directory that cannot be resolved stops nothing: the walk goes
    // on to "/".
    std::optional<std::string> real_home;
    if (is_absolute_path(home)) {
        real_home = real_path_of(std::string(*home), &error);
    }
    for (std::string folder = folder_of(*real);; folder = folder_of(folder)) {
        (void)walk.judge_folder(folder);
        if (folder == "/" || folder == real_home) {
            break;
        }
    }
    if (resolved != nullptr) {
        *resolved = *real;
    }
    return walk.clean();
}

}  // namespace vantu
