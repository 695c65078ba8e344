#ifndef SORAN_FRAME_RESULTS_H
#define SORAN_FRAME_RESULTS_H

/*
 * The results of each frame, whole, for a listener in the IOC: what the plugin's
 * per-frame outputs were for that frame, with the alarms their records take, in one
 * call per finished frame. The pvAccess part (libSORANPva) listens this way; the plugin
 * library itself needs nothing of pvAccess.
 *
 * Thread contract: NDPluginSORAN::resultsLayout() from any thread; frameResults() is
 * called by the plugin's frame thread, outside the port lock, once per finished frame
 * (frames whose processing threw none), in the order of FRAME_COUNTER. The listener must
 * not wait there for anything a client does, and must not call into the plugin.
 */

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <epicsTime.h>
#include <epicsTypes.h>

namespace soran {

/* One result of one frame: a per-frame output, or the beam data matched to the frame. */
struct FrameResult {
    enum Kind { Real, Integer, RealArray, IntegerArray };
    /* Its asyn parameter's name, as the plugin page lists it. */
    const char *name = nullptr;
    Kind kind = Real;
    /* The frame's value: number (Real), integer (Integer), doubles or ints with count
     * (arrays). Valid during frameResults() only. */
    double number = 0.0;
    epicsInt32 integer = 0;
    const double *doubles = nullptr;
    const epicsInt32 *ints = nullptr;
    size_t count = 0;
    /* false: the frame did not produce it (its value is the last one produced, or none;
     * the alarm says why). */
    bool produced = false;
    /* The alarm its record takes with this frame: menuAlarmStat, menuAlarmSevr. */
    int alarmStatus = 0;
    int alarmSeverity = 0;
};

/* What identifies the frame. */
struct FrameResultsHeader {
    epicsInt32 pulseId = 0;
    epicsInt32 uniqueId = 0;
    epicsTimeStamp timeStamp = {0, 0};
    /* FRAME_COUNTER as this frame sets it. */
    epicsInt32 frameCounter = 0;
    /* SETTINGS_GENERATION of the settings the frame was analysed with. */
    epicsInt32 settingsGeneration = 0;
    /* Whether the frame ran the analysis (false: a one-shot command took it, or
     * ENABLE_AUTO_ROI is off and nothing was analysed). */
    bool analysed = false;
    /* ENABLE_WAVEFORMS of the frame (off: no array is produced). */
    bool waveforms = false;
};

class FrameResultsListener {
public:
    virtual ~FrameResultsListener() {}
    /* results in the order of NDPluginSORAN::resultsLayout(). */
    virtual void frameResults(const FrameResultsHeader &header, const std::vector<FrameResult> &results) = 0;
};

/* The SORAN plugin of asyn port portName: the layout of its results
 * (NDPluginSORAN::resultsLayout) into *layout, or listener added to it, from its next
 * frame on. false, with the reason in *why, where no SORAN plugin has that port. The IOC
 * shell's thread (adding a listener waits for the frame under analysis). */
bool frameResultsLayout(const char *portName, std::vector<FrameResult> &layout, std::string *why);
bool listenToFrameResults(const char *portName, std::shared_ptr<FrameResultsListener> listener, std::string *why);

} // namespace soran

#endif
