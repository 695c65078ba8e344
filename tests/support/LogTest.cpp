// The logger: per-topic level filtering, the level-setting and help texts, topic and
// level inheritance, value conversions, the terminating operators, messages whose
// formatting is put off, and whole messages from concurrent threads.

#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Log.h"
#include "TestSupport.h"

namespace {

// Drives the logger through its stream operators and compares, text for text, what reaches
// standard output, standard error or the error log. Most tests walk a table of cases, each with
// its own captures, so one case's output cannot leak into the next. Two kinds of state outlast a
// statement: the level variables, shared by the program, and each thread's unfinished message with
// its topic and level. The fixture resets the message around each test, and LogLevels sets the
// level variables where a test depends on them. Tests with threads join them before reading the
// capture.
Log &logger()
{
    return Log::getInstance();
}

// Whether text begins with a "[HH:MM:SS] " clock: brackets, three two-digit fields.
bool startsWithClock(const std::string &text)
{
    // In the pattern a 'd' stands for one digit and other characters for themselves. The clock
    // takes 11 characters with its trailing space, which is why callers cut the message off at 11.
    // Ranges are not checked: "[99:99:99] " matches too.
    const char *pattern = "[dd:dd:dd] ";
    // The loop reads 11 characters without looking at the length again, so shorter text has to be
    // turned away first.
    if (text.size() < 11)
        return false;
    for (int i = 0; i < 11; ++i) {
        char c = text[static_cast<size_t>(i)];
        if (pattern[i] == 'd' ? (c < '0' || c > '9') : c != pattern[i])
            return false;
    }
    return true;
}

// The level variables in topic order, taken from their declarations.
int *const levelVariables[] = {&DEBUG_GLOBAL_FLAG, &DEBUG_PLUGIN_FLAG,    &DEBUG_PULSEID_FLAG,
                               &DEBUG_REFERENCE_FLAG, &DEBUG_PDX_FLAG,   &DEBUG_VEXA_FLAG,
                               &DEBUG_CROP_FLAG,   &DEBUG_SLICE_FLAG,     &DEBUG_BACKGROUND_FLAG,
                               &DEBUG_ENERGY_FLAG, &DEBUG_TIME_FLAG};

// Every test starts with an empty message of topic flagGlobal at level dpNone.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // clear drops pending text but keeps the topic and level, so both are set again here;
        // otherwise a test would inherit what the one before it left on this thread.
        logger().clear();
        logger() << Log::flagGlobal << Log::dpNone;
    }
    // Also runs after a failed ASSERT has ended a test halfway through a message, so the leftover
    // text does not get into later output.
    void TearDown() override { logger().clear(); }
};

/* ---- level filtering ---- */

struct FilterCase {
    const char *what;
    // The topic raised or lowered to setLevel for this case; the other topics stay at 0.
    Log::LogDebugFlag setFlag;
    int setLevel;
    // The topic the message itself is sent under. It differs from setFlag in the cases showing
    // that one topic's level does not open another.
    Log::LogDebugFlag flag;
    Log::LogDebugPrintLevel level;
    bool shown;
};

