# Helpers shared by every folder of the build.

# Unity build of the firmware (VYR_UNITY_BUILD): the sources of vyr_platform and of the platform's
# own static libraries are compiled a batch at a time, each batch one compile of up to
# VYR_UNITY_BATCH_SIZE files. A batch only ever holds files of one module name: log lines carry
# MODULE_NAME, which a file defines before its includes, and the templates of the headers that log
# (ModuleBase, the bus drivers' helpers) take it where the header is first read, which in a batch is
# its first file. Files that define no MODULE_NAME are batched together. In the cross build for the
# board a batch also holds the files of one source folder only (its size report is by folder).
# Files listed in VYR_UNITY_ALONE (cmake/unity.cmake, each with its reason) are compiled alone; so
# are those with compile options or include folders of their own (CMake keeps them out), and
# generated sources.
#
# vyr_unity_build(<target>): the target is batched once every folder has been read
# (vyr_unity_batches()).
function(vyr_unity_build target)
	if(VYR_UNITY_BUILD)
		set_property(GLOBAL APPEND PROPERTY VYR_UNITY_TARGETS ${target})
	endif()
endfunction()

# vyr_unity_batches(): forms the batches of every target of vyr_unity_build(). Called at the end of
# the top-level CMakeLists.txt (and of cmake/board.cmake).
function(vyr_unity_batches)
	if(NOT VYR_UNITY_BUILD)
		return()
	endif()
	include(${CMAKE_SOURCE_DIR}/cmake/unity.cmake)
	set(alone)
	set(alone_sources ${VYR_UNITY_ALONE})
	if(NOT VYR_PLATFORM_SHARED)
		list(APPEND alone_sources ${VYR_UNITY_ALONE_STATIC})
	endif()
	foreach(src ${alone_sources})
		list(APPEND alone ${CMAKE_SOURCE_DIR}/${src})
	endforeach()
	get_property(targets GLOBAL PROPERTY VYR_UNITY_TARGETS)
	foreach(target ${targets})
		get_target_property(dir ${target} SOURCE_DIR)
		get_target_property(sources ${target} SOURCES)
		set(keys)
		foreach(src ${sources})
			if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(c|cpp)$")
				continue()
			endif()
			get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
			# Generated sources are compiled alone (they do not exist yet when a folder is
			# configured the first time; a batch must not depend on whether they do).
			string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
			if(path IN_LIST alone OR in_build EQUAL 0)
				continue()
			endif()
			file(STRINGS ${path} define REGEX "^[ \t]*#[ \t]*define[ \t]+MODULE_NAME[ \t]" LIMIT_COUNT 1)
			if(define)
				string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*" "\\1" name "${define}")
				string(MAKE_C_IDENTIFIER "m_${name}" key)
			else()
				set(key none)
			endif()
			if(VYR_BOARD)
				# The board's size report gives each source folder the code of its own objects:
				# there a batch holds the files of one folder only.
				file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${path})
				get_filename_component(folder ${folder} DIRECTORY)
				string(MAKE_C_IDENTIFIER "${key}_${folder}" key)
			endif()
			if(NOT DEFINED count_${key})
				set(count_${key} 0)
				list(APPEND keys ${key})
			endif()
			math(EXPR batch "${count_${key}} / ${VYR_UNITY_BATCH_SIZE}")
			math(EXPR count_${key} "${count_${key}} + 1")
			set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${key}_${batch})
		endforeach()
		foreach(key ${keys})
			unset(count_${key})
		endforeach()
		set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
	endforeach()
endfunction()

# vyr_add_platform_library(<name> SRCS <files...> [INCLUDES <dirs...>] [DEPENDS <targets...>]
#                          [STANDALONE])
# A library of the platform's own. Where vyr_platform is a static library, <name> is a static
# library of its own that vyr_platform links, so a fuzzing target or a benchmark can take it alone;
# in the test build, where vyr_platform is one shared library, its sources are part of that library
# and <name> stands for it (a program never holds a second copy). INCLUDES are its public include
# folders, DEPENDS the targets that must be built first (generators). STANDALONE: it calls
# nothing of the platform; otherwise it links vyr_platform.
function(vyr_add_platform_library name)
	cmake_parse_arguments(L "STANDALONE" "" "SRCS;INCLUDES;DEPENDS" ${ARGN})
	if(VYR_PLATFORM_SHARED)
		set(sources)
		foreach(src ${L_SRCS})
			get_filename_component(src ${src} ABSOLUTE)
			list(APPEND sources ${src})
		endforeach()
		target_sources(vyr_platform PRIVATE ${sources})
		target_include_directories(vyr_platform PUBLIC ${L_INCLUDES})
		# The sources' generators run in this folder: the platform waits for them.
		add_custom_target(${name}_sources DEPENDS ${sources})
		add_dependencies(vyr_platform ${name}_sources ${L_DEPENDS})
		add_library(${name} INTERFACE)
		target_link_libraries(${name} INTERFACE vyr_platform)
	else()
		add_library(${name} STATIC ${L_SRCS})
		vyr_unity_build(${name})
		target_include_directories(${name} PUBLIC ${L_INCLUDES})
		if(L_DEPENDS)
			add_dependencies(${name} ${L_DEPENDS})
		endif()
		if(NOT L_STANDALONE)
			target_link_libraries(${name} PUBLIC vyr_platform)
		endif()
		target_link_libraries(vyr_platform PUBLIC ${name})
	endif()
