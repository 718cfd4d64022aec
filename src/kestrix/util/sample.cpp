#include "kestrix/util/sample.hpp"

#include <limits>
#include <stdexcept>

namespace kestrix::util {

std::mt19937_64 seeded_generator(std::optional<std::uint64_t> seed) {
  if (seed) return std::mt19937_64(*seed);
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd()};
  return std::mt19937_64(seq);
}

std::uint64_t below(std::mt19937_64& gen, std::uint64_t n) {
  if (n == 0) throw std::invalid_argument("below: empty range");
  // 2^64 mod n draws at the top would favour the small values; they are drawn again.
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t rem = (MAX % n + 1) % n;
  if (rem == 0) return gen() % n;
  const std::uint64_t limit = MAX - rem + 1;
  for (;;) {
    const std::uint64_t r = gen();
    if (r < limit) return r % n;
  }
}

}  // namespace kestrix::util
