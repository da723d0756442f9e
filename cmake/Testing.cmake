# portshim_add_gtest(<name> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest program; each test case becomes a CTest test.
find_package(GTest REQUIRED)
include(GoogleTest)
function(portshim_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PORTSHIM_BIN_DIR="${PORTSHIM_BIN_DIR}" PORTSHIM_FIXTURE_DIR="${PORTSHIM_FIXTURE_DIR}"
    PORTSHIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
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
