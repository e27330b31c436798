// Token counting benchmark: our encoders against the npm `tiktoken` package on the same ~1 MB
// mixed corpus in the same run (single-threaded), plus the cost of building the encoders, their
// memory, a 2 MiB request body and the worst-case inputs (one long piece each: a repeated
// letter, spaces, newlines, invalid bytes), also against tiktoken at a size its quadratic merge
// can finish. Run by hand:
//   cmake --preset bench && cmake --build --preset bench --target bench_tokenizer
//   build/bench/bench/tokenizer/bench_tokenizer
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tokenizer/bpe_encoder.hpp"

namespace {

using quillbeck::tokenizer::bpe::BpeEncoder;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A deterministic mix of what agents send: prose, code, JSON, logs, other scripts, emoji.
std::string mixed_corpus(std::size_t target) {
  const std::vector<std::string> parts = {
      "The quick brown fox jumps over the lazy dog. It's what we've always said: don't PANIC! ",
      "Summarise the following report in three bullet points, keeping every number exact.\n\n",
      "for (int i = 0; i < n; ++i) {\n    sum += values[i] * 2;  // accumulate\n}\n",
      "def handler(event, context):\n    return {\"statusCode\": 200, \"body\": "
      "json.dumps(event)}\n",
      "{\"role\": \"user\", \"content\": \"What is 1234 + 5678?\", \"tool_calls\": []}, ",
      "2024-05-01T12:34:56.789Z INFO request_id=qbr_01890a5d-ac96-7abc error=\"timeout\"\n",
      "日本語のテキストです。東京は大きな都市です。中文文本，包括标点符号。",
      "مرحبا بالعالم، هذا نص عربي. नमस्ते दुनिया, यह हिन्दी पाठ है। Привет, мир! ",
      "Emoji: 😀👍🏽 👨‍👩‍👧 🇯🇵 — café naïve résumé Ångström\n",
      "\t\t    \n\n   | col a | col b |\n   |-------|-------|\n   | 1.5   | 2e10  |\n",
  };
  std::mt19937 rng(42);
  std::string out;
  while (out.size() < target) out += parts[rng() % parts.size()];
  return out;
}

struct Timing {
  double best_seconds;
  std::size_t tokens;
};

Timing time_count(const BpeEncoder& enc, const std::string& text, int rounds) {
  Timing t{1e30, 0};
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    t.tokens = enc.count(text);
    t.best_seconds = std::min(t.best_seconds, seconds_since(start));
  }
  return t;
}

// Resident memory of the process, from /proc.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Heap in use, small blocks and mapped ones.
std::size_t heap_bytes() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Runs the node baseline with `args` and returns what it prints.
std::string run_baseline(const std::string& args) {
  const std::string cmd = std::string("'") + QB_BENCH_NODE + "' '" + QB_BENCH_BASELINE_SCRIPT +
                          "' " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Pulls "mbps" of one encoding out of the baseline's JSON line (it is ours; no parser needed).
double baseline_mbps(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\"");
  if (at == std::string::npos) return 0;
  const auto m = json.find("\"mbps\":", at);
  return m == std::string::npos ? 0 : std::atof(json.c_str() + m + 7);
}
std::size_t baseline_tokens(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\"");
  if (at == std::string::npos) return 0;
  const auto m = json.find("\"tokens\":", at);
  return m == std::string::npos ? 0 : std::strtoull(json.c_str() + m + 9, nullptr, 10);
}

// The worst-case inputs at a size tiktoken finishes in seconds (at 2 MiB it would take hours),
// both sides in the same run.
void worst_cases_against_baseline(const std::vector<std::shared_ptr<const BpeEncoder>>& encoders) {
  const std::size_t size = 16u << 10;
  const std::string theirs =
      run_baseline(std::string("--worst '") + QB_BENCH_PEERS_DIR + "' " + std::to_string(size));
  const struct {
    const char* name;
    std::string text;
  } inputs[] = {{"letter", std::string(size, 'a')},
                {"spaces", std::string(size, ' ')},
                {"newlines", std::string(size, '\n')},
                {"invalid", std::string(size, '\xff')}};
  std::printf("\n16 KiB worst cases, ms (tokens): %-10s %-22s %-22s\n", "", "o200k ours / tiktoken",
              "cl100k ours / tiktoken");
  for (const auto& in : inputs) {
    double their_ms[2] = {0, 0};
    std::size_t their_tokens[2] = {0, 0};
    const auto at = theirs.find(std::string(in.name) + " ");
    if (at != std::string::npos) {
      std::sscanf(theirs.c_str() + at + std::strlen(in.name), "%lf %zu %lf %zu", &their_ms[0],
                  &their_tokens[0], &their_ms[1], &their_tokens[1]);
    }
    std::printf("%-43s", in.name);
    for (int e = 0; e < 2; ++e) {
      const Timing t = time_count(*encoders[e], in.text, 3);
      std::printf(" %7.3f / %9.2f (%zu/%zu)", t.best_seconds * 1e3, their_ms[e], t.tokens,
                  their_tokens[e]);
    }
    std::printf("\n");
  }
  if (theirs.empty()) std::printf("(baseline did not run: is tests/peers installed?)\n");
}

}  // namespace

