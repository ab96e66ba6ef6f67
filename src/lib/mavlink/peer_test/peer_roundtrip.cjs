'use strict';
/*
 * Round trip between the project's MAVLink library and an independent implementation (the npm
 * packages node-mavlink and mavlink-mappings, installed into the build tree by the test set-up).
 *
 *   node peer_roundtrip.cjs <mavlink_peer_tool>
 *
 * 1. Every row of our message table: crc_extra and lengths agree with the peer's definitions where
 *    it has the message (its fields are ours, at the same offsets; a message to which the peer
 *    lacks later extension fields must differ only by them); every row's crc_extra and lengths
 *    also agree with the values computed here from the row's fields.
 * 2. The peer frames a table of messages (every message it shares with us with seeded random
 *    values, MAVLink 2 trimmed and untrimmed, MAVLink 1, signed MAVLink 2, 64-bit extremes,
 *    full-length texts); our parser must decode every one field-exact, dropping nothing.
 * 3. Our library frames the same table; the peer's parser must accept every frame's checksum and
 *    decode the values we were given.
 * Exits non-zero on any disagreement, printing each one.
 */

const { execFileSync } = require('child_process');
const { Readable } = require('stream');
const mav = require('node-mavlink');

const REGISTRY = { ...mav.minimal.REGISTRY, ...mav.standard.REGISTRY, ...mav.common.REGISTRY, ...mav.uavionix.REGISTRY };
const tool = process.argv[2];

let failures = 0;
let checks = 0;

function check(condition, text) {
	checks++;
	if (!condition) {
		failures++;
		if (failures <= 50) {
			console.error('FAIL: ' + text);
		}
	}
}

function runTool(command, input) {
	try {
		return JSON.parse(execFileSync(tool, [command], { input, maxBuffer: 256 << 20, stdio: ['pipe', 'pipe', 'inherit'] }).toString());
	} catch (e) {
		console.error(`mavlink_peer_tool ${command} failed: ${e.message.split('\n')[0]}`);
		process.exit(1);
	}
}

const SIZES = { char: 1, int8_t: 1, uint8_t: 1, int16_t: 2, uint16_t: 2, int32_t: 4, uint32_t: 4, float: 4, int64_t: 8, uint64_t: 8, double: 8 };

function crcAccumulate(byte, crc) {
	let tmp = (byte ^ (crc & 0xff)) & 0xff;
	tmp = (tmp ^ (tmp << 4)) & 0xff;
	return ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xffff;
}

function crcExtra(row) {
	let crc = 0xffff;
	const add = (text) => { for (const c of Buffer.from(text, 'ascii')) crc = crcAccumulate(c, crc); };
	add(row.name + ' ');
	for (const f of row.fields.filter((f) => !f.extension)) {
		add(`${f.type} ${f.name} `);
		if (f.count) crc = crcAccumulate(f.count, crc);
	}
	return (crc & 0xff) ^ (crc >> 8);
}

// The peer's type name of a field (its HEARTBEAT version field has a type of its own).
const baseType = (pf) => pf.type.replace('[]', '').replace('_mavlink_version', '');
const fieldBytes = (f) => SIZES[f.type] * Math.max(f.count, 1);

// ---- 1. the table ----------------------------------------------------------------------------

const table = runTool('table', '');
check(table.length === 242, `table has ${table.length} rows, 242 expected`);
const ours = new Map(table.map((row) => [row.id, row]));
const lacking = [];
const olderInPeer = [];

