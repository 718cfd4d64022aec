// Seeded random samples that every part of the program draws the same way.
//
// One seed gives the same order on every machine and standard library: the shuffle is a
// Fisher-Yates loop of our own over std::mt19937_64 (whose output the C++ standard fixes), with
// an unbiased pick of our own, since std::shuffle and std::uniform_int_distribution differ
// between libraries. Without a seed the generator is seeded from std::random_device.
//
// Pure apart from the unseeded case; any thread may call these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace kestrix::util {

// A generator seeded with seed, or from std::random_device when there is none.
std::mt19937_64 seeded_generator(std::optional<std::uint64_t> seed);

// A number in [0, n), every value equally likely (rejection of the uneven top range).
// REQUIRES: n > 0.
std::uint64_t below(std::mt19937_64& gen, std::uint64_t n);

// Shuffles items in place with gen: for i from the last position down to 1, swaps items[i]
// with items[below(gen, i + 1)]. Several shuffles in a row on one generator give one seed's
// draws in that order.
template <class T>
void shuffle_with(std::vector<T>& items, std::mt19937_64& gen) {
  for (std::size_t i = items.size(); i > 1; --i) {
    const std::size_t j = static_cast<std::size_t>(below(gen, i));
    if (j != i - 1) std::swap(items[i - 1], items[j]);
  }
}

// Shuffles items in place on a generator of its own, seeded as seeded_generator does.
template <class T>
void shuffle_seeded(std::vector<T>& items, std::optional<std::uint64_t> seed) {
  std::mt19937_64 gen = seeded_generator(seed);
  shuffle_with(items, gen);
}

// The first n items after shuffle_seeded (all of them when fewer, none when n <= 0). Callers
// sort the candidates first so that the same seed picks the same items.
template <class T>
std::vector<T> sample_seeded(std::vector<T> items, std::int64_t n, std::optional<std::uint64_t> seed) {
  shuffle_seeded(items, seed);
  const std::size_t keep = n <= 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, items.size()));
  items.resize(keep);
  return items;
}

}  // namespace kestrix::util
