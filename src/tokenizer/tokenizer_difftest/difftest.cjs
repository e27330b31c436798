// Differential test of the daemon's token counting against the reference tokenizer (the npm
// package `tiktoken` in tests/peers). Generates a varied corpus, counts every text with both
// encodings on both sides and fails on the first differences, printing them.
//
//   node difftest.cjs <count tool> <tests/peers dir> [seed]
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const [tool, peers, seedArg] = process.argv.slice(2);
if (!tool || !peers) {
  console.error("usage: node difftest.cjs <count tool> <tests/peers dir> [seed]");
  process.exit(2);
}
const { get_encoding } = require(path.resolve(peers, "node_modules", "tiktoken"));

// Deterministic pseudo-random numbers (mulberry32), so a failure can be replayed by its seed.
const seed = seedArg !== undefined ? Number(seedArg) >>> 0 : 0x9e3779b9;
let state = seed;
function rand() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));  // inclusive
const pick = (a) => a[Math.floor(rand() * a.length)];
const repeat = (n, f) => Array.from({ length: n }, f).join("");

// ---- Generators: each returns a JS string (or a Buffer for byte-level cases). ----
const words = ("the of and to in is you that it he was for on are as with his they at be this " +
  "have from or one had by word but not what all were we when your can said there use an each " +
  "which she do how their if will up other about out many then them these so some her would make " +
  "like him into time has look two more write go see number no way could people my than first " +
  "water been call who oil its now find long down day did get come made may part internationalization " +
  "supercalifragilistic antidisestablishmentarianism naïve café résumé coöperate façade").split(" ");
const prosePunct = [".", ",", ";", ":", "!", "?", "...", " -", " —", "\"", "(", ")", "'"];

function prose() {
  let s = "";
  const n = int(5, 120);
  for (let i = 0; i < n; i++) {
    let w = pick(words);
    const r = rand();
    if (r < 0.1) w = w[0].toUpperCase() + w.slice(1);
    else if (r < 0.13) w = w.toUpperCase();
    s += (i ? " " : "") + w;
    if (rand() < 0.12) s += pick(prosePunct);
    if (rand() < 0.02) s += pick(["\n", "\n\n", "\r\n", "  "]);
  }
  return s;
}

const codeSnippets = [
  "#include <vector>\nint main(int argc, char** argv) {\n  std::vector<int> v{1, 2, 3};\n  for (auto& x : v) x *= 2;\n  return v.size() > 2 ? 0 : 1;\n}\n",
  "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n\n\nprint([fib(i) for i in range(10)])\n",
  "{\"model\": \"gpt-4o\", \"messages\": [{\"role\": \"user\", \"content\": \"Hello!\"}], \"temperature\": 0.7}",
  "SELECT id, name FROM users WHERE created_at >= '2024-01-01' AND email LIKE '%@example.com';\n",
  "const x = await fetch(`/api/v1/items?page=${page}&limit=50`);\n\tif (!x.ok) throw new Error(x.statusText);\n",
  "<div class=\"container\">\n  <p>Hello&nbsp;world</p>\n  <a href=\"https://example.com/a/b/c\">link</a>\n</div>\n",
  "fn main() {\n    let s: String = \"héllo\".to_uppercase();\n    println!(\"{s:?}\");\n}\n",
  "    \t  if (a&&b||!c) { x<<=2; y>>=3; z = a ?? b; }\r\n// TODO: fix me!!!\n/* block */\n",
  "diff --git a/src/x.cc b/src/x.cc\n@@ -1,3 +1,4 @@\n-int a = 0;\n+int a = 1;\n+int b = 2;\n",
];
function code() {
  let s = "";
  const n = int(1, 4);
  for (let i = 0; i < n; i++) {
    let c = pick(codeSnippets);
    if (rand() < 0.3) c = c.replace(/ {4}/g, "\t");
    if (rand() < 0.2) c = c.replace(/\n/g, "\r\n");
    s += c;
  }
  return s;
}

const spaceChars = [" ", " ", " ", "\t", "\n", "\r", "\r\n", "\u00a0", "\u3000", "\u0085",
                    "\u2028", "\u2029", "\u000b", "\u000c", "\u2003", "\u202f", "\u1680", "\ufeff",
                    "\u180e", "\u200b"];
