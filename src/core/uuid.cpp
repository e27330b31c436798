#include "core/uuid.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/crypto.hpp"

namespace quillbeck::core {
namespace {

constexpr int kCounterBits = 42;  // 12 bits of rand_a + 30 high bits of rand_b
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
// A fresh counter keeps its top bit clear, so at least 2^41 ids fit in one millisecond.
constexpr std::uint64_t kSeedMask = (std::uint64_t{1} << (kCounterBits - 1)) - 1;
constexpr std::int64_t kMaxMs = (std::int64_t{1} << 48) - 1;

// Bumped in a forked child, so that it never hands out the random bytes its parent already
// held in its buffers.
std::atomic<std::uint64_t> fork_generation{0};

// Random bytes for ids, drawn from the generator a few hundred at a time: one call per id would
// cost a system call per id (the generator checks the process id on every call).
class RandomBuffer {
 public:
  void fill(void* out, std::size_t n) {
    const auto gen = fork_generation.load(std::memory_order_relaxed);
    if (gen != generation_) {
      generation_ = gen;
      used_ = sizeof bytes_;
    }
    if (sizeof bytes_ - used_ < n) refill();
    std::memcpy(out, bytes_ + used_, n);
    std::memset(bytes_ + used_, 0, n);
    used_ += n;
  }

 private:
  void refill() {
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr,
                       [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
    // A failure means the process cannot make unpredictable values at all; there is no
    // sensible id to return instead.
    auto bytes = random_bytes(sizeof bytes_);
    if (!bytes) throw std::runtime_error("uuid: " + bytes.error().to_string());
    std::memcpy(bytes_, bytes->data(), sizeof bytes_);
    used_ = 0;
  }

  unsigned char bytes_[256] = {};
  std::size_t used_ = sizeof bytes_;
  std::uint64_t generation_ = 0;
};

void fill_random(void* out, std::size_t n) {
  thread_local RandomBuffer buffer;
  buffer.fill(out, n);
}

std::int64_t system_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void Uuid::write_text(char* out) const noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 0xF];
  }
}

std::string Uuid::to_string() const {
  std::string out(kTextSize, '\0');
  write_text(out.data());
  return out;
}

std::int64_t Uuid::unix_ms() const noexcept {
  std::int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

UuidV7Generator::UuidV7Generator() : UuidV7Generator(ClockMs(system_ms)) {}
UuidV7Generator::UuidV7Generator(ClockMs clock) : clock_(std::move(clock)) {}

void UuidV7Generator::reseed_counter_locked() {
  std::uint64_t r = 0;
  fill_random(&r, sizeof r);
  counter_ = r & kSeedMask;
}

Uuid UuidV7Generator::next() {
  std::uint32_t tail = 0;
  fill_random(&tail, sizeof tail);

  std::int64_t ms;
  std::uint64_t counter;
  {
    std::lock_guard lock(mu_);
    std::int64_t now = clock_();
    if (now < 0) now = 0;
    if (now > kMaxMs) now = kMaxMs;
    if (now > last_ms_) {
      last_ms_ = now;
      reseed_counter_locked();
    } else if (counter_ < kCounterMax) {
      // Same millisecond, or the clock stepped back: keep the last timestamp and count on.
      ++counter_;
    } else {
      // Counter exhausted: borrow the next millisecond.
      ++last_ms_;
      reseed_counter_locked();
    }
    ms = last_ms_;
    counter = counter_;
  }

  Uuid u;
  auto& b = u.bytes;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  b[7] = static_cast<std::uint8_t>(counter >> 30);
  b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  b[9] = static_cast<std::uint8_t>(counter >> 16);
  b[10] = static_cast<std::uint8_t>(counter >> 8);
  b[11] = static_cast<std::uint8_t>(counter);
  std::memcpy(&b[12], &tail, sizeof tail);
  return u;
}

Uuid new_uuid_v7() {
  static UuidV7Generator generator;
  return generator.next();
}

}  // namespace quillbeck::core