endfunction()

# vyr_test_code(<target>): the target is a test program's own code (or its main), compiled
# without the sanitizers' instrumentation (the code under test, in the platform library, has it)
# and with line tables only for debug information (enough for a failure's stack trace).
function(vyr_test_code target)
	set_target_properties(${target} PROPERTIES VYR_TEST_CODE ON)
	if(CMAKE_BUILD_TYPE STREQUAL "Debug")
		target_compile_options(${target} PRIVATE -g1)
	endif()
endfunction()

# vyr_add_test_objects(<name> <files...>): test code that several test programs link, compiled once.
function(vyr_add_test_objects name)
	add_library(${name} OBJECT ${ARGN})
	target_link_libraries(${name} PUBLIC vyr_test_main)
	vyr_test_code(${name})
endfunction()

# vyr_add_test(<name> SRCS <files...> DEPS <libraries...> [COST <seconds>])
# One GoogleTest program per call, registered with ctest under <name>. COST: about how long it runs,
# for a test of half a minute or more; a build folder that has no record of the tests' times yet
# then starts it among the first rather than leaving it to run alone at the end.
function(vyr_add_test name)
	if(NOT VYR_BUILD_TESTS)
		return()
	endif()
	cmake_parse_arguments(T "" "COST" "SRCS;DEPS" ${ARGN})
	add_executable(${name} ${T_SRCS})
	target_link_libraries(${name} PRIVATE ${T_DEPS} vyr_test_main GTest::gtest Threads::Threads)
	vyr_test_code(${name})
	add_test(NAME ${name} COMMAND ${name})
	set_tests_properties(${name} PROPERTIES TIMEOUT 300)
	if(T_COST)
		set_tests_properties(${name} PROPERTIES COST ${T_COST})
	endif()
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

# vyr_bench_budgets(<bench> "<comment>" CHECK <options...> [CHECK <options...> ...])
# Instruction budgets of one benchmark program, counted with callgrind by `make budgets`: each
# CHECK is a test of the benchmark build (label "budget", named <bench>:<workload>) that runs
# Tools/bench/callgrind_budget.py on <bench> with its options (--workload, --collect, --budget)
# and fails when a count is over its budget or the count takes longer than its time limit.
set(VYR_BUDGET_TIME_LIMIT 60 CACHE STRING "Seconds one instruction-budget check may take")
function(vyr_bench_budgets bench comment)
	if(NOT VYR_BUILD_BENCH)
		return()
	endif()
	set(tool ${Python3_EXECUTABLE} -B ${CMAKE_SOURCE_DIR}/Tools/bench/callgrind_budget.py
		--program $<TARGET_FILE:${bench}> --time-limit ${VYR_BUDGET_TIME_LIMIT})
	set(checks)
	set(check)
	foreach(arg IN LISTS ARGN)
		if(arg STREQUAL "CHECK")
			if(check)
				list(APPEND checks "${check}")
			endif()
			set(check "")
		else()
			string(APPEND check "${arg}|")
		endif()
	endforeach()
	if(check)
		list(APPEND checks "${check}")
	endif()
	set(names)
	foreach(check IN LISTS checks)
		string(REPLACE "|" ";" options "${check}")
		list(FIND options --workload at)
		math(EXPR at "${at} + 1")
		list(GET options ${at} workload)
		# A workload counted over several parts of its work (--collect) has one check per part:
		# the second and later are numbered.
		set(name ${bench}:${workload})
		set(n 1)
		while(name IN_LIST names)
			math(EXPR n "${n} + 1")
			set(name ${bench}:${workload}:${n})
		endwhile()
		list(APPEND names ${name})
		add_test(NAME ${name} COMMAND ${tool} ${options})
		# The script's own limit ends the count; ctest's is the backstop.
		math(EXPR backstop "${VYR_BUDGET_TIME_LIMIT} + 30")
		set_tests_properties(${name} PROPERTIES LABELS budget TIMEOUT ${backstop})
	endforeach()
