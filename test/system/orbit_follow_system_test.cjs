'use strict';
/*
 * The orbit and follow-target modes of the booted firmware, commanded by a ground station on the
 * USB link while the vehicle is in the air over the scripted host world:
 *
 *   node orbit_follow_system_test.cjs <firmware>
 *
 * 1. Orbit: DO_ORBIT switches the commander to ORBIT (21) and the manager to the orbit task; the
 *    circle around the vehicle's own position when no centre is given, its sign for the direction,
 *    a radius above MC_ORBIT_RAD_MAX refused (critical operator text, the failsafe task flying on
 *    in the orbit state, no retry of the orbit until the next DO_ORBIT), on the circle the speed
 *    limited by the centripetal acceleration, and the
 *    heading's behaviours (towards the centre, along the circle, kept by "unchanged").
 * 2. Follow target: FOLLOW_TARGET reports and the mode set to follow-target (19): the estimate of
 *    the target, the emergency ascent near the ground, the climb in place to the following height,
 *    then the position FLW_TGT_DST from the target and FLW_TGT_HT above home, and the gimbal's
 *    pitch towards the target.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const mav = require('node-mavlink');
const { check, fail, truth } = require('./mavlink_system_test.cjs');
const { AirborneSession, num, list, offset, moved } = require('./airborne_session.cjs');

const DO_ORBIT = 34;
const DO_SET_MODE = 176;
const LOITER = 4;
const ORBIT = 21;
const FOLLOW_TARGET = 19;
const FAILSAFE_TASK = 2;
const ORBIT_TASK = 11;
const FOLLOW_TASK = 10;
const ACCEPTED = 0;

async function orbitScenario() {
	const s = await AirborneSession.boot('vyr_orbit_');
	const { fc } = s;
	await s.takeOff();
	// The world holds the vehicle where it is put, while the take-off's setpoint climbs on above
	// it, for as long as the host takes to run this script on the lockstep clock; an orbit's
	// altitude starts from that setpoint. So the vehicle is put where the take-off climbs to and
	// the take-off ends in hold there, as in flight, before the orbit is asked for. (The world's
	// jump is no climb: the home altitude is not to follow the barometer's lag behind it.)
	await fc.run('param set COM_HOME_EN 0');
	const home = await s.listen('home_position');
	const height = Number(/(\d+\.\d+)/.exec(await fc.run('param show -q MIS_TAKEOFF_ALT'))[1]);
	const [latG, lonG, altG] = await s.globalPosition();
	await fc.run(`hostsim set position ${latG.toFixed(7)} ${lonG.toFixed(7)} ${(altG + height).toFixed(2)}`);
	await s.poll('vehicle_local_position', (f) => Math.abs(num(f.z) - (num(home.z) - height)) < 0.5,
		`the vehicle ${height} m up`, 60000);
	await s.navState(LOITER, 'the take-off ended');
	const [lat0, lon0, alt0] = await s.globalPosition();

	// No centre: the circle around where the vehicle is. 10 m/s on a 10 m circle would pull
	// 10 m/s^2: the speed is held to sqrt(2 m/s^2 * 10 m).
	check(await s.command(DO_ORBIT, [10, 10, NaN, NaN, NaN, NaN, NaN], 'DO_ORBIT 10 m') === ACCEPTED, 'DO_ORBIT accepted');
	await s.navState(ORBIT, 'after DO_ORBIT');
	await s.waitFlightTask(ORBIT_TASK, 'the orbit task runs');
	let orbit = await s.poll('orbit_status', (f) => Math.abs(num(f.radius) - 10) < 1e-3, 'a 10 m orbit');
	const [dn, de] = offset(lat0, lon0, Number(orbit.x), Number(orbit.y));
	check(Math.hypot(dn, de) < 1, `the centre is the vehicle's position (${dn.toFixed(2)} m N, ${de.toFixed(2)} m E)`);
	check(Math.abs(num(orbit.z) - alt0) < 1, `at the vehicle's altitude (${orbit.z} / ${alt0})`);

	// A negative radius: counter-clockwise, 20 m, around the same centre.
	check(await s.command(DO_ORBIT, [-20, 3], 'DO_ORBIT -20 m') === ACCEPTED, 'the second DO_ORBIT accepted');
	orbit = await s.poll('orbit_status', (f) => Math.abs(num(f.radius) + 20) < 1e-3, 'a counter-clockwise 20 m orbit');
	const [cn, ce] = offset(lat0, lon0, Number(orbit.x), Number(orbit.y));
	check(Math.hypot(cn, ce) < 1, 'the centre kept');

	// Beyond MC_ORBIT_RAD_MAX: refused with the operator text, the manager falls back to the
	// failsafe task and does not try the orbit again on its own.
	const radiusMax = Number(/(\d+\.\d+)/.exec(await fc.run('param show -q MC_ORBIT_RAD_MAX'))[1]);
	check(radiusMax > 20, `MC_ORBIT_RAD_MAX ${radiusMax}`);
	let from = s.gcs.mark();
	const outFrom = fc.output.length;
	await s.command(DO_ORBIT, [radiusMax + 100, 3], 'DO_ORBIT beyond the limit');
	const text = await s.statusText('Orbit radius limit exceeded', 'the refusal text', from);
	check(text.severity === 2, `the refusal is critical (severity ${text.severity})`);
	await fc.waitFor('Orbit radius limit exceeded', 10000, outFrom);
	// The manager runs its failsafe task for the refused command and keeps it while the state is
	// orbit (never no task at all in the air), and it does not start the orbit again while no new
	// DO_ORBIT comes: 16 looks over more than 3 s.
	for (let i = 0; i < 16; i++) {
		const task = await s.flightTask();
		check(task === FAILSAFE_TASK, `the failsafe task after the refusal (${task}, look ${i + 1} of 16)`);
		await fc.run('usleep 200000');
	}
	await s.navState(ORBIT, 'still in the orbit state');

	// The next DO_ORBIT: a centre 10 m south, the vehicle put on that circle's northern point.
	const [clat, clon] = moved(lat0, lon0, -10, 0);
	check(await s.commandInt(DO_ORBIT, [10, 10, NaN, NaN, clat, clon, NaN], 'DO_ORBIT with a centre') === ACCEPTED,
		'DO_ORBIT with a centre accepted');
	await s.waitFlightTask(ORBIT_TASK, 'the orbit task again');
	orbit = await s.poll('orbit_status', (f) => Math.abs(num(f.radius) - 10) < 1e-3, 'the orbit with a centre');
	const [on, oe] = offset(lat0, lon0, Number(orbit.x), Number(orbit.y));
	check(Math.abs(on + 10) < 1 && Math.abs(oe) < 1, `the centre 10 m south (${on.toFixed(2)}, ${oe.toFixed(2)})`);

	// On the circle's northern point, flying clockwise: east, at most sqrt(20) m/s.
	const speeds = [];
	const sp = await s.poll('trajectory_setpoint', (f) => {
		const v = list(f.velocity);
		speeds.push(Math.hypot(v[0], v[1]));
		return Math.abs(Math.hypot(v[0], v[1]) - Math.sqrt(20)) < 0.01;
	}, 'the speed on the circle');
	const v = list(sp.velocity);
	check(v[1] > 4.4 && Math.abs(v[0]) < 0.5, `clockwise from the north: east (${v[0].toFixed(3)}, ${v[1].toFixed(3)})`);
	check(Math.max(...speeds) < Math.sqrt(20) + 0.01, `never faster than 4.4721 m/s (${Math.max(...speeds).toFixed(4)})`);

	// The heading: front to the centre (MC_ORBIT_YAW_MOD 0), south from the north point; a
	// command with yaw behaviour 3 turns the front along the circle (east, clockwise), and one
	// with 5 (unchanged) keeps that.
	const yawNear = (f, yaw) => Math.abs(Math.atan2(Math.sin(num(f.yaw) - yaw), Math.cos(num(f.yaw) - yaw))) < 0.05;
	await s.poll('trajectory_setpoint', (f) => yawNear(f, Math.PI), 'facing the centre');
	for (const [behaviour, kept] of [[3, 3], [5, 3]]) {
		check(await s.command(DO_ORBIT, [NaN, NaN, behaviour], `DO_ORBIT yaw behaviour ${behaviour}`) === ACCEPTED,
			`DO_ORBIT with yaw behaviour ${behaviour} accepted`);
		const o = await s.poll('orbit_status', (f) => num(f.yaw_behaviour) === kept, `yaw behaviour ${kept}`);
		check(Math.abs(num(o.radius) - 10) < 1e-3, `radius kept (${o.radius})`);
		await s.poll('trajectory_setpoint', (f) => yawNear(f, Math.PI / 2), 'the front along the circle');
	}

	const code = await s.close();
	check(code === 0, `the firmware ends with 0 (${code})`);
}

async function followScenario() {
	const s = await AirborneSession.boot('vyr_follow_');
	const { fc } = s;
	await s.takeOff();
	const [lat0, lon0, alt0] = await s.globalPosition();

	// A target standing 20 m north, reported at 5 Hz.
	const [tlat, tlon] = moved(lat0, lon0, 20, 0);
	let timestamp = 0;
	const report = () => {
		const t = new mav.common.FollowTarget();
		Object.assign(t, { timestamp: BigInt(timestamp += 200), estCapabilities: 3, lat: Math.round(tlat * 1e7),
			lon: Math.round(tlon * 1e7), alt: alt0, vel: [0, 0, 0], acc: [0, 0, 0], attitudeQ: [1, 0, 0, 0],
			rates: [0, 0, 0], positionCov: [0, 0, 0], customState: BigInt(0) });
		s.gcs.sendMessage(t);
	};
	const reports = setInterval(report, 200);

	try {
		await s.poll('follow_target', (f) => Math.abs(Number(f.lat) - tlat) < 1e-6, 'the target report');
		check(await s.command(DO_SET_MODE, [1, 4, 8], 'the follow-target mode') === ACCEPTED, 'follow-target accepted');
		await s.navState(FOLLOW_TARGET, 'in follow-target');
		await s.waitFlightTask(FOLLOW_TASK, 'the follow-target task runs');

		const here0 = await s.position();
		const estimate = await s.poll('follow_target_estimator', (f) => f.valid === 'True' && f.stale === 'False',
			'a valid target estimate');
		const pos = list(estimate.pos_est);
		check(Math.abs(pos[0] - num(here0.x) - 20) < 1 && Math.abs(pos[1] - num(here0.y)) < 1,
			`the target 20 m north of the vehicle (${pos[0]}, ${pos[1]})`);

		// Less than 1 m above the ground: straight up at 0.5 m/s, wherever the wind takes it.
		const ascent = await s.poll('follow_target_status', (f) => f.in_emergency_ascent === 'True', 'the emergency ascent');
		check(ascent.in_emergency_ascent === 'True', 'in emergency ascent near the ground');
		const up = await s.poll('trajectory_setpoint', (f) => Math.abs(list(f.velocity)[2] + 0.5) < 1e-3,
			'the ascent setpoint');
		const upPos = list(up.position);
		check(Number.isNaN(upPos[0]) && Number.isNaN(upPos[1]), `no horizontal position (${up.position})`);

		// Put 3 m up, 5 m below the following height (FLW_TGT_HT 8 m above home): the vehicle
		// climbs where it is before it flies along.
		// The world's jumps are no climb: without this the home altitude would be "corrected" by
		// the barometer's lag behind the GNSS altitude in the minutes after takeoff.
		await fc.run('param set COM_HOME_EN 0');
		// The home as it stands from now on (it may have been corrected since the takeoff), and
		// where it is in the world's frame: the estimate's altitude and the world's differ by the
		// estimate's offset, read once while the estimate holds still. After a jump the estimate
		// takes seconds of the firmware's time to catch up (and a loaded host gives the test's
		// steps fewer of them), so an offset read after one jump would carry what is left of it.
		const home = await s.listen('home_position');
		const homeZ = num(home.z);
		await s.poll('vehicle_local_position', (f) => Math.abs(num(f.vz)) < 0.05, 'the height estimate at rest');
		const world = await truth(fc);
		const [, , estimated] = await s.globalPosition();
		const homeInWorld = num(home.alt) - (estimated - world.alt);
		const putAt = async (height) => {
			await fc.run(`hostsim set position ${lat0.toFixed(7)} ${lon0.toFixed(7)} ${(homeInWorld + height).toFixed(2)}`);
			return s.poll('vehicle_local_position', (f) => Math.abs(num(f.z) - (homeZ - height)) < 0.5,
				`the vehicle ${height} m up`, 60000);
		};
		let local = await putAt(3);
		const climb = await s.poll('trajectory_setpoint', (f) => Math.abs(list(f.position)[2] - (homeZ - 8)) < 0.3,
			'the climb in place');
		const cp = list(climb.position);
		check(Math.hypot(cp[0] - num(local.x), cp[1] - num(local.y)) < 1,
			`climbing in place (${cp[0].toFixed(2)}, ${cp[1].toFixed(2)} at ${local.x}, ${local.y})`);
		check((await s.listen('follow_target_status')).in_emergency_ascent === 'False', 'no emergency ascent 3 m up');

		// At the following height: the vehicle is sent FLW_TGT_DST (8 m) from the target, 8 m
		// above home, and the gimbal looks down at the target from where the vehicle is.
		local = await putAt(8);
		const follow = await s.poll('trajectory_setpoint', (f) => {
			const p = list(f.position);
			return Math.abs(Math.hypot(p[0] - pos[0], p[1] - pos[1]) - 8) < 0.5;
		}, 'the position 8 m from the target', 60000);
		const fp = list(follow.position);
		check(Math.abs(fp[2] - (homeZ - 8)) < 0.5, `8 m above home (${fp[2].toFixed(2)}, home ${homeZ})`);
		// (Read together: the estimates move by centimetres between two reads.)
		const status = await s.listen('follow_target_status');
		const est = list((await s.listen('follow_target_estimator')).pos_est);
		local = await s.position();
		const angle = Math.atan2(est[2] - num(local.z), Math.hypot(est[0] - num(local.x), est[1] - num(local.y)));
		check(Math.abs(num(status.gimbal_pitch) - angle) < 0.05,
			`the gimbal pitch towards the target: ${status.gimbal_pitch} (atan2(height, distance) ${angle.toFixed(4)})`);
		const q = list((await s.listen('gimbal_manager_set_attitude')).q);
		const pitch = Math.asin(2 * (q[0] * q[2] - q[3] * q[1]));
		check(Math.abs(pitch + angle) < 0.05, `the gimbal asked to look down by it (pitch ${pitch.toFixed(4)})`);
	} finally {
		clearInterval(reports);
	}

	const code = await s.close();
	check(code === 0, `the firmware ends with 0 (${code})`);
}

(async () => {
	await orbitScenario();
	await followScenario();
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
