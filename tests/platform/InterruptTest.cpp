/*
 * Checks how a port's interrupt deliveries reach registered clients, and the linked list calls on
 * their own. A client registers a callback and a user pointer for one interface, address and
 * parameter. A doCallbacks call on the port, or a hand-written walk between interruptStart and
 * interruptEnd, then runs the matching callbacks, and the tests compare what arrived. Later tests
 * change registrations from inside a callback or from another thread, which pins down when an
 * addition, a removal or a destruction takes effect. Clients find their port by name, so the ports
 * carry distinct names.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asynPortClient.h>
#include <asynPortDriver.h>
#include <asynStandardInterfaces.h>
#include <ellLib.h>

#include "PlatformTestSupport.h"

using platformtest::ArrayRecorder;
using platformtest::PointerRecorder;
using platformtest::ScalarRecorder;
using platformtest::TestPort;

namespace {

// Has two Int16Array parameters, so that clients of the same interface can differ in reason alone.
// createParam stores each index in its field, and that index is the reason used in deliveries.
struct ArrayPort : TestPort {
    ArrayPort(const char *name, int maxAddr) : TestPort(name, maxAddr)
    {
        createParam("I16", asynParamInt16Array, &i16);
        createParam("I32", asynParamInt32Array, &i32);
        createParam("F64", asynParamFloat64Array, &f64);
        createParam("PTR", asynParamGenericPointer, &ptr);
        createParam("I16_OTHER", asynParamInt16Array, &i16Other);
    }
    int i16, i32, f64, ptr, i16Other;
};

/*
 * Three clients of one interface: (reason, addr 0), (reason, addr 1) and (the other
 * reason, addr 1). A delivery for (reason, addr 1) must reach the second one only.
 */
template <class Client, class T>
void checkDeliveryByReasonAndAddress(const char *portName, const char *param,
                                     const char *otherParam,
                                     const std::function<void(T *, size_t, int, int)> &deliver)
{
    // The recorders are declared before the clients and so outlive them; the registrations hold
    // plain pointers to the recorders.
    ArrayRecorder<T> r0, r1, rOther;
    Client c0(portName, 0, param);
    Client c1(portName, 1, param);
    Client cOther(portName, 1, otherParam);
    ASSERT_EQ(asynSuccess, c0.registerInterruptUser(&ArrayRecorder<T>::callback, &r0));
    ASSERT_EQ(asynSuccess, c1.registerInterruptUser(&ArrayRecorder<T>::callback, &r1));
    ASSERT_EQ(asynSuccess, cOther.registerInterruptUser(&ArrayRecorder<T>::callback, &rOther));

    T data[3] = {T(1), T(2), T(3)};
    // The reason is taken from the client, which looked it up by parameter name, so the helper
    // needs no access to the port's fields.
    deliver(data, 3, c1.getReason(), 1);
    EXPECT_TRUE(r0.deliveries.empty());
    EXPECT_TRUE(rOther.deliveries.empty());
    ASSERT_EQ(1u, r1.deliveries.size());
    EXPECT_EQ(data, r1.deliveries[0].data); // by pointer: nothing copied
    EXPECT_EQ(3u, r1.deliveries[0].count);
    // The caller must have set the port's time stamp to 77 seconds before using this helper.
    EXPECT_EQ(77u, r1.deliveries[0].stamp.secPastEpoch);
    EXPECT_EQ(c1.getReason(), r1.deliveries[0].reason);

    // An empty array is still a delivery: r0 gets one entry with count 0, while r1 stays at the
    // one it had.
    deliver(data, 0, c1.getReason(), 0);
    ASSERT_EQ(1u, r0.deliveries.size());
    EXPECT_EQ(0u, r0.deliveries[0].count);
    EXPECT_EQ(1u, r1.deliveries.size());
}

