/*
 * Drives the iocsh command interpreter with command strings, script files and standard input, and
 * checks what reaches the registered handlers, what is printed or logged, and the returned status.
 * The fixture registers four commands before each test. Their handlers receive nothing but the
 * arguments, so they leave what they got in file-level variables, which the tests read once
 * iocshCmd or iocsh has returned. Two tables cover accepted and refused lines, and single tests
 * cover the rest. A status of 0 means no line failed, 1 that some line did, and -1 that the script
 * could not be opened.
 */
#include <stdio_ext.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <iocsh.h>

#include "TestSupport.h"

namespace {

/* What the test command last received. */
struct Received {
    int calls = 0;
    // Starts true, just as a call without a name would leave it, so a test has to look at calls to
    // tell "no name" from "not called".
    bool nameIsNull = true;
    std::string name;
    int count = 0;
    double gain = 0.0;
} received;

void testCall(const iocshArgBuf *args)
{
    ++received.calls;
    // The null has to be noted here because the next line turns it into an empty string: a bare
    // shTest gives true and "", while shTest("", 1) gives false and "".
    received.nameIsNull = args[0].sval == nullptr;
    received.name = args[0].sval ? args[0].sval : "";
    received.count = args[1].ival;
    received.gain = args[2].dval;
}

const iocshArg nameArg = {"name", iocshArgString};
const iocshArg countArg = {"count", iocshArgInt};
const iocshArg gainArg = {"gain", iocshArgDouble};
const iocshArg *const testArgs[] = {&nameArg, &countArg, &gainArg};
// The 3 must equal the length of testArgs, since the definition holds a pointer to the array and
// no other length.
const iocshFuncDef testDef = {"shTest", 3, testArgs};

const iocshArg portArg = {"portName", iocshArgString};
// The spaces make help print this name in single quotes, while the one-word portName stays bare.
const iocshArg queueArg = {"frame queue size", iocshArgInt};
const iocshArg *const configArgs[] = {&portArg, &queueArg};
const iocshFuncDef configDef = {"shConfigure", 2, configArgs};
void configCall(const iocshArgBuf *) {}

const iocshFuncDef throwDef = {"shThrow", 0, nullptr};
void throwCall(const iocshArgBuf *)
{
    // The interpreter has to turn this into a logged failure of one line and go on with the next,
    // as the last BadCase expects.
    throw std::runtime_error("broken on purpose");
}

// SetUp does not clear this, so it holds the words of the latest shArgv call, even from an earlier
// test.
std::vector<std::string> argvSeen;
const iocshArg argvArg = {"words", iocshArgArgv};
const iocshArg *const argvArgs[] = {&argvArg};
const iocshFuncDef argvDef = {"shArgv", 1, argvArgs};
void argvCall(const iocshArgBuf *args)
{
    argvSeen.assign(args[0].aval.av, args[0].aval.av + args[0].aval.ac);
}

class Iocsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The command table outlives a test, so registering again each time also puts testCall
        // back after the test that replaces shTest.
        iocshRegister(&testDef, testCall);
        iocshRegister(&configDef, configCall);
        iocshRegister(&throwDef, throwCall);
        iocshRegister(&argvDef, argvCall);
        received = Received();
    }
};

// One input line and the values expected from it. Arguments missing from the line are expected as
// null, 0 and 0.0.
struct ParseCase {
    const char *line;
    bool nameIsNull;
    const char *name;
    int count;
    double gain;
};

class IocshParse : public Iocsh, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(IocshParse, ArgumentsArriveConverted)
{
    const ParseCase &c = GetParam();
    ErrlogCapture log;
    EXPECT_EQ(0, iocshCmd(c.line));
    EXPECT_EQ(1, received.calls);
    EXPECT_EQ(c.nameIsNull, received.nameIsNull);
    // received.name is a std::string, so this compares text and not addresses.
    EXPECT_EQ(c.name, received.name);
    EXPECT_EQ(c.count, received.count);
    EXPECT_EQ(c.gain, received.gain);
    EXPECT_TRUE(log.messages().empty());
}

