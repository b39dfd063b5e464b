// Keys of the path-keyed caches: the store the object came from and the object's full path text
// ("{namespace prefix}/{relative path}"), plus a row-group index for decoded row groups.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::read {

struct ObjectKey {
  std::uint64_t store = 0;  // StoreHandle::identity
  std::string path;
  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

struct RowGroupKey {
  std::uint64_t store = 0;
  std::string path;
  std::uint64_t row_group = 0;
  friend bool operator==(const RowGroupKey&, const RowGroupKey&) = default;
};

inline std::size_t mix_hash(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

struct ObjectKeyHash {
  std::size_t operator()(const ObjectKey& k) const {
    return mix_hash(std::hash<std::string_view>{}(k.path), std::hash<std::uint64_t>{}(k.store));
  }
};

struct RowGroupKeyHash {
  std::size_t operator()(const RowGroupKey& k) const {
    std::size_t h = mix_hash(std::hash<std::string_view>{}(k.path), std::hash<std::uint64_t>{}(k.store));
    return mix_hash(h, std::hash<std::uint64_t>{}(k.row_group));
  }
};

// True when `path` lies in the namespace whose prefix is `prefix`: the prefix followed by "/".
inline bool path_in_namespace(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

}  // namespace korvel::read
