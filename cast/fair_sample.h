#pragma once
// A bounded room that many can ask for, kept as a fair sample of everyone who asked: while
// there is room each newcomer gets a place; after that the n-th newcomer takes the place of a
// random one with chance room/n. However many ask before or after it, each newcomer keeps its
// chance, so that nobody can be shut out for certain, only made less likely to be kept.
#include <cstddef>
#include <optional>
#include <random>

namespace cast {

struct FairSample {
  std::size_t asked = 0;
  // Where a newcomer goes when `held` of `room` places are taken: `held` (a new place), the
  // place of one to replace, or nothing.
  std::optional<std::size_t> place(std::size_t held, std::size_t room, std::minstd_rand& random) {
    ++asked;
    if (held < room) return held;
    std::size_t pick = std::uniform_int_distribution<std::size_t>(0, asked - 1)(random);
    if (pick < room) return pick;
    return std::nullopt;
  }
};

}  // namespace cast
