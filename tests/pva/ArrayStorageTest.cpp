// The array storage of the results PV: a block is written again only once nothing but
// the storage references it.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ArrayStorage.h"

using soran::pva::ArrayStorage;

namespace {

TEST(ArrayStorage, ABlockNobodyHoldsIsReused)
{
    ArrayStorage storage(64, 2);
    EXPECT_EQ(storage.made(), 1u);
    unsigned char *first = storage.acquire(64).get();
    EXPECT_EQ(storage.acquire(64).get(), first);
    EXPECT_EQ(storage.acquire(1).get(), first);
    EXPECT_EQ(storage.made(), 1u);
}

TEST(ArrayStorage, ABlockStillHeldIsNeverHandedOutAgain)
{
    ArrayStorage storage(64, 2);
    const std::shared_ptr<unsigned char> held = storage.acquire(64);
    const std::shared_ptr<unsigned char> second = storage.acquire(64);
    EXPECT_NE(second.get(), held.get());
    EXPECT_EQ(storage.made(), 2u);
    // Both places are taken by held blocks: a third is made, in the oldest place, and
    // the block it replaced stays valid for its holder.
    const std::shared_ptr<unsigned char> third = storage.acquire(64);
    EXPECT_NE(third.get(), held.get());
    EXPECT_NE(third.get(), second.get());
    EXPECT_EQ(storage.made(), 3u);
    held.get()[63] = 7;
    EXPECT_EQ(held.use_count(), 1);
}

TEST(ArrayStorage, ALargerRequestGetsALargerBlock)
{
    ArrayStorage storage(16, 2);
    const std::shared_ptr<unsigned char> big = storage.acquire(4096);
    ASSERT_TRUE(big);
    big.get()[4095] = 1; // within the block (AddressSanitizer checks the bound)
    EXPECT_EQ(storage.made(), 2u);
}

TEST(ArrayStorage, NothingNeededIsNothingMade)
{
    ArrayStorage storage(0, 2);
    EXPECT_EQ(storage.made(), 0u);
    EXPECT_FALSE(storage.acquire(0));
    EXPECT_EQ(storage.made(), 0u);
}

} // namespace
