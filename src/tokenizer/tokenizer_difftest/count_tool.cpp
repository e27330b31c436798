// Counts texts with both published encodings, for the differential test against the reference
// tokenizer. Reads a file of records (a 4-byte little-endian length, then that many bytes of
// text) and prints one line per record: its o200k_base count, a space, its cl100k_base count.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tokenizer/bpe_encoder.hpp"

int main(int argc, char** argv) {
  using quillbeck::tokenizer::bpe::BpeEncoder;
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <records file>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  auto o200k = BpeEncoder::published("o200k_base");
  auto cl100k = BpeEncoder::published("cl100k_base");
  if (!o200k || !cl100k) {
    std::cerr << (o200k ? cl100k.error() : o200k.error()) << "\n";
    return 1;
  }
  std::string out;
  for (std::size_t pos = 0; pos < data.size();) {
    if (data.size() - pos < 4) {
      std::cerr << "truncated record header\n";
      return 2;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(data.data() + pos);
    const std::size_t len = std::uint32_t{h[0]} | (std::uint32_t{h[1]} << 8) |
                            (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 24);
    pos += 4;
    if (data.size() - pos < len) {
      std::cerr << "truncated record\n";
      return 2;
    }
    const std::string_view text(data.data() + pos, len);
    pos += len;
    out += std::to_string((*o200k)->count(text));
    out += ' ';
    out += std::to_string((*cl100k)->count(text));
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
