/*
 * Loads a vocabulary blob into an encoder and counts the tokens of a text with it. Loading reads
 * the blob strictly front to back (header, token lengths, token bytes, special tokens) and gives
 * up with a message at the first thing that does not fit. Counting narrows the text in three
 * steps: `count` makes sure it is valid UTF-8, `count_valid` cuts it at special tokens, and
 * `count_ordinary` splits what lies between into pieces and has the ranks merge each one.
 */
#include "tokenizer/bpe_encoder.hpp"

#include <cstring>

#include "core/text.hpp"
#include "tokenizer/bpe_embedded.hpp"
#include "tokenizer/bpe_unicode.hpp"

namespace quillbeck::tokenizer::bpe {
namespace {

// Spelled as single characters so that there is no terminating zero and `sizeof` is exactly the 8
// bytes compared.
constexpr char kMagic[8] = {'Q', 'B', 'B', 'P', 'E', '0', '0', '1'};
// Special tokens all start with this; it keeps the search for them to one scan.
constexpr std::string_view kSpecialStart = "<|";

// Bounds-checked little-endian reader over a blob.
class BlobReader {
 public:
  BlobReader(const unsigned char* data, std::size_t size) : p_(data), left_(size) {}
  // Built from shifts, so the host's byte order and the alignment of the blob do not matter: bytes
  // 2, 1, 0, 0 give 258. On failure neither `*v` nor the position changes.
  bool u32(std::uint32_t* v) {
    if (left_ < 4) return false;
    *v = std::uint32_t{p_[0]} | (std::uint32_t{p_[1]} << 8) | (std::uint32_t{p_[2]} << 16) |
         (std::uint32_t{p_[3]} << 24);
    p_ += 4;
    left_ -= 4;
    return true;
  }
  // Returns a pointer into the blob, not a copy, or null without moving when fewer than `n` bytes
  // are left.
  const unsigned char* take(std::size_t n) {
    if (left_ < n) return nullptr;
    const unsigned char* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  std::size_t left() const { return left_; }

 private:
  const unsigned char* p_;
  std::size_t left_;
};

}  // namespace

core::Result<std::shared_ptr<const BpeEncoder>, std::string> BpeEncoder::from_blob(
    std::string_view name, const unsigned char* data, std::size_t size) {
  const std::string what = "tokenizer vocabulary " + std::string(name);
  BlobReader in(data, size);
  const unsigned char* magic = in.take(sizeof kMagic);
  if (magic == nullptr || std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
    return core::Err{what + " is not a vocabulary blob"};
  }
  std::uint32_t split = 0, tokens = 0, total = 0, specials = 0;
  if (!in.u32(&split) || !in.u32(&tokens) || !in.u32(&total) || !in.u32(&specials)) {
    return core::Err{what + " is truncated"};
  }
  // Must come before the cast to `SplitRules` below, which would accept any number.
  if (split != static_cast<std::uint32_t>(SplitRules::kCl100k) &&
      split != static_cast<std::uint32_t>(SplitRules::kO200k)) {
    return core::Err{what + " has unknown split rules " + std::to_string(split)};
  }
  // One length byte per token, then all token texts without separators: "a" and "ab" are stored as
  // lengths 1, 2 and bytes "aab", with a total of 3. A token's rank is its position.
  const unsigned char* lengths = in.take(tokens);
  const unsigned char* bytes = lengths ? in.take(total) : nullptr;
  if (bytes == nullptr) return core::Err{what + " is truncated"};
  auto ranks = BpeRanks::build(lengths, bytes, tokens, total);
  if (!ranks) return core::Err{what + ": " + ranks.error()};
  // The constructor is private, which rules out `make_shared`. The object stays non-const until
  // its special tokens are added.
  std::shared_ptr<BpeEncoder> enc(
      new BpeEncoder(std::string(name), static_cast<SplitRules>(split), std::move(*ranks)));
  for (std::uint32_t i = 0; i < specials; ++i) {
    std::uint32_t rank = 0, len = 0;
    const unsigned char* text = nullptr;
    // The rank is read only to step over it, since counting needs just the text.
    if (!in.u32(&rank) || !in.u32(&len) || (text = in.take(len)) == nullptr) {
      return core::Err{what + " is truncated"};
    }
    std::string s(reinterpret_cast<const char*>(text), len);
    // `count_valid` looks for special tokens only where "<|" occurs, so one with another start
    // would never be found.
    if (s.size() <= kSpecialStart.size() || s.compare(0, 2, kSpecialStart) != 0) {
      return core::Err{what + " has a special token that does not start with <|"};
    }
    enc->specials_.push_back(std::move(s));
  }
  if (in.left() != 0) return core::Err{what + " has trailing bytes"};
  return std::shared_ptr<const BpeEncoder>(std::move(enc));
}

core::Result<std::shared_ptr<const BpeEncoder>, std::string> BpeEncoder::published(
    std::string_view name) {
  const auto blob = embedded_vocabulary(name);
  if (blob.data == nullptr) return core::Err{"unknown encoding " + std::string(name)};
  return from_blob(name, blob.data, blob.size);
}

std::size_t BpeEncoder::count(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Valid text, the usual case, is counted in place without a copy.
  if (core::valid_utf8_prefix(text) == n) return count_valid(p, n);
  // Not zero-filled: only what is written is read, and zeroing megabytes costs as much as
  // writing them.
  const std::unique_ptr<char[]> repaired(new char[3 * n]);
  // The buffer allows for the worst case, where each input byte is ill-formed and becomes the
  // three bytes of U+FFFD: 2 bad bytes need 6.
  const std::size_t size = core::write_utf8_lossy(text, repaired.get());
  return count_valid(reinterpret_cast<const unsigned char*>(repaired.get()), size);
}

std::size_t BpeEncoder::count_valid(const unsigned char* p, std::size_t n) const {
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  std::size_t total = 0, pos = 0;
  // Ordinary text runs up to the next special token and is split on its own, as if the special
  // token were the end of the text.
  for (std::size_t from = 0; from < n;) {
    // `pos` is where uncounted text begins and `from` where the search resumes. In "<|<|end|>" the
    // first "<|" matches nothing, so only `from` moves; the hit at 2 then counts the two bytes
    // before it as ordinary text, plus one for the token.
    const std::size_t at = text.find(kSpecialStart, from);
    if (at == std::string_view::npos) break;
    const std::string* hit = nullptr;
    for (const std::string& s : specials_) {
      // `compare` stops at the end of the text, so a cut-off "<|end|" does not match. The first
      // match in blob order wins.
      if (text.compare(at, s.size(), s) == 0) {
        hit = &s;
        break;
      }
    }
    if (hit == nullptr) {
      from = at + 1;
      continue;
    }
    total += count_ordinary(p + pos, at - pos) + 1;
    pos = from = at + hit->size();
  }
  return total + count_ordinary(p + pos, n - pos);
}

// No merge crosses a piece boundary: with "aa" as the only merge, "aaa bbb" splits into "aaa" and
// " bbb" and gives 2 + 4 = 6. The loop ends only because `next_piece` returns an end beyond `pos`.
std::size_t BpeEncoder::count_ordinary(const unsigned char* p, std::size_t n) const {
  std::size_t total = 0;
  for (std::size_t pos = 0; pos < n;) {
    const std::size_t end = next_piece(rules_, p, pos, n);
    total += ranks_.count_piece(p + pos, end - pos);
    pos = end;
  }
  return total;
}

std::size_t BpeEncoder::memory_bytes() const {
  std::size_t total = sizeof(*this) + ranks_.memory_bytes();
  for (const std::string& s : specials_) total += s.capacity();
  return total;
}

}  // namespace quillbeck::tokenizer::bpe