function whitespace() {
  let s = "";
  const n = int(1, 12);
  for (let i = 0; i < n; i++) {
    s += repeat(int(0, 12), () => pick(spaceChars));
    if (rand() < 0.7) s += pick(["word", "X", "1", "!", "é", "中", "😀", "\u0301", "'s", "/"]);
  }
  return s;
}

const digitSets = ["0123456789", "٠١٢٣٤٥٦٧٨٩", "०१२३४५६७८९", "０１２３４５６７８９", "ⅠⅡⅢⅣⅤⅻ", "²³¹¼½¾", "𝟎𝟏𝟐𝟑"];
function digits() {
  let s = "";
  const n = int(1, 10);
  for (let i = 0; i < n; i++) {
    const set = [...(rand() < 0.7 ? digitSets[0] : pick(digitSets))];
    s += repeat(int(1, 20), () => pick(set));
    s += pick(["", " ", ",", ".", "-", "\n", "a", "x", " 1", "%", "/", "e+"]);
  }
  return s;
}

const punct = [..."!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"].concat(["«", "»", "¿", "¡", "…", "—", "–",
  "•", "€", "£", "©", "®", "™", "§", "¶", "†", "‰", "°", "±", "×", "÷", "→", "∑", "√", "∞", "≠"]);
function punctuation() {
  let s = "";
  const n = int(1, 10);
  for (let i = 0; i < n; i++) {
    s += repeat(int(1, 15), () => pick(punct));
    s += pick(["", " ", "\n", "\r\n", "/", "//", "\n/", "a", "A", " word", "1", "\t"]);
  }
  return s;
}

const contractionBases = ["don", "DON", "Don", "it", "IT", "they", "THEY", "we", "I", "you",
                          "o", "rock", "'", "''", "", " ", "1", "\u00e9", "É", "ǅ", "ʰ", "中",
                          "\u0301", "!", "\n"];
const contractionTails = ["'s", "'S", "'t", "'T", "'re", "'RE", "'Re", "'rE", "'ve", "'VE", "'m",
                          "'M", "'ll", "'LL", "'lL", "'d", "'D", "'ſ", "'x", "'", "'r", "'v",
                          "'l", "’s", "'sss", "'tis", "'ll'll", "'s's"];
function contractions() {
  let s = "";
  const n = int(1, 8);
  for (let i = 0; i < n; i++) {
    s += pick(contractionBases) + pick(contractionTails);
    s += pick(["", " ", "a", "A", "n", "N", "!", "\n", "1", "'"]);
  }
  return s;
}

const scripts = [
  "日本語のテキストです。東京は大きな都市です。カタカナとひらがな。",
  "中文文本，包括标点符号。我们今天去公园散步吧！",
  "한국어 텍스트입니다. 안녕하세요, 세계!",
  "مرحبا بالعالم، هذا نص عربي مع تشكيل: العَرَبِيَّة ١٢٣",
  "שלום עולם, זה טקסט בעברית",
  "नमस्ते दुनिया, यह हिन्दी पाठ है। क्षत्रिय द्विज",
  "สวัสดีชาวโลก นี่คือข้อความภาษาไทย",
  "Привет, МИР! Это русский текст.",
  "Γειά σου Κόσμε! ΑΘΗΝΑ, ἄλφα",
  "ᏣᎳᎩ ᎦᏬᏂᎯᏍᏗ, ⲁⲛⲟⲕ, ꓮꓯꓲ, 𐐷𐐸, 𝒜𝓃𝒹",
];
function script() {
  let s = "";
  const n = int(1, 5);
  for (let i = 0; i < n; i++) {
    const t = [...pick(scripts)];
    const a = int(0, t.length - 1);
    s += t.slice(a, int(a + 1, t.length)).join("") + pick(["", " ", "\n", "A", "abc", "1"]);
  }
  return s;
}

const emoji = ["😀", "👍", "👍🏽", "👍🏿", "👨‍👩‍👧‍👦", "🧑🏻‍💻", "🏳️‍🌈", "🇺🇸", "🇯🇵", "1️⃣", "#️⃣",
               "❤️", "❤", "✌🏾", "🫶", "🤷‍♀️", "👩🏼‍🦰", "🐈‍⬛", "\u200d", "\ufe0f", "🏻"];
