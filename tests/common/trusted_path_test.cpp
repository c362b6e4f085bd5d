// The walk from a path to the file it leads to: which files and folders on
// the way another user could change, judged on a real tree.

#include "common/trusted_path.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace vantu::test;

constexpr unsigned other_user = 65534;

void set_mode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("chmod " + path);
    }
}

void give_to(const std::string& path, unsigned uid) {
    if (::lchown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
        throw std::runtime_error("lchown " + path);
    }
}

void make_link(const std::string& target, const std::string& at) {
    if (::symlink(target.c_str(), at.c_str()) != 0) {
        throw std::runtime_error("symlink " + at);
    }
}

// The faults as "PATH: REASON" lines, paths below `root` shown from it.
std::vector<std::string> shown_faults(const std::vector<vantu::UntrustedPath>& faults, const std::string& root) {
    std::vector<std::string> lines;
    for (const vantu::UntrustedPath& fault : faults) {
        std::string path = fault.path;
        if (path == root || path.rfind(root + "/", 0) == 0) {
            path = "@" + path.substr(root.size());
        }
        lines.push_back(path + ": " + fault.why.text());
    }
    return lines;
}

// Each case builds its tree in a home directory of its own ("@" in the
// expected faults), whose parent others may write: the walk stops at home.
// The path judged is always @/d/settings.json.
struct Case {
    const char* name;
    std::function<void(const std::string& home, const std::string& outside)> build;
    std::vector<std::string> faults;  // empty: trusted
    bool needs_other_users = false;
    bool root_is_the_user = true;  // false: the case means another user than root
};

std::vector<Case> cases() {
    const std::string group = std::to_string(::getgid());
    const auto plain = [](const std::string& home, unsigned folder_mode, unsigned file_mode) {
        make_dir(home + "/d");
        set_mode(home + "/d", folder_mode);
        write_file(home + "/d/settings.json", "{}", file_mode);
    };
    return {
        {"the user's 0644 file in a 0755 folder", [&](auto& home, auto&) { plain(home, 0755, 0644); }, {}},
        {"0666 file", [&](auto& home, auto&) { plain(home, 0755, 0666); },
         {"@/d/settings.json: writable by other users"}},
        {"0646 file", [&](auto& home, auto&) { plain(home, 0755, 0646); },
         {"@/d/settings.json: writable by other users"}},
        {"0664 file", [&](auto& home, auto&) { plain(home, 0755, 0664); },
         {"@/d/settings.json: writable by group " + group}},
        // Judged once, though it holds the name and sits above the file.
        {"0777 folder", [&](auto& home, auto&) { plain(home, 0777, 0644); }, {"@/d: writable by other users"}},
        {"0775 folder", [&](auto& home, auto&) { plain(home, 0775, 0644); }, {"@/d: writable by group " + group}},
        {"home itself 0777",
         [&](auto& home, auto&) {
             plain(home, 0755, 0644);
             set_mode(home, 0777);
         },
         {"@: writable by other users"}},
        {"every fault on the way",
         [&](auto& home, auto&) {
             plain(home, 0775, 0666);
             set_mode(home, 0777);
         },
         {"@/d: writable by group " + group, "@/d/settings.json: writable by other users", "@: writable by other users"}},
        // Another user swaps the name for a link to a file of the user's.
        {"0777 folder holding a link to the user's file",
         [&](auto& home, auto&) {
             make_dir(home + "/real");
             write_file(home + "/real/settings.json", "{}", 0644);
             make_dir(home + "/d");
             set_mode(home + "/d", 0777);
             make_link(home + "/real/settings.json", home + "/d/settings.json");
         },
         {"@/d: writable by other users"}},
        // The name is kept, what it leads to is not.
        {"link to a file in a 0777 folder",
         [&](auto& home, auto&) {
             make_dir(home + "/d");
             make_dir(home + "/open");
             set_mode(home + "/open", 0777);
             write_file(home + "/open/real.json", "{}", 0644);
             make_link(home + "/open/real.json", home + "/d/settings.json");
         },
         {"@/open: writable by other users"}},
        // A link further up the way, in a folder others can write, is theirs
        // to point at any folder of the user's.
        {"link on the way in a 0777 folder",
         [&](auto& home, auto&) {
             make_dir(home + "/real");
             write_file(home + "/real/settings.json", "{}", 0644);
             make_dir(home + "/open");
             set_mode(home + "/open", 0777);
             make_link(home + "/real", home + "/open/x");
             make_link(home + "/open/x", home + "/d");
         },
         {"@/open: writable by other users"}},
        // Outside home, the walk goes on to "/".
        {"link to a file outside home",
         [&](auto& home, auto& outside) {
             make_dir(home + "/d");
             make_dir(outside + "/app");
             write_file(outside + "/app/settings.json", "{}", 0644);
             make_link(outside + "/app/settings.json", home + "/d/settings.json");
             set_mode(outside, 0777);
         },
         {"#: writable by other users"}},
        {"missing file", [&](auto& home, auto&) { make_dir(home + "/d"); },
         {"@/d/settings.json: No such file or directory (os error 2)"}},
        {"another user's file",
         [&](auto& home, auto&) {
             plain(home, 0755, 0644);
             give_to(home + "/d/settings.json", other_user);
         },
         {"@/d/settings.json: owned by uid 65534"}, true},
        {"another user's folder",
         [&](auto& home, auto&) {
             plain(home, 0755, 0644);
             give_to(home + "/d", other_user);
         },
         {"@/d: owned by uid 65534"}, true},
        // Others may add names to a sticky folder of root's, never change
        // the user's: the user's own name there is kept, another's is not.
        {"the user's file in root's sticky folder",
         [&](auto& home, auto&) {
             plain(home, 01777, 0644);
             give_to(home + "/d", 0);
         },
         {}, true},
        {"another user's link in root's sticky folder",
         [&](auto& home, auto&) {
             make_dir(home + "/d");
             write_file(home + "/real.json", "{}", 0644);
             make_link(home + "/real.json", home + "/d/settings.json");
             give_to(home + "/d/settings.json", other_user);
             set_mode(home + "/d", 01777);
             give_to(home + "/d", 0);
         },
         {"@/d/settings.json: owned by uid 65534"}, true},
        {"the user's own sticky 1777 folder",
         [&](auto& home, auto&) { plain(home, 01777, 0644); }, {"@/d: writable by other users"}, false, false},
    };
}

