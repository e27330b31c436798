#include "tokenizer/bpe_unicode.hpp"

namespace quillbeck::tokenizer::bpe {

#include "tokenizer/bpe_unicode_table.inc"

}  // namespace quillbeck::tokenizer::bpe
