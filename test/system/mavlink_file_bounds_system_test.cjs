'use strict';
/*
 * The booted firmware's file services keep to the card and never stop a link, driven by a ground
 * station (255/190, node-mavlink) on the USB port as a user's or an attacker's would:
 *
 *   node mavlink_file_bounds_system_test.cjs <firmware> <vori_dump> [<scenario>...]
 *
 * (scenarios: devices, links, erase, rotation, flood; all when none is named)
 * 1. Devices: the file transfer's CRC, read, burst, write and listing of /dev/ttyACM0, /dev/ttyS1,
 *    /dev/ttyS2 and /dev/can0 are answered with an error at once, and a parameter read is answered
 *    after each; a CRC of a large file goes on in steps and parameter reads are answered while it
 *    does (before its answer); a write or truncation beyond the card's free space or its largest
 *    file is refused and grows nothing.
 * 2. Links planted in the card (to /etc, to a file and to a folder outside the root, in
 *    fs/microsd and fs/microsd/log): no file transfer, log download or LOG_ERASE reads, lists,
 *    changes or deletes anything outside the root (checked on the host's files).
 * 3. LOG_ERASE while logging keeps the log being written, which downloads whole afterwards.
 * 4. A log reaching the card's largest file (lowered with hostsim) goes on in a new file; each is
 *    a whole log and LOG_ENTRY gives their exact sizes.
 * 5. The link's loss figure stays within 0..100 % under a flood of random bytes and frames.
 * Exits non-zero on the first failed check, printing the firmware's output.
 */

const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Firmware, check, fail, until, sleep, gcsHeartbeat } = require('./mavlink_system_test.cjs');
const { Station, crc32part, make } = require('./mavlink_services_system_test.cjs');
const { Ftp, OP, ACK, NAK, ERR, pattern, payloadOf } = require('./mavlink_link_services_system_test.cjs');

const GCS = new mav.MavLinkProtocolV2(255, 190);
const voriDump = process.argv[3];
const EFBIG = 27;
const ENOSPC = 28;

async function boot(root) {
	const fc = new Firmware(root, ['--speed', '1']);
	await fc.waitFor('nsh> ');
	await fc.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0');
	const gcs = new Station(path.join(root, 'dev/ttyACM0'), GCS);
	gcs.send(gcsHeartbeat());
	await gcs.peer.waitFor((q) => q.header.msgid === 30, 10000, 'ATTITUDE');
	return { fc, gcs };
}

// The firmware's time (ms) of the newest ATTITUDE before packet index `at` (the link's task
// streams it many times a second, whatever its receive thread does).
function firmwareMsBefore(peer, at) {
	for (let i = at - 1; i >= 0; i--) {
		if (peer.packets[i].header.msgid === 30) {
			return payloadOf(peer.packets[i], 28).readUInt32LE(0);
		}
	}
	return NaN;
}

// A parameter read, answered. How long it took is shown on the firmware's clock (from the newest
// ATTITUDE when it was sent to the one before the answer) and the host's, not judged: the paced
// clock makes up for time a loaded host held it back, so either may run ahead of the other. What
// is judged is that the link answers while file work goes on (the work is cut into steps).
async function paramAnswer(gcs, what) {
	await gcs.peer.waitFor((q) => q.header.msgid === 30, 5000, 'ATTITUDE', gcs.peer.mark());
	const from = gcs.peer.mark();
	const sentAt = firmwareMsBefore(gcs.peer, from);
	const hostAt = Date.now();
	gcs.send(make(mav.common.ParamRequestRead, { targetSystem: 1, targetComponent: 1, paramId: 'MAV_SYS_ID', paramIndex: -1 }));
	const p = await gcs.peer.waitFor((q) => q.header.msgid === 22, 20000, `PARAM_VALUE (${what})`, from);
	console.log(`info: ${what}: a parameter read is answered (${firmwareMsBefore(gcs.peer, gcs.peer.packets.indexOf(p)) - sentAt} ms `
		+ `of the firmware's time, ${Date.now() - hostAt} ms of the host's)`);
	return p;
}

