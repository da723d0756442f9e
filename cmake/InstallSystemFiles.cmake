# Install-time part of cmake/Install.cmake: the files that name the prefix
# they are installed into. CPack installs the package's tree with the
# prefix /usr into a staging directory (DESTDIR), while the build was
# configured with another prefix, so these are written here, when the
# prefix is known:
#
#   P/lib/systemd/system/portshim.service   ExecStart names P/bin/spooler_host
#   E/init.d/portshim                       the init script, with the same program
#   E/portshim/portshim.conf                the configuration, every key at its default
#
# E is /etc for the prefix /usr (where the service looks for its
# configuration) and P/etc for any other prefix, as GNUInstallDirs places
# the system configuration directory. file(INSTALL) adds DESTDIR and lists
# each file in the install manifest.
#
# Set by cmake/Install.cmake: PORTSHIM_PACKAGING_DIR, PORTSHIM_STAGING_DIR,
# PORTSHIM_INSTALL_BINDIR.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_portshim_etc /etc)
else()
  set(_portshim_etc ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(PORTSHIM_INSTALL_FULL_BINDIR ${CMAKE_INSTALL_PREFIX}/${PORTSHIM_INSTALL_BINDIR})

# Each install writes its own copies (installs of one build may run at
# once, into different prefixes), removed when they are installed.
string(RANDOM LENGTH 16 _portshim_tag)
string(SHA1 _portshim_tag "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}${_portshim_tag}")
set(_portshim_staged ${PORTSHIM_STAGING_DIR}/${_portshim_tag})
file(MAKE_DIRECTORY ${_portshim_staged})
configure_file(${PORTSHIM_PACKAGING_DIR}/portshim.service.in ${_portshim_staged}/portshim.service @ONLY)
configure_file(${PORTSHIM_PACKAGING_DIR}/portshim.init.in ${_portshim_staged}/portshim @ONLY)

file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES ${_portshim_staged}/portshim.service)
file(INSTALL DESTINATION ${_portshim_etc}/init.d TYPE PROGRAM
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  FILES ${_portshim_staged}/portshim)
file(INSTALL DESTINATION ${_portshim_etc}/portshim TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES ${PORTSHIM_PACKAGING_DIR}/portshim.conf)
file(REMOVE_RECURSE ${_portshim_staged})
