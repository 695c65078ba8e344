#ifndef SORAN_PVA_ARRAYSTORAGE_H
#define SORAN_PVA_ARRAYSTORAGE_H

#include <cstddef>
#include <memory>
#include <vector>

namespace soran {
namespace pva {

/*
 * The storage of one post's arrays, kept for the next posts. pvxs shares an array with
 * every update that holds it (the PV's current value, each subscriber's queue, a get in
 * progress) and never copies it, so a block is written again only once nobody else
 * references it: its use count is back to the one reference kept here.
 *
 * Thread: one caller at a time (the results PV's post()). The references that other
 * threads drop are atomic; what they read of a block happens before it is reused.
 */
class ArrayStorage {
public:
    /* Keeps up to blocks blocks of at least bytes each, the first made at once. */
    ArrayStorage(size_t bytes, size_t blocks);
    ArrayStorage(const ArrayStorage &) = delete;
    ArrayStorage &operator=(const ArrayStorage &) = delete;

    /* A block of at least bytes (aligned for any scalar) that no update references, for
     * the caller to fill and share: a kept one where one is free and large enough, else
     * a new one (kept in place of the oldest when all places are taken). Only bytes 0
     * never allocate: an empty pointer. */
    std::shared_ptr<unsigned char> acquire(size_t bytes);

    /* Blocks made since construction, the first included. */
    size_t made() const { return _made; }

private:
    struct Block {
        std::shared_ptr<unsigned char> data;
        size_t size;
    };
    Block make(size_t bytes);

    std::vector<Block> _blocks;
    size_t _limit;
    size_t _oldest;
    size_t _made;
};

} // namespace pva
} // namespace soran

#endif
