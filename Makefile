# Front door of the build. `make` builds everything into build/, `make test` builds and runs
# every test, `make bench` builds the benchmark programs (optimised, no sanitizers).
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SANITIZE ?= ON

.PHONY: all deps configure test bench clean

all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@bash Tools/setup/install_deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVYR_SANITIZE=$(SANITIZE); \
	fi

test: all
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	@if [ ! -f $(BENCH_DIR)/CMakeCache.txt ]; then \
		cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_SANITIZE=OFF -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=ON; \
	fi
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@echo "benchmark programs are in $(BENCH_DIR)/bench/"

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
