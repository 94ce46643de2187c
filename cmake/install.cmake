# What `cmake --install` puts where (GNUInstallDirs), and the Debian package built from the same
# install by CPack. Headers keep the paths consumers include (<network/system/net_message.h>),
# under include/netlayer/ so that no bare "network" directory lands in the system include path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installing (and so CPack) takes the tree as built: the build comes first in every script, and
# a package made by the test suite does not walk the whole tree of test targets again.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(NET_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/netlayer)
set(NET_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/netlayer)
set(NET_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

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

# The programs.
install(TARGETS netbench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
if(TARGET daylog-send)
  install(TARGETS daylog-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endif()
if(TARGET daylogd)
  install(TARGETS daylogd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT programs)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/man/daylog-send.1 ${PROJECT_SOURCE_DIR}/man/netbench.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/man/daylogd.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT programs)

# daylogd as a service: unit, run directory at boot, rotation, the operator's settings.
install(FILES ${NET_PACKAGING_DIR}/daylogd.service
        DESTINATION ${NET_INSTALL_SYSTEMD_UNITDIR} COMPONENT programs)
install(FILES ${NET_PACKAGING_DIR}/daylogd.tmpfiles
        DESTINATION ${NET_INSTALL_TMPFILESDIR} RENAME daylogd.conf COMPONENT programs)
# Forwarding the reports into a central store with rsyslog: an example the operator copies.
install(FILES ${NET_PACKAGING_DIR}/rsyslog-daylogd.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT programs)

# Files of the system's configuration go to /etc when the install is to /usr (the package) and
# under the prefix otherwise, so that a trial install into a private prefix touches nothing
# else. Decided at install time: `cmake --install --prefix` and CPack may change the prefix.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(net_sysconfdir /etc)
  else()
    set(net_sysconfdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
  endif()
  file(INSTALL \"${NET_PACKAGING_DIR}/daylogd.logrotate\"
       DESTINATION \"\${net_sysconfdir}/logrotate.d\" RENAME daylogd)
  file(INSTALL \"${NET_PACKAGING_DIR}/daylogd.default\"
       DESTINATION \"\${net_sysconfdir}/default\" RENAME daylogd)
" COMPONENT programs)

include(${PROJECT_SOURCE_DIR}/cmake/package.cmake)
