#!/usr/bin/env python3
"""A DroneCAN peripheral outside the firmware, on the host's CAN adapter at dev/can0 (python-can's
serial-line interface, Debian's python3-can), written from the protocol's frame rules alone.

    uavcan_peer.py CHANNEL FC_NODE_ID PEER_NODE_ID DONE_FILE LOG_SIGNATURE INFO_SIGNATURE

Prints "ready" once the adapter is open, then watches the flight controller's node for 3.5 s
(NodeStatus and GlobalTimeSync, with their times), asks it for GetNodeInfo and prints what it
reported. Then it plays node PEER_NODE_ID: NodeStatus every 0.5 s, two LogMessages, until
DONE_FILE exists (at most 60 s); then asks the flight controller to restart and prints the answer.
The signatures (hex) seed the CRC of multi-frame transfers. Exit status 0 when every step could
be carried out; the caller checks the printed values.

The times printed are the adapter's time stamps of the frames (the bus's, that is the firmware's,
clock), not the times this program got round to reading them: python-can's serial-line reader
takes a byte per read and falls behind on a loaded host, and then reads frames late and in bursts.
"""
import os
import sys
import time

import can
from can.interfaces.slcan import slcanBus

NODE_STATUS = 341
GLOBAL_TIME_SYNC = 4
LOG_MESSAGE = 16383
GET_NODE_INFO = 1
RESTART_NODE = 5
RESTART_MAGIC = 0xACCE551B1E


class StampedSlcanBus(slcanBus):
    """python-can's serial-line adapter with the adapter's own time stamps turned on (Z1: each
    received frame ends with the bus time at its end, in ms modulo 60,000): a message's timestamp
    is that time in seconds, unwrapped from the first frame on."""

    WRAP_MS = 60000

    def __init__(self, *args, **kwargs):
        self._line = None
        self._last_ms = None
        self._wraps = 0
        self._stamps_on = False
        super().__init__(*args, **kwargs)

    def open(self):
        # The adapter takes the setting only while its channel is closed: python-can opens the
        # channel at the bit rate's setting (after a close) and once more at the end of its start.
        if not self._stamps_on:
            self._write('Z1')
            self._stamps_on = True
        super().open()

    def _read(self, timeout):
        self._line = super()._read(timeout)
        return self._line

    def _recv_internal(self, timeout):
        msg, filtered = super()._recv_internal(timeout)
        line = self._line
        if msg is not None and line and line[0] in 'Tt':
            # The stamp follows the data: T<8 id><dlc><data>, t<3 id><dlc><data>.
            start = (10 if line[0] == 'T' else 5) + 2 * msg.dlc
            stamp_ms = int(line[start:start + 4], 16)
            if self._last_ms is not None and stamp_ms < self._last_ms:
                self._wraps += 1
            self._last_ms = stamp_ms
            msg.timestamp = (self._wraps * self.WRAP_MS + stamp_ms) / 1000.0
        return msg, filtered


def crc16(data, crc=0xFFFF):
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def transfer_crc(signature, payload):
    return crc16(payload, crc16(signature.to_bytes(8, 'little')))


class Peer:
    def __init__(self, bus, own_id):
        self.bus = bus
        self.own_id = own_id
        self.transfer_ids = {}
        self.started = time.monotonic()

    def next_tid(self, key):
        tid = self.transfer_ids.get(key, 0)
        self.transfer_ids[key] = (tid + 1) % 32
        return tid

    def send_transfer(self, can_id, payload, tid, signature=None):
        if len(payload) <= 7:
            frames = [bytes(payload) + bytes([0xC0 | tid])]
        else:
            data = transfer_crc(signature, payload).to_bytes(2, 'little') + bytes(payload)
            chunks = [data[i:i + 7] for i in range(0, len(data), 7)]
            frames = []
            for n, chunk in enumerate(chunks):
                tail = (0x80 if n == 0 else 0) | (0x40 if n == len(chunks) - 1 else 0) | (0x20 if n % 2 else 0) | tid
                frames.append(chunk + bytes([tail]))
        for f in frames:
            self.bus.send(can.Message(arbitration_id=can_id, is_extended_id=True, data=f))

    def broadcast(self, type_id, payload, priority=16, signature=None):
        can_id = (priority << 24) | (type_id << 8) | self.own_id
        self.send_transfer(can_id, payload, self.next_tid(('msg', type_id)), signature)

    def request(self, type_id, destination, payload, priority=16):
        tid = self.next_tid(('srv', type_id, destination))
        can_id = (priority << 24) | (type_id << 16) | (1 << 15) | (destination << 8) | (1 << 7) | self.own_id
        self.send_transfer(can_id, payload, tid)
        return tid

    def node_status(self):
        uptime = int(time.monotonic() - self.started)
        # health OK (0), mode OPERATIONAL (0), sub-mode 0, vendor code 0x00AB
        return uptime.to_bytes(4, 'little') + bytes([0]) + (0xAB).to_bytes(2, 'little')


