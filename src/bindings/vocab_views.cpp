/*
 * Copies vocabulary bytes and merge pairs into new Python dicts, lists and tuples. A failed Python
 * call throws, and the Ref holders then release what was built so far.
 */
#include "bindings/vocab_views.hpp"

namespace quorvel::py {

Ref bytes_of(std::string_view b) {
  return Ref::check(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

Ref vocab_to_dict(const Vocab& vocab) {
  Ref dict = Ref::check(PyDict_New());
  for (size_t id = 0; id < vocab.size(); ++id) {
    // The key is the table position, so skipping does not shift later ids: with id 1 empty, the
    // keys run 0, 2.
    if (vocab[id].empty()) continue;  // a hole: no token has this id
    Ref key = Ref::check(PyLong_FromSize_t(id));
    Ref value = bytes_of(vocab[id].view());
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_error_set();
  }
  return dict;
}

Ref byte_pairs_to_list(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  for (size_t i = 0; i < pairs.size(); ++i) {
    Ref left = bytes_of(pairs[i].first);
    Ref right = bytes_of(pairs[i].second);
    PyObject* pair = PyTuple_Pack(2, left.get(), right.get());
    if (!pair) throw_error_set();
    // Unlike PyDict_SetItem, this takes over the reference, hence the raw pointer.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

}  // namespace quorvel::py
