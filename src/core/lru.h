/*
 * lru.h --
 *
 *	A map of bounded size that forgets the entry used least recently
 *	when a new one would exceed the bound. Not locked: its owner's lock
 *	guards it.
 */

#ifndef SEALIX_LRU_H
#define SEALIX_LRU_H

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <utility>

template <typename Key, typename Value> class LruMap {
public:
    explicit LruMap(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
    LruMap(const LruMap &) = delete;
    LruMap &operator=(const LruMap &) = delete;

    /* The value for KEY, now the most recently used, or NULL. */
    Value *Find(const Key &key) {
        auto it = index_.find(key);
        if (it == index_.end()) {
            return nullptr;
        }
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }

    /* Keeps VALUE for KEY in place of what was there; the least recently used goes beyond the bound. */
    void Put(const Key &key, Value value) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
        while (order_.size() > capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    void Erase(const Key &key) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            order_.erase(it->second);
            index_.erase(it);
        }
    }

    /* Drops every entry for which DROP (key, value) is true. */
    template <typename Pred> void EraseIf(Pred drop) {
        for (auto it = order_.begin(); it != order_.end();) {
            if (drop(it->first, it->second)) {
                index_.erase(it->first);
                it = order_.erase(it);
            } else {
                ++it;
            }
        }
    }

    size_t Size() const { return order_.size(); }
    size_t Capacity() const { return capacity_; }

private:
    using Order = std::list<std::pair<Key, Value>>;
    size_t capacity_;
    Order order_; /* most recently used first */
    std::map<Key, typename Order::iterator> index_;
};

#endif /* SEALIX_LRU_H */
