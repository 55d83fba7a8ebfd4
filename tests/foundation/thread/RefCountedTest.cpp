/*
 * Checks a reference count that starts at 0 and deletes its object when a release brings it back
 * to 0. Counted reports its destruction through an int owned by the test, so a missing or second
 * deletion can be seen after the object is gone.
 */
#include "foundation/thread/RefCounted.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class Counted : public Veltrane::Lock::RefCounted {
public:
    explicit Counted(int& destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { ++m_destroyed; }

private:
    // Must outlive the object, because the destructor writes to it.
    int& m_destroyed;
};

TEST(RefCounted, StartsAtZeroAndIsDeletedOnceByTheLastRelease) {
    int destroyed = 0;
    auto* object = new Counted(destroyed);
    EXPECT_EQ(object->RefCount(), 0);
    EXPECT_EQ(object->AddRef(), 1);
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, ConcurrentOwnersDeleteExactlyOnce) {
    int destroyed = 0;
    auto* object = new Counted(destroyed);
    object->AddRef();
    std::vector<std::thread> owners;
    for (int t = 0; t < 4; ++t) {
        // Taken before the thread starts, so each thread owns a reference from its first step.
        object->AddRef();
        owners.emplace_back([object] {
            for (int i = 0; i < 10000; ++i) {
                object->AddRef();
                object->Release();
            }
            object->Release();
        });
    }
    for (auto& t : owners) t.join();
    EXPECT_EQ(destroyed, 0);
    // The creator's reference is the last, so the deletion happens here, after the joins.
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
