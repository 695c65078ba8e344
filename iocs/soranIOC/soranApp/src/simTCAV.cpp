/*
 * Runs a simulated areaDetector camera as an asyn port whose frames show a streaked bunch with a
 * pulse id in each time stamp. The shell command creates the port and then starts its acquisition
 * thread. Client writes only change parameters, flags and events under the port lock; the thread
 * picks them up for its next frame. For each frame it copies the settings under the lock, draws
 * into a pool buffer without it, and takes it again to stamp and publish. Two events link the
 * sides: one wakes the idle thread, the other cuts short its wait between frames.
 */
#include "simTCAV.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <epicsExport.h>
#include <epicsGuard.h>
#include <epicsTime.h>
#include <errlog.h>
#include <iocsh.h>

namespace {

// The id runs from 0 to 131071 and then starts again at 0, which at 120 Hz takes about 18 minutes.
const epicsUInt32 pulseIdMask = 0x1FFFF; /* low 17 bits of the time stamp's nanoseconds */
// Keeps byte counts held in an int in range: 4096 x 4096 pixels of 2 bytes are 33554432. Only
// simTCAVConfig checks it; the constructor relies on that.
const int maxSensorSize = 4096;
// The cycle is memory beside the frame pool and not counted in its limit: 64 frames of 4096 x 4096
// pixels take 2 GiB.
const int maxPredrawn = 64; /* frames of the predrawn cycle at most */
/* Seconds to wait when the pool has no buffer: short against the time a plugin takes
 * for a frame, so that the camera goes on as soon as one is free. */
const double poolRetryDelay = 0.001;

/* True when fewer frames of that many bytes are in use than the pool's memory limit
 * holds: then a free frame buffer is there, or room for a new one (the limit's rest
 * beyond whole frames holds the plugins' small arrays from the same pool). Asking
 * first keeps the pool from logging an error for every frame the camera waits for. */
bool poolHasRoom(NDArrayPool &pool, size_t bytes)
{
    // A limit of 0 means unlimited, and testing bytes here also keeps the division below from
    // dividing by zero.
    const size_t limit = pool.getMaxMemory();
    if (limit == 0 || bytes == 0)
        return true;
    // With a limit of 5000000 and frames of 2000000 bytes the division gives 2: one frame in use
    // leaves room, two do not, and the last 1000000 bytes stay for small arrays.
    const int inUse = pool.getNumBuffers() - pool.getNumFree();
    return inUse >= 0 && static_cast<size_t>(inUse) < limit / bytes;
}

/* Puts a short text into the request's error message, where the client gave room. */
void setErrorMessage(asynUser *pasynUser, const std::string &text)
{
    // The size is tested before the cast because a negative int would become a huge size_t. Longer
    // texts are cut, still with their terminating zero.
    if (pasynUser->errorMessage && pasynUser->errorMessageSize > 0)
        std::snprintf(pasynUser->errorMessage, static_cast<size_t>(pasynUser->errorMessageSize), "%s",
                      text.c_str());
}

/* Gives a pool frame back when it goes out of scope. */
class FrameHolder {
public:
    // Takes over the one reference that the pool's alloc returns. Null is accepted, so a refused
    // allocation can be held the same way.
    explicit FrameHolder(NDArray *frame) : _frame(frame) {}
    ~FrameHolder()
    {
        if (_frame)
            _frame->release();
    }
    // A copy would release the same reference twice.
    FrameHolder(const FrameHolder &) = delete;
    FrameHolder &operator=(const FrameHolder &) = delete;
    // Only lends the pointer; the frame must not be used after the holder is gone unless the user
    // reserved it.
    NDArray *get() const { return _frame; }

private:
    NDArray *_frame;
};

} // namespace

