/* The simulated streak camera: its frames as a plugin receives them, its parameters
 * as records write and read them (through asyn clients, in this process). */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asynInt32SyncIO.h>
#include <asynPortClient.h>
#include <epicsTime.h>

#include "AsynPorts.h"
#include "TestSupport.h"
#include "simTCAV.h"

// Runs the simulated camera in this process and checks what it delivers and what its parameters
// read back. The fixture gives each of its tests a fresh camera and a collector subscribed to the
// array callbacks; a test then writes parameters, starts an acquisition of n frames and compares
// the copies collected. The callbacks and the test share the collected data under a mutex, with a
// condition variable to wake the waiting test. The collector is emptied before each start, so
// frame i of a result is the i-th of that acquisition. Two tests outside the fixture cover a full
// buffer pool and the refusals of the configuration command.
extern "C" int simTCAVConfig(const char *portName, int maxSizeX, int maxSizeY, int maxBuffers,
                             int maxMemory);

namespace {

// Seconds a test waits for callbacks before it gives up; a wait ends as soon as its condition
// holds, so only a failure takes this long.
const double waitLimit = 10.0;

/* An asyn client with its interrupt callback, cancelled when the client goes (asyn's
 * own clients, but for the Int32 one, leave it registered). */
template <class Client, class Interface> class Subscription : public Client {
public:
    // Callbacks can arrive before this constructor returns, so whatever pvt points to must be
    // ready by then. When registration fails the throw leaves only the Client base to be
    // destroyed: the destructor below does not run and cancels nothing.
    template <class Callback>
    Subscription(const std::string &port, const char *drvInfo, Callback callback, void *pvt)
        : Client(port.c_str(), 0, drvInfo)
    {
        if (this->registerInterruptUser(callback, pvt) != asynSuccess)
            throw std::runtime_error(std::string("no callback for ") + drvInfo);
    }
    ~Subscription() override
    {
        // Goes to the raw asyn interface with the handle that registerInterruptUser stored. This
        // body runs before the destructor of Client, while the asynUser it needs still exists.
        Interface *callbacks = static_cast<Interface *>(this->pasynInterface_->pinterface);
        callbacks->cancelInterruptUser(this->pasynInterface_->drvPvt, this->pasynUser_, this->interruptPvt_);
    }
    // A copy would hold the same registration and cancel it a second time.
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
};
using FrameSubscription = Subscription<asynGenericPointerClient, asynGenericPointer>;
using TextSubscription = Subscription<asynOctetClient, asynOctet>;

// A copy of one NDArray by value, so tests can keep and compare frames after the driver has reused
// the buffer.
struct Frame {
    int ndims = 0;
    size_t width = 0;
    size_t height = 0;
    size_t offsetX = 0;
    NDDataType_t dataType = NDInt8;
    int uniqueId = 0;
    epicsTimeStamp ts{};
    std::vector<epicsUInt16> pixels;

    // Pixels lie row after row: at(10, 2) in a frame 320 wide reads index 650. The caller keeps x
    // and y inside the frame, nothing checks them.
    double at(size_t x, size_t y) const { return pixels[y * width + x]; }
};

/* Takes every frame of a camera the way a plugin would (NDARRAY_DATA). */
class FrameCollector {
public:
    explicit FrameCollector(const std::string &port) : _client(port, NDArrayDataString, &FrameCollector::callback, this)
    {
    }
    // True once at least count frames are there, possibly more; false when the time limit passes.
    // The predicate is tested before sleeping, so frames that came earlier count too.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cond.wait_for(lock, std::chrono::duration<double>(waitLimit),
                              [&] { return _frames.size() >= count; });
    }
    // Hands out a copy made under the lock, since a callback may append while the test reads.
    std::vector<Frame> frames()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _frames;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _frames.clear();
    }

