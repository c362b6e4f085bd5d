# Install rules: the two programs, their manual pages and their shell
# completion. Nothing named `vantu` is installed: that name
# belongs to the desktop application's own executable, which vantu-cli starts.
# The demonstration's stand-in application and the tests are not installed.
include(GNUInstallDirs)

install(TARGETS vantu-hook-handler vantu-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The installed programs carry no symbols, and no .comment section: the
# compiler version strings of every object linked in, the static C library's
# included, which nothing reads at run time. binutils' strip whichever the
# compiler: llvm-strip 14 (clang's CMAKE_STRIP) rejects statically linked
# glibc programs, whose .rela.plt links to the ordinary symbol table.
find_program(VANTU_STRIP strip REQUIRED)
install(CODE "
  foreach(program vantu-hook-handler vantu-cli)
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
    execute_process(COMMAND \"${VANTU_STRIP}\" --strip-all --remove-section=.comment \"\${path}\"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"could not strip \${path}\")
    endif()
  endforeach()
")

# Manual pages, dated from the newest release in CHANGELOG.md and showing
# the project's version, compressed as Debian installs them (-n keeps the
# output byte-identical from one build to the next).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md vantu_release_heading REGEX "^## " LIMIT_COUNT 1)
if(NOT vantu_release_heading MATCHES "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
  message(FATAL_ERROR "CHANGELOG.md: the newest release heading is not '## <version> (<YYYY-MM-DD>)'")
endif()
set(VANTU_RELEASE_DATE "${CMAKE_MATCH_2}")
find_program(VANTU_GZIP gzip REQUIRED)
set(vantu_man_pages vantu-cli.1 vantu-hook-handler.1)
set(vantu_man_outputs)
foreach(page IN LISTS vantu_man_pages)
  set(page_text ${PROJECT_BINARY_DIR}/man/${page})
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.in ${page_text} @ONLY)
  set(output ${page_text}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${VANTU_GZIP} -9 -n -c ${page_text} > ${output}
    DEPENDS ${page_text}
    COMMENT "Compressing manual page ${page}"
    VERBATIM)
  list(APPEND vantu_man_outputs ${output})
endforeach()
add_custom_target(vantu-man-pages ALL DEPENDS ${vantu_man_outputs})
install(FILES ${vantu_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads completions on demand from
# <data dir>/bash-completion/completions/<command>, looking in every entry of
# XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
foreach(program vantu-cli vantu-hook-handler)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/${program}.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ${program})
endforeach()

# fish loads vendor completions from <data dir>/fish/vendor_completions.d for
# every entry of XDG_DATA_DIRS, and from its own /usr/share one.
install(FILES ${PROJECT_SOURCE_DIR}/completions/vantu-cli.fish ${PROJECT_SOURCE_DIR}/completions/vantu-hook-handler.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# zsh looks for completion functions in its fpath. Debian's zsh has
# /usr/share/zsh/vendor-completions there for packaged software, and
# <prefix>/share/zsh/site-functions for /usr/local, so the directory is
# chosen when installing, from the prefix installed to: vendor-completions
# below /usr (the Debian package), site-functions anywhere else.
set(VANTU_ZSH_COMPLETION_DIR "" CACHE STRING
  "Where to install the zsh completion, relative to the prefix; empty chooses by prefix")
install(CODE "
  set(vantu_zsh_dir \"${VANTU_ZSH_COMPLETION_DIR}\")
  if(vantu_zsh_dir STREQUAL \"\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(vantu_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
    else()
      set(vantu_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
    endif()
  endif()
  file(INSTALL \"${PROJECT_SOURCE_DIR}/completions/_vantu-cli\" \"${PROJECT_SOURCE_DIR}/completions/_vantu-hook-handler\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${vantu_zsh_dir}\"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