// In the fifth row C++ removes one level of backslashes first, so the interpreter itself has to
// turn \t into a tab and both \x41 and \101 into the letter A (hex 41 and octal 101 are 65). The #
// rows differ by the space before it: after a space it starts a comment, inside x#y it is an
// ordinary character.
INSTANTIATE_TEST_SUITE_P(
    Lines, IocshParse,
    ::testing::Values(
        ParseCase{"shTest abc 3 1.5", false, "abc", 3, 1.5},
        ParseCase{"shTest(\"abc\", 3, 1.5)", false, "abc", 3, 1.5},
        ParseCase{"  shTest ( abc ,3 ,-2.5e1 )  ", false, "abc", 3, -25.0},
        ParseCase{"shTest \"a b\" 0x10 -2", false, "a b", 16, -2.0},
        ParseCase{"shTest \"tab\\there \\\"q\\\" \\x41\\101\"", false, "tab\there \"q\" AA", 0, 0.0},
        ParseCase{"shTest 'no\\escape $(HOME)'", false, "no\\escape $(HOME)", 0, 0.0},
        ParseCase{"shTest a\\ b", false, "a b", 0, 0.0},
        ParseCase{"shTest", true, "", 0, 0.0},
        ParseCase{"shTest(\"\", 1)", false, "", 1, 0.0},
        ParseCase{"shTest x 7 # 8 9", false, "x", 7, 0.0},
        ParseCase{"shTest x#y", false, "x#y", 0, 0.0},
        ParseCase{"shTest a 010", false, "a", 8, 0.0}, // a leading 0 is octal
        ParseCase{"shTest a -0x1", false, "a", -1, 0.0},
        ParseCase{"shTest a 0xffffffff", false, "a", -1, 0.0}, // 32-bit pattern wraps
        ParseCase{"shTest a 2147483647", false, "a", INT_MAX, 0.0},
        ParseCase{"shTest a -2147483648", false, "a", INT_MIN, 0.0}));

struct BadCase {
    const char *line;
    const char *message;
};

class IocshBad : public Iocsh, public ::testing::WithParamInterface<BadCase> {};

TEST_P(IocshBad, LineIsRefusedWithAMessageAndTheNextRuns)
{
    const BadCase &c = GetParam();
    ErrlogCapture log;
    // The good line in the same string shows that a failure does not end the script, although the
    // status stays 1. For the open quote it also shows that the newline ends the broken line
    // instead of becoming part of the string.
    EXPECT_EQ(1, iocshCmd((std::string(c.line) + "\nshTest next 1").c_str()));
    EXPECT_TRUE(containsLine(log.messages(), c.message)) << log.messages().size();
    EXPECT_EQ(1, received.calls); // only the second line ran
    EXPECT_EQ("next", received.name);
}

// The integer rows lie just outside the accepted range: 4294967296 is one more than 0xffffffff,
// and -2147483649 is one less than INT_MIN. An empty quoted integer is refused, whereas a missing
// one becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, IocshBad,
    ::testing::Values(
        BadCase{"shTest a 3x", "Invalid integer \"3x\" for argument 2 (count) of shTest"},
        BadCase{"shTest a 4294967296", "Invalid integer \"4294967296\" for argument 2 (count) of shTest"},
        BadCase{"shTest a -2147483649", "Invalid integer \"-2147483649\" for argument 2 (count) of shTest"},
        BadCase{"shTest(a, \"\")", "Invalid integer \"\" for argument 2 (count) of shTest"},
        BadCase{"shTest a 1 fast", "Invalid double \"fast\" for argument 3 (gain) of shTest"},
        BadCase{"shNoSuch 1 2", "Command shNoSuch not found."},
        BadCase{"shTest \"open", "Unbalanced quote in: shTest \"open"},
        BadCase{"shThrow", "Command shThrow failed: broken on purpose"}));