TEST(Interrupts, ArraysGoToClientsOfTheirReasonAndAddress)
{
    ArrayPort port("irArrays", 2);
    epicsTimeStamp ts = {77, 5};
    port.setTimeStamp(&ts);
    {
        SCOPED_TRACE("Int16Array");
        checkDeliveryByReasonAndAddress<asynInt16ArrayClient, epicsInt16>(
            "irArrays", "I16", "I16_OTHER", [&](epicsInt16 *v, size_t n, int reason, int addr) {
                port.doCallbacksInt16Array(v, n, reason, addr);
            });
    }
    {
        SCOPED_TRACE("Int32Array");
        // I16 is not an Int32Array parameter, but it serves here as a second reason on the same
        // interface.
        checkDeliveryByReasonAndAddress<asynInt32ArrayClient, epicsInt32>(
            "irArrays", "I32", "I16", [&](epicsInt32 *v, size_t n, int reason, int addr) {
                port.doCallbacksInt32Array(v, n, reason, addr);
            });
    }
    {
        SCOPED_TRACE("Float64Array");
        checkDeliveryByReasonAndAddress<asynFloat64ArrayClient, epicsFloat64>(
            "irArrays", "F64", "I32", [&](epicsFloat64 *v, size_t n, int reason, int addr) {
                port.doCallbacksFloat64Array(v, n, reason, addr);
            });
    }
}

TEST(Interrupts, GenericPointerGoesToClientsOfItsReasonAndAddress)
{
    ArrayPort port("irPointer", 2);
    PointerRecorder r0, r1;
    asynGenericPointerClient c0("irPointer", 0, "PTR");
    asynGenericPointerClient c1("irPointer", 1, "PTR");
    c0.registerInterruptUser(&PointerRecorder::callback, &r0);
    c1.registerInterruptUser(&PointerRecorder::callback, &r1);
    int payload = 0;
    port.doCallbacksGenericPointer(&payload, port.ptr, 1);
    // Sent to address 0, where c0 listens for PTR, so r0 stays empty only if the reason is
    // compared as well as the address.
    port.doCallbacksGenericPointer(&payload, port.i16, 0); // no client has that reason
    EXPECT_TRUE(r0.pointers.empty());
    ASSERT_EQ(1u, r1.pointers.size());
    EXPECT_EQ(&payload, r1.pointers[0]);
}

/* The walk a plugin does over its 16-bit array clients, choosing by reason. */
TEST(Interrupts, Int16ArrayListWalkSeesEveryClientInRegistrationOrder)
{
    ArrayPort port("irWalk", 1);
    ArrayRecorder<epicsInt16> a, b, other;
    asynInt16ArrayClient ca("irWalk", 0, "I16");
    asynInt16ArrayClient cOther("irWalk", 0, "I16_OTHER");
    asynInt16ArrayClient cb("irWalk", 0, "I16");
    ca.registerInterruptUser(&ArrayRecorder<epicsInt16>::callback, &a);
    cOther.registerInterruptUser(&ArrayRecorder<epicsInt16>::callback, &other);
    cb.registerInterruptUser(&ArrayRecorder<epicsInt16>::callback, &b);

    epicsInt16 image[6] = {1, 2, 3, 4, 5, 6};
    const epicsTimeStamp frameStamp = {123, 456};
    // Holds the user pointers of the visited nodes, taken before the reason is tested, so it shows
    // clients that the walk then skips.
    std::vector<void *> order;

    ELLLIST *pclientList;
    interruptNode *pnode;
    asynStandardInterfaces *pInterfaces = port.getAsynStdInterfaces();
    ASSERT_EQ(asynSuccess,
              pasynManager->interruptStart(pInterfaces->int16ArrayInterruptPvt, &pclientList));
    // A failure here must not return from the test, as an ASSERT would, because interruptEnd below
    // has to follow a successful interruptStart.
    EXPECT_EQ(3, ellCount(pclientList));
    // The cast from list node to interruptNode works because node sits at the start of that
    // struct.
    pnode = (interruptNode *)ellFirst(pclientList);
    while (pnode) {
        asynInt16ArrayInterrupt *pInterrupt = (asynInt16ArrayInterrupt *)pnode->drvPvt;
        order.push_back(pInterrupt->userPvt);
        // The list belongs to the interface and not to a parameter, so clients of I16_OTHER are on
        // it too and the walk must filter them out.
        if (pInterrupt->pasynUser->reason == port.i16) {
            // The stamp travels on the client's asynUser and is not an argument of the callback,
            // so it has to be set before the call.
            pInterrupt->pasynUser->timestamp = frameStamp;
            pInterrupt->callback(pInterrupt->userPvt, pInterrupt->pasynUser, image, 6);
        }
        pnode = (interruptNode *)ellNext(&pnode->node);
    }
    pasynManager->interruptEnd(pInterfaces->int16ArrayInterruptPvt);

    ASSERT_EQ(3u, order.size());
    EXPECT_EQ(&a, order[0]);
    EXPECT_EQ(&other, order[1]);
    EXPECT_EQ(&b, order[2]);
    for (ArrayRecorder<epicsInt16> *r : {&a, &b}) {
        ASSERT_EQ(1u, r->deliveries.size());
        EXPECT_EQ(image, r->deliveries[0].data);
        EXPECT_EQ(6u, r->deliveries[0].count);
        EXPECT_EQ(123u, r->deliveries[0].stamp.secPastEpoch);
        EXPECT_EQ(456u, r->deliveries[0].stamp.nsec);
    }
    EXPECT_TRUE(other.deliveries.empty());
}

