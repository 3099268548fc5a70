// The module functions `train_bpe` and `pretokenized_counts`.
#pragma once
#include "bindings/python.hpp"

namespace quorvel::py {

// Their method records; lib.cpp binds each to the module.
PyMethodDef* train_bpe_def();
PyMethodDef* pretokenized_counts_def();

}  // namespace quorvel::py
