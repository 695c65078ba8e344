// Cost of one post() of a results PV shaped like the plugin's (130 fields: 100 numbers,
// 10 integers, 10 states, 5 profiles of 1000 doubles, 5 histograms of 256 ints), with no
// subscriber and with one pipelined subscriber taking every update, against one memcpy
// of the data a frame posts (the numbers and the arrays). The allocations each post makes
// on the posting thread are counted (operator new, replaced here) and reported per post.
// The server is pvxs's isolated one (loopback only), in a network namespace of the
// program's own where that is permitted.
//
// Every benchmark checks inside its loop what it produced: the PV's post count, or the
// copied bytes.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pvxs/client.h>
#include <pvxs/server.h>

#include "BenchSupport.h"
#include "NetNamespace.h"
#include "SORANResultsPV.h"

extern "C" {
// glibc's own entry points beneath malloc and free. The replaced operators below call them
// directly, so this program links only where the C library provides these names.
void *__libc_malloc(size_t size);
void __libc_free(void *p);
}

namespace {

// Set only around the post() being measured. Both variables belong to one thread, so what pvxs's
// worker threads allocate meanwhile is not counted, and their constant initial values let operator
// new read them at any time.
thread_local bool countHere = false;
thread_local long allocationsHere = 0;

} // namespace

void *operator new(size_t size)
{
    // Counted before the allocation is tried, so a request that then fails is in the count too.
    // Direct malloc calls do not come through here.
    if (countHere)
        ++allocationsHere;
    // A request for 0 bytes asks for 1, because malloc(0) may return null and operator new has to
    // return a usable pointer or throw.
    if (void *p = __libc_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size)
{
    // Forwards without counting, so an array allocation is counted once, in the scalar form.
    return operator new(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    if (countHere)
        ++allocationsHere;
    return __libc_malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &t) noexcept
{
    return operator new(size, t);
}
// Every form of delete here must release with __libc_free, the counterpart of the __libc_malloc
// used by the forms of new above.
void operator delete(void *p) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p) noexcept
{
    __libc_free(p);
}
void operator delete(void *p, size_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    __libc_free(p);
}

namespace {

using soran::pva::FieldDef;
using soran::pva::FieldValue;

// Shared by pluginShape() and Frame, so the field definitions, the values and bytes() change
// together.
constexpr size_t kNumbers = 100, kIntegers = 10, kStates = 10, kProfiles = 5, kHistograms = 5;
constexpr size_t kProfileLength = 1000, kHistogramLength = 256;

// The fields come in the order numbers, integers, states, profiles, histograms. Frame's
// constructor pushes its values in the same order, and as those carry no names, a change of order
// here must be made there too.
std::vector<FieldDef> pluginShape()
{
    std::vector<FieldDef> fields;
    for (size_t i = 0; i < kNumbers; ++i)
        fields.push_back({"number" + std::to_string(i), FieldDef::Float64, {}, "mJ", "A result of the frame", 0});
    for (size_t i = 0; i < kIntegers; ++i)
        fields.push_back({"integer" + std::to_string(i), FieldDef::Int32, {}, "pixels", "A count", 0});
    for (size_t i = 0; i < kStates; ++i)
        fields.push_back({"state" + std::to_string(i), FieldDef::Enum, {"OK", "No beam", "Failed"}, "", "A status", 0});
    // The last member is the array length, 1000 here; the scalar fields above give 0.
    for (size_t i = 0; i < kProfiles; ++i)
        fields.push_back({"profile" + std::to_string(i), FieldDef::Float64Array, {}, "fs", "A profile", kProfileLength});
    for (size_t i = 0; i < kHistograms; ++i)
        fields.push_back(
            {"histogram" + std::to_string(i), FieldDef::Int32Array, {}, "counts", "A histogram", kHistogramLength});
    return fields;
}

/* One frame's data and the values pointing at it. */
struct Frame {
    std::vector<double> numbers = std::vector<double>(kNumbers, 1.5);
    std::vector<int32_t> integers = std::vector<int32_t>(kIntegers, 7);
    std::vector<std::vector<double>> profiles =
        std::vector<std::vector<double>>(kProfiles, std::vector<double>(kProfileLength, 0.25));
    std::vector<std::vector<int32_t>> histograms =
        std::vector<std::vector<int32_t>>(kHistograms, std::vector<int32_t>(kHistogramLength, 3));
    std::vector<FieldValue> values;
    soran::pva::FrameHeader header;

    Frame()
    {
        // v is a copy, so a later change to numbers does not reach values. The array entries
        // further down are given the address of the vectors' storage, so profiles and histograms
        // must not be resized or destroyed while values is in use.
        for (double v : numbers)
            values.push_back(FieldValue::real(v));
        for (int32_t v : integers)
            values.push_back(FieldValue::whole(v));
        for (size_t i = 0; i < kStates; ++i)
            values.push_back(FieldValue::whole(1));
        for (const auto &p : profiles)
            values.push_back(FieldValue::array(p.data(), p.size()));
        for (const auto &h : histograms)
            values.push_back(FieldValue::array(h.data(), h.size()));
    }
    /* The bytes of data one post carries. */
    size_t bytes() const
    {
        // 100 * 8 + 20 * 4 + 5 * 1000 * 8 + 5 * 256 * 4 = 800 + 80 + 40000 + 5120 = 46000 bytes.
        return kNumbers * sizeof(double) + (kIntegers + kStates) * sizeof(int32_t) +
               kProfiles * kProfileLength * sizeof(double) + kHistograms * kHistogramLength * sizeof(int32_t);
    }
};

void BM_MemcpyOfTheData(benchmark::State &state)
{
    Frame frame;
    std::vector<unsigned char> to(frame.bytes());
    for (auto _ : state) {
        unsigned char *at = to.data();
        std::memcpy(at, frame.numbers.data(), kNumbers * sizeof(double));
        at += kNumbers * sizeof(double);
        std::memcpy(at, frame.integers.data(), kIntegers * sizeof(int32_t));
        at += (kIntegers + kStates) * sizeof(int32_t);
        for (const auto &p : frame.profiles) {
            std::memcpy(at, p.data(), p.size() * sizeof(double));
            at += p.size() * sizeof(double);
        }
        for (const auto &h : frame.histograms) {
            std::memcpy(at, h.data(), h.size() * sizeof(int32_t));
            at += h.size() * sizeof(int32_t);
        }
        // Nothing reads the copy, so without these two calls the compiler could drop it and the
        // loop would time nothing.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        if (static_cast<size_t>(at - to.data()) != frame.bytes())
            state.SkipWithError("copied the wrong number of bytes");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.bytes()));
}
BENCHMARK(BM_MemcpyOfTheData);

/* post() with the given number of pipelined subscribers taking every update. */
void postWith(benchmark::State &state, int subscribers)
{
    pvxs::server::Server server = pvxs::server::Config::isolated().build();
    soran::pva::ResultsPV pv("BENCH:Results", pluginShape());
    pv.serveFrom(server);
    server.start();
    // Built from the server's own settings, so the client looks for the PV at this server and not
    // where the environment points.
    pvxs::client::Context client = server.clientConfig().build();
    // Atomic because the event callback adds to it on a client thread while this thread polls it.
    std::atomic<long> received{0};
    std::vector<std::shared_ptr<pvxs::client::Subscription>> subs;
    for (int i = 0; i < subscribers; ++i)
        subs.push_back(client.monitor("BENCH:Results")
                           .pvRequest("record[pipeline=true,queueSize=64]")
                           .event([&received](pvxs::client::Subscription &s) {
                               // Takes updates until the queue is empty: pvxs calls the event
                               // function again only after the queue has run dry, so stopping
                               // early could leave updates waiting.
                               while (s.pop())
                                   received.fetch_add(1, std::memory_order_relaxed);
                           })
                           .exec());
    // Warm-up: every subscriber has its first update and the array storage is made.
    Frame frame;
    // Subscriptions connect in the background, so posting goes on until updates arrive. With no
    // subscriber the condition is 0 < 0 and the loop is passed over; the 100 posts below still
    // run.
    while (received.load() < subscribers)
        pv.post(frame.header, frame.values);
    for (int i = 0; i < 100; ++i)
        pv.post(frame.header, frame.values);
    long allocations = 0;
    for (auto _ : state) {
        const uint64_t before = pv.posts();
        ++frame.header.frameCounter;
        allocationsHere = 0;
        // The flag is up for post() alone, so allocations of the benchmark library and of the
        // check below stay out of the figure.
        countHere = true;
        pv.post(frame.header, frame.values);
        countHere = false;
        allocations += allocationsHere;
        if (pv.posts() != before + 1)
            state.SkipWithError("post() did not count the frame");
    }
    // kAvgIterations divides the total by the iterations: 3000 allocations in 1000 posts are shown
    // as 3.
    state.counters["allocs/post"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.bytes()));
    // The event callbacks hold a reference to received, so the subscriptions go first, while it
    // still exists; then the client, then the server it talks to.
    subs.clear();
    client.close();
    server.stop();
}

