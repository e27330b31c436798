/*
 * Checks how an executable path becomes an application label: first the size and row order of the
 * built-in table, then lookups through resolve_label without and with operator overrides. A row
 * matches when the path contains its piece, and the first match wins, so the order of rows is part
 * of what is tested.
 */
#include "sdk_api/app_label.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quillbeck::sdk_api {
namespace {

TEST(AppLabelTest, CuratedTable) {
  // ASSERT rather than EXPECT, so the indexed reads below never run on a table of another size.
  // Adding or removing a row means changing this number.
  ASSERT_EQ(kCuratedLabels.size(), 53u);
  EXPECT_EQ(kCuratedLabels.front().piece, "Cursor.app/Contents/MacOS/");
  EXPECT_EQ(kCuratedLabels.front().label, "Cursor");
  EXPECT_EQ(kCuratedLabels[2].label, "VS Code");
  EXPECT_EQ(kCuratedLabels[2].piece, "Visual Studio Code.app/Contents/MacOS/");
  EXPECT_EQ(kCuratedLabels.back().piece, "/pnpm");
  EXPECT_EQ(kCuratedLabels.back().label, "pnpm");
  // A later row whose piece contains an earlier row's piece could never win.
  for (std::size_t i = 0; i < kCuratedLabels.size(); ++i) {
    // Only the later piece is searched for the earlier one. The reverse, a longer piece placed
    // ahead of a shorter one that it contains, is the order a specific row needs.
    for (std::size_t j = i + 1; j < kCuratedLabels.size(); ++j) {
      EXPECT_EQ(kCuratedLabels[j].piece.find(kCuratedLabels[i].piece), std::string_view::npos)
          << kCuratedLabels[j].piece << " is shadowed by " << kCuratedLabels[i].piece;
    }
  }
}

TEST(AppLabelTest, ResolveLabelWithBuiltInTable) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // "/usr/local/bin/quillbeck" is a prefix of the daemon and MCP paths, so whatever piece labels
  // it matches them too; they keep their own labels only because their rows come first.
  const std::vector<Case> cases = {
      {"/usr/bin/python3.11", "python3"},
      {"/usr/bin/python", "python"},
      {"/home/u/.local/bin/uvx", "uvx"},
      {"/home/u/.cargo/bin/uv", "uv"},
      {"/usr/local/bin/quillbeck-daemon", "Quillbeck Daemon"},
      {"/usr/local/bin/quillbeck-mcp", "Quillbeck MCP"},
      {"/usr/local/bin/quillbeck", "Quillbeck CLI"},
      {"/opt/open-interpreter/bin/x", "Open Interpreter"},
      {"/Applications/Visual Studio Code.app/Contents/MacOS/Electron", "VS Code"},
      {"/Applications/Claude.app/Contents/MacOS/Claude", "Claude Desktop"},
      {"/usr/share/code/code", "VS Code"},
      {"/opt/bundles/tool", "bun"},  // containment, not whole names
      {"/usr/bin/node (deleted)", "node"},
      {"/usr/bin/PYTHON3", std::nullopt},  // case-sensitive
      {"/usr/bin/vim", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_label(c.path, {}), c.want);
  }
}

TEST(AppLabelTest, OperatorLabelsWinOverTheBuiltInTable) {
  config::LabelOverrides overrides = {{"/python", "Data pipeline"}, {"/opt/agent/", "Agent X"}};
  EXPECT_EQ(resolve_label("/usr/bin/python3.12", overrides), "Data pipeline");
  EXPECT_EQ(resolve_label("/usr/bin/python", overrides), "Data pipeline");
  EXPECT_EQ(resolve_label("/opt/agent/run", overrides), "Agent X");
  // A path that no override matches falls through to the built-in rows.
  EXPECT_EQ(resolve_label("/usr/bin/node", overrides), "node");
  EXPECT_EQ(resolve_label("/usr/bin/vim", overrides), std::nullopt);

  // The empty piece is contained in every path, so this one row labels even a path the built-in
  // table does not know.
  config::LabelOverrides catch_all = {{"", "Everything"}};
  EXPECT_EQ(resolve_label("/usr/bin/vim", catch_all), "Everything");
}

}  // namespace
}  // namespace quillbeck::sdk_api
