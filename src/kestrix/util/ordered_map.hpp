// A map that keeps its entries in the order their keys were first inserted.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrix::util {

// Iteration follows first insertion and gives std::pair<const K, V>, as std::map does; setting
// an existing key replaces its value in place (its position stays). Lookups also take any type
// that orders against K (a std::string_view for std::string keys). K needs operator<.
template <class K, class V>
class OrderedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  // A repeated key keeps its first position and its last value.
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) set(k, v);
  }
  OrderedMap(const OrderedMap&) = default;
  OrderedMap(OrderedMap&&) = default;
  // The entries' keys are const, so a copy is made whole and then moved in.
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) *this = OrderedMap(o);
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) = default;

  // The value of key, added at the end (value-initialised) when absent.
  V& operator[](const K& key) { return slot(key); }
  template <class Q>
  V& operator[](const Q& key) {
    return slot(key);
  }
  void set(const K& key, V value) { slot(key) = std::move(value); }
  template <class Q>
  void set(const Q& key, V value) {
    slot(key) = std::move(value);
  }

  const V* find(const K& key) const { return lookup(key); }
  V* find(const K& key) { return const_cast<V*>(std::as_const(*this).lookup(key)); }
  template <class Q>
  const V* find(const Q& key) const {
    return lookup(key);
  }
  template <class Q>
  V* find(const Q& key) {
    return const_cast<V*>(std::as_const(*this).lookup(key));
  }
  bool contains(const K& key) const { return lookup(key) != nullptr; }
  template <class Q>
  bool contains(const Q& key) const {
    return lookup(key) != nullptr;
  }
  // Throws std::out_of_range when key is absent.
  const V& at(const K& key) const { return at<K>(key); }
  template <class Q>
  const V& at(const Q& key) const {
    if (const V* v = lookup(key)) return *v;
    throw std::out_of_range("OrderedMap::at: no such key");
  }
  template <class Q>
  V value_or(const Q& key, V fallback) const {
    const V* v = lookup(key);
    return v ? *v : std::move(fallback);
  }

  // Removes key; the others keep their order. False when it was absent.
  bool erase(const K& key) { return erase<K>(key); }
  template <class Q>
  bool erase(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t pos = it->second;
    index_.erase(it);
    std::vector<value_type> kept;  // rebuilt: entries with const keys cannot be shifted over
    kept.reserve(items_.size() - 1);
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (i != pos) kept.push_back(std::move(items_[i]));
    items_ = std::move(kept);
    for (auto& [k, at] : index_)
      if (at > pos) --at;
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // Same entries in the same order.
  bool operator==(const OrderedMap& o) const { return items_ == o.items_; }
  // Same entries, in any order.
  bool same_entries(const OrderedMap& o) const {
    if (size() != o.size()) return false;
    for (const auto& [k, v] : items_) {
      const V* w = o.lookup(k);
      if (!w || !(*w == v)) return false;
    }
    return true;
  }

 private:
  template <class Q>
  const V* lookup(const Q& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  template <class Q>
  V& slot(const Q& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return items_[it->second].second;
    index_.emplace(K(key), items_.size());
    items_.emplace_back(K(key), V{});
    return items_.back().second;
  }

  std::vector<value_type> items_;
  std::map<K, std::size_t, std::less<>> index_;
};

}  // namespace kestrix::util