// Sets up the parameters but leaves the thread unstarted, so run() cannot see a half-built object;
// start() must follow. Because _reseed begins as true, the first frame takes its noise from
// SimSeed and not from the model's own initial seed.
simTCAV::simTCAV(const char *portName, int maxSizeX, int maxSizeY, int maxBuffers, size_t maxMemory)
    // One address; the parameter count is not used by the framework any more; no
    // interfaces beyond the detector's; not blocking, not multi-device; auto-connect;
    // default thread priority and stack size.
    : ADDriver(portName, 1, 0, maxBuffers, maxMemory, 0, 0, 0, 1, 0, 0), _maxSizeX(maxSizeX),
      _maxSizeY(maxSizeY), _cycleFrames(0), _cycleNext(0), _acquiring(false), _exiting(false),
      _reseed(true), _published(0),
      _thread(*this, "simTCAV", epicsThreadGetStackSize(epicsThreadStackMedium),
              epicsThreadPriorityMedium),
      _started(false)
{
    // SimBeamOn must stay the first parameter created here: writeInt32 treats indices below it as
    // belonging to the base classes.
    createParam(SimBeamOnString, asynParamInt32, &SimBeamOn);
    createParam(SimLasingOnString, asynParamInt32, &SimLasingOn);
    createParam(SimBeamXString, asynParamFloat64, &SimBeamX);
    createParam(SimBeamYString, asynParamFloat64, &SimBeamY);
    createParam(SimIntensityString, asynParamFloat64, &SimIntensity);
    createParam(SimOffsetString, asynParamFloat64, &SimOffset);
    createParam(SimNoiseString, asynParamFloat64, &SimNoise);
    createParam(SimLasingLossString, asynParamFloat64, &SimLasingLoss);
    createParam(SimSeedString, asynParamInt32, &SimSeed);
    createParam(SimPulseIdString, asynParamInt32, &SimPulseId);
    createParam(SimPredrawnString, asynParamInt32, &SimPredrawn);

    setStringParam(ADManufacturer, "Simulated");
    setStringParam(ADModel, "simTCAV streaked-bunch camera");
    setStringParam(ADSerialNumber, "0");
    setStringParam(ADSDKVersion, "none");
    setStringParam(ADFirmwareVersion, "none");
    setIntegerParam(ADMaxSizeX, maxSizeX);
    setIntegerParam(ADMaxSizeY, maxSizeY);
    setIntegerParam(ADMinX, 0);
    setIntegerParam(ADMinY, 0);
    setIntegerParam(ADSizeX, maxSizeX);
    setIntegerParam(ADSizeY, maxSizeY);
    setIntegerParam(ADBinX, 1);
    setIntegerParam(ADBinY, 1);
    setIntegerParam(ADReverseX, 0);
    setIntegerParam(ADReverseY, 0);
    setIntegerParam(ADFrameType, ADFrameNormal);
    setIntegerParam(ADImageMode, ADImageContinuous);
    setIntegerParam(ADTriggerMode, ADTriggerInternal);
    setIntegerParam(ADNumExposures, 1);
    setIntegerParam(ADNumImages, 1);
    setDoubleParam(ADGain, 1.0);
    setDoubleParam(ADAcquireTime, 0.001);
    setDoubleParam(ADAcquirePeriod, 0.1);
    setIntegerParam(ADWaitForPlugins, 0);
    setDoubleParam(ADTemperature, 20.0);
    setDoubleParam(ADTemperatureActual, 20.0);
    setIntegerParam(ADReadStatus, 0);
    setIntegerParam(NDDataType, NDUInt16);
    setIntegerParam(NDColorMode, NDColorModeMono);
    setIntegerParam(NDNDimensions, 2);
    setIntegerParam(NDArraySizeX, maxSizeX);
    setIntegerParam(NDArraySizeY, maxSizeY);
    setIntegerParam(NDArraySizeZ, 0);
    setIntegerParam(NDArraySize, maxSizeX * maxSizeY * 2);
    // Frames reach the plugins from the start (the database's ArrayCallbacks may
    // turn them off).
    setIntegerParam(NDArrayCallbacks, 1);

    // The beam starts in the middle of the sensor. The default lasing loss is 3 % of the height,
    // so 30 rows on a sensor of 1000, against a core spread of 18 rows in the model.
    setIntegerParam(SimBeamOn, 1);
    setIntegerParam(SimLasingOn, 0);
    setDoubleParam(SimBeamX, maxSizeX / 2.0);
    setDoubleParam(SimBeamY, maxSizeY / 2.0);
    setDoubleParam(SimIntensity, 2000.0);
    setDoubleParam(SimOffset, 100.0);
    setDoubleParam(SimNoise, 8.0);
    setDoubleParam(SimLasingLoss, 0.03 * maxSizeY);
    setIntegerParam(SimSeed, 1);
    setIntegerParam(SimPulseId, 0);
    setIntegerParam(SimPredrawn, 0);
    callParamCallbacks();
}