// A message is shown when its level is at most its topic's level. With Crop at 4, dpInfo (4)
// passes and dpDebug (5) does not; dpNone is 0, so a topic at -1 hides even that. Topic numbers
// from 11 up are judged by Global's level: with Crop at 5 and Global at 0, dpFatal under topic 11
// stays hidden.
const FilterCase filterCases[] = {
    {"all at 0: crop info hidden", Log::flagCrop, 0, Log::flagCrop, Log::dpInfo, false},
    {"all at 0: crop none shown", Log::flagCrop, 0, Log::flagCrop, Log::dpNone, true},
    {"all at 0: global fatal hidden", Log::flagCrop, 0, Log::flagGlobal, Log::dpFatal, false},
    {"crop 4: error", Log::flagCrop, 4, Log::flagCrop, Log::dpError, true},
    {"crop 4: warn", Log::flagCrop, 4, Log::flagCrop, Log::dpWarn, true},
    {"crop 4: info, equal to the level", Log::flagCrop, 4, Log::flagCrop, Log::dpInfo, true},
    {"crop 4: debug, one above", Log::flagCrop, 4, Log::flagCrop, Log::dpDebug, false},
    {"crop 4: slice error stays silent", Log::flagCrop, 4, Log::flagSlice, Log::dpError, false},
    {"crop 4: global fatal stays silent", Log::flagCrop, 4, Log::flagGlobal, Log::dpFatal, false},
    {"crop 2: fatal", Log::flagCrop, 2, Log::flagCrop, Log::dpFatal, true},
    {"crop 2: warn", Log::flagCrop, 2, Log::flagCrop, Log::dpWarn, false},
    {"slice -1 hides none", Log::flagSlice, -1, Log::flagSlice, Log::dpNone, false},
    {"time 5: debug", Log::flagTime, 5, Log::flagTime, Log::dpDebug, true},
    {"global 3: warn", Log::flagGlobal, 3, Log::flagGlobal, Log::dpWarn, true},
    {"crop 100: a level past dpDebug", Log::flagCrop, 100, Log::flagCrop,
     static_cast<Log::LogDebugPrintLevel>(6), true},
    {"topic 11 counts as 0: none", Log::flagCrop, 5, Log::LAST_FLAG, Log::dpNone, true},
    {"topic 11 counts as 0: fatal", Log::flagCrop, 5, Log::LAST_FLAG, Log::dpFatal, false},
    {"topic 15 counts as 0: fatal", Log::flagCrop, 5, static_cast<Log::LogDebugFlag>(15), Log::dpFatal, false},
};

TEST_F(LogTest, TopicLevelAdmitsMessagesUpToItself)
{
    for (const FilterCase &c : filterCases) {
        SCOPED_TRACE(c.what);
        // Lives for one pass of the loop, so the level set for one case is gone before the next.
        LogLevels levels(c.setFlag, c.setLevel);
        // The direct question and the streamed message below must give the same answer for each
        // case.
        EXPECT_EQ(Log::isShown(c.flag, c.level), c.shown);
        StdoutCapture out;
        logger() << c.flag << c.level << "INFO: a " << 12 << " " << 0.5 << Log::dp;
        // dp empties the buffer whether it printed or not.
        logger() << Log::flagGlobal << Log::dpNone << "end" << Log::dp;
        // "end" goes out at dpNone under Global, which no case sets below 0, so it appears each
        // time. A hidden message whose text stayed in the buffer would show up in front of it.
        EXPECT_EQ(out.text(), std::string(c.shown ? "INFO: a 12 0.5\n" : "") + "end\n");
    }
}

/* ---- setDebugLevel and the help table ---- */

struct SettingCase {
    // A plain int rather than the enum, so that numbers naming no topic can be passed as well.
    int flag;
    int level;
    const char *line;
};

// Numbers 0 to 10 are printed with their topic's name, 11 and 1000 without one. Levels are taken
// as given, with no clamping: -1, INT_MAX and INT_MIN are stored and printed unchanged.
const SettingCase settingCases[] = {
    {0, 1, "Setting flag 0 (Global) to level 1\n"},
    {1, 2, "Setting flag 1 (Plugin) to level 2\n"},
    {2, 3, "Setting flag 2 (PulseId) to level 3\n"},
    {3, 4, "Setting flag 3 (Reference) to level 4\n"},
    {4, 5, "Setting flag 4 (PDX) to level 5\n"},
    {5, 1, "Setting flag 5 (VEXA) to level 1\n"},
    {6, 4, "Setting flag 6 (Crop) to level 4\n"},
    {7, -1, "Setting flag 7 (Slice) to level -1\n"},
    {8, 12345, "Setting flag 8 (Background) to level 12345\n"},
    {9, INT_MAX, "Setting flag 9 (Energy) to level 2147483647\n"},
    {10, INT_MIN, "Setting flag 10 (Time) to level -2147483648\n"},
    {11, 3, "Setting flag 11 to level 3\n"},
    {1000, 2, "Setting flag 1000 to level 2\n"},
};

TEST_F(LogTest, SetDebugLevelPrintsTheSettingAndStoresOnlyKnownTopics)
{
    for (const SettingCase &c : settingCases) {
        SCOPED_TRACE(c.line);
        // Puts the topics at 0 for each case, which the loop over levelVariables below counts on.
        LogLevels reset;
        StdoutCapture out;
        logger().setDebugLevel(c.flag, c.level);
        EXPECT_EQ(out.text(), c.line);
        // For flags 11 and 1000 no topic equals c.flag, so each variable must still be 0: the
        // setting is announced but stored nowhere.
        for (int topic = 0; topic < Log::LAST_FLAG; ++topic)
            EXPECT_EQ(*levelVariables[topic], topic == c.flag ? c.level : 0) << "topic " << topic;
    }
}

