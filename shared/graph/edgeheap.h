// Prim's edge queue: a binary heap of (weight, parent, child) held in two
// arrays, the weights apart from the packed ends, so that the sifts compare
// and move through half the bytes of a heap of Edge records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/buffer.h"

// Entries move exactly as they do in std::priority_queue over Edge (lightest
// on top): a push sifts up while the parent is strictly heavier; a pop lets
// the hole at the top sink along the lighter child (the right one when the
// two weigh the same), then sifts the last entry up from there. Equal weights
// therefore leave in the same order. Ends is uint32_t (keypoints below 65536)
// or uint64_t; capacity bounds the pushes.
template <class Ends>
class EdgeHeap {
public:
    static constexpr int endBits = int(sizeof(Ends)) * 4;

    explicit EdgeHeap(size_t capacity) : weights_(capacity), ends_(capacity) {}

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool topKnown() const { return true; }
    float topWeight() const { return weights_[0]; }
    int topParent() const { return int(ends_[0] & ((Ends(1) << endBits) - 1)); }
    int topChild() const { return int(ends_[0] >> endBits); }

    void push(float weight, int parent, int child)
    {
        siftUp(size_++, weight, Ends(parent) | (Ends(child) << endBits));
    }

    void pop()
    {
        if (size_ > 1) {
            const size_t length = size_ - 1;
            const float weight = weights_[length];
            const Ends ends = ends_[length];
            size_t hole = 0, child = 0;
            while (child < (length - 1) / 2) {
                child = 2 * (child + 1);
                if (weights_[child] > weights_[child - 1])
                    child--;
                move(hole, child);
                hole = child;
            }
            if ((length & 1) == 0 && child == (length - 2) / 2) {
                child = 2 * (child + 1) - 1;
                move(hole, child);
                hole = child;
            }
            siftUp(hole, weight, ends);
        }
        size_--;
    }

private:
    void move(size_t to, size_t from)
    {
        weights_[to] = weights_[from];
        ends_[to] = ends_[from];
    }
    void siftUp(size_t hole, float weight, Ends ends)
    {
        while (hole > 0) {
            const size_t parent = (hole - 1) / 2;
            if (!(weights_[parent] > weight))
                break;
            move(hole, parent);
            hole = parent;
        }
        weights_[hole] = weight;
        ends_[hole] = ends;
    }

    AlignedBuffer<float> weights_;
    AlignedBuffer<Ends> ends_;
    size_t size_ = 0;
};

