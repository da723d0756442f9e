# Every library and program the build needs, looked for once at configure
# time. When one is missing, configure stops with one message that names the
# Debian package providing it (scripts/packages.txt lists them all, and
# scripts/setup.sh installs them).
#
# Imported targets for the rest of the tree:
#   PortShim::dw        libdw and libelf (call-site symbols)
#   nlohmann_json::nlohmann_json, CLI11::CLI11, PortShim::edit (line editing)
#   Cups::Cups          libcups, and PORTSHIM_CUPS_SERVERBIN_DIR from cups-config
# With PORTSHIM_TESTS: GTest::gtest, GTest::gtest_main, GTest::gmock and the
# programs the tests run; with PORTSHIM_BENCH: benchmark::benchmark.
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

# Call-site symbols: libdw reads DWARF, libelf the ELF files below it
# (looked for first, since libdw's module requires it).
pkg_check_modules(PORTSHIM_LIBELF QUIET IMPORTED_TARGET libelf)
portshim_require(PORTSHIM_LIBELF_FOUND "libelf (pkg-config module libelf)" libelf-dev)
pkg_check_modules(PORTSHIM_LIBDW QUIET IMPORTED_TARGET libdw)
portshim_require(PORTSHIM_LIBDW_FOUND "libdw (pkg-config module libdw)" libdw-dev)
if(NOT TARGET PortShim::dw)
  add_library(PortShim::dw INTERFACE IMPORTED)
  target_link_libraries(PortShim::dw INTERFACE PkgConfig::PORTSHIM_LIBDW PkgConfig::PORTSHIM_LIBELF)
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

if(PORTSHIM_TESTS)
  find_package(GTest QUIET)
  portshim_require(GTest_FOUND "GoogleTest (CMake package GTest)" libgtest-dev)
  if(NOT TARGET GTest::gmock)
    portshim_require(FALSE "GoogleMock (target GTest::gmock)" libgmock-dev)
  endif()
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
endif()

if(PORTSHIM_BENCH)
  find_package(benchmark CONFIG QUIET)
  portshim_require(benchmark_FOUND "Google Benchmark (CMake package benchmark)" libbenchmark-dev)
endif()
