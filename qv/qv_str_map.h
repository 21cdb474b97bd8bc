// qv_str_map: the dictionary of key=value settings and message catalogues,
// an ordered map from key to text whose lookups of absent keys read as an
// empty text without inserting anything.
#pragma once

#include <map>
#include <string>

namespace qvCODE {

// Keys are ordered byte-wise (std::string compares as unsigned bytes).
// Owned by its settings or catalogue object; no lock of its own: the owner's
// lock guards it.
class qv_str_map : public std::map<std::string, std::string> {
public:
    // The key's value, or a reference to this map's own empty text when the
    // key is absent; inserts nothing. The reference lives as long as the map
    // and the entry.
    const std::string& get(const std::string& key) const {
        const auto it = find(key);
        return it == end() ? empty_ : it->second;
    }

private:
    std::string empty_;
};

}  // namespace qvCODE
