#pragma once
// A run's state per server folder, keyed by host and folder. The orders of a folder come one
// after the other, so the folder looked up last is kept for the next lookup. Not locked: its
// owner's lock guards it. Entries are nodes of their map, so a reference to one holds while the
// map grows; nothing is ever erased.
#include <string>
#include <unordered_map>

template <class T>
class TFolderMap {
public:
    static std::string Key(const std::string& host, const std::string& folder) {
        return host + '\0' + folder;
    }
    // The folder's state, made when it is new.
    T& operator[](const std::string& key) { return map_[key]; }
    T& Of(const std::string& host, const std::string& folder) {
        if (!last_ || lastHost_ != host || lastDir_ != folder) {
            last_ = &map_[Key(host, folder)];
            lastHost_ = host;
            lastDir_ = folder;
        }
        return *last_;
    }
    // The folder's state when there is one; null otherwise.
    T* Find(const std::string& host, const std::string& folder) {
        const auto f = map_.find(Key(host, folder));
        return f == map_.end() ? nullptr : &f->second;
    }

private:
    std::unordered_map<std::string, T> map_;
    T* last_ = nullptr;
    std::string lastHost_, lastDir_;
};
