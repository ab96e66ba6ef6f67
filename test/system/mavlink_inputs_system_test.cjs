'use strict';
/*
 * The booted firmware's MAVLink inputs, driven by a ground station (255/190, node-mavlink) on the
 * USB port (link instance 1 on the default boot) and on TELEM 1 (instance 0), and checked with
 * `listener` on the console:
 *
 *   node mavlink_inputs_system_test.cjs <firmware>
 *
 * Sticks and RC override, offboard setpoints outside and in offboard, odometry, ranges per link, traffic,
 * a smart battery, ping, tunnels, debug values, gimbal device information, a tune, hardware-in-the-
 * loop messages on a link without hardware in the loop, and a GNSS fix of the system itself taken
 * with MAV_USEHILGPS. A DEBUG message after the others shows when the firmware has handled them.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, Peer, check, fail, until, gcsHeartbeat, make, withoutLogLines } = require('./mavlink_system_test.cjs');

const SELF = new mav.MavLinkProtocolV2(1, 1);
const BATTERY = new mav.MavLinkProtocolV2(1, 99);
const GIMBAL = new mav.MavLinkProtocolV2(1, 154);

// `listener <topic>` as a list of instances, each a map of field name to the printed value.
function instances(text) {
	if (text.includes('never published')) {
		return [];
	}
	const out = [];
	let current = null;
	for (const line of withoutLogLines(text).split('\n')) {
		const m = /^ {4}(\w+): (.*)$/.exec(line);
		if (/^Instance \d+:/.test(line) || (m && m[1] === 'timestamp' && current && 'timestamp' in current)) {
			current = {};
			out.push(current);
		}
		if (m) {
			if (!current) {
				current = {};
				out.push(current);
			}
			current[m[1]] = m[2];
		}
	}
	return out;
}

const num = (v) => Number(String(v).split(' ')[0]);
const list = (v) => String(v).replace(/^\[|\].*$/g, '').split(',').map(Number);

let fc = null;
let usb = null;
let marker = 0;

// The first instance of the topic that satisfies pred, asking again until the deadline.
async function record(topic, pred, what, timeoutMs = 5000) {
	let last = '';
	const deadline = Date.now() + timeoutMs;
	while (Date.now() < deadline) {
		last = await fc.run('listener ' + topic);
		const found = instances(last).find(pred);
		if (found) {
			return found;
		}
	}
	fail(`${what}: no matching ${topic} record in\n${last}`);
}

// Everything sent on the port before has been handled once the DEBUG marker is published.
async function handled(peer = usb) {
	marker = (marker % 100) + 1;
	const ind = marker;
	peer.sendMessage(make(mav.common.Debug, { ind, value: 0.5 }));
	await record('debug_value', (r) => num(r.ind) === ind, 'the DEBUG marker');
}

// On the lockstep clock paced at real time: the sticks and setpoints the station streams every
// 50 ms must arrive within the commander's loss time-outs, and its heartbeat must stay current for
// the texts, on the firmware's clock; a loaded host slows that clock down with the firmware
// instead of letting the time-outs run out while the link waits for the processor. Unpaced, the
// firmware's time would race past the station's 50 ms between two messages.
async function inputsScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_mavlink_inputs_'));
	fc = new Firmware(root, ['--speed', '1']);
	await fc.waitFor('nsh> ');
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0 @ 2000000B');
	usb = new Peer(path.join(root, 'dev/ttyACM0'));
	const telem = new Peer(path.join(root, 'dev/ttyS1'));
	usb.sendMessage(gcsHeartbeat());

	// ---- sticks ----
	const sticks = [
		[{ x: 1200, y: 300, z: 500, r: -400, enabledExtensions: 0x04, aux1: 500, aux2: 700 },
			{ pitch: 0, roll: 0.3, yaw: -0.4, throttle: 0, aux1: 0.5, aux2: 0 }],
		[{ x: 0, y: 0, z: 0, r: 0 }, { throttle: -1 }],
		[{ x: 0, y: 0, z: 1000, r: 0 }, { throttle: 1 }],
	];
	for (const [fields, want] of sticks) {
		usb.sendMessage(make(mav.common.ManualControl, { target: 1, buttons: 3, ...fields }));
		const r = await record('manual_control_input',
			(i) => num(i.data_source) === 3 && Object.entries(want).every(([k, v]) => Math.abs(num(i[k]) - v) < 1e-4),
			`MANUAL_CONTROL ${JSON.stringify(fields)}`);
		check(r.valid === 'True' && num(r.buttons) === 3, `sticks ${JSON.stringify(want)} from link 1 (data source 3)`);
	}
	usb.sendMessage(make(mav.common.ManualControl, { target: 7, z: 0 }));
	await handled();
	const kept = await record('manual_control_input', (i) => num(i.data_source) === 3, 'the sticks');
	check(num(kept.throttle) === 1, 'sticks for system 7 are ignored');

	// ---- RC override ----
	const rc = (rest) => {
		const f = { targetSystem: 1, targetComponent: 1 };
		for (let c = 1; c <= 18; c++) {
			f[`chan${c}Raw`] = c <= 4 ? 1500 : rest;
		}
		return make(mav.common.RcChannelsOverride, f);
	};
	for (const [rest, count] of [[0, 8], [65535, 4]]) {
		usb.sendMessage(rc(rest));
		const r = await record('input_rc', (i) => num(i.input_source) === 6 && num(i.channel_count) === count,
			`RC override with the other channels at ${rest}`);
		check(num(r.rssi) === 100 && num(r.link_quality) === -1 && list(r.values)[3] === 1500,
			`RC override, others ${rest}: channel_count ${count}, rssi 100, link quality -1`);
	}

	// ---- offboard setpoints: the control levels always, the setpoint only in offboard ----
	const velocitySetpoint = make(mav.common.SetPositionTargetLocalNed,
		{ targetSystem: 1, targetComponent: 1, coordinateFrame: 1, typeMask: 0x1C7, vx: 1, vy: 2, vz: 0 });
	const isSent = (i) => list(i.velocity).join() === '1,2,0';
	usb.sendMessage(velocitySetpoint);
	const ocm = await record('offboard_control_mode', (i) => i.velocity === 'True', 'offboard_control_mode');
	check(ocm.position === 'False' && ocm.acceleration === 'False', 'mask 0x1C7: velocity only');
	// In Stabilized (sticks streaming) no flight mode publishes a setpoint, nor does the link.
	const sticksNeutral = make(mav.common.ManualControl, { target: 1, x: 0, y: 0, z: 0, r: 0 });
	const streams = [setInterval(() => usb.sendMessage(sticksNeutral), 50)];
	await fc.run('commander mode stabilized');
	await record('vehicle_status', (i) => num(i.nav_state) === 15, 'the stabilized navigation state');
	for (let k = 0; k < 3; k++) {
		usb.sendMessage(velocitySetpoint);
		await handled();
		check(!instances(await fc.run('listener trajectory_setpoint')).some(isSent), `no setpoint of the link outside offboard (${k})`);
	}
	// With setpoints streaming the commander takes offboard; from then on they reach the controllers.
	streams.push(setInterval(() => usb.sendMessage(velocitySetpoint), 50));
	await fc.run('commander mode offboard');
	await record('vehicle_status', (i) => num(i.nav_state) === 14, 'the offboard navigation state');
	await record('trajectory_setpoint', isSent, 'the link\'s setpoint in offboard');
	streams.forEach(clearInterval);
	let from = usb.mark();
	// Texts go only to a ground station whose heartbeat is current (2.5 s): the one of the start
	// may be older than that on a loaded host.
	usb.sendMessage(gcsHeartbeat());
	usb.sendMessage(make(mav.common.SetPositionTargetLocalNed,
		{ targetSystem: 1, targetComponent: 1, coordinateFrame: 3, typeMask: 0 }));
	// A text longer than a message goes out in chunks: the first one names the frame.
	const unsupported = await usb.waitFor((p) => p.header.msgid === 253
		&& usb.decode(p).text.startsWith('SET_POSITION_TARGET_LOCAL_NED coordinate frame 3'), 5000,
	'the status text of frame 3', from);
	check(usb.decode(unsupported).severity === 2, 'an unsupported frame: critical text to the ground station');

	// ---- odometry ----
	usb.sendMessage(make(mav.common.Odometry, {
		frameId: 4, childFrameId: 4, x: 1, y: 2, z: 3, q: [1, 0, 0, 0], vx: 0, vy: 0, vz: 0, estimatorType: 3,
		timeUsec: BigInt(5000000),
	}));
	const odom = await record('vehicle_visual_odometry', (i) => list(i.position)[2] === -3, 'odometry');
	check(list(odom.position).join() === '2,1,-3', `ENU (1, 2, 3) is NED ${odom.position}`);
	from = usb.mark();
	usb.sendMessage(make(mav.common.Odometry, { frameId: 1, x: 1, y: 2, z: 3, q: [1, 0, 0, 0], estimatorType: 4 }));
	const refused = await usb.waitFor((p) => p.header.msgid === 253
		&& usb.decode(p).text.startsWith('ODOMETRY: estimator_type 4 unsupported'), 5000, 'the text of estimator type 4', from);
	check(usb.decode(refused).severity === 2, 'estimator type 4: critical text to the ground station');

	// ---- ranges: the instance of the link in the device id ----
	const range = make(mav.common.DistanceSensor, { minDistance: 10, maxDistance: 1000, currentDistance: 250, signalQuality: 100 });
	usb.sendMessage(range);
	telem.sendMessage(range);
	const usbRange = await record('distance_sensor', (i) => num(i.device_id) === 9764622, 'the USB link\'s range');
	const telemRange = await record('distance_sensor', (i) => num(i.device_id) === 9764614, 'TELEM 1\'s range');
	check(num(usbRange.signal_quality) === 100 && Math.abs(num(telemRange.current_distance) - 2.5) < 1e-5,
		'DISTANCE_SENSOR: 9764622 on USB (instance 1), 9764614 on TELEM 1, quality 100, 2.5 m');

	// ---- traffic ----
	usb.sendMessage(make(mav.common.AdsbVehicle, { ICAOAddress: 0xABCDEF, flags: 0x3F, heading: 36000, callsign: 'TEST1' }));
	const traffic = await record('transponder_report', (i) => num(i.icao_address) === 0xABCDEF, 'the traffic report');
	check(num(traffic.flags) === 0x13F && Math.abs(num(traffic.heading) - 2 * Math.PI) < 1e-4,
		`ADS-B flags 0x3F -> ${traffic.flags}, heading 36000 -> ${traffic.heading}`);

	// ---- a smart battery, ping, tunnels, debug values, gimbal, tune ----
	usb.sendMessage(make(mav.common.BatteryStatus, {
		voltages: [4000, 4000, 4000, 65535, 65535, 65535, 65535, 65535, 65535, 65535], batteryRemaining: 4,
		currentBattery: -1,
	}), BATTERY);
	const battery = await record('battery_status', (i) => num(i.cell_count) === 3, 'the smart battery');
	check(Math.abs(num(battery.voltage_v) - 12) < 1e-4 && num(battery.warning) === 3,
		`smart battery: ${battery.voltage_v} V, warning ${battery.warning} (4 % is an emergency)`);

	from = usb.mark();
	usb.sendMessage(make(mav.common.Ping, { seq: 4242, timeUsec: BigInt(777) }));
	const pong = usb.decode(await usb.waitFor((p) => p.header.msgid === 4 && usb.decode(p).seq === 4242, 5000, 'the ping answer', from));
	check(pong.targetSystem === 255 && pong.targetComponent === 190 && pong.timeUsec === BigInt(777), 'PING 0/0 answered to the sender');

	usb.sendMessage(make(mav.common.Tunnel, { payloadType: 211, payloadLength: 2, payload: [9, 8, ...new Array(126).fill(0)] }));
	const tunnel = await record('esc_serial_passthru', (i) => num(i.payload_type) === 211, 'the ESC tunnel');
	check(list(tunnel.payload).slice(0, 2).join() === '9,8', 'TUNNEL type 211 on esc_serial_passthru');

	usb.sendMessage(make(mav.common.NamedValueFloat, { name: '0123456789', value: 4.5 }));
	const kv = await record('debug_key_value', (i) => Math.abs(num(i.value) - 4.5) < 1e-6, 'the named value');
	check(kv.key === '"012345678"', `a 10-character name: key ${kv.key}`);

	usb.sendMessage(make(mav.common.GimbalDeviceInformation, { gimbalDeviceId: 1, vendorName: 'vendor' }), GIMBAL);
	const gimbal = await record('gimbal_device_information', (i) => i.vendor_name === '"vendor"', 'the gimbal information');
	check(num(gimbal.gimbal_device_id) === 154, 'gimbal device id = the sending component 154');

	const tune = make(mav.common.PlayTune, { targetSystem: 1, targetComponent: 1, tune: 'MFT255L64CDEFGABCDEFGABCDEFGAB', tune2: 'CDEFGABCDEFGABCDEFGA' });
	usb.sendMessage(tune);
	const note = await record('tune_control', (i) => num(i.volume) === 20 && num(i.frequency) > 0, 'a note of the tune');
	check(num(note.tune_id) === 0, 'PLAY_TUNE plays as custom tones at volume 20');

	// ---- hardware in the loop: not on this link ----
	usb.sendMessage(make(mav.common.HilSensor, { fieldsUpdated: 0x1FFF, absPressure: 1000, diffPressure: 1, temperature: 20 }));
	await handled();
	const simulated = (topic, id) => fc.run('listener ' + topic).then((t) => instances(t).some((i) => num(i.device_id) === id));
	check(!(await simulated('differential_pressure', 1377548)) && !(await simulated('sensor_baro', 6620172))
		&& !(await simulated('sensor_accel', 1310988)),
	'HIL_SENSOR on a link without hardware in the loop changes nothing');

	// A GNSS fix of the system itself with MAV_USEHILGPS (the link takes the parameter within 1 s).
	await fc.run('param set MAV_USEHILGPS 1');
	const fix = make(mav.common.HilGps, { fixType: 3, lat: 473977420, lon: 85455940, alt: 488000, cog: 65535, satellitesVisible: 9 });
	const deadline = Date.now() + 5000;
	let hilGps = null;
	while (!hilGps && Date.now() < deadline) {
		usb.sendMessage(fix, SELF);
		await handled();
		hilGps = instances(await fc.run('listener sensor_gps')).find((i) => num(i.device_id) === 11469070);
	}
	check(hilGps !== null && hilGps !== undefined, 'HIL_GPS of system 1 with MAV_USEHILGPS: device id 11469070 (link 1, system 1)');
	check(hilGps.cog_rad === 'nan' || hilGps.cog_rad === 'NaN' || hilGps.cog_rad === '-nan', `cog 65535 -> ${hilGps.cog_rad}`);
	check(num(hilGps.satellites_used) === 9, 'satellites used');

	usb.close();
	telem.close();
	const code = await fc.exit();
	check(code === 0, `the firmware ends with 0 (${code})`);
	fs.rmSync(root, { recursive: true, force: true });
}

(async () => {
	await inputsScenario();
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