for (const row of table) {
	const base = row.fields.filter((f) => !f.extension);
	check(crcExtra(row) === row.crc_extra, `${row.name}: crc_extra ${row.crc_extra}, computed ${crcExtra(row)}`);
	check(base.reduce((a, f) => a + fieldBytes(f), 0) === row.min_len, `${row.name}: min_len`);
	check(row.fields.reduce((a, f) => a + fieldBytes(f), 0) === row.max_len, `${row.name}: max_len`);

	const clazz = REGISTRY[row.id];
	if (!clazz) {
		lacking.push(row.name);
		continue;
	}
	check(clazz.MSG_NAME === row.name, `${row.id}: named ${row.name}, the peer says ${clazz.MSG_NAME}`);
	check(clazz.MAGIC_NUMBER === row.crc_extra, `${row.name}: crc_extra ${row.crc_extra}, the peer's ${clazz.MAGIC_NUMBER}`);
	const peerMin = clazz.FIELDS.filter((f) => !f.extension).reduce((a, f) => a + f.size * Math.max(f.length, 1), 0);
	check(peerMin === row.min_len, `${row.name}: min_len ${row.min_len}, the peer's ${peerMin}`);

	const byName = new Map(row.fields.map((f) => [f.name, f]));
	for (const pf of clazz.FIELDS) {
		const f = byName.get(pf.source);
		check(f !== undefined, `${row.name}: the peer has field ${pf.source}, we do not`);
		if (!f) continue;
		check(baseType(pf) === f.type && pf.length === f.count && pf.offset === f.offset && pf.extension === f.extension,
			`${row.name}.${f.name}: ${f.type}[${f.count}] at ${f.offset}, the peer's ${pf.type}[${pf.length}] at ${pf.offset}`);
	}
	if (clazz.PAYLOAD_LENGTH !== row.max_len) {
		// Only extension fields that the peer's older definition lacks may make the difference.
		const missing = row.fields.filter((f) => !clazz.FIELDS.some((pf) => pf.source === f.name));
		check(missing.every((f) => f.extension) && clazz.PAYLOAD_LENGTH + missing.reduce((a, f) => a + fieldBytes(f), 0) === row.max_len,
			`${row.name}: max_len ${row.max_len}, the peer's ${clazz.PAYLOAD_LENGTH}, not explained by extensions it lacks`);
		olderInPeer.push(`${row.name} (${missing.map((f) => f.name).join(', ')})`);
	} else {
		check(clazz.FIELDS.length === row.fields.length, `${row.name}: ${row.fields.length} fields, the peer's ${clazz.FIELDS.length}`);
	}
}
console.log(`table: ${table.length - lacking.length} rows checked against the peer; computed values checked for all`);
console.log(`  the peer lacks: ${lacking.join(', ')}`);
console.log(`  the peer lacks extension fields of: ${olderInPeer.join('; ')}`);

// ---- values -----------------------------------------------------------------------------------