TEST_F(LogTest, NegativeFlagPrintsTheHelpTableAndChangesNothing)
{
    // Two topics get levels other than 0, so the table has to come from the current values and a
    // stray write by the calls below would be noticed.
    LogLevels levels;
    levels.set(Log::flagReference, 2);
    levels.set(Log::flagTime, 5);
    // The topics by the numbers and names the shell takes, its messages use and the
    // plugin's page lists ("3 Reference"), each with its level.
    const std::string table = "=== Log Levels ===\n"
                              "0 Global\t0\n"
                              "1 Plugin\t0\n"
                              "2 PulseId\t0\n"
                              "3 Reference\t2\n"
                              "4 PDX\t0\n"
                              "5 VEXA\t0\n"
                              "6 Crop\t0\n"
                              "7 Slice\t0\n"
                              "8 Background\t0\n"
                              "9 Energy\t0\n"
                              "10 Time\t5\n";
    // Any negative flag asks for the table, not just -1. The level 3 passed with it must be
    // ignored: Reference stays at 2, Time at 5 and the others at 0.
    for (int flag : {-1, -7, INT_MIN}) {
        SCOPED_TRACE(flag);
        StdoutCapture out;
        logger().setDebugLevel(flag, 3);
        EXPECT_EQ(out.text(), table);
        for (int topic = 0; topic < Log::LAST_FLAG; ++topic)
            EXPECT_EQ(*levelVariables[topic], topic == 3 ? 2 : topic == 10 ? 5 : 0) << "topic " << topic;
    }
    StdoutCapture out;
    logger().printHelp();
    EXPECT_EQ(out.text(), table);
}

/* The shell names a topic by number or by name; anything else names none. */
struct TopicNameCase {
    const char *text;
    bool found;
    // The value expected in the output variable afterwards; 99 marks the texts that name no topic.
    int flag;
};

// Names match whole, in any letter case, with at most one "flag" in front: "FLAGCROP" is 6, while
// "Cro", "Crop " and "flagflagCrop" are refused. Numbers are not held to the known topics, so "11"
// and "-1" are found and setDebugLevel decides what they do. A number too large for an int is
// refused.
const TopicNameCase topicNameCases[] = {
    {"6", true, 6},          {"Crop", true, 6},        {"crop", true, 6},      {"flagCrop", true, 6},
    {"FLAGCROP", true, 6},   {"Global", true, 0},      {"flagGlobal", true, 0}, {"PulseId", true, 2},
    {"flagTime", true, 10},  {"Time", true, 10},       {"0", true, 0},         {"11", true, 11},
    {"-1", true, -1},        {"", false, 99},          {"Cro", false, 99},     {"Crop ", false, 99},
    {"6x", false, 99},       {"flag", false, 99},      {"99999999999", false, 99},
    // Both spellings of the topics whose help names had the prefix.
    {"Reference", true, 3},  {"flagReference", true, 3}, {"pdx", true, 4},      {"flagPDX", true, 4},
    {"flagbackground", true, 8}, {"Energy", true, 9},  {"flagflagCrop", false, 99}, {"flagCropx", false, 99},
};

TEST_F(LogTest, TopicsAreFoundByNumberOrName)
{
    for (const TopicNameCase &c : topicNameCases) {
        SCOPED_TRACE(c.text);
        // Preset to a value no accepted text yields, so the check below also shows that a refused
        // text leaves the caller's variable untouched.
        int flag = 99;
        EXPECT_EQ(Log::findTopic(c.text, flag), c.found);
        EXPECT_EQ(flag, c.flag);
    }
    int flag = 99;
    EXPECT_FALSE(Log::findTopic(nullptr, flag));
    EXPECT_EQ(flag, 99);
}

/* ---- topic and level inheritance ---- */

