'use strict';
/*
 * The booted firmware's MAVLink links, driven over their pseudo-terminals by an independent
 * MAVLink implementation (node-mavlink, installed into the build tree by the mavlink_peer test
 * set-up) and through the console:
 *
 *   node mavlink_system_test.cjs <firmware>
 *
 * 1. Boot: the USB link comes up about 1.1 s after the USB autostart starts (ONBOARD, 100000 B/s,
 *    2000000 baud), TELEM 1 runs from MAV_0_CONFIG (NORMAL, 1200 B/s, 57600 baud); status texts.
 * 2. A ground station on USB: heartbeat fields, commands answered to 255/190, stream rows.
 * 3. Forwarding from USB to TELEM 1; log streaming refused on the slow link, with a status text
 *    only where a ground station's heartbeat was seen.
 * 4. Unplugging stops the USB link and removes the port; stop-all; the end of the console's input
 *    with a link running ends the program with 0.
 * 5. A boot on the lockstep clock flooded with garbage on USB: parse errors counted, heartbeats
 *    go on at 1 Hz, the console answers, the rate_ctrl cycle keeps its interval, all on the
 *    firmware's clock.
 * 6. A boot on the lockstep clock with SYS_USB_AUTO 1: a MAVLink 1 reboot command with param1 3
 *    on USB resets into the boot loader (exit code 11).
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const tty = require('tty');
const { Worker } = require('worker_threads');
const mav = require('node-mavlink');

const firmware = process.argv[2];
const REGISTRY = { ...mav.minimal.REGISTRY, ...mav.common.REGISTRY };
const GCS = new mav.MavLinkProtocolV2(255, 190);
// Checksum seeds of the messages the tests read that the peer's own tables lack (the MAVLink
// definitions' values: PROTOCOL_VERSION, LINK_NODE_STATUS, EVENT, CURRENT_EVENT_SEQUENCE,
// RESPONSE_EVENT_ERROR).
const MAGIC_NUMBERS = { ...mav.MSG_ID_MAGIC_NUMBER, 300: 217, 8: 117, 410: 160, 411: 106, 413: 77 };

let current = null; // the firmware of the running scenario, for the failure report

function fail(text) {
	console.error('FAIL: ' + text);
	if (current) {
		console.error('--- firmware output ---\n' + current.output);
	}
	process.exit(1);
}

function check(condition, text) {
	if (!condition) {
		fail(text);
	}
	console.log('ok: ' + text);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(predicate, timeoutMs, what) {
	const deadline = Date.now() + timeoutMs;
	while (Date.now() < deadline) {
		const value = predicate();
		if (value) {
			return value;
		}
		await sleep(20);
	}
	fail('timed out waiting for ' + what);
}

class Firmware {
	// options: more command-line options (the host world's, the clock's).
	constructor(root, options = []) {
		this.root = root;
		this.output = '';
		this.lines = []; // [time ms, text] of each line as it came
		this.exitCode = null;
		this.proc = spawn(firmware, ['--root', root, ...options], { stdio: ['pipe', 'pipe', 'pipe'] });
		let partial = '';
		const take = (chunk) => {
			const text = chunk.toString('latin1');
			this.output += text;
			partial += text;
			let nl;
			while ((nl = partial.indexOf('\n')) >= 0) {
				this.lines.push([Date.now(), partial.slice(0, nl)]);
				partial = partial.slice(nl + 1);
			}
		};
		this.proc.stdout.on('data', take);
		this.proc.stderr.on('data', take);
		this.proc.on('exit', (code) => { this.exitCode = code; });
		current = this;
	}

	async waitFor(text, timeoutMs = 20000, from = 0) {
		await until(() => this.output.indexOf(text, from) >= 0, timeoutMs, JSON.stringify(text));
		return this.output.indexOf(text, from) + text.length;
	}

	lineTime(text) {
		const line = this.lines.find(([, l]) => l.includes(text));
		return line ? line[0] : null;
	}

	// Runs a console command and returns what it printed up to the next prompt.
	async run(command, timeoutMs = 20000) {
		const from = this.output.length;
		this.proc.stdin.write(command + '\n');
		const end = await this.waitFor('nsh> ', timeoutMs, from);
		return this.output.slice(from, end);
	}

	async exit(timeoutMs = 20000) {
		this.proc.stdin.end();
		await until(() => this.exitCode !== null, timeoutMs, 'the firmware to end');
		return this.exitCode;
	}
}

// Reads a descriptor in a thread of its own, every millisecond at least, whatever the main thread
// does, and posts what came; ends when the shared flag (word 0) is set. Word 1: the longest time
// in ms between two reads (a loaded host may hold the thread up); word 2: the most of the
// firmware's time one read brought, in ms (how far the newest ATTITUDE's time_boot_ms moved on
// from the read before). Both are kept until the main thread clears them. The paced lockstep
// clock catches up after a busy host held the firmware back, so a short pause of the reader can
// cover far more of the firmware's time, and of what it sent.
const READER_THREAD = `
const { parentPort, workerData } = require('worker_threads');
const fs = require('fs');
const shared = new Int32Array(workerData.shared);
const nap = new Int32Array(new SharedArrayBuffer(4));
const buf = Buffer.alloc(65536);
// MAVLink 2 frames: ATTITUDE (30) from the vehicle (system 1), its checksum checked (extra 39).
let pending = Buffer.alloc(0);
let newest = -1;
function checksum(bytes, extra) {
	let c = 0xffff;
	const add = (b) => {
		let t = (b ^ c) & 0xff;
		t = (t ^ (t << 4)) & 0xff;
		c = ((c >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4)) & 0xffff;
	};
	bytes.forEach(add);
	add(extra);
	return c;
}
function scan(chunk) {
	pending = pending.length > 0 ? Buffer.concat([pending, chunk]) : chunk;
	let i = 0;
	for (;;) {
		while (i < pending.length && pending[i] !== 0xfd) {
			i++;
		}
		if (pending.length - i < 12) {
			break;
		}
		const len = pending[i + 1];
		const size = 12 + len + ((pending[i + 2] & 1) ? 13 : 0);
		if (pending.length - i < size) {
			break;
		}
		const msgid = pending[i + 7] | (pending[i + 8] << 8) | (pending[i + 9] << 16);
		if (msgid === 30 && pending[i + 5] === 1 && len >= 4) {
			if (checksum(pending.subarray(i + 1, i + 10 + len), 39) !== pending.readUInt16LE(i + 10 + len)) {
				i++;
				continue;
			}
			newest = Math.max(newest, pending.readUInt32LE(i + 10));
		}
		i += size;
	}
	pending = pending.subarray(i);
}
let last = Date.now();
while (Atomics.load(shared, 0) === 0) {
	const now = Date.now();
	if (now - last > Atomics.load(shared, 1)) {
		Atomics.store(shared, 1, now - last);
	}
	last = now;
	let n = 0;
	try {
		n = fs.readSync(workerData.fd, buf, 0, buf.length, null);
	} catch (e) {
		if (e.code !== 'EAGAIN') {
			break;
		}
	}
	if (n > 0) {
		const chunk = Buffer.from(buf.subarray(0, n));
		const before = newest;
		scan(chunk);
		if (before >= 0 && newest - before > Atomics.load(shared, 2)) {
			Atomics.store(shared, 2, newest - before);
		}
		parentPort.postMessage(chunk);
	} else {
		Atomics.wait(nap, 0, 0, 1);
	}
}
`;

// The ground station's end of a port: node-mavlink parsing what arrives. With readerThread the
// port is read by a thread of its own, as a station that never leaves its port unread while it
// works on what came (the main thread of a test does not read while it runs a check).
class Peer {
	constructor(file, { readerThread = false } = {}) {
		this.fd = fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_NOCTTY | fs.constants.O_NONBLOCK);
		this.packets = [];
		this.splitter = new mav.MavLinkPacketSplitter({}, { magicNumbers: MAGIC_NUMBERS });
		this.splitter.pipe(new mav.MavLinkPacketParser()).on('data', (p) => {
			p.at = Date.now();
			this.packets.push(p);
		});
		if (readerThread) {
			this.shared = new Int32Array(new SharedArrayBuffer(12));
			this.reader = new Worker(READER_THREAD, { eval: true, workerData: { fd: this.fd, shared: this.shared.buffer } });
			this.reader.on('message', (chunk) => this.splitter.write(Buffer.from(chunk)));
		} else {
			this.stream = new tty.ReadStream(this.fd);
			this.stream.setRawMode(true);
			this.stream.pipe(this.splitter);
		}
	}

	send(buffer) {
		let done = 0;
		while (done < buffer.length) {
			try {
				done += fs.writeSync(this.fd, buffer, done);
			} catch (e) {
				if (e.code !== 'EAGAIN') {
					throw e;
				}
			}
		}
	}

	sendMessage(data, protocol = GCS) {
		this.send(protocol.serialize(data, this.seq = ((this.seq || 0) + 1) % 256));
	}

	mark() {
		return this.packets.length;
	}

	async waitFor(predicate, timeoutMs, what, from = 0) {
		return until(() => this.packets.slice(from).find(predicate), timeoutMs, what);
	}

	decode(p) {
		return p.protocol.data(p.payload, REGISTRY[p.header.msgid]);
	}

	// The reader thread's longest time between two reads (ms) since the last call.
	takeLongestReadGap() {
		return Atomics.exchange(this.shared, 1, 0);
	}

	// The most of the firmware's time (ms, by its ATTITUDE messages) that one read of the reader
	// thread brought since the last call.
	takeLongestFirmwareGap() {
		return Atomics.exchange(this.shared, 2, 0);
	}

	close() {
		if (this.reader) {
			Atomics.store(this.shared, 0, 1);
			this.reader.once('exit', () => fs.closeSync(this.fd));
		} else {
			this.stream.destroy();
		}
	}
}

const isAck = (command) => (p) => p.header.msgid === 77 && p.payload.readUInt16LE(0) === command;

function ack(p) {
	// command u16, result u8, progress u8, result_param2 i32, target system u8, target component u8
	const b = Buffer.concat([p.payload, Buffer.alloc(10)]);
	return { command: b.readUInt16LE(0), result: b[2], targetSystem: b[8], targetComponent: b[9] };
}

function commandLong(command, params = [], target = [1, 1]) {
	const c = new mav.common.CommandLong();
	c.command = command;
	c.targetSystem = target[0];
	c.targetComponent = target[1];
	for (let i = 0; i < 7; i++) {
		c[`_param${i + 1}`] = params[i] || 0;
	}
	c.confirmation = 0;
	return c;
}

function gcsHeartbeat() {
	const hb = new mav.minimal.Heartbeat();
	hb.type = mav.minimal.MavType.GCS;
	hb.autopilot = mav.minimal.MavAutopilot.INVALID;
	hb.baseMode = 0;
	hb.customMode = 0;
	hb.systemStatus = mav.minimal.MavState.ACTIVE;
	hb.mavlinkVersion = 3;
	return hb;
}

// Rows of one link's table in `mavlink status streams` output.
function streamRows(text, instance) {
	const start = text.indexOf(`instance #${instance}:`);
	const end = text.indexOf('instance #', start + 1);
	const block = text.slice(start, end < 0 ? undefined : end).split('\n');
	const header = block.findIndex((l) => l.includes('Rate Config (current)'));
	return block.slice(header + 1).filter((l) => /^\t[A-Z_0-9]+ /.test(l)).map((l) => l.trim().split(/\s+/)[0]);
}

// On the host's clock: the USB link's start about 1.1 s after the autostart is timed by when the
// console's lines arrive, which are the firmware's times only on the host's clock (the lines carry
// no time of their own). Nothing else here depends on how fast the host runs the firmware.
async function bootScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_mavlink_system_'));
	const fc = new Firmware(root);
	await fc.waitFor('nsh> ');
	await fc.waitFor('INFO  [mavlink] mode: Normal, data rate: 1200 B/s on /dev/ttyS1 @ 57600B');
	await fc.waitFor('INFO  [cdcacm_autostart] Starting mavlink on /dev/ttyACM0 (SYS_USB_AUTO=2)');
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0 @ 2000000B');
	const autostart = fc.lineTime('Starting CDC/ACM autostart');
	const usb = fc.lineTime('Starting mavlink on /dev/ttyACM0');
	check(usb - autostart >= 1000 && usb - autostart < 3000,
		`the USB link starts about 1.1 s after the autostart (${usb - autostart} ms)`);
	check(fs.lstatSync(path.join(root, 'dev/ttyACM0')).isSymbolicLink(), 'dev/ttyACM0 is there for the computer');

	const status = await fc.run('cdcacm_autostart status');
	check(status.includes('State: connected') && status.includes('Protocol: mavlink'), 'autostart: connected, mavlink');

	// ---- a ground station on USB ----
	const usbPeer = new Peer(path.join(root, 'dev/ttyACM0'));
	const hbPacket = await usbPeer.waitFor((p) => p.header.msgid === 0, 5000, 'a heartbeat on USB');
	const hb = usbPeer.decode(hbPacket);
	// A fresh vehicle stands disarmed in Hold (auto main mode 4, loiter sub mode 3: custom, auto, guided
	// and stabilize flags), uninitialised while its uncalibrated sensors fail the preflight checks.
	check(hb.customMode === 0x3040000 && hb.baseMode === 29 && hb.systemStatus === 0 && hb.autopilot === 12,
		`heartbeat of a fresh vehicle in Hold: custom mode 0x${hb.customMode.toString(16)}, base ${hb.baseMode}, status ${hb.systemStatus}`);
	usbPeer.sendMessage(gcsHeartbeat());

	let from = usbPeer.mark();
	usbPeer.sendMessage(commandLong(519));
	const pv = await usbPeer.waitFor((p) => p.header.msgid === 300, 3000, 'PROTOCOL_VERSION', from);
	const version = [pv.payload.readUInt16LE(0), pv.payload.readUInt16LE(2), pv.payload.readUInt16LE(4)];
	check(version.join() === '200,100,203', `PROTOCOL_VERSION {${version}}`);
	const pvAck = ack(await usbPeer.waitFor(isAck(519), 3000, 'the ACK of 519', from));
	check(pvAck.result === 0 && pvAck.targetSystem === 255 && pvAck.targetComponent === 190, 'ACK 0 to 255/190');
	check(usbPeer.packets.indexOf(pv) < usbPeer.packets.findIndex((p, i) => i >= from && isAck(519)(p)),
		'the message before its acknowledgement');

	from = usbPeer.mark();
	usbPeer.sendMessage(commandLong(520, [1], [0, 99]));
	const capAck = ack(await usbPeer.waitFor(isAck(520), 3000, 'the ACK of 520', from));
	check(capAck.result === 0, `capabilities to system 0 are served with the commander's vehicle status: ACK ${capAck.result}`);
	const autopilotVersion = await usbPeer.waitFor((p) => p.header.msgid === 148, 3000, 'AUTOPILOT_VERSION', from);
	// capabilities (uint64) lead the payload: MAVLink 2 is among them.
	check((autopilotVersion.payload.readUInt32LE(0) & 0x2000) !== 0, 'AUTOPILOT_VERSION with the MAVLink 2 capability');

	for (const [id, interval] of [[0, 1000000], [111, 100000], [30, 10000], [24, -1]]) {
		from = usbPeer.mark();
		usbPeer.sendMessage(commandLong(510, [id]));
		const mi = usbPeer.decode(await usbPeer.waitFor((p) => p.header.msgid === 244 && p.payload.readUInt16LE(4) === id,
			3000, `MESSAGE_INTERVAL of ${id}`, from));
		check(mi.intervalUs === interval, `MESSAGE_INTERVAL of ${id}: ${mi.intervalUs}`);
	}

	// ---- status ----
	const streams = await fc.run('mavlink status streams');
	const usbRows = streamRows(streams, 1);
	const telemRows = streamRows(streams, 0);
	check(usbRows.slice(0, 4).join() === 'HEARTBEAT,STATUSTEXT,COMMAND_LONG,TIMESYNC', `USB rows start ${usbRows.slice(0, 4)}`);
	check(telemRows.slice(0, 3).join() === 'HEARTBEAT,STATUSTEXT,COMMAND_LONG', `TELEM 1 rows start ${telemRows.slice(0, 3)}`);
	check(/\tHEARTBEAT\s+1\.00 \(1\.000\)\s+21\n/.test(streams) && /\tPING\s+1\.00 \(1\.000\)\s+26\n/.test(streams)
		&& /\tTIMESYNC\s+10\.00 \(10\.000\)\s+30\n/.test(streams) && /\tLINK_NODE_STATUS\s+1\.00 \(1\.000\)\s+48\n/.test(streams),
		'rates and sizes of HEARTBEAT, PING, TIMESYNC, LINK_NODE_STATUS');
	const first = await fc.run('mavlink status');
	check(first.includes('\tReceived Messages:\n\t  sysid:255, compid:190, Total:'), 'status lists what was received');
	// The first status turned the message statistics on: two heartbeats after it give a rate. The
	// second status is read once the link has taken both in (a loaded host reads them late).
	const receivedFrom = async (sysid, compid, atLeast) => {
		const row = new RegExp(`sysid:\\s*${sysid}, compid:\\s*${compid}, Total: (\\d+)`);
		const deadline = Date.now() + 10000;
		for (;;) {
			const out = await fc.run('mavlink status');
			const m = row.exec(out);
			if ((m && Number(m[1]) >= atLeast) || Date.now() > deadline) {
				return { out, total: m ? Number(m[1]) : 0 };
			}
			await sleep(50);
		}
	};
	const firstTotal = Number(/sysid:255, compid:190, Total: (\d+)/.exec(first)[1]);
	usbPeer.sendMessage(gcsHeartbeat());
	await sleep(300); // the two heartbeats apart, as a ground station sends them
	usbPeer.sendMessage(gcsHeartbeat());
	const second = (await receivedFrom(255, 190, firstTotal + 2)).out;
	check(/\t    msgid:    0, Rate:\s*[0-9.]+ Hz, last [0-9.]+s ago\n/.test(second), 'from the second status on, message rates');

	// ---- forwarding to TELEM 1, log streaming on the slow link ----
	const telem = new Peer(path.join(root, 'dev/ttyS1'));
	await telem.waitFor((p) => p.header.msgid === 0, 5000, 'a heartbeat on TELEM 1');
	const companionHb = new mav.minimal.Heartbeat();
	companionHb.type = mav.minimal.MavType.ONBOARD_CONTROLLER;
	companionHb.mavlinkVersion = 3;
	telem.sendMessage(companionHb, new mav.MavLinkProtocolV2(1, 42));
	// Forwarded once TELEM 1 has seen the companion (its route).
	check((await receivedFrom(1, 42, 1)).total >= 1, 'TELEM 1 has heard the companion 1/42');
	from = telem.mark();
	const forwarded = GCS.serialize(commandLong(192, [7], [1, 42]), 77);
	usbPeer.send(forwarded);
	const arrived = await telem.waitFor((p) => p.header.msgid === 76 && p.header.sysid === 255, 5000,
		'the command for 1/42 on TELEM 1', from);
	check(Buffer.compare(arrived.buffer, forwarded) === 0, 'forwarded unchanged');

	telem.sendMessage(gcsHeartbeat());
	from = telem.mark();
	telem.sendMessage(commandLong(2510));
	const logAck = ack(await telem.waitFor(isAck(2510), 5000, 'the ACK of 2510', from));
	check(logAck.result === 2, 'log streaming on a 1200 B/s link: DENIED');
	// The commander's preflight reports are status texts too: the link's own is the one looked for.
	const bandwidthText = (p) => p.header.msgid === 253 && telem.decode(p).text.startsWith('Not enough bandwidth to enable log streaming');
	const text = telem.decode(await telem.waitFor(bandwidthText, 5000, 'the bandwidth status text', from));
	check(text.severity === 2, `status text "${text.text}" with severity ${text.severity}`);

	// ---- unplugging, stop-all, end of input ----
	await fc.run('hostsim usb unplug');
	await fc.waitFor('INFO  [mavlink] exiting channel 1', 5000);
	await until(() => !fs.existsSync(path.join(root, 'dev/ttyACM0')), 5000, 'dev/ttyACM0 to go');
	const after = await fc.run('mavlink status');
	check(after.includes('instance #0:') && !after.includes('instance #1:'), 'only TELEM 1 runs after unplugging');
	usbPeer.close();
	await fc.run('hostsim usb plug');
	await fc.waitFor('Starting mavlink on /dev/ttyACM0 (SYS_USB_AUTO=2)', 5000, fc.output.indexOf('exiting channel 1'));
	const stopAll = await fc.run('mavlink stop-all');
	check(stopAll.includes('INFO  [mavlink] waiting for instances to stop') && stopAll.includes('INFO  [mavlink] all instances stopped'),
		'stop-all prints its two texts');
	await fc.run('mavlink start -d /dev/ttyS1 -r 1200');
	telem.close();
	const code = await fc.exit();
	check(code === 0, `the end of the console's input with a link running ends with 0 (${code})`);
	fs.rmSync(root, { recursive: true, force: true });
}

// A link parsing garbage as fast as the host can feed it must not take the processor from the
// control cycle. On the lockstep clock, where tasks take turns by priority and time moves only
// while every task waits (as the board's scheduler gives a higher-priority task the processor),
// judged on the firmware's clock: the ATTITUDE stream's boot times mark its seconds. On the
// host's clock the host's scheduler, which ignores the tasks' priorities, and whatever else the
// host runs would decide instead.
async function floodScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_mavlink_flood_'));
	const fc = new Firmware(root, ['--lockstep']);
	await fc.waitFor('nsh> ');
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0 @ 2000000B');
	const usbPeer = new Peer(path.join(root, 'dev/ttyACM0'));
	await usbPeer.waitFor((p) => p.header.msgid === 0, 20000, 'a heartbeat on USB');
	usbPeer.sendMessage(gcsHeartbeat());
	const flood = Buffer.alloc(4096);
	for (let i = 0; i < flood.length; i++) {
		flood[i] = (i * 131 + 7) & 0xff;
	}
	for (let i = 0; i < flood.length; i += 97) {
		flood[i] = 0xfd; // false starts
	}
	// The control allocator's cycle on rate_ctrl, as the work queues measure it.
	const allocatorInterval = (text) => {
		const m = /control_allocator\s+[0-9.]+ Hz\s+([0-9]+) us/.exec(text);
		return m ? Number(m[1]) : NaN;
	};
	// The firmware's time of an ATTITUDE message (time_boot_ms leads its payload), null for others.
	const bootMs = (p) => (p.header.msgid === 30 ? p.payload.readUInt32LE(0) : null);
	const before = allocatorInterval(await fc.run('work_queue status'));
	check(before > 0, `the allocator runs on rate_ctrl every ${before} us`);
	// Garbage at the USB link's full rate (2000000 baud: 200 bytes a millisecond) of the firmware's
	// time, kept 20 ms ahead of it: faster than the line could carry is no flood a board sees, and
	// on the lockstep clock it would only hold the firmware's time back while the host feeds it.
	const kLinkBytesPerMs = 200;
	const floodStart = usbPeer.mark();
	const startMs = bootMs(await usbPeer.waitFor((p) => bootMs(p) !== null, 20000, 'ATTITUDE before the flood', floodStart));
	let nowMs = startMs;
	let scanned = floodStart;
	let sent = 0;
	let flooding = true;
	const pump = setInterval(() => {
		for (; scanned < usbPeer.packets.length; scanned++) {
			nowMs = bootMs(usbPeer.packets[scanned]) ?? nowMs;
		}
		const due = (nowMs - startMs + 20) * kLinkBytesPerMs;
		while (flooding && sent < due) {
			try {
				sent += fs.writeSync(usbPeer.fd, flood, 0, Math.min(flood.length, due - sent));
			} catch (e) {
				break;
			}
		}
	}, 1);
	const ver = await fc.run('ver all');
	check(ver.includes('HW arch: MORVET_H743'), 'the console answers during the flood');
	// 3 s of the firmware's time from the first ATTITUDE of the flood (the host's time is no
	// measure of it: a busy host slows it down, an idle one runs it faster).
	const firstAt = await usbPeer.waitFor((p) => bootMs(p) > startMs, 20000, 'ATTITUDE during the flood', floodStart);
	const firstMs = bootMs(firstAt);
	const halfway = await usbPeer.waitFor((p) => bootMs(p) >= firstMs + 1500, 60000, '1.5 s of the flood', floodStart);
	const during = allocatorInterval(await fc.run('work_queue status'));
	check(Math.abs(during - before) < 0.1 * before,
		`the rate_ctrl cycle keeps its interval during the flood (${before} us before, ${during} us during)`);
	const last = await usbPeer.waitFor((p) => bootMs(p) >= firstMs + 3000, 60000, '3 s of the flood', usbPeer.packets.indexOf(halfway));
	flooding = false;
	clearInterval(pump);
	const floodEnd = Date.now();
	const from = usbPeer.packets.indexOf(firstAt);
	const heartbeats = usbPeer.packets.slice(from, usbPeer.packets.indexOf(last)).filter((p) => p.header.msgid === 0).length;
	check(sent > 100000, `flooded ${sent} bytes`);
	check(heartbeats >= 2 && heartbeats <= 4, `heartbeats go on at 1 Hz during 3 s of flood (${heartbeats})`);
	const lns = await usbPeer.waitFor((p) => p.header.msgid === 8 && p.at > floodEnd, 20000, 'LINK_NODE_STATUS after the flood');
	const parseErrors = Buffer.concat([lns.payload, Buffer.alloc(36)]).readUInt16LE(28);
	check(parseErrors > 100, `rx_parse_err counts the garbage (${parseErrors})`);
	usbPeer.close();
	const code = await fc.exit();
	check(code === 0, `the end of the console's input ends the flooded firmware with 0 (${code})`);
	fs.rmSync(root, { recursive: true, force: true });
}

// On the lockstep clock: the autostart's steps after the plug and the reset's wait for the changed
// parameter's save are timed on the firmware's clock, which a loaded host slows down with the
// firmware instead of letting them run late. Nothing here is timed by the station, so the clock
// need not be paced.
async function rebootScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_mavlink_reboot_'));
	const fc = new Firmware(root, ['--lockstep']);
	await fc.waitFor('nsh> ');
	await fc.waitFor('Starting mavlink on /dev/ttyACM0');
	await fc.run('hostsim usb unplug');
	await fc.waitFor('exiting channel 1', 5000);
	await until(() => !fs.existsSync(path.join(root, 'dev/ttyACM0')), 5000, 'dev/ttyACM0 to go');
	// The autostart takes changed parameters at each of its cycles and reads this one only once
	// the port has come up after the plug, a cycle or more later: no wait is needed for it.
	await fc.run('param set SYS_USB_AUTO 1');
	await fc.run('hostsim usb plug');
	await until(() => fs.existsSync(path.join(root, 'dev/ttyACM0')), 5000, 'dev/ttyACM0 to come back');
	const peer = new Peer(path.join(root, 'dev/ttyACM0'));
	// A MAVLink 1 COMMAND_LONG asking for the boot loader (param1 3).
	peer.send(new mav.MavLinkProtocolV1(255, 190).serialize(commandLong(246, [3]), 0));
	await fc.waitFor('/dev/ttyACM0: Mavlink MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN param 1: 3 (SYSID:255 COMPID:190)', 5000);
	await until(() => fc.exitCode !== null, 15000, 'the reset');
	check(fc.exitCode === 11, `reset into the boot loader (exit ${fc.exitCode})`);
	peer.close();
	fs.rmSync(root, { recursive: true, force: true });
}

// The harness is shared with the other MAVLink system tests.
// A message with every field set: zeros, then the given values.
function make(cls, fields = {}) {
	const m = new cls();
	for (const f of cls.FIELDS) {
		if (f.type.startsWith('char')) {
			m[f.name] = '';
		} else if (f.length) {
			m[f.name] = new Array(f.length).fill(0);
		} else if (f.type.includes('64')) {
			m[f.name] = BigInt(0);
		} else {
			m[f.name] = 0;
		}
	}
	return Object.assign(m, fields);
}

// A command's console output without the log lines of background tasks ("WARN  [rc_update] ..."):
// a task logs while a command prints, and its line can land anywhere in the command's output, even
// inside one of its lines. For parsing what a command printed, such as a listener's record.
function withoutLogLines(text) {
	return text.replace(/(?:DEBUG|INFO|WARN|ERROR|PANIC) {1,2}\[[^\]\n]*\] [^\n]*(?:\n|$)/g, '');
}

// The world's true position, from hostsim status.
async function truth(fc) {
	const m = (await fc.run('hostsim status')).match(/\nposition: (\S+) (\S+) (\S+) m\n/);
	if (m === null) {
		fail('hostsim status shows no position');
	}
	return { lat: parseFloat(m[1]), lon: parseFloat(m[2]), alt: parseFloat(m[3]) };
}

module.exports = { Firmware, Peer, check, fail, until, sleep, gcsHeartbeat, commandLong, make, GCS, REGISTRY, MAGIC_NUMBERS,
	withoutLogLines, truth };

if (require.main === module) {
	(async () => {
		await bootScenario();
		await floodScenario();
		await rebootScenario();
		console.log('all passed');
		process.exit(0);
	})().catch((e) => fail(e.stack || String(e)));
}
