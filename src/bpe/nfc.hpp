// NFC for tokenizers with an NFC normalizer: a quick check first, and the full
// normalisation only for the stretches the check cannot pass, so text that is already in
// NFC is neither copied nor allocated for. Both come from our own Unicode 9.0.0 tables
// (nfc_data.hpp), the version Hugging Face's normalizer behaves as, so ids do not depend
// on the system's libraries and equal the reference's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel {

// Whether text[0, len) is valid UTF-8 and not in NFC; then writes its NFC form to `nfc`
// (its contents are unspecified otherwise). Text that is not valid UTF-8 as a whole is
// left as it is.
bool nfc_form(const uint8_t* text, size_t len, std::string& nfc);

// The quick-check value of a code point, generated from the same data as the normalisation
// (tools/gen_nfc_tables.py): NFC_QUICK_CHECK_BOUNDARY for a starter before which
// normalisation never looks back (text may be cut there and each side normalised alone), 1..254 for a mark whose
// canonical combining class that is and which never changes nor combines with what comes
// before it, NFC_QUICK_CHECK_MAYBE for everything else (composes with what comes before,
// changes alone, or a starter that is no safe cut). Exposed for the tests.
constexpr uint8_t NFC_QUICK_CHECK_BOUNDARY = 0;
constexpr uint8_t NFC_QUICK_CHECK_MAYBE = 255;
uint8_t nfc_quick_check(uint32_t cp);

}  // namespace quorvel
