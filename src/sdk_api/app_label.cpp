/*
 * Maps an executable path to a display label by searching it for known pieces of text. The
 * operator's overrides are searched first, then the built-in table, and the first hit wins, so
 * order decides between several matches.
 */
#include "sdk_api/app_label.hpp"

namespace quillbeck::sdk_api {

// "/python3" must stay ahead of "/python", or python3 would be labelled python. Keep the array
// size equal to the number of rows: a larger size would add rows with an empty piece, which match
// any path.
const std::array<CuratedLabel, 53> kCuratedLabels = {{
    {"Cursor.app/Contents/MacOS/", "Cursor"},
    {"Claude.app/Contents/MacOS/", "Claude Desktop"},
    {"Visual Studio Code.app/Contents/MacOS/", "VS Code"},
    {"Code Helper.app/Contents/MacOS/", "VS Code"},
    {"/usr/share/code/code", "VS Code"},
    {"/usr/bin/code-insiders", "VS Code Insiders"},
    {"Windsurf.app/Contents/MacOS/", "Windsurf"},
    {"Zed.app/Contents/MacOS/", "Zed"},
    {"Fleet.app/Contents/MacOS/", "JetBrains Fleet"},
    {"Trae.app/Contents/MacOS/", "Trae"},
    {"IntelliJ IDEA.app/Contents/MacOS/", "IntelliJ IDEA"},
    {"PyCharm.app/Contents/MacOS/", "PyCharm"},
    {"WebStorm.app/Contents/MacOS/", "WebStorm"},
    {"RustRover.app/Contents/MacOS/", "RustRover"},
    {"GoLand.app/Contents/MacOS/", "GoLand"},
    {"/usr/share/cursor/", "Cursor"},
    {"/aider", "Aider"},
    {"/cody", "Cody"},
    {"/goose", "Goose"},
    {"/gpt-engineer", "GPT Engineer"},
    {"/open-interpreter", "Open Interpreter"},
    {"/interpreter", "Open Interpreter"},
    {"/sgpt", "shell-gpt"},
    {"/llm", "llm"},
    {"/ollama", "Ollama"},
    {"/gh-copilot", "GitHub Copilot CLI"},
    {"iTerm.app/Contents/MacOS/", "iTerm2"},
    {"Terminal.app/Contents/MacOS/", "Apple Terminal"},
    {"Warp.app/Contents/MacOS/", "Warp"},
    {"Ghostty.app/Contents/MacOS/", "Ghostty"},
    {"Alacritty.app/Contents/MacOS/", "Alacritty"},
    {"kitty.app/Contents/MacOS/", "kitty"},
    {"WezTerm.app/Contents/MacOS/", "WezTerm"},
    {"Hyper.app/Contents/MacOS/", "Hyper"},
    {"/quillbeck-mcp", "Quillbeck MCP"},
    {"/quillbeck-daemon", "Quillbeck Daemon"},
    {"/quillbeck", "Quillbeck CLI"},
    {"/python3", "python3"},
    {"/python", "python"},
    {"/node", "node"},
    {"/bun", "bun"},
    {"/deno", "deno"},
    {"/ruby", "ruby"},
    {"/cargo", "cargo"},
    {"/curl", "curl"},
    {"/zsh", "zsh"},
    {"/bash", "bash"},
    {"/fish", "fish"},
    {"/uvx", "uvx"},
    {"/uv", "uv"},
    {"/pipx", "pipx"},
    {"/npx", "npx"},
    {"/pnpm", "pnpm"},
}};

std::optional<std::string> resolve_label(std::string_view exe_path,
                                         const config::LabelOverrides& overrides) {
  // Searched first, so an operator can replace a built-in label.
  for (const auto& [piece, label] : overrides) {
    if (exe_path.find(piece) != std::string_view::npos) return label;
  }
  // A piece may match anywhere in the path, not just at its end: "/opt/node/bin/npx" contains
  // "/node", whose row comes before "/npx", and is labelled node.
  for (const auto& row : kCuratedLabels) {
    if (exe_path.find(row.piece) != std::string_view::npos) return std::string(row.label);
  }
  return std::nullopt;
}

}  // namespace quillbeck::sdk_api
