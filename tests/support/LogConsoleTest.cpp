// The logger's console: the queue its writer thread writes, whole messages in order,
// callers that never wait for a console that takes nothing, lines dropped and the line
// that tells how many, drain, the lines the shell's commands write, and the exit.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BeamTestSupport.h"
#include "Log.h"
#include "TestSupport.h"

namespace {

Log &logger()
{
    return Log::getInstance();
}

/* A line of exactly 63 characters (64 with its line end) that names its number. */
std::string numberedLine(const char *what, int i)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s %05d ", what, i);
    std::string line = text;
    line.resize(63, 'x');
    return line;
}

/* Shows text as one message (topic Global at dpNone: shown at every level). */
void show(const std::string &text)
{
    logger() << Log::flagGlobal << Log::dpNone << text << Log::dp;
}

/* Everything read from fd until its end, on a thread of its own. */
class PipeReader {
public:
    explicit PipeReader(int fd) : _thread([this, fd] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            _text.append(buffer, static_cast<size_t>(n));
        }
    })
    {
    }
    std::string join()
    {
        _thread.join();
        return _text;
    }

private:
    std::string _text;
    std::thread _thread;
};

/*
 * Standard output pointed at a pipe that nobody reads and that is full already: the
 * logger's writer cannot write a byte until the test reads. gtest prints to standard
 * output, so nothing is checked while it lives.
 */
class BlockedConsole {
public:
    BlockedConsole()
    {
        Log::drain();
        std::fflush(stdout);
        int fds[2];
        _ok = ::pipe(fds) == 0;
        if (!_ok)
            return;
        _read = fds[0];
        _write = fds[1];
        // A second opening of the pipe, non-blocking, fills it; standard output stays blocking.
        const int filler = ::open(("/proc/self/fd/" + std::to_string(_write)).c_str(), O_WRONLY | O_NONBLOCK);
        _ok = filler >= 0;
        if (!_ok)
            return;
        const std::string block(4096, 'p');
        for (size_t chunk : {block.size(), size_t(1)})
            for (ssize_t n; (n = ::write(filler, block.data(), chunk)) > 0;)
                _prefill += static_cast<size_t>(n);
        ::close(filler);
        _saved = ::dup(STDOUT_FILENO);
        ::dup2(_write, STDOUT_FILENO);
    }
    /* Reads the pipe from now on; ends the redirection once everything queued is written;
     * what came through the pipe after the bytes that filled it. */
    std::string release()
    {
        if (!_ok)
            return std::string();
        PipeReader reader(_read);
        Log::drain();
        std::fflush(stdout);
        ::dup2(_saved, STDOUT_FILENO);
        ::close(_saved);
        ::close(_write);
        const std::string text = reader.join();
        ::close(_read);
        _ok = false;
        return text.size() >= _prefill ? text.substr(_prefill) : "(less than the bytes that filled the pipe)";
    }
    ~BlockedConsole() { release(); }
    bool ok() const { return _ok; }
    size_t prefill() const { return _prefill; }

private:
    bool _ok = false;
    int _read = -1, _write = -1, _saved = -1;
    size_t _prefill = 0;
};

/* The queue holds CONSOLE_QUEUE_BYTES: 16384 lines of 64 bytes exactly. Of 20000 lines
 * queued while the console takes nothing, the first 16384 are written once it takes
 * them again, then the line about the other 3616, then what came after. The callers
 * finish while nothing is written. */
