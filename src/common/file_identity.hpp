#pragma once

#include <sys/stat.h>

namespace vantu {

// Whether two stats describe one file: its device and inode. The identity
// holds only while a descriptor on the file is open, or its name is known
// to stay: a freed inode number is soon given to another file.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace vantu