async function deviceScenario(fc, gcs, root) {
	const ftp = new Ftp(gcs);
	for (const dev of ['/dev/ttyACM0', '/dev/ttyS1', '/dev/ttyS2', '/dev/can0']) {
		for (const [opcode, name] of [[OP.crc, 'CRC'], [OP.openRO, 'open for reading'], [OP.list, 'list'],
			[OP.openWO, 'open for writing'], [OP.create, 'create']]) {
			const r = await ftp.request(opcode, ftp.path(dev));
			check(r.opcode === NAK && !(opcode === OP.list && r.error === 0), `${name} of ${dev}: NAK ${r.error}`);
		}
		// No session: nothing reads, bursts or writes.
		for (const opcode of [OP.read, OP.burst, OP.write]) {
			const r = await ftp.request(opcode, { size: 239 });
			check(r.error === 4, `${dev}: without a session opcode ${opcode} is NAK 4`);
		}
		await paramAnswer(gcs, `after the requests on ${dev}`);
	}

	// A CRC of 16 MiB goes on in steps: the link answers meanwhile, the CRC comes later.
	const big = crypto.randomBytes(16 * 1024 * 1024);
	fs.writeFileSync(path.join(root, 'fs/microsd/big.bin'), big);
	const from = gcs.peer.mark();
	const seq = ftp.seq;
	ftp.seq = (ftp.seq + 2) & 0xffff;
	const payload = Buffer.alloc(251);
	payload.writeUInt16LE(seq, 0);
	payload[3] = OP.crc;
	payload[4] = '/fs/microsd/big.bin'.length;
	Buffer.from('/fs/microsd/big.bin').copy(payload, 12);
	gcs.send(make(mav.common.FileTransferProtocol, { targetNetwork: 0, targetSystem: 1, targetComponent: 1, payload: [...payload] }));
	let value = null;
	for (let i = 0; i < 3; i++) {
		value = await paramAnswer(gcs, `during a CRC of 16 MiB (${i + 1})`);
	}
	const crcReply = await gcs.peer.waitFor((q) => q.header.msgid === 110 && payloadOf(q, 254).readUInt16LE(3) === ((seq + 1) & 0xffff),
		180000, 'the CRC of 16 MiB', from);
	check(gcs.peer.packets.indexOf(value) < gcs.peer.packets.indexOf(crcReply), 'the parameters came while the CRC went on');
	check(Ftp.parse(crcReply).u32 === crc32part(big, 0), 'the CRC of 16 MiB is right');
	fs.unlinkSync(path.join(root, 'fs/microsd/big.bin'));

	// Beyond the largest file or the free room of the card: refused, nothing grown.
	await fc.run('hostsim set sdcard 1000 1');
	const grown = path.join(root, 'fs/microsd/grown.bin');
	let r = await ftp.request(OP.create, ftp.path('/fs/microsd/grown.bin'));
	check(r.opcode === ACK, 'a file to grow');
	for (const [offset, size, errno] of [[0xFFFFFFF0, 239, EFBIG], [0xFFFFFF00, 239, ENOSPC], [2 * 1024 * 1024, 4, ENOSPC]]) {
		r = await ftp.request(OP.write, { data: Buffer.alloc(size, 1), offset });
		check(r.error === ERR.failErrno && r.data[1] === errno, `a write of ${size} at 0x${offset.toString(16)}: errno ${r.data[1]}`);
	}
	await ftp.request(OP.terminate);
	r = await ftp.request(OP.truncate, { ...ftp.path('/fs/microsd/grown.bin'), offset: 0xFFFFFFFF });
	check(r.error === ERR.failErrno && r.data[1] === ENOSPC, `truncation to 4 GiB - 1: errno ${r.data[1]}`);
	check(fs.statSync(grown).size === 0, 'the file did not grow');
	await fc.run('hostsim set sdcard 16384 auto');
	await paramAnswer(gcs, 'after the refused growth');
}

// A snapshot of a host folder tree: every name with its kind, size, time and content digest.
function snapshot(dir) {
	const out = {};
	const walk = (d) => {
		for (const name of fs.readdirSync(d).sort()) {
			const p = path.join(d, name);
			const st = fs.lstatSync(p);
			out[p] = `${st.mode} ${st.size} ${st.mtimeMs}` + (st.isFile() ? ' ' + crypto.createHash('sha1').update(fs.readFileSync(p)).digest('hex') : '');
			if (st.isDirectory()) {
				walk(p);
			}
		}
	};
	walk(dir);
	return JSON.stringify(out);
}