function emojis() {
  let s = "";
  const n = int(1, 20);
  for (let i = 0; i < n; i++) {
    s += pick(emoji);
    if (rand() < 0.3) s += pick([" ", "a", "A", "!", "\n", "1", " x"]);
  }
  return s;
}

const marks = ["\u0300", "\u0301", "\u0302", "\u0308", "\u0327", "\u0336", "\u20dd", "\u0903",
               "\u093f", "\u0e31", "\u064b", "\u05b7", "\u1dc0", "\ufe20", "\u{1d167}", "\u{e0100}"];
const markBases = ["a", "A", "e", "E", "ǅ", "ʰ", "中", "1", " ", "!", "\n", "'", "", "\t", "ß", "Σ"];
function combining() {
  let s = "";
  const n = int(1, 15);
  for (let i = 0; i < n; i++) {
    s += pick(markBases) + repeat(int(0, 4), () => pick(marks));
    if (rand() < 0.3) s += pick(["bc", "BC", "Bc", "'s", "'LL", " ", "2"]);
  }
  return s;
}

// A random code point of the given plane, never a surrogate.
function codePointIn(plane) {
  for (;;) {
    const cp = plane * 0x10000 + int(0, 0xffff);
    if (cp < 0xd800 || cp > 0xdfff) return cp;
  }
}
function randomCodePoints() {
  let s = "";
  const n = int(1, 40);
  for (let i = 0; i < n; i++) {
    const r = rand();
    if (r < 0.3) s += String.fromCodePoint(codePointIn(0));
    else if (r < 0.5) s += String.fromCodePoint(codePointIn(int(1, 3)));
    else if (r < 0.6) s += String.fromCodePoint(codePointIn(int(4, 16)));
    else if (r < 0.8) s += String.fromCodePoint(int(0, 0x7ff));
    else s += pick([" ", "a", "A", "'s", "1", "\n", "!", "/", "  "]);
  }
  return s;
}

const specials = ["<|endoftext|>", "<|endofprompt|>", "<|fim_prefix|>", "<|fim_middle|>",
                  "<|fim_suffix|>", "<|endoftext", "<|", "|>", "<|<|endoftext|>",
                  "<|endoftext|>|>", "< |endoftext|>", "<|ENDOFTEXT|>"];
function withSpecials() {
  let s = "";
  const n = int(1, 8);
  for (let i = 0; i < n; i++) {
    s += pick(["", " ", "  ", "\n", "hello", " world", "x", "'s", "1", "中", "!!"]);
    s += pick(specials);
  }
  return s + pick(["", " ", "  ", "\n", "end"]);
}

// Short strings over a small alphabet chosen to meet every edge of the split rules.
const atoms = [" ", " ", "  ", "\n", "\r", "\t", "\u00a0", "\u3000", "\u0085", "a", "b", "s", "t",
               "l", "e", "d", "m", "r", "v", "A", "S", "L", "T", "ǅ", "ʰ", "ſ", "中", "é", "É",
               "\u0301", "\u0903", "1", "2", "٣", "Ⅻ", "²", "!", ".", "'", "’", "/", "-", "😀",
               "\u200d", "<|endoftext|>", "x", "X", "ß", "ﬃ"];
function atomString() {
  return repeat(int(1, 14), () => pick(atoms));
}

function pathological() {
  const unit = pick(["a", "A", " ", "\t", "\n", "😀", "1", "!", "ab", "aB", "é", "\u0301", "中",
                     " a", "'s", "\r\n", "Ab", "ǅ", "0 ", "\u00a0"]);
  const n = int(100, 2500);
  return unit.repeat(n) + pick(["", "x", " ", "\n", "X"]);
}

function mixture() {
  const gens = [prose, code, whitespace, digits, punctuation, contractions, script, emojis,
                combining, randomCodePoints, withSpecials, atomString];
  return repeat(int(2, 6), () => pick(gens)());
}

