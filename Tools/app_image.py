#!/usr/bin/env python3
"""Writes the application image of the host build: what the application area of the flash
(0x08020000) holds for the host application, which the boot loader checks and starts.

    app_image.py --build-info vyr_build_info.h --output morvet_h743_default.bin [--boot-delay S]

Layout (offsets in the image, words little-endian):
    0x000  initial stack pointer: 0x24080000, the top of the AXI SRAM
    0x004  reset vector: 0x08020301 (the Thumb code at 0x300)
    0x008  the other 166 vectors up to 0x29F: 0x08020303 (the code at 0x302), 0 in the
           processor's reserved entries (7 to 10 and 13)
    0x2A0  boot-delay signature: 0x92C2EC00 + delay in seconds (0xFF: no delay), 0xC5057D5D
    0x2A8  firmware identity: board type (9999, a word), board name (12 bytes), firmware tag
           (32 bytes) and commit (40 hex digits), texts padded with zeros
    0x300  code: two "branch to itself" instructions, the reset handler and the default handler
           (on the host the application is the program the supervisor starts)
The image is 0x304 bytes long.
"""

import argparse
import re
import struct
import sys

APP_LOAD_ADDRESS = 0x08020000
STACK_TOP = 0x24080000
VECTORS = 168  # the table fills 0x000 to 0x29F
RESERVED_VECTORS = (7, 8, 9, 10, 13)
BOOT_DELAY_OFFSET = 0x2A0
BOOT_DELAY_SIGNATURE1 = 0x92C2EC00
BOOT_DELAY_SIGNATURE2 = 0xC5057D5D
BOOT_DELAY_NONE = 0xFF
BOARD_TYPE = 9999
BOARD_NAME = "MORVET_H743"
CODE_OFFSET = 0x300
THUMB_BRANCH_TO_SELF = 0xE7FE


def build_info(path):
    """The firmware tag and commit from the build's information header."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    values = {}
    for name in ("VYR_BUILD_FIRMWARE_TAG", "VYR_BUILD_FIRMWARE_HASH"):
        m = re.search(r'#define\s+%s\s+"([^"]*)"' % name, text)
        if m is None:
            raise ValueError("%s: no %s" % (path, name))
        values[name] = m.group(1)
    return values["VYR_BUILD_FIRMWARE_TAG"], values["VYR_BUILD_FIRMWARE_HASH"]


def text_field(text, size):
    data = text.encode("ascii")[:size]
    return data + bytes(size - len(data))


def image(tag, commit, boot_delay=None):
    vectors = [0] * VECTORS
    vectors[0] = STACK_TOP
    vectors[1] = APP_LOAD_ADDRESS + CODE_OFFSET + 1
    for i in range(2, VECTORS):
        if i not in RESERVED_VECTORS:
            vectors[i] = APP_LOAD_ADDRESS + CODE_OFFSET + 2 + 1
    out = bytearray(struct.pack("<%dI" % VECTORS, *vectors))
    delay = BOOT_DELAY_NONE if boot_delay is None else boot_delay
    out += struct.pack("<II", BOOT_DELAY_SIGNATURE1 + delay, BOOT_DELAY_SIGNATURE2)
    out += struct.pack("<I", BOARD_TYPE)
    out += text_field(BOARD_NAME, 12)
    out += text_field(tag, 32)
    out += text_field(commit, 40)
    assert len(out) == CODE_OFFSET
    out += struct.pack("<HH", THUMB_BRANCH_TO_SELF, THUMB_BRANCH_TO_SELF)
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-info", required=True, help="the build's vyr_build_info.h")
    parser.add_argument("--output", required=True, help="the image file to write")
    parser.add_argument("--boot-delay", type=int, choices=range(0, 31), metavar="0..30",
                        help="seconds the boot loader waits before it starts this image")
    args = parser.parse_args()
    try:
        tag, commit = build_info(args.build_info)
    except (OSError, ValueError) as e:
        print("app_image: %s" % e, file=sys.stderr)
        return 1
    data = image(tag, commit, args.boot_delay)
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
