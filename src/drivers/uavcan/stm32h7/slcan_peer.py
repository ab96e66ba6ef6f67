#!/usr/bin/env python3
"""A CAN tool outside the firmware: python-can's serial-line (slcan) interface on the host's
adapter endpoint, talking to a DroneCAN node that runs on the FDCAN1 driver.

    slcan_peer.py CHANNEL BITRATE NODE_ID talk|deaf

talk: waits for the node's NodeStatus, asks it for GetNodeInfo and waits for the whole answer
(its frames reaching the node and the node answering). deaf: hears nothing for 2.5 s (more
than two NodeStatus periods). Exit status 0 when it saw what it should, 1 otherwise.
"""
import sys
import time

import can

NODE_STATUS_ID = 341
GET_NODE_INFO_ID = 1
OWN_NODE_ID = 100


def frame_fields(msg):
    cid = msg.arbitration_id
    return {
        'service': bool(cid & 0x80),
        'source': cid & 0x7F,
        'type': (cid >> 16) & 0xFF if cid & 0x80 else (cid >> 8) & 0xFFFF,
        'request': bool(cid & 0x8000),
        'destination': (cid >> 8) & 0x7F,
    }


def wait_for(bus, seconds, wanted):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        msg = bus.recv(timeout=0.2)
        if msg is not None and msg.is_extended_id and wanted(msg):
            return msg
    return None


def talk(bus, node_id):
    status = wait_for(bus, 5.0, lambda m: (not frame_fields(m)['service'] and frame_fields(m)['type'] == NODE_STATUS_ID
                                           and frame_fields(m)['source'] == node_id))
    if status is None:
        print('no NodeStatus from node %d' % node_id)
        return 1
    print('NodeStatus: %s' % status.data.hex())

    # GetNodeInfo request: single frame, empty payload, only the tail byte (start, end, id 5).
    transfer_id = 5
    request_id = (24 << 24) | (GET_NODE_INFO_ID << 16) | (1 << 15) | (node_id << 8) | (1 << 7) | OWN_NODE_ID
    bus.send(can.Message(arbitration_id=request_id, is_extended_id=True, data=[0xC0 | transfer_id]))

    def is_response(m):
        f = frame_fields(m)
        return (f['service'] and not f['request'] and f['type'] == GET_NODE_INFO_ID and f['source'] == node_id
                and f['destination'] == OWN_NODE_ID and (m.data[-1] & 0x1F) == transfer_id)

    first = wait_for(bus, 3.0, is_response)
    if first is None or not first.data[-1] & 0x80:
        print('no start of a GetNodeInfo response')
        return 1
    frames = 1
    last = first
    while not last.data[-1] & 0x40:
        last = wait_for(bus, 1.0, is_response)
        if last is None:
            print('GetNodeInfo response cut off after %d frames' % frames)
            return 1
        frames += 1
    print('GetNodeInfo response: %d frames' % frames)
    return 0 if frames > 1 else 1


def deaf(bus):
    msg = bus.recv(timeout=2.5)
    if msg is not None:
        print('heard a frame at the wrong rate: %s' % msg)
        return 1
    print('nothing heard')
    return 0


def main():
    channel, bitrate, node_id, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    bus = can.Bus(interface='slcan', channel=channel, bitrate=bitrate)
    try:
        return talk(bus, node_id) if mode == 'talk' else deaf(bus)
    finally:
        bus.shutdown()


if __name__ == '__main__':
    sys.exit(main())
