// Reading the `inputs` argument of the batch methods: an awkward array of strings or
// bytestrings, or a sequence of str or of bytes, into borrowed document slices. The call
// keeps every object the slices point into alive until it returns.
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "bindings/python.hpp"

namespace quorvel::py {

enum class DocumentKind { Text, Bytes };

// One document of a list: a view into a str's UTF-8 form or a bytes buffer, or into an
// owned copy of a bytearray.
struct DocumentRef {
  std::string_view text;
  DocumentKind kind;
  std::unique_ptr<char[]> copy;  // set for bytearray elements only
};

struct BatchInputs {
  bool awkward = false;
  // Awkward: the flat content (uint8) and counts (int64) arrays, kept for the call.
  Ref content;
  Ref counts;
  // List: the element objects, kept for the call.
  std::vector<Ref> elements;
  std::vector<std::unique_ptr<char[]>> copies;  // bytearray contents
  DocumentKind kind = DocumentKind::Bytes;      // of the whole list; awkward is bytes
  // The document slices in order, ready for the engine.
  std::vector<std::string_view> documents;
};

// One element: str (its UTF-8 form), bytes (in place) or bytearray (copied); anything
// else is a TypeError "expected str or bytes, got {}{}".
DocumentRef extract_document(PyObject* element);

// The whole argument, awkward first, then a sequence of documents. Awkward arrays are
// checked (1-D, dtypes, contiguity) and cut into slices here, with the lock held; the
// counts never point outside the content.
BatchInputs read_batch_inputs(PyObject* inputs);

}  // namespace quorvel::py