TEST_F(LogTest, TopicAndLevelStayUntilSetAgain)
{
    // Crop admits up to dpInfo (4) and Global stays at 0; the shown and hidden messages below
    // follow from these two numbers.
    LogLevels levels(Log::flagCrop, 4);
    StdoutCapture out;
    logger() << Log::flagCrop << Log::dpInfo << "a" << Log::dp;
    logger() << "b" << Log::dp;                   // crop, info: shown
    logger() << Log::dpDebug << "c" << Log::dp;   // crop, debug: hidden
    logger() << "d" << Log::dp;                   // still hidden
    logger() << "pending";
    logger().clear();
    logger() << "e" << Log::dp;                   // clear keeps topic and level
    logger() << Log::flagGlobal << "f" << Log::dp; // global 0 < debug: hidden
    // Only the level changes here. The topic is still Global from the line before, and Global at 0
    // admits dpNone.
    logger() << Log::dpNone << "g" << Log::dp;
    logger() << Log::flagCrop << "h" << Log::dp;   // crop 4 >= none
    // c, d, e and f are missing because dp threw them away while hidden; none of them reappears in
    // front of g.
    EXPECT_EQ(out.text(), "a\nb\ng\nh\n");
}

TEST_F(LogTest, EachThreadKeepsItsOwnTopicAndLevel)
{
    logger() << Log::flagCrop << Log::dpDebug; // hidden on this thread
    StdoutCapture out;
    // Joined within the same statement, so both of its lines are queued before this thread goes on
    // and the expected order is fixed.
    std::thread([] {
        // A new thread starts at flagGlobal and dpNone, whatever other threads set.
        logger() << "fresh" << Log::dp;
        logger() << Log::flagSlice << Log::dpNone << "slice" << Log::dp;
    }).join();
    // dp empties the buffer though nothing is shown, so the next line reads "main none" and not
    // "mainmain none".
    logger() << "main" << Log::dp;                   // still crop, debug: hidden
    logger() << Log::dpNone << "main none" << Log::dp; // crop, none: shown
    EXPECT_EQ(out.text(), "fresh\nslice\nmain none\n");
}

/* ---- showtime ---- */