async function linkScenario(fc, gcs, root) {
	const ftp = new Ftp(gcs);
	const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_outside_'));
	fs.mkdirSync(path.join(outside, 'folder/2026-01-01'), { recursive: true });
	fs.writeFileSync(path.join(outside, 'folder/2026-01-01/00_00_00.vori'), 'a log outside the root');
	fs.writeFileSync(path.join(outside, 'folder/data.txt'), 'data outside the root');
	fs.writeFileSync(path.join(outside, 'secret.txt'), 'a secret outside the root');
	const sd = path.join(root, 'fs/microsd');
	const logRoot = path.join(sd, 'log');
	fs.mkdirSync(path.join(logRoot, '2026-12-01'), { recursive: true });
	fs.writeFileSync(path.join(logRoot, '2026-12-01/10_00_00.vori'), pattern(500));
	for (const dir of [sd, logRoot]) {
		fs.symlinkSync('/etc', path.join(dir, 'etc_link'));
		fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(dir, 'file_link'));
		fs.symlinkSync(path.join(outside, 'folder'), path.join(dir, 'folder_link'));
	}
	fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(logRoot, '2026-12-01/11_00_00.vori'));
	const before = snapshot(outside);
	const etcBefore = fs.readFileSync('/etc/passwd', 'latin1');

	const refused = (r) => r.opcode === NAK;
	for (const [opcode, args, what] of [
		[OP.list, ftp.path('/fs/microsd/etc_link'), 'list a link to /etc'],
		[OP.list, ftp.path('/fs/microsd/folder_link'), 'list a linked folder'],
		[OP.list, ftp.path('/fs/microsd/log/folder_link/2026-01-01'), 'list below a linked folder'],
		[OP.openRO, ftp.path('/fs/microsd/etc_link/passwd'), 'read /etc/passwd through a link'],
		[OP.openRO, ftp.path('/fs/microsd/file_link'), 'read a linked file'],
		[OP.crc, ftp.path('/fs/microsd/file_link'), 'CRC of a linked file'],
		[OP.crc, ftp.path('/fs/microsd/log/folder_link/data.txt'), 'CRC below a linked folder'],
		[OP.openWO, ftp.path('/fs/microsd/file_link'), 'open a linked file for writing'],
		[OP.create, ftp.path('/fs/microsd/file_link'), 'create over a linked file'],
		[OP.create, ftp.path('/fs/microsd/folder_link/new.txt'), 'create in a linked folder'],
		[OP.truncate, { ...ftp.path('/fs/microsd/file_link'), offset: 3 }, 'truncate a linked file'],
		[OP.remove, ftp.path('/fs/microsd/folder_link/data.txt'), 'remove in a linked folder'],
		[OP.mkdir, ftp.path('/fs/microsd/folder_link/made'), 'mkdir in a linked folder'],
		[OP.rmdir, ftp.path('/fs/microsd/folder_link/2026-01-01'), 'rmdir in a linked folder'],
		[OP.rename, { data: Buffer.from('/fs/microsd/folder_link/data.txt\0/fs/microsd/taken.txt\0', 'latin1') }, 'rename out of a linked folder'],
		[OP.rename, { data: Buffer.from('/fs/microsd/log/2026-12-01/10_00_00.vori\0/fs/microsd/folder_link/moved.vori\0', 'latin1') },
			'rename into a linked folder'],
	]) {
		const r = await ftp.request(opcode, args);
		check(refused(r), `${what}: NAK ${r.error}`);
		if (r.opcode === ACK) {
			await ftp.request(OP.reset);
		}
	}
	// Listing the card shows the links as names only, never what they lead to.
	const r = await ftp.request(OP.list, ftp.path('/fs/microsd'));
	check(r.opcode === ACK && !r.data.toString('latin1').includes('passwd'), 'the card lists, no host file in it');

	// Log download lists the real log only, and LOG_ERASE deletes below the log folder only.
	let from = gcs.peer.mark();
	gcs.send(make(mav.common.LogRequestList, { targetSystem: 1, targetComponent: 1, start: 0, end: 0xffff }));
	await until(() => gcs.peer.packets.slice(from).some((q) => q.header.msgid === 118), 5000, 'LOG_ENTRY');
	await sleep(500);
	const entries = gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 118).map((q) => gcs.peer.decode(q));
	check(entries.length === 1 && entries[0].numLogs === 1 && entries[0].size === 500, `one log listed (${entries.length})`);
	from = gcs.peer.mark();
	gcs.send(make(mav.common.LogRequestData, { targetSystem: 1, targetComponent: 1, id: 0, ofs: 0, count: 0xffffffff }));
	await until(() => gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 120).length >= 6, 5000, 'the log');
	const got = Buffer.concat(gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 120)
		.map((q) => { const d = payloadOf(q, 97); return d.subarray(7, 7 + d[6]); }));
	check(got.equals(pattern(500)), 'the listed log is the card\'s own');
	gcs.send(make(mav.common.LogErase, { targetSystem: 1, targetComponent: 1 }));
	await until(() => fs.readdirSync(logRoot).length === 0, 5000, 'the log folder to empty');
	check(fs.existsSync(path.join(sd, 'folder_link')), 'LOG_ERASE emptied the log folder, links included (not what they name)');

	check(snapshot(outside) === before, 'nothing outside the root was changed or deleted');
	check(fs.readFileSync('/etc/passwd', 'latin1') === etcBefore, '/etc/passwd untouched');
	check(!fc.output.includes(etcBefore.slice(0, 20)), 'no host file in the firmware\'s output');
	for (const link of ['etc_link', 'file_link', 'folder_link']) {
		fs.unlinkSync(path.join(sd, link));
	}
	fs.rmSync(outside, { recursive: true, force: true });
}

