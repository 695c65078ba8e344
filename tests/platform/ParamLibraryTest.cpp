/*
 * Tests the parameter library of asynPortDriver from two sides: directly through the port's
 * create, set and get methods, and through client objects that find the port by its name.
 * ParamPort supplies four parameters with known indexes, repeated in one list for each address.
 * Values set on the port wait until callParamCallbacks passes the changes to recorders registered
 * through the clients, and the tests read the recorders right after that call. Port names are
 * looked up process-wide, so the tests use different ones. Clients are declared after their port
 * and are therefore destroyed before it.
 */
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <asynPortClient.h>
#include <asynPortDriver.h>

#include "PlatformTestSupport.h"
#include "TestSupport.h"

using platformtest::OctetRecorder;
using platformtest::ScalarRecorder;
using platformtest::TestPort;

namespace {

struct ParamPort : TestPort {
    explicit ParamPort(const char *name, int maxAddr = 1) : TestPort(name, maxAddr)
    {
        // The order of these calls fixes the indexes 0 to 3, which several tests write as plain
        // numbers.
        createParam("INT", asynParamInt32, &intIndex);
        createParam("DBL", asynParamFloat64, &dblIndex);
        createParam("STR", asynParamOctet, &strIndex);
        createParam("ARR", asynParamInt32Array, &arrIndex);
    }
    // Member initializers run before the constructor body, so the -1 is in place first and
    // createParam then overwrites it.
    int intIndex = -1;
    int dblIndex = -1;
    int strIndex = -1;
    int arrIndex = -1;
};

TEST(ParamLibrary, CreateParamNumbersInCreationOrderAndFindsByName)
{
    ParamPort port("plParamOrder");
    EXPECT_EQ(0, port.intIndex);
    EXPECT_EQ(1, port.dblIndex);
    EXPECT_EQ(2, port.strIndex);
    EXPECT_EQ(3, port.arrIndex);
    EXPECT_EQ(4, port.getNumParams());

    int index = -1;
    EXPECT_EQ(asynSuccess, port.findParam("STR", &index));
    EXPECT_EQ(2, index);
    EXPECT_EQ(asynParamNotFound, port.findParam("NOPE", &index));
    // The name alone decides, although the type differs from that of the existing DBL: the call
    // reports the duplicate, still hands back index 1, and leaves the count at 4.
    EXPECT_EQ(asynParamAlreadyExists, port.createParam("DBL", asynParamInt32, &index));
    EXPECT_EQ(1, index);
    EXPECT_EQ(4, port.getNumParams());

    const char *name = nullptr;
    asynParamType type = asynParamNotDefined;
    EXPECT_EQ(asynSuccess, port.getParamName(3, &name));
    EXPECT_STREQ("ARR", name);
    EXPECT_EQ(asynSuccess, port.getParamType(1, &type));
    EXPECT_EQ(asynParamFloat64, type);
    // With four parameters the valid indexes are 0 to 3, so 4 and -1 are the nearest ones outside.
    EXPECT_EQ(asynParamBadIndex, port.getParamName(4, &name));
    EXPECT_EQ(asynParamBadIndex, port.getParamType(-1, &type));
}

TEST(ParamLibrary, CreateParamCoversEveryAddressOrOneList)
{
    ParamPort port("plParamLists", 3);
    // The constructor names no list, so each parameter was created in all 3 lists, with the same
    // index in each.
    for (int list = 0; list < 3; ++list) {
        int index = -1;
        EXPECT_EQ(asynSuccess, port.findParam(list, "DBL", &index)) << list;
        EXPECT_EQ(1, index);
    }
    int only = -1;
    // With a list number, creation touches that list alone: list 2 grows from 4 to 5 parameters,
    // so the new index is 4, while list 0 keeps its 4.
    EXPECT_EQ(asynSuccess, port.createParam(2, "ONLY_TWO", asynParamInt32, &only));
    EXPECT_EQ(4, only);
    int index;
    EXPECT_EQ(asynParamNotFound, port.findParam(0, "ONLY_TWO", &index));
    EXPECT_EQ(asynParamBadIndex, port.createParam(3, "X", asynParamInt32, &index));
    EXPECT_EQ(5, port.getNumParams(2));
    EXPECT_EQ(4, port.getNumParams(0));
    // Asking for the size of a list that does not exist gives 0 and not an error status.
    EXPECT_EQ(0, port.getNumParams(3));
}

TEST(ParamLibrary, UnsetParameterLeavesTheCallersVariableAlone)
{
    ParamPort port("plUndefined");
    ErrlogCapture log;
    // These values differ from 0 and from the empty string, so a failed get that cleared its
    // output would be noticed.
    epicsInt32 i = 12345;
    double d = -7.25;
    char buf[8] = "keep";
    std::string s = "keep";
    EXPECT_EQ(asynParamUndefined, port.getIntegerParam(port.intIndex, &i));
    EXPECT_EQ(asynParamUndefined, port.getDoubleParam(port.dblIndex, &d));
    EXPECT_EQ(asynParamUndefined, port.getStringParam(port.strIndex, sizeof buf, buf));
    EXPECT_EQ(asynParamUndefined, port.getStringParam(port.strIndex, s));
    EXPECT_EQ(12345, i);
    EXPECT_EQ(-7.25, d);
    EXPECT_STREQ("keep", buf);
    EXPECT_EQ("keep", s);

    // The read operation a record uses answers the same way.
    asynInt32Client client("plUndefined", 0, "INT");
    EXPECT_EQ(asynParamUndefined, client.read(&i));
    EXPECT_EQ(12345, i);
    EXPECT_TRUE(log.messages().empty()); // an unset value is not an error to log
}

TEST(ParamLibrary, SetThenGetGivesTheValueBackForEachType)
{
    ParamPort port("plSetGet", 2);
    struct IntCase {
        int list;
        int value;
    } ints[] = {{0, 0}, {0, INT_MIN}, {1, INT_MAX}, {1, -1}};
    // Each value is read back before the next row is set, so two rows can use the same list
    // without hiding a lost value.
    for (const IntCase &c : ints) {
        SCOPED_TRACE(c.value);
        epicsInt32 v = 0;
        ASSERT_EQ(asynSuccess, port.setIntegerParam(c.list, port.intIndex, c.value));
        ASSERT_EQ(asynSuccess, port.getIntegerParam(c.list, port.intIndex, &v));
        EXPECT_EQ(c.value, v);
    }
    double d = 0;
    // The value must come back bit for bit. It is far too small for a float, so a detour through
    // single precision would turn it into zero.
    ASSERT_EQ(asynSuccess, port.setDoubleParam(port.dblIndex, -1.5e-300));
    ASSERT_EQ(asynSuccess, port.getDoubleParam(port.dblIndex, &d));
    EXPECT_EQ(-1.5e-300, d);

    std::string s;
    ASSERT_EQ(asynSuccess, port.setStringParam(1, port.strIndex, std::string("addr one")));
    ASSERT_EQ(asynSuccess, port.getStringParam(1, port.strIndex, s));
    EXPECT_EQ("addr one", s);
    EXPECT_EQ(asynParamUndefined, port.getStringParam(0, port.strIndex, s)); // lists are apart
    // A null pointer is stored as an empty string and counts as a value: list 0 was undefined one
    // line earlier, and the get below now succeeds.
    ASSERT_EQ(asynSuccess, port.setStringParam(port.strIndex, nullptr));
    ASSERT_EQ(asynSuccess, port.getStringParam(port.strIndex, s));
    EXPECT_EQ("", s);
}

TEST(ParamLibrary, WrongTypeAndBadIndexAreRefusedAndLogged)
{
    ParamPort port("plErrors", 2);
    ErrlogCapture log;
    epicsInt32 i = 77;
    double d = 7.5;
    std::string s = "same";
    EXPECT_EQ(asynParamWrongType, port.getIntegerParam(port.dblIndex, &i));
    EXPECT_EQ(asynParamWrongType, port.setDoubleParam(port.intIndex, 1.0));
    EXPECT_EQ(asynParamWrongType, port.setStringParam(port.intIndex, "x"));
    EXPECT_EQ(asynParamWrongType, port.getDoubleParam(port.arrIndex, &d));
    EXPECT_EQ(asynParamWrongType, port.setIntegerParam(port.arrIndex, 1));
    EXPECT_EQ(asynParamBadIndex, port.getIntegerParam(4, &i));
    EXPECT_EQ(asynParamBadIndex, port.getIntegerParam(-1, &i));
    EXPECT_EQ(asynParamBadIndex, port.setIntegerParam(2, port.intIndex, 1)); // list 2 of 2
    EXPECT_EQ(asynParamBadIndex, port.getStringParam(99, s));
    EXPECT_EQ(77, i);
    EXPECT_EQ(7.5, d);
    EXPECT_EQ("same", s);
    // INT was the target of two sets of the wrong type and of one in a missing list, so this also
    // shows that a refused set does not mark the parameter as defined.
    EXPECT_EQ(asynParamUndefined, port.getIntegerParam(port.intIndex, &i)); // nothing was set

    std::vector<std::string> lines = log.messages();
    // Five wrong types and four bad indexes give nine lines. The undefined get just above adds
    // none.
    EXPECT_EQ(9u, lines.size());
    // The message names the type the parameter has, not the integer type that was asked for.
    EXPECT_TRUE(containsLine(lines, "port=plErrors: parameter 1 (DBL) in list 0 is of type asynFloat64"));
    EXPECT_TRUE(containsLine(lines, "port=plErrors: no parameter 99 in list 0"));
    EXPECT_TRUE(containsLine(lines, "port=plErrors: no parameter 0 in list 2"));
}

TEST(ParamLibrary, GetStringParamCopiesAtMostMaxCharsLessOne)
{
    ParamPort port("plTruncate");
    port.setStringParam(port.strIndex, "abcdef");
    struct Case {
        // maxChars includes the terminating zero: with 6 only "abcde" fits, with 7 the whole of
        // "abcdef" does.
        int maxChars;
        const char *expected;
    } cases[] = {{1, ""}, {2, "a"}, {6, "abcde"}, {7, "abcdef"}, {8, "abcdef"}, {100, "abcdef"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxChars);
        char buf[128];
        // The fill turns buf[maxChars] into a guard byte. The largest case uses index 100, which
        // is still inside the 128 bytes.
        std::memset(buf, 'X', sizeof buf);
        ASSERT_EQ(asynSuccess, port.getStringParam(port.strIndex, c.maxChars, buf));
        EXPECT_STREQ(c.expected, buf);
        EXPECT_EQ('X', buf[c.maxChars]); // nothing written past maxChars
    }
    char untouched[4] = "zz";
    // With a size of 0 there is no room even for the terminating zero, so the call has to fail and
    // leave the buffer alone.
    EXPECT_EQ(asynError, port.getStringParam(port.strIndex, 0, untouched));
    EXPECT_STREQ("zz", untouched);
}

TEST(ParamLibrary, ParamCallbacksDeliverOnlyWhatChangedSinceLastCall)
{
    ParamPort port("plChanged");
    ScalarRecorder<epicsInt32> ints;
    ScalarRecorder<epicsFloat64> dbls;
    OctetRecorder strs;
    asynInt32Client intClient("plChanged", 0, "INT");
    asynFloat64Client dblClient("plChanged", 0, "DBL");
    asynOctetClient strClient("plChanged", 0, "STR");
    // Each recorder is passed as the user pointer that its callback casts back. The recorders are
    // declared before the clients, so they are destroyed after the clients that refer to them.
    intClient.registerInterruptUser(&ScalarRecorder<epicsInt32>::callback, &ints);
    dblClient.registerInterruptUser(&ScalarRecorder<epicsFloat64>::callback, &dbls);
    strClient.registerInterruptUser(&OctetRecorder::callback, &strs);

    epicsTimeStamp ts = {1000, 42};
    // The stamp belongs to the port and travels with each delivery, so it has to be set before the
    // callbacks are called.
    port.setTimeStamp(&ts);
    port.setIntegerParam(port.intIndex, 5);
    port.callParamCallbacks();
    ASSERT_EQ(1u, ints.values.size());
    EXPECT_EQ(5, ints.values[0]);
    EXPECT_EQ(asynSuccess, ints.auxStatus[0]);
    EXPECT_EQ(1000u, ints.stamps[0].secPastEpoch);
    EXPECT_EQ(42u, ints.stamps[0].nsec);
    EXPECT_TRUE(dbls.values.empty());
    EXPECT_TRUE(strs.values.empty());

    port.callParamCallbacks(); // nothing changed since
    port.setIntegerParam(port.intIndex, 5); // the same value again
    port.callParamCallbacks();
    // The count stays at 1 because a change is judged by comparing values, not by counting set
    // calls.
    EXPECT_EQ(1u, ints.values.size());

    port.setIntegerParam(port.intIndex, 6);
    port.setIntegerParam(port.intIndex, 7); // two sets, one delivery of the last value
    // A first value of 0.0 must be delivered as well: going from undefined to zero is a change,
    // even if the storage already held zero.
    port.setDoubleParam(port.dblIndex, 0.0);
    port.setStringParam(port.strIndex, "text");
    // The value is delivered in spite of the bad status, and the callback sees that status in
    // auxStatus.
    port.setParamStatus(port.dblIndex, asynTimeout);
    port.callParamCallbacks();
    ASSERT_EQ(2u, ints.values.size());
    EXPECT_EQ(7, ints.values[1]);
    ASSERT_EQ(1u, dbls.values.size());
    EXPECT_EQ(0.0, dbls.values[0]);
    EXPECT_EQ(asynTimeout, dbls.auxStatus[0]);
    ASSERT_EQ(1u, strs.values.size());
    EXPECT_EQ("text", strs.values[0]);

    // A status change alone is delivered too, with the unchanged value.
    port.setParamStatus(port.dblIndex, asynSuccess);
    port.callParamCallbacks();
    ASSERT_EQ(2u, dbls.values.size());
    EXPECT_EQ(asynSuccess, dbls.auxStatus[1]);
}

TEST(ParamLibrary, ParamCallbacksGoToTheClientsOfTheirAddress)
{
    ParamPort port("plAddr", 2);
    ScalarRecorder<epicsInt32> at0, at1;
    asynInt32Client c0("plAddr", 0, "INT");
    asynInt32Client c1("plAddr", 1, "INT");
    c0.registerInterruptUser(&ScalarRecorder<epicsInt32>::callback, &at0);
    c1.registerInterruptUser(&ScalarRecorder<epicsInt32>::callback, &at1);

    // Both lists have a change waiting before the first call, so an empty at0 proves that the call
    // for list 1 left list 0 alone.
    port.setIntegerParam(1, port.intIndex, 11);
    port.setIntegerParam(0, port.intIndex, 10);
    port.callParamCallbacks(1);
    EXPECT_TRUE(at0.values.empty());
    ASSERT_EQ(1u, at1.values.size());
    EXPECT_EQ(11, at1.values[0]);
    // The change in list 0 was not lost by the earlier call for list 1, so it arrives now.
    port.callParamCallbacks(0, 0);
    ASSERT_EQ(1u, at0.values.size());
    EXPECT_EQ(10, at0.values[0]);
    EXPECT_EQ(asynParamBadIndex, port.callParamCallbacks(2, 2));
}

TEST(ParamLibrary, ClientWritesStoreNotifyAndReadBack)
{
    ParamPort port("plClientRW");
    ScalarRecorder<epicsInt32> ints;
    // Two clients share one parameter, so that a write through one can be seen to reach the
    // callback of the other.
    asynInt32Client writer("plClientRW", 0, "INT");
    asynInt32Client watcher("plClientRW", 0, "INT");
    watcher.registerInterruptUser(&ScalarRecorder<epicsInt32>::callback, &ints);
    // The client looked up the name "INT" when it was built and uses the resulting index as its
    // reason.
    EXPECT_EQ(port.intIndex, writer.getReason());

    // No callParamCallbacks follows: the port's default write operation stores the value and also
    // runs the callbacks, which is why watcher has an entry below.
    ASSERT_EQ(asynSuccess, writer.write(-3));
    epicsInt32 v = 0;
    ASSERT_EQ(asynSuccess, watcher.read(&v));
    EXPECT_EQ(-3, v);
    ASSERT_EQ(1u, ints.values.size());
    EXPECT_EQ(-3, ints.values[0]);

    asynFloat64Client dbl("plClientRW", 0, "DBL");
    ASSERT_EQ(asynSuccess, dbl.write(2.5));
    double d = 0;
    ASSERT_EQ(asynSuccess, dbl.read(&d));
    EXPECT_EQ(2.5, d);

    asynOctetClient str("plClientRW", 0, "STR");
    size_t n = 0;
    const char text[] = "hello world";
    ASSERT_EQ(asynSuccess, str.write(text, 5, &n)); // only the first five characters
    EXPECT_EQ(5u, n);
    // Four bytes hold three characters and the terminating zero, so reading "hello" gives "hel"
    // and a count of 3. The end flag is set even though the text was cut.
    char buf[4];
    int eom = 0;
    ASSERT_EQ(asynSuccess, str.read(buf, sizeof buf, &n, &eom));
    EXPECT_STREQ("hel", buf);
    EXPECT_EQ(3u, n);
    EXPECT_EQ(ASYN_EOM_END, eom);
    std::string stored;
    // The short read cut its own copy, while the parameter still holds all five characters.
    port.getStringParam(port.strIndex, stored);
    EXPECT_EQ("hello", stored);

    asynInt32ArrayClient arr("plClientRW", 0, "ARR");
    epicsInt32 values[2];
    size_t nIn = 99;
    EXPECT_EQ(asynError, arr.read(values, 2, &nIn)); // arrays are not stored
    // The status says no more than that the read failed, so the reason has to be taken from the
    // client's error text.
    EXPECT_NE(std::string(arr.getErrorMessage()).find("not implemented"), std::string::npos);
}

TEST(ParamLibrary, AddressOutOfRangeIsRefusedByTheDriver)
{
    ParamPort multi("plAddrMulti", 2);
    // Address 2 is one past the last of a port with two. Building the client succeeds, and the
    // refusal comes with the write.
    asynInt32Client bad("plAddrMulti", 2, "INT");
    EXPECT_EQ(asynError, bad.write(1));
    EXPECT_NE(std::string(bad.getErrorMessage()).find("invalid address=2, max=1"), std::string::npos);
    epicsInt32 v = 0;
    // Looking at both lists shows that the refused write was not diverted to a valid address.
    for (int list = 0; list < 2; ++list)
        EXPECT_EQ(asynParamUndefined, multi.getIntegerParam(list, multi.intIndex, &v));

    asynInt32Client last("plAddrMulti", 1, "INT");
    EXPECT_EQ(asynSuccess, last.write(4));
    EXPECT_EQ(asynSuccess, multi.getIntegerParam(1, multi.intIndex, &v));
    EXPECT_EQ(4, v);

    // A port with one address ignores the address asked for.
    TestPort single("plAddrSingle", 1, 0);
    int index;
    single.createParam("INT", asynParamInt32, &index);
    // The port was made with flags 0, without ASYN_MULTIDEVICE, so address 5 is accepted and the
    // value lands in the single list.
    asynInt32Client any("plAddrSingle", 5, "INT");
    EXPECT_EQ(asynSuccess, any.write(9));
    EXPECT_EQ(asynSuccess, single.getIntegerParam(index, &v));
    EXPECT_EQ(9, v);
}

TEST(ParamLibrary, ClientsRefuseUnknownPortsParametersAndInterfaces)
{
    // The final 0 is the interrupt mask. The port keeps its interfaces but offers no callbacks,
    // which the registration check at the end of this test relies on.
    TestPort port("plClientErr", 1, ASYN_MULTIDEVICE, 0);
    int index;
    port.createParam("INT", asynParamInt32, &index);
    struct Case {
        const char *port;
        const char *drvInfo;
        const char *message;
    } cases[] = {
        {"plNoSuchPort", "INT", "no port named \"plNoSuchPort\""},
        {"plClientErr", "MISSING", "port plClientErr has no parameter \"MISSING\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A constructor has no status to return, so the client reports failure by throwing.
        // ADD_FAILURE catches the case where it does not throw.
        try {
            asynInt32Client client(c.port, 0, c.drvInfo);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The interface exists but the port made no interrupt list for it.
    asynInt32Client client("plClientErr", 0, "INT");
    ScalarRecorder<epicsInt32> rec;
    EXPECT_EQ(asynError, client.registerInterruptUser(&ScalarRecorder<epicsInt32>::callback, &rec));
    EXPECT_EQ(nullptr, findAsynPortDriver("plNoSuchPort"));
    EXPECT_EQ(&port, findAsynPortDriver("plClientErr"));
}

TEST(ParamLibrary, SecondPortOfTheSameNameStaysUnregistered)
{
    ErrlogCapture log;
    TestPort first("plTwice");
    {
        // A name already in use does not make construction fail: the clash is logged, and lookups
        // keep returning the first port.
        TestPort second("plTwice");
        EXPECT_EQ(&first, findAsynPortDriver("plTwice"));
    }
    EXPECT_EQ(&first, findAsynPortDriver("plTwice")); // the second one's end leaves it alone
    EXPECT_TRUE(containsLine(log.messages(), "port plTwice is already registered"));
}

} // namespace