TEST(TrustedPath, JudgesTheNamesFolderTheFileAndEveryFolderUpToHome) {
    const bool other_users = other_users_available();
    std::size_t index = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        if ((c.needs_other_users && !other_users) || (!c.root_is_the_user && ::getuid() == 0)) {
            continue;
        }
        TempDir root;
        const std::string base = std::filesystem::canonical(root.path()).string();
        // Others may write above home, which the walk never reaches.
        make_dir(base + "/above");
        set_mode(base + "/above", 0777);
        const std::string home = base + "/above/home-" + std::to_string(index++);
        const std::string outside = base + "/outside";
        make_dir(home);
        make_dir(outside);
        c.build(home, outside);

        std::vector<vantu::UntrustedPath> faults;
        std::string resolved;
        const bool trusted = vantu::is_trusted_path(home + "/d/settings.json", home, ::getuid(), nullptr, &resolved,
                                                    &faults);

        std::vector<std::string> expected = c.faults;
        for (std::string& line : expected) {
            if (line.rfind("#", 0) == 0) {
                line = outside + line.substr(1);
            }
        }
        // Past the test's tree lies the machine's own: only the tree counts.
        std::vector<std::string> shown;
        for (const std::string& line : shown_faults(faults, home)) {
            if (line.rfind("@", 0) == 0 || line.rfind(base + "/", 0) == 0) {
                shown.push_back(line);
            }
        }
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(trusted, faults.empty());
        if (c.faults.empty()) {
            EXPECT_TRUE(trusted);
            EXPECT_EQ(resolved, home + "/d/settings.json");
        }
    }
}

// Without a home directory, or with the file elsewhere, the walk goes on to
// "/": a folder others may write above the file is found wherever it is.
TEST(TrustedPath, OutsideHomeTheWalkGoesOnToTheRoot) {
    TempDir root;
    const std::string base = std::filesystem::canonical(root.path()).string();
    make_dir(base + "/open");
    make_dir(base + "/open/d");
    write_file(base + "/open/d/f", "{}", 0644);
    set_mode(base + "/open", 0777);
    const std::string home_dir = base + "/home";
    make_dir(home_dir);
    for (const std::optional<std::string_view> home :
         {std::optional<std::string_view>(), std::optional<std::string_view>(home_dir)}) {
        SCOPED_TRACE(home.value_or("no home"));
        std::vector<vantu::UntrustedPath> faults;
        EXPECT_FALSE(vantu::is_trusted_path(base + "/open/d/f", home, ::getuid(), nullptr, nullptr, &faults));
        ASSERT_FALSE(faults.empty());
        EXPECT_EQ(vantu::untrusted_path_text(faults.front()), base + "/open is writable by other users");
    }
}

// What the caller has open is what gets judged, and it must be what the
// path leads to now.
TEST(TrustedPath, TheOpenedFileIsJudgedAndMustBeTheOneThePathNames) {
    TempDir root;
    const std::string base = std::filesystem::canonical(root.path()).string();
    write_file(base + "/settings.json", "{}", 0644);
    write_file(base + "/other.json", "{}", 0644);
    struct stat opened {};
    ASSERT_EQ(::stat((base + "/settings.json").c_str(), &opened), 0);

    std::vector<vantu::UntrustedPath> faults;
    EXPECT_TRUE(vantu::is_trusted_path(base + "/settings.json", base, ::getuid(), &opened, nullptr, &faults));

    struct stat writable = opened;
    writable.st_mode |= S_IWOTH;
    EXPECT_FALSE(vantu::is_trusted_path(base + "/settings.json", base, ::getuid(), &writable, nullptr, &faults));
    ASSERT_EQ(faults.size(), 1U);
    EXPECT_EQ(vantu::untrusted_path_text(faults[0]), base + "/settings.json is writable by other users");

    faults.clear();
    EXPECT_FALSE(vantu::is_trusted_path(base + "/other.json", base, ::getuid(), &opened, nullptr, &faults));
    ASSERT_EQ(faults.size(), 1U);
    EXPECT_EQ(vantu::untrusted_path_text(faults[0]), base + "/other.json: replaced while it was checked");
}

}  // namespace
