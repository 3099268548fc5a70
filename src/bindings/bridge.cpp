#include "bindings/bridge.hpp"

#include <cstring>

#include "bpe/encode.hpp"
#include "bindings/args.hpp"
#include "bindings/bpe_tokenizer.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/inputs.hpp"
#include "bindings/outputs.hpp"
#include "bindings/token_ids.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

namespace {

BpeState& state_of(PyObject* self) {
  BpeTokenizerObject* obj = as_bpe(self);
  if (!obj->state) internal_error("BPETokenizer used before construction");
  return *obj->state;
}

const char* const kInput[] = {"input"};
const Signature kEncode{"encode", "BPETokenizer", kInput, 1, 1};

IdBuffer encode_document(Tokenizer& tok, std::string_view text) {
  IdBuffer ids;
  encode_text(tok, reinterpret_cast<const uint8_t*>(text.data()), text.size(), ids);
  return ids;
}

const char* const kTokens[] = {"tokens"};
const Signature kDecode{"decode", "BPETokenizer", kTokens, 1, 1};

}  // namespace

PyObject* bpe_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kEncode, args, nargs, kwnames, a);
    ExclusiveBorrow borrow(as_bpe(self)->borrow);
    DocumentRef doc = extract_document(a[0]);
    IdBuffer ids = encode_document(state_of(self).main, doc.text);
    return numpy_from_ids(std::move(ids));
  });
}

PyObject* bpe_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kDecode, args, nargs, kwnames, a);
    SharedBorrow borrow(as_bpe(self)->borrow);
    TokenIds tokens = with_note("tokens", [&] { return extract_token_ids(a[0]); });
    // The ids are checked and sized in one pass and copied in another. An array's memory
    // may be written meanwhile by another thread (NumPy lets the lock go while it writes)
    // or process (shared memory), so both passes read one private copy of it: ids read
    // twice from the array overran the result when they changed in between.
    if (tokens.owned.empty() && !tokens.ids.empty()) {
      tokens.owned.assign(tokens.ids.begin(), tokens.ids.end());
      tokens.ids = tokens.owned;
    }
    const Vocab& vocab = *state_of(self).main.vocab;
    size_t total = 0;
    for (uint32_t id : tokens.ids) {
      if (id >= vocab.size()) {
        raise(PyExc_ValueError, "token id " + std::to_string(id) + " is out of range for a vocabulary of " +
                                    std::to_string(vocab.size()) + " tokens");
      }
      total += vocab[id].size();
    }
    Ref out = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    char* dst = PyBytes_AS_STRING(out.get());
    for (uint32_t id : tokens.ids) {
      std::string_view token = vocab[id].view();
      if (!token.empty()) std::memcpy(dst, token.data(), token.size());
      dst += token.size();
    }
    return out;
  });
}

}  // namespace quorvel::py