// The LOG_ENTRY list (id -> size) and a whole log's bytes.
async function listLogs(gcs) {
	const from = gcs.peer.mark();
	gcs.send(make(mav.common.LogRequestList, { targetSystem: 1, targetComponent: 1, start: 0, end: 0xffff }));
	await until(() => gcs.peer.packets.slice(from).some((q) => q.header.msgid === 118), 5000, 'LOG_ENTRY');
	await sleep(500);
	return gcs.peer.packets.slice(from).filter((q) => q.header.msgid === 118).map((q) => gcs.peer.decode(q));
}

async function downloadLog(gcs, id, size) {
	const from = gcs.peer.mark();
	gcs.send(make(mav.common.LogRequestData, { targetSystem: 1, targetComponent: 1, id, ofs: 0, count: 0xffffffff }));
	const parts = [];
	let next = 0;
	let index = from;
	await until(() => {
		for (; index < gcs.peer.packets.length; index++) {
			const q = gcs.peer.packets[index];
			if (q.header.msgid === 120) {
				const d = payloadOf(q, 97);
				if (d.readUInt32LE(0) === next) {
					parts.push(Buffer.from(d.subarray(7, 7 + d[6])));
					next += d[6];
				}
			}
		}
		return next >= size;
	}, 120000, `log ${id} (${next} of ${size} bytes)`);
	return Buffer.concat(parts);
}

// The names in a folder, sorted; none when the folder is not there (any more): the firmware's
// LOG_ERASE or logger may remove a session folder between the listing of the log folder and the
// listing of that session folder.
function namesIn(dir) {
	try {
		return fs.readdirSync(dir).sort();
	} catch (e) {
		if (e.code === 'ENOENT') {
			return [];
		}
		throw e;
	}
}

// The full log files on the card, oldest first.
function logFiles(root) {
	const dir = path.join(root, 'fs/microsd/log');
	const out = [];
	for (const sess of namesIn(dir)) {
		for (const f of namesIn(path.join(dir, sess))) {
			out.push(path.join(dir, sess, f));
		}
	}
	return out;
}

function wholeLog(file) {
	const out = spawnSync(voriDump, [file], { encoding: 'latin1', maxBuffer: 256 * 1024 * 1024 });
	return out.status === 0 && out.stdout.includes('header_ok 1\n') && out.stdout.includes('trailing 0\n')
		&& out.stdout.includes('M perf_counter_postflight');
}

