// The current cache block, pinned for the life of the holder: readers that
// walk tables without a lock keep the block they started on.
#pragma once

#include "codepage/cache.h"

class DuviPinnedBlock {
public:
    DuviPinnedBlock() : b_(duvi_pin_block()) {}
    ~DuviPinnedBlock() { release(); }
    DuviPinnedBlock(const DuviPinnedBlock&) = delete;
    DuviPinnedBlock& operator=(const DuviPinnedBlock&) = delete;
    // Null when no cache is started.
    const CCCC* get() const { return b_; }
    void release() {
        if (b_) duvi_unpin_block(b_);
        b_ = nullptr;
    }
    void repin() {
        release();
        b_ = duvi_pin_block();
    }
    // Takes over a block the caller pinned.
    void adopt(CCCC* b) {
        release();
        b_ = b;
    }

private:
    CCCC* b_;
};