TEST_F(Iocsh, ExtraArgumentsAreIgnoredWithAWarning)
{
    ErrlogCapture log;
    // Five words meet three arguments, which leaves the 2 named in the warning. A warning does not
    // change the status.
    EXPECT_EQ(0, iocshCmd("shTest a 1 2 3 4"));
    EXPECT_EQ(1, received.calls);
    EXPECT_TRUE(containsLine(log.messages(), "shTest takes 3 arguments; the other 2 are ignored."));
}

TEST_F(Iocsh, ArgvArgumentTakesEveryWordWithTheCommandFirst)
{
    EXPECT_EQ(0, iocshCmd("shArgv a \"b c\" 3"));
    std::vector<std::string> expected = {"shArgv", "a", "b c", "3"};
    EXPECT_EQ(expected, argvSeen);
}

TEST_F(Iocsh, CommentsAndBlankLinesDoNothing)
{
    ErrlogCapture log;
    EXPECT_EQ(0, iocshCmd("# a comment\n\n   \n  #shTest x\n#- hidden"));
    EXPECT_EQ(0, received.calls);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Iocsh, EnvSetValuesExpandInLaterLines)
{
    // The default after = applies when the name is not set, so a value inherited from the
    // environment would spoil the expected 0.5.
    unsetenv("SHT_UNSET");
    ErrlogCapture log;
    // Expansion happens as each line is run, so the third line sees what the first two set. It
    // comes before conversion, which lets $(SHT_N) arrive as the integer 12.
    EXPECT_EQ(0, iocshCmd("epicsEnvSet SHT_PORT CAM1\n"
                          "epicsEnvSet(\"SHT_N\", \"12\")\n"
                          "shTest $(SHT_PORT)-${SHT_N} $(SHT_N) $(SHT_UNSET=0.5)"));
    EXPECT_EQ("CAM1-12", received.name);
    EXPECT_EQ(12, received.count);
    EXPECT_EQ(0.5, received.gain);
    EXPECT_STREQ("CAM1", std::getenv("SHT_PORT"));
    EXPECT_TRUE(log.messages().empty());

    // Not inside single quotes, not after a backslash; inside double quotes it is.
    EXPECT_EQ(0, iocshCmd("shArgv 'lit$(SHT_PORT)' \"\\$(SHT_N)\" \"<$(SHT_N)>\""));
    // The second word reaches the interpreter as \$(SHT_N): the backslash is dropped and the macro
    // text stays as it is.
    std::vector<std::string> expected = {"shArgv", "lit$(SHT_PORT)", "$(SHT_N)", "<12>"};
    EXPECT_EQ(expected, argvSeen);
}

TEST_F(Iocsh, UndefinedMacroExpandsToNothingWithAWarning)
{
    unsetenv("SHT_NEVER");
    ErrlogCapture log;
    EXPECT_EQ(0, iocshCmd("shTest a$(SHT_NEVER)b"));
    EXPECT_EQ("ab", received.name);
    EXPECT_TRUE(containsLine(log.messages(), "Warning: macro SHT_NEVER is undefined."));
}

TEST_F(Iocsh, ExitEndsTheScript)
{
    EXPECT_EQ(0, iocshCmd("shTest first 1\nexit\nshTest second 2"));
    EXPECT_EQ(1, received.calls);
    EXPECT_EQ("first", received.name);
}