TEST(LogConsole, CallersNeverWaitForTheConsoleAndWhatDoesNotFitIsDroppedAndCounted)
{
    static_assert(Log::CONSOLE_QUEUE_BYTES == 16384 * 64, "the numbers below are worked out for 1 MiB");
    const int lines = 20000, fit = 16384;
    const unsigned long long droppedBefore = Log::consoleCounts().dropped;
    std::atomic<bool> done(false);
    bool finishedWhileBlocked = false;
    std::string text;
    size_t prefill = 0;
    {
        BlockedConsole console;
        ASSERT_TRUE(console.ok());
        prefill = console.prefill();
        std::thread caller([&] {
            for (int i = 0; i < lines; ++i)
                show(numberedLine("queued", i));
            done = true;
        });
        // The caller finishes with nothing written: it does not wait for the console.
        finishedWhileBlocked = waitFor([&] { return done.load(); }, 60.0);
        caller.join();
        text = console.release();
    }
    EXPECT_GT(prefill, 0u);
    EXPECT_TRUE(finishedWhileBlocked);
    EXPECT_EQ(Log::consoleCounts().dropped - droppedBefore, static_cast<unsigned long long>(lines - fit));
    std::string expected;
    for (int i = 0; i < fit; ++i)
        expected += numberedLine("queued", i) + "\n";
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    // Then the line about the other 3616: one line, or two where the writer took the
    // queue only after the drops had begun (a loaded machine: it then told the lines
    // dropped so far, and the ones dropped while it wrote in a second line). Nothing
    // comes between them: the gap stands where it was.
    const std::string rest = text.substr(expected.size());
    std::istringstream gapLines(rest);
    unsigned long long told = 0;
    int count = 0;
    for (std::string line; std::getline(gapLines, line); ++count) {
        EXPECT_EQ(line.substr(0, 1), "[") << "the line is time-stamped: " << line;
        const std::string stripped = stripTime(line + "\n");
        unsigned long long n = 0;
        char tail[64] = "";
        ASSERT_EQ(std::sscanf(stripped.c_str(), "WARN: %llu log lines dropped, the console did %63[^\n]", &n, tail), 2)
            << rest;
        EXPECT_STREQ(tail, "not keep up") << rest;
        told += n;
    }
    EXPECT_EQ(told, static_cast<unsigned long long>(lines - fit)) << rest;
    EXPECT_TRUE(count == 1 || count == 2) << rest;
}

/* Once the writer has taken what is queued, lines fit again: the gap is told where it
 * was, before the lines that came after it. */
TEST(LogConsole, TheLineAboutTheGapStandsWhereTheGapWas)
{
    const unsigned long long droppedBefore = Log::consoleCounts().dropped;
    std::string text;
    {
        BlockedConsole console;
        ASSERT_TRUE(console.ok());
        // A message larger than the whole queue never fits: dropped (2 lines: it holds one
        // line end), with the later ones until the writer has taken the queue.
        show(numberedLine("before", 0));
        show(std::string(Log::CONSOLE_QUEUE_BYTES, 'z') + "\nsecond line of the large message");
        show(numberedLine("refused", 1));
        text = console.release();
    }
    // The writer has taken the queue and told the gap: this one fits.
    StdoutCapture capture;
    show(numberedLine("after", 2));
    const std::string after = capture.text();
    // The writer takes the first line when it wakes: before the large message came (the
    // refused line is dropped with it, 3 lines), or just after (the gap is told before
    // the refused line, which then fits: 2 lines). Either way the line about the gap
    // counts exactly what was dropped and stands where it was.
    const unsigned long long dropped = Log::consoleCounts().dropped - droppedBefore;
    ASSERT_TRUE(dropped == 3u || dropped == 2u) << dropped;
    ASSERT_EQ(text.substr(0, 64), numberedLine("before", 0) + "\n");
    EXPECT_EQ(stripTime(text.substr(64)), "WARN: " + std::to_string(dropped) +
                                              " log lines dropped, the console did not keep up\n" +
                                              (dropped == 2u ? numberedLine("refused", 1) + "\n" : ""));
    EXPECT_EQ(after, numberedLine("after", 2) + "\n");
}

/* Threads show two-line messages at once: each message's lines stand together, each
 * thread's messages in their order, none lost (all fit in the queue). */
TEST(LogConsole, MessagesOfManyThreadsStayWholeAndInOrder)
{
    const int threads = 4, messages = 500;
    std::vector<std::string> lines;
    {
        StdoutCapture capture;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t] {
                for (int i = 0; i < messages; ++i)
                    logger() << Log::flagGlobal << Log::dpNone << "T" << t << " m" << i << " first\nT" << t << " m"
                             << i << " second" << Log::dp;
            });
        for (std::thread &w : workers)
            w.join();
        lines = capture.lines();
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * threads * messages));
    std::vector<int> next(threads, 0);
    for (size_t k = 0; k + 1 < lines.size(); k += 2) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(lines[k].c_str(), "T%d m%d", &t, &i), 2) << lines[k];
        ASSERT_TRUE(t >= 0 && t < threads) << lines[k];
        ASSERT_EQ(i, next[t]) << lines[k];
        const std::string head = "T" + std::to_string(t) + " m" + std::to_string(i);
        ASSERT_EQ(lines[k], head + " first");
        ASSERT_EQ(lines[k + 1], head + " second");
        ++next[t];
    }
}

