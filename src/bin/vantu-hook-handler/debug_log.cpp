#include "debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "common/decimal.hpp"
#include "common/io.hpp"
#include "common/real_uid.hpp"
#include "common/trust.hpp"
#include "common/unique_fd.hpp"

namespace vantu::hook {
namespace {

// Fills `why`, when asked for, with the reason and a number; a hook run does
// not ask, and pays nothing for the words.
void explain(Failure* why, const char* before, unsigned long long number, const char* after) {
    if (why != nullptr) {
        *why = Failure::with_message(before + to_decimal(number) + after);
    }
}

}  // namespace

bool debug_log_accepts(const struct stat& status, Failure* why) {
    if (!S_ISREG(status.st_mode)) {
        if (why != nullptr) {
            *why = Failure::with_message("not a regular file");
        }
        return false;
    }
    if (!is_owned_by_user(status, real_uid())) {
        explain(why, "owned by uid ", status.st_uid, "");
        return false;
    }
    // Another link could be a file of the user's that someone else linked
    // here, to have events appended to it.
    if (status.st_nlink != 1) {
        explain(why, "has ", status.st_nlink - 1, " other hard link(s)");
        return false;
    }
    return true;
}

void append_debug_record(std::string_view event) {
    // Non-blocking, so a FIFO planted at the path cannot hold the run up
    // before the check below turns it away.
    const UniqueFd log(
        ::open(debug_log_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!log) {
        return;
    }
    struct stat status {};
    if (::fstat(log.get(), &status) != 0 || !debug_log_accepts(status, nullptr)) {
        return;
    }
    // A log that the group or others may open (one made under a looser
    // umask) would show them every prompt: their access goes first.
    if (others_can_access(status) && ::fchmod(log.get(), owner_access_only(status)) != 0) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    const std::string header = "--- " + to_decimal(now > 0 ? static_cast<unsigned long long>(now) : 0) + " ---\n";

    // One gathered append per record keeps records of concurrent runs apart.
    // A failed write (a full disk, the file-size limit) cuts the record short.
    const std::string_view record[] = {header, event, "\n\n"};
    (void)write_pieces(log.get(), record, gather_write_file, no_wait, nullptr, nullptr);
}

}  // namespace vantu::hook
