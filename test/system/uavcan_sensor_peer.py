#!/usr/bin/env python3
"""Sensor nodes outside the firmware, on the host's CAN adapter (python-can's serial-line
interface), written from the protocol's encoding rules alone.

    uavcan_sensor_peer.py CHANNEL DONE_FILE FIX2_SIGNATURE BATTERY_INFO_SIGNATURE

Plays three nodes, each broadcasting every 0.1 s until DONE_FILE exists (at most 60 s): node 20 a
magnetometer (MagneticFieldStrength2: 0.25, -0.125, 0.5 gauss), node 30 a GNSS receiver (Fix2:
46.5 N 6.6 E, 400 m above sea level, 3D fix, moving 3 m/s north and 4 m/s east) and node 40 a
battery monitor (BatteryInfo: 16.0 V, 2.5 A, 80 %, 298.15 K, in use, model instance 1234). Prints
"ready" once the adapter is open. The signatures (hex) seed the CRC of multi-frame transfers.
"""
import os
import struct
import sys
import time

import can

from uavcan_peer import NODE_STATUS, Peer

MAGNETIC_FIELD_STRENGTH2 = 1002
FIX2 = 1063
BATTERY_INFO = 1092


class BitWriter:
    """A value of N bits goes out as its little-endian bytes, each whole byte and then the
    remaining high bits most significant bit first, packed back to back."""

    def __init__(self):
        self.bits = []

    def uint(self, value, width):
        value &= (1 << width) - 1
        while width >= 8:
            self._put(value & 0xFF, 8)
            value >>= 8
            width -= 8
        if width:
            self._put(value, width)

    def int(self, value, width):
        self.uint(value & ((1 << width) - 1), width)

    def f16(self, value):
        self.uint(struct.unpack('<H', struct.pack('<e', value))[0], 16)

    def f32(self, value):
        self.uint(struct.unpack('<I', struct.pack('<f', value))[0], 32)

    def _put(self, value, width):
        for i in range(width - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def payload(self):
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            chunk = self.bits[i:i + 8] + [0] * (8 - len(self.bits[i:i + 8]))
            out.append(int(''.join(str(b) for b in chunk), 2))
        return bytes(out)


def magnetic_field():
    w = BitWriter()
    w.uint(0, 8)  # sensor id
    for v in (0.25, -0.125, 0.5):
        w.f16(v)
    # the covariance is the tail array: empty, no length
    return w.payload()


def fix2():
    w = BitWriter()
    w.uint(0, 56)  # timestamp
    w.uint(0, 56)  # GNSS time stamp
    w.uint(0, 3)  # no time standard
    w.uint(0, 13)
    w.uint(0, 8)  # leap seconds
    w.int(660000000, 37)  # longitude, 1e-8 degrees
    w.int(4650000000, 37)  # latitude
    w.int(450000, 27)  # height above the ellipsoid, mm
    w.int(400000, 27)  # height above sea level, mm
    for v in (3.0, 4.0, 0.0):
        w.f32(v)
    w.uint(12, 6)  # satellites
    w.uint(3, 2)  # 3D fix
    w.uint(0, 4)  # single
    w.uint(0, 6)
    w.uint(6, 6)  # covariance: 6 elements, not the last field
    for v in (4.0, 4.0, 9.0, 0.25, 0.25, 0.25):
        w.f16(v)
    w.f16(1.5)  # pdop
    return w.payload()


def battery_info():
    w = BitWriter()
    for v in (298.15, 16.0, 2.5, 40.0, 64.0, 80.0, 0.0):
        w.f16(v)  # temperature, voltage, current, power, remaining Wh, full Wh, hours to full
    w.uint(1, 11)  # in use
    w.uint(100, 7)  # health
    w.uint(80, 7)  # charge
    w.uint(0, 7)
    w.uint(0, 8)  # battery id
    w.uint(1234, 32)  # model instance id
    return w.payload()


def main():
    channel, done_file = sys.argv[1], sys.argv[2]
    fix2_signature, battery_signature = int(sys.argv[3], 16), int(sys.argv[4], 16)
    bus = can.Bus(interface='slcan', channel=channel, bitrate=1000000)
    mag, gnss, battery = Peer(bus, 20), Peer(bus, 30), Peer(bus, 40)
    try:
        print('ready', flush=True)
        end = time.monotonic() + 60
        sent = 0
        while not os.path.exists(done_file) and time.monotonic() < end:
            for node in (mag, gnss, battery):
                if sent % 10 == 0:
                    node.broadcast(NODE_STATUS, node.node_status())
            mag.broadcast(MAGNETIC_FIELD_STRENGTH2, magnetic_field())
            gnss.broadcast(FIX2, fix2(), signature=fix2_signature)
            battery.broadcast(BATTERY_INFO, battery_info(), signature=battery_signature)
            sent += 1
            if sent == 1:
                print('sending', flush=True)
            deadline = time.monotonic() + 0.1
            while time.monotonic() < deadline:
                bus.recv(timeout=0.02)
        print('sent %d' % sent, flush=True)
        return 0
    finally:
        bus.shutdown()


if __name__ == '__main__':
    sys.exit(main())
