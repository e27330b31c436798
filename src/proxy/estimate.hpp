#pragma once
// The rest of a request's price: the OpenAI input estimate (our tokenizer; a body over
// kCpuOffloadBytes is read and counted on the CPU pool), the fixed output allowances and the
// projected cost from one price-table snapshot. Safe from any thread or coroutine.
#include <cstdint>
#include <string_view>

#include "config/pricing.hpp"
#include "http/common.hpp"
#include "store/blocking_pool.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillbeck::proxy {

// The tokenizer's count of `text` for `model`, capped at the int64 maximum; the byte count
// (length / 4, rounded up) when the tokenizer fails.
std::int64_t estimate_input_tokens_openai(const tokenizer::TokenizerHandle& tokenizer,
                                          std::string_view model, std::string_view text);

// extract_openai_text then estimate_input_tokens_openai, on `cpu` when the body is large.
http::Task<std::int64_t> estimate_openai_body(const tokenizer::TokenizerHandle& tokenizer,
                                              std::string_view model, std::string_view body,
                                              store::BlockingPool* cpu = nullptr);

// 1024 for "anthropic", 512 otherwise.
std::int64_t output_allowance(std::string_view provider) noexcept;

// The price row's estimate for (input, output); 0 without a row.
std::int64_t projected_cost_cents(const config::PricingTable& prices, std::string_view provider,
                                  std::string_view model, std::int64_t input_tokens,
                                  std::int64_t output_tokens);

}  // namespace quillbeck::proxy