def fields(msg):
    cid = msg.arbitration_id
    service = bool(cid & 0x80)
    return {
        'service': service,
        'source': cid & 0x7F,
        'type': (cid >> 16) & 0xFF if service else (cid >> 8) & 0xFFFF,
        'request': bool(cid & 0x8000),
        'destination': (cid >> 8) & 0x7F,
    }


def collect_response(bus, peer_id, source, type_id, tid, seconds):
    """The payload of a (possibly multi-frame) service response, or None."""
    deadline = time.monotonic() + seconds
    data = b''
    while time.monotonic() < deadline:
        m = bus.recv(timeout=0.2)
        if m is None or not m.is_extended_id or len(m.data) == 0:
            continue
        f = fields(m)
        tail = m.data[-1]
        if not (f['service'] and not f['request'] and f['type'] == type_id and f['source'] == source
                and f['destination'] == peer_id and (tail & 0x1F) == tid):
            continue
        if tail & 0x80:
            data = b''
        data += bytes(m.data[:-1])
        if tail & 0x40:
            return data
    return None


def main():
    channel, fc_id, own_id = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    done_file, log_signature, info_signature = sys.argv[4], int(sys.argv[5], 16), int(sys.argv[6], 16)
    bus = StampedSlcanBus(channel=channel, bitrate=1000000)
    peer = Peer(bus, own_id)
    try:
        print('ready', flush=True)

        # The flight controller's node from its start on.
        first = None
        end = time.monotonic() + 3.5
        while time.monotonic() < end:
            m = bus.recv(timeout=0.1)
            if m is None or not m.is_extended_id:
                continue
            f = fields(m)
            if f['service'] or f['source'] != fc_id:
                continue
            now = m.timestamp
            if first is None:
                first = now
            if f['type'] == NODE_STATUS and len(m.data) == 8:
                mode = (m.data[4] >> 3) & 7
                print('status %.3f mode %d' % (now - first, mode), flush=True)
            elif f['type'] == GLOBAL_TIME_SYNC:
                print('timesync %.3f' % (now - first), flush=True)

        tid = peer.request(GET_NODE_INFO, fc_id, b'')
        payload = collect_response(bus, own_id, fc_id, GET_NODE_INFO, tid, 3.0)
        if payload is None or len(payload) < 2 + 7 + 15 + 19:
            print('no GetNodeInfo answer', flush=True)
            return 1
        crc, body = int.from_bytes(payload[:2], 'little'), payload[2:]
        print('info crc %s' % ('ok' if crc == transfer_crc(info_signature, body) else 'bad'), flush=True)
        sw = body[7:22]
        print('info sw %d.%d flags %d vcs %08x' % (sw[0], sw[1], sw[2], int.from_bytes(sw[3:7], 'little')), flush=True)
        hw = body[22:]
        print('info uid %s' % hw[2:18].hex(), flush=True)
        cert_len = hw[18]
        print('info name %s' % hw[19 + cert_len:].decode(), flush=True)

        # As a node of the bus: status, log messages, until the caller is done.
        peer.broadcast(NODE_STATUS, peer.node_status())
        peer.broadcast(LOG_MESSAGE, bytes([(2 << 5) | 4]) + b'peer' + b'50% done', priority=31, signature=log_signature)
        peer.broadcast(LOG_MESSAGE, bytes([(7 << 5) | 4]) + b'peer' + b'level seven', priority=31,
                       signature=log_signature)
        print('node up', flush=True)
        end = time.monotonic() + 60
        next_status = time.monotonic() + 0.5
        while not os.path.exists(done_file) and time.monotonic() < end:
            if time.monotonic() >= next_status:
                peer.broadcast(NODE_STATUS, peer.node_status())
                next_status += 0.5
            bus.recv(timeout=0.05)

        tid = peer.request(RESTART_NODE, fc_id, RESTART_MAGIC.to_bytes(5, 'little'))
        payload = collect_response(bus, own_id, fc_id, RESTART_NODE, tid, 3.0)
        print('restart %s' % ('none' if payload is None else ('ok' if payload[0] & 0x80 else 'refused')), flush=True)
        return 0
    finally:
        bus.shutdown()


if __name__ == '__main__':
    sys.exit(main())
