#!/usr/bin/env python3
"""A DroneCAN listener outside the firmware, on the host's CAN adapter (python-can's serial-line
interface), written from the protocol's frame rules alone.

    uavcan_listener.py CHANNEL SOURCE_NODE_ID DONE_FILE TYPE_ID...

Prints "ready" once the adapter is open, then one line per complete broadcast transfer of one of
the data type ids from SOURCE_NODE_ID until DONE_FILE exists (at most 90 s):

    <seconds since ready> <type id> <priority> <payload hex>

The payload of a multi-frame transfer is given without its CRC. Exit status 0 when the adapter
could be used; the caller checks the lines.
"""
import os
import sys
import time

import can


def main():
    channel, source, done_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    wanted = {int(t) for t in sys.argv[4:]}
    bus = can.Bus(interface='slcan', channel=channel, bitrate=1000000)
    try:
        print('ready', flush=True)
        started = time.monotonic()
        partial = {}
        while not os.path.exists(done_file) and time.monotonic() < started + 90:
            m = bus.recv(timeout=0.1)
            if m is None or not m.is_extended_id or len(m.data) == 0:
                continue
            cid = m.arbitration_id
            if cid & 0x80 or (cid & 0x7F) != source:
                continue  # a service transfer, or another node's
            type_id = (cid >> 8) & 0xFFFF
            if type_id not in wanted:
                continue
            tail = m.data[-1]
            key = (type_id, tail & 0x1F)
            if tail & 0x80:
                partial[key] = b''
            if key not in partial:
                continue  # joined in the middle of a transfer
            partial[key] += bytes(m.data[:-1])
            if tail & 0x40:
                payload = partial.pop(key)
                if not tail & 0x80:
                    payload = payload[2:]  # the transfer CRC
                print('%.4f %d %d %s' % (time.monotonic() - started, type_id, cid >> 24, payload.hex()), flush=True)
        return 0
    finally:
        bus.shutdown()


if __name__ == '__main__':
    sys.exit(main())