private:
    // Called by asyn, so it is static and finds its collector through pvt. The pixels are read as
    // 16-bit whatever the array says; the data type is kept beside them for a test to check.
    static void callback(void *pvt, asynUser *, void *pointer)
    {
        FrameCollector *self = static_cast<FrameCollector *>(pvt);
        const NDArray *a = static_cast<const NDArray *>(pointer);
        Frame f;
        f.ndims = a->ndims;
        f.width = a->dims[0].size;
        // A one-dimensional array counts as a single row, which keeps width * height equal to its
        // number of elements.
        f.height = a->ndims > 1 ? a->dims[1].size : 1;
        f.offsetX = a->dims[0].offset;
        f.dataType = a->dataType;
        f.uniqueId = a->uniqueId;
        f.ts = a->epicsTS;
        const epicsUInt16 *p = static_cast<const epicsUInt16 *>(a->pData);
        // The array is not reserved, so its data may be reused once this callback returns: the
        // pixels have to be copied here.
        f.pixels.assign(p, p + f.width * f.height);
        {
            // Only the append is locked; the copying of the pixels above does not hold up a test
            // that reads the list.
            std::lock_guard<std::mutex> guard(self->_mutex);
            self->_frames.push_back(std::move(f));
        }
        self->_cond.notify_all();
    }
    /* Declared last: its destructor cancels the callback before the rest goes. */
    std::mutex _mutex;
    std::condition_variable _cond;
    std::vector<Frame> _frames;
    FrameSubscription _client;
};

/* A write through the asyn Int32 interface as a record makes it: the status and the
 * driver's error message. */
struct Int32Write {
    asynStatus status;
    std::string message;
};

// Unlike setInt of the fixture, this expects that a write may be refused and hands the outcome
// back. An unknown parameter gives asynError with a text of its own, so it cannot pass for a
// refusal by the driver.
Int32Write writeInt32(const std::string &port, const char *param, epicsInt32 value)
{
    asynUser *user = nullptr;
    if (pasynInt32SyncIO->connect(port.c_str(), 0, &user, param) != asynSuccess)
        return {asynError, std::string("no parameter ") + param};
    Int32Write result{pasynInt32SyncIO->write(user, value, 1.0), ""};
    // Copied before the disconnect, which gives up the asynUser that holds the text.
    result.message = user->errorMessage;
    pasynInt32SyncIO->disconnect(user);
    return result;
}

class SimTCAVTest : public ::testing::Test {
protected:
    // The column numbers expected in the tests follow from this size, for instance the last column
    // 319 and the bunch centre 160: change them together.
    static const int sensorX = 320;
    static const int sensorY = 240;

    void SetUp() override
    {
        // Cameras live until the process ends, as in an IOC, each under a name of its own.
        port = asyntest::uniquePortName("SIMCAM");
        {
            // Lives just for the construction; the inner scope ends it before start() is called.
            asyntest::PortConstruction window;
            camera = new simTCAV(port.c_str(), sensorX, sensorY, 0, 0);
        }
        camera->start();
        // Subscribed before any acquisition starts, so the first frame is not missed.
        collector.reset(new FrameCollector(port));
        // In this mode an acquisition ends after NIMAGES frames, which acquire() relies on; the
        // period of 0 below asks for no pause between them.
        setInt("IMAGE_MODE", ADImageMultiple);
        setDouble("ACQ_PERIOD", 0.0);
    }
    void TearDown() override
    {
        // A test that failed half way may leave the camera acquiring, and the camera outlives the
        // test. It is told to stop before its collector goes.
        setInt("ACQUIRE", 0);
        collector.reset();
    }
    // ASSERT_EQ leaves only this helper: a failed write marks the test as failed, and the test
    // itself goes on.
    void setInt(const char *param, int value)
    {
        asynInt32Client c(port.c_str(), 0, param);
        ASSERT_EQ(c.write(value), asynSuccess) << param;
    }
    void setDouble(const char *param, double value)
    {
        asynFloat64Client c(port.c_str(), 0, param);
        ASSERT_EQ(c.write(value), asynSuccess) << param;
    }
    int getInt(const char *param)
    {
        asynInt32Client c(port.c_str(), 0, param);
        // Stays -1 if the read fails. EXPECT is used because ASSERT cannot return from a function
        // with a value.
        epicsInt32 v = -1;
        EXPECT_EQ(c.read(&v), asynSuccess) << param;
        return v;
    }
    /* Acquires n frames and returns them. */
    std::vector<Frame> acquire(int n)
    {
        // Has to come before the start, or frames of the previous acquisition would satisfy the
        // wait and be returned as new ones.
        collector->clear();
        setInt("NIMAGES", n);
        setInt("ACQUIRE", 1);
        EXPECT_TRUE(collector->waitFor(static_cast<size_t>(n)));
        std::vector<Frame> f = collector->frames();
        // Gives exactly n entries: surplus frames are cut off, and after a timeout the missing
        // ones are default frames, so the callers can index up to n - 1.
        f.resize(static_cast<size_t>(n));
        return f;
    }
    std::string port;
    simTCAV *camera = nullptr;
    std::unique_ptr<FrameCollector> collector;
};