// EdgeHeap as seen through its entries of weight at most bound, for a queue
// whose top is never heavier than bound (Prim's, with bound the heaviest
// edge of the tree): a heavier entry only ever sits below every lighter one
// and loses every comparison with them, so which of the heavier entries goes
// where never moves a lighter one. Those are therefore only counted; the
// lighter ones keep exactly their EdgeHeap places, held by place in a hash
// table of sibling pairs. Weights are finite; parent and child below 65536.
class BoundedEdgeHeap {
public:
    explicit BoundedEdgeHeap(float bound) : bound_(bound) { resize(16); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // False only if an entry heavier than bound would be on top.
    bool topKnown() const { return rootPresent_; }
    float topWeight() const { return rootWeight_; }
    int topParent() const { return int(rootEnds_ & 0xFFFF); }
    int topChild() const { return int(rootEnds_ >> 16); }

    void push(float weight, int parent, int child)
    {
        if (weight <= bound_) {
            if (2 * (used_ + 1) > mask_ + 1)
                resize(2 * (mask_ + 1));
            siftUp(size_, weight, uint32_t(parent) | (uint32_t(child) << 16));
            held_++;
        }
        size_++;
    }
    // How many entries at most bound are queued.
    size_t held() const { return held_; }
    // Queues count entries known to be heavier than bound: they only take
    // their places.
    void skip(size_t count) { size_ += count; }

    void pop()
    {
        if (size_ > 1) {
            const uint64_t length = size_ - 1;
            float weight = 0.0f;
            uint32_t ends = absent;
            const bool light = get(length, weight, ends);
            if (light)
                erase(length);
            held_ -= rootPresent_ ? 1 : 0;  // the top leaves
            uint64_t hole = 0;
            bool amongLight = true;
            while (hole < (length - 1) / 2) {
                const uint64_t right = 2 * (hole + 1), left = right - 1;
                // The next pair is one of the children's: fetch both ahead.
                prefetch(left), prefetch(right);
                float wr = 0.0f, wl = 0.0f;
                uint32_t er = absent, el = absent;
                const bool hasRight = get(right, wr, er), hasLeft = get(left, wl, el);
                if (!hasRight && !hasLeft) {
                    // Below here only heavier entries move.
                    amongLight = false;
                    break;
                }
                const bool takeLeft = !hasRight || (hasLeft && wr > wl);
                set(hole, takeLeft ? wl : wr, takeLeft ? el : er);
                hole = takeLeft ? left : right;
            }
            if (amongLight && (length & 1) == 0 && hole == (length - 2) / 2) {
                float wl = 0.0f;
                uint32_t el = absent;
                if (get(2 * hole + 1, wl, el)) {
                    set(hole, wl, el);
                    hole = 2 * hole + 1;
                }
            }
            // A lighter last entry rises past the heavier ones below the hole.
            if (light)
                siftUp(hole, weight, ends);
            else
                erase(hole);
        } else {
            held_ -= rootPresent_ ? 1 : 0;
            rootPresent_ = false;
        }
        size_--;
    }

private:
    static constexpr uint32_t absent = 0xFFFFFFFFu;
    // Places 2h + 1 and 2h + 2 under key h + 1 (0: free slot).
    struct Pair {
        uint32_t key;
        float weight[2];
        uint32_t ends[2];
    };

    void resize(size_t slots)
    {
        AlignedBuffer<Pair> old = std::move(pairs_);
        const size_t oldSlots = mask_ + (old.size() != 0);
        pairs_ = AlignedBuffer<Pair>(slots, Pair{0, {0.0f, 0.0f}, {absent, absent}});
        mask_ = slots - 1;
        bits_ = 0;
        while ((size_t(1) << bits_) < slots)
            bits_++;
        for (size_t s = 0; s < oldSlots; s++)
            if (old[s].key != 0)
                pairs_[slotOf(old[s].key)] = old[s];
    }

    size_t home(uint32_t key) const { return size_t((key * 0x9E3779B1u) >> (32 - bits_)); }

    void prefetch(uint64_t place) const { __builtin_prefetch(&pairs_[home(uint32_t(place) + 1)]); }

    // The slot of key, or the free slot where it would go.
    size_t slotOf(uint32_t key) const
    {
        size_t s = home(key);
        while (pairs_[s].key != 0 && pairs_[s].key != key)
            s = (s + 1) & mask_;
        return s;
    }

    bool get(uint64_t place, float& weight, uint32_t& ends) const
    {
        if (place == 0) {
            weight = rootWeight_, ends = rootEnds_;
            return rootPresent_;
        }
        const Pair& p = pairs_[slotOf(uint32_t((place - 1) / 2 + 1))];
        const int side = int((place - 1) & 1);
        if (p.key == 0 || p.ends[side] == absent)
            return false;
        weight = p.weight[side], ends = p.ends[side];
        return true;
    }

    void set(uint64_t place, float weight, uint32_t ends)
    {
        if (place == 0) {
            rootWeight_ = weight, rootEnds_ = ends, rootPresent_ = true;
            return;
        }
        const uint32_t key = uint32_t((place - 1) / 2 + 1);
        Pair& p = pairs_[slotOf(key)];
        used_ += p.key == 0;
        p.key = key;
        const int side = int((place - 1) & 1);
        p.weight[side] = weight;
        p.ends[side] = ends;
    }

    void erase(uint64_t place)
    {
        if (place == 0) {
            rootPresent_ = false;
            return;
        }
        size_t s = slotOf(uint32_t((place - 1) / 2 + 1));
        if (pairs_[s].key == 0)
            return;
        pairs_[s].ends[(place - 1) & 1] = absent;
        if (pairs_[s].ends[0] != absent || pairs_[s].ends[1] != absent)
            return;
        // Linear probing's deletion: later pairs of the run that may sit in
        // the freed slot move back into it.
        pairs_[s].key = 0;
        used_--;
        for (size_t next = (s + 1) & mask_; pairs_[next].key != 0; next = (next + 1) & mask_) {
            const size_t h = home(pairs_[next].key);
            const bool stays = s < next ? (s < h && h <= next) : (s < h || h <= next);
            if (stays)
                continue;
            pairs_[s] = pairs_[next];
            pairs_[next] = Pair{0, {0.0f, 0.0f}, {absent, absent}};
            s = next;
        }
    }

    void siftUp(uint64_t hole, float weight, uint32_t ends)
    {
        while (hole > 0) {
            const uint64_t parent = (hole - 1) / 2;
            float wp = 0.0f;
            uint32_t ep = absent;
            if (get(parent, wp, ep)) {
                if (!(wp > weight))
                    break;
                set(hole, wp, ep);
            } else {
                erase(hole);  // a heavier entry moves down
            }
            hole = parent;
        }
        set(hole, weight, ends);
    }

    float bound_;
    AlignedBuffer<Pair> pairs_;
    size_t mask_ = 0, used_ = 0, held_ = 0;
    int bits_ = 0;
    uint64_t size_ = 0;
    float rootWeight_ = 0.0f;
    uint32_t rootEnds_ = absent;
    bool rootPresent_ = false;
};