// Must run without the port lock held, since a frame in progress needs that lock before the thread
// can end.
simTCAV::~simTCAV()
{
    // The flags are set before the signals, so that the thread, whichever event it waits on, finds
    // them when it wakes. An event signalled before the wait stays set, so the wake-up is not
    // lost.
    _exiting = true;
    _acquiring = false;
    _stopEvent.signal();
    _startEvent.signal();
    // The thread uses the members of this object, so they may go only after it has ended.
    _thread.exitWait();
}

// Call it once the constructor has returned. The flag is tested and set under the lock, so a
// second call does nothing.
void simTCAV::start()
{
    epicsGuard<asynPortDriver> guard(*this);
    if (_started)
        return;
    _started = true;
    _thread.start();
}

// The caller holds the port lock, which makes this one consistent snapshot: a frame cannot mix
// values from before and after a write. The model and the predrawn cycle compare it with their
// last one to decide whether to draw anew.
TcavSettings simTCAV::readSettings()
{
    TcavSettings s;
    epicsInt32 i = 0;
    double d = 0.0;
    s.sensorWidth = _maxSizeX;
    s.sensorHeight = _maxSizeY;
    getIntegerParam(ADMinX, &s.minX);
    getIntegerParam(ADMinY, &s.minY);
    getIntegerParam(ADSizeX, &s.sizeX);
    getIntegerParam(ADSizeY, &s.sizeY);
    getIntegerParam(SimBeamOn, &i);
    s.beamOn = i != 0;
    i = 0;
    getIntegerParam(SimLasingOn, &i);
    s.lasingOn = i != 0;
    getDoubleParam(SimBeamX, &s.beamX);
    getDoubleParam(SimBeamY, &s.beamY);
    getDoubleParam(SimIntensity, &s.intensity);
    getDoubleParam(SimOffset, &s.offset);
    getDoubleParam(SimNoise, &d);
    s.noise = d;
    getDoubleParam(SimLasingLoss, &s.lasingLoss);
    return s;
}

// Called with the port lock held. A start while running changes nothing, so the image counter goes
// on; NDArrayCounter is not reset by a start either.
void simTCAV::startAcquisition()
{
    if (_acquiring)
        return;
    // A leftover signal would end the wait after the first frame at once and bring the second one
    // too early.
    _stopEvent.tryWait(); // forget a stop that came before this start
    setIntegerParam(ADNumImagesCounter, 0);
    setIntegerParam(ADNumExposuresCounter, 0);
    setIntegerParam(ADStatus, ADStatusAcquire);
    setStringParam(ADStatusMessage, "Acquiring");
    // Set before the signal, because run() tests it on waking and would otherwise go back to
    // sleep.
    _acquiring = true;
    _startEvent.signal();
}

// Called with the port lock held, by a client's write or by the acquisition thread itself; the
// caller does the parameter callbacks afterwards.
void simTCAV::stopAcquisition(const char *message)
{
    _acquiring = false;
    // The framework clears ACQUIRE_BUSY with it (once the plugins are done, while
    // WAIT_FOR_PLUGINS is set).
    setIntegerParam(ADAcquire, 0);
    setIntegerParam(ADStatus, ADStatusIdle);
    setStringParam(ADStatusMessage, message);
    // Ends a wait for the next frame early, so a stop does not take a whole period. If the thread
    // is not waiting, the signal stays set until the next start clears it.
    _stopEvent.signal();
}

