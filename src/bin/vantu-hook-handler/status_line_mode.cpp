#include "status_line_mode.hpp"

namespace vantu::hook {

void run_status_line_mode() {
    // Not built yet: the run ends without output.
}

}  // namespace vantu::hook
