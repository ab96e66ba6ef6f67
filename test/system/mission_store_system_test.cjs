'use strict';
/*
 * The mission store in its file on the SD card, and what the vehicle makes of it when the card
 * lets it down, with a ground station on the USB link over the scripted host world on the
 * lockstep clock:
 *
 *   node mission_store_system_test.cjs <firmware> [bit|cut|folder ...]
 *
 * (the scenarios named, or all three)
 *
 * 1. A five-item mission stored in the file; one bit of waypoint 1's latitude flipped while the
 *    board is off: the record is refused, the mission is invalid with a text to the ground
 *    station, the download stops at that item, the mission mode is refused and the checks tell
 *    of the damaged record.
 * 2. The store file cut to 1000 bytes, to the middle of the mission, or to nothing: the start
 *    says so on the console, and the checks tell the ground station that the mission was lost.
 * 3. A folder in the store file's place: the store runs in RAM (no failed start, the navigator
 *    runs, an upload is accepted) and the checks report the storage failed.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, Peer, check, fail, gcsHeartbeat } = require('./mavlink_system_test.cjs');
const { AirborneSession, num, moved } = require('./airborne_session.cjs');

const AUTO_MISSION = 3;
const SLOT = 60; // bytes of a mission item's slot: 4 of header, 56 of record
const AREA_OFFSET = { 6: 8472, 7: 38472 };

const make = (cls, fields) => Object.assign(new cls(), fields);

// A text to the ground station, after packet index from (a long text comes in STATUSTEXT chunks
// of 50 characters: they are read joined); on the deadline the texts it did get are named.
async function groundText(s, text, what, from = 0, timeoutMs = 20000) {
	const deadline = Date.now() + timeoutMs;
	const texts = () => s.gcs.packets.slice(from).filter((q) => q.header.msgid === 253).map((q) => s.gcs.decode(q).text);
	while (Date.now() < deadline) {
		if (texts().join('').includes(text)) {
			check(true, `${what}: "${text}"`);
			return;
		}
		await new Promise((r) => setTimeout(r, 20));
	}
	fail(`${what}: no status text "${text}"; the ground station got:\n${texts().join('\n')}`);
}

// A firmware booted on root with a ground station on the USB link (the session of the airborne
// tests, on a root folder that outlives it). On the lockstep clock paced at real time: the mission
// transfer ends after 5 s of the firmware's time without the station's answer, and the link's
// streams fill it at a rate counted in the firmware's time, while the station reads and answers in
// the host's. Unpaced, a loaded host's pause of the station of a few hundred milliseconds was
// seconds of the firmware's time: the upload timed out, or the link's full transmit buffer dropped
// the MISSION_COUNT of a download.
async function bootOn(root, calibrate = true) {
	const fc = new Firmware(root, ['--speed', '1']);
	await fc.waitFor('nsh> ', 90000);
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0', 60000);
	const gcs = new Peer(path.join(root, 'dev/ttyACM0'));
	gcs.sendMessage(gcsHeartbeat());
	const s = new AirborneSession(fc, gcs, root);
	if (calibrate) {
		await s.calibrate();
	}
	return s;
}

async function shutDown(s) {
	clearInterval(s.heartbeats);
	s.gcs.close();
	check(await s.fc.exit() === 0, 'the firmware ends');
}

// A root folder whose mission store is the file on the card.
async function fileStoreRoot(prefix) {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
	// On the lockstep clock: the end waits for the parameter's save for a bounded time of the
	// firmware's clock, which a loaded host must not use up while the save waits for the processor.
	// No station is answered here, so the clock need not be paced.
	const fc = new Firmware(root, ['--lockstep']);
	await fc.waitFor('nsh> ', 90000);
	await fc.run('param set SYS_DM_BACKEND 0');
	check(await fc.exit() === 0, 'SYS_DM_BACKEND 0 set');
	return root;
}

// Uploads waypoints (north, east metres from lat0/lon0, 10 m above home): the acknowledgement's type.
async function upload(s, lat0, lon0, points) {
	let from = s.gcs.mark();
	s.gcs.sendMessage(make(mav.common.MissionCount, { targetSystem: 1, targetComponent: 1, count: points.length,
		missionType: 0, opaqueId: 0 }));
	for (;;) {
		const p = await s.gcs.waitFor((q) => q.header.msgid === 51 || q.header.msgid === 47, 10000, 'a mission request', from);
		from = s.gcs.packets.indexOf(p) + 1;
		const d = s.gcs.decode(p);
		if (p.header.msgid === 47) {
			return d.type;
		}
		const [lat, lon] = moved(lat0, lon0, points[d.seq][0], points[d.seq][1]);
		s.gcs.sendMessage(make(mav.common.MissionItemInt, { targetSystem: 1, targetComponent: 1, seq: d.seq, frame: 6,
			command: 16, current: 0, autocontinue: 1, param1: 0, param2: 0, param3: 0, param4: NaN,
			x: Math.round(lat * 1e7), y: Math.round(lon * 1e7), z: 10, missionType: 0 }));
	}
}

const FIVE_POINTS = [[20, 0], [40, 0], [40, 20], [20, 20], [0, 0]];

// The preflight check's texts, to the console and to the ground station.
async function checkTexts(s, text, what) {
	const from = s.gcs.mark();
	const at = s.fc.output.length;
	await s.fc.run('commander check');
	await s.fc.waitFor(text, 20000, at);
	check(true, `${what}: "${text}" on the console`);
	await groundText(s, text, `${what} to the ground station`, from);
}

// ---- 1. one bit flipped in a stored waypoint ----

async function flippedBitScenario() {
	const root = await fileStoreRoot('vyr_mission_store_bit_');
	let s = await bootOn(root);
	const [lat0, lon0] = await s.globalPosition();
	check(await upload(s, lat0, lon0, FIVE_POINTS) === 0, 'a five-item mission stored');
	await s.poll('mission_result', (f) => f.valid === 'True' && num(f.seq_total) === 5, 'the mission checked valid');
	const area = num((await s.listen('mission')).mission_dataman_id);
	check(area === 6 || area === 7, `the mission in area ${area}`);
	await shutDown(s);

	// Waypoint 1's latitude: a bit of its fifth byte (about 13 km at the first mantissa bits).
	const file = path.join(root, 'fs/microsd/dataman');
	const bytes = fs.readFileSync(file);
	bytes[AREA_OFFSET[area] + SLOT * 1 + 4 + 5] ^= 0x10;
	fs.writeFileSync(file, bytes);

	s = await bootOn(root);
	const result = await s.poll('mission_result', (f) => num(f.seq_total) === 5, 'the mission checked');
	check(result.valid === 'False', `the mission is invalid (${result.valid})`);
	await s.fc.waitFor(`ERROR [dataman] record 1 of item ${area} failed its check: not used`, 30000);
	check(true, 'the store refuses the damaged record');
	await groundText(s, 'Mission rejected: item 2 cannot be read from storage', 'the rejection to the ground station');

	// The download gives item 0 and stops at item 1 with an error.
	let from = s.gcs.mark();
	s.gcs.sendMessage(make(mav.common.MissionRequestList, { targetSystem: 1, targetComponent: 1, missionType: 0 }));
	const count = s.gcs.decode(await s.gcs.waitFor((q) => q.header.msgid === 44, 10000, 'MISSION_COUNT', from));
	check(count.count === 5, `the download counts 5 items (${count.count})`);
	s.gcs.sendMessage(make(mav.common.MissionRequestInt, { targetSystem: 1, targetComponent: 1, seq: 0, missionType: 0 }));
	await s.gcs.waitFor((q) => q.header.msgid === 73 && s.gcs.decode(q).seq === 0, 10000, 'item 0', from);
	from = s.gcs.mark();
	s.gcs.sendMessage(make(mav.common.MissionRequestInt, { targetSystem: 1, targetComponent: 1, seq: 1, missionType: 0 }));
	const p = await s.gcs.waitFor((q) => q.header.msgid === 73 || q.header.msgid === 47, 10000, 'the answer for item 1', from);
	check(p.header.msgid === 47 && s.gcs.decode(p).type === 1, 'item 1 is not sent: MAV_MISSION_ERROR');
	await groundText(s, 'Mission storage: Unable to read from storage', 'the storage error', from);

	// The mission mode may be chosen on the ground, but the vehicle does not arm in it.
	await s.fc.run('commander mode auto:mission');
	await s.navState(AUTO_MISSION, 'the mission mode chosen');
	from = s.fc.output.length;
	await s.fc.run('commander arm');
	await s.fc.waitFor('Arming denied', 20000, from);
	await s.fc.run('usleep 1000000');
	const status = await s.listen('vehicle_status');
	check(num(status.arming_state) === 1, `not armed (${status.arming_state})`);
	from = s.fc.output.length;
	await s.fc.run('commander check');
	await s.fc.waitFor('Preflight Fail: Mission storage: ', 20000, from);
	check(/Preflight Fail: Mission storage: [0-9]+ damaged records not used/.test(s.fc.output.slice(from)),
		'the checks tell of the damaged record');

	await shutDown(s);
	fs.rmSync(root, { recursive: true, force: true });
}

// ---- 2. the store file cut short ----

async function cutFileScenario() {
	const root = await fileStoreRoot('vyr_mission_store_cut_');
	let s = await bootOn(root);
	const [lat0, lon0] = await s.globalPosition();
	check(await upload(s, lat0, lon0, FIVE_POINTS) === 0, 'a five-item mission stored');
	const area = num((await s.listen('mission')).mission_dataman_id);
	await shutDown(s);
	const file = path.join(root, 'fs/microsd/dataman');
	const intact = fs.readFileSync(file);

	for (const length of [1000, AREA_OFFSET[area] + SLOT * 2 + 20, 0]) {
		fs.writeFileSync(file, intact.subarray(0, length));
		s = await bootOn(root, false);
		await s.fc.waitFor('WARN  [dataman] /fs/microsd/dataman holds no readable store: reset, the stored missions, '
			+ 'fences and safe points are lost', 30000);
		check(true, `cut to ${length} bytes: the start says the store was reset`);
		await checkTexts(s, 'Stored mission lost: mission storage was unreadable and reset', `cut to ${length} bytes`);
		check(num((await s.listen('mission')).count) === 0, 'no mission');
		await shutDown(s);
	}

	fs.rmSync(root, { recursive: true, force: true });
}

// ---- 3. a folder in the store file's place ----

async function folderScenario() {
	const root = await fileStoreRoot('vyr_mission_store_folder_');
	fs.mkdirSync(path.join(root, 'fs/microsd/dataman'));
	const s = await bootOn(root);
	const out = s.fc.output;
	check(out.includes('ERROR [dataman] mission storage /fs/microsd/dataman unusable: records are kept in RAM only'),
		'the store says it runs in RAM');
	check(!out.includes('dataman start failed') && !out.includes('Failed to get client ID!'), 'and it runs');
	check((await s.fc.run('navigator status')).includes('INFO  [navigator] Running'), 'the navigator runs');
	const [lat0, lon0] = await s.globalPosition();
	check(await upload(s, lat0, lon0, FIVE_POINTS) === 0, 'an upload is accepted');
	await s.poll('mission_result', (f) => f.valid === 'True' && num(f.seq_total) === 5, 'the mission checked valid');
	await checkTexts(s, 'Mission storage failed, missions are kept in RAM only', 'the failed storage');
	await shutDown(s);
	fs.rmSync(root, { recursive: true, force: true });
}

const SCENARIOS = { bit: flippedBitScenario, cut: cutFileScenario, folder: folderScenario };

(async () => {
	const chosen = process.argv.length > 3 ? process.argv.slice(3) : Object.keys(SCENARIOS);
	for (const name of chosen) {
		if (!SCENARIOS[name]) {
			fail(`no scenario "${name}" (${Object.keys(SCENARIOS).join(', ')})`);
		}
		await SCENARIOS[name]();
	}
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
