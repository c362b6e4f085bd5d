#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace vantu {

// The real user id, asked of the system once per run.
inline uid_t real_uid() {
    static const uid_t uid = ::getuid();
    return uid;
}

}  // namespace vantu
