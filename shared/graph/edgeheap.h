// Prim's edge queue: a binary heap of (weight, parent, child) held in two
// arrays, the weights apart from the packed ends, so that the sifts compare
// and move through half the bytes of a heap of Edge records.
#pragma once
#include <cstddef>
#include <cstdint>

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