async function eraseWhileLoggingScenario(fc, gcs, root) {
	const old = path.join(root, 'fs/microsd/log/2026-11-30/09_00_00.vori');
	fs.mkdirSync(path.dirname(old), { recursive: true });
	fs.writeFileSync(old, pattern(2000));
	await fc.run('logger start -m file');
	const from = fc.output.length;
	await fc.run('logger on');
	await fc.waitFor('Opened full log file: ', 20000, from);
	const running = fc.output.slice(fc.output.indexOf('Opened full log file: ', from)).split('\n')[0].split(': ')[1].trim();
	await sleep(3000);
	gcs.send(make(mav.common.LogErase, { targetSystem: 1, targetComponent: 1 }));
	await until(() => !fs.existsSync(old), 5000, 'LOG_ERASE to delete the other logs');
	check(fs.existsSync(path.join(root, running)), `LOG_ERASE while logging keeps the log being written (${running})`);
	await fc.waitFor('LOG_ERASE: kept the log being written', 5000, from);
	await sleep(2000);
	const stopFrom = fc.output.length;
	await fc.run('logger off');
	await fc.waitFor('closed logfile, bytes written: ', 20000, stopFrom);
	const size = fs.statSync(path.join(root, running)).size;
	const entries = await listLogs(gcs);
	check(entries.length === 1 && entries[0].size === size, `the kept log is listed with its ${size} bytes`);
	const bytes = await downloadLog(gcs, entries[0].id, size);
	check(bytes.equals(fs.readFileSync(path.join(root, running))) && wholeLog(path.join(root, running)),
		'it downloads whole and reads as a whole log');
	await fc.run('logger stop');
}

async function rotationScenario(fc, gcs, root) {
	gcs.send(make(mav.common.LogErase, { targetSystem: 1, targetComponent: 1 }));
	// The erase leaves the log folder empty: its session folders go too, while this waits.
	await until(() => namesIn(path.join(root, 'fs/microsd/log')).length === 0, 5000, 'an empty log folder');
	const limit = 2 * 1024 * 1024;
	await fc.run(`hostsim set sdcard 16384 auto ${limit}`);
	// Every topic twenty times as often as the profile has it: the limit is reached in seconds.
	await fc.run('logger start -m file -b 64 -c 20');
	const from = fc.output.length;
	await fc.run('logger on');
	await fc.waitFor('starting a new one', 240000, from);
	await until(() => logFiles(root).length >= 2, 20000, 'a second log file');
	const stopFrom = fc.output.length;
	await fc.run('logger off');
	await fc.waitFor('closed logfile, bytes written: ', 20000, stopFrom);
	await fc.run('logger stop');
	await fc.run('hostsim set sdcard 16384 auto');
	const files = logFiles(root);
	const sizes = files.map((f) => fs.statSync(f).size);
	check(files.length >= 2 && sizes.every((s) => s <= limit), `${files.length} log files, each within ${limit} bytes: ${sizes}`);
	check(files.every(wholeLog), 'each reads as a whole log');
	// The list follows the folder's order, not the names'.
	const listed = (await listLogs(gcs)).map((e) => e.size).sort((a, b) => a - b);
	const onCard = [...sizes].sort((a, b) => a - b);
	check(listed.length === onCard.length && listed.every((s, i) => s === onCard[i]), `LOG_ENTRY sizes are exact: ${listed}`);
}

async function floodScenario(fc, gcs) {
	// Random bytes with frames among them, from several components at random sequence numbers:
	// most frames look like a long run of lost messages before them.
	let seed = 12345;
	const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff);
	for (let round = 0; round < 200; round++) {
		const garbage = Buffer.alloc(2000);
		for (let i = 0; i < garbage.length; i++) {
			garbage[i] = random() & 0xff;
		}
		gcs.peer.send(garbage);
		const protocol = new mav.MavLinkProtocolV2(100 + (random() % 5), 1);
		gcs.peer.send(protocol.serialize(gcsHeartbeat(), random() % 256));
	}
	await paramAnswer(gcs, 'after the flood');
	const out = await fc.run('mavlink status');
	const losses = [...out.matchAll(/rx loss: ([-0-9.]+)%/g)].map((m) => Number(m[1]));
	check(losses.length > 0 && losses.every((l) => l >= 0 && l <= 100) && losses.some((l) => l > 50),
		`rx loss within 0..100 %: ${losses}`);
}

const SCENARIOS = { devices: deviceScenario, links: linkScenario, erase: eraseWhileLoggingScenario,
	rotation: rotationScenario, flood: floodScenario };

if (require.main === module) {
	(async () => {
		const chosen = process.argv.slice(4);
		const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_file_bounds_'));
		const { fc, gcs } = await boot(root);
		for (const [name, scenario] of Object.entries(SCENARIOS)) {
			if (chosen.length === 0 || chosen.includes(name)) {
				await scenario(fc, gcs, root);
			}
		}
		gcs.peer.close();
		check(await fc.exit() === 0, 'the firmware ends');
		fs.rmSync(root, { recursive: true, force: true });
		console.log('all passed');
		process.exit(0);
	})().catch((e) => fail(e.stack || String(e)));
}
