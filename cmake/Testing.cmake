# portshim_add_gtest(<name> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest program; each test case becomes a CTest test, labelled with
# its area (the directory below tests/), so `ctest -L shim` runs
# one area. GoogleTest itself was looked for in cmake/Dependencies.cmake.
include(GoogleTest)

# The area of the current source directory: its first directory below
# tests/, e.g. "shim" for tests/shim/fuzz.
function(portshim_area_of dir out)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dir})
  string(REPLACE "/" ";" parts "${relative}")
  list(LENGTH parts count)
  if(count GREATER 1)
    list(GET parts 1 area)
  else()
    list(GET parts 0 area)
  endif()
  set(${out} ${area} PARENT_SCOPE)
endfunction()

# Labels every test below tests/ with its area: the directory
# property LABELS covers each test of an area directory and of the
# directories below it, discovered GoogleTest cases included.
function(portshim_label_tests_in dir)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    portshim_area_of(${child} area)
    set_property(DIRECTORY ${child} PROPERTY LABELS ${area})
  endforeach()
endfunction()

macro(portshim_label_tests)
  portshim_label_tests_in(${PROJECT_SOURCE_DIR}/tests)
endmacro()


function(portshim_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PORTSHIM_BIN_DIR="${PORTSHIM_BIN_DIR}" PORTSHIM_FIXTURE_DIR="${PORTSHIM_FIXTURE_DIR}"
    PORTSHIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A test's own TIMEOUT wins over the test preset's; sanitizer builds get
  # the 600 s their presets give, as the plain build its 300 s.
  if(PORTSHIM_SANITIZER STREQUAL "")
    set(case_timeout 300)
  else()
    set(case_timeout 600)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${case_timeout})
endfunction()

# A fixture module: a real shared library in fixtures/.
function(portshim_add_fixture_module name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE platform ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fno-gnu-unique)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PORTSHIM_FIXTURE_DIR}
    PREFIX "" SUFFIX ".so")
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME} SUFFIX "")
  endif()
endfunction()
