'use strict';
/*
 * The booted firmware's link services, driven by a ground station (255/190, node-mavlink) on the
 * USB port, which runs with file transfer on:
 *
 *   node mavlink_link_services_system_test.cjs <firmware>
 *
 * 1. File transfer: the SD card's listing page by page, sessions, reads, the path rules, writes
 *    with their CRC, a repeated write answered from the reply cache, truncation, renames and
 *    directories, a burst read of 100000 bytes, a session closed after 10 s without requests.
 * 2. Log download: the logs of two date folders listed, 200 bytes of one in 90-byte pieces, a
 *    request at the end of a log, erasing.
 * 3. The remote shell: `ver all` over SERIAL_CONTROL answers what the console prints, a message
 *    without RESPOND closes the shell.
 * 4. Component metadata: COMPONENT_INFORMATION on request names the general metadata file; fetched
 *    with the file transfer at that address and decompressed, it has version 1 and the announced
 *    checksum, and lists files whose checksums match them as fetched.
 * Before them, events: CURRENT_EVENT_SEQUENCE with the reset flag every 3 s, an event reaching
 * the station with its id, REQUEST_EVENT for a lost one; log streaming without a logger ends
 * after 300 ms.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, check, fail, until, sleep, commandLong, gcsHeartbeat } = require('./mavlink_system_test.cjs');
const { Station, crc32part, make } = require('./mavlink_services_system_test.cjs');

const GCS = new mav.MavLinkProtocolV2(255, 190);

const ACK = 128;
const NAK = 129;
const OP = { none: 0, terminate: 1, reset: 2, list: 3, openRO: 4, read: 5, create: 6, write: 7, remove: 8, mkdir: 9,
	rmdir: 10, openWO: 11, truncate: 12, rename: 13, crc: 14, burst: 15 };
const ERR = { failErrno: 2, noSessions: 5, eof: 6, exists: 8, protected: 9, notFound: 10 };

// Bytes of a test file, varied so that a shifted or repeated block shows.
function pattern(n) {
	const b = Buffer.alloc(n);
	for (let i = 0; i < n; i++) {
		b[i] = (i * 7 + Math.floor(i / 251)) & 0xff;
	}
	return b;
}

// The payload of a message padded to its full length (MAVLink 2 cuts trailing zeros).
function payloadOf(p, length) {
	return Buffer.concat([p.payload, Buffer.alloc(Math.max(0, length - p.payload.length))]);
}

// REQUEST_EVENT, which the peer's tables lack.
class RequestEvent extends mav.MavLinkData {
	constructor() {
		super();
		this.targetSystem = 0;
		this.targetComponent = 0;
		this.firstSequence = 0;
		this.lastSequence = 0;
	}
}
RequestEvent.MSG_ID = 412;
RequestEvent.MSG_NAME = 'REQUEST_EVENT';
RequestEvent.PAYLOAD_LENGTH = 6;
RequestEvent.MAGIC_NUMBER = 33;
RequestEvent.FIELDS = [
	new mav.MavLinkPacketField('first_sequence', 'firstSequence', 0, false, 2, 'uint16_t', ''),
	new mav.MavLinkPacketField('last_sequence', 'lastSequence', 2, false, 2, 'uint16_t', ''),
	new mav.MavLinkPacketField('target_system', 'targetSystem', 4, false, 1, 'uint8_t', ''),
	new mav.MavLinkPacketField('target_component', 'targetComponent', 5, false, 1, 'uint8_t', ''),
];

// The station's side of the file transfer protocol.
class Ftp {
	constructor(station) {
		this.station = station;
		this.peer = station.peer;
		this.seq = 1000;
	}

	// Sends a request (seq: to repeat an earlier one) and returns its reply's header and data.
	async request(opcode, { data = Buffer.alloc(0), offset = 0, size = null, seq = null } = {}) {
		const number = seq === null ? this.seq : seq;
		if (seq === null) {
			this.seq = (this.seq + 2) & 0xffff;
		}
		const payload = Buffer.alloc(251);
		payload.writeUInt16LE(number, 0);
		payload[3] = opcode;
		payload[4] = size === null ? data.length : size;
		payload.writeUInt32LE(offset, 8);
		Buffer.from(data).copy(payload, 12);
		const from = this.peer.mark();
		this.station.send(make(mav.common.FileTransferProtocol, { targetNetwork: 0, targetSystem: 1, targetComponent: 1,
			payload: [...payload] }));
		const p = await this.peer.waitFor((q) => q.header.msgid === 110 && payloadOf(q, 254).readUInt16LE(3) === ((number + 1) & 0xffff),
			5000, `the reply to FTP ${opcode}`, from);
		return Ftp.parse(p);
	}

	static parse(p) {
		const b = payloadOf(p, 254);
		const r = { targetSystem: b[1], targetComponent: b[2], seq: b.readUInt16LE(3), opcode: b[6], size: b[7], reqOpcode: b[8],
			burstComplete: b[9], offset: b.readUInt32LE(11), raw: b };
		r.data = b.subarray(15, 15 + r.size);
		r.error = r.opcode === NAK ? r.data[0] : 0;
		r.u32 = r.size >= 4 ? r.data.readUInt32LE(0) : null;
		return r;
	}

	path(text) {
		return { data: Buffer.from(text, 'latin1') };
	}
}

// On the lockstep clock paced at real time: the events' 3 s period, the file transfer's session
// time-out and the log streaming's wait for a logger count the firmware's time, which a loaded
// host slows down with the firmware instead of letting it run on while the tasks wait for the
// processor. The period is timed on the firmware's clock (sentAtMs): the station's own times are
// no measure of it, as a station held up by a loaded host reads one message late and the next on
// time.
async function boot(root) {
	const fc = new Firmware(root, ['--speed', '1']);
	await fc.waitFor('nsh> ');
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0');
	const gcs = new Station(path.join(root, 'dev/ttyACM0'), GCS);
	gcs.send(gcsHeartbeat());
	return { fc, gcs };
}

async function fileTransferScenario(fc, gcs, root) {
	const ftp = new Ftp(gcs);
	const sd = path.join(root, 'fs/microsd');

	// ---- listing ----
	// A folder of its own: a listing is paged by entry offset, and a file the firmware adds to
	// the card's root meanwhile (its logs, its parameter backup) would shift the pages.
	const listed = path.join(sd, 'listed');
	fs.mkdirSync(path.join(listed, 'ftp_dir'), { recursive: true });
	const names = [];
	for (let i = 0; i < 40; i++) {
		names.push(`listed_file_${i}.bin`);
		fs.writeFileSync(path.join(listed, names[i]), Buffer.alloc(i * 3));
	}
	const entries = [];
	let pages = 0;
	for (;;) {
		const r = await ftp.request(OP.list, { ...ftp.path('/fs/microsd/listed'), offset: entries.length });
		if (r.opcode === NAK) {
			check(r.error === ERR.eof && entries.length > 0, `the listing ends with EOF (6) after ${entries.length} entries`);
			break;
		}
		if (r.size > 239 || r.size === 0) {
			fail(`page ${pages} holds ${r.size} bytes`);
		}
		entries.push(...r.data.toString('latin1').split('\0').slice(0, -1));
		pages++;
	}
	check(pages >= 3, `the listing took ${pages} pages`);
	const files = new Map(entries.filter((e) => e[0] === 'F').map((e) => e.slice(1).split('\t')));
	check(names.every((n, i) => files.get(n) === String(i * 3)), 'every file listed as "F<name>\\t<size>"');
	check(entries.includes('Dftp_dir') && entries.filter((e) => e === 'S').length === 2, 'the folder as "D", . and .. as "S"');

	// ---- a read session ----
	const big = pattern(100000);
	fs.writeFileSync(path.join(sd, 'big.bin'), big);
	let r = await ftp.request(OP.openRO, ftp.path('/fs/microsd/big.bin'));
	check(r.opcode === ACK && r.size === 4 && r.u32 === 100000, 'open read-only returns the size');
	r = await ftp.request(OP.read, { offset: 100000, size: 239 });
	check(r.error === ERR.eof, 'reading at the size: NAK 6');
	r = await ftp.request(OP.openRO, ftp.path('/fs/microsd/listed/listed_file_1.bin'));
	check(r.error === ERR.noSessions, 'a second open: NAK 5');
	r = await ftp.request(OP.read, { offset: 1000, size: 239 });
	check(r.opcode === ACK && r.data.equals(big.subarray(1000, 1239)), 'a read returns the bytes at its offset');

	// A burst of the whole file, burst after burst. A frame the link had to drop (its queue is
	// shared with the streams) leaves a gap: as a station does, the data behind it is passed over
	// and the next burst starts where the gap is.
	const received = [];
	let got = 0;
	let firstBurst = null;
	let eof = false;
	for (let bursts = 0; !eof && bursts < 100; bursts++) {
		const from = gcs.peer.mark();
		const seq = ftp.seq;
		ftp.seq = (ftp.seq + 2) & 0xffff;
		const payload = Buffer.alloc(251);
		payload.writeUInt16LE(seq, 0);
		payload[3] = OP.burst;
		payload.writeUInt32LE(got, 8);
		gcs.send(make(mav.common.FileTransferProtocol, { targetNetwork: 0, targetSystem: 1, targetComponent: 1, payload: [...payload] }));
		const start = got;
		let index = from;
		for (;;) {
			const p = await gcs.peer.waitFor((q) => q.header.msgid === 110, 10000, 'burst data', index);
			index = gcs.peer.packets.indexOf(p) + 1;
			const d = Ftp.parse(p);
			if (d.opcode === NAK) {
				check(d.error === ERR.eof, 'a burst ends with EOF (6) at the end of the file');
				eof = got === 100000;
				break;
			}
			if (d.offset === got) {
				received.push(Buffer.from(d.data));
				got += d.size;
			}
			if (d.burstComplete) {
				if (firstBurst === null) {
					firstBurst = d.offset + d.size - start;
				}
				break;
			}
		}
	}
	check(eof, 'the bursts reach the end of the file');
	check(Buffer.concat(received).equals(big), 'the burst read returns the identical 100000 bytes');
	check(firstBurst !== null && firstBurst > 35000 && firstBurst < 45000,
		`the first burst completes after more than 35000 bytes (${firstBurst})`);
	r = await ftp.request(OP.terminate);
	check(r.opcode === ACK, 'terminate');

	// ---- the path rules ----
	for (const [opcode, p, what] of [[OP.create, '/etc/new.txt', 'create under /etc'],
		[OP.create, '/fs/mtd_caldata', 'create /fs/mtd_caldata'], [OP.openRO, '/fs/microsd/../x', 'a path climbing out']]) {
		r = await ftp.request(opcode, ftp.path(p));
		check(r.error === ERR.protected, `${what}: NAK 9`);
	}
	await fc.waitFor('FTP: rejecting path traversal in /fs/microsd/../x', 5000);
	r = await ftp.request(OP.create, ftp.path('/fs/microsd/a..b'));
	check(r.opcode === ACK && fs.existsSync(path.join(sd, 'a..b')), '"a..b" is a name like any other');
	await ftp.request(OP.reset);

	// ---- writing, with the CRC ----
	const up = pattern(1000);
	r = await ftp.request(OP.create, ftp.path('/fs/microsd/up.bin'));
	check(r.opcode === ACK, 'create');
	for (let off = 0; off < up.length; off += 239) {
		r = await ftp.request(OP.write, { data: up.subarray(off, off + 239), offset: off });
		if (r.opcode !== ACK || r.u32 !== Math.min(239, up.length - off)) {
			fail(`write at ${off}`);
		}
	}
	await ftp.request(OP.terminate);
	check(fs.readFileSync(path.join(sd, 'up.bin')).equals(up), 'written in 239-byte chunks');
	r = await ftp.request(OP.crc, ftp.path('/fs/microsd/up.bin'));
	check(r.u32 === crc32part(up, 0), `CalcFileCRC32 is crc32part from 0 (0x${r.u32.toString(16)})`);
	fs.writeFileSync(path.join(sd, 'check.txt'), '123456789');
	r = await ftp.request(OP.crc, ftp.path('/fs/microsd/check.txt'));
	check(r.u32 === 0x2DFD2D88, `"123456789" gives 0x2DFD2D88 (0x${r.u32.toString(16)})`);

	// A write repeated with its sequence number: the cached reply, nothing written again.
	await ftp.request(OP.openWO, ftp.path('/fs/microsd/w.bin'));
	const first = await ftp.request(OP.write, { data: Buffer.from('ABCD'), offset: 0, seq: 3000 });
	fs.writeFileSync(path.join(sd, 'w.bin'), 'Z');
	const again = await ftp.request(OP.write, { data: Buffer.from('ABCD'), offset: 0, seq: 3000 });
	check(first.raw.equals(again.raw) && fs.readFileSync(path.join(sd, 'w.bin'), 'latin1') === 'Z',
		'a repeated write is answered from the cache and not written twice');
	await ftp.request(OP.terminate);

	// ---- truncation, renames, directories ----
	fs.writeFileSync(path.join(sd, 't.bin'), pattern(1000));
	r = await ftp.request(OP.truncate, { ...ftp.path('/fs/microsd/t.bin'), offset: 10 });
	check(r.opcode === ACK && fs.readFileSync(path.join(sd, 't.bin')).equals(pattern(10))
		&& !fs.existsSync(path.join(sd, '.trunc.tmp')), 'a 1000-byte file truncated to 10, no .trunc.tmp left');
	r = await ftp.request(OP.rename, { data: Buffer.from('/fs/microsd/t.bin\0/fs/microsd/t2.bin\0', 'latin1') });
	check(r.opcode === ACK && fs.existsSync(path.join(sd, 't2.bin')) && !fs.existsSync(path.join(sd, 't.bin')), 'rename');
	r = await ftp.request(OP.mkdir, ftp.path('/fs/microsd/newdir'));
	check(r.opcode === ACK && fs.statSync(path.join(sd, 'newdir')).isDirectory(), 'mkdir');
	r = await ftp.request(OP.mkdir, ftp.path('/fs/microsd/newdir'));
	check(r.error === ERR.exists, 'mkdir of an existing folder: NAK 8');
	r = await ftp.request(OP.rmdir, ftp.path('/fs/microsd/newdir'));
	check(r.opcode === ACK && !fs.existsSync(path.join(sd, 'newdir')), 'rmdir');
	r = await ftp.request(OP.remove, ftp.path('/fs/microsd/t2.bin'));
	check(r.opcode === ACK && !fs.existsSync(path.join(sd, 't2.bin')), 'remove');
	r = await ftp.request(OP.remove, ftp.path('/fs/microsd/t2.bin'));
	check(r.error === ERR.notFound, 'removing it again: NAK 10');

	// ---- a session left alone ----
	const from = fc.output.length;
	r = await ftp.request(OP.openRO, ftp.path('/fs/microsd/up.bin'));
	check(r.opcode === ACK, 'a session opened and left alone');
	await fc.waitFor('Session was closed without activity', 25000, from);
	r = await ftp.request(OP.read, { offset: 0, size: 10 });
	check(r.error === 4, 'after 10 s without requests the session is closed (NAK 4)');
}

async function logDownloadScenario(fc, gcs, root) {
	const logRoot = path.join(root, 'fs/microsd/log');
	const logs = { '2026-12-14/10_00_00.vori': pattern(1000), '2026-12-14/11_00_00.vori': pattern(300),
		'2026-12-15/08_00_00.vori': pattern(2000) };
	for (const [name, bytes] of Object.entries(logs)) {
		fs.mkdirSync(path.dirname(path.join(logRoot, name)), { recursive: true });
		fs.writeFileSync(path.join(logRoot, name), bytes);
	}
	fs.mkdirSync(path.join(root, 'fs/microsd/mission_log/2026-12-15'), { recursive: true });
	fs.writeFileSync(path.join(root, 'fs/microsd/mission_log/2026-12-15/08_00_00.vori'), 'mission');

	let from = gcs.peer.mark();
	gcs.send(make(mav.common.LogRequestList, { targetSystem: 1, targetComponent: 1, start: 0, end: 0xffff }));
	await until(() => gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 118).length >= 3, 5000, 'three LOG_ENTRY');
	await sleep(300);
	const entries = gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 118).map((q) => gcs.peer.decode(q));
	check(entries.length === 3 && entries.every((e, i) => e.id === i && e.numLogs === 3 && e.lastLogNum === 3),
		'one LOG_ENTRY per log, num_logs 3 and last_log_num 3 (mission_log not listed)');
	const list = fs.readFileSync(path.join(root, 'fs/microsd/logdata.txt'), 'latin1');
	check(list.split('\n').length === 4 && list.includes(' 1000 /fs/microsd/log/2026-12-14/10_00_00.vori\n')
		&& !fs.existsSync(path.join(root, 'fs/microsd/$log$.txt')), 'logdata.txt names each log, its temporary name gone');

	const id = entries.find((e) => e.size === 1000).id;
	from = gcs.peer.mark();
	gcs.send(make(mav.common.LogRequestData, { targetSystem: 1, targetComponent: 1, id, ofs: 0, count: 200 }));
	await until(() => gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 120).length >= 3, 5000, 'LOG_DATA');
	await sleep(300);
	const data = gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 120).map((q) => payloadOf(q, 97));
	const bytes = logs['2026-12-14/10_00_00.vori'];
	check(data.length === 3 && data.every((d, i) => d.readUInt16LE(4) === id && d.readUInt32LE(0) === i * 90 && d[6] === 90
		&& d.subarray(7, 97).equals(bytes.subarray(i * 90, i * 90 + 90))), '200 bytes at 0: three 90-byte LOG_DATA');

	from = gcs.peer.mark();
	gcs.send(make(mav.common.LogRequestData, { targetSystem: 1, targetComponent: 1, id, ofs: 1000, count: 90 }));
	await sleep(500);
	check(gcs.peer.packets.slice(from).every((q) => q.header.msgid !== 120), 'a request at the size sends nothing');

	gcs.send(make(mav.common.LogErase, { targetSystem: 1, targetComponent: 1 }));
	await until(() => fs.existsSync(logRoot) && fs.readdirSync(logRoot).length === 0, 5000, 'the log folder to empty');
	check(fs.existsSync(path.join(root, 'fs/microsd/mission_log/2026-12-15/08_00_00.vori')), 'LOG_ERASE leaves an empty log folder');
}

function shellMessage(text, flags, count = null) {
	const data = [...Buffer.from(text, 'latin1')];
	while (data.length < 70) {
		data.push(0);
	}
	return make(mav.common.SerialControl, { device: 10, flags, timeout: 0, baudrate: 0, count: count === null ? text.length : count,
		data: data.slice(0, 70), targetSystem: 1, targetComponent: 1 });
}

async function shellScenario(fc, gcs, root) {
	// What `ver all` prints on the console, without the lines other tasks logged meanwhile (the
	// estimators' and the checks' warnings on a busy host): those go to the console, not the shell.
	const expected = (await fc.run('ver all')).replace(/^ver all\r?\n/, '').replace(/nsh> $/, '')
		.split('\n').filter((line) => !/^(INFO  |WARN  |ERROR )\[/.test(line)).join('\n');
	const from = gcs.peer.mark();
	gcs.send(shellMessage('ver all\n', 2));
	await fc.waitFor('Starting mavlink shell', 5000);
	let text = '';
	let replies = 0;
	await until(() => {
		const packets = gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 126);
		text = '';
		replies = 0;
		for (const q of packets) {
			const d = gcs.peer.decode(q);
			if (d.flags !== 1 || d.device !== 10 || d.count > 70 || d.targetSystem !== 255) {
				fail(`a shell reply: flags ${d.flags}, device ${d.device}, count ${d.count}`);
			}
			text += Buffer.from(d.data.slice(0, d.count)).toString('latin1');
			replies++;
		}
		return text.endsWith('nsh> ') && text.length > 5;
	}, 10000, 'the shell output');
	check(text === 'nsh> ' + expected + 'nsh> ' && replies > 1,
		`\`ver all\` over the link prints what it prints on the console, in ${replies} replies of at most 70 bytes`);

	const outputFrom = fc.output.length;
	gcs.send(shellMessage('mkdir /fs/microsd/by_shell\n', 0));
	await fc.waitFor('Stopping mavlink shell', 5000, outputFrom);
	await until(() => fs.existsSync(path.join(root, 'fs/microsd/by_shell')), 5000, 'the command of the closing message');
	check(true, 'a message without RESPOND writes its bytes and closes the shell');
	gcs.send(shellMessage('x'.repeat(70), 2, 71));
	await fc.waitFor('Starting mavlink shell', 5000, outputFrom);
	check(true, '71 data bytes are not written, but the shell starts');
}

// The firmware's time (ms) when it sent a message on the port: that of the ATTITUDE before it
// (time_boot_ms leads its payload), which the link streams many times a second.
function sentAtMs(peer, packet) {
	for (let i = peer.packets.indexOf(packet) - 1; i >= 0; i--) {
		if (peer.packets[i].header.msgid === 30) {
			return payloadOf(peer.packets[i], 28).readUInt32LE(0);
		}
	}
	return NaN;
}

async function eventsScenario(fc, gcs) {
	// The first with an ATTITUDE before it, to time it by.
	const attitude = await gcs.peer.waitFor((q) => q.header.msgid === 30, 8000, 'ATTITUDE');
	const seqPacket = await gcs.peer.waitFor((q) => q.header.msgid === 411, 8000, 'CURRENT_EVENT_SEQUENCE',
		gcs.peer.packets.indexOf(attitude) + 1);
	check(payloadOf(seqPacket, 3)[2] === 1, 'the first CURRENT_EVENT_SEQUENCE has the reset flag');
	const next = await gcs.peer.waitFor((q) => q.header.msgid === 411, 8000, 'the next one', gcs.peer.packets.indexOf(seqPacket) + 1);
	const period = sentAtMs(gcs.peer, next) - sentAtMs(gcs.peer, seqPacket);
	check(period > 2800 && period < 3200, `CURRENT_EVENT_SEQUENCE every 3 s of the firmware's time (${period} ms)`);

	const from = gcs.peer.mark();
	gcs.send(make(mav.common.ParamMapRc, { targetSystem: 1, targetComponent: 1, paramId: 'MC_ROLL_P', paramIndex: -1,
		parameterRcChannelIndex: 9, scale: 1, paramValue0: 0, paramValueMin: 0, paramValueMax: 1 }));
	const ev = await gcs.peer.waitFor((q) => q.header.msgid === 410, 5000, 'EVENT', from);
	const e = payloadOf(ev, 53);
	const id = e.readUInt32LE(0);
	const sequence = e.readUInt16LE(8);
	check(id === 18346249, `the event mavlink_param_rc_chan_out_of_bounds arrives with id ${id}`);

	gcs.send(make(RequestEvent, { targetSystem: 1, targetComponent: 1, firstSequence: (sequence - 50) & 0xffff,
		lastSequence: (sequence - 50) & 0xffff }));
	const err = await gcs.peer.waitFor((q) => q.header.msgid === 413, 5000, 'RESPONSE_EVENT_ERROR', from);
	const b = payloadOf(err, 7);
	const oldest = b.readUInt16LE(2);
	check(b.readUInt16LE(0) === ((sequence - 50) & 0xffff) && ((sequence - oldest) & 0xffff) < 50 && b[4] === 255 && b[6] === 0,
		'a request for a lost event: RESPONSE_EVENT_ERROR with the oldest available');

	const outputFrom = fc.output.length;
	gcs.send(commandLong(2510));
	await fc.waitFor('no ack from logger (is it running?)', 5000, outputFrom);
	check(true, 'LOGGING_START without a logger: the stream ends with "no ack from logger"');
}

// A whole file read with the file transfer, as a ground station fetches it.
async function fetchFile(ftp, name) {
	let r = await ftp.request(OP.openRO, ftp.path(name));
	check(r.opcode === ACK, `${name} opens`);
	const size = r.u32;
	const parts = [];
	for (let offset = 0; offset < size; offset += r.size) {
		r = await ftp.request(OP.read, { offset, size: 239 });
		check(r.opcode === ACK && r.size > 0, `${name} reads at ${offset}`);
		parts.push(Buffer.from(r.data));
	}
	await ftp.request(OP.terminate);
	return Buffer.concat(parts).subarray(0, size);
}

function xzDecompress(bytes) {
	const out = spawnSync('python3', ['-c', 'import lzma,sys; sys.stdout.buffer.write(lzma.decompress(sys.stdin.buffer.read()))'],
		{ input: bytes });
	check(out.status === 0, 'the file is xz-compressed');
	return out.stdout;
}

async function metadataScenario(fc, gcs) {
	const ftp = new Ftp(gcs);
	const from = gcs.peer.mark();
	// COMPONENT_INFORMATION: the peer's tables lack COMPONENT_METADATA, which carries the same.
	gcs.send(commandLong(512, [395]));
	const p = await gcs.peer.waitFor((q) => q.header.msgid === 395, 5000, 'COMPONENT_INFORMATION', from);
	const b = payloadOf(p, 212);
	const fileCrc = b.readUInt32LE(4);
	const uri = b.subarray(12, 112).toString('latin1').replace(/\0.*$/s, '');
	check(uri === 'mftp://etc/extras/component_general.json.xz', `COMPONENT_INFORMATION names ${uri}`);

	// The address's path is taken from the root, as a ground station sends it.
	const text = xzDecompress(await fetchFile(ftp, uri.slice('mftp://'.length)));
	const general = JSON.parse(text.toString('utf8'));
	check(general.version === 1, 'the general metadata has version 1');
	check(crc32part(text, 0) === fileCrc, `its checksum is the announced ${fileCrc}`);
	check(general.metadataTypes.map((m) => m.type).join() === '1,4,5', 'it lists the parameters, the events and the actuators');
	for (const m of general.metadataTypes) {
		const bytes = await fetchFile(ftp, m.uri.slice('mftp://'.length));
		check(crc32part(bytes, 0) === m.fileCrc, `${m.uri}: the fetched file has its listed checksum`);
		check(Number.isInteger(JSON.parse(xzDecompress(bytes).toString('utf8')).version), `${m.uri} holds a metadata document`);
	}
}

module.exports = { Ftp, OP, ACK, NAK, ERR, pattern, payloadOf };

if (require.main === module) {
	(async () => {
		const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_link_services_'));
		const { fc, gcs } = await boot(root);
		await eventsScenario(fc, gcs);
		await fileTransferScenario(fc, gcs, root);
		await logDownloadScenario(fc, gcs, root);
		await shellScenario(fc, gcs, root);
		await metadataScenario(fc, gcs);
		gcs.peer.close();
		check(await fc.exit() === 0, 'the firmware ends');
		fs.rmSync(root, { recursive: true, force: true });
		console.log('all passed');
		process.exit(0);
	})().catch((e) => fail(e.stack || String(e)));
}
