#include "ArrayStorage.h"

#include <atomic>

namespace soran {
namespace pva {

ArrayStorage::ArrayStorage(size_t bytes, size_t blocks) : _limit(blocks ? blocks : 1), _oldest(0), _made(0)
{
    _blocks.reserve(_limit);
    if (bytes > 0)
        _blocks.push_back(make(bytes));
}

ArrayStorage::Block ArrayStorage::make(size_t bytes)
{
    ++_made;
    // new[] of unsigned char is aligned for any scalar type (the arrays are double and
    // int32_t); shared_ptr's deleter is delete[].
    return Block{std::shared_ptr<unsigned char>(new unsigned char[bytes], std::default_delete<unsigned char[]>()),
                 bytes};
}

std::shared_ptr<unsigned char> ArrayStorage::acquire(size_t bytes)
{
    if (bytes == 0)
        return {};
    for (Block &block : _blocks) {
        if (block.size >= bytes && block.data.use_count() == 1) {
            // The count was read relaxed; the last owner's release happened before it
            // dropped to 1, and this fence orders that owner's reads before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
            return block.data;
        }
    }
    size_t size = bytes;
    for (const Block &block : _blocks)
        size = block.size > size ? block.size : size;
    if (_blocks.size() < _limit) {
        _blocks.push_back(make(size));
        return _blocks.back().data;
    }
    // Every place holds a block still referenced (or too small): the oldest place gets
    // a new one; the old block lives on in the updates holding it.
    Block &place = _blocks[_oldest];
    _oldest = (_oldest + 1) % _blocks.size();
    place = make(size);
    return place.data;
}

} // namespace pva
} // namespace soran
