// Takes the place of the standard library's default terminate handler,
// whose message names the exception's type and so links the whole C++
// demangler into every program, to be loaded on every run. An exception that
// nothing catches is a fault in any case: one line, then abort.

#include <unistd.h>

#include <cstdlib>
#include <exception>

namespace {

[[noreturn]] void terminate_briefly() noexcept {
    static constexpr char line[] = "terminate called after an exception that nothing caught\n";
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    std::abort();
}

}  // namespace

// The handler std::terminate calls unless std::set_terminate installs
// another; defined here, the library's own definition is not linked.
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = terminate_briefly;
}  // namespace __cxxabiv1