// Runs with the port lock held by asyn. Refused values return before they are stored, so the
// parameter keeps its old value. Most model switches need no action here, as the next frame reads
// them.
asynStatus simTCAV::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    if (function == ADSizeX || function == ADSizeY || function == ADMinX || function == ADMinY) {
        // Keep the readout region inside the sensor, at least one pixel.
        const bool isX = function == ADSizeX || function == ADMinX;
        // Start and size of one axis are corrected together, since a change of either can push the
        // region over the sensor's edge.
        const int sensor = isX ? _maxSizeX : _maxSizeY;
        const int minIndex = isX ? ADMinX : ADMinY;
        const int sizeIndex = isX ? ADSizeX : ADSizeY;
        int minValue = 0;
        int sizeValue = 0;
        getIntegerParam(minIndex, &minValue);
        getIntegerParam(sizeIndex, &sizeValue);
        if (function == minIndex)
            minValue = value < 0 ? 0 : (value > sensor - 1 ? sensor - 1 : value);
        else
            sizeValue = value < 1 ? 1 : value;
        // The size gives way, not the start: on a sensor of 1000, start 900 with size 300 becomes
        // size 100. Moving the start back to 0 later leaves the size at 100.
        if (minValue + sizeValue > sensor)
            sizeValue = sensor - minValue;
        setIntegerParam(minIndex, minValue);
        setIntegerParam(sizeIndex, sizeValue);
        callParamCallbacks();
        return asynSuccess;
    }
    if ((function == ADBinX || function == ADBinY) && value != 1) {
        setErrorMessage(pasynUser, "binning " + std::to_string(value) + " refused, only 1 is offered");
        return asynError;
    }
    if (function == SimPredrawn && (value < 0 || value > maxPredrawn)) {
        setErrorMessage(pasynUser, "SIM_PREDRAWN " + std::to_string(value) + " refused, 0 ... " +
                                       std::to_string(maxPredrawn) + " frames are offered");
        return asynError;
    }
    // Wraps the value into 17 bits: 131072 becomes 0 and -1 becomes 131071. The stored number is
    // the id of the next frame to be published.
    if (function == SimPulseId)
        value = static_cast<epicsInt32>(static_cast<epicsUInt32>(value) & pulseIdMask);
    const asynStatus status = setIntegerParam(function, value);
    if (status != asynSuccess)
        return status;
    // A stop while idle only stores the 0, so a status message such as "Done" or "Frame failed"
    // stays readable.
    if (function == ADAcquire) {
        if (value)
            startAcquisition();
        else if (_acquiring)
            stopAcquisition("Stopped");
    } else if (function == SimSeed || function == SimPredrawn) {
        // The noise starts again from the seed (a new cycle is drawn from it).
        _reseed = true;
    } else if (function < SimBeamOn) {
        // Parameters of the base classes go on to them for their own handling; ADAcquire does not
        // get here, having been dealt with above.
        return ADDriver::writeInt32(pasynUser, value);
    }
    callParamCallbacks();
    return asynSuccess;
}

// Negative noise, intensity and period are stored as 0, so -0.5 reads back as 0. Beam position,
// offset and lasing loss may be negative.
asynStatus simTCAV::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    const int function = pasynUser->reason;
    if ((function == SimNoise || function == SimIntensity || function == ADAcquirePeriod) && value < 0.0)
        value = 0.0;
    return ADDriver::writeFloat64(pasynUser, value);
}

void simTCAV::report(FILE *fp, int details)
{
    // The frame count runs from the port's creation and is not reset by a start, unlike the image
    // counter.
    std::fprintf(fp, "simTCAV %s: sensor %d x %d, %s, %lu frames published\n", portName, _maxSizeX,
                 _maxSizeY, _acquiring ? "acquiring" : "idle", _published.load());
    if (details > 0)
        ADDriver::report(fp, details);
}

// Fills out with sizeX x sizeY pixels, either freshly rendered or copied from a cycle drawn
// beforehand, which spares the noise computation per frame. Only the acquisition thread may call
// it.
void simTCAV::drawFrame(const TcavSettings &settings, int predrawn, bool reseed, epicsUInt32 seed,
                        epicsUInt16 *out)
{
    _model.configure(settings);
    if (reseed)
        _model.seed(seed);
    if (predrawn <= 0) {
        // A count of 0 matches no valid cycle length, so the cycle is drawn anew when predrawing
        // is switched on again.
        _cycleFrames = 0;
        _cycle.clear();
        _model.render(out);
        return;
    }
    const size_t pixels = static_cast<size_t>(settings.sizeX) * static_cast<size_t>(settings.sizeY);
    // Any changed setting makes the stored frames stale. Without a reseed the new cycle continues
    // the noise sequence where it stands; with one it repeats the frames belonging to that seed.
    if (reseed || _cycleFrames != predrawn || _cycleSettings != settings) {
        _cycle.resize(pixels * static_cast<size_t>(predrawn));
        for (int i = 0; i < predrawn; ++i)
            _model.render(&_cycle[pixels * static_cast<size_t>(i)]);
        _cycleFrames = predrawn;
        _cycleSettings = settings;
        _cycleNext = 0;
    }
    std::memcpy(out, &_cycle[pixels * static_cast<size_t>(_cycleNext)], pixels * sizeof(epicsUInt16));
    // With 3 predrawn frames the output runs 0, 1, 2, 0, 1, 2 and so on.
    _cycleNext = (_cycleNext + 1) % _cycleFrames;
}

