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

# The package's documentation directory: the licence in Debian's
# machine-readable copyright format, the changelog made from CHANGELOG.md,
# and the README.
# Installed by every install, not only the package's.
set(vantu_doc_dir ${PROJECT_BINARY_DIR}/doc)

# copyright, from LICENSE, so the licence text is kept in one place. Its
# short name in this format is Expat ("MIT" names several licences there).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE vantu_licence)
if(NOT vantu_licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([0-9][0-9-]*) ([^\n]+)\n\n(Permission is hereby granted, free of charge,.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE is not the MIT licence with one 'Copyright (c) <years> <holder>' line; "
    "update the copyright file's License field in cmake/Package.cmake to match")
endif()
set(vantu_copyright_years "${CMAKE_MATCH_1}")
set(vantu_copyright_holder "${CMAKE_MATCH_2}")
# Continuation lines of a field start with a space; an empty one is " .".
string(REPLACE "\n" "\n " vantu_licence_text "${CMAKE_MATCH_3}")
string(REPLACE "\n \n" "\n .\n" vantu_licence_text "${vantu_licence_text}")
file(WRITE ${vantu_doc_dir}/copyright "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}
Upstream-Contact: ${VANTU_PACKAGE_MAINTAINER}

Files: *
Copyright: ${vantu_copyright_years} ${vantu_copyright_holder}
License: Expat
Comment: The MIT licence, as in the file LICENSE of the source tree.

License: Expat
 ${vantu_licence_text}
")

# changelog.gz: Debian's changelog format, compressed as Debian installs it
# (-n keeps it byte-identical from one build to the next).
add_custom_command(OUTPUT ${vantu_doc_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${vantu_doc_dir}/changelog
    -DPACKAGE=${CPACK_PACKAGE_NAME} -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${VANTU_PACKAGE_MAINTAINER}
    -P ${PROJECT_SOURCE_DIR}/cmake/debian-changelog.cmake
  COMMAND ${VANTU_GZIP} -9 -n -f ${vantu_doc_dir}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian-changelog.cmake
  COMMENT "Writing the Debian changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(vantu-changelog ALL DEPENDS ${vantu_doc_dir}/changelog.gz)
install(FILES ${vantu_doc_dir}/copyright ${vantu_doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What the programs are for, how to set them up and what to do when events
# do not arrive.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Static linking (VANTU_STATIC) is deliberate; the override says why. Only
# the package, installed below /usr, is ever checked by lintian, so other
# installs do without it, and so does a dynamically linked build.
if(VANTU_STATIC)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(INSTALL \"${PROJECT_SOURCE_DIR}/cmake/vantu-bridge.lintian-overrides\"
        DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
        RENAME ${CPACK_PACKAGE_NAME}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  ")
endif()

include(CPack)
