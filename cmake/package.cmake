# The Debian package: the same install as `cmake --install`, staged under /usr by CPack.
# scripts/package.sh configures a /usr build and runs cpack.
set(NET_PACKAGE_MAINTAINER "Network layer team <netlayer@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME netlayer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NET_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "network layer of the game machines, with the daylogd report collector")
set(CPACK_PACKAGE_DESCRIPTION
    "The library (static archives, headers, CMake package and pkg-config file) packs and unpacks \
the machines' messages and moves them over TCP and UDP. daylogd collects the machines' \
level-tagged reports on UDP port 32730, writes one log line per report and runs the daily \
maintenance script; it comes with a systemd unit, a logrotate snippet and man pages. \
daylog-send sends reports from the command line; netbench is the client test program.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NET_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # libc6, libstdc++6, libgcc-s1 with their versions
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS rsyslog)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Maintainer scripts, and the files under /etc that dpkg must keep when the operator edits them.
set(NET_DEB_CONTROL_DIR ${PROJECT_BINARY_DIR}/deb-control)
file(WRITE ${NET_DEB_CONTROL_DIR}/conffiles "/etc/default/daylogd\n/etc/logrotate.d/daylogd\n")
foreach(script postinst prerm postrm)
  file(COPY ${NET_PACKAGING_DIR}/deb/${script} DESTINATION ${NET_DEB_CONTROL_DIR}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${NET_DEB_CONTROL_DIR}/conffiles ${NET_DEB_CONTROL_DIR}/postinst
    ${NET_DEB_CONTROL_DIR}/prerm ${NET_DEB_CONTROL_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