let seed = 12345;
function random() {
	// mulberry32: a small seeded generator, so every run sends the same table.
	seed = (seed + 0x6d2b79f5) | 0;
	let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
	t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
	return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

const INT_RANGES = {
	int8_t: [-128, 127], uint8_t: [0, 255], int16_t: [-32768, 32767], uint16_t: [0, 65535],
	int32_t: [-2147483648, 2147483647], uint32_t: [0, 4294967295],
};

function randomElement(type) {
	if (INT_RANGES[type]) {
		const [lo, hi] = INT_RANGES[type];
		return lo + Math.floor(random() * (hi - lo + 1));
	}
	if (type === 'uint64_t') return (BigInt(Math.floor(random() * 2 ** 32)) << 32n) | BigInt(Math.floor(random() * 2 ** 32));
	if (type === 'int64_t') return BigInt.asIntN(64, (BigInt(Math.floor(random() * 2 ** 32)) << 32n) | BigInt(Math.floor(random() * 2 ** 32)));
	if (type === 'float') return Math.fround((random() - 0.5) * 2 ** (Math.floor(random() * 40) - 20));
	if (type === 'double') return (random() - 0.5) * 2 ** (Math.floor(random() * 80) - 40);
	throw new Error('type ' + type);
}

function randomText(count) {
	const length = Math.floor(random() * (count + 1));
	let s = '';
	for (let i = 0; i < length; i++) s += String.fromCharCode(32 + Math.floor(random() * 95));
	return s;
}

function zeroOf(pf) {
	const type = baseType(pf);
	if (type === 'char') return '';
	const one = type.endsWith('64_t') ? 0n : 0;
	return pf.length ? new Array(pf.length).fill(one) : one;
}

function randomValue(pf) {
	const type = baseType(pf);
	if (type === 'char') return randomText(pf.length);
	if (pf.length) return Array.from({ length: pf.length }, () => randomElement(type));
	return randomElement(type);
}

// One row of the table: a message instance of the peer with its values, and how to frame it.
function row(clazz, version, values) {
	const data = new clazz();
	for (const pf of clazz.FIELDS) data[pf.name] = values[pf.source];
	return { clazz, version, data, values };
}

function randomValues(clazz) {
	const values = {};
	for (const pf of clazz.FIELDS) values[pf.source] = randomValue(pf);
	// The field that always carries the protocol version.
	if (clazz.MSG_NAME === 'HEARTBEAT') values.mavlink_version = 3;
	return values;
}

const rows = [];
const shared = Object.values(REGISTRY).filter((c) => ours.has(c.MSG_ID)).sort((a, b) => a.MSG_ID - b.MSG_ID);
for (const clazz of shared) {
	rows.push(row(clazz, 'v2', randomValues(clazz)));
	// Trailing fields zero: the MAVLink 2 payload is trimmed on the wire.
	const trimmed = randomValues(clazz);
	const wire = [...clazz.FIELDS].sort((a, b) => a.offset - b.offset);
	for (const pf of wire.slice(Math.ceil(wire.length / 2))) trimmed[pf.source] = zeroOf(pf);
	if (clazz.MSG_NAME === 'HEARTBEAT') trimmed.mavlink_version = 3;
	rows.push(row(clazz, 'v2', trimmed));
	if (clazz.MSG_ID <= 255) rows.push(row(clazz, 'v1', randomValues(clazz)));
	if (clazz.MSG_ID % 7 === 0) rows.push(row(clazz, 'signed', randomValues(clazz)));
}
const TimeSync = REGISTRY[111];
for (const [tc1, ts1] of [[-(2n ** 63n), 2n ** 63n - 1n], [-1n, 0n], [0n, -1n]]) {
	rows.push(row(TimeSync, 'v2', { tc1, ts1, target_system: 0, target_component: 0 }));
	rows.push(row(TimeSync, 'v1', { tc1, ts1, target_system: 0, target_component: 0 }));
}
const StatusText = REGISTRY[253];
rows.push(row(StatusText, 'v2', { severity: 2, text: 'x'.repeat(50), id: 0, chunk_seq: 0 }));
rows.push(row(StatusText, 'v2', { severity: 6, text: 'short', id: 7, chunk_seq: 1 }));

// ---- comparison -------------------------------------------------------------------------------

function sameElement(type, ourValue, theirValue) {
	if (type === 'int64_t' || type === 'uint64_t') return BigInt(ourValue) === BigInt(theirValue);
	if (type === 'float') return Math.fround(Number(ourValue)) === Math.fround(theirValue);
	return Number(ourValue) === Number(theirValue);
}

const show = (v) => JSON.stringify(v, (_k, x) => (typeof x === 'bigint' ? x.toString() : x));

function textOf(bytes) {
	const end = bytes.indexOf(0);
	return Buffer.from(end < 0 ? bytes : bytes.slice(0, end)).toString('latin1');
}

// ourFields: decoded by our library (JSON); values: what was framed.
function compareFields(label, clazz, ourFields, values, skipExtensions) {
	for (const pf of clazz.FIELDS) {
		if (skipExtensions && pf.extension) continue;
		const type = baseType(pf);
		const ourValue = ourFields[pf.source];
		const expected = values[pf.source];
		let same;
		if (type === 'char' && pf.length) {
			same = textOf(ourValue) === expected;
		} else if (pf.length) {
			same = ourValue.length === expected.length && ourValue.every((v, i) => sameElement(type, v, expected[i]));
		} else {
			same = sameElement(type, ourValue, expected);
		}
		check(same, `${label} ${clazz.MSG_NAME}.${pf.source}: ${show(ourValue)} where ${show(expected)} was framed`);
	}
}

// ---- 2. the peer frames, we parse ---------------------------------------------------------------

const key = mav.MavLinkPacketSignature.key('round trip');
const frames = rows.map((r, i) => {
	const sysid = 1 + (i % 250);
	const compid = 1 + ((i * 7) % 250);
	const seq = i % 256;
	if (r.version === 'v1') return new mav.MavLinkProtocolV1(sysid, compid).serialize(r.data, seq);
	if (r.version === 'v2') return new mav.MavLinkProtocolV2(sysid, compid).serialize(r.data, seq);
	const protocol = new mav.MavLinkProtocolV2(sysid, compid, mav.MavLinkProtocolV2.IFLAG_SIGNED);
	return protocol.sign(protocol.serialize(r.data, seq), 1, key);
});
const decoded = runTool('decode', Buffer.concat(frames).toString('hex'));
check(decoded.messages.length === rows.length, `we decoded ${decoded.messages.length} of the peer's ${rows.length} frames`);
check(decoded.parse_error === 0 && decoded.drop_count === 0, `we dropped peer frames: ${JSON.stringify(decoded)}`.slice(0, 200));
let trimmedSeen = 0;
rows.forEach((r, i) => {
	const m = decoded.messages[i];
	if (!m) return;
	const label = `peer ${r.version} frame ${i}`;
	check(m.msgid === r.clazz.MSG_ID, `${label}: id ${m.msgid}, ${r.clazz.MSG_ID} framed`);
	check(m.seq === i % 256 && m.sysid === 1 + (i % 250) && m.compid === 1 + ((i * 7) % 250), `${label}: header ${m.seq}/${m.sysid}/${m.compid}`);
	check(m.v2 === (r.version !== 'v1'), `${label}: version`);
	check((m.incompat_flags === 1) === (r.version === 'signed'), `${label}: incompatibility flags ${m.incompat_flags}`);
	if (r.version !== 'v1' && m.len < ours.get(m.msgid).max_len) trimmedSeen++;
	compareFields(label, r.clazz, m.fields, r.values, false);
});
check(trimmedSeen > 100, `only ${trimmedSeen} trimmed MAVLink 2 frames from the peer`);
console.log(`peer -> us: ${rows.length} frames (${rows.filter((r) => r.version === 'v1').length} MAVLink 1, `
	+ `${rows.filter((r) => r.version === 'signed').length} signed, ${trimmedSeen} trimmed) decoded`);

// ---- 3. we frame, the peer parses ---------------------------------------------------------------

function requestValue(pf, value) {
	const type = baseType(pf);
	if (type === 'char') return Buffer.from(value, 'latin1').toString('hex');
	if (pf.length) return value.map((v) => String(v)).join(',');
	return String(value);
}

const sendable = rows.filter((r) => r.version !== 'signed');
const requests = sendable.map((r, i) => {
	const words = [r.version, 1 + (i % 250), 1 + ((i * 3) % 250), r.clazz.MSG_ID];
	for (const pf of r.clazz.FIELDS) words.push(`${pf.source}=${requestValue(pf, r.values[pf.source])}`);
	return words.join(' ');
});
const ourFrames = runTool('encode', requests.join('\n') + '\n').map((hex) => Buffer.from(hex, 'hex'));
check(ourFrames.length === sendable.length, `we framed ${ourFrames.length} of ${sendable.length} requests`);

async function peerParse(buffers) {
	const splitter = new mav.MavLinkPacketSplitter();
	const packets = [];
	await new Promise((resolve, reject) => {
		Readable.from([Buffer.concat(buffers)]).pipe(splitter).pipe(new mav.MavLinkPacketParser())
			.on('data', (p) => packets.push(p)).on('end', resolve).on('error', reject);
	});
	return { packets, invalid: splitter.invalidPackages, unknown: splitter.unknownPackagesCount };
}

peerParse(ourFrames).then(({ packets, invalid, unknown }) => {
	check(invalid === 0 && unknown === 0, `the peer refused ${invalid} of our frames (${unknown} unknown)`);
	check(packets.length === sendable.length, `the peer parsed ${packets.length} of our ${sendable.length} frames`);
	packets.forEach((p, i) => {
		const r = sendable[i];
		const label = `our ${r.version} frame ${i}`;
		check(p.header.msgid === r.clazz.MSG_ID, `${label}: id ${p.header.msgid}`);
		check(p.header.seq === i % 256 && p.header.sysid === 1 + (i % 250) && p.header.compid === 1 + ((i * 3) % 250),
			`${label}: header ${p.header.seq}/${p.header.sysid}/${p.header.compid}`);
		check((p.protocol instanceof mav.MavLinkProtocolV1) === (r.version === 'v1'), `${label}: read as ${p.protocol.name}`);
		const data = p.protocol.data(p.payload, r.clazz);
		const theirs = {};
		for (const pf of r.clazz.FIELDS) {
			const v = data[pf.name];
			theirs[pf.source] = typeof v === 'string' ? [...Buffer.from(v, 'latin1')] : v;
		}
		// MAVLink 1 carries no extension fields.
		compareFields(label, r.clazz, theirs, r.values, r.version === 'v1');
	});
	console.log(`us -> peer: ${packets.length} frames accepted and decoded by the peer`);
	console.log(`${checks - failures} passed, ${failures} failed`);
	process.exit(failures === 0 ? 0 : 1);
}).catch((e) => {
	console.error(e);
	process.exit(1);
});