endfunction()

# vyr_add_subdirectories(<dir>...): adds the folders that exist (built up issue by issue). The
# board build leaves out the folders of VYR_BOARD_NOT_YET (source-relative paths, cmake/board.cmake).
function(vyr_add_subdirectories)
	foreach(d ${ARGN})
		if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
			file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${d})
			if(VYR_BOARD AND rel IN_LIST VYR_BOARD_NOT_YET)
				continue()
			endif()
			add_subdirectory(${d})
		endif()
	endforeach()
endfunction()

# vyr_add_fuzz(<name> SRCS <files...> DEPS <libraries...> [SEEDS <files...>])
# A libFuzzer target (clang), built into fuzz/ of the build tree when VYR_BUILD_FUZZ is on. With
# SEEDS, also the program <name>_seeds that writes the seed corpus into the folder it is given.
# `make fuzz` builds them all and runs each (Tools/fuzz/run_fuzzers.sh).
function(vyr_add_fuzz name)
	if(NOT VYR_BUILD_FUZZ)
		return()
	endif()
	cmake_parse_arguments(F "" "" "SRCS;DEPS;SEEDS" ${ARGN})
	add_executable(${name} ${F_SRCS})
	target_link_libraries(${name} PRIVATE ${F_DEPS})
	target_link_options(${name} PRIVATE -fsanitize=fuzzer)
	set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
	add_dependencies(vyr_fuzz ${name})
	if(F_SEEDS)
		add_executable(${name}_seeds ${F_SEEDS})
		target_link_libraries(${name}_seeds PRIVATE ${F_DEPS})
		set_target_properties(${name}_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
		add_dependencies(vyr_fuzz ${name}_seeds)
	endif()
endfunction()

# vyr_add_command(<name> PRIORITY <1..255> STACK <bytes> [ENTRY <function>])
# Adds a command to the built-in command table: the shell runs it as a task named <name> with
# this priority and stack size, entering extern "C" int <function>(int argc, char *argv[])
# (default <name>_main), which the calling folder's sources define. One line per command in the
# module folder's CMakeLists.txt. On the host the shell (platforms/posix/shell) writes the table
# once every folder has been read.
set_property(GLOBAL PROPERTY VYR_BUILTIN_COMMANDS "")

# Names the shell runs itself; a table command of the same name would never be reached.
set_property(GLOBAL PROPERTY VYR_SHELL_OWN_COMMANDS
	. [ cat cp echo exit free help ls mkdir mount rm set sh source test unset usleep if then else fi)

function(vyr_add_command name)
	cmake_parse_arguments(C "" "PRIORITY;STACK;ENTRY" "" ${ARGN})

	if(C_UNPARSED_ARGUMENTS)
		message(FATAL_ERROR "vyr_add_command(${name}): unexpected arguments ${C_UNPARSED_ARGUMENTS}")
	endif()
	if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
		message(FATAL_ERROR "vyr_add_command(${name}): a command name is letters, digits and '_'")
	endif()
	if(NOT DEFINED C_PRIORITY OR NOT C_PRIORITY MATCHES "^[0-9]+$" OR C_PRIORITY LESS 1 OR C_PRIORITY GREATER 255)
		message(FATAL_ERROR "vyr_add_command(${name}): PRIORITY 1..255 required")
	endif()
	if(NOT DEFINED C_STACK OR NOT C_STACK MATCHES "^[0-9]+$" OR C_STACK LESS 1)
		message(FATAL_ERROR "vyr_add_command(${name}): STACK in bytes (> 0) required")
	endif()
	if(NOT C_ENTRY)
		set(C_ENTRY ${name}_main)
	endif()
	if(NOT C_ENTRY MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
		message(FATAL_ERROR "vyr_add_command(${name}): ENTRY must be a function name")
	endif()

	get_property(own GLOBAL PROPERTY VYR_SHELL_OWN_COMMANDS)
	if(name IN_LIST own)
		message(FATAL_ERROR "vyr_add_command(${name}): the shell itself has a command of this name")
	endif()

	get_property(commands GLOBAL PROPERTY VYR_BUILTIN_COMMANDS)
	foreach(entry ${commands})
		string(REPLACE "|" ";" fields "${entry}")
		list(GET fields 0 existing)
		if(existing STREQUAL name)
			message(FATAL_ERROR "vyr_add_command(${name}): registered twice")
		endif()
	endforeach()

	set_property(GLOBAL APPEND PROPERTY VYR_BUILTIN_COMMANDS "${name}|${C_ENTRY}|${C_PRIORITY}|${C_STACK}")
endfunction()

