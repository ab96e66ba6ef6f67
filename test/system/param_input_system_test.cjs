'use strict';
/*
 * Parameter values a careless or hostile operator sends, refused by every outside path of the
 * booted firmware (a ground station, node-mavlink 255/190, on the USB link):
 *
 *   node param_input_system_test.cjs <firmware> hover|ground
 *
 * hover: the default quad on the dynamic host world in lockstep, hovering where `commander takeoff`
 *   left it (MIS_TAKEOFF_ALT, 2.5 m). Each PARAM_SET below is answered with the value kept and a
 *   status text saying why; 10 s of the firmware's time later the vehicle is within 1 m of where it
 *   was, still holding, with no failsafe.
 * ground: the console's `param set` ends non-zero with the reason for a value that is not finite
 *   or is denormal or outside the declared bounds; PARAM_SET of +-Inf and denormals is refused like
 *   NaN; `param import` of a file skips the entries that are not finite numbers and says so. After
 *   `param save` and a reboot the refused values are nowhere: the next boot starts its vehicle.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, Peer, check, fail, until, gcsHeartbeat, withoutLogLines } = require('./mavlink_system_test.cjs');

const scenario = process.argv[3];
const FLIGHT_MS = 180000; // a phase of a flight, in host time
const HOLD = 4; // nav_state AUTO_LOITER

const GCS = new mav.MavLinkProtocolV2(255, 190);
const PARAM_SET_CRC_EXTRA = 168;
const REAL32 = 9;
const INT32 = 6;

// ---- the console ----

function fields(text) {
	const out = {};
	for (const m of withoutLogLines(text).matchAll(/^\s+([a-z_0-9]+): (.*)$/gm)) {
		if (!(m[1] in out)) {
			out[m[1]] = m[2].trim();
		}
	}
	return out;
}

async function listen(fc, topic) {
	return fields(await fc.run(`listener ${topic}`));
}

// The topic's record, read again until pred accepts it or the deadline (host time) passes.
async function poll(fc, topic, pred, what, timeoutMs = FLIGHT_MS) {
	const deadline = Date.now() + timeoutMs;
	let last = {};
	while (Date.now() < deadline) {
		last = await listen(fc, topic);
		if ('timestamp' in last && pred(last)) {
			return last;
		}
		await fc.run('usleep 100000');
	}
	fail(`${what}: no matching ${topic} record; the last:\n${JSON.stringify(last, null, 1)}`);
}

// The firmware's clock (us), by the newest attitude record.
async function firmwareTimeUs(fc) {
	return Number((await listen(fc, 'vehicle_attitude')).timestamp.split(' ')[0]);
}

// The world's true position north, east, down (m) and velocity (m/s).
async function world(fc) {
	const out = await fc.run('hostsim status');
	const p = /\nposition NED: (\S+) (\S+) (\S+)\n/.exec(out);
	const v = /\nvelocity: (\S+) (\S+) (\S+) m\/s\n/.exec(out);
	if (p === null || v === null) {
		fail(`hostsim status shows no position:\n${out}`);
	}
	return { n: parseFloat(p[1]), e: parseFloat(p[2]), d: parseFloat(p[3]), speed: Math.hypot(...v.slice(1, 4).map(parseFloat)) };
}

// The value param show -q prints, as text.
async function shown(fc, name) {
	return withoutLogLines(await fc.run(`param show -q ${name}`)).replace('nsh> ', '').trim();
}

// A console command's exit code: the shell's $? right after it.
async function exitCode(fc, command) {
	const out = await fc.run(command);
	const m = /exit (-?\d+)/.exec(await fc.run('echo "exit $?"'));
	if (m === null) {
		fail(`no exit code after "${command}":\n${out}`);
	}
	return { code: parseInt(m[1], 10), out };
}

// Stores the identity calibration of each IMU and the compass, as a finished calibration leaves them.
async function calibrate(fc) {
	for (const [topic, instance, param] of [['sensor_accel', 0, 'CAL_ACC0_ID'], ['sensor_accel', 1, 'CAL_ACC1_ID'],
		['sensor_gyro', 0, 'CAL_GYRO0_ID'], ['sensor_gyro', 1, 'CAL_GYRO1_ID'], ['sensor_mag', 0, 'CAL_MAG0_ID']]) {
		let id = 0;
		const deadline = Date.now() + 30000;
		while (id === 0 && Date.now() < deadline) {
			id = parseInt(fields(await fc.run(`listener ${topic} -i ${instance}`)).device_id || '0', 10);
		}
		check(id !== 0, `${topic} ${instance} has a device id`);
		await fc.run(`param set ${param} ${id}`);
	}
}

// ---- the ground station ----

class Station {
	constructor(file) {
		this.peer = new Peer(file);
		// A current heartbeat, also on a lockstep clock running faster than the host's: status
		// texts go only to a current ground station. The first goes at once, ahead of any request
		// on the same line, so the answer's text is never sent before the station is heard.
		this.peer.sendMessage(gcsHeartbeat(), GCS);
		this.heartbeats = setInterval(() => this.peer.sendMessage(gcsHeartbeat(), GCS), 250);
	}

	// PARAM_SET with the 4 value bytes as given: an INT32 parameter's value travels as its integer
	// bits, which no float conversion may touch (-1 is a NaN pattern as a float).
	sendSet(name, type, value) {
		const m = new mav.common.ParamSet();
		Object.assign(m, { targetSystem: 1, targetComponent: 1, paramId: name, paramValue: 0, paramType: type });
		const frame = GCS.serialize(m, this.seq = ((this.seq || 0) + 1) % 256);
		if (type === INT32) {
			frame.writeInt32LE(value, 10);
		} else {
			frame.writeFloatLE(value, 10);
		}
		frame.writeUInt16LE(mav.x25crc(frame, 1, 2, PARAM_SET_CRC_EXTRA), frame.length - 2);
		this.peer.send(frame);
	}

	// The echo of a PARAM_SET: the 4 value bytes and the type of the PARAM_VALUE named name.
	async echo(name, from) {
		const p = await this.peer.waitFor((q) => q.header.msgid === 22 && this.peer.decode(q).paramId === name, 10000,
			`the echo of ${name}`, from);
		const payload = Buffer.concat([p.payload, Buffer.alloc(25)]);
		return { bytes: payload.subarray(0, 4), type: payload[24] };
	}

	// The status text that starts with start, its chunks (50 characters each) joined, once it
	// holds end.
	async statusText(start, end, from) {
		let found = null;
		await until(() => {
			const texts = this.peer.packets.slice(from).filter((q) => q.header.msgid === 253).map((q) => this.peer.decode(q));
			const first = texts.find((d) => d.chunkSeq === 0 && d.text.startsWith(start));
			if (first !== undefined) {
				const text = texts.filter((d) => d.id === first.id).sort((a, b) => a.chunkSeq - b.chunkSeq).map((d) => d.text).join('');
				found = { text, severity: first.severity };
			}
			return found !== null && found.text.includes(end);
		}, 10000, `a status text from "${start}" to "${end}"`);
		return found;
	}

	close() {
		clearInterval(this.heartbeats);
		this.peer.close();
	}
}

// The 4 bytes a parameter holds, from the text param show -q prints.
function bytesOf(type, text) {
	const b = Buffer.alloc(4);
	if (type === INT32) {
		b.writeInt32LE(parseInt(text, 10));
	} else {
		b.writeFloatLE(parseFloat(text));
	}
	return b;
}

// Sends the value and checks the answer: the echo carries the value the parameter kept (as
// param show prints it before and after), a status text names the parameter and why.
async function refusedSet(fc, gcs, { name, type, value, reason }) {
	const before = await shown(fc, name);
	const from = gcs.peer.mark();
	gcs.sendSet(name, type, value);
	const echo = await gcs.echo(name, from);
	const text = await gcs.statusText(`${name}: `, reason, from);
	check(echo.type === type && echo.bytes.equals(bytesOf(type, before)),
		`${name} ${value}: the echo carries the kept value ${before}`);
	check(text.text.includes('refused') && text.text.includes(reason) && text.severity === 4,
		`${name} ${value}: a warning says why ("${text.text}")`);
	check(await shown(fc, name) === before, `${name} still ${before}`);
}

// ---- scenarios ----

async function boot(root, options) {
	const fc = new Firmware(root, options);
	// Generous: a loaded host (other firmwares booting beside) slows the start-up script.
	await fc.waitFor('nsh> ', 90000);
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0', 60000);
	return fc;
}

const SEEN = [
	{ name: 'MC_ROLLRATE_P', type: REAL32, value: NaN, reason: 'not a finite number' },
	{ name: 'MPC_XY_VEL_MAX', type: REAL32, value: NaN, reason: 'not a finite number' },
	{ name: 'MIS_TAKEOFF_ALT', type: REAL32, value: 1e9, reason: 'outside 0 .. 10000' },
	{ name: 'MPC_THR_HOVER', type: REAL32, value: -5, reason: 'outside 0.1 .. 0.8' },
	{ name: 'COM_RC_IN_MODE', type: INT32, value: 99, reason: 'outside 0 .. 8' },
	{ name: 'SYS_AUTOSTART', type: INT32, value: -1, reason: 'outside 0 .. 9999999' },
];

async function hoverScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_param_input_hover_'));
	// Paced: the refusals' texts go only to a station whose heartbeat (sent on the host's time) is
	// current by the firmware's clock, which the plain lockstep clock runs past between two of them.
	const fc = await boot(root, ['--dynamic', '--speed', '3']);
	const gcs = new Station(path.join(root, 'dev/ttyACM0'));
	await calibrate(fc);
	const deadline = Date.now() + FLIGHT_MS;
	while (!(await fc.run('commander check')).includes('Preflight check: OK') && Date.now() < deadline) {
		await fc.run('usleep 500000');
	}
	await poll(fc, 'vehicle_global_position', (f) => f.lat_lon_valid === 'True' && f.alt_valid === 'True', 'a global position');

	const start = fc.output.length;
	await fc.run('commander takeoff');
	await fc.waitFor('Armed by internal command', 20000, start);
	await poll(fc, 'vehicle_status', (f) => parseInt(f.nav_state, 10) === HOLD, 'holding after the takeoff');
	// Settled: the world's vehicle at the takeoff height and nearly still.
	let w = await world(fc);
	const settleDeadline = Date.now() + FLIGHT_MS;
	while (!(Math.abs(-w.d - 2.5) < 0.3 && w.speed < 0.1) && Date.now() < settleDeadline) {
		await fc.run('usleep 200000');
		w = await world(fc);
	}
	check(Math.abs(-w.d - 2.5) < 0.3 && w.speed < 0.1, `hovering at ${(-w.d).toFixed(2)} m (${w.speed.toFixed(2)} m/s)`);
	// And 5 s more of the firmware's time, so that what follows the inputs is not the takeoff's end.
	const settled = await firmwareTimeUs(fc);
	while (await firmwareTimeUs(fc) - settled < 5e6) {
		await fc.run('usleep 500000');
	}

	for (const input of SEEN) {
		const from = fc.output.length;
		const here = await world(fc);
		const t0 = await firmwareTimeUs(fc);
		await refusedSet(fc, gcs, input);
		let t = t0;
		let samples = 0;
		// At least 10 s of the vehicle's time and five looks: on a busy host a look's console
		// round trip can take seconds of it (the paced clock catches up meanwhile).
		while (t - t0 < 10e6 || samples < 5) {
			await fc.run('usleep 500000');
			t = await firmwareTimeUs(fc);
			const status = await listen(fc, 'vehicle_status');
			if (!(status.failsafe === 'False' && parseInt(status.nav_state, 10) === HOLD && parseInt(status.arming_state, 10) === 2)) {
				fail(`${input.name} ${input.value}: not holding at ${((t - t0) / 1e6).toFixed(1)} s:\n${JSON.stringify(status, null, 1)}`);
			}
			samples++;
		}
		console.log(`ok: ${input.name} ${input.value}: holding, armed, no failsafe throughout (${samples} looks in `
			+ `${((t - t0) / 1e6).toFixed(1)} s)`);
		const there = await world(fc);
		const moved = Math.hypot(there.n - here.n, there.e - here.e, there.d - here.d);
		check(moved < 1, `${input.name} ${input.value}: ${moved.toFixed(2)} m from where it was after 10 s`);
		check(!/Failsafe activated/.test(fc.output.slice(from)), `${input.name} ${input.value}: no failsafe`);
	}

	gcs.close();
	check(await fc.exit() === 0, 'the firmware ends with its input');
	fs.rmSync(root, { recursive: true, force: true });
}

// A BSON document of double elements [name, value].
function bsonDoubles(entries) {
	const parts = entries.map(([name, value]) => {
		const b = Buffer.alloc(1 + name.length + 1 + 8);
		b[0] = 1;
		b.write(name, 1, 'latin1');
		b.writeDoubleLE(value, name.length + 2);
		return b;
	});
	const body = Buffer.concat(parts);
	const doc = Buffer.alloc(4 + body.length + 1);
	doc.writeInt32LE(doc.length, 0);
	body.copy(doc, 4);
	return doc;
}

async function groundScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_param_input_ground_'));
	let fc = await boot(root, ['--lockstep']);

	// The console: a non-zero exit code and the reason; the value stays.
	const consoleCases = [
		['MC_ROLLRATE_P', 'nan', "invalid value 'nan' for MC_ROLLRATE_P"],
		['MC_ROLLRATE_P', 'inf', "invalid value 'inf' for MC_ROLLRATE_P"],
		['MC_ROLLRATE_I', '5.87747e-39', 'MC_ROLLRATE_I: 5.87747e-39 refused, a denormal number'],
		['MIS_TAKEOFF_ALT', '1e9', 'MIS_TAKEOFF_ALT: 1e+09 refused, outside 0 .. 10000'],
		['MPC_THR_HOVER', '-5', 'MPC_THR_HOVER: -5 refused, outside 0.1 .. 0.8'],
		['COM_RC_IN_MODE', '99', 'COM_RC_IN_MODE: 99 refused, outside 0 .. 8'],
		['SYS_AUTOSTART', '-1', 'SYS_AUTOSTART: -1 refused, outside 0 .. 9999999'],
		['NAV_RCL_ACT', '0', 'NAV_RCL_ACT: 0 refused, not one of its values'],
	];
	for (const [name, value, message] of consoleCases) {
		const before = await shown(fc, name);
		const { code, out } = await exitCode(fc, `param set ${name} ${value}`);
		check(code !== 0 && out.includes(`ERROR [param] ${message}`), `param set ${name} ${value}: exit ${code}, "${message}"`);
		check(await shown(fc, name) === before, `${name} still ${before}`);
	}
	const allowed = await exitCode(fc, 'param set MPC_THR_HOVER 0.8');
	check(allowed.code === 0 && await shown(fc, 'MPC_THR_HOVER') === '0.8000', 'param set MPC_THR_HOVER 0.8, its maximum, is taken');

	// A ground station: infinities and denormals as NaN.
	const gcs = new Station(path.join(root, 'dev/ttyACM0'));
	for (const input of [
		{ name: 'MC_ROLLRATE_P', type: REAL32, value: Infinity, reason: 'not a finite number' },
		{ name: 'MC_PITCHRATE_P', type: REAL32, value: -Infinity, reason: 'not a finite number' },
		{ name: 'MC_ROLLRATE_I', type: REAL32, value: 5.87747e-39, reason: 'a denormal number' },
		{ name: 'CAL_ACC0_XOFF', type: REAL32, value: NaN, reason: 'not a finite number' },
		{ name: 'NAV_RCL_ACT', type: INT32, value: 4, reason: 'not one of its values' },
	]) {
		await refusedSet(fc, gcs, input);
	}
	gcs.close();

	// An imported file: the entries that are not finite numbers are skipped, the others applied.
	fs.writeFileSync(path.join(root, 'fs/microsd/tuning.bson'),
		bsonDoubles([['MC_PITCHRATE_P', NaN], ['MC_ROLLRATE_P', 0.2], ['MC_YAWRATE_P', Infinity], ['MPC_XY_VEL_MAX', 1e300]]));
	const imported = await fc.run('param import /fs/microsd/tuning.bson');
	for (const name of ['MC_PITCHRATE_P', 'MC_YAWRATE_P', 'MPC_XY_VEL_MAX']) {
		check(imported.includes(`WARN  [parameters] ignoring ${name}: not a finite number`), `the import says it skips ${name}`);
	}
	check(await shown(fc, 'MC_ROLLRATE_P') === '0.2000', 'the import applies MC_ROLLRATE_P 0.2');
	const kept = {};
	for (const name of ['MC_PITCHRATE_P', 'MC_YAWRATE_P', 'MPC_XY_VEL_MAX', 'MIS_TAKEOFF_ALT', 'MPC_THR_HOVER', 'SYS_AUTOSTART',
		'COM_RC_IN_MODE', 'MC_ROLLRATE_I']) {
		kept[name] = await shown(fc, name);
		check(!/nan|inf/i.test(kept[name]), `${name} holds a number (${kept[name]})`);
	}

	// Saved and booted again: what was kept comes back, the vehicle starts.
	check(!/failed/i.test(await fc.run('param save')), 'param save');
	check(await fc.exit() === 0, 'the firmware ends');
	fc = await boot(root, ['--lockstep']);
	check(!fc.output.includes('no vehicle type'), 'the next boot starts its vehicle');
	check(await shown(fc, 'MC_ROLLRATE_P') === '0.2000' && await shown(fc, 'MPC_THR_HOVER') === '0.8000',
		'the values taken are back after the reboot');
	for (const [name, value] of Object.entries(kept)) {
		check(await shown(fc, name) === value, `${name} is ${value} after the reboot`);
	}
	check(await fc.exit() === 0, 'the firmware ends');
	fs.rmSync(root, { recursive: true, force: true });
}

(async () => {
	if (scenario === 'hover') {
		await hoverScenario();
	} else if (scenario === 'ground') {
		await groundScenario();
	} else {
		fail('usage: param_input_system_test.cjs <firmware> hover|ground');
	}
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
