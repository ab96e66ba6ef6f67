# Front door of the build. Each kind of build has a folder of its own:
#   build/        `make run`, `make upload` (and plain `make`): what a run needs (application, boot
#                 loader, HIL simulator, images, generated files), optimised with debug information,
#                 no sanitizer, no test
#   build-test/   `make test`: every test, with AddressSanitizer and UBSan
#   build-bench/  `make bench`: the benchmark programs (optimised); `make budgets` holds them to
#                 their instruction budgets (callgrind)
#   build-fuzz/   `make fuzz`: the fuzzing targets (clang, libFuzzer, sanitizers), each run for
#                 FUZZ_SECONDS
#   build-board/  `make board`: the firmware cross-compiled for the board's processor
#                 (cmake/toolchain-cortex-m7.cmake, optimised for size) and linked into the
#                 application image; its undefined symbols, host-header and size checks
BUILD_DIR ?= build
TEST_DIR ?= build-test
BENCH_DIR ?= build-bench
FUZZ_DIR ?= build-fuzz
BOARD_DIR ?= build-board
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Tests run two more at a time than there are processors: many spend most of their time waiting
# (for a peer, a pseudo-terminal, the host's clock, the pace of a paced lockstep clock), and the
# two more fill that time. The tests that need real-time rates count as four (test/CMakeLists.txt),
# which keeps two processors' worth for them whatever else runs; on two processors they run alone.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
ROOT_DIR ?= $(BUILD_DIR)/root
# Debian's interpreter, as the build's generators use (a version manager's shim first on PATH costs
# more than a CPU-second a start).
PYTHON ?= $(firstword $(wildcard /usr/bin/python3) python3)

APP_IMAGE = $(BUILD_DIR)/host/morvet_h743_default.bin
USB_PORT = $(ROOT_DIR)/dev/ttyACM0
RUN_TARGETS = morvet_h743_default morvet_h743_bootloader morvet_h743_default_image hil_sim

.PHONY: all deps run-build run upload test-build test bench budgets fuzz board clean

all: run-build

# What the targets need from Debian's packages, each target installing its own (`make deps`: all of
# it at once); Tools/setup/install_deps.sh says what each gets.
deps:
	@bash Tools/setup/install_deps.sh all

deps-%:
	@bash Tools/setup/install_deps.sh $*

# Configures FOLDER with OPTIONS unless it already holds a build of that kind (a folder made by an
# older version of this file, with other options or another compiler, is configured anew: its
# cache is dropped, as cmake cannot change a folder's compiler in place).
#   $(call configure,FOLDER,OPTIONS)
define configure
	@if ! grep -qs "^VYR_BUILD_KIND:STRING=$(strip $(2))$$" $(1)/CMakeCache.txt; then \
		rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; \
		cmake -S . -B $(1) -G Ninja $(2) -DVYR_BUILD_KIND="$(strip $(2))"; \
	fi
endef

RUN_OPTIONS_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_SANITIZE=OFF -DVYR_BUILD_TESTS=OFF
TEST_OPTIONS_CMAKE = -DCMAKE_BUILD_TYPE=Debug -DVYR_SANITIZE=ON -DVYR_BUILD_TESTS=ON
BENCH_OPTIONS_CMAKE = -DCMAKE_BUILD_TYPE=Release -DVYR_SANITIZE=OFF -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=ON

run-build: deps-run
	$(call configure,$(BUILD_DIR),$(RUN_OPTIONS_CMAKE))
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)

# The console is this terminal; the root folder (flash image, SD card, ...) persists in
# $(ROOT_DIR) between runs. The boot loader starts first; the uploader, beside it, puts the built
# application into the flash when the flash holds another one and has the loader start it, and
# ends as soon as the application runs (Tools/run.sh). A reset goes through the boot loader
# again; end the input (Ctrl-D) to stop. The host world moves
# with the motors (--dynamic). The application runs on the lockstep clock paced to at most SPEED
# times real time (--speed, default 1): a busy host slows the vehicle's time down instead of
# starving its tasks. SPEED=0 (or LOCKSTEP=1, --lockstep) runs it as fast as the host computes it;
# HOST_CLOCK=1 runs it on the host's clock (--host-clock). Hardware in the loop (SYS_HITL set)
# always runs on the host's clock.
SPEED ?= 1
LOCKSTEP ?= 0
HOST_CLOCK ?= 0
RUN_OPTIONS = --dynamic $(if $(filter 1,$(HOST_CLOCK)),--host-clock,$(if $(filter 1,$(LOCKSTEP)),--lockstep,--speed $(SPEED)))

run: run-build
	@PYTHON=$(PYTHON) bash Tools/run.sh $(BUILD_DIR)/host/morvet_h743_bootloader $(BUILD_DIR)/host/morvet_h743_default \
		$(APP_IMAGE) $(ROOT_DIR) $(RUN_OPTIONS)

# While `make run` runs: only when the board is in its boot loader (`reboot -b` on the console).
upload: run-build
	$(PYTHON) Tools/upload.py --port $(USB_PORT) --state $(ROOT_DIR).program $(APP_IMAGE)

# test-build: the test build alone, without running the tests (Tools/test_under_load.sh builds it
# before its load starts).
test-build: deps-test
	$(call configure,$(TEST_DIR),$(TEST_OPTIONS_CMAKE))
	cmake --build $(TEST_DIR) -j $(JOBS)

# CTEST_ARGS: more ctest options (Tools/test_under_load.sh leaves out a label with them).
test: test-build
	cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300 $(CTEST_ARGS)

bench: deps-bench
	$(call configure,$(BENCH_DIR),$(BENCH_OPTIONS_CMAKE))
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@echo "benchmark programs are in $(BENCH_DIR)/bench/"

# Every instruction budget, counted with callgrind on the benchmark programs: one check per
# workload, each with its own time limit, as many at once as there are processors.
budgets: deps-budgets bench
	cd $(BENCH_DIR) && ctest --output-on-failure -j $(JOBS) -L budget

# Fuzzing targets (clang, libFuzzer, sanitizers): each runs FUZZ_SECONDS from its seed corpus.
fuzz: deps-fuzz
	@if [ ! -f $(FUZZ_DIR)/CMakeCache.txt ]; then \
		CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_SANITIZE=ON -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_FUZZ=ON; \
	fi
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target vyr_fuzz
	@bash Tools/fuzz/run_fuzzers.sh $(FUZZ_DIR)/fuzz $(FUZZ_SECONDS)

BOARD_OPTIONS_CMAKE = -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-cortex-m7.cmake -DCMAKE_BUILD_TYPE=MinSizeRel

board: deps-board
	$(call configure,$(BOARD_DIR),$(BOARD_OPTIONS_CMAKE))
	cmake --build $(BOARD_DIR) -j $(JOBS) --target board_size

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(BENCH_DIR) $(FUZZ_DIR) $(BOARD_DIR)