TEST(Interrupts, ListWithoutInterruptsIsEmptyToWalk)
{
    // Even when interruptStart fails, it must point plist at an empty list, so that a caller who
    // ignores the status walks over nothing instead of following a null pointer.
    ELLLIST *plist = nullptr;
    EXPECT_EQ(asynError, pasynManager->interruptStart(nullptr, &plist));
    ASSERT_NE(nullptr, plist);
    EXPECT_EQ(nullptr, ellFirst(plist));
}

TEST(Interrupts, CancelledOrDestroyedClientsReceiveNothing)
{
    ArrayPort port("irCancel", 1);
    ArrayRecorder<epicsInt32> kept, cancelled, destroyed;
    asynInt32ArrayClient keep("irCancel", 0, "I32");
    asynInt32ArrayClient cancel("irCancel", 0, "I32");
    keep.registerInterruptUser(&ArrayRecorder<epicsInt32>::callback, &kept);
    cancel.registerInterruptUser(&ArrayRecorder<epicsInt32>::callback, &cancelled);
    {
        // Leaving this block destroys the client without an explicit cancel, and that alone must
        // end its registration.
        asynInt32ArrayClient gone("irCancel", 0, "I32");
        gone.registerInterruptUser(&ArrayRecorder<epicsInt32>::callback, &destroyed);
    }
    cancel.cancelInterruptUser();
    epicsInt32 v = 1;
    port.doCallbacksInt32Array(&v, 1, port.i32, 0);
    EXPECT_EQ(1u, kept.deliveries.size());
    EXPECT_TRUE(cancelled.deliveries.empty());
    EXPECT_TRUE(destroyed.deliveries.empty());

    // Registering again replaces the earlier registration: one delivery, not two.
    keep.registerInterruptUser(&ArrayRecorder<epicsInt32>::callback, &kept);
    port.doCallbacksInt32Array(&v, 1, port.i32, 0);
    EXPECT_EQ(2u, kept.deliveries.size());
}

/* Nodes added or removed by a callback change the list after the delivery. */
TEST(Interrupts, ChangesMadeDuringADeliveryApplyAfterIt)
{
    ArrayPort port("irDuring", 1);
    void *pvt = port.getAsynStdInterfaces()->int32ArrayInterruptPvt;
    asynUser *user = pasynManager->createAsynUser(nullptr, nullptr);
    user->reason = port.i32;

    // Shared by both callbacks through their user pointer. It also owns lateInterrupt, which the
    // late node points to, so it must live until that node is off the list.
    struct Ctx {
        void *pvt;
        asynUser *user;
        interruptNode *late = nullptr;
        asynInt32ArrayInterrupt lateInterrupt;
        interruptNode *self = nullptr;
        int selfCalls = 0;
        int lateCalls = 0;
    } ctx;
    ctx.pvt = pvt;
    ctx.user = user;
    ctx.lateInterrupt = {user, 0,
                         [](void *p, asynUser *, epicsInt32 *, size_t) {
                             ++static_cast<Ctx *>(p)->lateCalls;
                         },
                         &ctx};
    asynInt32ArrayInterrupt selfInterrupt = {
        user, 0,
        [](void *p, asynUser *, epicsInt32 *, size_t) {
            Ctx *c = static_cast<Ctx *>(p);
            // The list is changed on the first call only; a further call would create another node
            // and lose the pointer to the first.
            if (++c->selfCalls == 1) {
                // Add a client and take this one off, both from within the delivery.
                c->late = pasynManager->createInterruptNode(c->pvt);
                c->late->drvPvt = &c->lateInterrupt;
                pasynManager->addInterruptUser(c->user, c->late);
                // The node is taken off but not freed here, because the delivery is still running
                // its callback. It is freed at the end of the test.
                pasynManager->removeInterruptUser(c->user, c->self);
            }
        },
        &ctx};
    ctx.self = pasynManager->createInterruptNode(pvt);
    ctx.self->drvPvt = &selfInterrupt;
    ASSERT_EQ(asynSuccess, pasynManager->addInterruptUser(user, ctx.self));
    EXPECT_EQ(asynError, pasynManager->addInterruptUser(user, ctx.self)); // already on it

    epicsInt32 v = 0;
    port.doCallbacksInt32Array(&v, 1, port.i32, 0);
    EXPECT_EQ(1, ctx.selfCalls);
    EXPECT_EQ(0, ctx.lateCalls); // not part of the delivery that added it
    // The second delivery sees the changed list: selfCalls stays at 1 and lateCalls goes from 0 to
    // 1.
    port.doCallbacksInt32Array(&v, 1, port.i32, 0);
    EXPECT_EQ(1, ctx.selfCalls);
    EXPECT_EQ(1, ctx.lateCalls);

    EXPECT_EQ(asynError, pasynManager->removeInterruptUser(user, ctx.self)); // not on it
    // Both interrupt structs point to user, so the nodes go first and the asynUser last. self is
    // already off the list, while late must be removed before it is freed.
    pasynManager->freeInterruptNode(user, ctx.self);
    pasynManager->removeInterruptUser(user, ctx.late);
    pasynManager->freeInterruptNode(user, ctx.late);
    pasynManager->freeAsynUser(user);
}