TEST_F(SimTCAVTest, FramesAreTwoDimensional16BitOfTheReadoutSize)
{
    std::vector<Frame> frames = acquire(3);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].ndims, 2);
        EXPECT_EQ(frames[i].width, 320u);
        EXPECT_EQ(frames[i].height, 240u);
        EXPECT_EQ(frames[i].dataType, NDUInt16);
        // Unique ids of a new camera start at 1, so frame 0 carries 1 and frame 2 carries 3.
        EXPECT_EQ(frames[i].uniqueId, static_cast<int>(i) + 1);
    }
    // These reads follow the third callback without a pause, so they count on the acquisition
    // being over by the time the driver serves them.
    EXPECT_EQ(getInt("ARRAY_COUNTER"), 3);
    EXPECT_EQ(getInt("NIMAGES_COUNTER"), 3);
    EXPECT_EQ(getInt("ACQUIRE"), 0) << "a multiple acquisition ends by itself";
    EXPECT_EQ(getInt("ACQUIRE_BUSY"), 0) << "and the busy record it drives with it";
    EXPECT_EQ(getInt("STATUS"), ADStatusIdle);
}

// An offset is held within 0 ... 319 and a size within 1 and what is left of the sensor: MIN_X 10
// cuts the size to 320 - 10 = 310, and MIN_X 400 becomes 319 with one column left. A size once cut
// does not grow back: after MIN_X goes from 319 to 0 it is still 1.
TEST_F(SimTCAVTest, ReadoutRegionStaysOnTheSensor)
{
    struct Case {
        const char *param;
        int value;
        int minX, sizeX; /* what MIN_X and SIZE_X read afterwards */
    };
    // Applied one after another, starting from the full sensor.
    const Case cases[] = {
        {"MIN_X", 10, 10, 310},  {"SIZE_X", 50, 10, 50},  {"SIZE_X", 1000, 10, 310},
        {"SIZE_X", 0, 10, 1},    {"MIN_X", 319, 319, 1},  {"MIN_X", -5, 0, 1},
        {"SIZE_X", 320, 0, 320}, {"MIN_X", 400, 319, 1},
    };
    // Each case starts from the region the one before left, so the order of the table is part of
    // the expected values.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.param) + "=" + std::to_string(c.value));
        setInt(c.param, c.value);
        EXPECT_EQ(getInt("MIN_X"), c.minX);
        EXPECT_EQ(getInt("SIZE_X"), c.sizeX);
    }
    // The offset goes first. The last case left MIN_X at 319, where a SIZE_X of 50 would be cut to
    // 1.
    setInt("MIN_X", 10);
    setInt("SIZE_X", 50);
    setInt("SIZE_Y", 30);
    std::vector<Frame> frames = acquire(1);
    EXPECT_EQ(frames[0].width, 50u);
    EXPECT_EQ(frames[0].height, 30u);
    EXPECT_EQ(frames[0].offsetX, 10u);
}

// The kept values are those of a new camera, binning 1 and no predrawn frames, since none of the
// refused writes may take effect. 65 and -1 lie just outside the range.
TEST_F(SimTCAVTest, RefusedWritesSayWhyAndChangeNothing)
{
    struct Case {
        const char *param;
        int value;
        const char *message;
        int kept; /* what the parameter reads afterwards */
    };
    const Case cases[] = {
        {"BIN_X", 2, "binning 2 refused, only 1 is offered", 1},
        {"BIN_Y", 0, "binning 0 refused, only 1 is offered", 1},
        {"SIM_PREDRAWN", 65, "SIM_PREDRAWN 65 refused, 0 ... 64 frames are offered", 0},
        {"SIM_PREDRAWN", -1, "SIM_PREDRAWN -1 refused, 0 ... 64 frames are offered", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.param) + "=" + std::to_string(c.value));
        const Int32Write w = writeInt32(port, c.param, c.value);
        EXPECT_EQ(w.status, asynError);
        EXPECT_EQ(w.message, c.message);
        EXPECT_EQ(getInt(c.param), c.kept);
    }
    // The limits themselves are taken.
    for (int value : {0, 64}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(writeInt32(port, "SIM_PREDRAWN", value).status, asynSuccess);
        EXPECT_EQ(getInt("SIM_PREDRAWN"), value);
    }
    EXPECT_EQ(writeInt32(port, "BIN_X", 1).status, asynSuccess);
}

