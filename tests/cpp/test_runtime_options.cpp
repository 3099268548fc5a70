/*
 * Checks how runtime options are parsed from environment variables and that the process-wide
 * options stay fixed once set. The parsing tests fill a map and hand options_from a lookup
 * function over it, so the real environment does not matter to them. The last test works on the
 * shared options of the process.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/options.hpp"

using namespace quorvel;

namespace {

// The environment that options_from sees in one case.
std::map<std::string, std::string> g_env;

// Null means unset, while an empty value gives a pointer to an empty string; the LPT switch
// depends on that difference. The pointer refers into g_env and does not outlast a change of it.
const char* lookup(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

}  // namespace

// Zero and non-numeric thread counts are treated as unset, and 9999 is capped to 4096.
TEST(RuntimeOptions, ReadFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<size_t> threads;
    std::string tier;
    bool lpt;
  } cases[] = {
      {{}, std::nullopt, "", true},
      {{{"QUORVEL_NUM_THREADS", "3"}}, 3, "", true},
      {{{"QUORVEL_NUM_THREADS", "0"}}, std::nullopt, "", true},
      {{{"QUORVEL_NUM_THREADS", "x"}}, std::nullopt, "", true},
      {{{"QUORVEL_CPU_TIER", "avx2"}}, std::nullopt, "avx2", true},
      // Present with any value, the empty one included, turns LPT off.
      {{{"QUORVEL_NO_LPT", ""}}, std::nullopt, "", false},
      {{{"QUORVEL_NO_LPT", "0"}}, std::nullopt, "", false},
      {{{"QUORVEL_NUM_THREADS", "9999"}, {"QUORVEL_CPU_TIER", "none"}, {"QUORVEL_NO_LPT", "1"}}, 4096, "none", false},
  };
  for (const Case& c : cases) {
    g_env = c.env;
    const RuntimeOptions o = options_from(lookup);
    EXPECT_EQ(o.threads, c.threads);
    EXPECT_EQ(o.cpu_tier, c.tier);
    EXPECT_EQ(o.lpt, c.lpt);
  }
}

// Zero is a valid budget, distinct from unset. "64" becomes 64 << 20 = 67108864 bytes, while
// 99999999999999 MiB would exceed 64 bits when converted to bytes and is refused.
TEST(RuntimeOptions, TheKeptMemoryBudgetIsWholeMiB) {
  const std::pair<const char*, std::optional<size_t>> cases[] = {
      {"0", 0}, {"64", size_t{64} << 20}, {"", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt},
      {"64M", std::nullopt}, {"99999999999999", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    g_env = {{"QUORVEL_KEPT_MIB", text}};
    const RuntimeOptions o = options_from(lookup);
    EXPECT_EQ(o.kept_bytes, bytes) << text;
    // A value set but not taken is named, with the budget used in its place; the empty
    // value counts as unset.
    const std::vector<std::string> refused =
        bytes || *text == '\0' ? std::vector<std::string>{}
                               : std::vector<std::string>{"QUORVEL_KEPT_MIB=\"" + std::string(text) +
                                                          "\" is not a whole number of MiB: the default budget "
                                                          "of 256 MiB is used"};
    EXPECT_EQ(o.refused, refused) << text;
  }
  g_env = {};
  EXPECT_EQ(options_from(lookup).kept_bytes, std::nullopt);
  EXPECT_TRUE(options_from(lookup).refused.empty());
}

// Reading the options first fixes them, so the later installation with lpt flipped must change
// neither the value nor the address. References handed out earlier thus stay current.
TEST(RuntimeOptions, TheFirstInstallationStays) {
  const RuntimeOptions& first = runtime_options();
  RuntimeOptions other = first;
  other.lpt = !first.lpt;
  install_runtime_options(other);
  EXPECT_EQ(&runtime_options(), &first);
  EXPECT_EQ(runtime_options().lpt, first.lpt);
}
