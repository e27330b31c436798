#include "tokenizer/bpe_embedded.hpp"

// Written by the build next to the blobs; it holds digests of their contents, so that a compiler
// cache sees a different translation unit whenever a blob changes.
#include "bpe_vocab_stamp.h"

#ifndef QB_BPE_BLOB_DIR
#error "QB_BPE_BLOB_DIR must name the directory of the generated vocabulary blobs"
#endif

// The blobs go into read-only data as they are, with a symbol at each end.
// clang-format off
#define QB_BPE_EMBED(sym, file)                          \
  ".section .rodata.qb_bpe_" #sym ",\"a\",@progbits\n"   \
  ".balign 16\n"                                         \
  ".globl qb_bpe_" #sym "_begin\n"                       \
  "qb_bpe_" #sym "_begin:\n"                             \
  ".incbin \"" QB_BPE_BLOB_DIR "/" file "\"\n"           \
  ".globl qb_bpe_" #sym "_end\n"                         \
  "qb_bpe_" #sym "_end:\n"                               \
  ".previous\n"
// clang-format on

__asm__(QB_BPE_EMBED(o200k, "o200k_base.bin") QB_BPE_EMBED(cl100k, "cl100k_base.bin"));

extern "C" {
extern const unsigned char qb_bpe_o200k_begin[];
extern const unsigned char qb_bpe_o200k_end[];
extern const unsigned char qb_bpe_cl100k_begin[];
extern const unsigned char qb_bpe_cl100k_end[];
}

namespace quillbeck::tokenizer::bpe {

EmbeddedBlob embedded_vocabulary(std::string_view name) {
  static_assert(sizeof(QB_BPE_VOCAB_STAMP) > 1);
  if (name == "o200k_base") {
    return {qb_bpe_o200k_begin, static_cast<std::size_t>(qb_bpe_o200k_end - qb_bpe_o200k_begin)};
  }
  if (name == "cl100k_base") {
    return {qb_bpe_cl100k_begin, static_cast<std::size_t>(qb_bpe_cl100k_end - qb_bpe_cl100k_begin)};
  }
  return {};
}

}  // namespace quillbeck::tokenizer::bpe
