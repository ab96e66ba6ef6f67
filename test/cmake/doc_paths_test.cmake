# The maintainers' map keeps to the tree: every path that docs/architecture.md names, and every path
# the drivers' README.md files name (the chip model that stands for the driver's chip on the host),
# is there; every driver folder that registers a command has a README.md that names its chip model
# or says that it has none. First on a small fixture tree (doc_paths/) whose faults must be reported
# exactly, then on the source tree.
#   cmake -DVYR_SOURCE_DIR=<source> -P <this file>
#
# A path is a code span (`...`) or a Markdown link target outside fenced blocks. A code span counts
# as a path when its first component is one of the tree's top-level folders below (a command or an
# include name does not); a link target counts when it is not a web address or an anchor, and is
# taken from the page's own folder. A trailing slash names a folder.
cmake_minimum_required(VERSION 3.22)

set(top_folders bench boards cmake docs msg platforms ROMFS src test Tools)

# missing_paths(<root> <page> <out>): the paths the page (relative to root) names that root lacks.
function(missing_paths root page out)
	file(READ ${root}/${page} text)
	# List separators and brackets of the text would split or join the matches below.
	string(REPLACE ";" " " text "${text}")
	string(REPLACE "[" "(" text "${text}")
	string(REPLACE "]" ")" text "${text}")
	# Fenced blocks hold commands (a grep's pattern is no path).
	string(REGEX REPLACE "```[^`]*```" "" text "${text}")
	get_filename_component(page_dir ${page} DIRECTORY)
	set(missing "")

	string(REGEX MATCHALL "`[^`\n]+`" spans "${text}")
	foreach(span ${spans})
		string(REGEX REPLACE "^`(.*)`$" "\\1" path "${span}")
		if(NOT path MATCHES "^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*/?$" OR NOT path MATCHES "/")
			continue()
		endif()
		string(REGEX REPLACE "/.*" "" first "${path}")
		if(first IN_LIST top_folders AND NOT EXISTS ${root}/${path})
			list(APPEND missing ${path})
		endif()
	endforeach()

	# A link: the bracket before it became a parenthesis above.
	string(REGEX MATCHALL "\\)\\([^) \n]+\\)" links "${text}")
	foreach(link ${links})
		string(REGEX REPLACE "^\\)\\(([^)#]*)(#.*)?\\)$" "\\1" target "${link}")
		if(target STREQUAL "" OR target MATCHES "^[a-z]+:")
			continue()
		endif()
		if(page_dir STREQUAL "")
			set(path ${target})
		else()
			set(path ${page_dir}/${target})
		endif()
		if(NOT EXISTS ${root}/${path})
			list(APPEND missing ${path})
		endif()
	endforeach()

	set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# check_tree(<root> <out>): "<page>: <path>" for each missing path, and "<folder>: ..." for each
# driver folder whose README.md is missing or names neither a model nor its absence.
function(check_tree root out)
	set(problems "")
	file(GLOB_RECURSE readmes RELATIVE ${root} ${root}/src/drivers/*/README.md)
	foreach(page docs/architecture.md ${readmes})
		missing_paths(${root} ${page} missing)
		foreach(path ${missing})
			list(APPEND problems "${page}: ${path}")
		endforeach()
	endforeach()

	file(GLOB_RECURSE lists RELATIVE ${root} ${root}/src/drivers/*/CMakeLists.txt)
	foreach(list_file ${lists})
		file(READ ${root}/${list_file} cmake_text)
		if(NOT cmake_text MATCHES "vyr_add_command\\(")
			continue()
		endif()
		get_filename_component(folder ${list_file} DIRECTORY)
		if(NOT EXISTS ${root}/${folder}/README.md)
			list(APPEND problems "${folder}: no README.md")
			continue()
		endif()
		file(READ ${root}/${folder}/README.md readme)
		string(REGEX REPLACE "[ \n]+" " " readme "${readme}")
		if(NOT readme MATCHES "`platforms/posix/[^`]+`" AND NOT readme MATCHES "No chip model")
			list(APPEND problems "${folder}: README.md names no chip model and does not say there is none")
		endif()
	endforeach()

	set(${out} "${problems}" PARENT_SCOPE)
endfunction()

# The fixture: its page names a file and a folder that exist, a renamed file, a link that holds and
# one that does not; one driver's README names a model that is not there, one names no model, one
# driver has no README, and a folder without a command needs none.
set(fixture ${CMAKE_CURRENT_LIST_DIR}/doc_paths)
check_tree(${fixture} problems)
set(expected
	"docs/architecture.md: docs/renamed.md"
	"docs/architecture.md: docs/gone.md"
	"src/drivers/listed/README.md: platforms/posix/sim/chips/gone_model.hpp"
	"src/drivers/silent: no README.md"
	"src/drivers/vague: README.md names no chip model and does not say there is none")
list(SORT problems)
list(SORT expected)
if(NOT problems STREQUAL expected)
	string(REPLACE ";" "\n  " got "${problems}")
	string(REPLACE ";" "\n  " want "${expected}")
	message(FATAL_ERROR "the check found in the fixture:\n  ${got}\ninstead of:\n  ${want}")
endif()

check_tree(${VYR_SOURCE_DIR} problems)
if(problems)
	string(REPLACE ";" "\n  " problems "${problems}")
	message(FATAL_ERROR "paths the maintainers' map names that the tree lacks:\n  ${problems}")
endif()
message(STATUS "docs/architecture.md and the drivers' README files name only paths that exist")
