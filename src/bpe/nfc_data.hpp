// The NFC tables that tools/gen_nfc_tables.py generates into nfc_data.cpp, from the
// Unicode 9.0.0 data kept in tools/ucd-9.0 (the version Hugging Face's NFC normalizer
// behaves as). Hangul syllables are left to their rule and appear in none but the quick
// check.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quorvel {

// A value that holds from `first` up to the next run's first code point.
struct NfcRun {
  uint32_t first;
  uint8_t value;
};

// The full canonical decomposition of `cp`: NFC_DECOMPOSED_CODE_POINTS[offset, offset + length).
struct NfcDecomposition {
  uint32_t cp;
  uint16_t offset;
  uint8_t length;
};

// `first` followed by `second` composes into `composite`; sorted by (first, second).
struct NfcComposition {
  uint32_t first;
  uint32_t second;
  uint32_t composite;
};

extern const NfcRun NFC_COMBINING_CLASS_RUNS[];
extern const size_t NFC_COMBINING_CLASS_RUN_COUNT;
extern const NfcRun NFC_QUICK_CHECK_RUNS[];  // the values of nfc_quick_check
extern const size_t NFC_QUICK_CHECK_RUN_COUNT;
extern const uint32_t NFC_DECOMPOSED_CODE_POINTS[];
extern const NfcDecomposition NFC_DECOMPOSITIONS[];  // sorted by cp
extern const size_t NFC_DECOMPOSITION_COUNT;
extern const NfcComposition NFC_COMPOSITIONS[];
extern const size_t NFC_COMPOSITION_COUNT;

}  // namespace quorvel
