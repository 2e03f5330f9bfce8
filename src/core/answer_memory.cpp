#include "core/answer_memory.h"

#include <algorithm>

namespace kestrova {

void reserve_answer_text(std::string& text, size_t want) {
  text.reserve(want >= kLargeAnswer ? std::max(want, kAlwaysMapped) : want);
}

}  // namespace kestrova
