#include "platform/options.hpp"

#include <atomic>
#include <cstdlib>

#include "platform/thread_pool.hpp"

namespace quorvel {
namespace {
std::atomic<const RuntimeOptions*> g_options{nullptr};  // never freed
}  // namespace

RuntimeOptions options_from(const char* (*lookup)(const char*)) {
  RuntimeOptions o;
  o.threads = pool_detail::parse_thread_count(lookup("QUORVEL_NUM_THREADS"));
  if (const char* tier = lookup("QUORVEL_CPU_TIER")) o.cpu_tier = tier;
  o.lpt = lookup("QUORVEL_NO_LPT") == nullptr;
  return o;
}

void install_runtime_options(const RuntimeOptions& options) {
  auto* fresh = new RuntimeOptions(options);
  const RuntimeOptions* expected = nullptr;
  if (!g_options.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

const RuntimeOptions& runtime_options() {
  if (const RuntimeOptions* o = g_options.load(std::memory_order_acquire)) return *o;
  install_runtime_options(options_from([](const char* name) -> const char* { return std::getenv(name); }));
  return *g_options.load(std::memory_order_acquire);
}

}  // namespace quorvel
