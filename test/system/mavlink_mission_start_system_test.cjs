'use strict';
/*
 * A mission started by a ground station right after its upload, as stations do: MISSION_START
 * (COMMAND_LONG 300) sent as soon as MISSION_ACK ACCEPTED came is accepted, every time, on the
 * host's clock and on the lockstep clock:
 *
 *   node mavlink_mission_start_system_test.cjs <firmware> [runs per clock, default 20] [host|lockstep]
 *
 * With a clock named, only the runs on that clock (the run on the host's clock needs a processor of
 * its own, the one on the lockstep clock does not).
 *
 * Each run uploads a 5-item mission that differs from the one before (takeoff, three waypoints,
 * land), starts it at once, checks the answer and that no "Mission start denied" text came, and
 * disarms from the console for the next run.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const mav = require('node-mavlink');
const { check, fail } = require('./mavlink_system_test.cjs');
const { AirborneSession, num, moved } = require('./airborne_session.cjs');

const runs = Number(process.argv[3] || 20);
const onlyClock = process.argv[4] || '';
if (!['', 'host', 'lockstep'].includes(onlyClock)) {
	fail(`unknown clock "${onlyClock}": host or lockstep`);
}

// Uploads the items ([command, north, east, height above home] from lat0/lon0) as the mission
// and returns MISSION_ACK's result.
async function upload(s, lat0, lon0, items) {
	const { gcs } = s;
	const make = (cls, fields) => Object.assign(new cls(), fields);
	let from = gcs.mark();
	gcs.sendMessage(make(mav.common.MissionCount, { targetSystem: 1, targetComponent: 1, count: items.length,
		missionType: 0, opaqueId: 0 }));
	for (;;) {
		const p = await gcs.waitFor((q) => q.header.msgid === 51 || q.header.msgid === 47, 10000, 'a mission request', from);
		from = gcs.packets.indexOf(p) + 1;
		const d = gcs.decode(p);
		if (p.header.msgid === 47) {
			return d.type;
		}
		const [command, north, east, height] = items[d.seq];
		const [lat, lon] = moved(lat0, lon0, north, east);
		gcs.sendMessage(make(mav.common.MissionItemInt, { targetSystem: 1, targetComponent: 1, seq: d.seq, frame: 6,
			command, current: 0, autocontinue: 1, param1: 0, param2: 0, param3: 0, param4: NaN,
			x: Math.round(lat * 1e7), y: Math.round(lon * 1e7), z: height, missionType: 0 }));
	}
}

async function startRuns(clockName, clock) {
	const s = await AirborneSession.boot('vyr_mission_start_', clock);
	const { fc, gcs } = s;
	const [lat0, lon0] = await s.globalPosition();
	let accepted = 0;
	for (let run = 0; run < runs; run++) {
		const height = 10 + run; // a new mission each run: the vehicle has to check it again
		const items = [[22, 0, 0, height], [16, 30, 0, height], [16, 30, 30, height], [16, 0, 30, height], [21, 0, 0, 0]];
		const textFrom = gcs.mark();
		check(await upload(s, lat0, lon0, items) === 0, `${clockName} run ${run + 1}: the mission is accepted`);
		const result = await s.command(300, [0, items.length - 1], 'MISSION_START');
		const denied = gcs.packets.slice(textFrom).find((q) => q.header.msgid === 253
			&& gcs.decode(q).text.includes('Mission start denied'));
		if (result !== 0 || denied) {
			fail(`${clockName} run ${run + 1}: MISSION_START right after the upload answered ${result}`
				+ (denied ? ` with "${gcs.decode(denied).text}"` : ''));
		}
		accepted++;
		await fc.run('commander disarm -f');
		await s.poll('vehicle_status', (f) => num(f.arming_state) === 1, 'disarmed');
	}
	check(accepted === runs, `${clockName}: ${accepted} of ${runs} missions started right after their upload`);
	check(await s.close() === 0, `${clockName}: the firmware ends`);
}

(async () => {
	if (onlyClock !== 'lockstep') {
		// On the host's clock too: there the link, the navigator and the commander run side by side
		// as the host schedules them, so the acknowledgement and the start meet the commander's
		// checks in orders of the host's making, not only in those of the lockstep clock's turns.
		await startRuns('host clock', []);
	}
	if (onlyClock !== 'host') {
		await startRuns('lockstep clock', ['--lockstep']);
	}
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