// The start value is two below 2^17 = 131072, so four frames run over the wrap: 131070, 131071, 0,
// 1. The parameter then reads 2.
TEST_F(SimTCAVTest, TimeStampsCarryThePulseIdInTheLow17BitsOfTheNanoseconds)
{
    setInt("SIM_PULSE_ID", 131070);
    std::vector<Frame> frames = acquire(4);
    const epicsUInt32 expected[] = {131070, 131071, 0, 1};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].ts.nsec & 0x1FFFFu, expected[i]);
        // Putting a pulse id into the low bits can carry the field past a full second: 999999999
        // with its low 17 bits cleared is 999948288, and adding 131071 gives 1000079359. Such a
        // stamp would be invalid.
        EXPECT_LT(frames[i].ts.nsec, 1000000000u);
    }
    EXPECT_EQ(getInt("SIM_PULSE_ID"), 2) << "the pulse id of the next frame";
    // The rest of the stamp is the clock: within a minute of now.
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    // The difference is unsigned: a stamp later than now wraps to a huge number and fails as well.
    EXPECT_LE(now.secPastEpoch - frames[3].ts.secPastEpoch, 60u);

    setInt("SIM_PULSE_ID", 131072 + 5); // kept to its 17 bits
    EXPECT_EQ(getInt("SIM_PULSE_ID"), 5);
}

TEST_F(SimTCAVTest, FramesRepeatForTheSameSeed)
{
    setInt("SIM_SEED", 7);
    std::vector<Frame> a = acquire(2);
    // The parameter already holds 7, but the write itself restarts the noise. Without it the next
    // frames would continue the sequence and not match.
    setInt("SIM_SEED", 7);
    std::vector<Frame> b = acquire(2);
    setInt("SIM_SEED", 8);
    std::vector<Frame> c = acquire(1);
    EXPECT_EQ(a[0].pixels, b[0].pixels);
    EXPECT_EQ(a[1].pixels, b[1].pixels);
    EXPECT_NE(a[0].pixels, a[1].pixels) << "the noise differs from frame to frame";
    EXPECT_NE(a[0].pixels, c[0].pixels) << "another seed, other noise";
}

TEST_F(SimTCAVTest, PredrawnFramesCycleTheFramesTheSeedGives)
{
    setInt("SIM_SEED", 7);
    const std::vector<Frame> drawn = acquire(3);
    setInt("SIM_SEED", 7);
    setInt("SIM_PREDRAWN", 3);
    // Seven frames from a cycle of three take the pictures 0 1 2 0 1 2 0, so the wrap is passed
    // twice.
    const std::vector<Frame> cycled = acquire(7);
    for (size_t i = 0; i < cycled.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cycled[i].pixels, drawn[i % 3].pixels);
        // The ids count on from the three frames drawn before: 4 ... 10, also where the pixels
        // repeat.
        EXPECT_EQ(cycled[i].uniqueId, static_cast<int>(drawn.size() + i) + 1) << "each copy is a frame of its own";
    }
    // A changed picture is drawn again: beam off shows the screen without the band.
    setInt("SIM_BEAM_ON", 0);
    const std::vector<Frame> dark = acquire(2);
    // The limit lies between the dim screen with its noise and the bright band, so it tells
    // whether the old pictures with beam were dropped.
    EXPECT_LT(*std::max_element(dark[0].pixels.begin(), dark[0].pixels.end()), 1000);
    EXPECT_NE(dark[0].pixels, dark[1].pixels) << "two frames of a new cycle of 3";
    // 0 draws every frame again, from the seed.
    setInt("SIM_BEAM_ON", 1);
    // The seed is not written again here, yet the frames below must start from its first one:
    // leaving the cycle restarts the noise too. The beam is switched on first, or the pictures
    // would be dark.
    setInt("SIM_PREDRAWN", 0);
    const std::vector<Frame> again = acquire(4);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(again[i].pixels, drawn[i].pixels);
    }
    // With a cycle of three still running, the fourth frame would equal the first.
    EXPECT_NE(again[3].pixels, drawn[0].pixels) << "no cycle any more";
}

/* Column statistics of a frame minus the frame without beam (noise off). */
struct ColumnStats {
    // The sum is in pixel counts, centroid and rms are in rows.
    double sum;
    double centroid;
    double rms;
};