// Draws and publishes one frame. False means nothing was published, the counters and pulse id are
// unchanged, and the caller should try again.
bool simTCAV::acquireFrame()
{
    TcavSettings settings;
    epicsInt32 seed = 0;
    epicsInt32 predrawn = 0;
    bool reseed = false;
    {
        epicsGuard<asynPortDriver> guard(*this);
        settings = readSettings();
        getIntegerParam(SimPredrawn, &predrawn);
        // Exchange clears the flag in the same step, so a seed written while this frame is drawn
        // sets it again and counts for the next one. Seed and flag are read under the lock that
        // the write holds.
        if (_reseed.exchange(false)) {
            reseed = true;
            getIntegerParam(SimSeed, &seed);
        }
    }
    if (settings.sizeX < 1 || settings.sizeY < 1)
        return false;

    // Columns come first because areaDetector's first dimension varies fastest, which matches the
    // row-after-row order of the model.
    size_t dims[2] = {static_cast<size_t>(settings.sizeX), static_cast<size_t>(settings.sizeY)};
    const bool room = poolHasRoom(*pNDArrayPool, dims[0] * dims[1] * sizeof(epicsUInt16));
    FrameHolder frame(room ? pNDArrayPool->alloc(2, dims, NDUInt16, 0, nullptr) : nullptr);
    if (!frame.get()) {
        if (reseed)
            _reseed = true; // the seed applies to the frame that gets a buffer
        return false;
    }
    NDArray *pArray = frame.get();
    // Drawing needs no lock: the model and the cycle belong to this thread.
    drawFrame(settings, predrawn, reseed, static_cast<epicsUInt32>(seed), static_cast<epicsUInt16 *>(pArray->pData));
    // Tells plugins where the region lies on the sensor: pixel (0, 0) of the frame is sensor pixel
    // (MinX, MinY).
    pArray->dims[0].offset = static_cast<size_t>(settings.minX);
    pArray->dims[1].offset = static_cast<size_t>(settings.minY);

    // Declared after the frame holder and so destroyed before it: the lock is released first, then
    // the frame. From here on counters, stamp and callbacks form one step for clients.
    epicsGuard<asynPortDriver> guard(*this);
    epicsInt32 counter = 0;
    epicsInt32 pulseId = 0;
    epicsInt32 imagesCounter = 0;
    getIntegerParam(NDArrayCounter, &counter);
    getIntegerParam(SimPulseId, &pulseId);
    getIntegerParam(ADNumImagesCounter, &imagesCounter);
    // The framework's counters (ARRAY_COUNTER, the unique id, NumImagesCounter) are
    // 32-bit records: they start again from 1 after 2^31 - 1 frames (about 207 days
    // at 120 Hz) instead of overflowing, as a camera whose counter is reset would.
    counter = counter >= INT32_MAX || counter < 0 ? 1 : counter + 1;
    imagesCounter = imagesCounter >= INT32_MAX || imagesCounter < 0 ? 1 : imagesCounter + 1;

    epicsTimeStamp ts;
    epicsTimeGetCurrent(&ts);
    // The id replaces the low 17 bits of the nanoseconds, which shifts the time by at most about
    // 131 microseconds.
    ts.nsec = (ts.nsec & ~pulseIdMask) | (static_cast<epicsUInt32>(pulseId) & pulseIdMask);
    pArray->epicsTS = ts;
    // A double holds present-day seconds only in steps of over 100 ns, so the exact pulse id must
    // be read from epicsTS, not from here.
    pArray->timeStamp = ts.secPastEpoch + ts.nsec * 1e-9;
    pArray->uniqueId = counter;
    // The attributes of this driver's NDAttributesFile, if it names one.
    getAttributes(pArray->pAttributeList);

    NDArrayInfo_t info;
    pArray->getInfo(&info);
    setIntegerParam(NDArrayCounter, counter);
    setIntegerParam(ADNumImagesCounter, imagesCounter);
    setIntegerParam(NDNDimensions, 2);
    setIntegerParam(NDArraySizeX, static_cast<int>(info.xSize));
    setIntegerParam(NDArraySizeY, static_cast<int>(info.ySize));
    setIntegerParam(NDArraySize, static_cast<int>(info.totalBytes));
    setIntegerParam(NDUniqueId, counter);
    setDoubleParam(NDTimeStamp, pArray->timeStamp);
    setIntegerParam(NDEpicsTSSec, static_cast<int>(ts.secPastEpoch));
    setIntegerParam(NDEpicsTSNsec, static_cast<int>(ts.nsec));
    // Prepares the id for the next frame; 131071 is followed by 0.
    setIntegerParam(SimPulseId, static_cast<int>((static_cast<epicsUInt32>(pulseId) + 1) & pulseIdMask));
    // Set before the parameter callbacks, so that records taking their time from the port get the
    // frame's stamp, pulse id included.
    setTimeStamp(&ts);

    epicsInt32 arrayCallbacks = 0;
    getIntegerParam(NDArrayCallbacks, &arrayCallbacks);
    if (arrayCallbacks)
        doCallbacksGenericPointer(pArray, NDArrayData, 0);
    // Counts frames with ArrayCallbacks off as well.
    ++_published;

    epicsInt32 imageMode = ADImageContinuous;
    epicsInt32 numImages = 1;
    getIntegerParam(ADImageMode, &imageMode);
    getIntegerParam(ADNumImages, &numImages);
    // The test comes after the frame has been handed to the plugins, so ADAcquire drops only
    // behind the last frame. Comparing with >= also ends a run whose NumImages was lowered below
    // the count already reached.
    if ((imageMode == ADImageSingle) || (imageMode == ADImageMultiple && imagesCounter >= numImages))
        stopAcquisition("Done");
    callParamCallbacks();
    return true;
}

