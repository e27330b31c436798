/*
 * Estimates what a request will cost before its real usage is known. Input tokens come from the
 * text extracted from the body, output tokens are a flat figure per provider, and the caller
 * passes both counts to the price lookup. No state is kept between calls.
 */
#include "proxy/estimate.hpp"

#include <limits>
#include <string>

#include "proxy/anthropic_count.hpp"
#include "proxy/body.hpp"

namespace quillbeck::proxy {

std::int64_t estimate_input_tokens_openai(const tokenizer::TokenizerHandle& tokenizer,
                                          std::string_view model, std::string_view text) {
  auto n = tokenizer.count_tokens(model, text);
  // Measures the extracted text, not the whole body: 9 bytes give 3, empty text gives 0.
  if (!n) return bytes_div4_ceil(text.size());
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  // Compared while still unsigned, since a larger count would turn negative in the cast.
  return static_cast<std::int64_t>(*n > kMax ? kMax : *n);
}

http::Task<std::int64_t> estimate_openai_body(const tokenizer::TokenizerHandle& tokenizer,
                                              std::string_view model, std::string_view body,
                                              store::BlockingPool* cpu) {
  // Holds a reference and two views, so the tokenizer, model and body must outlive the task,
  // including its wait on the pool.
  auto count = [&tokenizer, model, body] {
    const std::string text = extract_openai_text(body);
    return estimate_input_tokens_openai(tokenizer, model, text);
  };
  if (cpu != nullptr && body.size() > kCpuOffloadBytes) co_return co_await cpu->run(count);
  co_return count();
}

std::int64_t output_allowance(std::string_view provider) noexcept {
  return provider == "anthropic" ? 1024 : 512;
}

std::int64_t projected_cost_cents(const config::PricingTable& prices, std::string_view provider,
                                  std::string_view model, std::int64_t input_tokens,
                                  std::int64_t output_tokens) {
  const config::ModelPrice* row = prices.lookup(provider, model);
  // A caller cannot tell this 0 from a price that is really zero.
  if (row == nullptr) return 0;
  return row->estimate_cents(input_tokens, output_tokens);
}

}  // namespace quillbeck::proxy
