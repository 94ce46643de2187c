# The Debian packages: the same install as `cmake --install`, staged under /usr by CPack, one
# package per install component. scripts/package.sh configures a /usr build and runs cpack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME netlayer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NET_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NET_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs library)

# netlayer: the collecting machine's daemon and the tools. The description's lines stay within
# 80 columns, as Debian's tools expect.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${NET_PROGRAMS_PACKAGE})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)  # libc6, libstdc++6, libgcc-s1 with their versions
# deb-systemd-helper and deb-systemd-invoke, and adduser, which the maintainer scripts call.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), adduser")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS prometheus-node-exporter)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "report collector daylogd and tools of the game machines' network
daylogd collects the game machines' level-tagged reports on UDP port 32730,
writes one log line per report and runs the daily maintenance script. It
comes with a systemd unit, a hardened drop-in for it that runs daylogd as
its own system user, a tmpfiles.d entry, a logrotate snippet and man pages.
.
daylog-ship carries a site's log into a central PostgreSQL store, every line
exactly once. daylog-send sends reports from the command line; netbench is
the client test program that checks each kind of peer.")

# libnetlayer-dev: what a program of the game machines builds against.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${NET_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libdevel)
# The clients' HTTPS: a program linking net_client links OpenSSL too.
if(NET_WITH_TLS)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libssl-dev (>= 3.0)")
endif()
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "network layer of the game machines (static libraries and headers)
The library packs and unpacks the machines' messages (format-string codec,
big-endian fields behind a common 8-byte header) and moves them over TCP
(length-prefixed frames) and UDP (frames checked by CRC-16). It holds the
connection threads and the protocol clients (master server, file transfer,
web documents, byte commands), the LAN services (IP search, enumeration
query) and the report server.
.
This package holds the static archives net_system, net_client and
net_server, their headers, a CMake package (find_package(netlayer)), a
pkg-config file and example programs.")

# Maintainer scripts, and the files under /etc that dpkg must keep when the operator edits them.
set(NET_DEB_CONTROL_DIR ${PROJECT_BINARY_DIR}/deb-control)
if(TARGET daylog-ship)
  file(WRITE ${NET_DEB_CONTROL_DIR}/conffiles
       "/etc/default/daylog-ship\n/etc/default/daylogd\n/etc/logrotate.d/daylogd\n")
else()
  file(WRITE ${NET_DEB_CONTROL_DIR}/conffiles "/etc/default/daylogd\n/etc/logrotate.d/daylogd\n")
endif()
foreach(script postinst prerm postrm)
  file(COPY ${NET_PACKAGING_DIR}/deb/${script} DESTINATION ${NET_DEB_CONTROL_DIR}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA
    ${NET_DEB_CONTROL_DIR}/conffiles ${NET_DEB_CONTROL_DIR}/postinst
    ${NET_DEB_CONTROL_DIR}/prerm ${NET_DEB_CONTROL_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
