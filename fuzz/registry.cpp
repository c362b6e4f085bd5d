// Registry text parsing and pruning over arbitrary valid UTF-8 text.
//
// Input: the registry text up to the first NUL; the pieces after it, split
// at NULs, are failed targets. Every other one of the first entries is
// added to the failed targets too, written with a trailing separator, so
// that pruning has entries to remove.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/path.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "registry.hpp"

namespace {

using namespace vantu::hook;
using vantu::same_path;
using namespace vantu::fuzz;

std::string normalised(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& entry : entries) {
        text += entry;
        text += '\n';
    }
    return text;
}

std::vector<std::string> entries_of(std::string_view text) {
    std::vector<std::string> entries;
    for_each_entry(text, [&](std::string_view entry) { entries.emplace_back(entry); });
    return entries;
}

std::string kept_of(std::string_view text, const std::vector<std::string_view>& failed) {
    return StaleEntries(failed, {}).kept_of(text);
}

bool names_a_failed_target(const std::string& entry, const std::vector<std::string>& failed) {
    for (const std::string& path : failed) {
        if (same_path(entry, path)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> pieces = split_at_nul(as_text(data, size));
    const std::string_view text = pieces.empty() ? std::string_view() : pieces[0];
    if (!vantu::is_valid_utf8(text)) {
        return -1;  // a registry that is not UTF-8 is never parsed
    }

    const std::vector<std::string> entries = entries_of(text);
    for (const std::string& entry : entries) {
        FUZZ_CHECK(!entry.empty());
        FUZZ_CHECK(entry.find('\n') == std::string::npos);
        FUZZ_CHECK(!is_white_space(first_character(entry)));
        FUZZ_CHECK(!is_white_space(last_character(entry)));
        FUZZ_CHECK(text.find(entry) != std::string_view::npos);
    }

    // Pruned of nothing, the text is rewritten in normalised form and means
    // the same.
    const std::string rewritten = kept_of(text, {});
    FUZZ_CHECK(rewritten == normalised(entries));
    FUZZ_CHECK(entries_of(rewritten) == entries);

    // Pruning compares every entry with every failed target; a bound on the
    // entries added here keeps long inputs from slowing the run to a crawl.
    const std::size_t spelled_differently = std::min<std::size_t>(entries.size(), 16);
    std::vector<std::string> failed;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        failed.emplace_back(pieces[i]);
    }
    for (std::size_t i = 0; i < spelled_differently; i += 2) {
        failed.push_back(entries[i] + "/");
    }
    const std::vector<std::string_view> failed_views(failed.begin(), failed.end());
    const std::string pruned = kept_of(text, failed_views);
    FUZZ_CHECK(kept_of(pruned, failed_views) == pruned);
    FUZZ_CHECK(vantu::is_valid_utf8(pruned));

    // What survives is the entries naming no failed target, in file order,
    // duplicates kept.
    std::vector<std::string> survivors;
    for (const std::string& entry : entries) {
        if (!names_a_failed_target(entry, failed)) {
            survivors.push_back(entry);
        }
    }
    const std::vector<std::string> kept = entries_of(pruned);
    FUZZ_CHECK(kept == survivors);
    // A trailing separator makes no difference to which entries go.
    for (std::size_t i = 0; i < spelled_differently; i += 2) {
        FUZZ_CHECK(std::find(kept.begin(), kept.end(), entries[i]) == kept.end());
    }
    return 0;
}
