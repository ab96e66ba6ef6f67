'use strict';
/*
 * The navigator's modes in the booted firmware, switched by the commander from the console and a
 * ground station on the USB link, over the scripted host world (the vehicle stays where the world
 * puts it, in the air once the takeoff is over):
 *
 *   node navigator_modes_system_test.cjs <firmware>
 *
 * 1. `navigator status`: running, with the geofence's summary.
 * 2. A mission uploaded by the ground station is announced on `mission`; armed in the mission mode
 *    on the ground, the vehicle first climbs where it stands to the first item's altitude ("Climb
 *    to 10.0 meters above home", a TAKEOFF setpoint), with the mission's result valid at item 0.
 * 3. From the mission to Hold: the vehicle holds where it is; then Land: a LAND setpoint at the
 *    vehicle's position.
 * 4. Disarmed and taken off again from the console: "Using default takeoff altitude: 2.5 m" and a
 *    TAKEOFF setpoint MIS_TAKEOFF_ALT above home.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const mav = require('node-mavlink');
const { check, fail } = require('./mavlink_system_test.cjs');
const { AirborneSession, num, moved, distance } = require('./airborne_session.cjs');

const AUTO_MISSION = 3;
const AUTO_LOITER = 4;
const AUTO_TAKEOFF = 17;
const AUTO_LAND = 18;
const SETPOINT_LOITER = 2;
const SETPOINT_TAKEOFF = 3;
const SETPOINT_LAND = 4;

// The current setpoint of position_setpoint_triplet as `listener` prints it (the block after
// "current").
async function currentSetpoint(s, pred, what) {
	let last = '';
	const deadline = Date.now() + 30000;
	while (Date.now() < deadline) {
		last = await s.fc.run('listener position_setpoint_triplet');
		const at = last.indexOf('current (position_setpoint):');
		if (at >= 0) {
			const block = last.slice(at).split(/\n\s*next \(position_setpoint\):/)[0];
			const sp = {};
			for (const m of block.matchAll(/^\s+([a-z_0-9]+): (.*)$/gm)) {
				if (!(m[1] in sp)) {
					sp[m[1]] = m[2].trim();
				}
			}
			if (pred(sp)) {
				return sp;
			}
		}
		await s.fc.run('usleep 20000');
	}
	fail(`${what}: no matching current setpoint; the last triplet:\n${last}`);
}

// Uploads waypoints (north, east metres from lat0/lon0, altitude above home) as the mission.
async function uploadMission(s, lat0, lon0, waypoints) {
	const { gcs } = s;
	const make = (cls, fields) => Object.assign(new cls(), fields);
	let from = gcs.mark();
	gcs.sendMessage(make(mav.common.MissionCount, { targetSystem: 1, targetComponent: 1, count: waypoints.length,
		missionType: 0, opaqueId: 0 }));
	for (;;) {
		const p = await gcs.waitFor((q) => q.header.msgid === 51 || q.header.msgid === 47, 10000, 'a mission request', from);
		from = gcs.packets.indexOf(p) + 1;
		const d = gcs.decode(p);
		if (p.header.msgid === 47) {
			return d.type;
		}
		const [north, east, height] = waypoints[d.seq];
		const [lat, lon] = moved(lat0, lon0, north, east);
		gcs.sendMessage(make(mav.common.MissionItemInt, { targetSystem: 1, targetComponent: 1, seq: d.seq, frame: 6,
			command: 16, current: 0, autocontinue: 1, param1: 0, param2: 0, param3: 0, param4: NaN,
			x: Math.round(lat * 1e7), y: Math.round(lon * 1e7), z: height, missionType: 0 }));
	}
}

async function modesScenario() {
	const s = await AirborneSession.boot('vyr_navigator_modes_');
	const { fc } = s;

	const status = await fc.run('navigator status');
	check(status.includes('INFO  [navigator] Running\n'), 'navigator status: running');
	check(/Geofence: 0 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 0 total vertices/
		.test(status), 'with the geofence (empty)');

	const [lat0, lon0] = await s.globalPosition();
	const home = await s.listen('home_position');
	const homeAlt = num(home.alt);

	// ---- the mission, started on the ground ----
	check(await uploadMission(s, lat0, lon0, [[30, 0, 10], [60, 0, 10]]) === 0, 'the mission is accepted');
	await s.poll('mission', (f) => num(f.count) === 2, 'the mission announced');
	const valid = await s.poll('mission_result', (f) => f.valid === 'True' && num(f.seq_total) === 2,
		'the mission checked');
	check(num(valid.seq_current) === 0, 'at item 0');

	await fc.run('commander mode auto:mission');
	await s.navState(AUTO_MISSION, 'mission chosen on the ground');
	let from = s.gcs.mark();
	const armedAt = fc.output.length;
	await fc.run('commander arm');
	await fc.waitFor('Armed by internal command', 20000, armedAt);
	const climbText = await s.statusText('Climb to 10.0 meters above home', 'the initial climb', from);
	check(climbText.severity === 6, `the climb is announced as information (${climbText.severity})`);
	const climb = await currentSetpoint(s, (sp) => num(sp.type) === SETPOINT_TAKEOFF, 'the climb setpoint');
	check(Math.abs(num(climb.alt) - (homeAlt + 10)) < 0.01, `to 10 m above home (${climb.alt}, home ${homeAlt})`);
	check(distance(lat0, lon0, Number(climb.lat), Number(climb.lon)) < 1, 'where the vehicle stands');
	const result = await s.listen('mission_result');
	check(result.valid === 'True' && num(result.seq_total) === 2 && num(result.seq_current) === 0,
		`mission result: valid, 2 items, at 0 (${result.valid}, ${result.seq_total}, ${result.seq_current})`);

	// ---- hold, then land ----
	await s.poll('vehicle_land_detected', (f) => f.landed === 'False', 'in the air');
	await fc.run('commander mode auto:loiter');
	await s.navState(AUTO_LOITER, 'hold');
	const hold = await currentSetpoint(s, (sp) => num(sp.type) === SETPOINT_LOITER, 'the hold setpoint');
	const position = await s.listen('vehicle_global_position');
	check(distance(Number(position.lat), Number(position.lon), Number(hold.lat), Number(hold.lon)) < 1,
		'holding where the vehicle is');

	await fc.run('commander mode auto:land');
	await s.navState(AUTO_LAND, 'land');
	const land = await currentSetpoint(s, (sp) => num(sp.type) === SETPOINT_LAND, 'the landing setpoint');
	check(distance(Number(position.lat), Number(position.lon), Number(land.lat), Number(land.lon)) < 1,
		'landing where the vehicle is (at rest, its braking point)');

	// ---- a takeoff from the console without an altitude ----
	await fc.run('commander disarm -f');
	await s.poll('vehicle_status', (f) => num(f.arming_state) === 1, 'disarmed');
	await s.poll('vehicle_land_detected', (f) => f.landed === 'True', 'on the ground');
	// Arming sets home where the vehicle stands, and the takeoff climbs 2.5 m above that home. Home
	// is set again once the takeoff is detected, in the air, so the home to compare with is the
	// ground the vehicle stands on before the command (a listener after the takeoff may come after
	// that detection: the lockstep clock runs on while the test reads).
	const ground = Number((await s.listen('vehicle_global_position')).alt);
	from = s.gcs.mark();
	await fc.run('commander takeoff');
	await s.navState(AUTO_TAKEOFF, 'takeoff');
	await s.statusText('Using default takeoff altitude: 2.5 m', 'the default takeoff altitude', from);
	const takeoff = await currentSetpoint(s, (sp) => num(sp.type) === SETPOINT_TAKEOFF, 'the takeoff setpoint');
	check(Math.abs(num(takeoff.alt) - (ground + 2.5)) < 0.1, `2.5 m above home, where it stood (${takeoff.alt}, ground ${ground})`);

	const code = await s.close();
	check(code === 0, `the firmware ends with 0 (${code})`);
}

(async () => {
	await modesScenario();
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