std::string localClock()
{
    // Yields the same HH:MM:SS form the logger prints. With fixed width and leading zeros,
    // comparing two such strings as text compares them as times within a day.
    std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

TEST_F(LogTest, ShowtimePrefixesTheLocalClockInBrackets)
{
    LogLevels levels(Log::flagCrop, 4);
    // The second message begins while the first one's level still hides it.
    const Log::LogDebugPrintLevel before[] = {Log::dpNone, Log::dpDebug};
    // The stream below gives showtime before its topic and level, so the clock is appended while
    // the inherited level still applies. With dpDebug inherited and Crop at 4 the message is
    // hidden at that moment, yet the clock must be there once dpInfo shows it.
    for (Log::LogDebugPrintLevel inherited : before) {
        SCOPED_TRACE(inherited);
        logger() << Log::flagCrop << inherited;
        std::string earliest = localClock();
        StdoutCapture out;
        logger() << Log::showtime << Log::flagCrop << Log::dpInfo << "INFO: a" << Log::dp;
        std::string latest = localClock();
        std::vector<std::string> lines = out.lines();
        // An ASSERT, because lines[0] is read next and does not exist if nothing was printed.
        ASSERT_EQ(lines.size(), 1u);
        const std::string &line = lines[0];
        EXPECT_TRUE(startsWithClock(line)) << line;
        EXPECT_EQ(line.substr(11), "INFO: a");
        // Skips the opening bracket and takes the eight characters of HH:MM:SS.
        std::string shownClock = line.substr(1, 8);
        // Between the clock read before and after (a loaded machine may take seconds);
        // across midnight the range wraps.
        const bool within = earliest <= latest ? earliest <= shownClock && shownClock <= latest
                                               : earliest <= shownClock || shownClock <= latest;
        // Example across midnight: with earliest 23:59:59 and latest 00:00:01, a shown 00:00:00 is
        // accepted because it is not after latest, while 12:00:00 meets neither bound.
        EXPECT_TRUE(within) << shownClock << " not within " << earliest << " ... " << latest;
    }
}

/* ---- value conversions ---- */

struct ValueCase {
    const char *what;
    // Streams the value without ending the message; the test adds dp, so one entry can chain
    // several pieces.
    std::function<void(Log &)> append;
    const char *text;
};

// Doubles keep six significant digits, as a stream does by default: 123456.0 prints in full,
// 123456789.0 becomes 1.23457e+08. An unsigned char prints as a character and not as its number.
// The long limits assume a 64-bit long.
const ValueCase valueCases[] = {
    {"unsigned char 65 is a letter", [](Log &l) { l << static_cast<unsigned char>(65); }, "A"},
    {"int 65 is digits", [](Log &l) { l << 65; }, "65"},
    {"char", [](Log &l) { l << 'x'; }, "x"},
    {"negative int", [](Log &l) { l << -42; }, "-42"},
    {"int minimum", [](Log &l) { l << INT_MIN; }, "-2147483648"},
    {"unsigned int maximum", [](Log &l) { l << 4294967295u; }, "4294967295"},
    {"long minimum", [](Log &l) { l << LONG_MIN; }, "-9223372036854775808"},
    {"unsigned long maximum", [](Log &l) { l << ULONG_MAX; }, "18446744073709551615"},
    {"double with six significant digits", [](Log &l) { l << 3.14159265; }, "3.14159"},
    {"whole double", [](Log &l) { l << 100.0; }, "100"},
    {"small double", [](Log &l) { l << 0.0001; }, "0.0001"},
    {"smaller double", [](Log &l) { l << 1e-7; }, "1e-07"},
    {"large double", [](Log &l) { l << 123456789.0; }, "1.23457e+08"},
    {"six digits exactly", [](Log &l) { l << 123456.0; }, "123456"},
    {"negative half", [](Log &l) { l << -0.5; }, "-0.5"},
    {"zero double", [](Log &l) { l << 0.0; }, "0"},
    {"std::string", [](Log &l) { l << std::string("abc"); }, "abc"},
    {"null text appends nothing", [](Log &l) { l << static_cast<const char *>(nullptr) << "z"; }, "z"},
    {"mixed", [](Log &l) { l << "x=" << 5 << ", y=" << 2.5 << ", c=" << static_cast<unsigned char>('q'); },
     "x=5, y=2.5, c=q"},
};

TEST_F(LogTest, ValuesAreAppendedAsTheStreamConvertsThem)
{
    // The messages go out under the fixture's Global and dpNone, so they are shown as long as
    // Global's level is not negative.
    for (const ValueCase &c : valueCases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        c.append(logger());
        logger() << Log::dp;
        EXPECT_EQ(out.text(), std::string(c.text) + "\n");
    }
}

/* ---- terminating operators without a status PV ---- */

struct OperatorCase {
    const char *what;
    Log::LogOperatorType op;
    const char *stdoutFirst; // what the operator itself prints
    const char *errlog;      // what the error log receives, or null
    // Whether the text is still in the buffer after the operator, so that the next message
    // continues it.
    bool keepsBuffer;
};

// The flush operators put "fac=SORANPlugin " in front and a line end behind. Without a status PV
// the two flushpvonly forms write nothing, yet still empty the buffer. The "%d" in the text must
// come out literally, which it would not if the message were used as a format string.
const OperatorCase operatorCases[] = {
    {"cout", Log::cout, "W 5%d\n", nullptr, false},
    {"flush", Log::flush, "", "fac=SORANPlugin W 5%d\n", false},
    {"flushpv", Log::flushpv, "", "fac=SORANPlugin W 5%d\n", false},
    {"flushpvnoalarm", Log::flushpvnoalarm, "", "fac=SORANPlugin W 5%d\n", false},
    {"flushpvonly", Log::flushpvonly, "", nullptr, false},
    {"flushpvonlynoalarm", Log::flushpvonlynoalarm, "", nullptr, false},
    {"clearpv", Log::clearpv, "", nullptr, true},
    {"dp at a hidden level", Log::dp, "", nullptr, false},
    {"showtime", Log::showtime, "", nullptr, true},
    {"value 9 does nothing", static_cast<Log::LogOperatorType>(9), "", nullptr, true},
};

TEST_F(LogTest, OperatorsWithoutStatusPv)
{
    for (const OperatorCase &c : operatorCases) {
        SCOPED_TRACE(c.what);
        ErrlogCapture errlog;
        testing::internal::CaptureStderr();
        StdoutCapture out;
        // The level hides the message: only dp looks at it.
        logger() << Log::flagCrop << Log::dpDebug << "W " << 5 << "%d" << c.op;
        // cout prints whatever the level is, so it reveals what the operator left behind: "W
        // 5%dnext" if the buffer was kept, "next" if it was emptied.
        logger() << "next" << Log::cout;
        std::string printed = out.text();
        // Ends the capture begun in this pass; gtest allows one capture of standard error at a
        // time, so each pass must close its own.
        std::string console = testing::internal::GetCapturedStderr();
        std::string after = c.keepsBuffer ? "W 5%dnext\n" : "next\n";
        // The clock cannot be known beforehand, so this output is checked in three parts: 5
        // characters of kept text, 11 of clock, then the next message.
        if (c.op == Log::showtime) { // the time is appended to the kept text
            EXPECT_EQ(printed.substr(0, 5), "W 5%d");
            EXPECT_TRUE(startsWithClock(printed.substr(5))) << printed;
            EXPECT_EQ(printed.substr(5 + 11), "next\n");
        } else
            EXPECT_EQ(printed, std::string(c.stdoutFirst) + after);
        EXPECT_EQ(console, ""); // no console echo by default
        // Stays empty for operators without an errlog text, so the comparison also fails if one of
        // them writes to the error log.
        std::vector<std::string> expected;
        if (c.errlog)
            expected.push_back(c.errlog);
        EXPECT_EQ(errlog.messages(), expected);
    }
}

struct EchoCase {
    bool own;
    bool all;
    bool echoed;
};

TEST_F(LogTest, FlushEchoesToTheConsoleOnlyWhenAskedTo)
{
    // Either switch is enough for the echo, and with both on the line still appears once. The
    // error log gets it in all four cases.
    const EchoCase cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const EchoCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "own " << c.own << " all " << c.all);
        logger().logToConsole(c.own);
        logger().setAllLogToConsole(c.all);
        ErrlogCapture errlog;
        testing::internal::CaptureStderr();
        logger() << "ERROR: 100%d of " << 3 << Log::flush;
        std::string console = testing::internal::GetCapturedStderr();
        // The switches belong to the one logger and outlive the test. OperatorsWithoutStatusPv
        // expects no echo, so they have to be off again.
        logger().logToConsole(false);
        logger().setAllLogToConsole(false);
        const std::string line = "fac=SORANPlugin ERROR: 100%d of 3\n";
        EXPECT_EQ(errlog.messages(), std::vector<std::string>{line});
        EXPECT_EQ(console, c.echoed ? line : "");
    }
}

