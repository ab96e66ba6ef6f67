'use strict';
/*
 * Transfers on the booted firmware's USB link that must lose nothing and hold up nothing, driven
 * by a ground station (255/190, node-mavlink) as a user's would:
 *
 *   node mavlink_transfers_system_test.cjs <firmware> [--long]
 *
 * 1. Log download: a whole log (offset 0, count 0xFFFFFFFF) comes as one LOG_DATA per 90 bytes,
 *    every one in order, none missing, and the link's LINK_NODE_STATUS tx_overflows does not grow
 *    (the link's streams go on meanwhile on the same port).
 * 2. File transfer: burst reads of a large file, burst after burst for a while: every burst message
 *    follows the one before (no gap), the bytes are the file's, and tx_overflows does not grow.
 * 3. Every mode of the vehicle asked for at once (AVAILABLE_MODES, index 0) on a slow link, which
 *    paces those messages: HEARTBEAT and ATTITUDE go on at their rates meanwhile (no gap above
 *    twice their intervals, on the firmware's own clock: the lockstep clock).
 * By default one log of 1.5 MB and 10 s of bursts; --long: three downloads of a 4.5 MB log and
 * 60 s of bursts.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, Peer, check, fail, until, sleep, gcsHeartbeat, commandLong, make } = require('./mavlink_system_test.cjs');
const { Ftp, OP, ACK, NAK, ERR, pattern, payloadOf } = require('./mavlink_link_services_system_test.cjs');
const { Station } = require('./mavlink_services_system_test.cjs');

const GCS = new mav.MavLinkProtocolV2(255, 190);
const long = process.argv.includes('--long');
const LOG_SIZE = long ? 4500000 : 1500000;
// How long the station waits for an answer: a deadline, not a timing check. The paced clock slows
// down with a busy host, so what the firmware sends within a second of its time can take several
// of the host's.
const ANSWER_MS = 30000;
const DOWNLOADS = long ? 3 : 1;
const BURST_SECONDS = long ? 60 : 10;

// tx_overflows of the newest LINK_NODE_STATUS from position `from` on (null when none came).
function txOverflows(peer, from = 0) {
	for (let i = peer.packets.length - 1; i >= from; i--) {
		const p = peer.packets[i];
		if (p.header.msgid === 8) {
			return payloadOf(p, 36).readUInt16LE(30);
		}
	}
	return null;
}

// The next LINK_NODE_STATUS's tx_overflows (it goes out once a second).
async function nextTxOverflows(peer) {
	const from = peer.mark();
	await until(() => txOverflows(peer, from) !== null, ANSWER_MS, 'LINK_NODE_STATUS');
	return txOverflows(peer, from);
}

// The link's streams send about 22 kB/s here; the room transfers leave them lasts them about
// 90 ms of the firmware's time. A station that did not read for longer has streams dropped for
// good reason: the overflows are judged only when it read all along. Its pauses are counted on
// both clocks: the paced firmware makes up for a moment it was held back (up to 200 ms of its
// time), so a pause on the host's clock shorter than the limit may still cover more of the
// firmware's (38 ms once, beside twice as many busy processes as processors).
const READ_GAP_LIMIT_MS = 50;

function checkOverflows(what, before, after, peer) {
	const readGap = peer.takeLongestReadGap();
	const firmwareGap = peer.takeLongestFirmwareGap();
	check(after === before || readGap >= READ_GAP_LIMIT_MS || firmwareGap >= READ_GAP_LIMIT_MS,
		`${what}: tx_overflows ${before} before, ${after} after (the station's longest pause in reading: ${readGap} ms, ` +
		`the most of the firmware's time one read brought: ${firmwareGap} ms)`);
}

// On the lockstep clock paced at real time: the streams and the transfers' top-ups share the
// link's data rate, counted in the firmware's time, while the station reads in the host's. Paced,
// the firmware's time runs no faster than the host's, so the allowance for the station's pauses
// (in the host's time) covers what the firmware sends meanwhile, and a loaded host that holds up
// the link's task holds its clock up too.
async function boot(root) {
	const fc = new Firmware(root, ['--speed', '1']);
	await fc.waitFor('nsh> ');
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0');
	// A station that reads its port all along, from a thread of its own.
	const gcs = new Station(path.join(root, 'dev/ttyACM0'), GCS, { readerThread: true });
	gcs.send(gcsHeartbeat());
	return { fc, gcs };
}

async function logDownloadScenario(gcs, root) {
	const bytes = pattern(LOG_SIZE);
	const logPath = path.join(root, 'fs/microsd/log/2026-12-16/09_00_00.vori');
	fs.mkdirSync(path.dirname(logPath), { recursive: true });
	fs.writeFileSync(logPath, bytes);

	let from = gcs.peer.mark();
	gcs.send(make(mav.common.LogRequestList, { targetSystem: 1, targetComponent: 1, start: 0, end: 0xffff }));
	const entry = gcs.peer.decode(await gcs.peer.waitFor((q) => q.header.msgid === 118, ANSWER_MS, 'LOG_ENTRY', from));
	check(entry.numLogs === 1 && entry.size === LOG_SIZE, `the log listed (${entry.size} bytes)`);

	const pieces = Math.ceil(LOG_SIZE / 90);
	for (let run = 1; run <= DOWNLOADS; run++) {
		const overflowsBefore = await nextTxOverflows(gcs.peer);
		gcs.peer.takeLongestReadGap();
		gcs.peer.takeLongestFirmwareGap();
		from = gcs.peer.mark();
		const started = Date.now();
		gcs.send(make(mav.common.LogRequestData, { targetSystem: 1, targetComponent: 1, id: entry.id, ofs: 0, count: 0xffffffff }));
		// Each piece as it comes: its offset must be the next one (a lost one shows as a jump).
		let next = 0;
		let index = from;
		let wrong = null;
		await until(() => {
			for (; index < gcs.peer.packets.length && wrong === null; index++) {
				const q = gcs.peer.packets[index];
				if (q.header.msgid !== 120) {
					continue;
				}
				const d = payloadOf(q, 97);
				const ofs = d.readUInt32LE(0);
				const n = d[6];
				if (ofs !== next || n !== Math.min(90, LOG_SIZE - ofs) || !d.subarray(7, 7 + n).equals(bytes.subarray(ofs, ofs + n))) {
					wrong = `LOG_DATA at ${ofs} (${n} bytes) where ${next} was next`;
				}
				next = ofs + n;
				gcs.peer.packets[index] = { header: q.header }; // read: only the header stays
			}
			return wrong !== null || next >= LOG_SIZE;
		}, 300000, `the whole log (${next} of ${LOG_SIZE} bytes came)`);
		const seconds = (Date.now() - started) / 1000;
		check(wrong === null, `download ${run}: ${pieces} LOG_DATA, each the next 90 bytes of the log, in ${seconds.toFixed(1)} s` +
			(wrong ? `: ${wrong}` : ''));
		await sleep(300); // nothing after the end
		const after = gcs.peer.packets.slice(index).filter((q) => q.header.msgid === 120).length;
		check(after === 0, `download ${run}: no LOG_DATA after the end (${after})`);
		const overflowsAfter = await nextTxOverflows(gcs.peer);
		checkOverflows(`download ${run}`, overflowsBefore, overflowsAfter, gcs.peer);
	}
	gcs.send(make(mav.common.LogRequestEnd, { targetSystem: 1, targetComponent: 1 }));
}

async function burstScenario(gcs, root) {
	const ftp = new Ftp(gcs);
	const size = 8 * 1024 * 1024;
	const bytes = pattern(size);
	fs.writeFileSync(path.join(root, 'fs/microsd/bursts.bin'), bytes);
	let r = await ftp.request(OP.openRO, ftp.path('/fs/microsd/bursts.bin'));
	check(r.opcode === ACK && r.u32 === size, 'the file opens for bursts');

	const overflowsBefore = await nextTxOverflows(gcs.peer);
	gcs.peer.takeLongestReadGap();
	gcs.peer.takeLongestFirmwareGap();
	const deadline = Date.now() + BURST_SECONDS * 1000;
	let rounds = 0;
	let offset = 0;
	let total = 0;
	let bursts = 0;
	while (Date.now() < deadline) {
		const from = gcs.peer.mark();
		const seq = ftp.seq;
		ftp.seq = (ftp.seq + 2) & 0xffff;
		const payload = Buffer.alloc(251);
		payload.writeUInt16LE(seq, 0);
		payload[3] = OP.burst;
		payload.writeUInt32LE(offset, 8);
		gcs.send(make(mav.common.FileTransferProtocol, { targetNetwork: 0, targetSystem: 1, targetComponent: 1, payload: [...payload] }));
		let expectedSeq = (seq + 1) & 0xffff;
		let index = from;
		let ended = false;
		// The burst's messages as they come, each the next in sequence and in the file.
		await until(() => {
			for (; index < gcs.peer.packets.length && !ended; index++) {
				const p = gcs.peer.packets[index];
				if (p.header.msgid !== 110) {
					continue;
				}
				const d = Ftp.parse(p);
				gcs.peer.packets[index] = { header: p.header }; // read: only the header stays
				if (d.seq !== expectedSeq) {
					fail(`burst ${bursts}: message ${d.seq} where ${expectedSeq} was next (at offset ${offset})`);
				}
				expectedSeq = (expectedSeq + 1) & 0xffff;
				if (d.opcode === NAK) {
					if (d.error !== ERR.eof || offset !== size) {
						fail(`burst ${bursts}: NAK ${d.error} at ${offset} where EOF at ${size} was due`);
					}
					offset = 0; // round again
					rounds++;
					ended = true;
				} else if (d.offset !== offset || !d.data.equals(bytes.subarray(offset, offset + d.size))) {
					fail(`burst ${bursts}: ${d.size} bytes at ${d.offset} where ${offset} was next`);
				} else {
					offset += d.size;
					total += d.size;
					ended = d.burstComplete !== 0;
				}
			}
			return ended;
		}, 10000, `the end of burst ${bursts}`);
		bursts++;
	}
	check(total > 0, `${bursts} bursts in ${BURST_SECONDS} s, ${total} bytes (${rounds} times to the file's end and EOF), `
		+ 'each message the next of its burst');
	r = await ftp.request(OP.terminate);
	check(r.opcode === ACK, 'terminate');
	const overflowsAfter = await nextTxOverflows(gcs.peer);
	checkOverflows('bursts', overflowsBefore, overflowsAfter, gcs.peer);
}

// ATTITUDE's firmware time stamps (ms) from position `from` on, with the HEARTBEATs between them:
// a heartbeat goes out in a pass of the link's loop between the ATTITUDE before and after it.
function streamTimes(peer, from) {
	const attitude = [];
	const heartbeat = [];
	for (let i = from; i < peer.packets.length; i++) {
		const p = peer.packets[i];
		if (p.header.msgid === 30) {
			attitude.push(payloadOf(p, 28).readUInt32LE(0));
		} else if (p.header.msgid === 0 && attitude.length > 0) {
			heartbeat.push(attitude[attitude.length - 1]);
		}
	}
	return { attitude, heartbeat };
}

const maxGap = (t) => t.slice(1).reduce((m, v, i) => Math.max(m, v - t[i]), 0);

async function modesScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_mavlink_modes_'));
	const fc = new Firmware(root, ['--lockstep']);
	await fc.waitFor('nsh> ', 90000);
	await fc.waitFor('INFO  [mavlink] mode: Normal, data rate: 1200 B/s on /dev/ttyS1 @ 57600B', 60000);
	// TELEM 1 with its heartbeat and ATTITUDE at 10 Hz only, so that the data rate takes them whole.
	await fc.run('mavlink stop -d /dev/ttyS1');
	await fc.run('mavlink start -d /dev/ttyS1 -m custom -r 1200');
	await fc.run('mavlink stream -d /dev/ttyS1 -s ATTITUDE -r 10');
	const telem = new Peer(path.join(root, 'dev/ttyS1'));
	telem.sendMessage(gcsHeartbeat());
	await telem.waitFor((p) => p.header.msgid === 30, 20000, 'ATTITUDE on TELEM 1');
	const before = telem.mark();
	await until(() => streamTimes(telem, before).heartbeat.length >= 3, 60000, 'three heartbeats');

	const from = telem.mark();
	telem.sendMessage(commandLong(512, [435, 0]));
	const ack = await telem.waitFor((p) => p.header.msgid === 77 && p.payload.readUInt16LE(0) === 512, 60000,
		'the answer to REQUEST_MESSAGE AVAILABLE_MODES', from);
	check(Buffer.concat([ack.payload, Buffer.alloc(3)])[2] === 0, 'every mode asked for: ACCEPTED');
	const modes = telem.packets.slice(from).filter((p) => p.header.msgid === 435);
	const number = modes.length > 0 ? payloadOf(modes[0], 46)[8] : 0;
	check(number >= 10 && modes.length === number, `${modes.length} AVAILABLE_MODES of ${number} modes`);
	// A while after the last mode too, so that a stall at the end would show.
	const last = streamTimes(telem, from).attitude.slice(-1)[0];
	await until(() => streamTimes(telem, from).attitude.slice(-1)[0] >= last + 2000, 60000, 'ATTITUDE after the modes');

	const { attitude, heartbeat } = streamTimes(telem, from);
	// The modes are paced (58 bytes at 1200 B/s: 48 ms apart): ATTITUDE went on between them.
	const stampBefore = (packet) => {
		const at = telem.packets.indexOf(packet);
		for (let i = at - 1; i >= before; i--) {
			if (telem.packets[i].header.msgid === 30) {
				return payloadOf(telem.packets[i], 28).readUInt32LE(0);
			}
		}
		return NaN;
	};
	const span = stampBefore(modes[modes.length - 1]) - stampBefore(modes[0]);
	check(span >= (number - 1) * 48 - 100, `ATTITUDE went out while the modes did (${span} ms between the first and the last)`);
	check(maxGap(attitude) <= 200, `ATTITUDE at 10 Hz meanwhile: its longest gap ${maxGap(attitude)} ms (${attitude.length} messages)`);
	check(maxGap(heartbeat) <= 2000 && heartbeat.length >= 2,
		`HEARTBEAT at 1 Hz meanwhile: its longest gap ${maxGap(heartbeat)} ms (${heartbeat.length} messages)`);
	telem.close();
	check(await fc.exit() === 0, 'the firmware ends');
	fs.rmSync(root, { recursive: true, force: true });
}

if (require.main === module) {
	(async () => {
		const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_mavlink_transfers_'));
		const { fc, gcs } = await boot(root);
		await logDownloadScenario(gcs, root);
		await burstScenario(gcs, root);
		gcs.peer.close();
		check(await fc.exit() === 0, 'the firmware ends');
		fs.rmSync(root, { recursive: true, force: true });
		await modesScenario();
		console.log('all passed');
		process.exit(0);
	})().catch((e) => fail(e.stack || String(e)));
}