/* Freeing a registration waits for a delivery that is running its callback. */
TEST(Interrupts, DestroyingAClientWaitsForItsRunningCallback)
{
    ArrayPort port("irWait", 1);
    // The mutex guards the three flags: inside tells the test that the callback has begun, and
    // destroyed tells the callback that the client is gone.
    struct Ctx {
        std::mutex mutex;
        std::condition_variable cond;
        bool inside = false;
        bool destroyed = false;
        bool destroyedWhileInside = false;
    } ctx;
    // Held by pointer so that the test can choose the moment of destruction, while the callback is
    // running.
    auto client = std::make_unique<asynInt32ArrayClient>("irWait", 0, "I32");
    client->registerInterruptUser(
        [](void *p, asynUser *, epicsInt32 *, size_t) {
            Ctx *c = static_cast<Ctx *>(p);
            std::unique_lock<std::mutex> lock(c->mutex);
            c->inside = true;
            c->cond.notify_all();
            // The destruction must not finish while this callback runs; give it the
            // chance to do so wrongly.
            c->cond.wait_for(lock, std::chrono::milliseconds(100), [c] { return c->destroyed; });
            c->destroyedWhileInside = c->destroyed;
        },
        &ctx);

    std::thread deliverer([&] {
        epicsInt32 v = 0;
        port.doCallbacksInt32Array(&v, 1, port.i32, 0);
    });
    {
        std::unique_lock<std::mutex> lock(ctx.mutex);
        // Without this wait the client could be destroyed before the delivery begins, and nothing
        // would be tested.
        ctx.cond.wait(lock, [&] { return ctx.inside; });
    }
    // Called with the mutex released: the callback needs it to come back from its wait, so holding
    // it here would leave the two threads waiting for each other.
    client.reset();
    {
        std::lock_guard<std::mutex> lock(ctx.mutex);
        ctx.destroyed = true;
        ctx.cond.notify_all();
    }
    deliverer.join();
    // Read without the lock, since the join has already ended the thread that writes it.
    EXPECT_FALSE(ctx.destroyedWhileInside);
}

/* Clients come and go on one thread while another delivers without pause. */
TEST(Interrupts, RegistrationRacesWithDeliveries)
{
    ArrayPort port("irRace", 1);
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    std::thread deliverer([&] {
        epicsInt32 v = 0;
        while (!done) {
            port.lock();
            port.doCallbacksInt32Array(&v, 1, port.i32, 0);
            port.unlock();
        }
    });
    // A local struct cannot capture calls, so it carries a pointer to it. It is declared outside
    // the loop and outlives the registrations that refer to it.
    struct Counter {
        std::atomic<long> *calls;
        static void callback(void *p, asynUser *, epicsInt32 *, size_t)
        {
            ++*static_cast<Counter *>(p)->calls;
        }
    } counter{&calls};
    for (int i = 0; i < 300; ++i) {
        asynInt32ArrayClient c("irRace", 0, "I32");
        c.registerInterruptUser(&Counter::callback, &counter);
        // Just one client is registered at a time, so a rise above before can come only from this
        // one. If a registration were lost, the loop below would never end.
        long before = calls;
        while (calls == before) // at least one delivery reaches each registration
            std::this_thread::yield();
    }
    // The deliverer uses port and done, so it must be stopped and joined before they go out of
    // scope.
    done = true;
    deliverer.join();
    EXPECT_GE(calls.load(), 300);
}

