/*
 * Parses environment variables into one options value and publishes it through an atomic pointer
 * that changes only once, from null. Threads racing on first use may each parse the environment,
 * but all get the same installed value, and references to it stay valid.
 */
#include "platform/options.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/kept_blocks.hpp"
#include "platform/thread_pool.hpp"
#include "util/debug_quote.hpp"

namespace quorvel {
namespace {
std::atomic<const RuntimeOptions*> g_options{nullptr};  // never freed

// A whole number of MiB (decimal digits only, up to 2^40) as bytes; nothing otherwise.
std::optional<size_t> parse_mib(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t mib = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    mib = mib * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so the next multiplication cannot overflow, and the largest
    // result, 2^60 bytes, fits 64 bits.
    if (mib > (uint64_t{1} << 40)) return std::nullopt;
  }
  return static_cast<size_t>(mib << 20);
}
}  // namespace

RuntimeOptions options_from(const char* (*lookup)(const char*)) {
  RuntimeOptions o;
  o.threads = pool_detail::parse_thread_count(lookup("QUORVEL_NUM_THREADS"));
  if (const char* tier = lookup("QUORVEL_CPU_TIER")) o.cpu_tier = tier;
  o.lpt = lookup("QUORVEL_NO_LPT") == nullptr;
  const char* kept = lookup("QUORVEL_KEPT_MIB");
  o.kept_bytes = parse_mib(kept);
  // Unset or empty falls back silently; "0" parses to a real value, so only text such as "12x" is
  // reported.
  if (!o.kept_bytes && kept && *kept) {
    o.refused.push_back("QUORVEL_KEPT_MIB=" + debug_quote(kept) +
                        " is not a whole number of MiB: the default budget of " +
                        std::to_string(DEFAULT_KEPT_BYTES >> 20) + " MiB is used");
  }
  return o;
}

void install_runtime_options(const RuntimeOptions& options) {
  auto* fresh = new RuntimeOptions(options);
  const RuntimeOptions* expected = nullptr;
  // The losing copy was never published, so it can be deleted here.
  if (!g_options.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

const RuntimeOptions& runtime_options() {
  if (const RuntimeOptions* o = g_options.load(std::memory_order_acquire)) return *o;
  install_runtime_options(options_from([](const char* name) -> const char* { return std::getenv(name); }));
  // Loaded again because another thread's installation may have won.
  return *g_options.load(std::memory_order_acquire);
}

}  // namespace quorvel
