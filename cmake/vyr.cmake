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
	get_target_property(type ${target} TYPE)
	if(TARGET vyr_test_pch AND type STREQUAL "EXECUTABLE")
		target_precompile_headers(${target} REUSE_FROM vyr_test_pch)
	endif()
endfunction()

# vyr_add_test_objects(<name> <files...>): test code that several test programs link, compiled once.
function(vyr_add_test_objects name)
	add_library(${name} OBJECT ${ARGN})
	target_link_libraries(${name} PUBLIC vyr_test_main)
	vyr_test_code(${name})
endfunction()

# vyr_add_test(<name> SRCS <files...> DEPS <libraries...> [COST <seconds>] [GROUP <program>]
#              [FILTER <filter>])
# A GoogleTest program, registered with ctest under <name>. COST: about how long it runs, for a test
# of half a minute or more; a build folder that has no record of the tests' times yet then starts it
# among the first rather than leaving it to run alone at the end. FILTER (GoogleTest's
# --gtest_filter syntax): the entry runs only the cases it matches.
#
# GROUP: the sources join the test program <program>, shared by every test of the group and
# compiled in unity batches of VYR_TEST_UNITY_BATCH_SIZE files (parsing the standard library and
# GoogleTest once a batch rather than once a file, and linking one program instead of one each).
# The tests of a group take the same DEPS; their compile definitions add up (a name defined twice
# must have one value). The ctest entry <name> still runs its own process, with the cases of its
# own files: the suites their TEST, TEST_F, TYPED_TEST, INSTANTIATE_TEST_SUITE_P and
# INSTANTIATE_TYPED_TEST_SUITE_P declare (a file edited reconfigures the build), narrowed by FILTER,
# whose patterns must then name those suites. Every group has a ctest entry <program>_cases that
# fails when a case of the program is run by no entry or by more than one.
set(VYR_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Test sources of a test group compiled together in one batch")
function(vyr_add_test name)
	if(NOT VYR_BUILD_TESTS)
		return()
	endif()
	cmake_parse_arguments(T "" "COST;GROUP;FILTER" "SRCS;DEPS" ${ARGN})
	if(T_GROUP)
		set(program ${T_GROUP})
		vyr_test_group_add(${T_GROUP} ${name} "${T_SRCS}" "${T_DEPS}")
	else()
		set(program ${name})
		add_executable(${name} ${T_SRCS})
		target_link_libraries(${name} PRIVATE ${T_DEPS} vyr_test_main GTest::gtest Threads::Threads)
		vyr_test_code(${name})
	endif()
	set_property(GLOBAL PROPERTY VYR_TEST_${name}_PROGRAM ${program})
	vyr_add_test_entry(${name} OF ${name} FILTER "${T_FILTER}")
	set_tests_properties(${name} PROPERTIES TIMEOUT 300)
	if(T_COST)
		set_tests_properties(${name} PROPERTIES COST ${T_COST})
	endif()
endfunction()

# vyr_add_test_entry(<entry> OF <test> FILTER <filter>)
# A ctest entry <entry> of its own that runs the cases of the test <test> (vyr_add_test) that FILTER
# matches: the cases of a long program split over entries that run side by side.
function(vyr_add_test_entry entry)
	if(NOT VYR_BUILD_TESTS)
		return()
	endif()
	cmake_parse_arguments(E "" "OF;FILTER" "" ${ARGN})
	get_property(program GLOBAL PROPERTY VYR_TEST_${E_OF}_PROGRAM)
	if(NOT program)
		message(FATAL_ERROR "vyr_add_test_entry(${entry}): ${E_OF} is no test of vyr_add_test()")
	endif()
	set(filter "${E_FILTER}")
	if(NOT program STREQUAL E_OF)
		get_property(suites GLOBAL PROPERTY VYR_TEST_${E_OF}_SUITES)
		vyr_test_group_filter(filter ${entry} "${suites}" "${E_FILTER}")
		set_property(GLOBAL APPEND PROPERTY VYR_TEST_GROUP_${program}_ENTRIES "${entry}=${filter}")
	endif()
	if(filter STREQUAL "")
		add_test(NAME ${entry} COMMAND ${program})
	else()
		add_test(NAME ${entry} COMMAND ${program} --gtest_filter=${filter})
	endif()
endfunction()

# vyr_test_alone(<program> <files...>): test sources of the group <program> compiled each alone,
# outside its unity batches (a file-scope name they share with another file of the group, with
# another value). Nothing in a build without tests, where the group's program does not exist.
function(vyr_test_alone program)
	if(VYR_BUILD_TESTS)
		set_source_files_properties(${ARGN} TARGET_DIRECTORY ${program}
			PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
	endif()
endfunction()

# The test <name> of the group <program> with its sources and libraries (vyr_add_test): the program
# made by the group's first test, the sources' suites kept for the test's entries.
function(vyr_test_group_add program name srcs deps)
	if(NOT TARGET ${program})
		add_executable(${program})
		target_link_libraries(${program} PRIVATE ${deps} vyr_test_main GTest::gtest Threads::Threads)
		vyr_test_code(${program})
		set_target_properties(${program} PROPERTIES VYR_TEST_GROUP_DEPS "${deps}")
		if(VYR_UNITY_BUILD)
			set_target_properties(${program} PROPERTIES UNITY_BUILD ON
				UNITY_BUILD_BATCH_SIZE ${VYR_TEST_UNITY_BATCH_SIZE})
		endif()
		# (a deferred call's arguments are read when it runs: the name goes in as text)
		cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL vyr_test_group_check [[${program}]])")
	endif()
	get_target_property(group_deps ${program} VYR_TEST_GROUP_DEPS)
	if(NOT group_deps STREQUAL deps)
		message(FATAL_ERROR "vyr_add_test(${name}): the tests of group ${program} link ${group_deps}, not ${deps}")
	endif()
	set(suites)
	foreach(src ${srcs})
		get_filename_component(path ${src} ABSOLUTE)
		target_sources(${program} PRIVATE ${path})
		set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
		file(READ ${path} text)
		set(line_start "(^|\n)[ \t]*")
		set(open "[ \t]*\\([ \t\r\n]*")
		set(id "[A-Za-z_][A-Za-z0-9_]*")
		set(comma "[ \t\r\n]*,[ \t\r\n]*")
		# TEST(S, ...), TEST_F(S, ...): S.*; TYPED_TEST(S, ...): S/<type>.*
		string(REGEX MATCHALL "${line_start}(TEST|TEST_F|TYPED_TEST)${open}${id}" found "${text}")
		foreach(m ${found})
			string(REGEX REPLACE "^[ \t\r\n]*(TEST|TEST_F|TYPED_TEST)${open}(${id})$" "\\1;\\2" m "${m}")
			list(GET m 0 macro)
			list(GET m 1 suite)
			if(macro STREQUAL "TYPED_TEST")
				list(APPEND suites "${suite}/*")
			else()
				list(APPEND suites "${suite}.*")
			endif()
		endforeach()
		# INSTANTIATE_TEST_SUITE_P(P, S, ...): P/S.* (S.* without a prefix);
		# INSTANTIATE_TYPED_TEST_SUITE_P(P, S, ...): P/S/<type>.*
		string(REGEX MATCHALL "${line_start}INSTANTIATE_(TYPED_)?TEST_SUITE_P${open}(${id})?${comma}${id}" found "${text}")
		foreach(m ${found})
			string(FIND "${m}" "TYPED_TEST_SUITE_P" typed)
			string(REGEX REPLACE "^[ \t\r\n]*INSTANTIATE_[A-Z_]*${open}" "" m "${m}")
			string(REGEX REPLACE "[ \t\r\n]" "" m "${m}")
			string(REPLACE "," ";" m "${m}")
			list(GET m 0 prefix)
			list(GET m 1 suite)
			if(NOT prefix STREQUAL "")
				set(suite "${prefix}/${suite}")
			endif()
			if(NOT typed EQUAL -1)
				list(APPEND suites "${suite}/*")
			else()
				list(APPEND suites "${suite}.*")
			endif()
		endforeach()
	endforeach()
	list(REMOVE_DUPLICATES suites)
	if(NOT suites)
		message(FATAL_ERROR "vyr_add_test(${name}): no test suite found in ${srcs}")
	endif()
	get_property(taken GLOBAL PROPERTY VYR_TEST_GROUP_${program}_SUITES)
	foreach(suite ${suites})
		if(suite IN_LIST taken)
			message(FATAL_ERROR "vyr_add_test(${name}): suite ${suite} is declared by another test of group ${program}")
		endif()
	endforeach()
	set_property(GLOBAL APPEND PROPERTY VYR_TEST_GROUP_${program}_SUITES ${suites})
	set_property(GLOBAL PROPERTY VYR_TEST_${name}_SUITES "${suites}")
endfunction()

# The filter of an entry of a group test: the test's suites narrowed by the entry's filter (a
# positive pattern of the filter must start with one of the suites, so that it matches nothing of
# another test's files).
function(vyr_test_group_filter out entry suites filter)
	string(FIND "${filter}" "-" dash)
	if(dash EQUAL -1)
		set(positive "${filter}")
		set(negative "")
	else()
		string(SUBSTRING "${filter}" 0 ${dash} positive)
		math(EXPR dash "${dash} + 1")
		string(SUBSTRING "${filter}" ${dash} -1 negative)
	endif()
	if(positive STREQUAL "")
		string(REPLACE ";" ":" positive "${suites}")
	else()
		string(REPLACE ":" ";" patterns "${positive}")
		foreach(pattern ${patterns})
			set(inside OFF)
			foreach(suite ${suites})
				# S.* or P/S/* without its final *
				string(REGEX REPLACE "\\*$" "" head "${suite}")
				string(FIND "${pattern}" "${head}" at)
				if(at EQUAL 0)
					set(inside ON)
				endif()
			endforeach()
			if(NOT inside)
				message(FATAL_ERROR "test ${entry}: filter pattern ${pattern} does not start with one of its suites (${suites})")
			endif()
		endforeach()
	endif()
	if(negative STREQUAL "")
		set(${out} "${positive}" PARENT_SCOPE)
	else()
		set(${out} "${positive}-${negative}" PARENT_SCOPE)
	endif()
endfunction()

# Once every folder has been read: the entry <program>_cases checks that each case of the group's
# program is run by exactly one of the group's entries (listed in <program>_entries.txt beside the
# build's top, one "<entry>=<filter>" a line).
function(vyr_test_group_check program)
	get_property(entries GLOBAL PROPERTY VYR_TEST_GROUP_${program}_ENTRIES)
	list(JOIN entries "\n" text)
	file(WRITE ${CMAKE_BINARY_DIR}/${program}_entries.txt "${text}\n")
	add_test(NAME ${program}_cases COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_SOURCE_DIR}/Tools/test_group_cases.py
		$<TARGET_FILE:${program}> ${CMAKE_BINARY_DIR}/${program}_entries.txt)
	set_tests_properties(${program}_cases PROPERTIES TIMEOUT 60)
