'use strict';
/*
 * The navigation filter with external vision on the booted firmware: a vision system on the USB
 * link (node-mavlink) streams ODOMETRY at 30 Hz, the vehicle standing still with a position of its
 * own frame, and no GNSS fusion:
 *
 *   node voz2_vision_system_test.cjs <firmware>
 *
 * The filter fuses the vision position, velocity and yaw, its horizontal solution is valid at the
 * vision position, and when the stream ends the vision fusion ends and the filter dead-reckons.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, Peer, check, fail, gcsHeartbeat, make } = require('./mavlink_system_test.cjs');

// Where the vision frame has the vehicle (north, east, down), m.
const VISION_POSITION = [1.0, -0.5, 0.0];
const POSE_VARIANCE = 0.0004; // (2 cm)^2
const ANGLE_VARIANCE = 0.0001;
const VELOCITY_VARIANCE = 0.0025;
const FRAME_LOCAL_NED = 1;
const ESTIMATOR_VIO = 3;

let fc = null;

// The fields of the one record `listener <topic> -i 0` prints.
function fields(text) {
	const out = {};
	for (const line of text.split('\n')) {
		const m = /^ {4}(\w+): (.*)$/.exec(line);
		if (m) {
			out[m[1]] = m[2];
		}
	}
	return out;
}

const num = (v) => Number(String(v).split(' ')[0]);

// The record of instance 0 of the topic once pred holds, asking again until the deadline.
async function record(topic, pred, what, timeoutMs = 30000) {
	let last = {};
	const deadline = Date.now() + timeoutMs;
	while (Date.now() < deadline) {
		last = fields(await fc.run(`listener ${topic} -i 0`));
		if (pred(last)) {
			return last;
		}
		await fc.run('usleep 100000');
	}
	fail(`${what}: the last ${topic} record was ${JSON.stringify(last)}`);
	return last;
}

function odometry() {
	const pose = new Array(21).fill(0);
	pose[0] = pose[6] = pose[11] = POSE_VARIANCE;
	pose[15] = pose[18] = pose[20] = ANGLE_VARIANCE;
	const velocity = new Array(21).fill(0);
	velocity[0] = velocity[6] = velocity[11] = VELOCITY_VARIANCE;
	return make(mav.common.Odometry, {
		frameId: FRAME_LOCAL_NED, childFrameId: FRAME_LOCAL_NED,
		x: VISION_POSITION[0], y: VISION_POSITION[1], z: VISION_POSITION[2], q: [1, 0, 0, 0],
		vx: 0, vy: 0, vz: 0, rollspeed: 0, pitchspeed: 0, yawspeed: 0,
		poseCovariance: pose, velocityCovariance: velocity, estimatorType: ESTIMATOR_VIO, quality: 100,
	});
}

async function visionScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_voz2_vision_'));
	fs.mkdirSync(path.join(root, 'fs/microsd/etc'), { recursive: true });
	// Vision position, height, velocity and yaw; no GNSS.
	fs.writeFileSync(path.join(root, 'fs/microsd/etc/config.txt'), 'param set VOZ2_GPS_CTRL 0\nparam set VOZ2_EV_CTRL 15\n');
	// On the lockstep clock paced at real time: the filter takes the 30 Hz odometry only while it
	// is fresh and ends the vision fusion once none came for a while, both on the firmware's
	// clock; a loaded host slows that clock down with the firmware instead of letting the samples
	// age while the filter waits for the processor. Unpaced, the firmware's time would race past
	// the station's 33 ms between two samples.
	fc = new Firmware(root, ['--speed', '1']);
	await fc.waitFor('nsh> ');
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0 @ 2000000B');
	const usb = new Peer(path.join(root, 'dev/ttyACM0'));
	usb.sendMessage(gcsHeartbeat());
	const stream = setInterval(() => usb.sendMessage(odometry()), 33);

	const fusing = await record('estimator_status_flags',
		(r) => r.cs_ev_pos === 'True' && r.cs_ev_vel === 'True' && r.cs_ev_yaw === 'True',
		'vision position, velocity and yaw fused', 60000);
	check(fusing.cs_gnss_pos === 'False', 'no GNSS fusion');
	const odom = fields(await fc.run('listener vehicle_visual_odometry'));
	check(odom.position !== undefined, 'the vision stream reaches vehicle_visual_odometry');

	const local = await record('estimator_local_position',
		(r) => Math.abs(num(r.x) - VISION_POSITION[0]) < 0.2 && Math.abs(num(r.y) - VISION_POSITION[1]) < 0.2,
		'the local position at the vision position');
	check(local.xy_valid === 'True' && local.dead_reckoning === 'False',
		`the horizontal solution valid from vision (xy_valid ${local.xy_valid}, dead_reckoning ${local.dead_reckoning})`);
	check(Math.abs(num(local.vx)) < 0.1 && Math.abs(num(local.vy)) < 0.1, `at rest (${local.vx}, ${local.vy})`);
	check(Math.abs(num(local.heading)) < 0.1, `heading north as the vision has it (${local.heading})`);

	// The vision system stops: its fusion times out and nothing else aids the horizontal solution.
	clearInterval(stream);
	const lost = await record('estimator_status_flags',
		(r) => r.cs_ev_pos === 'False' && r.cs_ev_vel === 'False' && r.cs_inertial_dead_reckoning === 'True',
		'vision fusion ended, dead reckoning', 60000);
	check(lost.cs_ev_pos === 'False', 'vision position fusion ended with the stream');

	usb.close();
	const code = await fc.exit();
	check(code === 0, `the firmware ended with ${code}`);
	fs.rmSync(root, { recursive: true, force: true });
}

(async () => {
	await visionScenario();
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
