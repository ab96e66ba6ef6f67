# Helpers shared by every folder of the build.

# vyr_add_test(<name> SRCS <files...> DEPS <libraries...>)
# One GoogleTest program per call, registered with ctest under <name>.
function(vyr_add_test name)
	if(NOT VYR_BUILD_TESTS)
		return()
	endif()
	cmake_parse_arguments(T "" "" "SRCS;DEPS" ${ARGN})
	add_executable(${name} ${T_SRCS})
	target_link_libraries(${name} PRIVATE ${T_DEPS} vyr_test_main GTest::gtest GTest::gmock Threads::Threads)
	add_test(NAME ${name} COMMAND ${name})
	set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# vyr_add_bench(<name> SRCS <files...> DEPS <libraries...>)
function(vyr_add_bench name)
	if(NOT VYR_BUILD_BENCH)
		return()
	endif()
	cmake_parse_arguments(B "" "" "SRCS;DEPS" ${ARGN})
	add_executable(${name} ${B_SRCS})
	target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# vyr_add_subdirectories(<dir>...): adds the folders that exist (built up issue by issue).
function(vyr_add_subdirectories)
	foreach(d ${ARGN})
		if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
			add_subdirectory(${d})
		endif()
	endforeach()
endfunction()
