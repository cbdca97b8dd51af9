// ONNX Runtime (CPU) as a benchmark peer of our inference engine. bench_inference starts
// this script and talks to it over standard input and output, one command a line:
//
//   load ID THREADS MODEL INPUT D1,D2,...  -> "ok" or "error TEXT"
//       a session over the ONNX file MODEL with THREADS intra-op threads, fed with the
//       raw little-endian float32 values of the file INPUT in shape D1,D2,...
//   run ID COUNT                           -> COUNT run times in milliseconds
//   quit
//
// Run with `--profile MODEL INPUT D1,D2,... THREADS RUNS`, it prints instead the time per
// node (ONNX Runtime's session profiling), summed over RUNS runs after one untimed run.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const ort = require('onnxruntime-node');

function options(threads, extra = {}) {
  return {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    ...extra,
  };
}

function feedsOf(session, inputFile, dims) {
  const bytes = fs.readFileSync(inputFile);
  const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
  return { [session.inputNames[0]]: new ort.Tensor('float32', values, dims) };
}

async function timeRuns(entry, count) {
  const times = [];
  for (let i = 0; i < count; ++i) {
    const t0 = process.hrtime.bigint();
    await entry.session.run(entry.feeds);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return times;
}

async function serve() {
  const sessions = new Map();
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const words = line.trim().split(/\s+/);
    try {
      if (words[0] === 'load') {
        const [, id, threads, model, input, dims] = words;
        const session = await ort.InferenceSession.create(model, options(Number(threads)));
        sessions.set(id, { session, feeds: feedsOf(session, input, dims.split(',').map(Number)) });
        console.log('ok');
      } else if (words[0] === 'run') {
        const entry = sessions.get(words[1]);
        if (!entry) throw new Error(`no session ${words[1]}`);
        console.log((await timeRuns(entry, Number(words[2]))).map((t) => t.toFixed(4)).join(' '));
      } else if (words[0] === 'quit') {
        break;
      } else {
        throw new Error(`unknown command ${words[0]}`);
      }
    } catch (e) {
      console.log(`error ${String(e.message || e).replace(/\s+/g, ' ')}`);
    }
  }
  process.exit(0);
}

async function profile([model, input, dims, threads, runs]) {
  const prefix = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ort-')), 'profile');
  const session = await ort.InferenceSession.create(
    model, options(Number(threads), { enableProfiling: true, profileFilePrefix: prefix }));
  const entry = { session, feeds: feedsOf(session, input, dims.split(',').map(Number)) };
  await timeRuns(entry, 1);
  const times = await timeRuns(entry, Number(runs));
  session.endProfiling();
  const dir = path.dirname(prefix);
  const file = fs.readdirSync(dir).map((f) => path.join(dir, f))[0];
  const events = JSON.parse(fs.readFileSync(file, 'utf8'));
  fs.rmSync(dir, { recursive: true });
  const byOp = new Map();
  for (const e of events) {
    if (e.cat !== 'Node' || !e.name.endsWith('_kernel_time')) continue;
    const key = e.args.op_name;
    const v = byOp.get(key) || { us: 0, calls: 0 };
    v.us += e.dur;
    v.calls += 1;
    byOp.set(key, v);
  }
  const total = [...byOp.values()].reduce((a, v) => a + v.us, 0);
  const sorted = times.slice().sort((a, b) => a - b);
  console.log(`median run ${sorted[sorted.length >> 1].toFixed(3)} ms; per run, by operator:`);
  for (const [op, v] of [...byOp.entries()].sort((a, b) => b[1].us - a[1].us)) {
    const per = v.us / (Number(runs) + 1) / 1000;
    console.log(`${op.padEnd(28)} ${per.toFixed(3).padStart(8)} ms ${(100 * v.us / total).toFixed(1).padStart(5)} %`);
  }
}

if (process.argv[2] === '--profile') profile(process.argv.slice(3));
else serve();