/* ---- formatting put off while hidden ---- */

struct RaiseCase {
    const char *what;
    // Runs the whole sequence, level changes included, so the line setDebugLevel prints is part of
    // the expected text.
    std::function<void()> build;
    const char *text;
};

const RaiseCase raiseCases[] = {
    {"message level lowered to dpNone mid-message",
     [] {
         // With Crop at 0 a dpDebug message is hidden, so the first pieces arrive while nothing
         // would be shown. Lowering the message to dpNone before dp must bring them out in front
         // of " t=3".
         logger() << Log::flagCrop << Log::dpDebug << "a=" << 1 << " d=" << 2.5;
         logger() << Log::dpNone << " t=" << 3u << Log::dp;
     },
     "a=1 d=2.5 t=3\n"},
    {"topic level raised between the pieces and dp",
     [] {
         logger() << Log::flagCrop << Log::dpInfo << "x=" << 7 << " y=" << 0.25;
         // Prints its own line at once and leaves the pending message alone, which is why the
         // setting comes first in the output and "x=7 y=0.25" follows whole.
         logger().setDebugLevel(Log::flagCrop, 4);
         logger() << Log::dp;
     },
     "Setting flag 6 (Crop) to level 4\nx=7 y=0.25\n"},
    {"topic switched to a shown one mid-message",
     [] {
         logger().setDebugLevel(Log::flagCrop, 4);
         // Slice is still at 0 and hides dpInfo; the switch to Crop, at 4, makes the same message
         // visible, including the part streamed under Slice.
         logger() << Log::flagSlice << Log::dpInfo << "n=" << -3L;
         logger() << Log::flagCrop << " m=" << 8UL << Log::dp;
     },
     "Setting flag 6 (Crop) to level 4\nn=-3 m=8\n"},
    {"shown message hidden before dp",
     [] {
         logger().setDebugLevel(Log::flagCrop, 4);
         logger() << Log::flagCrop << Log::dpInfo << "x=" << 1;
         // The reverse direction: the level in force at dp decides. dpDebug is 5 and Crop stands
         // at 4, so text that was visible while being streamed is dropped.
         logger() << Log::dpDebug << Log::dp;
     },
     "Setting flag 6 (Crop) to level 4\n"},
};

