// Training words and pair statistics from pretoken counts.
#pragma once
#include "batch/pretoken_counts.hpp"
#include "bpe_train/training.hpp"
#include "platform/interrupt.hpp"

namespace quorvel {

// Words and the pair table of the counts (consumed); prints
// "{} unique words" to standard output. Stops early (Interrupted) when `interrupt` asks.
TrainingInput prepare_training(PretokenCounts counts, Interrupt* interrupt = nullptr);

}  // namespace quorvel
