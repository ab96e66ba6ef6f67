// The DDS bridge's record serialisers against an independent CDR implementation, both ways, for
// every record type: records the tool serialises are read field by field by the other
// implementation (after its 4-byte encapsulation header), and records the other implementation
// writes are read back by the tool. Both fill a record by the same value rule (cdr_peer_tool.cpp).
//
//   node cdr_roundtrip.cjs path/to/cdr_peer_tool
'use strict';

const { execFileSync } = require('child_process');
const { CdrReader, CdrWriter, EncapsulationKind } = require('@foxglove/cdr');

const tool = process.argv[2];
const run = (...args) => execFileSync(tool, args, { encoding: 'utf8' }).trim();

// Many commands in one run of the tool: [{ text, status }] in the commands' order.
function batch(commands) {
  const out = execFileSync(tool, ['batch'], { input: commands.join('\n') + '\n', encoding: 'utf8',
    maxBuffer: 1 << 28 });
  const answers = [];
  let text = [];
  for (const line of out.split('\n')) {
    const end = /^end (\d+)$/.exec(line);
    if (end) {
      answers.push({ text: text.join('\n').trim(), status: Number(end[1]) });
      text = [];
    } else {
      text.push(line);
    }
  }
  if (answers.length !== commands.length) {
    throw new Error(`the tool answered ${answers.length} of ${commands.length} commands`);
  }
  return answers;
}

const fieldCache = new Map();
const parseFields = (text) => text.split('\n').map((line) => {
  const [name, kind, count] = line.split(' ');
  return { name, kind, count: Number(count) };
});
function fields(type) {
  if (!fieldCache.has(type)) {
    fieldCache.set(type, parseFields(run('fields', type)));
  }
  return fieldCache.get(type);
}

const BASIC = new Set(['bool', 'char', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64',
  'float32', 'float64']);

// Element n of a basic type, as the tool gives it.
function valueOf(kind, n) {
  const k = BigInt(n);
  switch (kind) {
    case 'bool': return n % 2;
    case 'char': return 97 + (n % 26);
    case 'int8': return (n % 200) - 100;
    case 'uint8': return n % 250;
    case 'int16': return ((n * 37) % 60000) - 30000;
    case 'uint16': return (n * 37) % 65000;
    case 'int32': return n * 100003 - 50000000;
    case 'uint32': return Number((k * 2654435n) % 4000000000n);
    case 'int64': return -(k * 1000000000000n + 7n);
    case 'uint64': return k * 1000003n;
    case 'float32': return n + 0.25;
    case 'float64': return n * 1000.5 + 0.125;
    default: throw new Error(`unknown type ${kind}`);
  }
}

const readers = {
  bool: (r) => r.uint8(), char: (r) => r.uint8(), int8: (r) => r.int8(), uint8: (r) => r.uint8(),
  int16: (r) => r.int16(), uint16: (r) => r.uint16(), int32: (r) => r.int32(), uint32: (r) => r.uint32(),
  int64: (r) => r.int64(), uint64: (r) => r.uint64(), float32: (r) => r.float32(), float64: (r) => r.float64(),
};
const writers = {
  bool: (w, v) => w.uint8(v), char: (w, v) => w.uint8(v), int8: (w, v) => w.int8(v), uint8: (w, v) => w.uint8(v),
  int16: (w, v) => w.int16(v), uint16: (w, v) => w.uint16(v), int32: (w, v) => w.int32(v),
  uint32: (w, v) => w.uint32(v), int64: (w, v) => w.int64(v), uint64: (w, v) => w.uint64(v),
  float32: (w, v) => w.float32(v), float64: (w, v) => w.float64(v),
};

// Walks a type's scalar elements in definition order: visit(kind, n, path).
function walk(type, counter, visit, prefix = '') {
  for (const f of fields(type)) {
    for (let e = 0; e < Math.max(f.count, 1); e++) {
      const path = `${prefix}${f.name}[${e}]`;
      if (BASIC.has(f.kind)) {
        visit(f.kind, counter.n++, path);
      } else {
        walk(f.kind, counter, visit, `${path}.`);
      }
    }
  }
}

let failures = 0;
let checked = 0;
const types = run('types').split('\n');
const listed = batch(types.flatMap((type) => [`fields ${type}`, `encode ${type}`]));
const encoded = new Map();
types.forEach((type, i) => {
  if (listed[2 * i].status !== 0 || listed[2 * i + 1].status !== 0) {
    throw new Error(`the tool could not list or encode ${type}`);
  }
  fieldCache.set(type, parseFields(listed[2 * i].text));
  encoded.set(type, listed[2 * i + 1].text);
});
const decodeRequests = [];

for (const type of types) {
  // Ours -> theirs.
  const ours = Buffer.from(encoded.get(type), 'hex');
  const reader = new CdrReader(Buffer.concat([Buffer.from([0, 1, 0, 0]), ours]));
  let mismatch = null;
  walk(type, { n: 1 }, (kind, n, path) => {
    const got = readers[kind](reader);
    const want = valueOf(kind, n);
    if (mismatch === null && got !== want) {
      mismatch = `${path}: read ${got}, expected ${want}`;
    }
  });
  if (mismatch === null && reader.decodedBytes !== 4 + ours.length) {
    mismatch = `read ${reader.decodedBytes - 4} of ${ours.length} bytes`;
  }
  if (mismatch !== null) {
    console.log(`FAIL ${type} (ours -> theirs): ${mismatch}`);
    failures++;
  }

  // Theirs -> ours.
  const writer = new CdrWriter({ kind: EncapsulationKind.CDR_LE });
  walk(type, { n: 1 }, (kind, n) => writers[kind](writer, valueOf(kind, n)));
  const theirs = Buffer.from(writer.data.subarray(4));
  if (!theirs.equals(ours)) {
    console.log(`FAIL ${type}: the two encodings differ (${theirs.length} / ${ours.length} bytes)`);
    failures++;
  }
  decodeRequests.push(`decode ${type} ${theirs.toString('hex')}`);
  checked++;
}

// Theirs -> ours: read back by the tool.
batch(decodeRequests).forEach((answer, i) => {
  if (answer.text !== 'ok' || answer.status !== 0) {
    console.log(`FAIL ${types[i]} (theirs -> ours): ${answer.text} (exit ${answer.status})`);
    failures++;
  }
});

console.log(`${checked} record types checked both ways`);
console.log(`${2 * checked - failures} passed, ${failures} failed`);
process.exit(failures === 0 && checked > 0 ? 0 : 1);
