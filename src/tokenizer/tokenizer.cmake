# Token counting: the published o200k_base and cl100k_base vocabularies, turned at build time
# into compact blobs that bpe_embedded.cpp pulls into the program with .incbin, so the daemon
# needs no vocabulary file at run time.
#
# The vocabularies come from the npm package `tiktoken` installed in tests/peers by scripts/setup.

set(QB_TOKENIZER_ENCODINGS_DIR ${PROJECT_SOURCE_DIR}/tests/peers/node_modules/tiktoken/encoders
    CACHE PATH "Directory of the published tokenizer encodings (<name>.json)")
set(_qb_tok_names o200k_base cl100k_base)

find_program(QB_NODE node)
if(NOT QB_NODE)
  message(FATAL_ERROR "node not found: the tokenizer vocabularies are generated with node. "
                      "Run scripts/setup first.")
endif()
set(_qb_tok_inputs)
foreach(_name IN LISTS _qb_tok_names)
  set(_json ${QB_TOKENIZER_ENCODINGS_DIR}/${_name}.json)
  if(NOT EXISTS ${_json})
    message(FATAL_ERROR "tokenizer vocabulary ${_json} is missing. Run scripts/setup first "
                        "(it installs the npm packages of tests/peers).")
  endif()
  list(APPEND _qb_tok_inputs ${_json})
endforeach()

set(_qb_tok_out ${CMAKE_CURRENT_BINARY_DIR}/tokenizer_vocab)
file(MAKE_DIRECTORY ${_qb_tok_out})
set(_qb_tok_blobs)
foreach(_name IN LISTS _qb_tok_names)
  list(APPEND _qb_tok_blobs ${_qb_tok_out}/${_name}.bin)
endforeach()
add_custom_command(
  OUTPUT ${_qb_tok_blobs} ${_qb_tok_out}/bpe_vocab_stamp.h
  COMMAND ${QB_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tokenizer_vocab_gen.mjs
          ${QB_TOKENIZER_ENCODINGS_DIR} ${_qb_tok_out} ${_qb_tok_names}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tokenizer_vocab_gen.mjs ${_qb_tok_inputs}
  COMMENT "Generating tokenizer vocabularies"
  VERBATIM)
target_sources(qb_tokenizer PRIVATE ${_qb_tok_out}/bpe_vocab_stamp.h)
target_include_directories(qb_tokenizer PRIVATE ${_qb_tok_out})
set_source_files_properties(
  ${CMAKE_CURRENT_SOURCE_DIR}/bpe_embedded.cpp
  PROPERTIES COMPILE_DEFINITIONS "QB_BPE_BLOB_DIR=\"${_qb_tok_out}\""
             OBJECT_DEPENDS "${_qb_tok_blobs};${_qb_tok_out}/bpe_vocab_stamp.h")

# The differential test against the reference tokenizer: a node script generates a corpus and
# compares its counts with those of a small counting tool built on this library.
if(QB_BUILD_TESTS)
  add_executable(qb_bpe_count_tool ${CMAKE_CURRENT_SOURCE_DIR}/tokenizer_difftest/count_tool.cpp)
  target_link_libraries(qb_bpe_count_tool PRIVATE qb_tokenizer)
  add_test(NAME tokenizer_reference
           COMMAND ${QB_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tokenizer_difftest/difftest.cjs
                   $<TARGET_FILE:qb_bpe_count_tool> ${PROJECT_SOURCE_DIR}/tests/peers)
  set_tests_properties(tokenizer_reference PROPERTIES TIMEOUT 600)
endif()
