# What `cmake --install` puts in place and how CPack wraps it as a Debian
# package: the three programs, varlock's helper varlock-unseal, one manual
# page for each program, the changelog and the copyright file, and the
# maintainer scripts that set up the helper's group.
#
# The package installs under /usr. tavo-pendrel then finds the host
# installation two levels above /usr/bin/tavo-pendrel, that is /usr, which
# holds no scripts/linux-release; hosts set BREVIT, as its manual page says.

include(GNUInstallDirs)

install(TARGETS tavo-session tavo-pendrel varlock
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# varlock runs the helper from the path built into it, VARLOCK_UNSEAL_HELPER,
# whose default /usr/lib/tavo/varlock-unseal is this place under the
# package's prefix /usr. Another prefix needs that setting to match.
install(TARGETS varlock-unseal RUNTIME DESTINATION lib/tavo)

# Manual pages are installed compressed with gzip -9n, as Debian ships them;
# -n leaves the name and time stamp out, so the same page gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(man_page_sources
  ${PROJECT_SOURCE_DIR}/tavo-session/tavo-session.1
  ${PROJECT_SOURCE_DIR}/tavo-pendrel/tavo-pendrel.1
  ${PROJECT_SOURCE_DIR}/varlock/cmd/varlock/varlock.1
)
set(compressed_man_pages "")
foreach(source IN LISTS man_page_sources)
  get_filename_component(page ${source} NAME)
  set(copy ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${GZIP_PROGRAM} -9nf ${copy}
    DEPENDS ${source}
    COMMENT "Compressing manual page ${page}"
    VERBATIM)
  list(APPEND compressed_man_pages ${copy}.gz)
endforeach()
add_custom_target(man-pages ALL DEPENDS ${compressed_man_pages})
install(FILES ${compressed_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's changelog (compressed like the pages) and copyright, where
# Debian looks for them: share/doc/tavo.
set(debian_dir ${PROJECT_SOURCE_DIR}/cmake/debian)
set(compressed_changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${compressed_changelog}
  COMMAND ${CMAKE_COMMAND} -E copy ${debian_dir}/changelog ${PROJECT_BINARY_DIR}/doc/changelog
  COMMAND ${GZIP_PROGRAM} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${debian_dir}/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(package-docs ALL DEPENDS ${compressed_changelog})
install(FILES ${compressed_changelog} ${debian_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tavo maintainers")
set(CPACK_PACKAGE_CONTACT "tavo maintainers <maintainers@users.noreply.c-seed-ced05953.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "session supervisor, render driver and secrets launcher for Brevit hosts")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# CPack puts the summary first; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Three programs that the Brevit server starts on its hosts to run user content.

tavo-session supervises one content process: it stamps its output, reports
its PID on descriptor 3, answers /ping and /metrics over HTTP, samples its
CPU and memory use and stops it after an idle timeout.

tavo-pendrel performs one render of a document or project with pendrel,
with the right R and Python, and hands the results on.

varlock decrypts sealed environment variables with the launcher key and
runs a program with them. Only its helper, /usr/lib/tavo/varlock-unseal,
can read the key.")
# The maintainer scripts make varlock-unseal set-group-ID varlock and
# /etc/varlock readable by that group only (see cmake/debian/postinst); they
# need groupadd.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian_dir}/postinst ${debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies are read from the binaries by dpkg-shlibdeps, so they name
# exactly the libraries the build linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# tavo_0.1.0_amd64.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
