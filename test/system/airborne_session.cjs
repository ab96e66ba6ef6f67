'use strict';
/*
 * A booted firmware made ready to fly the automatic modes from a ground station: the scripted host
 * world, on the lockstep clock unless told otherwise (the vehicle stays where the world puts it,
 * so every setpoint can be read against a known position), the sensors' calibration slots filled,
 * the preflight check passed, and a ground station on the USB link. Shared by the system tests of
 * the navigator's modes, of the orbit and follow-target tasks and of mission starts.
 */

const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, Peer, check, fail, gcsHeartbeat, withoutLogLines } = require('./mavlink_system_test.cjs');

// `listener <topic>` as a map of field name to the printed value (the first instance).
function fields(text) {
	const out = {};
	for (const m of withoutLogLines(text).matchAll(/^ {4}([a-z_0-9]+): (.*)$/gm)) {
		if (!(m[1] in out)) {
			out[m[1]] = m[2].trim();
		}
	}
	return out;
}

const num = (v) => Number(String(v).split(' ')[0]);
// A printed array ("[1.00000, 2.00000]") as numbers.
const list = (v) => String(v).replace(/^\[|\].*$/g, '').split(',').map(Number);

// Flat-earth conversions for the tens of metres the tests move about: the north and east metres
// from (lat0, lon0) to (lat, lon), and the point north/east metres from (lat0, lon0).
const EARTH_RADIUS = 6371000;
const RAD = Math.PI / 180;

function offset(lat0, lon0, lat, lon) {
	return [(lat - lat0) * RAD * EARTH_RADIUS, (lon - lon0) * RAD * EARTH_RADIUS * Math.cos(lat0 * RAD)];
}

function moved(lat0, lon0, north, east) {
	return [lat0 + north / EARTH_RADIUS / RAD, lon0 + east / EARTH_RADIUS / RAD / Math.cos(lat0 * RAD)];
}

const distance = (lat0, lon0, lat, lon) => Math.hypot(...offset(lat0, lon0, lat, lon));

class AirborneSession {
	constructor(fc, gcs, root) {
		this.fc = fc;
		this.gcs = gcs;
		this.root = root;
		// A ground station's heartbeat, often enough to stay current on the lockstep clock (which
		// may run several times faster than the host's): operator texts go only to a current one.
		this.heartbeats = setInterval(() => gcs.sendMessage(gcsHeartbeat()), 250);
	}

	// clock: the firmware's clock options (the lockstep clock unless told otherwise).
	static async boot(prefix, clock = ['--lockstep']) {
		const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
		const fc = new Firmware(root, clock);
		// Generous: a loaded host (other firmwares booting beside) slows the start-up script.
		await fc.waitFor('nsh> ', 90000);
		await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0', 60000);
		const gcs = new Peer(path.join(root, 'dev/ttyACM0'));
		gcs.sendMessage(gcsHeartbeat());
		const session = new AirborneSession(fc, gcs, root);
		await session.calibrate();
		return session;
	}

	async listen(topic, instance = null) {
		return fields(await this.fc.run(instance === null ? `listener ${topic}` : `listener ${topic} -i ${instance}`));
	}

	// The topic's record, read again until pred accepts it or the deadline passes.
	async poll(topic, pred, what, timeoutMs = 30000, instance = null) {
		const deadline = Date.now() + timeoutMs;
		let last = {};
		while (Date.now() < deadline) {
			last = await this.listen(topic, instance);
			if ('timestamp' in last && pred(last)) {
				return last;
			}
			await this.fc.run('usleep 20000');
		}
		fail(`${what}: no matching ${topic} record; the last:\n${JSON.stringify(last, null, 1)}`);
	}

	// A console command's output, asked again until pred accepts it or the deadline passes.
	async output(command, pred, what, timeoutMs = 30000) {
		const deadline = Date.now() + timeoutMs;
		let out = '';
		while (Date.now() < deadline) {
			out = await this.fc.run(command);
			if (pred(out)) {
				return out;
			}
			await this.fc.run('usleep 20000');
		}
		fail(`${what}: "${command}" printed\n${out}`);
	}

