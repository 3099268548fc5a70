// Training words and pair statistics from pretoken counts.
#pragma once
#include "batch/pretoken_counts.hpp"
#include "bpe_train/training.hpp"

namespace quorvel {

// Words and the pair table of the counts (consumed); prints
// "{} unique words" to standard output.
TrainingInput prepare_training(PretokenCounts counts);

}  // namespace quorvel
