#include "debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "common/decimal.hpp"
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
    struct stat status {};
    if (::fstat(log.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != real_uid()) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    const std::string header = "--- " + to_decimal(now > 0 ? static_cast<unsigned long long>(now) : 0) + " ---\n";

    // One gathered append per record keeps records of concurrent runs apart.
    std::string_view pieces[] = {header, event, "\n\n"};
    std::size_t first = 0;
    while (first < 3) {
        iovec parts[3];
        int count = 0;
        for (std::size_t i = first; i < 3; ++i) {
            parts[count++] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
        }
        const ssize_t written = ::writev(log.get(), parts, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        auto left = static_cast<std::size_t>(written);
        while (first < 3 && left >= pieces[first].size()) {
            left -= pieces[first].size();
            ++first;
        }
        if (first < 3) {
            pieces[first].remove_prefix(left);
        }
    }
}

}  // namespace vantu::hook
