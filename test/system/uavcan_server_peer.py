#!/usr/bin/env python3
"""A node without a node id outside the firmware, on the host's CAN adapter (python-can's
serial-line interface), that asks the flight controller's servers for an id, a firmware update and
its image; written from the protocol's frame and encoding rules alone.

    uavcan_server_peer.py CHANNEL FC_NODE_ID FOLDER IMAGE UNIQUE_ID_HEX GET_NODE_INFO_SIGNATURE
                          GET_INFO_SIGNATURE READ_SIGNATURE

Prints "ready" once the adapter is open. Then:
1. asks anonymously for a node id with the 16-byte UNIQUE_ID_HEX (three parts, any id preferred)
   and prints "allocated N";
2. plays node N: NodeStatus every 0.5 s, GetNodeInfo answered with hardware 0.9 and image CRC
   0x1111; each BeginFirmwareUpdate request is answered ERROR_OK and printed as "update PATH
   source S"; after the first it asks GetInfo of PATH and of "nothing.bin" ("info NAME error E
   size S") and reads PATH to its end ("read N bytes same" when they equal IMAGE, "read N bytes
   differ" otherwise);
3. once FOLDER/phase2 exists, asks for an id again with the same unique id: "allocated again N";
4. ends once FOLDER/done exists (at most 90 s in all).
The signatures (hex) seed the CRC of the multi-frame transfers it sends. Exit status 0 when every
step could be carried out.
"""
import os
import sys
import time

import can

from uavcan_peer import NODE_STATUS, GET_NODE_INFO, Peer, fields, transfer_crc

ALLOCATION = 1
BEGIN_FIRMWARE_UPDATE = 40
GET_INFO = 45
READ = 48


class Reassembler:
    """Whole transfers from frames, keyed by (source, kind, type, transfer id)."""

    def __init__(self):
        self.parts = {}

    def take(self, msg):
        """The payload once the transfer's last frame is in (CRC bytes dropped), else None."""
        if not msg.is_extended_id or len(msg.data) == 0:
            return None
        f = fields(msg)
        tail = msg.data[-1]
        key = (f['source'], f['service'], f['request'], f['type'], tail & 0x1F)
        if tail & 0x80:
            self.parts[key] = b''
        if key not in self.parts:
            return None
        self.parts[key] += bytes(msg.data[:-1])
        if not tail & 0x40:
            return None
        data = self.parts.pop(key)
        return data if tail & 0x80 else data[2:]


