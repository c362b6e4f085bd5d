# The Debian package, built with `cpack -G DEB` in a configured build
# directory. Configure with -DCMAKE_INSTALL_PREFIX=/usr for a package, as
# GNUInstallDirs then picks Debian's own directories (scripts/check-package.sh
# does so).
set(VANTU_PACKAGE_MAINTAINER "Vantu bridge maintainers <maintainers@vantu.invalid>" CACHE STRING
  "Maintainer field of the Debian package: name <email>")

set(CPACK_PACKAGE_NAME "vantu-bridge")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line bridge to the Vantu desktop application")
set(CPACK_PACKAGE_CONTACT "${VANTU_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTU_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Two small programs that connect an AI coding agent's command-line tool, and
the user's shell, to the Vantu desktop application over Unix-domain sockets
in the per-user runtime directory.
.
vantu-hook-handler is the agent CLI's hook command and status-line command:
it forwards every hook event, and a compact status event, to the
application's hook sockets and still runs the user's own status-line
command. vantu-cli asks a running application for a new session in a
directory, or starts the application.")
# dpkg-shlibdeps works out the shared-library dependencies of every
# dynamically linked program. With VANTU_STATIC (the default) both programs
# are linked statically and need no shared library at all, so the package
# depends on nothing; a dynamic build gets libc6, libstdc++6 and libgcc-s1.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR "DEB")

include(CPack)