// Due times advance by whole periods from the last due time, so drawing time does not add up. With
// a period of 100 ms and a frame due at 0, now = 30 gives 100, a wait of 70. At now = 150 the
// result is still 100, and the next frame follows at once to catch up. At now = 250 the lag of 150
// exceeds one period, so the schedule restarts at 250 instead of sending a burst.
simTCAV::Clock::time_point simTCAV::nextFrameDue(Clock::time_point due, double period, Clock::time_point now)
{
    const Clock::duration step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
    const Clock::time_point next = due + step;
    return now - next > step ? now : next;
}

// Body of the acquisition thread: the outer loop sleeps until a start, the inner one makes frames
// until a stop, an error or the end of the port.
void simTCAV::run()
{
    while (!_exiting) {
        // The signal may be left from a start that came while the inner loop was still running;
        // then _acquiring decides, and if it is false the thread simply waits again.
        _startEvent.wait();
        // The first frame at once; each next one when nextFrameDue says. A frame that
        // found no buffer in the pool keeps its due time while it is tried again.
        Clock::time_point due = Clock::now();
        while (_acquiring && !_exiting) {
            bool published = false;
            // Drawing can run out of memory, for instance for a large predrawn cycle. The error
            // ends this acquisition but not the thread, so a later start works again.
            try {
                published = acquireFrame();
            } catch (const std::exception &e) {
                errlogPrintf("simTCAV %s: frame failed: %s\n", portName, e.what());
                epicsGuard<asynPortDriver> guard(*this);
                stopAcquisition("Frame failed");
                callParamCallbacks();
                break;
            }
            double delay = poolRetryDelay;
            if (published) {
                double period = 0.0;
                {
                    // Read after each published frame, so a new period takes effect only then; a
                    // wait already under way keeps its length.
                    epicsGuard<asynPortDriver> guard(*this);
                    getDoubleParam(ADAcquirePeriod, &period);
                }
                const Clock::time_point now = Clock::now();
                due = nextFrameDue(due, period, now);
                delay = std::chrono::duration<double>(due - now).count();
            } else {
                epicsGuard<asynPortDriver> guard(*this);
                setStringParam(ADStatusMessage, "No free buffer in the pool, waiting");
                callParamCallbacks();
            }
            // When the next frame is already late there is no wait at all; otherwise a stop wakes
            // the thread before the delay is over.
            if (delay > 0.0)
                _stopEvent.wait(delay);
        }
    }
}

