// tokenizer.json: any bytes end as a tokenizer or a positioned error, never a crash, a
// leak or undefined behaviour; what parses is handed to the loaders as from_hf does.
#include <string_view>

#include "load_tokenizer/hf.hpp"
#include "load_tokenizer/hf_bpe.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_tokenizer_json(text);
  if (!parsed.ok()) {
    if (parsed.error().line < 1 || parsed.error().column < 1 || json_read_error_text(parsed.error()).empty())
      __builtin_trap();
    return 0;
  }
  if (parsed.value().model.byte_fallback) (void)load_hf_sentencepiece(parsed.value());
  else (void)load_hf_bpe(parsed.value());
  return 0;
}
