'use strict';
/*
 * What a careless or hostile ground station sends (255/190, node-mavlink on the USB link), met by
 * the default quadcopter hovering at 2.5 m in Hold on the dynamic host world in lockstep:
 *
 *   node station_input_system_test.cjs <firmware> commands|uploads|set_mode|resent_items
 *
 * commands: commands whose position is no place on the earth (latitude 91, longitude 200, 500 or
 *    infinite, altitude 1e9, COMMAND_INT's INT32_MIN) are DENIED with an operator text naming the
 *    value; MAVLink's "not set" (COMMAND_INT x = y = INT32_MAX, or 0 as older stations send it, NaN in
 *    COMMAND_LONG) keeps the current value and is accepted.
 * uploads: mission, fence and rally items that are no place or no number are refused at their upload
 *    with the result that names the field (MAV_MISSION_INVALID_PARAM1 ... _PARAM7); nothing is
 *    stored, and a mission start then finds no mission.
 * set_mode: DO_SET_MODE is answered exactly once, by the commander: TEMPORARILY_REJECTED with "Unsupported
 *    auto mode" for the auto sub modes 1, 7, 10 and 19, ACCEPTED for Hold.
 * resent_items: an upload whose items each come twice, a copy late (after the next item), ends ACCEPTED with
 *    no error on the way.
 * Each boots its own firmware, on the lockstep clock; the uploads at most at real time, as the
 * vehicle ends an upload whose station is silent for 5 s of its time, and the free-running clock
 * gets there while a busy host holds the station back for less than a second. After each command, after the refused uploads (and a mission
 * start), the mode changes and the upload sent twice the vehicle is within 1 m of where it was
 * 10 s of its time before, still in Hold with no failsafe, and home has not moved.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const mav = require('node-mavlink');
const { check, make, truth } = require('./mavlink_system_test.cjs');
const { AirborneSession, num, offset } = require('./airborne_session.cjs');

const AUTO_LOITER = 4;
const CMD = { NAV_TAKEOFF: 22, DO_ORBIT: 34, DO_SET_MODE: 176, DO_SET_HOME: 179, DO_CHANGE_ALTITUDE: 186,
	DO_REPOSITION: 192, MISSION_START: 300 };
const RESULT = { ACCEPTED: 0, TEMPORARILY_REJECTED: 1, DENIED: 2 };
const MISSION = { ACCEPTED: 0, ERROR: 1, INVALID_PARAM1: 6, INVALID_PARAM3: 8, INVALID_PARAM5_X: 10, INVALID_PARAM6_Y: 11,
	INVALID_PARAM7: 12 };
const TYPE = { MISSION: 0, FENCE: 1, RALLY: 2 };
const INT32_MAX_DEG = 214.7483647; // sent as 2147483647 in COMMAND_INT
const INT32_MIN_DEG = -214.7483648;

// The vehicle's place, its home and its state now; then after the action and 10 s of its time: within
// 1 m, in Hold, no failsafe, home where it was.
async function holds(s, what, action) {
	const before = await truth(s.fc);
	const home = await s.listen('home_position');
	const from = s.fc.output.length;
	await action();
	await s.fc.run('usleep 10000000');
	const after = await truth(s.fc);
	const [n, e] = offset(before.lat, before.lon, after.lat, after.lon);
	const moved = Math.hypot(n, e, after.alt - before.alt);
	check(moved <= 1, `${what}: within 1 m after 10 s (${moved.toFixed(2)} m)`);
	const status = await s.listen('vehicle_status');
	check(num(status.nav_state) === AUTO_LOITER && status.failsafe === 'False' && !/Failsafe activated/.test(s.fc.output.slice(from)),
		`${what}: still in Hold, no failsafe`);
	const homeNow = await s.listen('home_position');
	check(homeNow.lat === home.lat && homeNow.lon === home.lon, `${what}: home stays at ${home.lat}, ${home.lon}`);
}

// A command refused for its position: DENIED with the text naming the value.
async function denied(s, what, send, text) {
	await holds(s, what, async () => {
		const from = s.gcs.mark();
		check(await send() === RESULT.DENIED, `${what}: DENIED`);
		await s.statusText(text, `${what}: "${text}"`, from);
	});
}

async function accepted(s, what, send) {
	await holds(s, what, async () => check(await send() === RESULT.ACCEPTED, `${what}: ACCEPTED`));
}

async function commands(s) {
	const here = await s.globalPosition();
	const reposition = (lat, lon, alt) => [-1, 1, 0, NaN, lat, lon, alt];
	await denied(s, 'DO_REPOSITION to latitude 91, longitude 200',
		() => s.command(CMD.DO_REPOSITION, reposition(91, 200, NaN), 'the reposition'), 'Reposition denied: invalid latitude');
	await denied(s, 'DO_REPOSITION to an infinite longitude',
		() => s.command(CMD.DO_REPOSITION, reposition(here[0], Infinity, NaN), 'the reposition'),
		'Reposition denied: invalid longitude');
	await denied(s, 'DO_REPOSITION to 1e9 m', () => s.command(CMD.DO_REPOSITION, reposition(here[0], here[1], 1e9), 'the reposition'),
		'Reposition denied: invalid altitude');
	await accepted(s, 'DO_REPOSITION with every value NaN (COMMAND_LONG)',
		() => s.command(CMD.DO_REPOSITION, reposition(NaN, NaN, NaN), 'the reposition'));
	await accepted(s, 'DO_REPOSITION with x = y = INT32_MAX (COMMAND_INT)',
		() => s.commandInt(CMD.DO_REPOSITION, reposition(INT32_MAX_DEG, INT32_MAX_DEG, NaN), 'the reposition'));
	await accepted(s, 'DO_REPOSITION with x = y = INT32_MAX and the altitude it has (COMMAND_INT)',
		async () => s.commandInt(CMD.DO_REPOSITION, reposition(INT32_MAX_DEG, INT32_MAX_DEG, (await s.globalPosition())[2]),
			'the reposition'));
	await accepted(s, 'DO_REPOSITION with x = y = 0 (COMMAND_INT)',
		() => s.commandInt(CMD.DO_REPOSITION, reposition(0, 0, NaN), 'the reposition'));
	await denied(s, 'NAV_TAKEOFF to 1e9 m in flight', () => s.command(CMD.NAV_TAKEOFF, [NaN, NaN, NaN, NaN, NaN, NaN, 1e9],
		'the takeoff'), 'Takeoff denied: invalid altitude');
	await denied(s, 'DO_CHANGE_ALTITUDE to 1e9 m', () => s.command(CMD.DO_CHANGE_ALTITUDE, [1e9, 0], 'the altitude change'),
		'Altitude change denied: invalid altitude');
	await denied(s, 'DO_ORBIT around latitude 91', () => s.command(CMD.DO_ORBIT, [NaN, NaN, NaN, NaN, 91, here[1], NaN],
		'the orbit'), 'Orbit denied: invalid latitude');
	await denied(s, 'DO_SET_HOME at latitude 91, longitude 500',
		() => s.command(CMD.DO_SET_HOME, [0, NaN, NaN, NaN, 91, 500, here[2]], 'the home'), 'Set home denied: invalid latitude');
	await denied(s, 'DO_SET_HOME at INT32_MIN (COMMAND_INT)',
		() => s.commandInt(CMD.DO_SET_HOME, [0, NaN, NaN, NaN, INT32_MIN_DEG, INT32_MIN_DEG, here[2]], 'the home'),
		'Set home denied: invalid latitude');
}

// ---- uploads ----

// An item of an upload: MISSION_ITEM_INT with x, y in degrees (sent x 1e7), or MISSION_ITEM (float: true).
function item(command, lat, lon, z, more = {}) {
	return { command, lat, lon, z, frame: 6, float: false, params: [0, 0, 0, NaN], ...more };
}

function itemMessage(it, seq, type) {
	const common = { targetSystem: 1, targetComponent: 1, seq, frame: it.frame, command: it.command, current: 0, autocontinue: 1,
		missionType: type, param1: it.params[0], param2: it.params[1], param3: it.params[2], param4: it.params[3], z: it.z };
	return it.float ? make(mav.common.MissionItem, { ...common, frame: it.frame === 6 ? 3 : it.frame, x: it.lat, y: it.lon })
		: make(mav.common.MissionItemInt, { ...common, x: Math.round(it.lat * 1e7), y: Math.round(it.lon * 1e7) });
}

// Uploads the items, answering each item's first request (the vehicle asks again when the lockstep
// clock has run on while the station was busy; a copy it did not ask for would come after the
// upload's end and be answered on its own); copyLate sends each item again after the next one (the
// last one again at once). The vehicle's MISSION_ACKs until its first, and all it sent in the 2 s
// of its time after that.
async function upload(s, items, type, copyLate = false) {
	let from = s.gcs.mark();
	const mark = from;
	const answered = new Set();
	s.gcs.sendMessage(make(mav.common.MissionCount, { targetSystem: 1, targetComponent: 1, count: items.length, missionType: type,
		opaqueId: 0 }));
	for (;;) {
		const p = await s.gcs.waitFor((q) => [40, 47, 51].includes(q.header.msgid), 20000, 'a mission request or the answer', from);
		from = s.gcs.packets.indexOf(p) + 1;
		if (p.header.msgid === 47) {
			break;
		}
		const seq = s.gcs.decode(p).seq;
		if (answered.has(seq)) {
			continue;
		}
		answered.add(seq);
		s.gcs.sendMessage(itemMessage(items[seq], seq, type));
		if (copyLate && seq > 0) {
			s.gcs.sendMessage(itemMessage(items[seq - 1], seq - 1, type));
		}
		if (copyLate && seq === items.length - 1) {
			s.gcs.sendMessage(itemMessage(items[seq], seq, type));
		}
	}
	await s.fc.run('usleep 2000000');
	return s.gcs.packets.slice(mark).filter((q) => q.header.msgid === 47).map((q) => s.gcs.decode(q).type);
}

// The number of items the vehicle holds of a type (MISSION_COUNT of a download, ended at once).
async function storedCount(s, type) {
	const from = s.gcs.mark();
	s.gcs.sendMessage(make(mav.common.MissionRequestList, { targetSystem: 1, targetComponent: 1, missionType: type }));
	const p = await s.gcs.waitFor((q) => q.header.msgid === 44, 20000, 'the item count', from);
	s.gcs.sendMessage(make(mav.common.MissionAck, { targetSystem: 1, targetComponent: 1, type: MISSION.ACCEPTED, missionType: type }));
	return s.gcs.decode(p).count;
}

async function refusedUploads(s) {
	const [lat, lon] = await s.globalPosition();
	const north = lat + 0.0001;
	const takeoff = item(22, lat, lon, 5);
	const mission = (wp) => [takeoff, wp];
	const cases = [
		['a waypoint at latitude NaN', mission(item(16, NaN, lon, 5, { float: true })), MISSION.INVALID_PARAM5_X],
		['a waypoint at longitude +Inf', mission(item(16, north, Infinity, 5, { float: true })), MISSION.INVALID_PARAM6_Y],
		['a waypoint at altitude NaN', mission(item(16, north, lon, NaN)), MISSION.INVALID_PARAM7],
		['a waypoint 1e9 m above home', mission(item(16, north, lon, 1e9)), MISSION.INVALID_PARAM7],
		['a waypoint 1e9 m above sea level', mission(item(16, north, lon, 1e9, { frame: 5 })), MISSION.INVALID_PARAM7],
		['a waypoint at latitude 91', mission(item(16, 91, lon, 5)), MISSION.INVALID_PARAM5_X],
		['a waypoint at longitude 181', mission(item(16, north, 181, 5)), MISSION.INVALID_PARAM6_Y],
		['a takeoff to altitude NaN', [item(22, lat, lon, NaN)], MISSION.INVALID_PARAM7],
		['a loiter for NaN seconds', mission(item(19, north, lon, 5, { params: [NaN, 0, 0, NaN] })), MISSION.INVALID_PARAM1],
		['a loiter of radius NaN', mission(item(17, north, lon, 5, { params: [0, 0, NaN, NaN] })), MISSION.INVALID_PARAM3],
	];
	for (const [what, items, result] of cases) {
		const acks = await upload(s, items, TYPE.MISSION);
		check(acks.length >= 1 && acks[0] === result, `a mission with ${what} is refused with ${result} (${acks})`);
	}
	check(await storedCount(s, TYPE.MISSION) === 0, 'no mission is stored');

	const square = [[0, 0], [0, 0.0001], [0.0001, 0.0001], [0.0001, 0]].map(([dn, de]) =>
		item(5001, lat + dn, lon + de, 0, { frame: 0, float: true, params: [4, 0, 0, 0] }));
	square[2] = { ...square[2], lat: NaN };
	let acks = await upload(s, square, TYPE.FENCE);
	check(acks.length >= 1 && acks[0] === MISSION.INVALID_PARAM5_X, `a fence vertex at latitude NaN is refused (${acks})`);
	check(await storedCount(s, TYPE.FENCE) === 0, 'no fence is stored');
	acks = await upload(s, [item(5100, lat, lon, 10), item(5100, 91, lon, 10)], TYPE.RALLY);
	check(acks.length >= 1 && acks[0] === MISSION.INVALID_PARAM5_X, `a rally point at latitude 91 is refused (${acks})`);
	check(await storedCount(s, TYPE.RALLY) === 0, 'no rally point is stored');
}

async function setMode(s) {
	const answers = async (subMode) => {
		const from = s.gcs.mark();
		s.gcs.sendMessage(make(mav.common.CommandLong, { targetSystem: 1, targetComponent: 1, command: CMD.DO_SET_MODE,
			_param1: 1, _param2: 4, _param3: subMode, _param4: 0, _param5: 0, _param6: 0, _param7: 0 }));
		await s.gcs.waitFor((q) => q.header.msgid === 77, 10000, `an answer to DO_SET_MODE AUTO ${subMode}`, from);
		await s.fc.run('usleep 2000000');
		return s.gcs.packets.slice(from).filter((q) => q.header.msgid === 77 && s.gcs.decode(q).command === CMD.DO_SET_MODE)
			.map((q) => s.gcs.decode(q).result);
	};
	for (const subMode of [1, 7, 10, 19]) {
		const from = s.gcs.mark();
		const results = await answers(subMode);
		check(results.length === 1 && results[0] === RESULT.TEMPORARILY_REJECTED,
			`DO_SET_MODE AUTO sub mode ${subMode}: one answer, TEMPORARILY_REJECTED (${results})`);
		await s.statusText('Unsupported auto mode', `sub mode ${subMode}: "Unsupported auto mode"`, from);
	}
	const results = await answers(3);
	check(results.length === 1 && results[0] === RESULT.ACCEPTED, `DO_SET_MODE Hold: one answer, ACCEPTED (${results})`);
}

async function resentItems(s) {
	const [lat, lon] = await s.globalPosition();
	const items = [item(22, lat, lon, 5), ...[1, 2, 3].map((k) => item(16, lat + k * 0.0001, lon, 5))];
	const acks = await upload(s, items, TYPE.MISSION, true);
	check(acks.length >= 1 && acks.every((a) => a === MISSION.ACCEPTED), `every answer ACCEPTED (${acks})`);
	check(await storedCount(s, TYPE.MISSION) === items.length, 'the mission is stored');
}

const SCENARIOS = {
	commands,
	uploads: (s) => holds(s, 'the refused uploads and a mission start', async () => {
		await refusedUploads(s);
		check(await s.command(CMD.MISSION_START, [0, 0], 'the mission start') === RESULT.DENIED, 'no mission to start');
	}),
	set_mode: (s) => holds(s, 'DO_SET_MODE', () => setMode(s)),
	resent_items: (s) => holds(s, 'an upload with every item twice', () => resentItems(s)),
};

(async () => {
	const scenario = SCENARIOS[process.argv[3]];
	check(scenario !== undefined, `a scenario: ${Object.keys(SCENARIOS).join('|')}`);
	// Every scenario paced: the station's heartbeats come on the host's time, and operator texts go
	// only to a station whose heartbeat is current by the firmware's clock. On the plain lockstep
	// clock a hovering vehicle's time runs many times faster than the host's, past the heartbeat's
	// time-out between two of them, and a text that waits for a current one is dropped as too old.
	// The uploads must also meet the firmware's transfer time-outs, which need the pace of the host.
	const uploads = ['uploads', 'resent_items'].includes(process.argv[3]);
	const s = await AirborneSession.boot('vyr_station_input_', ['--dynamic', '--speed', uploads ? '1' : '3']);
	await s.takeOff();
	await s.navState(AUTO_LOITER, 'Hold after the takeoff');
	await s.fc.run('usleep 5000000'); // the climb's last centimetres
	await scenario(s);
	check(await s.close() === 0, 'the firmware ends with its input');
	console.log('all passed');
	process.exit(0);
})().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
