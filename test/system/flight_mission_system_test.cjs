'use strict';
/*
 * Missions flown by a ground station (255/190, node-mavlink) on the USB link of the firmware booted
 * on the dynamic host world in lockstep, the logger on from arming to disarming. A boot with a
 * station on the link runs on the lockstep clock paced to real time: the vehicle ends
 * a mission upload whose station is silent for 5 s of its time, and the free-running clock gets
 * there while a busy host holds the station back for less than a second.
 *
 *   node flight_mission_system_test.cjs <firmware> mission|link_loss|gnss|bridge|track [runs]
 *
 * mission: the station uploads a takeoff and four waypoints 50 m apart, starts the mission and
 *   arms; the vehicle passes each waypoint within its acceptance radius (the track the station
 *   sees), MISSION_CURRENT and MISSION_ITEM_REACHED come in the mission's order; at the mission's
 *   end the station sends it home: the return lands within 1 m of home and the vehicle disarms. The flight's log on the SD card, read by the small
 *   reader below (written from the file format alone), parses to its last byte and holds the
 *   arming, the mode changes and the landing.
 * link_loss: with NAV_DLL_ACT 2, the station falls silent during the mission: after COM_DL_LOSS_T
 *   the vehicle returns (after the failsafe's hold) and lands at home.
 * gnss: GNSS faults on a mission leg (below).
 * track: the same mission (takeoff, a 300 m leg, the return) flown [runs] times (2 by default) from
 *   one prepared root folder on the lockstep clock: the same track in every flight (below).
 * bridge: the station speaks UDP, as most do, and reaches the USB link's pseudo-terminal through the
 *   serial-to-UDP bridge docs/flying.md shows (socat): before the vehicle is ready an arming is
 *   refused with the failing checks named in status texts; then a mission is uploaded and flown, and
 *   the return lands at home.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const { spawn } = require('child_process');
const dgram = require('dgram');
const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, Peer, check, fail, until, gcsHeartbeat, commandLong, withoutLogLines, truth, GCS, REGISTRY, MAGIC_NUMBERS } =
	require('./mavlink_system_test.cjs');

const scenario = process.argv[3];
const FLIGHT_MS = 180000; // a phase of a flight, in host time
const EARTH_RADIUS_M = 6371000;
const NAV_STATE = { mission: 3, hold: 4, rtl: 5, descend: 12, takeoff: 17, land: 18 };

// ---- the world and the console ----

// The fields of the record a listener printed.
function fields(text) {
	const out = {};
	for (const m of withoutLogLines(text).matchAll(/^\s+([a-z_0-9]+): (.*)$/gm)) {
		out[m[1]] = m[2].trim();
	}
	return out;
}

// North and east (m) of b seen from a.
function offset(a, b) {
	const k = Math.PI / 180;
	return { n: (b.lat - a.lat) * k * EARTH_RADIUS_M, e: (b.lon - a.lon) * k * EARTH_RADIUS_M * Math.cos(a.lat * k) };
}

// The position north and east (m) of a.
function moved(a, n, e) {
	const k = Math.PI / 180;
	return { lat: a.lat + n / EARTH_RADIUS_M / k, lon: a.lon + e / (EARTH_RADIUS_M * Math.cos(a.lat * k)) / k, alt: a.alt };
}

// Distance (m) from point p to the segment a-b, all as north/east offsets.
function segmentDistance(p, a, b) {
	const dn = b.n - a.n;
	const de = b.e - a.e;
	const len2 = dn * dn + de * de;
	const t = len2 === 0 ? 0 : Math.max(0, Math.min(1, ((p.n - a.n) * dn + (p.e - a.e) * de) / len2));
	return Math.hypot(p.n - (a.n + t * dn), p.e - (a.e + t * de));
}

// Stores the identity calibration of each IMU and the compass and waits for the preflight check.
async function makeReady(fc) {
	for (const [topic, instance, param] of [['sensor_accel', 0, 'CAL_ACC0_ID'], ['sensor_accel', 1, 'CAL_ACC1_ID'],
		['sensor_gyro', 0, 'CAL_GYRO0_ID'], ['sensor_gyro', 1, 'CAL_GYRO1_ID'], ['sensor_mag', 0, 'CAL_MAG0_ID']]) {
		let id = 0;
		const deadline = Date.now() + 20000;
		while (id === 0 && Date.now() < deadline) {
			id = parseInt(fields(await fc.run(`listener ${topic} -i ${instance}`)).device_id || '0', 10);
		}
		check(id !== 0, `${topic} ${instance} has a device id`);
		await fc.run(`param set ${param} ${id}`);
	}
	const deadline = Date.now() + FLIGHT_MS;
	while (Date.now() < deadline) {
		const ok = (await fc.run('commander check')).includes('Preflight check: OK');
		const position = fields(await fc.run('listener vehicle_global_position'));
		if (ok && position.lat_lon_valid === 'True' && position.alt_valid === 'True') {
			return;
		}
		await fc.run('usleep 500000');
	}
	fail('not ready to fly');
}

// ---- the flight log: a reader of VOri files from the file format alone ----

const BASIC_SIZE = { int8_t: 1, uint8_t: 1, bool: 1, char: 1, int16_t: 2, uint16_t: 2, int32_t: 4, uint32_t: 4,
	float: 4, int64_t: 8, uint64_t: 8, double: 8 };

// Every message of a log: { type, body, offset }; throws on a file that does not parse to its end.
function readLog(file) {
	const bytes = fs.readFileSync(file);
	const magic = Buffer.from([0x56, 0x4f, 0x72, 0x69, 0x01, 0x12, 0x35]);
	check(bytes.length >= 16 && bytes.subarray(0, 7).equals(magic) && bytes[7] === 1, 'the log starts with the VOri header');
	const messages = [];
	let pos = 16;
	while (pos + 3 <= bytes.length) {
		const size = bytes.readUInt16LE(pos);
		if (pos + 3 + size > bytes.length) {
			break;
		}
		messages.push({ type: String.fromCharCode(bytes[pos + 2]), body: bytes.subarray(pos + 3, pos + 3 + size), offset: pos });
		pos += 3 + size;
	}
	check(pos === bytes.length, `the log parses to its last byte (${pos} of ${bytes.length})`);
	return messages;
}

// The formats (F) by record name: [{ type, count, name }].
function formats(messages) {
	const out = {};
	for (const m of messages.filter((x) => x.type === 'F')) {
		const text = m.body.toString('latin1');
		const colon = text.indexOf(':');
		out[text.slice(0, colon)] = text.slice(colon + 1).split(';').filter((f) => f.length > 0).map((f) => {
			const [type, name] = f.split(' ');
			const bracket = type.indexOf('[');
			return bracket < 0 ? { type, count: 1, name } : { type: type.slice(0, bracket), count: parseInt(type.slice(bracket + 1), 10), name };
		});
	}
	return out;
}

function recordSize(formatsByName, name) {
	return formatsByName[name].reduce((size, f) => size + f.count * (BASIC_SIZE[f.type] || recordSize(formatsByName, f.type)), 0);
}

// The values of the named basic fields of every D record of a topic's instance 0, in file order.
function records(messages, topic, names) {
	const formatsByName = formats(messages);
	check(formatsByName[topic] !== undefined, `the log has the format of ${topic}`);
	const places = {};
	let offset = 2; // the D body's msg_id
	for (const f of formatsByName[topic]) {
		places[f.name] = { offset, type: f.type };
		offset += f.count * (BASIC_SIZE[f.type] || recordSize(formatsByName, f.type));
	}
	const ids = new Set(messages.filter((m) => m.type === 'A' && m.body[0] === 0 && m.body.subarray(3).toString('latin1') === topic)
		.map((m) => m.body.readUInt16LE(1)));
	const read = { uint8_t: (b, o) => b.readUInt8(o), bool: (b, o) => b.readUInt8(o), int8_t: (b, o) => b.readInt8(o),
		uint16_t: (b, o) => b.readUInt16LE(o), int32_t: (b, o) => b.readInt32LE(o), uint32_t: (b, o) => b.readUInt32LE(o),
		float: (b, o) => b.readFloatLE(o), uint64_t: (b, o) => Number(b.readBigUInt64LE(o)) };
	return messages.filter((m) => m.type === 'D' && ids.has(m.body.readUInt16LE(0))).map((m) => {
		const r = {};
		for (const n of names) {
			r[n] = read[places[n].type](m.body, places[n].offset);
		}
		return r;
	});
}

// The values in order with repeats folded.
function changes(values) {
	return values.filter((v, i) => i === 0 || v !== values[i - 1]);
}

// ---- the ground station ----

function make(cls, fieldValues) {
	return Object.assign(new cls(), fieldValues);
}

// A ground station's end of a UDP link, as stations that speak UDP have it: it listens on a port of
// its own and answers whoever last sent to it (until then it sends nothing). The same calls as Peer.
class UdpPeer {
	constructor() {
		this.socket = dgram.createSocket('udp4');
		this.packets = [];
		this.remote = null;
		this.splitter = new mav.MavLinkPacketSplitter({}, { magicNumbers: MAGIC_NUMBERS });
		this.splitter.pipe(new mav.MavLinkPacketParser()).on('data', (p) => {
			p.at = Date.now();
			this.packets.push(p);
		});
		this.socket.on('message', (msg, rinfo) => {
			this.remote = rinfo;
			this.splitter.write(msg);
		});
	}

	// Binds a free port of the loopback address; the port.
	async listen() {
		await new Promise((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
		return this.socket.address().port;
	}

	sendMessage(data, protocol = GCS) {
		if (this.remote) {
			this.socket.send(protocol.serialize(data, this.seq = ((this.seq || 0) + 1) % 256), this.remote.port, this.remote.address);
		}
	}

	close() {
		this.socket.close();
	}
}

// Reading what came is the same as on a pseudo-terminal.
for (const name of ['mark', 'waitFor', 'decode']) {
	UdpPeer.prototype[name] = Peer.prototype[name];
}

class Station {
	// peer: a Peer on a pseudo-terminal's path, or a UdpPeer.
	constructor(peer) {
		this.peer = typeof peer === 'string' ? new Peer(peer) : peer;
		this.beat = setInterval(() => this.peer.sendMessage(gcsHeartbeat()), 200);
	}

	silent() {
		clearInterval(this.beat);
	}

	send(data) {
		this.peer.sendMessage(data);
	}

	decoded(msgid, from = 0) {
		return this.peer.packets.slice(from).filter((p) => p.header.msgid === msgid).map((p) => this.peer.decode(p));
	}

	async command(command, params, what) {
		const from = this.peer.mark();
		this.send(commandLong(command, params));
		const p = await this.peer.waitFor((q) => q.header.msgid === 77 && this.peer.decode(q).command === command, 10000, what, from);
		check(this.peer.decode(p).result === 0, `${what} accepted`);
	}

	// Uploads the items (MISSION_ITEM_INT), answering the vehicle's requests until its acknowledgement.
	async upload(items) {
		let from = this.peer.mark();
		this.send(make(mav.common.MissionCount, { targetSystem: 1, targetComponent: 1, count: items.length, missionType: 0, opaqueId: 0 }));
		for (;;) {
			const p = await this.peer.waitFor((q) => q.header.msgid === 51 || q.header.msgid === 40 || q.header.msgid === 47, 10000,
				'a mission request or the acknowledgement', from);
			from = this.peer.packets.indexOf(p) + 1;
			const d = this.peer.decode(p);
			if (p.header.msgid === 47) {
				check(d.type === 0, 'the mission upload is accepted');
				return;
			}
			this.send(make(mav.common.MissionItemInt, { targetSystem: 1, targetComponent: 1, current: 0, autocontinue: 1, missionType: 0,
				param1: 0, param2: 0, param3: 0, param4: 0, ...items[d.seq], seq: d.seq }));
		}
	}

	// The status texts since the packet mark, each put together from its chunks, in order.
	texts(from = 0) {
		const byId = new Map();
		for (const d of this.decoded(253, from)) {
			const parts = byId.get(d.id) || [];
			parts[d.chunkSeq] = d.text.replace(/\0+$/, '');
			byId.set(d.id, parts);
		}
		return [...byId.values()].map((parts) => parts.join(''));
	}

	close() {
		this.silent();
		this.peer.close();
	}
}

function item(command, position, z, param2 = 0) {
	return { command, frame: 6, x: Math.round(position.lat * 1e7), y: Math.round(position.lon * 1e7), z, param2 };
}

// ---- the flight ----

// clock: the clock's options (the lockstep clock paced to real time unless the caller gives
// others: the station uploads the mission); root: a root folder to boot on (a fresh one unless given).
async function boot(config, clock = ['--speed', '1'], root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_flight_mission_'))) {
	fs.mkdirSync(path.join(root, 'fs/microsd/etc'), { recursive: true });
	fs.writeFileSync(path.join(root, 'fs/microsd/etc/config.txt'), ['param set SDLOG_BACKEND 1', 'param set SDLOG_MODE 0', ...config]
		.join('\n') + '\n');
	const fc = new Firmware(root, ['--dynamic', ...clock]);
	// A boot paced to real time takes as long as a busy host makes it.
	await fc.waitFor('nsh> ', 90000);
	await fc.waitFor('on /dev/ttyACM0', 90000);
	const gcs = new Station(path.join(root, 'dev/ttyACM0'));
	await makeReady(fc);
	return { root, fc, gcs };
}

// Takeoff to 10 m, four waypoints 50 m apart (acceptance radius 2 m); the station sends the
// vehicle home once the mission has ended.
const RADIUS_M = 2;
function missionAround(home) {
	const waypoints = [[50, 0], [50, 50], [0, 50], [0, 100]].map(([n, e]) => moved(home, n, e));
	return { waypoints, items: [item(22, home, 10), ...waypoints.map((w) => item(16, w, 10, RADIUS_M))] };
}

// Uploads the mission, waits until the navigator found it feasible and the commander counts it
// valid, starts it and arms.
async function start(fc, gcs, items) {
	await gcs.upload(items);
	let result = {};
	let flags = {};
	const deadline = Date.now() + 20000;
	while (Date.now() < deadline && !(result.valid === 'True' && flags.auto_mission_missing === 'False')) {
		result = fields(await fc.run('listener mission_result'));
		flags = fields(await fc.run('listener failsafe_flags'));
	}
	check(result.valid === 'True' && flags.auto_mission_missing === 'False', 'the mission is valid');
	await gcs.command(300, [0, items.length - 1], 'MISSION_START');
	await gcs.command(400, [1], 'the arm command');
}

// The vehicle's track (north/east of home) as the station saw it in GLOBAL_POSITION_INT since the
// packet mark, once the console printed text; and the world's position then.
async function trackUntil(fc, gcs, home, text, from, mark, track) {
	await fc.waitFor(text, FLIGHT_MS, from);
	for (const d of gcs.decoded(33, mark)) {
		track.push(offset(home, { lat: d.lat / 1e7, lon: d.lon / 1e7 }));
	}
	check(track.length > 100, `the station saw the vehicle's position (${track.length} times)`);
	return truth(fc);
}

function keepLog(root, name) {
	const dir = path.join(root, 'fs/microsd/log');
	const logs = [];
	for (const day of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
		for (const f of fs.readdirSync(path.join(dir, day))) {
			if (f.endsWith('.vori')) {
				logs.push(path.join(dir, day, f));
			}
		}
	}
	check(logs.length === 1, `one log on the SD card (${logs.length})`);
	const kept = path.join(process.cwd(), 'flight_logs', `${name}.vori`);
	fs.mkdirSync(path.dirname(kept), { recursive: true });
	fs.copyFileSync(logs[0], kept);
	console.log(`flight log: ${kept}`);
	return logs[0];
}

async function missionScenario() {
	const { root, fc, gcs } = await boot([]);
	const home = await truth(fc);
	const { waypoints, items } = missionAround(home);
	const from = fc.output.length;
	const mark = gcs.peer.mark();
	await start(fc, gcs, items);
	await fc.waitFor('Mission finished, loitering', FLIGHT_MS, from);
	await gcs.command(20, [], 'the return command');
	const track = [];
	const touchdown = await trackUntil(fc, gcs, home, 'Disarmed by landing', from, mark, track);

	// Each waypoint passed within its acceptance radius: the closest approach of the track.
	waypoints.forEach((w, i) => {
		const p = offset(home, w);
		const closest = Math.min(...track.slice(1).map((b, k) => segmentDistance(p, track[k], b)));
		check(closest <= RADIUS_M, `waypoint ${i + 1} passed within ${RADIUS_M} m (${closest.toFixed(2)} m)`);
	});
	const landed = offset(home, touchdown);
	check(Math.hypot(landed.n, landed.e) <= 1, `the return landed within 1 m of home (${landed.n.toFixed(2)}, ${landed.e.toFixed(2)})`);
	check(Math.abs(touchdown.alt - home.alt) < 0.05, 'on the ground');

	// The station saw the mission's items become current and reached in order.
	const current = changes(gcs.decoded(42, mark).map((d) => d.seq));
	check(JSON.stringify(current.slice(current.indexOf(0))) === JSON.stringify([0, 1, 2, 3, 4]),
		`MISSION_CURRENT went through every item in order (${current})`);
	// Every item reached, the last one too (it ends the mission, and the mode changes at once).
	const reached = changes(gcs.decoded(46, mark).map((d) => d.seq));
	check(JSON.stringify(reached) === JSON.stringify([0, 1, 2, 3, 4]),
		`MISSION_ITEM_REACHED named every item in order (${reached})`);
	gcs.close();
	check(await fc.exit() === 0, 'the firmware ends with its input');

	// The log: from the arming to the disarming, the mission and the return, the landing.
	const messages = readLog(keepLog(root, 'mission'));
	const status = records(messages, 'vehicle_status', ['arming_state', 'nav_state']);
	check(status.length > 0 && status[0].arming_state === 2, 'the log begins armed');
	const modes = changes(status.map((s) => s.nav_state));
	check(modes.includes(NAV_STATE.mission) && modes.indexOf(NAV_STATE.rtl) > modes.indexOf(NAV_STATE.mission),
		`the log has the mission and then the return (${modes})`);
	const landedStates = changes(records(messages, 'vehicle_land_detected', ['landed']).map((r) => r.landed));
	check(landedStates.length >= 3 && landedStates[landedStates.length - 1] === 1 && landedStates.includes(0),
		`the log has the takeoff and the landing (${landedStates})`);
	fs.rmSync(root, { recursive: true, force: true });
}

async function linkLossScenario() {
	const { root, fc, gcs } = await boot(['param set NAV_DLL_ACT 2']);
	const home = await truth(fc);
	const { items } = missionAround(home);
	await start(fc, gcs, items);

	// Past the first waypoint, the station falls silent.
	await until(() => gcs.decoded(46).some((d) => d.seq === 1), FLIGHT_MS, 'the first waypoint');
	const from = fc.output.length;
	gcs.silent();
	await fc.waitFor('Failsafe activated', FLIGHT_MS, from);
	const held = await watchAttitude(fc, 3);
	check(held.maxTilt < 30, `the failsafe's hold: tilt under 30 degrees (${held.maxTilt.toFixed(1)})`);
	let status = {};
	const deadline = Date.now() + FLIGHT_MS;
	while (Date.now() < deadline && parseInt(status.nav_state || '-1', 10) !== NAV_STATE.rtl) {
		status = fields(await fc.run('listener vehicle_status'));
	}
	check(parseInt(status.nav_state, 10) === NAV_STATE.rtl, 'the link loss returns');
	check(status.gcs_connection_lost === 'True' && status.failsafe === 'True', 'as a failsafe of the lost link');
	await fc.waitFor('Disarmed by landing', FLIGHT_MS, from);
	const landed = offset(home, await truth(fc));
	check(Math.hypot(landed.n, landed.e) <= 1, `landed within 1 m of home (${landed.n.toFixed(2)}, ${landed.e.toFixed(2)})`);
	check(!/terminat/i.test(messages(fc, from)), 'no flight termination');
	gcs.close();
	check(await fc.exit() === 0, 'the firmware ends with its input');
	keepLog(root, 'link_loss');
	fs.rmSync(root, { recursive: true, force: true });
}

// The world's attitude every 0.1 s of the firmware's time for seconds: all the lines sent in one
// go, so the samples are that far apart on the firmware's clock whatever the host's load. The
// largest tilt (degrees from level), the headings seen, and the last position (north/east/down of
// the world's origin).
async function watchAttitude(fc, seconds) {
	const from = fc.output.length;
	const count = Math.round(seconds * 10);
	fc.proc.stdin.write('hostsim status\nusleep 100000\n'.repeat(count) + 'echo watched\n');
	const over = await fc.waitFor('watched\n', FLIGHT_MS, from);
	await fc.waitFor('nsh> ', 20000, over);
	const out = fc.output.slice(from, over);
	const k = Math.PI / 180;
	const watch = { samples: 0, maxTilt: 0, headings: [], ned: null };
	for (const m of out.matchAll(/\nattitude: (\S+) (\S+) (\S+) deg\n/g)) {
		const [r, p, y] = [m[1], m[2], m[3]].map(parseFloat);
		watch.samples++;
		watch.maxTilt = Math.max(watch.maxTilt, Math.acos(Math.min(1, Math.cos(r * k) * Math.cos(p * k))) / k);
		watch.headings.push(y);
	}
	for (const m of out.matchAll(/\nposition NED: (\S+) (\S+) (\S+)\n/g)) {
		watch.ned = { n: parseFloat(m[1]), e: parseFloat(m[2]), d: parseFloat(m[3]) };
	}
	check(watch.samples >= count * 0.9, `attitude samples (${watch.samples} of ${count})`);
	return watch;
}

// The angle between two headings, degrees in [0, 180].
function headingDifference(a, b) {
	const d = Math.abs(a - b) % 360;
	return d > 180 ? 360 - d : d;
}

// The firmware's messages (INFO, WARN, ERROR lines) printed since from.
function messages(fc, from) {
	return fc.output.slice(from).split('\n').filter((l) => /INFO|WARN|ERROR/.test(l)).join('\n');
}

async function navState(fc) {
	return parseInt(fields(await fc.run('listener vehicle_status')).nav_state || '-1', 10);
}

// GNSS faults on one long mission leg north (300 m, flown at 5 m/s), the body under control
// throughout (tilt under 30 degrees, heading held): the receiver stopped: once the estimate has no
// position left, the failsafe descends where the vehicle is; the receiver back: once its data is
// fused again the mission goes on (it climbs back to the mission's height first). Then a jump of
// 50 m east is rejected for the estimator's reset time-out (7 s), the vehicle staying on the leg,
// then taken up: the mission goes on along the leg as the receiver reports it, 50 m west of the
// true one. Last the receiver stopped for good: the vehicle descends and disarms on the ground.
async function gnssScenario() {
	const { root, fc, gcs } = await boot([]);
	const home = await truth(fc);
	await start(fc, gcs, [item(22, home, 10), item(16, moved(home, 300, 0), 10, RADIUS_M)]);
	await until(() => gcs.decoded(46).some((d) => d.seq === 0), FLIGHT_MS, 'the takeoff');
	let w = await watchAttitude(fc, 1);
	while (w.ned.n < 20) {
		w = await watchAttitude(fc, 1);
	}
	check(await navState(fc) === NAV_STATE.mission, 'on the leg');
	const seen = (from) => messages(fc, from);
	const heading = w.headings[w.headings.length - 1];
	// The watch's tilt and heading, and its last position within limit metres of east (m) of the true leg.
	const onLeg = (what, watch, limit, east = 0) => {
		check(watch.maxTilt < 30, `${what}: tilt under 30 degrees (${watch.maxTilt.toFixed(1)})`);
		check(watch.headings.every((y) => headingDifference(y, heading) < 10), `${what}: heading held`);
		check(Math.abs(watch.ned.e - east) <= limit, `${what}: ${watch.ned.e.toFixed(1)} m east of the true leg`);
		console.log(`${what}: tilt up to ${watch.maxTilt.toFixed(1)} degrees, ${watch.ned.e.toFixed(1)} m east of the true leg, `
			+ `${(-watch.ned.d).toFixed(1)} m up`);
	};
	const descends = async (from, east) => {
		await fc.waitFor('Failsafe activated', FLIGHT_MS, from);
		check(await navState(fc) === NAV_STATE.descend, `without a position the failsafe descends\n${seen(from)}`);
		const d = await watchAttitude(fc, 3);
		onLeg('descending', d, 5, east);
		return d;
	};

	// The receiver stopped, then back.
	let from = fc.output.length;
	await fc.run('hostsim fault ublox 0 stop');
	const low = await descends(from, 0);
	await fc.run('hostsim fault ublox 0 resume');
	await fc.waitFor('GNSS data fusion started', FLIGHT_MS, from);
	await fc.waitFor('Executing Mission', FLIGHT_MS, from);
	w = await watchAttitude(fc, 6);
	onLeg('the mission resumed', w, 3);
	check(await navState(fc) === NAV_STATE.mission, `the mission goes on\n${seen(from)}`);
	check(-w.ned.d > -low.ned.d && Math.abs(-w.ned.d - 10) <= 1.5, `back at the mission's height (from ${(-low.ned.d).toFixed(1)} m to ${(-w.ned.d).toFixed(1)} m)`);

	// The receiver's position 50 m east of the truth: rejected for 7 s, then the estimate resets to it.
	from = fc.output.length;
	await fc.run('hostsim set gnss_offset 0 50 0');
	onLeg('the jump rejected', await watchAttitude(fc, 5), 3);
	onLeg('the jump taken up, the leg flown as the receiver reports it', await watchAttitude(fc, 15), 5, -50);
	check(await navState(fc) === NAV_STATE.mission, `the mission goes on after the jump\n${seen(from)}`);

	// The receiver gone: no position, the vehicle descends where it is and lands.
	from = fc.output.length;
	await fc.run('hostsim fault ublox 0 stop');
	await descends(from, -50);
	await fc.waitFor('Disarmed by landing', FLIGHT_MS, from);
	check(!/terminat/i.test(messages(fc, from)), 'no flight termination');
	gcs.close();
	check(await fc.exit() === 0, 'the firmware ends with its input');
	keepLog(root, 'gnss_mission');
	fs.rmSync(root, { recursive: true, force: true });
}

// The bridge of docs/flying.md between the USB link's pseudo-terminal and a station on UDP port
// station_port: socat, the bridge's own port a free one.
function socatBridge(root, stationPort) {
	const bridge = spawn('socat', [`${path.join(root, 'dev/ttyACM0')},rawer`,
		`UDP4-DATAGRAM:127.0.0.1:${stationPort},bind=127.0.0.1:0`], { stdio: ['ignore', 'ignore', 'pipe'] });
	bridge.errors = '';
	bridge.stderr.on('data', (d) => { bridge.errors += d.toString(); });
	return bridge;
}

async function bridgeScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_flight_bridge_'));
	// Paced to real time, as boot(): the station uploads the mission.
	const fc = new Firmware(root, ['--dynamic', '--speed', '1']);
	await fc.waitFor('nsh> ', 90000);
	await fc.waitFor('on /dev/ttyACM0', 90000);
	const peer = new UdpPeer();
	const bridge = socatBridge(root, await peer.listen());
	const gcs = new Station(peer);
	await peer.waitFor((p) => p.header.msgid === 0, 20000, "the vehicle's heartbeat through the bridge");
	check(bridge.exitCode === null, `the bridge runs ${bridge.errors}`);

	// Not ready yet (uncalibrated, no position): the arming is refused, and the texts name why. The
	// command is sent again until the refusal's texts came, as a station sends a command again
	// without an answer (status texts go out only once the link has seen the station's heartbeat).
	const from = peer.mark();
	const denied = 'Arming denied: Resolve system health failures first\t';
	const explained = () => {
		const texts = gcs.texts(from);
		const at = texts.indexOf(denied);
		return at >= 0 && texts.slice(at + 1).some((t) => t.startsWith('Preflight Fail: '));
	};
	let sent = 0;
	await until(() => {
		if (explained()) {
			return true;
		}
		if (Date.now() - sent >= 2000) {
			gcs.send(commandLong(400, [1]));
			sent = Date.now();
		}
		return false;
	}, 30000, `the refusal, then the failing checks as status texts: ${JSON.stringify(gcs.texts(from))}`);
	const answers = gcs.decoded(77, from).filter((d) => d.command === 400);
	check(answers.length > 0 && answers.every((d) => d.result === 1), 'the arming is refused (temporarily rejected)');
	check(explained(), `the refusal, then the failing checks: ${JSON.stringify(gcs.texts(from))}`);

	await makeReady(fc);
	const home = await truth(fc);
	const waypoint = moved(home, 30, 0);
	const flown = fc.output.length;
	const mark = peer.mark();
	await start(fc, gcs, [item(22, home, 10), item(16, waypoint, 10, RADIUS_M)]);
	await fc.waitFor('Mission finished, loitering', FLIGHT_MS, flown);
	await gcs.command(20, [], 'the return command');
	const track = [];
	const touchdown = await trackUntil(fc, gcs, home, 'Disarmed by landing', flown, mark, track);
	const p = offset(home, waypoint);
	const closest = Math.min(...track.slice(1).map((b, k) => segmentDistance(p, track[k], b)));
	check(closest <= RADIUS_M, `the waypoint passed within ${RADIUS_M} m (${closest.toFixed(2)} m)`);
	// MISSION_CURRENT is streamed, so one lost datagram does not hide the mission's progress.
	const current = changes(gcs.decoded(42, mark).map((d) => d.seq));
	check(current.includes(0) && current.indexOf(1) > current.indexOf(0), `MISSION_CURRENT went from the takeoff to the waypoint (${current})`);
	const landed = offset(home, touchdown);
	check(Math.hypot(landed.n, landed.e) <= 1, `the return landed within 1 m of home (${landed.n.toFixed(2)}, ${landed.e.toFixed(2)})`);
	check(bridge.exitCode === null, `the bridge ran throughout ${bridge.errors}`);
	bridge.kill();
	gcs.close();
	check(await fc.exit() === 0, 'the firmware ends with its input');
	fs.rmSync(root, { recursive: true, force: true });
}

// The same mission flown again and again on the lockstep clock from one prepared root folder: the
// same track each time, whatever the host's load. Every input of a flight is on the lockstep clock:
// the mission is on the SD card before the boot (uploaded in a boot of its own), no station is on
// the link, and the console's commands are written to its input before the boot, so the console
// reads each at once at the same platform time in every run (input that is already there is read
// with time standing still; a command typed while a flight runs lands at a time of the host's).
// runs: how many flights (2 unless the command line gives another count after the scenario).
const TRACK_START_S = 40; // the mission starts and the vehicle arms this long after the console's start
const TRACK_TOLERANCE_M = 0.1;

// The preparing boot is paced to real time: the station on the link answers within the firmware's
// time-outs (a mission item is asked for again after 250 ms of the firmware's time, which the plain
// lockstep clock lets pass in a few milliseconds while it waits for a station held up by a busy host).
async function prepareTrackRoot() {
	// The mission store on the SD card (not in RAM), kept for the flights' boots: the parameter is
	// read when the store starts, so it is set in a boot before.
	const fresh = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_flight_track_root_'));
	const first = new Firmware(fresh, ['--lockstep']);
	await first.waitFor('nsh> ', 90000);
	await first.run('param set SYS_DM_BACKEND 0');
	check(await first.exit() === 0, 'the mission store on the SD card');
	const { root, fc, gcs } = await boot([], ['--speed', '1'], fresh);
	const home = await truth(fc);
	const items = [item(22, home, 10), item(16, moved(home, 300, 0), 10, RADIUS_M),
		{ command: 20, frame: 2, x: 0, y: 0, z: 0 }]; // the return, an item of the mission frame
	await gcs.upload(items);
	let result = {};
	const deadline = Date.now() + 20000;
	while (Date.now() < deadline && result.valid !== 'True') {
		result = fields(await fc.run('listener mission_result'));
	}
	check(result.valid === 'True', 'the mission is stored and valid');
	await fc.run('param save');
	gcs.close();
	check(await fc.exit() === 0, 'the preparing boot ends with its input');
	for (const gone of ['fs/microsd/log', 'dev']) {
		fs.rmSync(path.join(root, gone), { recursive: true, force: true });
	}
	return root;
}

// One flight from a copy of the prepared root: its local positions from the log by time since the
// arming, and what the firmware printed.
async function trackFlight(prepared, run) {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_flight_track_'));
	fs.cpSync(prepared, root, { recursive: true });
	const fc = new Firmware(root, ['--dynamic', '--lockstep']);
	fc.proc.stdin.write(`usleep ${TRACK_START_S * 1000000}\ncommander mode auto:mission\ncommander arm\necho flight-started\n`);
	await fc.waitFor('flight-started\n', FLIGHT_MS);
	await fc.waitFor('Disarmed by landing', FLIGHT_MS);
	check(await fc.exit() === 0, `flight ${run}: the firmware ends with its input`);
	const said = messages(fc, 0);
	for (const bad of ['GNSS data fusion stopped', 'Failsafe activated', 'Resetting GPS']) {
		check(!said.includes(bad), `flight ${run}: no "${bad}"`);
	}
	const log = readLog(keepLog(root, `track_${run}`));
	const positions = records(log, 'vehicle_local_position', ['timestamp', 'x', 'y', 'z']);
	const armed = records(log, 'vehicle_status', ['timestamp', 'arming_state']).find((s) => s.arming_state === 2);
	check(armed !== undefined && positions.length > 1000, `flight ${run}: the log holds the flight (${positions.length} positions)`);
	const north = Math.max(...positions.map((p) => p.x));
	check(north > 290, `flight ${run}: the leg reached 300 m north (${north.toFixed(1)} m)`);
	fs.rmSync(root, { recursive: true, force: true });
	return { armedUs: armed.timestamp, positions, output: fc.output };
}

// The largest distance (m) between a flight's positions and the first flight's at the same time
// since the arming (the nearest record of the first flight where no record has that time).
function trackDeviation(first, other) {
	const base = first.positions.map((p) => ({ t: p.timestamp - first.armedUs, p }));
	let most = 0;
	let k = 0;
	for (const q of other.positions) {
		const t = q.timestamp - other.armedUs;
		while (k + 1 < base.length && Math.abs(base[k + 1].t - t) <= Math.abs(base[k].t - t)) {
			k++;
		}
		const p = base[k].p;
		most = Math.max(most, Math.hypot(p.x - q.x, p.y - q.y, p.z - q.z));
	}
	return most;
}

async function trackScenario(runs) {
	const prepared = await prepareTrackRoot();
	const flights = [];
	for (let run = 1; run <= runs; run++) {
		flights.push(await trackFlight(prepared, run));
		if (run > 1) {
			const f = flights[flights.length - 1];
			const deviation = trackDeviation(flights[0], f);
			console.log(`flight ${run}: armed at ${f.armedUs} us (first flight ${flights[0].armedUs} us), `
				+ `largest distance from the first flight's track ${deviation.toFixed(4)} m`);
			check(deviation <= TRACK_TOLERANCE_M, `flight ${run} flies the first flight's track within ${TRACK_TOLERANCE_M} m`);
		}
	}
	fs.rmSync(prepared, { recursive: true, force: true });
}

(async () => {
	if (scenario === 'bridge') {
		await bridgeScenario();
	} else if (scenario === 'gnss') {
		await gnssScenario();
	} else if (scenario === 'mission') {
		await missionScenario();
	} else if (scenario === 'link_loss') {
		await linkLossScenario();
	} else if (scenario === 'track') {
		await trackScenario(parseInt(process.argv[4] || '2', 10));
	} else {
		fail('usage: flight_mission_system_test.cjs <firmware> mission|link_loss|gnss|bridge|track [runs]');
	}
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
