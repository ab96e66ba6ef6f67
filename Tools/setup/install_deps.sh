#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project. Does nothing when
# everything is already there, so every make target can call it.
set -euo pipefail

# clang and its runtime build the fuzzing targets (libFuzzer); valgrind counts benchmark budgets;
# python3-can (with python3-serial) is the CAN tool outside the firmware that a test puts on the
# host's CAN bus. The cross compiler, its C library and its C++ library build the firmware for the
# board's own processor (`make board`).
packages=(g++ cmake ninja-build python3 libgtest-dev libgmock-dev libbenchmark-dev xz-utils clang libclang-rt-dev valgrind
	python3-can python3-serial gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib)
missing=()
for p in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$p")
	fi
done
# Node.js and npm run the MAVLink round trip against an independent implementation. A machine may
# have them from elsewhere than Debian's packages, so the commands are what counts.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
	missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
	exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
	SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