/* ---- IOC shell ---- */

extern "C" int simTCAVConfig(const char *portName, int maxSizeX, int maxSizeY, int maxBuffers,
                             int maxMemory)
{
    // The shell passes a missing text as null and a missing number as 0: name and sizes are
    // therefore required, while the last two arguments may be left out.
    if (!portName || !*portName) {
        errlogPrintf("simTCAVConfig: ERROR: a port name is needed\n");
        return -1;
    }
    if (maxSizeX < 1 || maxSizeY < 1 || maxSizeX > maxSensorSize || maxSizeY > maxSensorSize) {
        errlogPrintf("simTCAVConfig: ERROR: sensor size %d x %d refused, each side must be 1 ... %d\n",
                     maxSizeX, maxSizeY, maxSensorSize);
        return -1;
    }
    // A negative limit would turn into a huge one in the cast to size_t below. As an int, the
    // limit can be at most 2147483647 bytes.
    if (maxBuffers < 0 || maxMemory < 0) {
        errlogPrintf("simTCAVConfig: ERROR: maxBuffers and maxMemory must not be negative\n");
        return -1;
    }
    // Port names must be unique in asyn, so the name is tested before anything is created.
    if (findAsynPortDriver(portName)) {
        errlogPrintf("simTCAVConfig: ERROR: port %s exists already\n", portName);
        return -1;
    }
    // An exception must not pass through this C function into the shell.
    try {
        // Lives until the process ends, like every port of an IOC.
        simTCAV *camera = new simTCAV(portName, maxSizeX, maxSizeY, maxBuffers,
                                      static_cast<size_t>(maxMemory));
        camera->start();
    } catch (const std::exception &e) {
        errlogPrintf("simTCAVConfig: ERROR: port %s not created: %s\n", portName, e.what());
        return -1;
    }
    return 0;
}

namespace {

// The order of these arguments must match the indices in simTCAVConfigCallFunc, and their number
// the 5 in the definition.
const iocshArg simTCAVConfigArg0 = {"portName", iocshArgString};
const iocshArg simTCAVConfigArg1 = {"maxSizeX", iocshArgInt};
const iocshArg simTCAVConfigArg2 = {"maxSizeY", iocshArgInt};
const iocshArg simTCAVConfigArg3 = {"maxBuffers", iocshArgInt};
const iocshArg simTCAVConfigArg4 = {"maxMemory", iocshArgInt};
const iocshArg *const simTCAVConfigArgs[] = {&simTCAVConfigArg0, &simTCAVConfigArg1,
                                             &simTCAVConfigArg2, &simTCAVConfigArg3,
                                             &simTCAVConfigArg4};
// Needs static storage, because the shell keeps the pointer it is given at registration.
const iocshFuncDef simTCAVConfigFuncDef = {
    "simTCAVConfig", 5, simTCAVConfigArgs,
    "Creates the simulated streak camera port portName with a sensor of maxSizeX x maxSizeY\n"
    "pixels (1 ... 4096 each); maxMemory limits its frame pool in bytes (0: no limit),\n"
    "maxBuffers is not used by the framework any more.\n"};

// The shell's callback returns nothing, so the result is dropped and a failure shows only as the
// logged message.
void simTCAVConfigCallFunc(const iocshArgBuf *args)
{
    simTCAVConfig(args[0].sval, args[1].ival, args[2].ival, args[3].ival, args[4].ival);
}

} // namespace

extern "C" void simTCAVRegister(void)
{
    iocshRegister(&simTCAVConfigFuncDef, simTCAVConfigCallFunc);
}

// Makes the function available to a registrar entry in the IOC's database definition, through
// which the command is registered at startup.
epicsExportRegistrar(simTCAVRegister);
