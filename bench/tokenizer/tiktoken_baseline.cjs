// Baseline for bench_tokenizer: counts a corpus file with the npm `tiktoken` package, single
// threaded, and prints one JSON object: for each encoding, MB/s and the token count.
//   node tiktoken_baseline.cjs <tests/peers dir> <corpus file> <rounds>
// With --worst, times the worst-case inputs of the given size instead (tiktoken's merge is
// quadratic in the length of a piece, so the size must stay small), one line per input:
// "<input> <o200k ms> <o200k tokens> <cl100k ms> <cl100k tokens>".
//   node tiktoken_baseline.cjs --worst <tests/peers dir> <bytes>
const fs = require("node:fs");
const path = require("node:path");
if (process.argv[2] === "--worst") {
  const [peersDir, bytesArg] = process.argv.slice(3);
  const { get_encoding: encoding } = require(path.resolve(peersDir, "node_modules", "tiktoken"));
  const n = Number(bytesArg);
  // Invalid bytes reach the tokenizer as U+FFFD each, as the daemon counts them.
  const inputs = { letter: "a".repeat(n), spaces: " ".repeat(n), newlines: "\n".repeat(n),
                   invalid: "\ufffd".repeat(n) };
  const encs = ["o200k_base", "cl100k_base"].map((name) => encoding(name));
  for (const [name, text] of Object.entries(inputs)) {
    let line = name;
    for (const enc of encs) {
      const s = process.hrtime.bigint();
      const tokens = enc.encode(text, "all").length;
      line += ` ${(Number(process.hrtime.bigint() - s) / 1e6).toFixed(2)} ${tokens}`;
    }
    console.log(line);
  }
  for (const enc of encs) enc.free();
  process.exit(0);
}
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
