#pragma once
// A bounded room that many can ask for, kept as a fair sample of everyone who asked: while
// there is room each newcomer gets a place; after that the n-th newcomer takes the place of a
// random one with chance room/n. However many ask before or after it, each newcomer keeps its
// chance, so that nobody can be shut out for certain, only made less likely to be kept.
#include <cstddef>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace cast {

struct FairSample {
  std::size_t asked = 0;

  // Puts `item` into `held` (at most `room` long) as the sample allows, handing the one it
  // replaces to `drop` first. Where it went, or nothing when it was not kept.
  template <typename T, typename Drop>
  std::optional<std::size_t> admit(std::vector<T>& held, std::size_t room, T item, std::minstd_rand& random,
                                   Drop drop) {
    ++asked;
    std::size_t at = held.size();
    if (at >= room) {
      at = std::uniform_int_distribution<std::size_t>(0, asked - 1)(random);
      if (at >= room) return std::nullopt;
    }
    if (at == held.size()) {
      held.push_back(std::move(item));
    } else {
      drop(held[at]);
      held[at] = std::move(item);
    }
    return at;
  }
  template <typename T>
  std::optional<std::size_t> admit(std::vector<T>& held, std::size_t room, T item, std::minstd_rand& random) {
    return admit(held, room, std::move(item), random, [](const T&) {});
  }
};

}  // namespace cast
