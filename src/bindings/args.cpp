/*
 * Matches the arguments of a Python call to the parameter slots of a Signature, and raises a
 * TypeError when they do not fit. Both binders clear the slots, store positional values by index,
 * place keywords by name and look for gaps last. That order carries the checks: a keyword is a
 * duplicate because its slot is already filled, and an empty slot means a missing argument only
 * once both kinds are placed.
 */
#include "bindings/args.hpp"

#include <string>
#include <vector>

namespace quorvel::py {

namespace {

std::string full_name(const Signature& sig) {
  std::string s;
  if (sig.class_name) {
    s += sig.class_name;
    s += '.';
  }
  s += sig.name;
  s += "()";
  return s;
}

// With one required parameter of two and three values given, the text reads "takes from 1 to 2
// positional arguments but 3 were given".
[[noreturn]] void too_many_positional(const Signature& sig, size_t given) {
  const char* was = given == 1 ? "was" : "were";
  std::string msg = full_name(sig);
  if (sig.n_required_positional != sig.n_positional) {
    msg += " takes from " + std::to_string(sig.n_required_positional) + " to " + std::to_string(sig.n_positional);
  } else {
    msg += " takes " + std::to_string(sig.n_positional);
  }
  msg += " positional arguments but " + std::to_string(given) + " " + was + " given";
  raise(PyExc_TypeError, msg);
}

[[noreturn]] void missing_arguments(const Signature& sig, const char* kind, const std::vector<const char*>& names) {
  std::string msg = full_name(sig) + " missing " + std::to_string(names.size()) + " required " + kind + " argument" +
                    (names.size() == 1 ? "" : "s") + ": ";
  // Two names are joined as 'a' and 'b', three as 'a', 'b', and 'c': the comma appears only from
  // three names on.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) msg += ',';
      msg += i + 1 == names.size() ? " and " : " ";
    }
    msg += '\'';
    msg += names[i];
    msg += '\'';
  }
  raise(PyExc_TypeError, msg);
}

// Places one keyword argument; the key must be a str naming a parameter not yet given.
void place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, full_name(sig) + " keywords must be strings");
  for (size_t i = 0; i < sig.size(); ++i) {
    // Slots run through the positional names first, then the keyword-only ones: with two
    // positional parameters, slot 2 is keyword_only[0].
    const char* pname = i < sig.n_positional ? sig.positional[i] : sig.keyword_only[i - sig.n_positional];
    if (PyUnicode_CompareWithASCIIString(key, pname) == 0) {
      if (out[i]) {
        raise(PyExc_TypeError, full_name(sig) + " got multiple values for argument '" + pname + "'");
      }
      out[i] = value;
      return;
    }
  }
  // The conversion fails for a str with lone surrogates; Python has then set its own error, which
  // is passed on as it is.
  const char* text = PyUnicode_AsUTF8(key);
  if (!text) throw_error_set();
  raise(PyExc_TypeError, full_name(sig) + " got an unexpected keyword argument '" + text + "'");
}

void check_required(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.n_required_positional; ++i)
    if (!out[i]) missing.push_back(sig.positional[i]);
  // Raising here means `missing` is empty when the keyword-only names are collected, so one
  // message never mixes both kinds.
  if (!missing.empty()) missing_arguments(sig, "positional", missing);
  for (size_t k = 0; k < sig.n_keyword_only; ++k) {
    bool required = sig.keyword_only_required && sig.keyword_only_required[k];
    if (required && !out[sig.n_positional + k]) missing.push_back(sig.keyword_only[k]);
  }
  if (!missing.empty()) missing_arguments(sig, "keyword", missing);
}

}  // namespace

void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (size_t i = 0; i < sig.size(); ++i) out[i] = nullptr;
  size_t npos = static_cast<size_t>(nargs);
  // Must come before the copy, which would otherwise run into the keyword-only slots or past the
  // end of `out`.
  if (npos > sig.n_positional) too_many_positional(sig, npos);
  for (size_t i = 0; i < npos; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Keyword values follow the positional ones in the same vector, so name k belongs to
    // args[nargs + k].
    for (Py_ssize_t k = 0; k < nkw; ++k) place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
  }
  check_required(sig, out);
}

void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (size_t i = 0; i < sig.size(); ++i) out[i] = nullptr;
  size_t npos = static_cast<size_t>(PyTuple_GET_SIZE(args));
  if (npos > sig.n_positional) too_many_positional(sig, npos);
  for (size_t i = 0; i < npos; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, out);
  }
  check_required(sig, out);
}

}  // namespace quorvel::py