endfunction()

# vyr_test_compile_definitions(<test> <definitions...>): compile definitions (NAME=VALUE) of a
# test's sources; in a group, of the group's program, where a name another test defined must have
# the same value.
function(vyr_test_compile_definitions test)
	if(NOT VYR_BUILD_TESTS)
		return()
	endif()
	get_property(program GLOBAL PROPERTY VYR_TEST_${test}_PROGRAM)
	if(NOT program STREQUAL test)
		foreach(definition ${ARGN})
			string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" key "${definition}")
			get_property(known GLOBAL PROPERTY VYR_TEST_GROUP_${program}_DEFINE_${key} SET)
			get_property(value GLOBAL PROPERTY VYR_TEST_GROUP_${program}_DEFINE_${key})
			if(known AND NOT value STREQUAL definition)
				message(FATAL_ERROR "test ${test}: ${definition} in group ${program}, whose tests have ${value}")
			endif()
			set_property(GLOBAL PROPERTY VYR_TEST_GROUP_${program}_DEFINE_${key} "${definition}")
		endforeach()
	endif()
	target_compile_definitions(${program} PRIVATE ${ARGN})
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
# and fails when a count is over its budget or the count takes longer than its time limit. The
# program runs with callgrind's instrumentation off until its --count path starts it, right
# before the counted work (vyr_bench::start_counting(), bench/support/count_start.h); a check
# whose program never starts it fails.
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

# vyr_add_subdirectories(<dir>...): adds each listed folder. A listed folder without a
# CMakeLists.txt stops the configure step: a folder renamed or removed while its parent still lists
# it would otherwise drop its code from the build without a word. The board build leaves out the
# folders of VYR_BOARD_NOT_YET (source-relative paths, cmake/board.cmake).
function(vyr_add_subdirectories)
	foreach(d ${ARGN})
		file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${d})
		if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
			message(FATAL_ERROR "vyr_add_subdirectories: ${rel} is listed in "
				"${CMAKE_CURRENT_LIST_FILE} but has no CMakeLists.txt")
		endif()
		if(VYR_BOARD AND rel IN_LIST VYR_BOARD_NOT_YET)
			continue()
		endif()
		add_subdirectory(${d})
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

