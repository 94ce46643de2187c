# What `cmake --install` puts where (GNUInstallDirs), and the Debian package built from the same
# install by CPack. Headers keep the paths consumers include (<network/system/net_message.h>),
# under include/netlayer/ so that no bare "network" directory lands in the system include path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installing (and so CPack) takes the tree as built: the build comes first in every script, and
# a package made by the test suite does not walk the whole tree of test targets again.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Who answers for the project: the Debian packages' maintainer, and the upstream contact of
# their copyright file (set before that file is made from its template).
set(NET_PACKAGE_MAINTAINER "Network layer team <netlayer@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

set(NET_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/netlayer)
set(NET_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/netlayer)
set(NET_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Two packages, as Debian splits them: the daemon and tools (component `programs`), and what a
# programmer builds against (component `library`). Each has its own documentation directory.
set(NET_PROGRAMS_PACKAGE netlayer)
set(NET_LIBRARY_PACKAGE libnetlayer-dev)
set(NET_PROGRAMS_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NET_PROGRAMS_PACKAGE})
set(NET_LIBRARY_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NET_LIBRARY_PACKAGE})

# systemd looks for vendor units and tmpfiles entries under /usr/lib as well as /lib.
set(NET_INSTALL_SYSTEMD_UNITDIR lib/systemd/system)
set(NET_INSTALL_TMPFILESDIR lib/tmpfiles.d)

# The library: three static archives, their headers and an exported CMake package.
install(TARGETS net_system net_client net_server
        EXPORT netlayer-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        INCLUDES DESTINATION ${NET_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/network/
        DESTINATION ${NET_INSTALL_INCLUDEDIR}/network
        COMPONENT library
        FILES_MATCHING PATTERN "*.h")
# Headers kept under their old names for programs written against earlier releases.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/compat/network/
        DESTINATION ${NET_INSTALL_INCLUDEDIR}/network
        COMPONENT library
        FILES_MATCHING PATTERN "*.h")
install(EXPORT netlayer-targets
        NAMESPACE netlayer::
        DESTINATION ${NET_INSTALL_CMAKEDIR}
        COMPONENT library)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/netlayer-config.cmake.in
                              ${PROJECT_BINARY_DIR}/netlayer-config.cmake
                              INSTALL_DESTINATION ${NET_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/netlayer-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/netlayer-config.cmake
              ${PROJECT_BINARY_DIR}/netlayer-config-version.cmake
        DESTINATION ${NET_INSTALL_CMAKEDIR}
        COMPONENT library)

# pkg-config: written at install time, so that the prefix in it is the one really installed to
# (cmake --install --prefix, or the package's /usr).
set(NET_PC_TEMPLATE ${PROJECT_SOURCE_DIR}/cmake/netlayer.pc.in)
set(NET_PC_STAGED ${PROJECT_BINARY_DIR}/pkgconfig/netlayer.pc)
set(NET_PC_TLS_LIBS "")
if(NET_WITH_TLS)
  set(NET_PC_TLS_LIBS "-lssl -lcrypto")
