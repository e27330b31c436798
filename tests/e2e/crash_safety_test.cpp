// kill -9 of the daemon in the middle of proxy traffic and of panel edits to every file it
// edits (caps, labels, gateway, alert settings in config.toml, new keys in auth.toml). After the
// kill: the database passes its integrity check and holds no partial row, every edited file is
// a whole version the daemon wrote (never a mix of two, never empty), and the daemon starts
// again on what it left and serves.
//
// Size: one kill about 2 s into the load. A manual run may repeat it:
//   QB_CRASH_ROUNDS=20 build/dev/tests/qb_e2e_test --gtest_filter='CrashSafety.*'
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/load_support.hpp"

namespace quillbeck::e2e {
namespace {

using nlohmann::json;

const char* const kEditedFiles[] = {"caps.toml", "labels.toml", "gateway.toml", "config.toml"};

// What the panel driver logged: the versions of each file and the keys asked for and confirmed.
struct EditLog {
  std::map<std::string, std::set<std::string>> versions;
  std::map<std::string, long> answers;  // per file, the versions seen after an answer
  std::set<std::string> keys_confirmed;
  std::string key_inflight;
  std::vector<std::string> refusals;
};

EditLog read_log(const fs::path& path) {
  EditLog log;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;  // a line cut by the end of the driver
    const std::string file = j.value("file", "");
    if (j.contains("text")) {
      log.versions[file].insert(j["text"].get<std::string>());
    } else if (j.contains("ack")) {
      ++log.answers[file];
    } else if (j.contains("key")) {
      log.keys_confirmed.insert(j["key"].get<std::string>());
      ++log.answers[file];
    } else if (j.contains("inflight")) {
      log.key_inflight = j["inflight"].get<std::string>();
    } else if (j.contains("refused")) {
      log.refusals.push_back(line);
    }
  }
  return log;
}

// The file read by Python's TOML reader, as JSON; a discarded value when it does not parse.
json toml_as_json(const fs::path& file) {
  const std::string out = run_command(
      "python3 -c 'import tomllib,json,sys; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' " +
      file.string() + " 2>/dev/null");
  return json::parse(out, nullptr, false);
}

bool enough_edits(const fs::path& log_path) {
  EditLog log = read_log(log_path);
  for (const char* f : kEditedFiles) {
    if (log.answers[f] < 2) return false;  // both alternatives were written
  }
  return log.keys_confirmed.size() >= 2;
}

// One round: load, kill -9 at a random moment, then check what is on disk and restart.
void crash_round(LoadDaemon& d, LoadProvider& provider, const fs::path& scratch, int round,
                 std::mt19937& rng) {
  SCOPED_TRACE("round " + std::to_string(round));
  d.start();
  ASSERT_TRUE(d.ready()) << d.proc().out() << d.proc().err();
  const std::string csrf = panel_csrf(d.panel_base());
  ASSERT_FALSE(csrf.empty());
  const fs::path log_path = scratch / ("edits-" + std::to_string(round) + ".jsonl");
  // Keys of earlier rounds stay in auth.toml; this round's have names of their own.
  const std::string key_prefix = "load-key-" + std::to_string(round) + "-";
  const long seen_before = provider.seen();
  Background proxy_load(load_script("proxy_load.mjs", d.proxy_base() + " 1000000 64 crash"),
                        scratch / "proxy-load.out");
  Background edits(
      load_script("panel_edits.mjs", d.panel_base() + " " + d.data().string() + " " +
                                         log_path.string() + " " + csrf + " " + key_prefix),
      scratch / "edits.out");
  ASSERT_TRUE(eventually([&] {
    return enough_edits(log_path) && provider.seen() > seen_before + 100;
  })) << provider.seen()
      << " requests; edits:\n"
      << read_file(log_path).substr(0, 3000) << edits.out();
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
  d.kill9();
  ASSERT_TRUE(edits.wait(30)) << edits.out();
  ASSERT_TRUE(proxy_load.wait(30));

  EXPECT_EQ(d.sql("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(d.sql("PRAGMA foreign_key_check"), "");
  // A row is written whole or not at all: what the writer stores together is all there.
  const std::string partial =
      "FROM spend_events WHERE id = '' OR ts NOT LIKE '____-__-__T__:__:__%' OR julianday(ts) IS "
      "NULL "
      "OR agent_id NOT LIKE 'crash-%' OR provider NOT IN ('openai', 'anthropic') "
      "OR NOT json_valid(binding_caps) OR NOT json_valid(tags) "
      "OR (outcome = 'success' AND (input_tokens IS NULL OR output_tokens IS NULL "
      "OR upstream_status IS NULL OR duration_ms IS NULL OR model IS NULL))";
  EXPECT_EQ(d.sql("SELECT COUNT(*) " + partial), "0\n")
      << d.sql("SELECT * " + partial + " LIMIT 3");
  const std::string rows = d.sql("SELECT COUNT(*) FROM spend_events");
  EXPECT_GT(std::strtol(rows.c_str(), nullptr, 10), 0);

  const EditLog log = read_log(log_path);
  EXPECT_TRUE(log.refusals.empty()) << log.refusals.front();
  for (const char* f : kEditedFiles) {
    const std::string text = read_file(d.data() / f);
    EXPECT_TRUE(log.versions.at(f).count(text) == 1) << f << " is no version written:\n" << text;
    EXPECT_TRUE(toml_as_json(d.data() / f).is_object()) << f;
  }
  // Each new key makes a new auth.toml, so the one under way when the kill came may be on disk
  // without its answer: the file holds the confirmed keys, and perhaps that one, each whole.
  const json auth = toml_as_json(d.data() / "auth.toml");
  ASSERT_TRUE(auth.is_object()) << read_file(d.data() / "auth.toml");
  std::set<std::string> on_disk;
  for (const auto& k : auth.value("key", json::array())) {
    const std::string id = k.value("id", "");
    EXPECT_FALSE(k.value("token", "").empty()) << id;
    if (id.rfind(key_prefix, 0) == 0) on_disk.insert(id);
  }
  std::set<std::string> with_inflight = log.keys_confirmed;
  with_inflight.insert(log.key_inflight);
  EXPECT_TRUE(on_disk == log.keys_confirmed || on_disk == with_inflight)
      << on_disk.size() << " keys on disk, " << log.keys_confirmed.size() << " confirmed";
  std::printf(
      "[ figures ] round %d: %s rows, %zu keys, versions seen: caps %zu, labels %zu, "
      "gateway %zu, config %zu\n",
      round, rows.substr(0, rows.size() - 1).c_str(), on_disk.size(),
      log.versions.at("caps.toml").size(), log.versions.at("labels.toml").size(),
      log.versions.at("gateway.toml").size(), log.versions.at("config.toml").size());
}

TEST(CrashSafety, KillDuringLoadAndEditsLeavesWholeRowsAndWholeFiles) {
  const long rounds = env_size("QB_CRASH_ROUNDS", 1);
  TempDir scratch;
  LoadProvider provider(scratch.path(), 3, 20);
  const std::string upstream = provider.base();
  ASSERT_FALSE(upstream.empty());
  LoadDaemonOptions options = open_panel_options(upstream);
  LoadDaemon d(options);
  std::mt19937 rng(std::random_device{}());
  for (int round = 1; round <= rounds; ++round) {
    crash_round(d, provider, scratch.path(), round, rng);
    if (HasFatalFailure()) return;
  }
  // The daemon starts on what the last kill left, serves and stops cleanly.
  d.start();
  ASSERT_TRUE(d.ready()) << d.proc().out() << d.proc().err();
  Background one(load_script("proxy_load.mjs", d.proxy_base() + " 2 2 crash"),
                 scratch.path() / "after.out");
  ASSERT_TRUE(one.wait(60));
  EXPECT_NE(one.out().find("\"whole\":2"), std::string::npos) << one.out();
  EXPECT_EQ(d.stop(), 0) << d.proc().err();
  EXPECT_EQ(d.sql("PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace quillbeck::e2e