class ServerPeer(Peer):
    def __init__(self, bus, fc_id, unique_id):
        super().__init__(bus, 0)
        self.fc_id = fc_id
        self.unique_id = unique_id
        self.rx = Reassembler()
        self.pending = []  # transfers received while waiting for a particular one

    def anonymous(self, type_id, payload):
        discriminator = transfer_crc(0, payload) & 0x3FFF
        can_id = (30 << 24) | (discriminator << 10) | ((type_id & 3) << 8)
        tid = self.next_tid(('anon', type_id))
        self.bus.send(can.Message(arbitration_id=can_id, is_extended_id=True, data=bytes(payload) + bytes([0xC0 | tid])))

    def respond(self, type_id, destination, tid, payload, signature=None):
        can_id = (30 << 24) | (type_id << 16) | (destination << 8) | (1 << 7) | self.own_id
        self.send_transfer(can_id, payload, tid, signature)

    def request_to_fc(self, type_id, payload, signature=None):
        tid = self.next_tid(('srv', type_id, self.fc_id))
        can_id = (30 << 24) | (type_id << 16) | (1 << 15) | (self.fc_id << 8) | (1 << 7) | self.own_id
        self.send_transfer(can_id, payload, tid, signature)
        return tid

    def receive(self, timeout):
        """(fields, payload) of the next whole transfer, or None after timeout seconds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = self.bus.recv(timeout=0.05)
            if m is None:
                continue
            payload = self.rx.take(m)
            if payload is not None:
                f = fields(m)
                f['tid'] = m.data[-1] & 0x1F
                return f, payload
        return None

    def allocate(self):
        """Asks for a node id; the id, or None when no answer came after ten tries."""
        parts = [(True, self.unique_id[:6]), (False, self.unique_id[6:12]), (False, self.unique_id[12:])]
        for _ in range(10):
            held = b''
            for first, part in parts:
                self.anonymous(ALLOCATION, bytes([(0 << 1) | int(first)]) + part)
                held += part
                answer = self.wait_allocation(held)
                if answer is None:
                    break
                if len(held) == 16:
                    return answer
            time.sleep(1.0)
        return None

    def wait_allocation(self, held):
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            got = self.receive(end - time.monotonic())
            if got is None:
                return None
            f, payload = got
            if f['service'] or f['type'] != ALLOCATION or f['source'] != self.fc_id:
                continue
            if payload[1:] == held:
                return payload[0] >> 1
        return None

    def node_info(self):
        status = self.node_status()
        software = bytes([1, 0, 2]) + (0).to_bytes(4, 'little') + (0x1111).to_bytes(8, 'little')
        hardware = bytes([0, 9]) + self.unique_id + bytes([0])
        return status + software + hardware + b'peer'

    def call(self, type_id, payload, signature=None, seconds=3.0):
        """The payload of the flight controller's answer to a request, or None. Requests to this
        node that arrive meanwhile are kept for the main loop."""
        tid = self.request_to_fc(type_id, payload, signature)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            got = self.receive(end - time.monotonic())
            if got is None:
                return None
            f, body = got
            if (f['service'] and not f['request'] and f['type'] == type_id and f['source'] == self.fc_id
                    and f['destination'] == self.own_id):
                return body
            self.pending.append(got)
        return None


def main():
    channel, fc_id, folder, image_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    unique_id = bytes.fromhex(sys.argv[5])
    info_signature, get_info_signature, read_signature = (int(a, 16) for a in sys.argv[6:9])
    with open(image_path, 'rb') as f:
        image = f.read()
    bus = can.Bus(interface='slcan', channel=channel, bitrate=1000000)
    peer = ServerPeer(bus, fc_id, unique_id)
    deadline = time.monotonic() + 90
    try:
        print('ready', flush=True)
        node_id = peer.allocate()
        if node_id is None:
            print('no allocation', flush=True)
            return 1
        print('allocated %d' % node_id, flush=True)
        peer.own_id = node_id

        updates = 0
        next_status = 0
        while time.monotonic() < deadline and not os.path.exists(os.path.join(folder, 'phase2')):
            if time.monotonic() >= next_status:
                peer.broadcast(NODE_STATUS, peer.node_status())
                next_status = time.monotonic() + 0.5
            got = peer.pending.pop(0) if peer.pending else peer.receive(0.1)
            if got is None:
                continue
            f, payload = got
            if not (f['service'] and f['request'] and f['destination'] == node_id):
                continue
            if f['type'] == GET_NODE_INFO:
                peer.respond(GET_NODE_INFO, f['source'], f['tid'], peer.node_info(), info_signature)
            elif f['type'] == BEGIN_FIRMWARE_UPDATE:
                path = payload[1:].decode(errors='replace')
                peer.respond(BEGIN_FIRMWARE_UPDATE, f['source'], f['tid'], bytes([0]))
                updates += 1
                print('update %s source %d' % (path, payload[0]), flush=True)
                if updates == 1:
                    for name in (path, 'nothing.bin'):
                        answer = peer.call(GET_INFO, name.encode(), get_info_signature)
                        if answer is None or len(answer) < 8:
                            print('info %s none' % name, flush=True)
                            continue
                        size = int.from_bytes(answer[0:5], 'little')
                        error = int.from_bytes(answer[5:7], 'little', signed=True)
                        print('info %s error %d size %d' % (name, error, size), flush=True)
                    data = b''
                    while True:
                        answer = peer.call(READ, len(data).to_bytes(5, 'little') + path.encode(), read_signature)
                        if answer is None or int.from_bytes(answer[0:2], 'little', signed=True) != 0:
                            print('read failed at %d' % len(data), flush=True)
                            break
                        data += answer[2:]
                        if len(answer) - 2 < 256:
                            print('read %d bytes %s' % (len(data), 'same' if data == image else 'differ'), flush=True)
                            break

        peer.own_id = 0
        again = peer.allocate()
        print('allocated again %s' % again, flush=True)
        while time.monotonic() < deadline and not os.path.exists(os.path.join(folder, 'done')):
            time.sleep(0.05)
        return 0 if again is not None else 1
    finally:
        bus.shutdown()


if __name__ == '__main__':
    sys.exit(main())