// Takes column x as a distribution over the rows, weighted by the light the beam adds. Added
// counts of 10, 20, 10 in rows 99, 100, 101 give sum 40, centroid 100 and rms sqrt(20 / 40) =
// 0.71. Both frames need the same size, and the column must hold beam: where they agree the sum is
// 0 and the divisions give no number.
ColumnStats columnStats(const Frame &beam, const Frame &dark, size_t x)
{
    double s = 0.0, s1 = 0.0;
    for (size_t y = 0; y < beam.height; ++y) {
        const double v = beam.at(x, y) - dark.at(x, y);
        s += v;
        s1 += v * y;
    }
    const double c = s1 / s;
    // A second pass, because the spread is taken about the centroid found in the first.
    double s2 = 0.0;
    for (size_t y = 0; y < beam.height; ++y)
        s2 += (beam.at(x, y) - dark.at(x, y)) * (y - c) * (y - c);
    return {s, c, std::sqrt(s2 / s)};
}

TEST_F(SimTCAVTest, BeamOffShowsOffsetAndFixedPatternOnly)
{
    // With the noise off two frames differ only by what is switched between them, which lets the
    // edge columns below be compared for equality.
    setDouble("SIM_NOISE", 0.0);
    setDouble("SIM_OFFSET", 100.0);
    setDouble("SIM_INTENSITY", 2000.0);
    setInt("SIM_BEAM_ON", 0);
    const Frame dark = acquire(1)[0];
    setInt("SIM_BEAM_ON", 1);
    const Frame beam = acquire(1)[0];
    // Offset 100, stripes -4 ... 4, pattern 0 ... 5, gradient below 12 + 8.
    const auto darkRange = std::minmax_element(dark.pixels.begin(), dark.pixels.end());
    EXPECT_GE(*darkRange.first, 96);
    EXPECT_LE(*darkRange.second, 100 + 4 + 5 + 20);
    const epicsUInt16 peak = *std::max_element(beam.pixels.begin(), beam.pixels.end());
    // The bound is 1900: the offset of 100 plus nine tenths of the intensity of 2000.
    EXPECT_GT(peak, 100 + 2000 * 0.9);
    // Away from the bunch (the first and last columns) the two frames agree.
    for (size_t y = 0; y < beam.height; ++y) {
        EXPECT_EQ(beam.at(0, y), dark.at(0, y));
        EXPECT_EQ(beam.at(beam.width - 1, y), dark.at(beam.width - 1, y));
    }
}

// Subtracting the dark frame leaves the band alone. It is measured at two positions 30 columns and
// 30 rows apart, each time in the column of the bunch centre.
TEST_F(SimTCAVTest, BeamPositionMovesTheBand)
{
    setDouble("SIM_NOISE", 0.0);
    setInt("SIM_BEAM_ON", 0);
    const Frame dark = acquire(1)[0];
    setInt("SIM_BEAM_ON", 1);
    setDouble("SIM_BEAM_X", 160.0);
    setDouble("SIM_BEAM_Y", 100.0);
    const Frame a = acquire(1)[0];
    setDouble("SIM_BEAM_X", 190.0);
    setDouble("SIM_BEAM_Y", 130.0);
    const Frame b = acquire(1)[0];
    // The bunch centre column carries the centroid of its row profile at BEAM_Y
    // (tilt and bow are zero there).
    EXPECT_NEAR(columnStats(a, dark, 160).centroid, 100.0, 0.5);
    EXPECT_NEAR(columnStats(b, dark, 190).centroid, 130.0, 0.5);
    // The current profile moves with it: the intensity 40 columns before the centre.
    const double before = columnStats(a, dark, 120).sum;
    EXPECT_NEAR(columnStats(b, dark, 150).sum, before, 0.005 * before);
}