void BM_PostNoSubscriber(benchmark::State &state)
{
    postWith(state, 0);
}
BENCHMARK(BM_PostNoSubscriber);

void BM_PostOneSubscriber(benchmark::State &state)
{
    postWith(state, 1);
}
BENCHMARK(BM_PostOneSubscriber);

void BM_PostFourSubscribers(benchmark::State &state)
{
    postWith(state, 4);
}
BENCHMARK(BM_PostFourSubscribers);

// Prints the median of a divided by that of b: 92000 ns over 4600 ns gives 20.00. The names must
// equal the registered function names. One that was not run, for example filtered out on the
// command line, or a divisor of 0 gives "not measured".
void printRatio(const bench::MedianReporter &r, const char *what, const char *a, const char *b)
{
    auto ia = r.medians.find(a), ib = r.medians.find(b);
    if (ia == r.medians.end() || ib == r.medians.end() || ib->second <= 0) {
        std::printf("%-44s (not measured)\n", what);
        return;
    }
    std::printf("%-44s %8.2f  (%.0f ns / %.0f ns)\n", what, ia->second / ib->second, ia->second, ib->second);
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before any benchmark opens a socket, since a socket stays in the namespace it was
    // created in. Failure is only reported, and the run goes on.
    if (!netns::enterPrivateNetwork())
        std::fprintf(stderr, "bench_pva: no network namespace of its own; the server stays on loopback\n");
    bench::MedianReporter reporter;
    if (!bench::runWithMedians(argc, argv, 9, reporter))
        return 1;
    std::printf("\nMedians, ratios of real time to one memcpy of the frame's data:\n");
    printRatio(reporter, "post(), no subscriber / memcpy", "BM_PostNoSubscriber", "BM_MemcpyOfTheData");
    printRatio(reporter, "post(), one subscriber / memcpy", "BM_PostOneSubscriber",
               "BM_MemcpyOfTheData");
    printRatio(reporter, "post(), four subscribers / memcpy", "BM_PostFourSubscribers",
               "BM_MemcpyOfTheData");
    return 0;
}
