#!/usr/bin/env python3
"""Uploads an application image through the boot loader's upload protocol.

    upload.py --port PATH [--wait SECONDS] [--if-changed] [--state FILE] IMAGE

PATH is the loader's serial port: on the host the pseudo-terminal ROOT/dev/ttyACM0 (USB) or
ROOT/dev/ttyS0 (the UART). The uploader waits up to --wait seconds for a boot loader to answer
there, checks that the image is built for the board (its board type at offset 0x2A8) and fits,
erases, programs the image in 252-byte blocks, compares the loader's CRC of the whole application
area with its own (the image padded with 0xFF) and reboots into the new application.

With --if-changed it first asks for the CRC and, when the flash already holds this image, only
reboots into it.

With --state, FILE is the supervisor's record of the program it runs on the board (written by
Tools/run_supervisor.sh --state: "bootloader N", "application N", "starting"; N counts the
programs started). The port is then opened only while the boot loader runs, and only a port that
was there while the same run of the loader went on: once the application runs, its USB port is a
ground station's, and the uploader neither opens, writes nor reads it. It ends at once when the
application runs (the loader's window was missed: `reboot -b` on the console reaches it again)
and waits while the record names no program yet. Without the file (no supervisor) the port is
used as given.

Exit code 0 when the application was started, 1 otherwise (with the reason on standard error).
"""

import argparse
import os
import select
import struct
import sys
import termios
import time
import tty
import zlib

INSYNC = 0x12
EOC = 0x20
OK = 0x10
FAILED = 0x11
INVALID = 0x13

GET_SYNC = 0x21
GET_DEVICE = 0x22
CHIP_ERASE = 0x23
PROG_MULTI = 0x27
GET_CRC = 0x29
BOOT = 0x30

DEVICE_BL_REV = 1
DEVICE_BOARD_ID = 2
DEVICE_FW_SIZE = 4

BLOCK = 252
BOARD_TYPE_OFFSET = 0x2A8
SUPPORTED_REVISIONS = (5,)
ERASE_TIMEOUT = 30.0
REPLY_TIMEOUT = 2.0


class UploadError(Exception):
    pass


