# The package test's fixture: the build's package made by cpack into
# OUTPUT_DIR, so that the tests read a package of this very build while the
# build tree's own package file (`--target package`) is left alone. cpack
# first runs the build's preinstall step, as `--target package` does; on a
# tree that is built, as it is when its tests run, that builds nothing.
#   cmake -DBUILD_DIR=... -DOUTPUT_DIR=... -DDEB=<expected file> -P build_package.cmake
file(REMOVE_RECURSE ${OUTPUT_DIR})
execute_process(COMMAND cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${OUTPUT_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${output}")
endif()
if(NOT EXISTS ${DEB})
  file(GLOB made ${OUTPUT_DIR}/*.deb)
  message(FATAL_ERROR "cpack made no ${DEB} (made: ${made})\n${output}")
endif()
message(STATUS "made ${DEB}")
