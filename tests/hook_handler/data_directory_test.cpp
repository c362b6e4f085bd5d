// Where the desktop application keeps its settings.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data_directory.hpp"
#include "harness.hpp"

namespace {

TEST(DataDirectory, FirstAbsoluteCandidateHoldingSettingsDecides) {
    using std::nullopt;
    const vantu::test::TempDir root;
    const auto dir_with_settings = [&](const std::string& path) {
        std::string built;
        // Makes each parent before its child: for "home/.local/share/rel" the loop creates home,
        // home/.local and home/.local/share, and the call after it the last level. A path without
        // a slash skips the loop.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            vantu::test::make_dir(root / path.substr(0, slash));
        }
        vantu::test::make_dir(root / path);
        vantu::test::write_file(root / (path + "/settings.json"), "{}");
        return root / path;
    };
    const std::string own = dir_with_settings("own");
    vantu::test::make_dir(root / "empty");
    const std::string release = dir_with_settings("home/.local/share/rel");
    const std::string xdg_dev = dir_with_settings("xdg/dev");
    const std::string home = root / "home";
    const std::string xdg = root / "xdg";
    // A directory named settings.json counts: its failure to read comes later.
    const std::string odd = root / "odd";
    vantu::test::make_dir(odd);
    vantu::test::make_dir(odd + "/settings.json");
    const std::string empty = root / "empty";

    // In env, nullopt stands for an unset variable and "" for one set to nothing; a found of
    // nullopt means no directory qualifies.
    struct Case {
        const char* name;
        vantu::hook::DataDirectoryEnv env;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {"own directory first", {own, xdg, home}, own},
        {"own without settings", {empty, nullopt, home}, release},
        {"own relative", {"own", nullopt, home}, release},
        {"XDG_DATA_HOME chosen", {nullopt, xdg, home}, xdg_dev},
        {"XDG_DATA_HOME empty", {nullopt, "", home}, release},
        {"XDG_DATA_HOME relative", {nullopt, "xdg", home}, release},
        {"no HOME", {nullopt, xdg, nullopt}, nullopt},
        {"relative HOME", {nullopt, xdg, "home"}, nullopt},
        {"empty HOME", {nullopt, nullopt, ""}, nullopt},
        {"settings.json a directory", {odd, nullopt, nullopt}, odd},
        {"nothing anywhere", {empty, empty, empty}, nullopt},
    };
    for (const Case& c : cases) {
        // Only home holds "rel" and only xdg holds "dev", so the path returned also shows which
        // base was searched.
        EXPECT_EQ(vantu::hook::find_data_directory(c.env, "rel", "dev"), c.found) << c.name;
    }
}

}  // namespace
