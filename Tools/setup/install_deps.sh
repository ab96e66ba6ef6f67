#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for one make target, or for all of them. Does nothing
# when it is all there already, so every make target calls it for itself.
#
#   install_deps.sh run|test|bench|budgets|fuzz|board|all
#
# run: the compiler, cmake, ninja and python3 build the firmware, the boot loader and the images.
# test: adds GoogleTest; xz, with which a test reads the parameter metadata as a ground station
#   does; python3-can (with python3-serial), the CAN tool outside the firmware that tests put on the
#   host's CAN bus; socat, the serial-to-UDP bridge a ground station connects through; Node.js and
#   npm, which run the MAVLink and CDR round trips against independent implementations (their npm
#   packages are fetched from the npm registry by the tests' set-up, not here).
# bench: adds Google Benchmark; budgets: also valgrind, which counts the instruction budgets.
# fuzz: adds clang and its runtime (libFuzzer). board: adds the cross compiler, its C library and
#   its C++ library for the board's own processor.
set -euo pipefail

target=${1:-all}
run=(g++ cmake ninja-build python3)
test=(libgtest-dev libgmock-dev xz-utils python3-can python3-serial socat)
bench=(libbenchmark-dev)
budgets=(libbenchmark-dev valgrind)
fuzz=(clang libclang-rt-dev)
board=(gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib)

packages=("${run[@]}")
node=false

case "$target" in
run) ;;
test) packages+=("${test[@]}") node=true ;;
bench) packages+=("${bench[@]}") ;;
budgets) packages+=("${budgets[@]}") ;;
fuzz) packages+=("${fuzz[@]}") ;;
board) packages+=("${board[@]}") ;;
all) packages+=("${test[@]}" "${budgets[@]}" "${fuzz[@]}" "${board[@]}") node=true ;;
*)
	echo "usage: $0 run|test|bench|budgets|fuzz|board|all" >&2
	exit 2
	;;
esac

missing=()
for p in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$p")
	fi
done
# A machine may have Node.js and npm from elsewhere than Debian's packages, so the commands are
# what counts.
if $node && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
	missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
	exit 0
fi

echo "installing for $target: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
	SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
