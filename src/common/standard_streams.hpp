#pragma once

namespace vantu {

// Puts /dev/null on any of descriptors 0, 1 and 2 that is closed, so a socket
// or file opened later cannot take its place and receive diagnostics.
void ensure_standard_streams_open();

}  // namespace vantu