int main() {
  const std::string names[] = {"o200k_base", "cl100k_base"};

  // Building and memory.
  const std::size_t rss0 = resident_bytes(), heap0 = heap_bytes();
  std::vector<std::shared_ptr<const BpeEncoder>> encoders;
  for (const auto& name : names) {
    const auto start = Clock::now();
    auto enc = BpeEncoder::published(name);
    const double ms = seconds_since(start) * 1e3;
    if (!enc) {
      std::fprintf(stderr, "cannot build %s: %s\n", name.c_str(), enc.error().c_str());
      return 1;
    }
    std::printf("build %-12s %7.1f ms  (%zu tokens, %.1f MB of tables)\n", name.c_str(), ms,
                (*enc)->vocabulary_size(), (*enc)->memory_bytes() / 1e6);
    encoders.push_back(*enc);
  }
  // Touch everything once so the embedded vocabularies are resident too.
  for (const auto& e : encoders) (void)e->count(mixed_corpus(1 << 16));
  std::printf("both encoders: heap %.1f MB, resident set grew %.1f MB (embedded data included)\n",
              (heap_bytes() - heap0) / 1e6, (resident_bytes() - rss0) / 1e6);

  // Throughput on the mixed corpus, against the baseline.
  const std::string corpus = mixed_corpus(1 << 20);
  char path[] = "/tmp/qb-bench-tokenizer-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  if (write(fd, corpus.data(), corpus.size()) != static_cast<ssize_t>(corpus.size())) return 1;
  close(fd);
  const std::string baseline =
      run_baseline(std::string("'") + QB_BENCH_PEERS_DIR + "' '" + path + "' 5");
  unlink(path);
  std::printf("\ncorpus: %.2f MB mixed text, single-threaded, best of 5\n", corpus.size() / 1e6);
  std::printf("%-12s %12s %12s %8s %s\n", "encoding", "ours MB/s", "tiktoken MB/s", "ratio",
              "tokens (ours/tiktoken)");
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    const Timing t = time_count(*encoders[i], corpus, 5);
    const double ours = corpus.size() / 1e6 / t.best_seconds;
    const double theirs = baseline_mbps(baseline, names[i]);
    std::printf("%-12s %12.1f %13.1f %7.1fx %zu/%zu\n", names[i].c_str(), ours, theirs,
                theirs > 0 ? ours / theirs : 0.0, t.tokens, baseline_tokens(baseline, names[i]));
  }
  if (baseline.empty()) std::printf("(baseline did not run: is tests/peers installed?)\n");

  // A 2 MiB request body, and pathological bodies of the same size.
  const std::size_t body = 2u << 20;
  struct Case {
    const char* what;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"2 MiB mixed body", mixed_corpus(body)});
  cases.push_back({"2 MiB of 'a'", std::string(body, 'a')});
  cases.push_back({"2 MiB of spaces", std::string(body, ' ')});
  cases.push_back({"2 MiB of newlines", std::string(body, '\n')});
  std::string emoji;
  while (emoji.size() < body) emoji += "\xf0\x9f\x98\x80";
  cases.push_back({"2 MiB of one emoji", emoji});
  std::string digits;
  while (digits.size() < body) digits += "1234567890";
  cases.push_back({"2 MiB of digits", digits});
  cases.push_back({"2 MiB of invalid bytes", std::string(body, '\xff')});
  std::printf("\n%-24s %12s %12s %12s\n", "body", "o200k ms", "cl100k ms", "tokens o200k");
  // The worst cases have a target: each counts in under 50 ms with either encoding.
  constexpr double kWorstTargetMs = 50;
  double worst_ms = 0;
  const char* worst_what = "";
  for (const auto& c : cases) {
    const Timing a = time_count(*encoders[0], c.text, 3);
    const Timing b = time_count(*encoders[1], c.text, 3);
    std::printf("%-24s %12.2f %12.2f %12zu\n", c.what, a.best_seconds * 1e3, b.best_seconds * 1e3,
                a.tokens);
    const bool targeted = std::strstr(c.what, "'a'") || std::strstr(c.what, "spaces") ||
                          std::strstr(c.what, "newlines") || std::strstr(c.what, "invalid");
    const double ms = std::max(a.best_seconds, b.best_seconds) * 1e3;
    if (targeted && ms > worst_ms) {
      worst_ms = ms;
      worst_what = c.what;
    }
  }
  std::printf("\nTARGET tokenizer worst case: %.2f ms (%s, slower encoding, best of 3); "
              "target < %.0f ms: %s\n",
              worst_ms, worst_what, kWorstTargetMs, worst_ms < kWorstTargetMs ? "MET" : "MISSED");
  worst_cases_against_baseline(encoders);
  return 0;
}
