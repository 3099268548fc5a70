// The module function `load_hf_json`.
#pragma once
#include "bindings/python.hpp"

namespace quorvel::py {

// Its method record; lib.cpp binds it to the module.
PyMethodDef* load_hf_json_def();

}  // namespace quorvel::py
