// An ordered map over one sorted vector, for the few entries a pool or a platform keeps: a map
// node per entry is an allocation per entry, and a boot makes hundreds of them otherwise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace emu {

// The part of std::map's interface the emulator uses. Inserting or erasing moves the entries
// after that point, so it invalidates iterators to them (not those before it).
template <typename Key, typename Value>
class FlatMap {
 public:
  using value_type = std::pair<Key, Value>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  // Room for `capacity` entries before the first allocation grows it.
  explicit FlatMap(size_t capacity = 0) { entries_.reserve(capacity); }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  auto rbegin() { return entries_.rbegin(); }
  auto rend() { return entries_.rend(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  iterator lower_bound(const Key& key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& entry, const Key& k) { return entry.first < k; });
  }
  const_iterator lower_bound(const Key& key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& entry, const Key& k) { return entry.first < k; });
  }
  iterator upper_bound(const Key& key) {
    return std::upper_bound(entries_.begin(), entries_.end(), key,
                            [](const Key& k, const value_type& entry) { return k < entry.first; });
  }
  iterator find(const Key& key) {
    const iterator found = lower_bound(key);
    return found != entries_.end() && found->first == key ? found : entries_.end();
  }
  const_iterator find(const Key& key) const {
    const const_iterator found = lower_bound(key);
    return found != entries_.end() && found->first == key ? found : entries_.end();
  }

  // As std::map: the entry of `key`, inserted if absent, and whether it was.
  std::pair<iterator, bool> emplace(const Key& key, Value value) {
    const iterator found = lower_bound(key);
    if (found != entries_.end() && found->first == key) return {found, false};
    return {entries_.insert(found, value_type{key, std::move(value)}), true};
  }
  Value& operator[](const Key& key) { return emplace(key, Value{}).first->second; }

  iterator erase(iterator position) { return entries_.erase(position); }
  size_t erase(const Key& key) {
    const iterator found = find(key);
    if (found == entries_.end()) return 0;
    entries_.erase(found);
    return 1;
  }

 private:
  std::vector<value_type> entries_;
};

}  // namespace emu