endif()
install(CODE "
  set(NET_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(NET_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(NET_PC_INCLUDEDIR \"${NET_INSTALL_INCLUDEDIR}\")
  set(NET_PC_VERSION \"${PROJECT_VERSION}\")
  set(NET_PC_TLS_LIBS \"${NET_PC_TLS_LIBS}\")
  configure_file(\"${NET_PC_TEMPLATE}\" \"${NET_PC_STAGED}\" @ONLY)
  file(INSTALL \"${NET_PC_STAGED}\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
" COMPONENT library)

# Example programs, one per client, built by the install tests against the package.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${NET_LIBRARY_DOCDIR}/examples
        COMPONENT library)

# The programs.
install(TARGETS netbench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
if(TARGET daylog-send)
  install(TARGETS daylog-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endif()
if(TARGET daylogd)
  install(TARGETS daylogd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT programs)
endif()
if(TARGET daylog-ship)
  install(TARGETS daylog-ship RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endif()
# daylogd's pre-start step (its unit's ExecStartPre): a log that holds lines is kept as a piece.
install(PROGRAMS ${NET_PACKAGING_DIR}/daylogd-keep-log
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/netlayer COMPONENT programs)
# Man pages and changelogs are installed compressed, as Debian keeps them (-n: no name or
# time stamp in the archive, so that the same page gives the same bytes).
set(NET_COMPRESSED_DIR ${PROJECT_BINARY_DIR}/compressed)
function(net_gzip source output)
  add_custom_command(OUTPUT ${NET_COMPRESSED_DIR}/${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${NET_COMPRESSED_DIR}
                     COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" ${source} ${NET_COMPRESSED_DIR}/${output}
                     DEPENDS ${source} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY NET_COMPRESSED_FILES ${NET_COMPRESSED_DIR}/${output})
endfunction()
net_gzip(${PROJECT_SOURCE_DIR}/man/daylog-send.1 daylog-send.1.gz)
net_gzip(${PROJECT_SOURCE_DIR}/man/netbench.1 netbench.1.gz)
net_gzip(${PROJECT_SOURCE_DIR}/man/daylogd.8 daylogd.8.gz)
net_gzip(${PROJECT_SOURCE_DIR}/man/daylog-ship.8 daylog-ship.8.gz)
net_gzip(${NET_PACKAGING_DIR}/deb/changelog changelog.gz)
get_property(net_compressed_files GLOBAL PROPERTY NET_COMPRESSED_FILES)
add_custom_target(net_compressed_files ALL DEPENDS ${net_compressed_files})

install(FILES ${NET_COMPRESSED_DIR}/daylog-send.1.gz ${NET_COMPRESSED_DIR}/netbench.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES ${NET_COMPRESSED_DIR}/daylogd.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT programs)
if(TARGET daylog-ship)
  install(FILES ${NET_COMPRESSED_DIR}/daylog-ship.8.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT programs)
endif()

# Licence and history, in each package's documentation directory (Debian's copyright format,
# the licence text taken from LICENSE).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE net_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" net_copyright_line "${net_license}")
set(NET_COPYRIGHT ${CMAKE_MATCH_1})
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" net_license "${net_license}")
string(REGEX REPLACE "\n+$" "" net_license "${net_license}")
string(REGEX REPLACE "\n\n" "\n.\n" net_license "${net_license}")
string(REPLACE "\n" "\n " NET_LICENSE_TEXT " ${net_license}")
configure_file(${NET_PACKAGING_DIR}/deb/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
foreach(component programs library)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${NET_COMPRESSED_DIR}/changelog.gz
          DESTINATION ${NET_${upper}_DOCDIR} COMPONENT ${component})
endforeach()

# daylogd as a service: unit, run directory at boot, rotation, the operator's settings.
install(FILES ${NET_PACKAGING_DIR}/daylogd.service
        DESTINATION ${NET_INSTALL_SYSTEMD_UNITDIR} COMPONENT programs)
install(FILES ${NET_PACKAGING_DIR}/daylogd.tmpfiles
        DESTINATION ${NET_INSTALL_TMPFILESDIR} RENAME daylogd.conf COMPONENT programs)
# Many sites: Prometheus alerting rules on every site's counters, an example the operator
# copies (README: "Many sites").
install(FILES ${NET_PACKAGING_DIR}/fleet/daylogd-alerts.yml
        DESTINATION ${NET_PROGRAMS_DOCDIR}/examples/fleet COMPONENT programs)
# The central store (README: "Many sites, one central store"): its schema, settings and
# pg_hba lines, and the operators' query that writes a day's log out; daylog-ship's unit.
if(TARGET daylog-ship)
  install(FILES ${NET_PACKAGING_DIR}/fleet/daylog-store.sql ${NET_PACKAGING_DIR}/fleet/daylog-store.conf
                ${NET_PACKAGING_DIR}/fleet/daylog-pg_hba.conf ${NET_PACKAGING_DIR}/fleet/daylog-day-log.sql
          DESTINATION ${NET_PROGRAMS_DOCDIR}/examples/fleet COMPONENT programs)
  install(FILES ${NET_PACKAGING_DIR}/daylog-ship.service
          DESTINATION ${NET_INSTALL_SYSTEMD_UNITDIR} COMPONENT programs)
endif()
# The unit's drop-in that runs daylogd as its own user in a sandbox: an example the operator
# installs with one copy.
install(FILES ${NET_PACKAGING_DIR}/daylogd-hardened.conf
        DESTINATION ${NET_PROGRAMS_DOCDIR}/examples COMPONENT programs)

# Files of the system's configuration go to /etc when the install is to /usr (the package) and
# under the prefix otherwise, so that a trial install into a private prefix touches nothing
# else. Decided at install time: `cmake --install --prefix` and CPack may change the prefix.
# The settings of each program that is built go to default/ there.
set(net_settings_files
    "file(INSTALL \"${NET_PACKAGING_DIR}/daylogd.default\" DESTINATION \"\${net_sysconfdir}/default\" RENAME daylogd)")
if(TARGET daylog-ship)
  string(APPEND net_settings_files
         "\nfile(INSTALL \"${NET_PACKAGING_DIR}/daylog-ship.default\" DESTINATION \"\${net_sysconfdir}/default\" RENAME daylog-ship)")
endif()
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(net_sysconfdir /etc)
  else()
    set(net_sysconfdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
  endif()
  file(INSTALL \"${NET_PACKAGING_DIR}/daylogd.logrotate\"
       DESTINATION \"\${net_sysconfdir}/logrotate.d\" RENAME daylogd)
  ${net_settings_files}
" COMPONENT programs)

include(${PROJECT_SOURCE_DIR}/cmake/package.cmake)
