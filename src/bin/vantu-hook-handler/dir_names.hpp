#pragma once

#include <string>
#include <vector>

#include "common/failure.hpp"

namespace vantu::hook {

// The names in the directory open at `dir_fd` (an O_PATH descriptor will
// do), "." and ".." left out, in the order the directory gives them; false,
// with `why`, when it cannot be read (not searchable or readable by this
// user, say).
bool names_in_dir(int dir_fd, std::vector<std::string>* names, Failure* why);

}  // namespace vantu::hook
