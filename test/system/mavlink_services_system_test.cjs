'use strict';
/*
 * The booted firmware's parameter and mission services, driven by a ground station (255/190,
 * node-mavlink) on the USB port, a second one on TELEM 1, and the console:
 *
 *   node mavlink_services_system_test.cjs <firmware>
 *
 * 1. Parameters: the list (hash entry first, every used parameter once, the hash recomputed from
 *    the listed values and the catalogue's volatile flags), the hash stopping a list only with
 *    MAV_HASH_CHK_EN, a list restarted by a list request, PARAM_SET and its refusals, reads by
 *    index, the RC map, a read relayed to DroneCAN node 50.
 * 2. Missions with the store in memory: upload and download of the mission (area 6 after a first
 *    upload: the empty store names area 0), both message variants, refusals, one upload in the
 *    system, the repeat of a request, the timeout, fence and rally points, clearing, the current
 *    item, MISSION_CURRENT without a mission.
 * 3. Missions with the store in a file: the first upload lands in area 7 and the active set
 *    survives a reboot.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, Peer, check, fail, until, gcsHeartbeat, withoutLogLines } = require('./mavlink_system_test.cjs');

const GCS = new mav.MavLinkProtocolV2(255, 190);
const OTHER_GCS = new mav.MavLinkProtocolV2(250, 190);

// The reflected CRC-32 of the parameter hash and the mission ids: no initial or final inversion.
const CRC_TABLE = (() => {
	const t = new Uint32Array(256);
	for (let n = 0; n < 256; n++) {
		let c = n;
		for (let k = 0; k < 8; k++) {
			c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
		}
		t[n] = c >>> 0;
	}
	return t;
})();

function crc32part(bytes, crc) {
	for (const b of bytes) {
		crc = (CRC_TABLE[(crc ^ b) & 0xff] ^ (crc >>> 8)) >>> 0;
	}
	return crc;
}

function make(cls, fields) {
	return Object.assign(new cls(), fields);
}

// The payload of a message padded to its full length (MAVLink 2 cuts trailing zeros).
function payloadOf(p, length) {
	return Buffer.concat([p.payload, Buffer.alloc(Math.max(0, length - p.payload.length))]);
}

// A ground station on one port: what it sends and what was sent to it.
class Station {
	constructor(file, protocol, peerOptions = {}) {
		this.peer = new Peer(file, peerOptions);
		this.protocol = protocol;
		this.from = 0;
	}

	send(data) {
		this.peer.sendMessage(data, this.protocol);
	}

	// The next message of the id addressed to this station that satisfies pred (decoded).
	async next(msgid, what, pred = () => true, timeoutMs = 5000) {
		const me = this.protocol;
		const p = await this.peer.waitFor((q) => {
			if (q.header.msgid !== msgid) {
				return false;
			}
			const d = this.peer.decode(q);
			return (d.targetSystem === undefined || (d.targetSystem === me.sysid && d.targetComponent === me.compid)) && pred(d);
		}, timeoutMs, what, this.from);
		this.from = this.peer.packets.indexOf(p) + 1;
		const d = this.peer.decode(p);
		d.at = p.at;
		d.header = p.header;
		return d;
	}

	// The firmware's time (ms) when it handled a TIMESYNC request that this station sends now,
	// followed at once by what then() sends. Its answer is addressed to nobody.
	async firmwareTimeMs(stamp, then = () => {}) {
		const from = this.peer.packets.length;
		this.send(make(mav.common.TimeSync, { tc1: BigInt(0), ts1: BigInt(stamp), targetSystem: 1, targetComponent: 1 }));
		then();
		const p = await this.peer.waitFor((q) => {
			if (q.header.msgid !== 111) {
				return false;
			}
			const d = this.peer.decode(q);
			return d.tc1 > BigInt(0) && d.ts1 === BigInt(stamp);
		}, 5000, 'the answer to TIMESYNC', from);
		return Number(this.peer.decode(p).tc1 / BigInt(1000000));
	}

	count(n, type = 0) {
		this.send(make(mav.common.MissionCount, { targetSystem: 1, targetComponent: 1, count: n, missionType: type, opaqueId: 0 }));
	}

	item(it) {
		this.send(make(mav.common.MissionItemInt, { targetSystem: 1, targetComponent: 1, current: 0, param2: 0, param3: 0, param4: 0,
			...it }));
	}

	ack(type, missionType = 0) {
		this.send(make(mav.common.MissionAck, { targetSystem: 1, targetComponent: 1, type, missionType, opaqueId: 0 }));
	}

	// A whole upload in the _INT variant, answering requests until the acknowledgement comes;
	// the seqs requested go to `requested`.
	async upload(items, type = 0, requested = []) {
		this.from = this.peer.mark(); // requests repeated for an earlier upload are not this one's
		this.count(items.length, type);
		for (;;) {
			// A request comes in the variant the station used last (MISSION_REQUEST after a float upload).
			const p = await this.peer.waitFor((q) => (q.header.msgid === 51 || q.header.msgid === 40 || q.header.msgid === 47)
				&& this.peer.decode(q).targetSystem === this.protocol.sysid, 5000, 'a request or the acknowledgement', this.from);
			this.from = this.peer.packets.indexOf(p) + 1;
			const d = this.peer.decode(p);
			if (p.header.msgid === 47) {
				return d;
			}
			requested.push(d.seq);
			check(d.missionType === type, `request ${d.seq} for mission type ${type}`);
			this.item({ ...items[d.seq], missionType: type });
		}
	}

	async download(type = 0) {
		this.from = this.peer.mark();
		this.send(make(mav.common.MissionRequestList, { targetSystem: 1, targetComponent: 1, missionType: type }));
		const count = await this.next(44, 'MISSION_COUNT', (d) => d.missionType === type);
		const items = [];
		for (let i = 0; i < count.count; i++) {
			this.send(make(mav.common.MissionRequestInt, { targetSystem: 1, targetComponent: 1, seq: i, missionType: type }));
			items.push(await this.next(73, `MISSION_ITEM_INT ${i}`, (d) => d.seq === i));
		}
		this.ack(0, type);
		return { count: count.count, opaqueId: count.opaqueId, items };
	}
}

function itemInt(seq, command, frame, x, y, z, param1 = 0, missionType = 0) {
	return { seq, command, frame, x, y, z, param1, autocontinue: 1, missionType };
}

const FOUR_ITEMS = [
	itemInt(0, 22, 6, 465000000, 66000000, 10), itemInt(1, 16, 6, 465009000, 66000000, 10),
	itemInt(2, 16, 6, 465009000, 66013000, 10), itemInt(3, 21, 6, 465000000, 66000000, 0),
];
const FOUR_ITEMS_ID = 1136608956;
const SQUARE_FENCE = [[464990000, 65990000], [465020000, 65990000], [465020000, 66030000], [464990000, 66030000]]
	.map(([x, y], i) => itemInt(i, 5001, 5, x, y, 0, 4, 1));
const SQUARE_FENCE_ID = 2459875013;

function sameItems(got, sent, what, withAutocontinue = true) {
	check(got.length === sent.length
		&& sent.every((s, i) => got[i].command === s.command && got[i].frame === s.frame && got[i].x === s.x
			&& got[i].y === s.y && got[i].z === s.z && got[i].param1 === s.param1
			&& (!withAutocontinue || got[i].autocontinue === s.autocontinue)), what);
}

// The fields of `listener <topic>`.
async function listen(fc, topic) {
	const text = withoutLogLines(await fc.run(`listener ${topic}`));
	const fields = {};
	for (const m of text.matchAll(/^\s+([a-z_0-9]+): (.*)$/gm)) {
		fields[m[1]] = m[2].trim();
	}
	return fields;
}

// On the lockstep clock paced at real time: the services' own timeouts (a logger's first
// acknowledgement, a transfer's retries) count the vehicle's time, which a loaded host slows down
// instead of letting them run out while the firmware waits for the processor.
async function bootWithUsb(root) {
	const fc = new Firmware(root, ['--speed', '1']);
	await fc.waitFor('nsh> ');
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0');
	const gcs = new Station(path.join(root, 'dev/ttyACM0'), GCS);
	gcs.send(gcsHeartbeat());
	return { fc, gcs };
}

// ---- parameters ----

function volatileNames(root) {
	const r = spawnSync('python3', ['-c', 'import lzma,sys; sys.stdout.buffer.write(lzma.open(sys.argv[1]).read())',
		path.join(root, 'etc/extras/parameters.json.xz')]);
	check(r.status === 0, 'the parameter catalogue reads');
	return new Set(JSON.parse(r.stdout.toString()).parameters.filter((p) => p.volatile).map((p) => p.name));
}

// Waits until no PARAM_VALUE came for half a second.
async function listEnd(peer, from) {
	await until(() => {
		const values = peer.packets.slice(from).filter((q) => q.header.msgid === 22);
		return values.length > 0 && Date.now() - values[values.length - 1].at >= 500;
	}, 30000, 'the list to end');
}

async function paramList(gcs) {
	const from = gcs.peer.mark();
	gcs.send(make(mav.common.ParamRequestList, { targetSystem: 1, targetComponent: 1 }));
	await gcs.peer.waitFor((q) => q.header.msgid === 22, 5000, 'the first PARAM_VALUE', from);
	await listEnd(gcs.peer, from);
	return gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 22);
}

function paramName(p) {
	const b = payloadOf(p, 25).subarray(8, 24);
	const end = b.indexOf(0);
	return b.subarray(0, end < 0 ? 16 : end).toString('latin1');
}

async function parameterScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_mavlink_params_'));
	const { fc, gcs } = await bootWithUsb(root);

	// The barometers store their calibration when they first report, just after the boot; the
	// list is asked for after that.
	for (let i = 0; i < 100 && !/^[1-9][0-9]*\s*$/m.test(await fc.run('param show -q CAL_BARO1_ID')); i++) {
		await new Promise((resolve) => setTimeout(resolve, 100));
	}

	// The list: the hash entry, then every used parameter once with its used index. A change of
	// parameters (the barometers' first report, the background calibrations when they are done) is
	// announced a moment later (the used parameters not yet saved, each with its used index), or
	// after a list that is running: an announcement sent just before the request may still be on
	// its way to the station when the request goes out, and one may follow the last entry.
	const answer = await paramList(gcs);
	const start = answer.findIndex((p) => paramName(p) === '_HASH_CHECK');
	check(start >= 0, 'the list has the hash entry');
	const hash = payloadOf(answer[start], 25);
	check(hash.readUInt16LE(6) === 65535 && hash[24] === 5, 'the list starts with "_HASH_CHECK": index -1, type 5');
	const used = hash.readUInt16LE(4);
	const list = answer.slice(start, start + 1 + used);
	const entries = list.slice(1);
	check(entries.length === used, `${used} used parameters listed (${entries.length} entries)`);
	const announced = [...answer.slice(0, start), ...answer.slice(start + 1 + used)];
	const listedAt = (p) => {
		const index = payloadOf(p, 25).readUInt16LE(6);
		return index < used && paramName(entries[index]) === paramName(p);
	};
	check(announced.every(listedAt),
		`around the list only announcements of listed parameters with their used index (${announced.map(paramName).join(' ')})`);
	check(entries.every((p, i) => payloadOf(p, 25).readUInt16LE(6) === i && payloadOf(p, 25).readUInt16LE(4) === used),
		'each with its used index and the used count');
	const names = entries.map(paramName);
	check(new Set(names).size === used, 'each once');
	const always = ['BAT_CRIT_THR', 'BAT_EMERGEN_THR', 'BAT_LOW_THR', 'CAL_ACC0_ID', 'CAL_GYRO0_ID', 'CAL_MAG0_ID', 'CAL_MAG0_ROT',
		'CAL_MAG1_ID', 'CAL_MAG1_ROT', 'CAL_MAG2_ID', 'CAL_MAG2_ROT', 'CAL_MAG3_ID', 'CAL_MAG3_ROT', 'SENS_BOARD_ROT',
		'SENS_BOARD_X_OFF', 'SENS_BOARD_Y_OFF', 'SENS_BOARD_Z_OFF', 'SENS_DPRES_OFF', 'UAVCAN_ENABLE', 'SYS_PARAM_VER'];
	check(always.every((n) => names.includes(n)) && !names.includes('TRIG_MODE'), 'the 20 always-listed names are listed');
	const volatiles = volatileNames(root);
	let crc = 0;
	for (const p of entries) {
		const name = paramName(p);
		if (!volatiles.has(name)) {
			crc = crc32part(Buffer.from(name, 'latin1'), crc);
			crc = crc32part(payloadOf(p, 25).subarray(0, 4), crc);
		}
	}
	check(crc === hash.readUInt32LE(0), `the hash ${hash.readUInt32LE(0)} is that of the listed values`);

	// "_HASH_CHECK" set by the station stops a running list, with MAV_HASH_CHK_EN 1 only.
	const hashStop = async () => {
		const from = gcs.peer.mark();
		gcs.send(make(mav.common.ParamRequestList, { targetSystem: 1, targetComponent: 1 }));
		await gcs.peer.waitFor((q) => q.header.msgid === 22 && paramName(q) === '_HASH_CHECK', 5000, 'the hash entry', from);
		gcs.send(make(mav.common.ParamSet, { targetSystem: 1, targetComponent: 1, paramId: '_HASH_CHECK', paramValue: 0, paramType: 5 }));
		await listEnd(gcs.peer, from);
		const values = gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 22);
		const hashEntry = values.find((q) => paramName(q) === '_HASH_CHECK');
		// Modules started meanwhile may have added used parameters: the count is this list's.
		return { names: new Set(values.map(paramName)).size, used: payloadOf(hashEntry, 25).readUInt16LE(4) };
	};
	check((await hashStop()).names < used / 2, 'the hash stops the list');
	await fc.run('param set MAV_HASH_CHK_EN 0');
	// The link takes the parameter at its next refresh (at most a second): until then the list
	// still stops.
	let listed = { names: 0, used: 1 };
	const deadline = Date.now() + 5000;
	while (listed.names < listed.used + 1 && Date.now() < deadline) {
		listed = await hashStop();
	}
	check(listed.names === listed.used + 1, `with MAV_HASH_CHK_EN 0 the list goes on (${listed.names} names)`);

	// A list request during a list starts it over, without the hash.
	let from = gcs.peer.mark();
	gcs.send(make(mav.common.ParamRequestList, { targetSystem: 1, targetComponent: 1 }));
	await gcs.peer.waitFor((q) => q.header.msgid === 22 && payloadOf(q, 25).readUInt16LE(6) === 20, 5000, 'entry 20', from);
	gcs.send(make(mav.common.ParamRequestList, { targetSystem: 1, targetComponent: 1 }));
	await until(() => gcs.peer.packets.slice(from).some((q) => q.header.msgid === 22 && paramName(q) === names[used - 1]),
		10000, 'the end of the list');
	const restarted = gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 22).map(paramName);
	check(restarted.filter((n) => n === '_HASH_CHECK').length === 1 && restarted.filter((n) => n === names[0]).length === 2,
		'started over at 0 without the hash');

	// PARAM_SET: echo, the new value, and afterwards only changed parameters are announced again.
	// Everything is saved first: a parameter the firmware wrote unchanged at boot stays marked
	// unsaved, and those are announced with every change.
	check(!/failed/.test(await fc.run('param save')), 'param save');
	from = gcs.peer.mark();
	gcs.from = from;
	gcs.send(make(mav.common.ParamSet, { targetSystem: 1, targetComponent: 1, paramId: 'MC_ROLL_P', paramValue: 7.5, paramType: 9 }));
	const echo = await gcs.next(22, 'the echo of MC_ROLL_P', (d) => d.paramId === 'MC_ROLL_P');
	const byIndex = new Map(gcs.peer.packets.filter((q) => q.header.msgid === 22)
		.map((q) => [payloadOf(q, 25).readUInt16LE(6), paramName(q)]));
	check(echo.paramValue === 7.5 && echo.paramType === 9 && byIndex.get(echo.paramIndex) === 'MC_ROLL_P',
		`echo: 7.5, REAL32, its used index (${echo.paramValue} ${echo.paramType} ${echo.paramIndex} ${byIndex.get(echo.paramIndex)})`);
	check(/MC_ROLL_P \[[0-9]+,[0-9]+\] : 7\.5000/.test(await fc.run('param show MC_ROLL_P')), 'param show: 7.5');
	await new Promise((r) => setTimeout(r, 1500));
	// Modules that write their own parameters in the background (calibrations) may have a few
	// announced with it; the whole list must not go out again.
	const after = gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 22).map(paramName);
	check(after.includes('MC_ROLL_P') && after.length < 20,
		`MC_ROLL_P goes out again, not the list (${after.length} messages: ${[...new Set(after)].join(' ')})`);

	// Refusals: logged, answered with nothing, nothing changed.
	const refusals = [
		[make(mav.common.ParamSet, { targetSystem: 1, targetComponent: 1, paramId: 'MAV_SYS_ID', paramValue: 5, paramType: 9 }),
			'param types mismatch param: MAV_SYS_ID'],
		[make(mav.common.ParamSet, { targetSystem: 1, targetComponent: 1, paramId: 'NO_SUCH_PARAM', paramValue: 1, paramType: 9 }),
			'unknown param: NO_SUCH_PARAM'],
		[make(mav.common.ParamRequestRead, { targetSystem: 1, targetComponent: 1, paramId: '', paramIndex: listed.used + 1000 }),
			`unknown param ID: ${listed.used + 1000}`],
		[make(mav.common.ParamMapRc, { targetSystem: 1, targetComponent: 1, paramId: 'MC_ROLL_P', paramIndex: -1,
			parameterRcChannelIndex: 3, paramValue0: 0, scale: 1, paramValueMin: 0, paramValueMax: 1 }),
		'parameter_rc_channel_index out of bounds\t'],
	];
	for (const [msg, text] of refusals) {
		const at = fc.output.length;
		gcs.send(msg);
		await fc.waitFor(text, 5000, at);
		check(true, `"${text.trim()}"`);
	}
	check(/MAV_SYS_ID \[[0-9]+,[0-9]+\] : 1\n/.test(await fc.run('param show MAV_SYS_ID')), 'MAV_SYS_ID unchanged');

	// The RC map: a slot set, then cleared by index -2.
	gcs.send(make(mav.common.ParamMapRc, { targetSystem: 1, targetComponent: 1, paramId: 'MC_ROLL_P', paramIndex: -1,
		parameterRcChannelIndex: 0, paramValue0: 0.5, scale: 2, paramValueMin: -1, paramValueMax: 3 }));
	let map = {};
	for (let i = 0; i < 50 && map.valid !== '[True, False, False]'; i++) {
		map = await listen(fc, 'rc_parameter_map');
	}
	check(map.valid === '[True, False, False]' && map.param_id.startsWith('"MC_ROLL_P'), `RC slot 0 maps MC_ROLL_P (${map.valid})`);
	gcs.send(make(mav.common.ParamMapRc, { targetSystem: 1, targetComponent: 1, paramId: '', paramIndex: -2,
		parameterRcChannelIndex: 0, paramValue0: 0, scale: 0, paramValueMin: 0, paramValueMax: 0 }));
	for (let i = 0; i < 50 && map.valid !== '[False, False, False]'; i++) {
		map = await listen(fc, 'rc_parameter_map');
	}
	check(map.valid === '[False, False, False]', 'index -2 clears the slot');

	// A read for component 50 goes to DroneCAN node 50, not answered here.
	from = gcs.peer.mark();
	gcs.send(make(mav.common.ParamRequestRead, { targetSystem: 1, targetComponent: 50, paramId: '', paramIndex: 7 }));
	let req = {};
	for (let i = 0; i < 50 && req.node_id !== '50'; i++) {
		req = await listen(fc, 'uavcan_parameter_request');
	}
	check(req.node_id === '50' && req.message_type === '20' && req.param_index === '7', 'the read is published for node 50');
	check(!gcs.peer.packets.slice(from).some((q) => q.header.msgid === 22 && payloadOf(q, 25).readUInt16LE(6) === 7),
		'and not answered by the autopilot');

	gcs.peer.close();
	check(await fc.exit() === 0, 'the firmware ends');
	fs.rmSync(root, { recursive: true, force: true });
}

// ---- missions ----

async function missionScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_mavlink_missions_'));
	const { fc, gcs } = await bootWithUsb(root);

	// Without a mission MISSION_CURRENT counts 65535 items, once a second.
	const c1 = await gcs.next(42, 'MISSION_CURRENT');
	const c2 = await gcs.next(42, 'the next MISSION_CURRENT');
	check(c1.total === 65535 && c2.total === 65535, 'MISSION_CURRENT without a mission: total 65535');
	check(c2.at - c1.at >= 700 && c2.at - c1.at <= 2000, `once a second (${c2.at - c1.at} ms apart)`);

	// Upload, announcement, download.
	const requested = [];
	let ack = await gcs.upload(FOUR_ITEMS, 0, requested);
	check(ack.type === 0 && ack.opaqueId === FOUR_ITEMS_ID && ack.missionType === 0,
		`MISSION_ACK 0 with opaque id ${ack.opaqueId}`);
	check(requested.join() === '0,1,2,3', `items requested in order (${requested})`);
	let mission = await listen(fc, 'mission');
	check(mission.count === '4' && mission.mission_id === String(FOUR_ITEMS_ID) && mission.mission_dataman_id === '6',
		`mission: count 4, that id, area 6 (the empty store named area 0) (${mission.mission_dataman_id})`);
	let dl = await gcs.download(0);
	check(dl.count === 4 && dl.opaqueId === FOUR_ITEMS_ID, 'the download counts 4 items under the same id');
	sameItems(dl.items, FOUR_ITEMS, 'the download gives the same items');
	const c3 = await gcs.next(42, 'MISSION_CURRENT of the mission', (d) => d.total === 4);
	check(c3.missionId === FOUR_ITEMS_ID, 'MISSION_CURRENT names the mission');

	// The same mission again: the same id, nothing announced; the repeated last item.
	ack = await gcs.upload(FOUR_ITEMS, 0);
	check(ack.type === 0 && ack.opaqueId === FOUR_ITEMS_ID, 'an identical upload: the same id');
	const same = await listen(fc, 'mission');
	check(same.timestamp.split(' ')[0] === mission.timestamp.split(' ')[0], `and nothing announced (${same.timestamp} ${mission.timestamp})`);
	gcs.item(FOUR_ITEMS[3]);
	ack = await gcs.next(47, 'the acknowledgement again');
	check(ack.type === 0 && ack.opaqueId === FOUR_ITEMS_ID, 'the repeated final item: ACCEPTED again');

	// A station without the _INT variant.
	gcs.count(4);
	await gcs.next(51, 'MISSION_REQUEST_INT 0', (d) => d.seq === 0);
	gcs.ack(3);
	for (let i = 0; i < 4; i++) {
		await gcs.next(40, `MISSION_REQUEST ${i}`, (d) => d.seq === i);
		gcs.send(make(mav.common.MissionItem, { targetSystem: 1, targetComponent: 1, seq: i, frame: 3,
			command: FOUR_ITEMS[i].command, current: 0, autocontinue: 1, param1: 0, param2: 0, param3: 0, param4: 0,
			x: FOUR_ITEMS[i].x / 1e7, y: FOUR_ITEMS[i].y / 1e7, z: FOUR_ITEMS[i].z, missionType: 0 }));
	}
	ack = await gcs.next(47, 'the acknowledgement of the float upload');
	check(ack.type === 0 && ack.opaqueId === 2657660486, `MISSION_ACK 3 switches to MISSION_REQUEST; id ${ack.opaqueId}`);

	// Refusals.
	gcs.count(501);
	check((await gcs.next(47, 'the answer to 501 items')).type === 4, '501 mission items: NO_SPACE');
	gcs.count(65, 1);
	check((await gcs.next(47, 'the answer to 65 fence items')).type === 4, '65 fence items: NO_SPACE');
	ack = await gcs.upload([itemInt(0, 16, 8, 0, 0, 10), itemInt(1, 16, 6, 0, 0, 10)], 0);
	check(ack.type === 2, 'a BODY_NED item: UNSUPPORTED_FRAME');
	gcs.item(itemInt(1, 16, 6, 0, 0, 10));
	check((await gcs.next(47, 'the answer to the next item')).type === 1, 'the upload ended');
	const twoVertices = SQUARE_FENCE.map((it) => ({ ...it, param1: 2 }));
	check((await gcs.upload(twoVertices, 1)).type === 1, 'a fence vertex with vertex_count 2: ERROR');

	// One upload in the system: a second station on TELEM 1 is refused at once.
	const telem = new Station(path.join(root, 'dev/ttyS1'), OTHER_GCS);
	gcs.count(3);
	await gcs.next(51, 'MISSION_REQUEST_INT 0', (d) => d.seq === 0);
	telem.count(2);
	const refused = await telem.next(47, 'the answer on TELEM 1', () => true, 3000);
	check(refused.type === 1, 'a second station starting an upload on another link: ERROR');

	// An item ahead of the expected one is ignored and the expected one asked for after 250 ms,
	// timed on the firmware's clock: this station's own times are no measure, as on a busy host it
	// reads a request late and the next on time, and the paced firmware makes up a lag of its time.
	// The firmware handles one link's messages in order, so a time request sent just before the
	// item that the first request answers is handled before that request leaves, and one sent once
	// the request comes again is handled after it.
	const three = [itemInt(0, 16, 6, 465000000, 66000000, 20), itemInt(1, 16, 6, 465001000, 66000000, 20),
		itemInt(2, 16, 6, 465002000, 66000000, 20)];
	const before = await gcs.firmwareTimeMs(1, () => gcs.item(three[0]));
	await gcs.next(51, 'MISSION_REQUEST_INT 1', (d) => d.seq === 1);
	gcs.item(three[2]);
	await gcs.next(51, 'MISSION_REQUEST_INT 1 again', (d) => d.seq === 1);
	const after = await gcs.firmwareTimeMs(2);
	check(after - before >= 250, `asked again within ${after - before} ms of the firmware's time from the item before`);
	gcs.item(three[1]);
	await gcs.next(51, 'MISSION_REQUEST_INT 2', (d) => d.seq === 2);
	gcs.item(three[2]);
	check((await gcs.next(47, 'the acknowledgement')).type === 0, 'then the upload completes');

	// Silence after the count: the upload times out after 5 s (of the firmware's time, as above).
	const silent = await gcs.firmwareTimeMs(3, () => gcs.count(2));
	await gcs.next(51, 'MISSION_REQUEST_INT 0', (d) => d.seq === 0);
	let at = fc.output.length;
	await fc.waitFor('Operation timeout\t', 10000, at);
	const timedOut = await gcs.firmwareTimeMs(4);
	check(timedOut - silent >= 5000, `"Operation timeout" within ${timedOut - silent} ms of the firmware's time from the count`);

	// Fence and rally points.
	ack = await gcs.upload(SQUARE_FENCE, 1);
	check(ack.type === 0 && ack.opaqueId === SQUARE_FENCE_ID, `fence: opaque id ${ack.opaqueId}`);
	dl = await gcs.download(1);
	check(dl.opaqueId === SQUARE_FENCE_ID, 'the fence download names the id');
	sameItems(dl.items, SQUARE_FENCE, 'the fence download gives the same corners', false);
	const rally = [itemInt(0, 5100, 6, 465001000, 66001000, 30, 0, 2), itemInt(1, 5100, 6, 465002000, 66002000, 40, 0, 2)];
	ack = await gcs.upload(rally, 2);
	check(ack.type === 0, 'rally points stored');
	dl = await gcs.download(2);
	sameItems(dl.items, rally, 'the rally download gives the same points');
	mission = await listen(fc, 'mission');
	check(mission.geofence_id === String(SQUARE_FENCE_ID) && mission.safe_points_id === String(ack.opaqueId),
		'mission announces the fence and rally ids');
	gcs.count(0, 1);
	check((await gcs.next(47, 'the answer to a fence count of 0')).type === 0, 'fence count 0: ACCEPTED');
	const cleared = await listen(fc, 'mission');
	check(cleared.geofence_id === '0' && cleared.fence_dataman_id !== mission.fence_dataman_id,
		`the fence switches to its other area (${mission.fence_dataman_id} -> ${cleared.fence_dataman_id})`);

	// The current item, inside the list only. Set right after an upload (as a ground station
	// starting from an item does), while the navigator may still be answering the upload: the
	// item reported is the one set, and stays so.
	for (const seq of [2, 1, 3, 2, 1, 3]) {
		await gcs.upload(FOUR_ITEMS, 0);
		gcs.send(make(mav.common.MissionSetCurrent, { targetSystem: 1, targetComponent: 1, seq }));
		await gcs.next(42, `MISSION_CURRENT of item ${seq}`, (d) => d.seq === seq);
		const following = await gcs.next(42, 'the next MISSION_CURRENT');
		check(following.seq === seq, `MISSION_SET_CURRENT ${seq}: still item ${seq} a second later (${following.seq})`);
	}
	check((await listen(fc, 'mission')).current_seq === '3', 'MISSION_SET_CURRENT makes the item current');
	gcs.send(make(mav.common.MissionSetCurrent, { targetSystem: 1, targetComponent: 1, seq: 2 }));
	await gcs.next(42, 'MISSION_CURRENT of item 2', (d) => d.seq === 2);
	check((await listen(fc, 'mission')).current_seq === '2', 'MISSION_SET_CURRENT 2 makes item 2 current');
	at = fc.output.length;
	gcs.send(make(mav.common.MissionSetCurrent, { targetSystem: 1, targetComponent: 1, seq: 9 }));
	await fc.waitFor('WPM: MISSION_SET_CURRENT seq=9 ERROR: not in list', 5000, at);
	check((await listen(fc, 'mission')).current_seq === '2', 'MISSION_SET_CURRENT 9: not in the list, nothing changes');

	// Everything cleared at once.
	gcs.send(make(mav.common.MissionClearAll, { targetSystem: 1, targetComponent: 1, missionType: 255 }));
	check((await gcs.next(47, 'the answer to CLEAR_ALL')).type === 0, 'CLEAR_ALL 255: ACCEPTED');
	mission = await listen(fc, 'mission');
	check(mission.count === '0' && mission.mission_id === '0' && mission.geofence_id === '0' && mission.safe_points_id === '0',
		'mission, fence and rally points cleared');
	for (const type of [0, 1, 2]) {
		check((await gcs.download(type)).count === 0, `nothing to download of type ${type}`);
	}

	gcs.peer.close();
	telem.peer.close();
	check(await fc.exit() === 0, 'the firmware ends');
	fs.rmSync(root, { recursive: true, force: true });
}

// The store in a file: a fresh file's state names area 6, so the first upload lands in 7; the
// active set survives a reboot.
async function fileStoreScenario() {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_mavlink_file_store_'));
	// On the lockstep clock: the end waits for the parameter's save for a bounded time of the
	// firmware's clock, which a loaded host must not use up while the save waits for the processor.
	// Nothing here is timed by the station, so the clock need not be paced.
	let fc = new Firmware(root, ['--lockstep']);
	await fc.waitFor('nsh> ');
	await fc.run('param set SYS_DM_BACKEND 0');
	check(await fc.exit() === 0, 'SYS_DM_BACKEND 0 set');

	let booted = await bootWithUsb(root);
	fc = booted.fc;
	check(fs.existsSync(path.join(root, 'fs/microsd/dataman')), 'the store is a file');
	const ack = await booted.gcs.upload(FOUR_ITEMS, 0);
	check(ack.type === 0 && ack.opaqueId === FOUR_ITEMS_ID, 'uploaded');
	let mission = await listen(fc, 'mission');
	check(mission.count === '4' && mission.mission_id === String(FOUR_ITEMS_ID) && mission.mission_dataman_id === '7',
		`the first upload to a fresh file lands in area 7 (${mission.mission_dataman_id})`);
	booted.gcs.peer.close();
	check(await fc.exit() === 0, 'the firmware ends');

	booted = await bootWithUsb(root);
	fc = booted.fc;
	mission = await listen(fc, 'mission');
	check(mission.count === '4' && mission.mission_id === String(FOUR_ITEMS_ID) && mission.mission_dataman_id === '7',
		'after the reboot the same mission is active');
	const dl = await booted.gcs.download(0);
	check(dl.opaqueId === FOUR_ITEMS_ID, 'and downloads under its id');
	sameItems(dl.items, FOUR_ITEMS, 'with the same items');
	booted.gcs.peer.close();
	check(await fc.exit() === 0, 'the firmware ends');
	fs.rmSync(root, { recursive: true, force: true });
}

module.exports = { Station, crc32part, make, listen, bootWithUsb, itemInt, FOUR_ITEMS, FOUR_ITEMS_ID, SQUARE_FENCE,
	SQUARE_FENCE_ID, sameItems };

if (require.main === module) {
	(async () => {
		await parameterScenario();
		await missionScenario();
		await fileStoreScenario();
		console.log('all passed');
		process.exit(0);
	})().catch((e) => fail(e.stack || String(e)));
}
