// Added tokens: fixed ids for byte strings, split off before pretokenization.
#include "bpe/added_tokens.hpp"

#include <algorithm>
#include <new>

#include "bpe/added_token_matcher.hpp"
#include "bpe/merge.hpp"
#include "bpe/nfc.hpp"
#include "pretokenize/pretoken_record.hpp"
#include "bpe/seeding.hpp"

namespace quorvel {
namespace {

// Stores the ordinary encoding of a former added token again, or of a token that is
// ordinary text where it is not matched; with ignore_merges a piece that is a vocabulary
// token is that token, and `vocab` says whether it is one (a former token's is its id in
// the map; an added token's text may be in the map only as the added token itself).
void restore_ordinary_entry(Tokenizer& tok, const SharedBytes& bytes, bool vocab = true) {
  const size_t len = bytes.size();
  if (len < 1 || len > 15) return;
  auto it = tok.token_id_map->find(bytes.view());
  if (it == tok.token_id_map->end()) return;
  uint32_t ids[16];
  size_t n;
  if (tok.ignore_merges && vocab) {
    ids[0] = it->second;
    n = 1;
  } else {
    n = encode_short_piece(tok, bytes.data(), len, ids);
  }
  uint64_t v0, v1;
  // The old value must not survive, so a full pool is a resource failure here.
  if (!make_cached_value(tok.id_pool, tok.id_pool_limit, ids, n, v0, v1)) throw std::bad_alloc();
  const PackedKey key = pack_key(bytes.data(), len);
  pretoken_cache_insert(tok.pretoken_cache, key.lo, key.hi, pretoken_hash(key.lo, key.hi), v0, v1);
}

AddedTokenPass build_pass(const std::vector<AddedTokenEntry>& entries, bool normalized) {
  AddedTokenPass pass;
  std::vector<AddedTokenEntry> mine;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].normalized != normalized) continue;
    pass.entries.push_back(static_cast<uint32_t>(i));
    mine.push_back(entries[i]);
  }
  if (!mine.empty()) pass.matcher = build_added_token_matcher(mine);
  return pass;
}

void install_added_tokens(Tokenizer& tok, std::vector<AddedTokenEntry> entries) {
  // A normalized token is looked for in normalized text, so in its own normalized form.
  if (tok.nfc) {
    std::string form;
    for (AddedTokenEntry& e : entries) {
      if (e.normalized && nfc_form(e.bytes.data(), e.bytes.size(), form)) e.bytes = SharedBytes(form);
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AddedTokenEntry& a, const AddedTokenEntry& b) { return a.bytes.size() > b.bytes.size(); });
  AddedTokenPass raw = build_pass(entries, false);
  AddedTokenPass normalized = build_pass(entries, true);
  std::vector<AddedTokenEntry> old = std::move(tok.added_tokens);
  tok.added_tokens = std::move(entries);
  tok.added_raw = std::move(raw);
  tok.added_normalized = std::move(normalized);
  for (const auto& e : old) restore_ordinary_entry(tok, e.bytes);
  for (const auto& e : tok.added_tokens) {
    if (ordinary_where_unmatched(e, tok.nfc)) restore_ordinary_entry(tok, e.bytes, e.in_vocab);
  }
  seed_added_tokens(tok.added_tokens, *tok.token_id_map, tok.pretoken_cache, tok.id_pool, tok.id_pool_limit,
                    tok.nfc);
}

}  // namespace

void set_added_tokens(Tokenizer& tok, std::vector<std::pair<std::string, uint32_t>> tokens) {
  std::vector<AddedTokenEntry> entries;
  entries.reserve(tokens.size());
  for (auto& [bytes, id] : tokens) entries.push_back(AddedTokenEntry{SharedBytes(bytes), id});
  set_added_token_entries(tok, std::move(entries));
}

void set_added_token_entries(Tokenizer& tok, std::vector<AddedTokenEntry> entries) {
  std::erase_if(entries, [](const AddedTokenEntry& e) { return e.bytes.empty(); });
  install_added_tokens(tok, std::move(entries));
}

void add_special_token(Tokenizer& tok, std::string_view bytes, uint32_t id) {
  // Copy on write: other tokenizers may share the vocabulary and the id map.
  std::shared_ptr<Vocab> vocab =
      tok.vocab.use_count() == 1 ? std::const_pointer_cast<Vocab>(tok.vocab) : std::make_shared<Vocab>(*tok.vocab);
  tok.vocab = vocab;
  if (id >= vocab->size()) vocab->resize(static_cast<size_t>(id) + 1);
  SharedBytes shared(bytes);
  if ((*vocab)[id].empty() && !shared.empty()) {
    (*vocab)[id] = shared;
    std::shared_ptr<TokenIdMap> map = tok.token_id_map.use_count() == 1
                                          ? std::const_pointer_cast<TokenIdMap>(tok.token_id_map)
                                          : std::make_shared<TokenIdMap>(*tok.token_id_map);
    tok.token_id_map = map;
    map->insert_or_assign(shared, id);
  }
  std::vector<AddedTokenEntry> entries = tok.added_tokens;
  if (!shared.empty()) entries.push_back(AddedTokenEntry{shared, id});
  install_added_tokens(tok, std::move(entries));
}

}  // namespace quorvel
