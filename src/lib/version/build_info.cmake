# Writes the build information header (run at every build; the file is only rewritten when its
# content changes, so an unchanged tree rebuilds nothing).
# Inputs: SOURCE_DIR, OUTPUT, VARIANT.

set(hash "")
set(tag "")
find_package(Git QUIET)
if(GIT_FOUND)
	execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
		OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
	if(NOT rc EQUAL 0)
		set(hash "")
	endif()
	execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --tags --abbrev=7
		OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
	if(NOT rc EQUAL 0)
		set(tag "")
	endif()
endif()

if(NOT hash MATCHES "^[0-9a-f]+$")
	set(hash "0000000000000000000000000000000000000000")
endif()

# Until the first release is tagged, builds count as development builds of 0.1.0.
if(tag STREQUAL "")
	set(tag "v0.1.0-dev")
endif()

set(content "// Generated at build time by src/lib/version/build_info.cmake.
#pragma once

#define VYR_BUILD_FIRMWARE_TAG \"${tag}\"
#define VYR_BUILD_FIRMWARE_HASH \"${hash}\"
// The host stand-in for the operating system and the MAVLink library are part of this
// repository, so they carry its tag and commit.
#define VYR_BUILD_OS_TAG \"${tag}\"
#define VYR_BUILD_OS_HASH \"${hash}\"
#define VYR_BUILD_MAVLINK_HASH \"${hash}\"
#define VYR_BUILD_URI \"localhost\"
#define VYR_BUILD_VARIANT \"${VARIANT}\"
")

set(old "")
if(EXISTS ${OUTPUT})
	file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
	file(WRITE ${OUTPUT} "${content}")
endif()