// Bytes that are not valid UTF-8: the reference sees them through a WHATWG decoder.
function invalidBytes() {
  const pieces = [Buffer.from(pick([prose(), atomString(), script(), emojis()]))];
  const bad = [[0x80], [0xbf], [0xc0, 0x80], [0xc1, 0xbf], [0xe0, 0x80, 0x80], [0xed, 0xa0, 0x80],
               [0xf0, 0x80, 0x80, 0x80], [0xf4, 0x90, 0x80, 0x80], [0xf5], [0xff], [0xfe],
               [0xe2, 0x82], [0xf0, 0x9f, 0x98], [0xc3], [0xe6, 0x97], [0xf0, 0x9f]];
  const n = int(1, 6);
  for (let i = 0; i < n; i++) {
    pieces.push(Buffer.from(pick(bad)));
    pieces.push(Buffer.from(pick(["", "a", " ", "é", "\n", "x y", "😀", "'s", "1"])));
  }
  for (let i = pieces.length - 1; i > 0; i--) {
    const j = int(0, i);
    [pieces[i], pieces[j]] = [pieces[j], pieces[i]];
  }
  return Buffer.concat(pieces);
}

const categories = [
  ["prose", prose, 400], ["code", code, 300], ["whitespace", whitespace, 800],
  ["digits", digits, 400], ["punctuation", punctuation, 400], ["contractions", contractions, 800],
  ["scripts", script, 400], ["emoji", emojis, 400], ["combining", combining, 800],
  ["code points", randomCodePoints, 3000], ["special tokens", withSpecials, 400],
  ["atoms", atomString, 8000], ["pathological", pathological, 40], ["mixture", mixture, 600],
  ["invalid utf-8", invalidBytes, 600],
];

const texts = [];  // {category, bytes}
texts.push({ category: "empty", bytes: Buffer.alloc(0) });
for (const [category, gen, count] of categories) {
  for (let i = 0; i < count; i++) {
    const t = gen();
    texts.push({ category, bytes: Buffer.isBuffer(t) ? t : Buffer.from(t, "utf8") });
  }
}

// Our counts, from the count tool.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qb-tokenizer-"));
const records = path.join(dir, "records.bin");
const headers = texts.map((t) => {
  const h = Buffer.alloc(4);
  h.writeUInt32LE(t.bytes.length);
  return Buffer.concat([h, t.bytes]);
});
fs.writeFileSync(records, Buffer.concat(headers));
let ours;
try {
  ours = execFileSync(tool, [records], { maxBuffer: 1 << 28 }).toString().trim().split("\n");
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
if (ours.length !== texts.length) {
  console.error(`count tool gave ${ours.length} lines for ${texts.length} texts`);
  process.exit(1);
}

// Printable ASCII as it is, everything else as \u{hex}.
function escape(s) {
  let out = "";
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    out += cp >= 0x20 && cp < 0x7f && ch !== "\\" ? ch : `\\u{${cp.toString(16)}}`;
  }
  return `"${out}"`;
}

// The reference's counts, and the comparison.
const encoders = [get_encoding("o200k_base"), get_encoding("cl100k_base")];
const names = ["o200k_base", "cl100k_base"];
// ignoreBOM: a leading U+FEFF is text like any other, not a marker to drop.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
let failed = 0, passed = 0;
const byCategory = new Map();
for (let i = 0; i < texts.length; i++) {
  const { category, bytes } = texts[i];
  const text = decoder.decode(bytes);
  const mine = ours[i].split(" ").map(Number);
  for (let e = 0; e < 2; e++) {
    const want = encoders[e].encode(text, "all").length;
    if (mine[e] === want) {
      passed++;
      continue;
    }
    failed++;
    byCategory.set(category, (byCategory.get(category) ?? 0) + 1);
    if (failed <= 25) {
      console.log(`MISMATCH ${names[e]} [${category}] ours=${mine[e]} reference=${want}: ` +
                  escape(text.length > 300 ? text.slice(0, 300) : text));
    }
  }
}
for (const e of encoders) e.free();
const totalBytes = texts.reduce((a, t) => a + t.bytes.length, 0);
console.log(`seed ${seed}: ${texts.length} texts, ${totalBytes} bytes, both encodings`);
if (failed) console.log(`mismatches by category: ${JSON.stringify([...byCategory])}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
