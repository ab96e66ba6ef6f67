#!/usr/bin/env python3
"""A DroneCAN listener outside the firmware, on the host's serial-line CAN adapter, written from
the protocol's frame rules alone.

    uavcan_listener.py CHANNEL SOURCE_NODE_ID DONE_FILE TYPE_ID...

Sets the adapter to 1 Mbit/s with time stamps on, prints "ready" once the channel is open, then
one line per complete broadcast transfer of one of the data type ids from SOURCE_NODE_ID until
DONE_FILE exists (at most 90 s of the host's time):

    <seconds> <type id> <priority> <payload hex>

The seconds are the adapter's time stamp of the transfer's last frame (the bus's, that is the
firmware's, clock; unwrapped, from the first frame heard), not the time this program got round
to reading it: on a busy host it reads late and in bursts. At the end it asks the adapter for
its status flags and prints "flags <hex>" (0x08: the adapter dropped frames the line had no room
for). The payload of a multi-frame transfer is given without its CRC. Exit status 0 when the
adapter could be used; the caller checks the lines.

The line is read a buffer at a time: a reader that takes one byte per read falls behind the
bus's traffic on a loaded host.
"""
import os
import select
import sys
import termios
import time
import tty

WRAP_MS = 60000


class Line:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.pending = b''

    def send(self, text):
        os.write(self.fd, text.encode() + b'\r')

    def lines(self, timeout):
        """The lines (answers and frames, without their CR or BEL) that came within timeout."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        self.pending += os.read(self.fd, 65536)
        parts = self.pending.replace(b'\a', b'\a\r').split(b'\r')
        self.pending = parts.pop()
        return [p.decode('ascii', 'replace') for p in parts]

    def command(self, text):
        """Sends a command and waits for its answer (CR, or BEL for a refusal): True when taken."""
        self.send(text)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            for line in self.lines(0.1):
                if line.endswith('\a'):
                    return False
                if line == '':
                    return True
        return False


def main():
    channel, source, done_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    wanted = {int(t) for t in sys.argv[4:]}
    line = Line(channel)
    line.command('C')
    for setting in ('S8', 'Z1', 'O'):
        if not line.command(setting):
            print('adapter refused %s' % setting, flush=True)
            return 1
    print('ready', flush=True)
    started = time.monotonic()
    partial = {}
    first_ms = None
    last_ms = 0
    flags = None
    asked = False
    while time.monotonic() < started + 90 and flags is None:
        if not asked and os.path.exists(done_file):
            line.send('F')  # answered after the frames already on the line
            asked = True
        for text in line.lines(0.1):
            if text.startswith('F') and len(text) == 3:
                flags = text[1:]
                continue
            try:
                # An answer, a standard frame (DroneCAN frames are extended) or a line cut short
                # (the adapter flags an overrun then) is no frame here.
                if not text.startswith('T') or len(text) != 14 + 2 * int(text[9]):
                    continue
                cid = int(text[1:9], 16)
                dlc = int(text[9])
                data = bytes.fromhex(text[10:10 + 2 * dlc])
                stamp = int(text[10 + 2 * dlc:], 16)
            except (ValueError, IndexError):
                continue
            if first_ms is None:
                first_ms = stamp
            # Unwrapped: frames come far more often than once a minute.
            last_ms += (stamp - first_ms - last_ms) % WRAP_MS
            if dlc == 0 or cid & 0x80 or (cid & 0x7F) != source:
                continue  # a service transfer, or another node's
            type_id = (cid >> 8) & 0xFFFF
            if type_id not in wanted:
                continue
            tail = data[-1]
            key = (type_id, tail & 0x1F)
            if tail & 0x80:
                partial[key] = b''
            if key not in partial:
                continue  # joined in the middle of a transfer
            partial[key] += data[:-1]
            if tail & 0x40:
                payload = partial.pop(key)
                if not tail & 0x80:
                    payload = payload[2:]  # the transfer CRC
                print('%.3f %d %d %s' % (last_ms / 1000, type_id, cid >> 24, payload.hex()), flush=True)
    print('flags %s' % flags, flush=True)
    line.command('C')
    return 0


if __name__ == '__main__':
    sys.exit(main())
