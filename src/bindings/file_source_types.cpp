/*
 * Defines the Python classes that describe input files, and turns an encode argument into a native
 * FileSourceSpec. The classes share one instance layout, which owns a spec holding the paths and
 * the document format. A constructor reads all its arguments into a local spec first, and only
 * then is an instance allocated to take it over. On the encode side, a source object yields a copy
 * of its spec, while a plain path or list of paths gets a format chosen from the path.
 */
#include "bindings/file_source_types.hpp"

#include <memory>

#include "bindings/args.hpp"
#include "bindings/borrow.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/types.hpp"
#include "input/input.hpp"
#include "util/debug_quote.hpp"
#include "util/utf8.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

namespace {

// The base class and both subclasses use this layout, so one cast, one repr and one extraction
// serve them all; a field added here affects all three.
struct FileSourceObject {
  PyObject_HEAD
  FileSourceSpec* spec;  // null only in a Python subclass that bypassed the constructors
  BorrowFlag borrow;

  // Deleting null does nothing, so an instance without a spec can be destroyed too.
  void destroy() {
    delete spec;
    spec = nullptr;
  }
};

// An unchecked cast: the caller must already know that the object is a FileSource instance.
FileSourceObject* as_source(PyObject* self) { return reinterpret_cast<FileSourceObject*>(self); }

// A lone str is refused by sequence_items, so "a.txt" is not taken for five one-letter paths.
std::vector<std::string> to_paths(PyObject* obj) {
  std::vector<Ref> items = sequence_items(obj);
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (const Ref& item : items) paths.push_back(to_path(item.get()));
  return paths;
}

// Accepts bytes, a bytearray or a sequence of integers: [13, 10] gives a carriage return and a
// line feed. The bytes are copied, so later changes to a bytearray do not reach the spec.
std::string to_separator(PyObject* obj) {
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  if (PyByteArray_Check(obj))
    return std::string(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
  std::vector<Ref> items = sequence_items(obj);
  std::string out;
  out.reserve(items.size());
  for (const Ref& item : items) {
    uint32_t v = to_u32(item.get());
    // to_u32 lets 256 through, and the cast below would cut it down to 0.
    if (v > 255) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    out.push_back(static_cast<char>(v));
  }
  return out;
}

Ref new_source(PyTypeObject* type, FileSourceSpec&& spec) {
  // Held by a unique_ptr until the instance exists, so a throw during allocation still frees the
  // spec.
  auto owned = std::make_unique<FileSourceSpec>(std::move(spec));
  auto* obj = allocate_instance<FileSourceObject>(type);
  obj->spec = owned.release();
  // Built in place, because memory allocated for a Python object has had no C++ constructor run on
  // it.
  new (&obj->borrow) BorrowFlag(0);
  return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

const char* const kTextParams[] = {"paths", "separator"};
const Signature kTextSignature{"__new__", "TextFileSource", kTextParams, 2, 1};
const char* const kJsonlParams[] = {"paths", "field"};
const Signature kJsonlSignature{"__new__", "JsonlFileSource", kJsonlParams, 2, 1};

PyObject* text_source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_object([&] {
    PyObject* a[2];
    bind_tuple(kTextSignature, args, kwargs, a);
    FileSourceSpec spec;
    spec.paths = with_note("paths", [&] { return to_paths(a[0]); });
    TextFormat format;
    // An omitted separator and None both leave it unset, which makes each file a single document.
    if (a[1] && a[1] != Py_None) format.separator = with_note("separator", [&] { return to_separator(a[1]); });
    spec.format = std::move(format);
    return new_source(type, std::move(spec));
  });
}

PyObject* jsonl_source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_object([&] {
    PyObject* a[2];
    bind_tuple(kJsonlSignature, args, kwargs, a);
    FileSourceSpec spec;
    spec.paths = with_note("paths", [&] { return to_paths(a[0]); });
    JsonlFormat format;
    // Only an omitted field keeps the default; an explicit None goes to to_str and raises
    // TypeError. The view points into the str object, so it is copied into the spec.
    if (a[1]) format.field = std::string(with_note("field", [&] { return to_str(a[1]); }));
    spec.format = std::move(format);
    return new_source(type, std::move(spec));
  });
}

// Shows the number of paths rather than the paths: three files without a separator give
// TextFileSource(paths=[3 files]).
PyObject* file_source_repr(PyObject* self) {
  return guarded_object([&] {
    FileSourceObject* obj = as_source(self);
    SharedBorrow borrow(obj->borrow);
    if (!obj->spec) internal_error("FileSource used before construction");
    const FileSourceSpec& spec = *obj->spec;
    std::string count = std::to_string(spec.paths.size());
    std::string text;
    if (const auto* t = std::get_if<TextFormat>(&spec.format)) {
      text = "TextFileSource(paths=[" + count + " files]";
      // A separator is arbitrary bytes and need not be valid UTF-8, hence the lossy decoding
      // before quoting.
      if (t->separator) text += ", separator=" + debug_quote(utf8_lossy(*t->separator));
      text += ')';
    } else {
      // std::get throws for any other alternative, so a further format would need its own branch
      // here.
      const auto& j = std::get<JsonlFormat>(spec.format);
      text = "JsonlFileSource(paths=[" + count + " files], field=" + debug_quote(j.field) + ")";
    }
    return make_str(text);
  });
}

// The subclasses' tables list only a constructor; they inherit this repr from the base class.
const PyType_Slot g_base_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(file_source_repr)},
    {0, nullptr},
};
const PyType_Slot g_text_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(text_source_new)},
    {0, nullptr},
};
const PyType_Slot g_jsonl_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(jsonl_source_new)},
    {0, nullptr},
};

