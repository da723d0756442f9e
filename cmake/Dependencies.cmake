# Every library and program the build needs, looked for once at configure
# time. When one is missing, configure stops with one message that names the
# Debian package providing it (scripts/packages.txt lists them all, and
# scripts/setup.sh installs them).
#
# Imported targets for the rest of the tree:
#   PortShim::dw        libdw (call-site symbols; its module brings libelf)
#   nlohmann_json::nlohmann_json, CLI11::CLI11, PortShim::edit (line editing)
#   Cups::Cups          libcups, and PORTSHIM_CUPS_SERVERBIN_DIR from cups-config
# With BUILD_TESTING: GTest::gtest, GTest::gtest_main and the programs the
# tests run. The benchmarks need no library of their own.
#
# An area may call find_package() for the same package again: the packages'
# own config files and CMake's find modules define each target only once.

# portshim_require(<found> <what> <debian package>)
macro(portshim_require found what package)
  if(NOT ${found})
    message(FATAL_ERROR
      "${what} was not found. Install the Debian package ${package}:\n"
      "  apt-get install ${package}\n"
      "(or run: bash scripts/setup.sh)")
  endif()
endmacro()

find_package(Threads REQUIRED)

find_package(PkgConfig QUIET)
portshim_require(PKG_CONFIG_FOUND "pkg-config" pkg-config)

# Call-site symbols: libdw reads DWARF. Its pkg-config module requires
# libelf's, which libdw-dev brings, so libelf is linked through it.
pkg_check_modules(PORTSHIM_LIBDW QUIET IMPORTED_TARGET libdw)
portshim_require(PORTSHIM_LIBDW_FOUND "libdw (pkg-config module libdw)" libdw-dev)
if(NOT TARGET PortShim::dw)
  add_library(PortShim::dw INTERFACE IMPORTED)
  target_link_libraries(PortShim::dw INTERFACE PkgConfig::PORTSHIM_LIBDW)
endif()

find_package(nlohmann_json 3 CONFIG QUIET)
portshim_require(nlohmann_json_FOUND "nlohmann-json (CMake package nlohmann_json)" nlohmann-json3-dev)

find_package(CLI11 CONFIG QUIET)
portshim_require(CLI11_FOUND "CLI11 (CMake package CLI11)" libcli11-dev)

pkg_check_modules(PORTSHIM_LIBEDIT QUIET IMPORTED_TARGET libedit)
portshim_require(PORTSHIM_LIBEDIT_FOUND "libedit (pkg-config module libedit)" libedit-dev)
if(NOT TARGET PortShim::edit)
  add_library(PortShim::edit INTERFACE IMPORTED)
  target_link_libraries(PortShim::edit INTERFACE PkgConfig::PORTSHIM_LIBEDIT)
endif()

find_package(Cups QUIET)
portshim_require(CUPS_FOUND "libcups (cups/cups.h and libcups.so)" libcups2-dev)
find_program(PORTSHIM_CUPS_CONFIG cups-config)
portshim_require(PORTSHIM_CUPS_CONFIG "cups-config" libcups2-dev)
execute_process(COMMAND ${PORTSHIM_CUPS_CONFIG} --serverbin
  OUTPUT_VARIABLE PORTSHIM_CUPS_SERVERBIN_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

if(BUILD_TESTING)
  find_package(GTest QUIET)
  portshim_require(GTest_FOUND "GoogleTest (CMake package GTest)" libgtest-dev)
  # Programs the tests run: symbol answers are compared with addr2line and
  # nm, a split debug file is made with strip and objcopy, and the CUPS
  # tests start a private cupsd and queue jobs with the CUPS clients.
  foreach(tool addr2line nm strip objcopy)
    find_program(PORTSHIM_TOOL_${tool} ${tool})
    portshim_require(PORTSHIM_TOOL_${tool} "${tool}" binutils)
  endforeach()
  find_program(PORTSHIM_TOOL_eu-readelf eu-readelf)
  portshim_require(PORTSHIM_TOOL_eu-readelf "eu-readelf" elfutils)
  find_program(PORTSHIM_TOOL_cupsd cupsd PATHS /usr/sbin /sbin)
  portshim_require(PORTSHIM_TOOL_cupsd "cupsd" cups-daemon)
  foreach(tool lp lpstat lpadmin lpinfo)
    find_program(PORTSHIM_TOOL_${tool} ${tool} PATHS /usr/sbin /sbin)
    portshim_require(PORTSHIM_TOOL_${tool} "${tool}" cups-client)
  endforeach()
  # The package tests build the Debian package (dpkg-shlibdeps computes its
  # dependencies) and check the unit with systemd-analyze.
  find_program(PORTSHIM_TOOL_dpkg-shlibdeps dpkg-shlibdeps)
  portshim_require(PORTSHIM_TOOL_dpkg-shlibdeps "dpkg-shlibdeps" dpkg-dev)
  find_program(PORTSHIM_TOOL_systemd-analyze systemd-analyze)
  portshim_require(PORTSHIM_TOOL_systemd-analyze "systemd-analyze" systemd)
endif()