/* drain returns once what was queued before it is in the file standard output names. */
TEST(LogConsole, DrainReturnsOnceEverythingQueuedIsWritten)
{
    char path[] = "/tmp/soran_drain_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    Log::drain();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    for (int i = 0; i < 3000; ++i)
        show(numberedLine("drained", i));
    Log::drain();
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fd);
    ::unlink(path);
    EXPECT_EQ(size, static_cast<off_t>(3000 * 64));
}

/* The shell's lines come after what was queued before them; consoleLine shows its line
 * at every level; neither touches the thread's message. */
TEST(LogConsole, ShellLinesFollowTheQueueAndConsoleLinesAreAlwaysShown)
{
    LogLevels levels;
    StdoutCapture capture;
    for (int i = 0; i < 200; ++i)
        show(numberedLine("queued", i));
    logger() << Log::flagCrop << Log::dpDebug << "kept ";
    logger().consoleLine("Saving to _refArray");
    logger().consoleLine(std::string("Saving reference to file /x/ref.tif"));
    logger().setDebugLevel(Log::flagCrop, 5);
    logger() << "message" << Log::dp;
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 204u);
    EXPECT_EQ(lines[199], numberedLine("queued", 199));
    EXPECT_EQ(lines[200], "Saving to _refArray");
    EXPECT_EQ(lines[201], "Saving reference to file /x/ref.tif");
    EXPECT_EQ(lines[202], "Setting flag 6 (Crop) to level 5");
    EXPECT_EQ(lines[203], "kept message");
}

/*
 * The exit, in a process of its own (this program started again with
 * SORAN_LOG_EXIT_CHILD=N: it shows N numbered lines and calls exit before any test
 * runs). With a console that reads, every line queued is written before the process
 * ends; with one that takes nothing, the process still ends (the writer is given up
 * after EXIT_WAIT_SECONDS) and what came through is the lines' beginning, in order.
 */
struct ExitChild {
    ExitChild()
    {
        const char *count = std::getenv("SORAN_LOG_EXIT_CHILD");
        if (!count)
            return;
        const int n = std::atoi(count);
        for (int i = 0; i < n; ++i)
            show(numberedLine("exit", i));
        std::exit(0);
    }
} exitChild;

struct ExitRun {
    bool ended = false;
    int status = -1;
    std::string lines; /* the child's numbered lines */
};

extern "C" char **environ;

ExitRun runExitChild(int count, bool readWhileRunning)
{
    ExitRun run;
    // The child's environment is made here: between fork and exec only what a child of a
    // threaded process may call.
    std::vector<std::string> variables = {"SORAN_LOG_EXIT_CHILD=" + std::to_string(count)};
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "SORAN_LOG_EXIT_CHILD=", 21) != 0)
            variables.push_back(*e);
    std::vector<char *> envp;
    for (std::string &v : variables)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);
    char name[] = "support_tests";
    char *argv[] = {name, nullptr};
    int fds[2];
    if (::pipe(fds) != 0)
        return run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::unique_ptr<PipeReader> reader(readWhileRunning ? new PipeReader(fds[0]) : nullptr);
    int status = 0;
    run.ended = waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 120.0);
    if (!run.ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!reader)
        reader.reset(new PipeReader(fds[0]));
    const std::string text = reader->join();
    ::close(fds[0]);
    const size_t first = text.find("exit 00000 ");
    run.lines = first == std::string::npos ? std::string() : text.substr(first);
    return run;
}

TEST(LogConsole, AtExitTheQueueIsWrittenAndABlockedConsoleDoesNotHoldTheProcess)
{
    {
        SCOPED_TRACE("a console that reads: every line");
        const ExitRun run = runExitChild(1000, true);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.status, 0);
        std::string expected;
        for (int i = 0; i < 1000; ++i)
            expected += numberedLine("exit", i) + "\n";
        EXPECT_EQ(run.lines, expected);
    }
    {
        SCOPED_TRACE("a console that takes nothing: the process ends all the same");
        const ExitRun run = runExitChild(40000, false);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.status, 0);
        // What the pipe took (it was not read until the end): whole lines from the first.
        ASSERT_GE(run.lines.size(), 64u);
        const size_t whole = run.lines.size() / 64;
        std::string expected;
        for (size_t i = 0; i < whole; ++i)
            expected += numberedLine("exit", static_cast<int>(i)) + "\n";
        EXPECT_EQ(run.lines.substr(0, expected.size()), expected);
        EXPECT_LT(whole, 40000u);
    }
}

} // namespace