TEST(Interrupts, RegistrationOutlivingItsPortIsFreedSafely)
{
    // rec and client stand outside the block, so that the port is destroyed first, with the
    // registration still in place.
    ArrayRecorder<epicsInt32> rec;
    std::unique_ptr<asynInt32ArrayClient> client;
    {
        ArrayPort port("irOutlive", 1);
        client = std::make_unique<asynInt32ArrayClient>("irOutlive", 0, "I32");
        client->registerInterruptUser(&ArrayRecorder<epicsInt32>::callback, &rec);
    }
    client.reset(); // the list went with the port's last holder: no use after free
    SUCCEED();
}

TEST(EllLib, ListOperationsKeepLinksAndCount)
{
    // node comes first, so a pointer to it can be cast back to the Item. The list links the nodes
    // in place, so the items must outlive their time on it.
    struct Item {
        ELLNODE node;
        int id;
    } items[5];
    for (int i = 0; i < 5; ++i)
        items[i].id = i;
    ELLLIST list = ELLLIST_INIT;
    for (int i = 0; i < 3; ++i)
        ellAdd(&list, &items[i].node);              // 0 1 2
    // ellInsert places the node after the given one; a null predecessor means the head of the
    // list.
    ellInsert(&list, nullptr, &items[3].node);      // 3 0 1 2
    ellInsert(&list, &items[0].node, &items[4].node); // 3 0 4 1 2
    ASSERT_EQ(0, ellVerify(&list));
    EXPECT_EQ(5, ellCount(&list));
    const int expected[] = {3, 0, 4, 1, 2};
    int k = 0;
    for (ELLNODE *p = ellFirst(&list); p; p = ellNext(p), ++k)
        EXPECT_EQ(expected[k], reinterpret_cast<Item *>(p)->id) << k;
    // Positions count from 1, so 3 is the item with id 4, while 0 and 6 lie outside the five and
    // give null. ellFind uses the same numbering and returns -1 for a node that is not on the
    // list.
    EXPECT_EQ(&items[4].node, ellNth(&list, 3));
    EXPECT_EQ(&items[2].node, ellNth(&list, 5));
    EXPECT_EQ(nullptr, ellNth(&list, 6));
    EXPECT_EQ(nullptr, ellNth(&list, 0));
    EXPECT_EQ(4, ellFind(&list, &items[1].node));

    ellDelete(&list, &items[3].node); // first
    ellDelete(&list, &items[2].node); // last
    ellDelete(&list, &items[4].node); // middle
    ASSERT_EQ(0, ellVerify(&list));
    EXPECT_EQ(2, ellCount(&list));
    EXPECT_EQ(-1, ellFind(&list, &items[4].node));
    // Items 0 and 1 are left. ellPop takes from the tail and gives 1; ellGet takes from the head
    // and gives 0, then null once the list is empty.
    EXPECT_EQ(&items[1].node, ellPop(&list));
    EXPECT_EQ(&items[0].node, ellGet(&list));
    EXPECT_EQ(nullptr, ellGet(&list));
    EXPECT_EQ(0, ellCount(&list));
    EXPECT_EQ(nullptr, ellLast(&list));

    ELLLIST other = ELLLIST_INIT;
    ellAdd(&list, &items[0].node);
    ellAdd(&other, &items[1].node);
    ellAdd(&other, &items[2].node);
    // The nodes of other move to the end of list, giving 0 1 2, and other is left empty, so no
    // node is on two lists.
    ellConcat(&list, &other);
    EXPECT_EQ(0, ellVerify(&list));
    EXPECT_EQ(3, ellCount(&list));
    EXPECT_EQ(0, ellCount(&other));
    EXPECT_EQ(&items[2].node, ellLast(&list));
}

} // namespace