TEST_F(Iocsh, HelpListsCommandsAndShowsArgumentNames)
{
    std::vector<std::string> lines;
    {
        // The block limits the life of the capture, so that gtest's own output from the checks
        // below falls outside it.
        StdoutCapture out;
        iocshCmd("help");
        lines = out.lines();
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("Type 'help <command>' to see the arguments of <command>.", lines[0]);
    EXPECT_TRUE(containsLine(lines, "shConfigure"));
    EXPECT_TRUE(containsLine(lines, "epicsEnvSet"));
    EXPECT_TRUE(containsLine(lines, "epicsThreadSleep"));
    EXPECT_TRUE(containsLine(lines, "exit"));

    {
        StdoutCapture out;
        // The ? stands for one character, so shTes? finds shTest. The message for the unknown name
        // is expected on standard output here, in the order asked.
        iocshCmd("help shConfigure shTes? shNoSuch");
        lines = out.lines();
    }
    std::vector<std::string> expected = {"shConfigure portName 'frame queue size'",
                                         "shTest name count gain", "Command shNoSuch not found."};
    EXPECT_EQ(expected, lines);
}

TEST_F(Iocsh, RegisteringAgainReplacesTheCommand)
{
    // A lambda must have no captures to convert to a plain function pointer, but it can still
    // reach a static. The separate reset gives a repeated run of the test a fresh start.
    static int replacedCalls;
    replacedCalls = 0;
    iocshRegister(&testDef, [](const iocshArgBuf *) { ++replacedCalls; });
    EXPECT_EQ(0, iocshCmd("shTest a 1"));
    EXPECT_EQ(1, replacedCalls);
    EXPECT_EQ(0, received.calls);
    EXPECT_EQ(&testDef, iocshFindCommand("shTest"));
    EXPECT_EQ(nullptr, iocshFindCommand("shNoSuch"));
}

TEST_F(Iocsh, SleepCommandTakesSeconds)
{
    ASSERT_NE(nullptr, iocshFindCommand("epicsThreadSleep"));
    EXPECT_EQ(0, iocshCmd("epicsThreadSleep 0.001\nepicsThreadSleep(0)"));
    EXPECT_EQ(1, iocshCmd("epicsThreadSleep soon"));
}

// Returns the path of a new temporary file, which the caller has to remove. mkstemp writes over
// the X characters, so path must be a writable array. The ofstream is a temporary object, so the
// text is flushed and the file closed before the return.
std::string writeScript(const std::string &text)
{
    char path[] = "/tmp/iocshTestXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << text;
    return path;
}

TEST_F(Iocsh, ScriptFileRunsAndEchoesItsLines)
{
    std::string path = writeScript("# set up\n"
                                   "#- not shown\n"
                                   "shTest file 5\n"
                                   "shNoSuch\n"
                                   "shTest again 6\n");
    std::vector<std::string> lines;
    int status;
    {
        StdoutCapture out;
        status = iocsh(path.c_str());
        lines = out.lines();
    }
    std::remove(path.c_str());
    EXPECT_EQ(1, status); // one line failed, the others ran
    // The plain comment is echoed and the #- line is not. The failing command is echoed like the
    // others, and its error text does not appear on standard output.
    std::vector<std::string> expected = {"# set up", "shTest file 5", "shNoSuch", "shTest again 6"};
    EXPECT_EQ(expected, lines);
    EXPECT_EQ(2, received.calls);
    EXPECT_EQ("again", received.name);

    ErrlogCapture log;
    EXPECT_EQ(-1, iocsh("/nonexistent/dir/st.cmd"));
    EXPECT_TRUE(containsLine(log.messages(), "Can't open /nonexistent/dir/st.cmd"));
}

TEST_F(Iocsh, StandardInputIsReadUntilExit)
{
    std::string path = writeScript("shTest in 1\nexit\nshTest after 2\n");
    FILE *input = std::fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, input);
    // The duplicate keeps the real standard input open while descriptor 0 refers to the script.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    dup2(fileno(input), 0);
    // Swapping the descriptor leaves the stdin stream's own state alone: old buffered bytes would
    // be read before the script, and an old end-of-file flag could end the reading at once.
    __fpurge(stdin);
    clearerr(stdin);
    int status = iocsh(nullptr);
    dup2(saved, 0);
    close(saved);
    // The line after exit may still sit in the buffer, where a later reader of stdin would find
    // it.
    __fpurge(stdin);
    clearerr(stdin);
    std::fclose(input);
    std::remove(path.c_str());

    EXPECT_EQ(0, status);
    EXPECT_EQ(1, received.calls);
    EXPECT_EQ("in", received.name);
}

} // namespace
