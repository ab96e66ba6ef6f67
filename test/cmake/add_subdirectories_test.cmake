# vyr_add_subdirectories (cmake/vyr.cmake) on a small project: a listed folder that exists is added,
# a listed folder without a CMakeLists.txt stops the configure step with its name.
#   cmake -DVYR_SOURCE_DIR=<source> -DWORK_DIR=<empty folder> -DGENERATOR=<generator> -P <this file>
set(fixture ${CMAKE_CURRENT_LIST_DIR}/add_subdirectories)

# configure(<name> <listed folders>): configures the project in WORK_DIR/<name>; sets status and
# output in the caller.
function(configure name listed)
	file(REMOVE_RECURSE ${WORK_DIR}/${name})
	execute_process(
		COMMAND ${CMAKE_COMMAND} -S ${fixture} -B ${WORK_DIR}/${name} -G ${GENERATOR}
			-DVYR_SOURCE_DIR=${VYR_SOURCE_DIR} "-DLISTED=${listed}"
		RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
	set(status ${result} PARENT_SCOPE)
	set(output "${out}${err}" PARENT_SCOPE)
endfunction()

configure(present "present")
if(NOT status EQUAL 0 OR NOT output MATCHES "added: present")
	message(FATAL_ERROR "a listed folder that exists was not added (status ${status}):\n${output}")
endif()

configure(missing "present;renamed")
if(status EQUAL 0)
	message(FATAL_ERROR "a listed folder without a CMakeLists.txt did not stop the configure step:\n${output}")
endif()
# CMake wraps the message's lines.
string(REGEX REPLACE "[ \n]+" " " flat "${output}")
if(NOT flat MATCHES "vyr_add_subdirectories: renamed is listed in [^ ]*/add_subdirectories/CMakeLists.txt but has no CMakeLists.txt")
	message(FATAL_ERROR "the configure step failed without naming the missing folder:\n${output}")
endif()
message(STATUS "vyr_add_subdirectories: present folder added, missing folder stops the configure step")
