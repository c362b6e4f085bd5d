#include "debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "common/decimal.hpp"
#include "common/io.hpp"
#include "common/real_uid.hpp"
#include "common/unique_fd.hpp"

namespace vantu::hook {

void append_debug_record(std::string_view event) {
    // Non-blocking, so a FIFO planted at the path cannot hold the run up
    // before the check below turns it away.
    const UniqueFd log(
        ::open(debug_log_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!log) {
        return;
    }
    // Another link to the file could be a file of the user's that someone
    // else linked here, to have events appended to it.
    struct stat status {};
    if (::fstat(log.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != real_uid() ||
        status.st_nlink != 1) {
        return;
    }
    // Left readable by an older release or another umask, it would show
    // every prompt to other users from now on.
    constexpr mode_t others_access = S_IRWXG | S_IRWXO;
    if ((status.st_mode & others_access) != 0 && ::fchmod(log.get(), status.st_mode & 07777 & ~others_access) != 0) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    const std::string header = "--- " + to_decimal(now > 0 ? static_cast<unsigned long long>(now) : 0) + " ---\n";

    // One gathered append per record keeps records of concurrent runs apart.
    // A failed write (a full disk, the file-size limit) cuts the record short.
    const std::string_view record[] = {header, event, "\n\n"};
    (void)write_pieces(log.get(), record, gather_write_file, 0, nullptr, nullptr);
}

}  // namespace vantu::hook