TEST_F(SimTCAVTest, LasingMovesTheLasingSlicesOnlyTowardsRowZeroAndWidensThem)
{
    const double loss = 12.0;
    setDouble("SIM_NOISE", 0.0);
    setDouble("SIM_LASING_LOSS", loss);
    setInt("SIM_BEAM_ON", 0);
    const Frame dark = acquire(1)[0];
    setInt("SIM_BEAM_ON", 1);
    setInt("SIM_LASING_ON", 0);
    const Frame off = acquire(1)[0];
    setInt("SIM_LASING_ON", 1);
    const Frame on = acquire(1)[0];

    // Bunch centre at column 160, half length 0.225 * 320 = 72 columns; the lasing
    // window runs from -0.15 to +0.45 half lengths: columns 149 ... 192.
    struct Case {
        size_t column;
        bool lasing;
    };
    const Case cases[] = {
        {110, false}, {125, false}, {165, true}, {175, true}, {215, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.column);
        const ColumnStats a = columnStats(off, dark, c.column);
        const ColumnStats b = columnStats(on, dark, c.column);
        EXPECT_NEAR(b.sum, a.sum, 0.01 * a.sum) << "lasing moves the charge, it keeps it";
        if (c.lasing) {
            // Energy grows with the row number: the slices that lose energy move
            // towards row 0.
            EXPECT_NEAR(a.centroid - b.centroid, loss, 0.5);
            EXPECT_GT(b.rms, 1.5 * a.rms);
        } else {
            EXPECT_NEAR(b.centroid, a.centroid, 0.2);
            EXPECT_NEAR(b.rms / a.rms, 1.04, 0.02);
        }
    }
}

/* Frames come from the camera's pool: while the plugins hold every buffer the pool's
 * memory allows, the camera waits, and it goes on once they give one back. */
TEST(SimTCAVPool, WaitsForAFreeBufferAndGoesOn)
{
    // Plays a plugin that does not give its frames back, and notes the status messages beside
    // them. It is declared before the subscriptions that point to it, so it outlives them.
    struct Holder {
        std::mutex mutex;
        std::condition_variable cond;
        std::vector<NDArray *> held;
        std::vector<std::string> messages;
        static void onFrame(void *pvt, asynUser *, void *pointer)
        {
            Holder *h = static_cast<Holder *>(pvt);
            NDArray *a = static_cast<NDArray *>(pointer);
            // Takes a reference of its own, which keeps the buffer out of the pool after the
            // callback until release() is called.
            a->reserve(); // as a plugin that queues the frame
            std::lock_guard<std::mutex> guard(h->mutex);
            h->held.push_back(a);
            h->cond.notify_all();
        }
        static void onMessage(void *pvt, asynUser *, char *data, size_t n, int)
        {
            Holder *h = static_cast<Holder *>(pvt);
            std::lock_guard<std::mutex> guard(h->mutex);
            // Stops at the first null character within n, so the text compares equal whether or
            // not n counts a terminator.
            h->messages.emplace_back(data, strnlen(data, n));
            h->cond.notify_all();
        }
        // The predicate runs with the mutex held: it may read both lists directly and must not
        // lock the mutex itself.
        bool waitFor(const std::function<bool()> &p)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return cond.wait_for(lock, std::chrono::duration<double>(waitLimit), p);
        }
    } holder;

    // Room for two frames of 32 x 32 16-bit pixels.
    const std::string port = asyntest::uniquePortName("SIMPOOL");
    simTCAV *camera = nullptr;
    {
        asyntest::PortConstruction window;
        // The memory limit is 2 frames * 32 * 32 pixels * 2 bytes = 4096 bytes.
        camera = new simTCAV(port.c_str(), 32, 32, 0, 2 * 32 * 32 * 2);
    }
    camera->start();
    {
        FrameSubscription frames(port, NDArrayDataString, &Holder::onFrame, &holder);
        TextSubscription status(port, "STATUS_MESSAGE", &Holder::onMessage, &holder);
        asynInt32Client(port.c_str(), 0, "IMAGE_MODE").write(ADImageMultiple);
        // Two frames more than the pool has room for: the camera must stop after the second and
        // can finish only with returned buffers.
        asynInt32Client(port.c_str(), 0, "NIMAGES").write(4);
        asynFloat64Client(port.c_str(), 0, "ACQ_PERIOD").write(0.0);
        asynInt32Client(port.c_str(), 0, "ACQUIRE").write(1);

        const std::string waiting = "No free buffer in the pool, waiting";
        // Searches all messages received so far, so the text is found even if another has followed
        // it.
        ASSERT_TRUE(holder.waitFor([&] {
            return std::find(holder.messages.begin(), holder.messages.end(), waiting) != holder.messages.end();
        })) << "messages: " << ::testing::PrintToString(holder.messages);
        {
            // Held until the list is cleared. The first release may let the camera deliver at
            // once; onFrame then waits for the mutex, and its frame is not wiped from the list
            // unreleased.
            std::lock_guard<std::mutex> guard(holder.mutex);
            EXPECT_EQ(holder.held.size(), 2u) << "room for two frames, two frames";
            for (NDArray *a : holder.held)
                a->release();
            holder.held.clear();
        }
        // The list was emptied, so two entries are now the third and fourth frame.
        ASSERT_TRUE(holder.waitFor([&] { return holder.held.size() >= 2; }));
        // Read under the port lock: the frame that was just delivered is fully published.
        epicsInt32 counter = 0;
        EXPECT_EQ(asynInt32Client(port.c_str(), 0, "ARRAY_COUNTER").read(&counter), asynSuccess);
        EXPECT_EQ(counter, 4);
    } // the clients cancel their callbacks here
    // No callback adds to the list any more; the last two frames still carry the reference taken
    // in onFrame and are given back here.
    std::lock_guard<std::mutex> guard(holder.mutex);
    for (NDArray *a : holder.held)
        a->release();
    EXPECT_EQ(camera->getFramesPublished(), 4u);
}