constexpr const char* kBaseDoc =
    "Base class for file sources. Not directly constructible from Python \xe2\x80\x94\n"
    "use `TextFileSource` or `JsonlFileSource`, which pin down the document\n"
    "format and its parameters. Compression (.gz/.zst) is always detected\n"
    "from the file extension, independent of the source type.";
// The interpreter splits the docstring at the "--" line and exposes the part before it as the text
// signature, which requires the leading name to match the class name.
constexpr const char* kTextDoc =
    "TextFileSource(paths, separator=None)\n--\n\n"
    "Plain-text files. With `separator`, documents are the pieces between\n"
    "separator occurrences (the separator itself belongs to no document);\n"
    "without one, each file is a single document.";
constexpr const char* kJsonlDoc =
    "JsonlFileSource(paths, field=\"text\")\n--\n\n"
    "JSON Lines files: one document per line, text taken from `field`.";

}  // namespace

// The pointer stays null if the build yields no class, so the next call tries again.
PyTypeObject* file_source_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static const ClassRecord record{"builtins.FileSource",
                                    kBaseDoc,
                                    sizeof(FileSourceObject),
                                    true,
                                    false,
                                    dealloc_instance<FileSourceObject>,
                                    g_base_slots,
                                    nullptr,
                                    nullptr,
                                    nullptr};
    type = build_class(record);
  }
  return type;
}

// The record names the base by its function rather than a class pointer, since the base class is
// itself built on request.
PyTypeObject* text_file_source_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static const ClassRecord record{"builtins.TextFileSource",
                                    kTextDoc,
                                    sizeof(FileSourceObject),
                                    false,
                                    true,
                                    dealloc_instance<FileSourceObject>,
                                    g_text_slots,
                                    nullptr,
                                    nullptr,
                                    file_source_type};
    type = build_class(record);
  }
  return type;
}

PyTypeObject* jsonl_file_source_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static const ClassRecord record{"builtins.JsonlFileSource",
                                    kJsonlDoc,
                                    sizeof(FileSourceObject),
                                    false,
                                    true,
                                    dealloc_instance<FileSourceObject>,
                                    g_jsonl_slots,
                                    nullptr,
                                    nullptr,
                                    file_source_type};
    type = build_class(record);
  }
  return type;
}

// Returns nullopt both for an object of another type and for an instance that has no spec. The
// result is a copy made under the borrow, so it stays valid after the borrow ends and the object
// is gone.
std::optional<FileSourceSpec> extract_file_source(PyObject* obj) {
  PyTypeObject* base = require_type(file_source_type, "FileSource");
  if (!is_instance_of(obj, base)) return std::nullopt;
  FileSourceObject* source = as_source(obj);
  SharedBorrow borrow(source->borrow);
  if (!source->spec) return std::nullopt;
  return *source->spec;
}

namespace {

// A bare path carries no parameters, so either format is used with its defaults.
FileFormat format_of_path(const std::string& path) {
  if (classify_path(path).is_jsonl) return JsonlFormat{};
  return TextFormat{};
}

}  // namespace

FileSourceSpec resolve_encode_source(PyObject* obj) {
  if (auto spec = extract_file_source(obj)) return std::move(*spec);
  // The single-path reading, then the path-list one. Where both fail, one message names what
  // was expected; its cause is what the argument's own code raised, the path reading's first
  // (what an object with __fspath__ meant).
  FileSourceSpec spec;
  std::string path;
  if (!failed_with_python_error([&] { path = to_path(obj); })) {
    spec.format = format_of_path(path);
    spec.paths.push_back(std::move(path));
    return spec;
  }
  // Takes the first error out of the indicator before the second reading calls into Python, which
  // must start with none pending.
  FailedReading as_path;
  if (!failed_with_python_error([&] { spec.paths = to_paths(obj); })) {
    // The first path decides for the whole list: if it is classified as JSONL, the others are read
    // as JSONL too. An empty list has no first path and gets the text format.
    spec.format = spec.paths.empty() ? FileFormat(TextFormat{}) : format_of_path(spec.paths[0]);
    return spec;
  }
  // For the argument 5 both readings are refused by type checks, not by Python code, so the new
  // TypeError has no cause and ends in "got <class 'int'>".
  FailedReading failed = FailedReading::first_raised_by_python(std::move(as_path), FailedReading());
  failed.replace(PyExc_TypeError, "expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got " + type_str(obj));
}

// The reference points into the object, so the caller must have checked its type and must keep it
// alive while using the flag.
BorrowFlag& file_source_borrow_flag(PyObject* obj) { return as_source(obj)->borrow; }

}  // namespace quorvel::py
