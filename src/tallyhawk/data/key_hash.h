#pragma once

// The hash by which reads tell copies of a response apart. Internal to the log reader.

#include <cstdint>
#include <string_view>

// The header alone, compiled in: nothing to load when the program starts, and the hash of
// every line's key inlined where it is taken.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tallyhawk::data {

// A 128-bit hash of a duplicate key: a whole read tells keys apart by it (two keys of one
// history that share it are as likely as a random collision of 128 bits), so the keys' texts
// need not be kept.
struct KeyHash {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    friend bool operator==(const KeyHash&, const KeyHash&) = default;
};

inline KeyHash hash_key(std::string_view key) {
    const XXH128_hash_t hash = XXH3_128bits(key.data(), key.size());
    return {hash.low64, hash.high64};
}

}  // namespace tallyhawk::data
