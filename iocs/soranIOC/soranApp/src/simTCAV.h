#ifndef SORAN_SIMTCAV_SIMTCAV_H
#define SORAN_SIMTCAV_SIMTCAV_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include <ADDriver.h>
#include <epicsEvent.h>
#include <epicsThread.h>

#include "TcavModel.h"

/* drvInfo strings of the camera's own parameters, in creation order (after the
 * detector's). Positions are sensor pixels. */
#define SimBeamOnString "SIM_BEAM_ON"         /* asynInt32, r/w: 0 shows the screen without beam */
#define SimLasingOnString "SIM_LASING_ON"     /* asynInt32, r/w: non-zero lets the lasing slices lose energy */
#define SimBeamXString "SIM_BEAM_X"           /* asynFloat64, r/w: column of the bunch centre (time) */
#define SimBeamYString "SIM_BEAM_Y"           /* asynFloat64, r/w: row of the bunch centre (energy) */
#define SimIntensityString "SIM_INTENSITY"    /* asynFloat64, r/w: peak counts of the band */
#define SimOffsetString "SIM_OFFSET"          /* asynFloat64, r/w: camera offset, counts */
#define SimNoiseString "SIM_NOISE"            /* asynFloat64, r/w: rms read noise, counts */
#define SimLasingLossString "SIM_LASING_LOSS" /* asynFloat64, r/w: rows the lasing slices move towards row 0 */
#define SimSeedString "SIM_SEED"              /* asynInt32, r/w: writing restarts the noise sequence */
#define SimPulseIdString "SIM_PULSE_ID"       /* asynInt32, r/w: pulse id of the next frame (0 ... 131071) */
#define SimPredrawnString "SIM_PREDRAWN"      /* asynInt32, r/w: frames drawn once and then cycled, 0 draws every frame */

/*
 * A simulated streak camera (see TcavModel): an areaDetector driver whose
 * acquisition thread makes 16-bit frames from its pool and hands them to its
 * plugins (NDARRAY_DATA). IMAGE_MODE single, multiple (NIMAGES frames) or
 * continuous; ACQ_PERIOD is the time between frames on a fixed schedule, as a
 * hardware-timed camera keeps it: each frame is due one period after the one before
 * was due, whatever drawing and publishing took. A camera held up by more than one
 * period (no room in the pool, a frame slower to draw than the period) does not burst
 * to catch up: its schedule starts again from then, so the frames it missed show as a
 * lower rate. 0 is as fast as frames can be drawn (plugins that cannot keep up drop
 * them). When the pool (its limit is maxMemory) has no room for a frame, the frame
 * waits 1 ms and is tried again (keeping its due time). Every frame's time stamp is
 * the current time with the pulse id in the low 17 bits of its nanoseconds; the pulse
 * id goes up by one per frame and wraps from 131071 to 0.
 *
 * SIM_PREDRAWN N (1 ... 64) draws N frames once and then hands out copies of them in
 * turn, for frame rates that drawing cannot reach; 0 draws every frame. Writing
 * SIM_SEED or SIM_PREDRAWN restarts the noise sequence from the seed, so the cycle
 * is the first N frames that the seed gives without it. A changed setting of the
 * picture draws the cycle again (the noise sequence goes on).
 *
 * Threads and locks: writes arrive on the writer's thread with the port lock held
 * (as for any asyn port); the acquisition thread takes the lock to read the
 * settings and to publish a frame, and draws the frame without it.
 */
class simTCAV : public ADDriver, public epicsThreadRunable {
public:
    simTCAV(const char *portName, int maxSizeX, int maxSizeY, int maxBuffers, size_t maxMemory);
    /* Stops the acquisition and its thread. */
    virtual ~simTCAV();
    simTCAV(const simTCAV &) = delete;
    simTCAV &operator=(const simTCAV &) = delete;

    /* Starts the acquisition thread (once); simTCAVConfig calls it. */
    void start();

    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value);
    virtual asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value);
    virtual void report(FILE *fp, int details);
    /* The acquisition thread. */
    virtual void run();

    /* Frames published since construction. */
    unsigned long getFramesPublished() const { return _published.load(); }

    using Clock = std::chrono::steady_clock;
    /* When the frame after one that was due at `due` is due, at `now`, with ACQ_PERIOD
     * period seconds: one period later, whatever the frame took. When that time is
     * more than one period past already (the camera was held up), the schedule starts
     * again from now instead of bursting through the frames it missed; with a period
     * of 0 the next frame is due at once. */
    static Clock::time_point nextFrameDue(Clock::time_point due, double period, Clock::time_point now);

protected:
    int SimBeamOn;
    int SimLasingOn;
    int SimBeamX;
    int SimBeamY;
    int SimIntensity;
    int SimOffset;
    int SimNoise;
    int SimLasingLoss;
    int SimSeed;
    int SimPulseId;
    int SimPredrawn;

private:
    /* Port lock held. */
    void startAcquisition();
    void stopAcquisition(const char *message);
    TcavSettings readSettings();
    /* Draws and publishes one frame; false when the pool had no buffer. Port lock
     * not held on entry or exit. */
    bool acquireFrame();
    /* The next frame's pixels into out: drawn, or the next of the predrawn cycle
     * (drawn first when it is missing or stale). Acquisition thread, no lock. */
    void drawFrame(const TcavSettings &settings, int predrawn, bool reseed, epicsUInt32 seed,
                   epicsUInt16 *out);

    const int _maxSizeX;
    const int _maxSizeY;
    TcavModel _model;               /* acquisition thread only */
    std::vector<epicsUInt16> _cycle; /* predrawn frames, one after another; acquisition thread only */
    TcavSettings _cycleSettings;     /* what _cycle was drawn with */
    int _cycleFrames;                /* frames in _cycle, 0 while there is none */
    int _cycleNext;                  /* the frame of _cycle handed out next */
    std::atomic<bool> _acquiring;
    std::atomic<bool> _exiting;
    std::atomic<bool> _reseed;
    std::atomic<unsigned long> _published;
    epicsEvent _startEvent;
    epicsEvent _stopEvent;
    epicsThread _thread;
    bool _started;
};

#endif