TEST_F(LogTest, HiddenPiecesAreFormattedWhenTheMessageTurnsOutShown)
{
    for (const RaiseCase &c : raiseCases) {
        SCOPED_TRACE(c.what);
        // Some cases raise Crop to 4 and others need it at 0 to begin hidden, so the levels are
        // set back for each case.
        LogLevels reset;
        StdoutCapture out;
        c.build();
        EXPECT_EQ(out.text(), c.text);
    }
}

TEST_F(LogTest, MessagesWithManyValuesKeepTheirOrder)
{
    // Counts around and well past the number of values held back unformatted (64).
    for (int count : {0, 1, 63, 64, 65, 128, 129, 1000}) {
        for (bool raised : {false, true}) {
            SCOPED_TRACE(testing::Message() << count << (raised ? " values, hidden then shown" : " values, shown"));
            std::string expected = "[";
            StdoutCapture out;
            // The raised run begins at dpDebug, so its pieces are streamed while hidden and come
            // out at the dpNone below. The other run is visible throughout, and both must give the
            // same text.
            logger() << Log::flagCrop << (raised ? Log::dpDebug : Log::dpNone) << "[";
            for (int i = 0; i < count; ++i) {
                // i/2 for even i, i/2 and a half for odd i (below 500, so %g shows all digits)
                logger() << i << ":" << i * 0.5 << ',';
                // Built from integers, so the expected text does not depend on how a double is
                // formatted: i = 7 gives "7:3.5,". Each turn streams two numbers, so a count of 64
                // means 128 of them.
                expected += std::to_string(i) + ":" + std::to_string(i / 2) + (i % 2 ? ".5" : "") + ",";
            }
            logger() << Log::dpNone << "]" << Log::dp;
            EXPECT_EQ(out.text(), expected + "]\n");
        }
    }
}

TEST_F(LogTest, TextsAreCopiedWhenStreamed)
{
    std::string text = "first";
    char buffer[32] = "one";
    StdoutCapture out;
    logger() << Log::flagCrop << Log::dpDebug << text << '|' << buffer << '|' << 5;
    // This string is destroyed at the end of the statement, before the message is shown, so its
    // characters must have been copied by then.
    logger() << std::string("temporary") << '|';
    // Both sources change while the message is still hidden. Had the logger kept references, the
    // output would show the new contents in place of "first" and "one".
    text = "second and longer than the first";
    std::strcpy(buffer, "two");
    logger() << Log::dpNone << Log::dp;
    EXPECT_EQ(out.text(), "first|one|5temporary|\n");
}

TEST_F(LogTest, DebugPrintLeavesTheMessageBuffered)
{
    StdoutCapture out;
    logger() << "a" << 1;
    // Prints the text so far with a line end and empties nothing, so "a1" appears twice: here by
    // itself and again at the start of "a1b".
    logger().debugPrint();
    logger() << "b" << Log::dp;
    EXPECT_EQ(out.text(), "a1\na1b\n");
}

/* ---- the SORAN_DP form ---- */

TEST_F(LogTest, HiddenShortFormEvaluatesNothingAndLeavesTheThreadAlone)
{
    int evaluated = 0;
    auto value = [&] { return ++evaluated; };
    StdoutCapture out;
    // Left unfinished so that the hidden statement below has something to disturb: if its dp ran,
    // this text would be ended or thrown away.
    logger() << "kept ";
    SORAN_DP(flagCrop, dpInfo) << "INFO: v=" << value() << Log::dp;
    // Names no topic or level, so it is shown only if the thread still has Global and dpNone. Had
    // the short form set Crop and dpInfo, this line would be hidden.
    logger() << "global none" << Log::dp;
    EXPECT_EQ(out.text(), "kept global none\n");
    EXPECT_EQ(evaluated, 0);
}

