# Read by cpack before it makes the package (CPACK_PROJECT_CONFIG_FILE):
# the package's dependencies are computed by dpkg-shlibdeps, so without it
# the package is refused with the message configure gives for a missing
# dependency.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(_portshim_shlibdeps dpkg-shlibdeps)
  if(NOT _portshim_shlibdeps)
    message(FATAL_ERROR
      "dpkg-shlibdeps was not found. Install the Debian package dpkg-dev:\n"
      "  apt-get install dpkg-dev\n"
      "(or run: bash scripts/setup.sh package)")
  endif()
endif()

# The modules (the shim, the monitors) have no SONAME on purpose; CPack's
# developer warning for each, as it leaves them out of the shlibs file,
# says nothing the package's maker can act on.
set(CMAKE_SUPPRESS_DEVELOPER_WARNINGS ON)
