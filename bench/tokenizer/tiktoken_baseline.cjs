// Baseline for bench_tokenizer: counts a corpus file with the npm `tiktoken` package, single
// threaded, and prints one JSON object: for each encoding, MB/s and the token count.
//   node tiktoken_baseline.cjs <tests/peers dir> <corpus file> <rounds>
const fs = require("node:fs");
const path = require("node:path");
const [peers, file, roundsArg] = process.argv.slice(2);
const { get_encoding } = require(path.resolve(peers, "node_modules", "tiktoken"));
const bytes = fs.readFileSync(file);
const text = new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes);
const rounds = Number(roundsArg ?? 5);
const result = {};
for (const name of ["o200k_base", "cl100k_base"]) {
  const t0 = process.hrtime.bigint();
  const enc = get_encoding(name);
  const buildMs = Number(process.hrtime.bigint() - t0) / 1e6;
  let best = Infinity, tokens = 0;
  for (let r = 0; r < rounds; r++) {
    const s = process.hrtime.bigint();
    tokens = enc.encode(text, "all").length;
    best = Math.min(best, Number(process.hrtime.bigint() - s) / 1e9);
  }
  enc.free();
  result[name] = { mbps: bytes.length / 1e6 / best, tokens, build_ms: buildMs };
}
console.log(JSON.stringify(result));
