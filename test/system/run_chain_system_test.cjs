'use strict';
/*
 * `make run` (Tools/run.sh: the supervisor with the boot loader and the application, the uploader
 * beside them) with a ground station (255/190, node-mavlink) on the USB port from the moment the
 * application's link is up:
 *
 *   node run_chain_system_test.cjs <firmware> <boot loader> <image> <run.sh> <python>
 *
 * A first run on a fresh root folder uploads the image. Then, five times, the uploader misses the
 * boot loader's window on purpose (it starts only once the application runs, as a slow start
 * would have it): it ends at once without touching the port, and a whole-log download right after
 * the vehicle's first heartbeat brings every LOG_DATA, in order, byte for byte.
 * Exits non-zero on the first failed check, printing the output of the run.
 */

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const mav = require('node-mavlink');
const { Peer, check, fail, until } = require('./mavlink_system_test.cjs');
const { make } = require('./mavlink_services_system_test.cjs');
const { pattern, payloadOf } = require('./mavlink_link_services_system_test.cjs');

const [firmware, loader, image, runScript, python] = process.argv.slice(2);
const GCS = new mav.MavLinkProtocolV2(255, 190);
const LOG_SIZE = 1000000;

let current = null; // the run whose output a failure shows

process.on('exit', (code) => {
	if (code !== 0 && current) {
		console.error('--- output of the run ---\n' + current.output);
	}
});

class Run {
	// uploaderLate: the uploader starts only once the application runs (its TELEM 1 port is there,
	// which the boot loader has not).
	constructor(root, uploaderLate) {
		this.output = '';
		this.exitCode = null;
		let interpreter = python;
		if (uploaderLate) {
			interpreter = path.join(root, '..', 'late_python.sh');
			fs.writeFileSync(interpreter, '#!/bin/sh\n'
				+ `until [ -e '${root}/dev/ttyS1' ]; do sleep 0.05; done\n`
				+ `exec '${python}' "$@"\n`, { mode: 0o755 });
		}
		this.proc = spawn('bash', [runScript, loader, firmware, image, root, '--speed', '1'],
			{ stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, PYTHON: interpreter } });
		const take = (chunk) => { this.output += chunk.toString('latin1'); };
		this.proc.stdout.on('data', take);
		this.proc.stderr.on('data', take);
		this.proc.on('exit', (code) => { this.exitCode = code; });
		current = this;
	}

	async waitFor(text, timeoutMs, from = 0) {
		await until(() => this.output.indexOf(text, from) >= 0, timeoutMs, JSON.stringify(text));
		return this.output.indexOf(text, from) + text.length;
	}

	async end() {
		this.proc.stdin.end();
		await until(() => this.exitCode !== null, 30000, 'the run to end');
		return this.exitCode;
	}
}

async function download(root, run, n) {
	const port = path.join(root, 'dev/ttyACM0');
	const started = await run.waitFor('[supervisor] boot loader: starting the application', 60000);
	await run.waitFor('INFO  [mavlink] mode: Onboard, data rate: 100000 B/s on /dev/ttyACM0', 60000, started);
	const peer = new Peer(port);
	peer.sendMessage(new mav.minimal.Heartbeat(), GCS);
	await peer.waitFor((q) => q.header.msgid === 0 && q.header.sysid === 1, 20000, 'the vehicle\'s first heartbeat');

	let from = peer.mark();
	peer.sendMessage(make(mav.common.LogRequestList, { targetSystem: 1, targetComponent: 1, start: 0, end: 0xffff }), GCS);
	const entry = peer.decode(await peer.waitFor((q) => q.header.msgid === 118, 10000, 'LOG_ENTRY', from));
	check(entry.size === LOG_SIZE, `run ${n}: the log listed`);
	from = peer.mark();
	peer.sendMessage(make(mav.common.LogRequestData, { targetSystem: 1, targetComponent: 1, id: entry.id, ofs: 0, count: 0xffffffff }), GCS);
	const bytes = pattern(LOG_SIZE);
	let next = 0;
	let index = from;
	let wrong = null;
	await until(() => {
		for (; index < peer.packets.length && wrong === null; index++) {
			const q = peer.packets[index];
			if (q.header.msgid !== 120) {
				continue;
			}
			const d = payloadOf(q, 97);
			const ofs = d.readUInt32LE(0);
			const count = d[6];
			if (ofs !== next || !d.subarray(7, 7 + count).equals(bytes.subarray(ofs, ofs + count))) {
				wrong = `LOG_DATA at ${ofs} where ${next} was next`;
			}
			next = ofs + count;
			peer.packets[index] = { header: q.header };
		}
		return wrong !== null || next >= LOG_SIZE;
	}, 120000, `the whole log (${next} of ${LOG_SIZE} bytes)`);
	check(wrong === null, `run ${n}: every LOG_DATA of the log came, in order` + (wrong ? `: ${wrong}` : ''));
	peer.close();
}

(async () => {
	const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr_run_chain_'));
	const root = path.join(parent, 'root');

	// A fresh root folder: the uploader in time, the image uploaded and started.
	let run = new Run(root, false);
	await run.waitFor('upload: rebooting into the application', 120000);
	await run.waitFor('nsh> ', 60000);
	check(await run.end() === 0, 'the first run uploads the image and ends');
	const log = path.join(root, 'fs/microsd/log/2026-12-16/09_00_00.vori');
	fs.mkdirSync(path.dirname(log), { recursive: true });
	fs.writeFileSync(log, pattern(LOG_SIZE));

	for (let n = 1; n <= 5; n++) {
		run = new Run(root, true);
		await download(root, run, n);
		await run.waitFor('upload: the application runs', 10000);
		check(!run.output.includes('upload: erasing') && !run.output.includes('upload: board'),
			`run ${n}: the late uploader ended without talking to the application's port`);
		check(await run.end() === 0, `run ${n} ends`);
		check(!fs.existsSync(`${root}.program`), `run ${n}: the supervisor's record is gone`);
	}

	fs.rmSync(parent, { recursive: true, force: true });
	console.log('all passed');
	process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