	// Fills each IMU's and the compass's calibration slot as a finished calibration leaves it, and
	// waits for the preflight check to pass.
	async calibrate() {
		const sensors = [['sensor_accel', 0, 'CAL_ACC0_ID'], ['sensor_accel', 1, 'CAL_ACC1_ID'],
			['sensor_gyro', 0, 'CAL_GYRO0_ID'], ['sensor_gyro', 1, 'CAL_GYRO1_ID'], ['sensor_mag', 0, 'CAL_MAG0_ID']];
		for (const [topic, instance, param] of sensors) {
			const r = await this.poll(topic, (f) => parseInt(f.device_id) > 0, `${topic} ${instance}`, 30000, instance);
			await this.fc.run(`param set ${param} ${parseInt(r.device_id)}`);
		}
		await this.output('commander check', (out) => out.includes('Preflight check: OK'), 'the preflight check', 60000);
		// Modes that need a position wait for the estimator's global position and the home position.
		await this.poll('vehicle_global_position', (f) => f.lat_lon_valid === 'True' && f.alt_valid === 'True',
			'a global position');
		await this.poll('home_position', (f) => f.valid_hpos === 'True' && f.valid_alt === 'True', 'a home position');
	}

	async navState(state, what) {
		const s = await this.poll('vehicle_status', (f) => num(f.nav_state) === state, what);
		check(num(s.nav_state) === state, `${what}: navigation state ${state}`);
		return s;
	}

	// `commander takeoff`: armed and, as the scripted world does not climb, in flight where it stands
	// once the takeoff ramp is over (the land detector sees thrust without a ground contact).
	async takeOff() {
		const from = this.fc.output.length;
		await this.fc.run('commander takeoff');
		await this.fc.waitFor('Armed by internal command', 20000, from);
		await this.poll('takeoff_status', (f) => num(f.takeoff_state) === 5, 'the takeoff state "flight"');
		await this.poll('vehicle_land_detected', (f) => f.landed === 'False', 'in the air');
		return from;
	}

	// Where the vehicle is: latitude, longitude (degrees) and altitude (m).
	async globalPosition() {
		const g = await this.poll('vehicle_global_position', (f) => f.lat_lon_valid === 'True', 'a global position');
		return [Number(g.lat), Number(g.lon), Number(g.alt)];
	}

	// The vehicle's local position and its global reference.
	async position() {
		return this.poll('vehicle_local_position', (f) => f.xy_valid === 'True' && f.z_valid === 'True', 'a local position');
	}

	// The flight task the manager runs (its index), -1 for none.
	async flightTask() {
		const out = await this.fc.run('flight_mode_manager status');
		const m = /active flight task: (\d+)/.exec(out);
		return m ? Number(m[1]) : -1;
	}

	async waitFlightTask(index, what) {
		const out = await this.output('flight_mode_manager status', (o) => o.includes(`active flight task: ${index}\n`), what);
		check(out.includes(`active flight task: ${index}\n`), `${what}: flight task ${index}`);
	}

	// Sends COMMAND_LONG with every parameter as given (NaN stays NaN) and returns its result.
	async command(command, params, what) {
		const c = new mav.common.CommandLong();
		for (let i = 0; i < 7; i++) {
			c[`_param${i + 1}`] = i < params.length ? params[i] : NaN;
		}
		c.confirmation = 0;
		return this.answer(c, command, what);
	}

	// Sends COMMAND_INT (global frame): params[4] and params[5] are latitude and longitude in
	// degrees, sent in 1e-7 degrees.
	async commandInt(command, params, what) {
		const c = new mav.common.CommandInt();
		for (let i = 0; i < 7; i++) {
			const v = i < params.length ? params[i] : NaN;
			c[`_param${i + 1}`] = i === 4 || i === 5 ? Math.round(v * 1e7) : v;
		}
		Object.assign(c, { frame: 0, current: 0, autocontinue: 0 });
		return this.answer(c, command, what);
	}

	async answer(message, command, what) {
		Object.assign(message, { command, targetSystem: 1, targetComponent: 1 });
		const from = this.gcs.mark();
		this.gcs.sendMessage(message);
		const p = await this.gcs.waitFor((q) => q.header.msgid === 77 && q.payload.readUInt16LE(0) === command, 10000,
			`the answer to ${what}`, from);
		return Buffer.concat([p.payload, Buffer.alloc(3)])[2];
	}

	// A STATUSTEXT to the ground station that holds text, after mark.
	async statusText(text, what, from, timeoutMs = 20000) {
		const p = await this.gcs.waitFor((q) => q.header.msgid === 253 && this.gcs.decode(q).text.includes(text), timeoutMs,
			what, from);
		return this.gcs.decode(p);
	}

	async close() {
		clearInterval(this.heartbeats);
		this.gcs.close();
		const code = await this.fc.exit();
		fs.rmSync(this.root, { recursive: true, force: true });
		return code;
	}
}

module.exports = { AirborneSession, fields, num, list, offset, moved, distance };