def crc32(data):
    """CRC-32 (reflected polynomial 0xEDB88320) from 0 without a final inversion, as the loader
    computes it: the common CRC-32 starts from and inverts with 0xFFFFFFFF."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(self.fd)
            attrs = termios.tcgetattr(self.fd)
            attrs[4] = attrs[5] = termios.B57600
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        except termios.error:
            pass  # not a terminal: bytes pass as they are

    def close(self):
        os.close(self.fd)

    def write(self, data):
        view = memoryview(bytes(data))
        while view:
            try:
                n = os.write(self.fd, view)
            except BlockingIOError:
                select.select([], [self.fd], [], 1.0)
                continue
            view = view[n:]

    def read(self, n, timeout):
        """Exactly n bytes, or fewer when timeout seconds pass first."""
        out = bytearray()
        deadline = time.monotonic() + timeout
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                break
            try:
                chunk = os.read(self.fd, n - len(out))
            except BlockingIOError:
                continue
            except OSError as e:
                raise UploadError("the port went away (%s)" % e.strerror)
            if not chunk:
                raise UploadError("the port went away")
            out += chunk
        return bytes(out)

    def drain(self):
        while self.read(256, 0.02):
            pass


class Loader:
    def __init__(self, port):
        self.port = port

    def command(self, data, reply_len=0, timeout=REPLY_TIMEOUT, what="command"):
        self.port.write(bytes(data))
        reply = self.port.read(reply_len + 2, timeout)
        if len(reply) < reply_len + 2:
            raise UploadError("%s: no answer from the boot loader" % what)
        status = reply[reply_len:]
        if status[0] != INSYNC:
            raise UploadError("%s: out of sync (0x%02x)" % (what, status[0]))
        if status[1] == FAILED:
            raise UploadError("%s: the boot loader reports a failure" % what)
        if status[1] == INVALID:
            raise UploadError("%s: the boot loader refused the command" % what)
        if status[1] != OK:
            raise UploadError("%s: unexpected status 0x%02x" % (what, status[1]))
        return reply[:reply_len]

    def sync(self):
        self.port.drain()
        self.command([GET_SYNC, EOC], what="sync")

    def device(self, item):
        return struct.unpack("<I", self.command([GET_DEVICE, item, EOC], 4, what="device information"))[0]

    def crc(self):
        return struct.unpack("<I", self.command([GET_CRC, EOC], 4, what="CRC"))[0]

    def erase(self):
        self.command([CHIP_ERASE, EOC], timeout=ERASE_TIMEOUT, what="erase")

    def program(self, block):
        self.command(bytes([PROG_MULTI, len(block)]) + block + bytes([EOC]), what="program")

    def reboot(self):
        self.command([BOOT, EOC], what="reboot")


class ApplicationRuns(UploadError):
    pass


def supervised_program(state):
    """The supervisor's record: ("bootloader", N), ("application", N), ("starting", 0)...; None
    without a supervisor (no record)."""
    if state is None:
        return None
    try:
        with open(state) as f:
            words = f.read().split()
    except FileNotFoundError:
        return None
    except OSError:
        return ("starting", 0)
    if len(words) == 2 and words[1].isdigit():
        return (words[0], int(words[1]))
    return ("starting", 0)  # being written


def open_loader_port(path, state):
    """The port, opened only while the boot loader runs (with a supervisor's record); None while
    no loader runs. The record is read before and after the open: the same run of the loader both
    times means the port opened was that loader's, as the supervisor removes a program's ports
    before it records the next program and starts it."""
    before = supervised_program(state)
    if before is not None:
        if before[0] == "application":
            raise ApplicationRuns("the application runs: the boot loader's window was missed "
                                  "(`reboot -b` on the console starts the boot loader again)")
        if before[0] != "bootloader":
            return None
    port = Port(path)
    if supervised_program(state) != before:
        port.close()
        return None
    return port


def connect(path, wait, state=None):
    """Opens the port and syncs with the loader, trying again until wait seconds have passed."""
    deadline = time.monotonic() + wait
    while True:
        port = None
        try:
            port = open_loader_port(path, state)
            if port is not None:
                loader = Loader(port)
                loader.sync()
                return loader
        except ApplicationRuns:
            if port is not None:
                port.close()
            raise
        except (OSError, UploadError):
            if port is not None:
                port.close()
        if time.monotonic() >= deadline:
            raise UploadError("no boot loader answers on %s" % path)
        time.sleep(0.1)


def upload(path, image, wait, if_changed, log, state=None):
    loader = connect(path, wait, state)
    try:
        revision = loader.device(DEVICE_BL_REV)
        if revision not in SUPPORTED_REVISIONS:
            raise UploadError("boot loader protocol revision %d is not supported" % revision)
        board = loader.device(DEVICE_BOARD_ID)
        size = loader.device(DEVICE_FW_SIZE)
        if len(image) >= BOARD_TYPE_OFFSET + 4:
            image_board = struct.unpack_from("<I", image, BOARD_TYPE_OFFSET)[0]
            if image_board != board:
                raise UploadError("the image is for board %d, the boot loader runs on board %d" % (image_board, board))
        padded = image + b"\xff" * (-len(image) % 4)
        if len(padded) > size:
            raise UploadError("the image (%d bytes) does not fit the %d bytes of flash" % (len(padded), size))
        expected = crc32(padded + b"\xff" * (size - len(padded)))
        log("board %d, boot loader protocol %d, %d bytes of flash" % (board, revision, size))

        if if_changed and loader.crc() == expected:
            log("the flash holds this image already")
        else:
            log("erasing")
            loader.erase()
            log("programming %d bytes" % len(padded))
            for offset in range(0, len(padded), BLOCK):
                loader.program(padded[offset:offset + BLOCK])
            crc = loader.crc()
            if crc != expected:
                raise UploadError("verification failed: the boot loader's CRC 0x%08x, the image's 0x%08x" % (crc, expected))
            log("verified (CRC 0x%08x)" % crc)
        loader.reboot()
        log("rebooting into the application")
    finally:
        loader.port.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", required=True, help="the boot loader's serial port")
    parser.add_argument("--wait", type=float, default=30.0, help="seconds to wait for the boot loader (30)")
    parser.add_argument("--if-changed", action="store_true", help="only reboot when the flash holds this image")
    parser.add_argument("--state", help="the supervisor's record of the program it runs: the port is used only "
                        "while the boot loader runs")
    parser.add_argument("image", help="the application image (.bin)")
    args = parser.parse_args()

    def log(text):
        print("upload: %s" % text, file=sys.stderr, flush=True)

    try:
        with open(args.image, "rb") as f:
            image = f.read()
        if not image:
            raise UploadError("%s is empty" % args.image)
        upload(args.port, image, args.wait, args.if_changed, log, args.state)
    except (OSError, UploadError) as e:
        log(str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
