// The process's settings from the environment, read once into one value: the module
// reads them with the interpreter lock held (so no Python thread changes the environment
// meanwhile) and installs them before any other use; the pool, the CPU tier and batch
// planning take them from here.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct RuntimeOptions {
  std::optional<size_t> threads;  // QUORVEL_NUM_THREADS: a positive integer, else the CPU count
  std::string cpu_tier;           // QUORVEL_CPU_TIER: only removes CPU features; empty leaves them
  bool lpt = true;                // QUORVEL_NO_LPT present, with any value: uniform chunks
  // QUORVEL_KEPT_MIB: the budget of the memory kept between calls, a whole number of MiB
  // (0 keeps nothing); else the default.
  std::optional<size_t> kept_bytes;
  // One line for each variable set to a value that was refused for its default, which the
  // module gives as a warning at import: a mistyped budget must not pass unnoticed.
  std::vector<std::string> refused;
};

// The options as given by `lookup(name)`, which returns the variable's value or null.
RuntimeOptions options_from(const char* (*lookup)(const char*));

// Installs the options of the process; the first installation wins.
void install_runtime_options(const RuntimeOptions& options);

// The installed options; when nothing was installed (the engine without the module),
// they are read from the environment once, here.
const RuntimeOptions& runtime_options();

}  // namespace quorvel
