// FileSource, TextFileSource and JsonlFileSource: immutable lists of input paths with
// one document format, made in Python and read natively by the file roads.
#pragma once
#include <optional>

#include "bindings/borrow.hpp"
#include "bindings/python.hpp"
#include "input/file_source.hpp"

namespace quorvel::py {

// A copy of the object's FileSourceSpec, or nothing when it is no FileSource instance.
// Raises the borrow error when the object is exclusively borrowed.
std::optional<FileSourceSpec> extract_file_source(PyObject* obj);

// The source argument of encode_files: a file source (its copy), a single path, or a
// sequence of paths (the format chosen from the first name: ".jsonl" files are JSON Lines
// with the field "text", anything else plain text). Anything else is a TypeError.
FileSourceSpec resolve_encode_source(PyObject* obj);

// The borrow flag of a FileSource instance (the caller checked the type).
BorrowFlag& file_source_borrow_flag(PyObject* obj);

// The three classes (built on first request); the last two derive from the first.
PyTypeObject* file_source_type();
PyTypeObject* text_file_source_type();
PyTypeObject* jsonl_file_source_type();

}  // namespace quorvel::py
