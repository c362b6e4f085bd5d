#pragma once

namespace vantu {

// Puts /dev/null on any of descriptors 0, 1 and 2 that is closed, so a socket
// or file opened later cannot take its place and receive diagnostics.
// Returns whether standard input had something to read at once (data, or
// its end): such an input is no terminal waiting for a person, which spares
// a run fed by a pipe or a file the question.
bool ensure_standard_streams_open();

}  // namespace vantu
