// Method records of the module-level functions; lib.cpp turns each into a built-in
// function object bound to the module.
#pragma once
#include "bindings/python.hpp"

namespace quorvel::py {

PyMethodDef* train_bpe_def();            // train.cpp
PyMethodDef* pretokenized_counts_def();  // train.cpp
PyMethodDef* pretokenizer_def();         // pretokenizer_iter.cpp
PyMethodDef* load_hf_json_def();         // load_hf.cpp

}  // namespace quorvel::py
