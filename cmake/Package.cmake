# The Debian package: `cmake --build build --target package` writes
# build/portshim_<version>_<arch>.deb through CPack's DEB generator. It
# holds the install layout of cmake/Install.cmake with the prefix /usr (the
# backend in /usr/lib/cups/backend, the unit, sysusers.d and tmpfiles.d
# files, the configuration in /etc/portshim), and the maintainer scripts of
# packaging/: the account and directories at configure, the unit enabled
# and started where systemd runs, the service stopped at removal, its state
# removed at purge. Its dependencies are computed by dpkg-shlibdeps (the
# Debian package dpkg-dev).
#
# The installed programs keep their debug information: the tracker names
# the call sites of its reports from the shim's own DWARF.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME portshim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The PortShim developers")
set(CPACK_PACKAGE_CONTACT "The PortShim developers <portshim@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "port-monitor shim with an allocation tracker, its spooler service and CUPS backend")
set(CPACK_PACKAGE_DESCRIPTION
  "A port monitor for a print spooler that loads the real monitor, forwards
every port call to it and replaces it while the spooler keeps its handles,
with an allocation tracker linked in that writes leak reports. The spooler
service (spooler_host serve, the unit portshim.service) keeps the shim
loaded, and the CUPS backend portshim hands each job of a queue to it.
Headers, a CMake package and a pkg-config file are included for authors of
monitors.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# The tree as installed with the prefix /usr, files given absolute
# destinations (/etc) staged below the same root.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside what dpkg-shlibdeps computes: the unit's ExecReload runs /bin/kill.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
# The shlibs entry lets a package of an outside monitor depend on this one:
# any version at least as new, as the platform library's SONAME changes
# only with an incompatible layer.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-daemon, cups-client")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cups")

# Maintainer scripts and the list of configuration files, which dpkg keeps
# across upgrades and removes at purge; modes as Debian wants them.
set(PORTSHIM_PACKAGE_CONTROL_DIR ${CMAKE_BINARY_DIR}/generated/debian)
file(MAKE_DIRECTORY ${PORTSHIM_PACKAGE_CONTROL_DIR})
file(CONFIGURE OUTPUT ${PORTSHIM_PACKAGE_CONTROL_DIR}/conffiles CONTENT
"/etc/portshim/portshim.conf
/etc/init.d/portshim
")
# The shared library in /usr/lib: the loader's cache is brought up to date
# after the install and the removal, as for every Debian library.
file(CONFIGURE OUTPUT ${PORTSHIM_PACKAGE_CONTROL_DIR}/triggers CONTENT
"activate-noawait ldconfig
")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm
  ${PORTSHIM_PACKAGE_CONTROL_DIR}/conffiles
  ${PORTSHIM_PACKAGE_CONTROL_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# dpkg-shlibdeps is looked for when the package is made, with the one
# message configure gives for a missing dependency.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageCheck.cmake)

include(CPack)