/* The frame schedule of a continuous acquisition: each frame is due one period after the
 * one before was due, whatever the frame took; more than one period behind, the schedule
 * starts again from now (no burst through the missed frames). Times in microseconds. */
TEST(SimTCAVSchedule, NextFrameIsDueOnePeriodAfterTheLastUnlessMoreThanAPeriodBehind)
{
    struct Case {
        double period; /* seconds */
        long due, now; /* the last frame's due time, and now */
        long next;     /* when the next frame is due */
        const char *what;
    };
    const Case cases[] = {
        {0.010, 100000, 103000, 110000, "a frame of 3 ms waits 7 ms: its time does not add up"},
        {0.010, 100000, 110000, 110000, "done exactly when the next is due"},
        {0.010, 100000, 115000, 110000, "5 ms late: the next at once, the schedule kept"},
        {0.010, 100000, 120000, 110000, "exactly one period behind: still kept"},
        {0.010, 100000, 120001, 120001, "more than one period behind: again from now"},
        {0.010, 100000, 400000, 400000, "held up for 30 periods: no burst of 29 frames"},
        {0.001, 100000, 100200, 101000, "1000 frames/s"},
        {0.0, 100000, 103000, 103000, "period 0: at once"},
    };
    using Clock = simTCAV::Clock;
    const auto at = [](long us) { return Clock::time_point(std::chrono::microseconds(us)); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(simTCAV::nextFrameDue(at(c.due), c.period, at(c.now)), at(c.next));
    }
}

TEST(SimTCAVConfigTest, RefusesBadArguments)
{
    struct Case {
        const char *port;
        int x, y, buffers, memory;
        const char *message;
    };
    // One port is created successfully first, so that the last case can ask for a name already in
    // use.
    const std::string taken = asyntest::uniquePortName("SIMCAM_TAKEN");
    ASSERT_EQ(simTCAVConfig(taken.c_str(), 16, 16, 0, 0), 0);
    const std::string takenMessage = "simTCAVConfig: ERROR: port " + taken + " exists already";
    const Case cases[] = {
        {"", 16, 16, 0, 0, "simTCAVConfig: ERROR: a port name is needed"},
        {"SIMBAD", 0, 16, 0, 0, "simTCAVConfig: ERROR: sensor size 0 x 16 refused, each side must be 1 ... 4096"},
        {"SIMBAD", 16, 4097, 0, 0, "simTCAVConfig: ERROR: sensor size 16 x 4097 refused"},
        {"SIMBAD", 16, 16, -1, 0, "simTCAVConfig: ERROR: maxBuffers and maxMemory must not be negative"},
        {"SIMBAD", 16, 16, 0, -1, "simTCAVConfig: ERROR: maxBuffers and maxMemory must not be negative"},
        {taken.c_str(), 16, 16, 0, 0, takenMessage.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture for each case, so a message printed for an earlier one cannot satisfy the
        // check; two of the cases expect the same text.
        ErrlogCapture errors;
        EXPECT_EQ(simTCAVConfig(c.port, c.x, c.y, c.buffers, c.memory), -1);
        EXPECT_TRUE(containsLine(errors.messages(), c.message));
    }
    // The refusals come before anything is registered: the name used in the bad calls has no port
    // afterwards.
    EXPECT_EQ(findAsynPortDriver("SIMBAD"), nullptr);
}

} // namespace
