# Front door of the build. `make` builds everything into build/, `make run` builds and boots the
# flight controller on the host, `make upload` uploads the built application through a boot loader
# that waits (`reboot -b` in a running `make run`), `make test` builds and runs every test,
# `make bench` builds the benchmark programs (optimised, no sanitizers), `make fuzz` builds and
# runs the fuzzing targets.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ROOT_DIR ?= $(BUILD_DIR)/root
SANITIZE ?= ON

APP_IMAGE = $(BUILD_DIR)/host/morvet_h743_default.bin
USB_PORT = $(ROOT_DIR)/dev/ttyACM0

.PHONY: all deps configure run upload test bench fuzz clean

all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@bash Tools/setup/install_deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVYR_SANITIZE=$(SANITIZE); \
	fi

# The console is this terminal; the root folder (flash image, SD card, ...) persists in
# $(ROOT_DIR) between runs. The boot loader starts first; the uploader, beside it, puts the built
# application into the flash when the flash holds another one and has the loader start it. A
# reset goes through the boot loader again; end the input (Ctrl-D) to stop. The host world moves
# with the motors (--dynamic). The application runs on the lockstep clock paced to at most SPEED
# times real time (--speed, default 1): a busy host slows the vehicle's time down instead of
# starving its tasks. SPEED=0 (or LOCKSTEP=1, --lockstep) runs it as fast as the host computes it;
# HOST_CLOCK=1 runs it on the host's clock (--host-clock). Hardware in the loop (SYS_HITL set)
# always runs on the host's clock.
SPEED ?= 1
LOCKSTEP ?= 0
HOST_CLOCK ?= 0
RUN_OPTIONS = --dynamic $(if $(filter 1,$(HOST_CLOCK)),--host-clock,$(if $(filter 1,$(LOCKSTEP)),--lockstep,--speed $(SPEED)))

run: all
	@bash Tools/host_root_setup.sh $(ROOT_DIR)
	@mkdir -p $(ROOT_DIR) && rm -f $(USB_PORT)
	@python3 Tools/upload.py --port $(USB_PORT) --if-changed $(APP_IMAGE) & uploader=$$!; \
	bash Tools/run_supervisor.sh $(BUILD_DIR)/host/morvet_h743_bootloader $(BUILD_DIR)/host/morvet_h743_default $(ROOT_DIR) $(RUN_OPTIONS); \
	code=$$?; kill $$uploader 2>/dev/null; exit $$code

upload: all
	python3 Tools/upload.py --port $(USB_PORT) $(APP_IMAGE)

test: all
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	@if [ ! -f $(BENCH_DIR)/CMakeCache.txt ]; then \
		cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_SANITIZE=OFF -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=ON; \
	fi
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@echo "benchmark programs are in $(BENCH_DIR)/bench/"

# Fuzzing targets (clang, libFuzzer, sanitizers): each runs FUZZ_SECONDS from its seed corpus.
fuzz: deps
	@if [ ! -f $(FUZZ_DIR)/CMakeCache.txt ]; then \
		CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_SANITIZE=ON -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_FUZZ=ON; \
	fi
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target vyr_fuzz
	@bash Tools/fuzz/run_fuzzers.sh $(FUZZ_DIR)/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(FUZZ_DIR)
