// Cost of one debug message whose topic level hides it, in the plain streaming form and
// in the SORAN_DP form, against the same message shown (standard output pointed at
// /dev/null) and against formatting its text alone with snprintf. The medians and
// their ratios are printed after the runs.
//
// Every benchmark first checks what its message prints (standard output pointed at a
// temporary file) and stops with an error if that is not the expected text.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "Log.h"

namespace {

// Each benchmark sets the crop topic's level, captures one sample message to verify its text, and
// only then enters its timed loop. The level and the process's standard output are shared state,
// so every redirection is scoped and the shown case sets the level back to 0. MedianReporter
// gathers the medians during the run, and main divides them pairwise once the library has
// finished.
const int repetitions = 9;

// Points standard output at a file while it lives.
class StdoutTo {
public:
    explicit StdoutTo(const char *path)
    {
        // The logger's writer writes what was queued before to the console it had.
        Log::drain();
        std::fflush(stdout);
        _saved = dup(STDOUT_FILENO);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutTo()
    {
        Log::drain();
        std::fflush(stdout);
        dup2(_saved, STDOUT_FILENO);
        close(_saved);
    }
    StdoutTo(const StdoutTo &) = delete;
    StdoutTo &operator=(const StdoutTo &) = delete;

private:
    int _saved;
};

// What emit() writes to standard output.
template <class Emit>
std::string printed(Emit emit)
{
    // A writable array, because mkstemp replaces the X's in place; the name is needed again for
    // reading and unlinking.
    char path[] = "/tmp/bench_log_XXXXXX";
    int fd = mkstemp(path);
    // On failure emit() is not run. The text returned is neither empty nor the expected message,
    // so the hidden and the shown checks both fail on it.
    if (fd < 0)
        return "(no temporary file)";
    close(fd);
    {
        // The inner block ends the redirection, and with it flushes the output, before the file is
        // read.
        StdoutTo redirect(path);
        emit();
    }
    std::string text;
    if (FILE *f = std::fopen(path, "r")) {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    unlink(path);
    return text;
}

// In "[12:34:56] INFO" the bracket closes at index 9 and the text starts at 11. A line without
// such a stamp comes back unchanged.
std::string withoutTime(const std::string &line)
{
    // "[HH:MM:SS] " is 11 characters.
    return line.size() >= 11 && line[0] == '[' && line[9] == ']' ? line.substr(11) : line;
}

void plainMessage(int x, int y, double value)
{
    Log::getInstance() << Log::showtime << Log::flagCrop << Log::dpDebug << "INFO: Visiting x=" << x
                       << " y=" << y << " value=" << value << Log::dp;
}

void shortMessage(int x, int y, double value)
{
    SORAN_DP(flagCrop, dpDebug) << "INFO: Visiting x=" << x << " y=" << y << " value=" << value << Log::dp;
}

// The same text formatted by hand: the time stamp and the values.
int formatted(char *out, size_t size, int x, int y, double value)
{
    // The clock is read and formatted on each call, so the baseline includes the time stamp that a
    // shown message carries.
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    char clock[32];
    epicsTimeToStrftime(clock, sizeof clock, "[%H:%M:%S] ", &now);
    return std::snprintf(out, size, "%sINFO: Visiting x=%d y=%d value=%g\n", clock, x, y, value);
}

// Sets the crop topic's level without its "Setting flag" line reaching the report.
void setCropLevel(int level)
{
    printed([level] { Log::getInstance().setDebugLevel(Log::flagCrop, level); });
}

const char *const expectedShown = "INFO: Visiting x=12 y=34 value=0.5\n";

// Runs outside the timed loop, since capturing goes through a temporary file. After false the
// benchmark is already marked as failed and the caller must return.
bool checkHidden(benchmark::State &state, void (*message)(int, int, double))
{
    std::string text = printed([message] { message(12, 34, 0.5); });
    if (!text.empty()) {
        state.SkipWithError(("a hidden message printed: " + text).c_str());
        return false;
    }
    return true;
}

void BM_HiddenPlain(benchmark::State &state)
{
    setCropLevel(0);
    if (!checkHidden(state, plainMessage))
        return;
    // Untimed calls first, so that first-use costs stay out of the measurement.
    for (int i = 0; i < 1000; ++i)
        plainMessage(i, i, 0.5);
    int x = 0;
    for (auto _ : state) {
        plainMessage(x, 7, 1.25);
        ++x;
        benchmark::DoNotOptimize(x);
    }
    // Checked again to prove that the level still hides the message after the timed calls.
    if (!checkHidden(state, plainMessage))
        return;
    state.SetItemsProcessed(state.iterations());
}

void BM_HiddenShort(benchmark::State &state)
{
    setCropLevel(0);
    if (!checkHidden(state, shortMessage))
        return;
    int x = 0;
    for (auto _ : state) {
        shortMessage(x, 7, 1.25);
        ++x;
        benchmark::DoNotOptimize(x);
    }
    if (!checkHidden(state, shortMessage))
        return;
    state.SetItemsProcessed(state.iterations());
}

void BM_ShownToDevNull(benchmark::State &state)
{
    setCropLevel(5);
    // Both forms must print the same text, or the ratios would compare different messages.
    std::string text = printed([] { plainMessage(12, 34, 0.5); });
    std::string shortText = printed([] { shortMessage(12, 34, 0.5); });
    if (withoutTime(text) != expectedShown || withoutTime(shortText) != expectedShown) {
        setCropLevel(0);
        state.SkipWithError(("a shown message printed: " + text + shortText).c_str());
        return;
    }
    {
        // Lives only for this block: the library's own report needs the real standard output
        // afterwards.
        StdoutTo devNull("/dev/null");
        for (int i = 0; i < 1000; ++i)
            plainMessage(i, i, 0.5);
        int x = 0;
        for (auto _ : state) {
            plainMessage(x, 7, 1.25);
            ++x;
            benchmark::DoNotOptimize(x);
        }
        // The error flag of stdout is sticky, so one test after the loop covers the failed writes
        // seen so far without adding cost per iteration.
        if (std::ferror(stdout))
            state.SkipWithError("writing to /dev/null failed");
    }
    setCropLevel(0);
    state.SetItemsProcessed(state.iterations());
}

void BM_FormatOnly(benchmark::State &state)
{
    char out[256];
    formatted(out, sizeof out, 12, 34, 0.5);
    if (withoutTime(out) != expectedShown) {
        state.SkipWithError("snprintf baseline formats another text");
        return;
    }
    int x = 0;
    for (auto _ : state) {
        int n = formatted(out, sizeof out, x, 7, 1.25);
        if (n <= 0) {
            state.SkipWithError("snprintf failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        ++x;
    }
    state.SetItemsProcessed(state.iterations());
}

// Repetitions fixed here take precedence over the command-line flag, so the count main prints
// stays true. The median of 9 is the fifth value in order, which a few disturbed runs hardly move.
BENCHMARK(BM_HiddenPlain)->Unit(benchmark::kNanosecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_HiddenShort)->Unit(benchmark::kNanosecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShownToDevNull)->Unit(benchmark::kNanosecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_FormatOnly)->Unit(benchmark::kNanosecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// The console report, keeping the median real time of every benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Mean and deviation aggregates arrive here too and are passed over. The key is the bare
    // function name, because the full run name also carries the repetitions suffix and main's
    // lookups would miss it.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

void printRatio(const MedianReporter &r, const char *what, const char *a, const char *b)
{
    auto ia = r.medians.find(a), ib = r.medians.find(b);
    // A benchmark that was filtered out or failed has no median; the test for zero protects the
    // division. Medians of 50 ns and 200 ns print 0.2500.
    if (ia == r.medians.end() || ib == r.medians.end() || ib->second <= 0) {
        std::printf("%-40s (not measured)\n", what);
        return;
    }
    std::printf("%-40s %10.4f  (%.2f ns / %.2f ns)\n", what, ia->second / ib->second, ia->second, ib->second);
}

} // namespace

int main(int argc, char **argv)
{
    // Removes the flags it recognises from argv, so what remains for the next check is unknown.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nMedians of %d repetitions, ratios of real time:\n", repetitions);
    printRatio(reporter, "hidden plain / shown to /dev/null", "BM_HiddenPlain", "BM_ShownToDevNull");
    printRatio(reporter, "hidden SORAN_DP / shown to /dev/null", "BM_HiddenShort", "BM_ShownToDevNull");
    printRatio(reporter, "hidden plain / snprintf of the text", "BM_HiddenPlain", "BM_FormatOnly");
    printRatio(reporter, "hidden SORAN_DP / hidden plain", "BM_HiddenShort", "BM_HiddenPlain");
    printRatio(reporter, "shown to /dev/null / snprintf of the text", "BM_ShownToDevNull", "BM_FormatOnly");
    return 0;
}