TEST_F(LogTest, ShownShortFormPrintsWhatThePlainFormPrints)
{
    LogLevels levels(Log::flagCrop, 4);
    int evaluated = 0;
    auto value = [&] { return ++evaluated; };
    StdoutCapture out;
    // Must be equivalent to the plain form below, clock included. The counter shows that each form
    // evaluates its argument once: v=1 here, v=2 there.
    SORAN_DP(flagCrop, dpInfo) << "INFO: v=" << value() << " w=" << 1.5 << Log::dp;
    Log::getInstance() << Log::showtime << Log::flagCrop << Log::dpInfo << "INFO: v=" << value() << " w=" << 1.5
                       << Log::dp;
    std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &line : lines)
        EXPECT_TRUE(startsWithClock(line)) << line;
    EXPECT_EQ(stripTime(lines[0]), "INFO: v=1 w=1.5");
    EXPECT_EQ(stripTime(lines[1]), "INFO: v=2 w=1.5");
}

TEST_F(LogTest, ShortFormBindsNoElseOfTheCaller)
{
    int elseTaken = 0;
    for (bool condition : {false, true}) {
        // Nothing is printed in either pass: with condition false the statement is not reached,
        // and with condition true Crop's level hides dpInfo.
        StdoutCapture out;
        if (condition)
            SORAN_DP(flagCrop, dpInfo) << "hidden" << Log::dp;
        else
            ++elseTaken;
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(elseTaken, 1);
}

/* ---- concurrent threads ---- */

TEST_F(LogTest, ConcurrentMessagesNeverInterleave)
{
    // Shows Crop's dpInfo messages and leaves Slice at 0, which hides the dpDebug ones from the
    // odd threads.
    LogLevels levels(Log::flagCrop, 4);
    const int threads = 4;
    const int messages = 2000;
    std::mutex mutex;
    std::condition_variable go;
    int ready = 0;
    StdoutCapture out;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because the threads are joined before those locals go away.
        workers.emplace_back([&, t] {
            // Even threads show crop info messages, odd threads hide slice debug ones;
            // each sets its topic and level once and relies on them staying.
            const bool shows = t % 2 == 0;
            logger() << (shows ? Log::flagCrop : Log::flagSlice) << (shows ? Log::dpInfo : Log::dpDebug);
            {
                // A starting gate, so that the threads write at the same time: each counts itself
                // under the mutex and waits until all have arrived. The last one finds the
                // condition true already, and its notify wakes the others. The predicate also
                // covers spurious wakeups.
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                go.notify_all();
                go.wait(lock, [&] { return ready == threads; });
            }
            for (int i = 0; i < messages; ++i)
                logger() << (shows ? "T" : "HIDDEN") << t << " m" << i << " a=" << i * 3 << " b=" << i * 0.5
                         << " c=" << static_cast<unsigned long>(i) << " end" << Log::dp;
        });
    }
    for (std::thread &w : workers)
        w.join();
    std::vector<std::string> lines = out.lines();
    // The message number expected next from each thread; it checks order within a thread while
    // leaving the order between threads open.
    std::vector<int> next(threads, 0);
    for (const std::string &line : lines) {
        int t = -1, i = -1;
        // A line starting with "HIDDEN" does not match this format, so a message that should have
        // stayed hidden fails here.
        ASSERT_EQ(std::sscanf(line.c_str(), "T%d m%d", &t, &i), 2) << line;
        ASSERT_TRUE(t == 0 || t == 2) << line;
        ASSERT_EQ(i, next[t]) << line;
        std::string half = std::to_string(i / 2) + (i % 2 ? ".5" : "");
        // Compares the entire line, so a piece from another thread anywhere in it is caught. For
        // thread 2 and i = 7 it is "T2 m7 a=21 b=3.5 c=7 end".
        ASSERT_EQ(line, "T" + std::to_string(t) + " m" + std::to_string(i) + " a=" + std::to_string(i * 3) +
                            " b=" + half + " c=" + std::to_string(i) + " end");
        ++next[t];
    }
    // The loop catches gaps and wrong order but not messages missing at the end; the final counts
    // do.
    EXPECT_EQ(next[0], messages);
    EXPECT_EQ(next[2], messages);
}

} // namespace
