// Turns published encodings (the JSON form shipped in the npm package `tiktoken`) into the
// compact vocabulary blobs that the daemon embeds. Run by the build:
//   node tokenizer_vocab_gen.mjs <encodings dir> <output dir> <encoding name>...
// writes <output dir>/<name>.bin for each name, and <output dir>/bpe_vocab_stamp.h with a digest
// of every blob (rewritten only when a digest changes).
//
// Blob layout, little-endian:
//   "QBBPE001"                      8-byte magic
//   u32 split   1 = cl100k_base rules, 2 = o200k_base rules
//   u32 n       ordinary tokens; token i has rank i
//   u32 nbytes  total length of the ordinary tokens
//   u32 s       special tokens
//   u8[n]       length of each ordinary token, by rank
//   u8[nbytes]  the ordinary tokens' bytes, by rank
//   s times: u32 rank, u32 length, bytes   the special tokens
import { createHash } from "node:crypto";
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// The pre-tokenizer of the daemon implements exactly these two split rules by hand; any other
// pattern means the vocabulary changed and the pre-tokenizer must be reviewed.
const kSplits = {
  cl100k_base: {
    id: 1,
    pattern: "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?" +
             "[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
  },
  o200k_base: {
    id: 2,
    pattern: "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*" +
             "[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|" +
             "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+" +
             "[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\\p{N}{1,3}| ?" +
             "[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
  },
};

function fail(message) {
  console.error(`tokenizer_vocab_gen: ${message}`);
  process.exit(1);
}

function blobOf(name, input) {
  const split = kSplits[name];
  if (!split) fail(`unknown encoding ${name}`);

  let encoding;
  try {
    encoding = JSON.parse(readFileSync(input, "utf8"));
  } catch (e) {
    fail(`cannot read ${input}: ${e.message}`);
  }
  if (encoding.pat_str !== split.pattern) fail(`${name}: unexpected split pattern`);

  // bpe_ranks: space-separated words. A word that is not base64 is a marker followed by a rank;
  // the base64 tokens after it have ranks counting up from that rank.
  const words = String(encoding.bpe_ranks).split(/\s+/).filter((w) => w.length > 0);
  const isBase64 = (w) => w.length % 4 === 0 && /^[A-Za-z0-9+/]+={0,2}$/.test(w);
  const byRank = [];
  let rank = -1;
  for (let i = 0; i < words.length; i++) {
    const w = words[i];
    if (!isBase64(w)) {
      const next = words[++i];
      if (next === undefined || !/^[0-9]+$/.test(next)) fail(`${name}: malformed bpe_ranks near ${w}`);
      rank = Number(next);
      continue;
    }
    if (rank < 0) fail(`${name}: bpe_ranks does not start with a rank`);
    if (byRank[rank] !== undefined) fail(`${name}: rank ${rank} given twice`);
    byRank[rank++] = Buffer.from(w, "base64");
  }
  const n = byRank.length;
  const seen = new Set();
  let nbytes = 0;
  for (let r = 0; r < n; r++) {
    const t = byRank[r];
    if (t === undefined) fail(`${name}: rank ${r} missing`);
    if (t.length === 0 || t.length > 255) fail(`${name}: token ${r} has length ${t.length}`);
    const key = t.toString("latin1");
    if (seen.has(key)) fail(`${name}: token ${r} is a duplicate`);
    seen.add(key);
    nbytes += t.length;
  }
  for (let b = 0; b < 256; b++) {
    if (!seen.has(String.fromCharCode(b))) fail(`${name}: byte ${b} has no token`);
  }

  const specials = Object.entries(encoding.special_tokens ?? {});
  if (specials.length === 0) fail(`${name}: no special tokens`);
  const parts = [];
  const u32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v);
    return b;
  };
  parts.push(Buffer.from("QBBPE001", "latin1"), u32(split.id), u32(n), u32(nbytes),
             u32(specials.length));
  parts.push(Buffer.from(byRank.map((t) => t.length)));
  for (const t of byRank) parts.push(t);
  for (const [text, rank] of specials) {
    if (!Number.isInteger(rank) || rank < n) fail(`${name}: special token ${text} has rank ${rank}`);
    const t = Buffer.from(text, "utf8");
    parts.push(u32(rank), u32(t.length), t);
  }
  return Buffer.concat(parts);
}

function writeIfChanged(path, data) {
  if (existsSync(path) && readFileSync(path).equals(data)) return;
  const tmp = `${path}.tmp`;
  writeFileSync(tmp, data);
  renameSync(tmp, path);
}

const [encodingsDir, outDir, ...names] = process.argv.slice(2);
if (!encodingsDir || !outDir || names.length === 0) {
  fail("usage: tokenizer_vocab_gen.mjs <encodings dir> <output dir> <encoding name>...");
}
const digests = [];
for (const name of names) {
  const blob = blobOf(name, join(encodingsDir, `${name}.json`));
  writeIfChanged(join(outDir, `${name}.bin`), blob);
  digests.push(`${name}:${createHash("sha256").update(blob).digest("hex")}`);
}
writeIfChanged(join(outDir, "bpe_vocab_stamp.h"),
               Buffer.from(`// Generated by tokenizer_vocab_gen.mjs.\n#define QB_BPE_VOCAB_STAMP "${digests.join(" ")}"\n`));
