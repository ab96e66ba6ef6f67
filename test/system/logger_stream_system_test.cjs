'use strict';
/*
 * The flight log streamed live to a ground station (255/190, node-mavlink) on the USB port of the
 * booted firmware, whose logger runs on both back ends (as SDLOG_BACKEND 3 starts it):
 *
 *   node logger_stream_system_test.cjs <firmware> <vori_dump>
 *
 * 1. LOGGING_START: COMMAND_ACK accepted; the header comes as LOGGING_DATA_ACKED, each chunk
 *    acknowledged with LOGGING_ACK, the records after it as LOGGING_DATA.
 * 2. A second LOGGING_START while streaming: COMMAND_ACK temporarily rejected, and the stream goes on.
 * 3. LOGGING_STOP: COMMAND_ACK in progress, then accepted, and no data after it.
 * 4. The chunks joined by sequence (data[:length]) are a log that the test reader opens: the
 *    header sequence of the file log written at the same time (but for the defaults of a
 *    parameter that changed between the two), then records, the preflight load table, and last
 *    the postflight counters, whole.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const mav = require('node-mavlink');
const { Firmware, check, fail, until, commandLong, GCS } = require('./mavlink_system_test.cjs');
const { Station, make, bootWithUsb } = require('./mavlink_services_system_test.cjs');

const voriDump = process.argv[3];
const LOGGING_DATA = 266;
const LOGGING_DATA_ACKED = 267;
const COMMAND_ACK = 77;
const PARAM_VALUE = 22;

// A chunk as the station received it.
function chunkOf(p) {
	const b = Buffer.concat([p.payload, Buffer.alloc(Math.max(0, 255 - p.payload.length))]);
	return { msgid: p.header.msgid, sequence: b.readUInt16LE(0), targetSystem: b[2], targetComponent: b[3], length: b[4],
		firstMessageOffset: b[5], data: b.subarray(6, 6 + b[4]) };
}

// Acknowledges every LOGGING_DATA_ACKED that arrives, as a ground station does.
function acknowledge(gcs) {
	let next = 0;
	const timer = setInterval(() => {
		const packets = gcs.peer.packets;
		for (; next < packets.length; next++) {
			if (packets[next].header.msgid === LOGGING_DATA_ACKED) {
				const c = chunkOf(packets[next]);
				gcs.send(make(mav.common.LoggingAck, { targetSystem: 1, targetComponent: 1, sequence: c.sequence }));
			}
		}
	}, 5);
	return () => clearInterval(timer);
}

// COMMAND_ACK results for a command, in order, from packet index `from`.
function acks(gcs, command, from) {
	return gcs.peer.packets.slice(from).filter((p) => p.header.msgid === COMMAND_ACK && p.payload.readUInt16LE(0) === command)
		.map((p) => Buffer.concat([p.payload, Buffer.alloc(10)]));
}

// The chunks joined by sequence into whole messages: [bytes of a log file, the bytes cut off the
// end]. A chunk sent again is taken once; where chunks were lost (the link's budget), reading
// goes on at the first message that begins after the gap.
function join(chunks) {
	const bySeq = new Map();
	for (const c of chunks) {
		if (!bySeq.has(c.sequence)) {
			bySeq.set(c.sequence, c);
		}
	}
	const sorted = [...bySeq.values()].sort((a, b) => a.sequence - b.sequence);
	const out = [];
	let pending = Buffer.alloc(0);
	let cut = 0;
	let expected = 0;
	let first = true;

	const flush = () => {
		let pos = first ? 16 : 0;
		if (first) {
			out.push(pending.subarray(0, 16));
		}
		while (pos + 3 <= pending.length && pos + 3 + pending.readUInt16LE(pos) <= pending.length) {
			pos += 3 + pending.readUInt16LE(pos);
		}
		out.push(pending.subarray(first ? 16 : 0, pos));
		cut = pending.length - pos;
		pending = Buffer.alloc(0);
		first = false;
	};

	let skipping = false;
	for (const c of sorted) {
		if (c.sequence !== expected) {
			flush();
			skipping = true;
		}
		expected = c.sequence + 1;
		if (skipping) {
			if (c.firstMessageOffset === 255) {
				continue;
			}
			pending = Buffer.from(c.data.subarray(c.firstMessageOffset));
			skipping = false;
			continue;
		}
		pending = Buffer.concat([pending, c.data]);
	}
	flush();
	return [Buffer.concat(out), cut];
}

// The test reader's view of a log file.
function dump(file) {
	const r = spawnSync(voriDump, [file]);
	check(r.status === 0, `the test reader opens ${path.basename(file)}`);
	const lines = r.stdout.toString().trim().split('\n');
	const header = [];
	let i = 2;
	for (; i < lines.length && !lines[i].startsWith('A '); i++) {
		header.push(lines[i]);
	}
	const rest = lines.slice(i);
	const count = (letter) => Number((rest.find((l) => l.startsWith(letter + ' ')) || `${letter} 0`).split(' ')[1]);
	return { trailing: Number(lines[1].split(' ')[1]), header, a: count('A'), d: count('D'), after: rest.filter((l) => l.startsWith('M ')) };
}

(async () => {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_logger_stream_'));
	const { fc, gcs } = await bootWithUsb(root);

	// The logger as the start-up script starts it with SDLOG_BACKEND 3, and a file log beside
	// the stream.
	await fc.run('param set SDLOG_BACKEND 3');
	await fc.run('logger start -b 64 -t');
	await fc.waitFor('logger started (mode=all)');
	let from = fc.output.length;
	const announcedFrom = gcs.peer.mark();
	await fc.run('logger on');
	const opened = await fc.waitFor('Opened full log file: ', 20000, from);
	const filePath = fc.output.slice(opened, fc.output.indexOf('\n', opened)).trim();

	const stopAcking = acknowledge(gcs);
	let mark = gcs.peer.mark();
	gcs.send(commandLong(2510));
	await until(() => acks(gcs, 2510, mark).length >= 1, 20000, 'the LOGGING_START acknowledgement');
	const startAck = acks(gcs, 2510, mark)[0];
	check(startAck[2] === 0 && startAck[8] === 255 && startAck[9] === 190, 'LOGGING_START accepted, answered to the station');
	await fc.waitFor('Start mavlink log');

	// The stream goes on until the preflight load table, written about 1 s after the start, is in it.
	const streamed = () => gcs.peer.packets.slice(mark).filter((p) => p.header.msgid === LOGGING_DATA
		|| p.header.msgid === LOGGING_DATA_ACKED);
	await until(() => streamed().some((p) => p.header.msgid === LOGGING_DATA)
		&& streamed().some((p) => p.payload.includes('perf_top_preflight')), 30000, 'LOGGING_DATA and the preflight load table');
	check((await fc.run('logger status')).includes('Mavlink Logging Running (Full log)'), '`logger status` shows the stream');

	// A second start while streaming: refused (the logger streams already), and the stream goes on.
	const again = gcs.peer.mark();
	gcs.send(commandLong(2510));
	await until(() => acks(gcs, 2510, again).length >= 1, 20000, 'the answer to a second LOGGING_START');
	const second = acks(gcs, 2510, again);
	check(second.length === 1 && second[0][2] === 1, `a second LOGGING_START: temporarily rejected (${second.map((a) => a[2])})`);
	const refused = gcs.peer.mark();
	await until(() => gcs.peer.packets.slice(refused).filter((p) => p.header.msgid === LOGGING_DATA).length >= 20, 20000,
		'the stream going on after the second start');
	check(!fc.output.includes('Ack timeout') && !fc.output.includes('vori stream update failed'), 'the stream never gave up');

	mark = gcs.peer.mark();
	gcs.send(commandLong(2511));
	await until(() => acks(gcs, 2511, mark).length >= 2, 20000, 'the LOGGING_STOP acknowledgements');
	const stopAcks = acks(gcs, 2511, mark);
	check(stopAcks[0][2] === 5 && stopAcks[1][2] === 0, `LOGGING_STOP: in progress, then accepted (${stopAcks.map((a) => a[2])})`);
	await fc.waitFor('Stop mavlink log');
	const accepted = gcs.peer.packets.findIndex((p, i) => i >= mark && p.header.msgid === COMMAND_ACK
		&& p.payload.readUInt16LE(0) === 2511 && p.payload[2] === 0);
	check(!(await fc.run('logger status')).includes('Mavlink Logging Running'), 'the stream has ended');
	const late = gcs.peer.packets.slice(accepted + 1).filter((p) => p.header.msgid === LOGGING_DATA
		|| p.header.msgid === LOGGING_DATA_ACKED);
	check(late.length === 0, `no data after the stop was accepted (${late.length} chunks)`);
	stopAcking();

	from = fc.output.length;
	await fc.run('logger stop');
	await fc.waitFor('closed logfile', 20000, from);

	// ---- the chunks ----
	const chunks = gcs.peer.packets.filter((p) => p.header.msgid === LOGGING_DATA || p.header.msgid === LOGGING_DATA_ACKED)
		.map(chunkOf);
	check(chunks.every((c) => c.targetSystem === 255 && c.targetComponent === 190 && c.length >= 1 && c.length <= 249),
		`${chunks.length} chunks addressed to the station, 1 to 249 bytes each`);
	const firstPlain = chunks.find((c) => c.msgid === LOGGING_DATA);
	const header = chunks.filter((c) => c.sequence < firstPlain.sequence);
	check(header.length > 10 && header.every((c) => c.msgid === LOGGING_DATA_ACKED) && header[0].sequence === 0
		&& header[0].firstMessageOffset === 0, `the header in ${header.length} acknowledged chunks from sequence 0, LOGGING_DATA after them`);

	const [bytes, cut] = join(chunks);
	check(cut === 0, `the stream ends on a whole message (${cut} bytes of a cut one)`);
	const streamFile = path.join(root, 'streamed.vori');
	fs.writeFileSync(streamFile, bytes);
	const stream = dump(streamFile);
	const file = dump(path.join(root, filePath));
	check(stream.header.length > 50 && stream.header[0] === 'B ', `the stream begins with a header (${stream.header.length} messages)`);
	// The two headers are written at different times, each with the parameters of its time, and
	// the stream's takes seconds (each chunk waits for its acknowledgement): a parameter that
	// changed since the file's header began (the barometers' offset when the GNSS altitude has
	// settled, on a slow host just then) has its defaults written where they differ from the value
	// of the moment, and may have changed between its P and its Q; one that a module began to use
	// meanwhile (a sensor's calibration when the sensor first reports) is only in the later
	// header. The firmware announces such a change to the station; the sequences agree in
	// everything else.
	const valueOf = (header) => new Map(header.filter((l) => l.startsWith('P ')).map((l) => l.split(' ').slice(1)));
	const fileValues = valueOf(file.header);
	const announced = gcs.peer.packets.slice(announcedFrom).filter((p) => p.header.msgid === PARAM_VALUE).map((p) => {
		const id = Buffer.concat([p.payload, Buffer.alloc(25)]).subarray(8, 24);
		return id.subarray(0, id.indexOf(0) < 0 ? 16 : id.indexOf(0)).toString('latin1');
	});
	const changed = [...new Set([...announced, ...[...valueOf(stream.header)]
		.filter(([name, value]) => fileValues.get(name) !== value).map(([name]) => name)])];
	const comparable = (header) => header.filter((l) => !(/^[PQ] /.test(l) && changed.includes(l.split(' ')[1])))
		.map((l) => (l.startsWith('P ') ? l.split(' ').slice(0, 2).join(' ') : l));
	const [streamSeq, fileSeq] = [comparable(stream.header), comparable(file.header)];
	const diff = streamSeq.findIndex((l, i) => l !== fileSeq[i]);
	check(diff < 0 && streamSeq.length === fileSeq.length, `the stream's header sequence is the file's${diff >= 0
		? `: ${streamSeq[diff]} / ${fileSeq[diff]}` : ''} (parameters changed between them: ${changed.join(', ') || 'none'})`);
	check(stream.a > 0 && stream.d > 0, `then records: ${stream.a} subscriptions, ${stream.d} records`);
	check(stream.after.some((l) => l.includes('perf_top_preflight')), 'the preflight load table after the header');
	check(stream.after.length > 0 && stream.after[stream.after.length - 1].includes('perf_counter_postflight'),
		`the postflight counters last (${stream.after})`);

	gcs.peer.close();
	check(await fc.exit() === 0, 'the firmware ends');
	fs.rmSync(root, { recursive: true, force: true });
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
