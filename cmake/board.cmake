# The firmware for the board's own processor (included by the top-level CMakeLists.txt when the
# toolchain file cmake/toolchain-cortex-m7.cmake sets VYR_BOARD). Only firmware code is here: the
# host stand-in for the OS and chip (platforms/posix), its world and chip models, the tests and
# the benchmarks stay out. What builds is the firmware that needs no real-time OS: the math and
# control libraries, the allocation methods, geodesy, the MAVLink library and the generated topic
# records. The rest (the message bus, work queues, drivers, modules) calls the board's OS through the platform layer, whose board side is not part of this tree yet.
#
# `board_size` prints the code and data size of what was built against the board's flash.

# No test, benchmark or fuzzing target runs on the board.
set(VYR_BUILD_TESTS OFF)
set(VYR_BUILD_BENCH OFF)
set(VYR_BUILD_FUZZ OFF)
set(VYR_PLATFORM_SHARED OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)

# Same name and role as on the host (the folders below add to it), without the host stand-in's
# include folder: a source that reaches a host-only header stops here.
add_library(vyr_platform STATIC)
target_include_directories(vyr_platform PUBLIC
	${CMAKE_SOURCE_DIR}/platforms/common/include
	${CMAKE_SOURCE_DIR}/src
)

add_subdirectory(msg)
add_subdirectory(src/lib/matrix)
add_subdirectory(src/lib/mathlib)
add_subdirectory(src/lib/geo)
add_subdirectory(src/lib/rate_control)
add_subdirectory(src/lib/mavlink)

# The allocation methods and the controllers' own computations, without the modules that run them
# on the bus. Not yet here, because their headers reach the platform layer's OS interfaces
# (platforms/posix/include/vyr/), which have no board side in this tree: the actuator
# effectiveness and the sequential desaturation (the log, vyr_common/log.h -> vyr/print.h), the
# navigation filter core (its auxiliary global position source publishes on the bus:
# vEDO/PublicationMulti.hpp -> vEDO/vEDOManager.hpp -> vyr/sem.h), every module and driver.
add_library(vyr_board_control STATIC
	src/lib/control_allocation/control_allocation.cpp
	src/lib/control_allocation/control_allocation_pseudo_inverse.cpp
	src/modules/mc_att_control/attitude_control.cpp
	src/modules/mc_pos_control/control_math.cpp
	src/modules/mc_pos_control/position_control.cpp
)
target_link_libraries(vyr_board_control PUBLIC vyr_platform)

# The application's area of the board's flash (after the boot loader's 128 KiB).
set(VYR_BOARD_APP_FLASH_BYTES 0x1C0000)
add_custom_target(board_size
	COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_SOURCE_DIR}/Tools/board/size_report.py
		--size ${CMAKE_SIZE} --build-dir ${CMAKE_BINARY_DIR} --flash-bytes ${VYR_BOARD_APP_FLASH_BYTES}
	DEPENDS vyr_platform vyr_mavlink vyr_board_control
	COMMENT "Code and data size for the board"
	VERBATIM
)
