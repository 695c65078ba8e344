#ifndef SORAN_BENCH_IOCRIG_H
#define SORAN_BENCH_IOCRIG_H

/*
 * What the IOC benchmarks share: the example IOC that make builds, started through the
 * IOC test harness (tests/ioc) in the program's own network namespace, the program's
 * Channel Access client, and the SORAN plugin's background and reference as the demo
 * captures them.
 *
 * Threads: every member is called from the benchmark's thread, the one that made the
 * object (the CA context is that thread's).
 */

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CaClient.h"
#include "IocProcess.h"
#include "NetNamespace.h"

namespace iocbench {

/* Record prefixes as st.cmd loads them. */
const std::string cam = "SORAN:cam1:";
const std::string soran = "SORAN:SORAN1:";
const std::string stats = "SORAN:Stats1:";
const std::string tiff = "SORAN:TIFF1:";

/* $TMPDIR/name (or /tmp/name): where a benchmark keeps the IOC's console. */
inline std::string tmpPath(const std::string &name)
{
    const char *base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/" + name;
}

/* false, after printing why as "program: reason", when the benchmark cannot run here:
 * no private network namespace (it needs root), or no IOC built by make. */
inline bool canRun(const char *program)
{
    std::string reason;
    if (netns::privateNetwork(reason) && SoranIoc::programBuilt(reason))
        return true;
    std::printf("%s: %s\n", program, reason.c_str());
    return false;
}

/* The IOC (st.cmd with the NAME=VALUE entries of env), its console copied to log, and
 * the benchmark's CA client. A failed step keeps its reason in error(). */
class IocRig {
public:
    IocRig(const std::string &log, const std::vector<std::string> &env) : _ioc(log, env) {}
    IocRig(const IocRig &) = delete;
    IocRig &operator=(const IocRig &) = delete;

    bool ready() const { return _ioc.ready(); }
    SoranIoc &ioc() { return _ioc; }
    CaClient &ca() { return _ca; }
    const std::string &error() const { return _error; }
    void fail(const std::string &what) { _error = what; }

    /* Writes and waits until the record has processed. */
    bool put(const std::string &pv, double value)
    {
        if (_ca.put(pv, value))
            return true;
        _error = "caput " + pv + " failed";
        return false;
    }
    double get(const std::string &pv) { return _ca.read(pv).number(); }

    /* Takes n frames with the camera (IMAGE_MODE multiple); waits until the plugin of
     * that prefix, or the camera, has counted them (it must be the only one taking
     * frames, or none). */
    bool acquire(const std::string &prefix, int n)
    {
        const double before = get(prefix + "ArrayCounter_RBV");
        if (!put(cam + "NumImages", n) || !put(cam + "Acquire", 1))
            return false;
        if (!_ca.waitFor(prefix + "ArrayCounter_RBV", [&](const CaValue &v) { return v.number() >= before + n; },
                         120.0)) {
            _error = prefix + "ArrayCounter_RBV did not count " + std::to_string(n) + " frames";
            return false;
        }
        return true;
    }

    /* The SORAN plugin's captures as the demo makes them: a background with the beam
     * off, a reference with the beam on and lasing off, captured and then analysed, one
     * frame each. The plugin must be the only one taking frames, the camera in
     * IMAGE_MODE multiple; lasing stays off. false when the reference analysis fails. */
    bool captureBackgroundAndReference()
    {
        const struct {
            double beam;
            const char *command;
        } steps[] = {{0, "SaveBackground"}, {1, "SaveReference"}, {1, "ProcessReference"}};
        for (const auto &step : steps) {
            if (!put(cam + "SimBeamOn", step.beam) || !put(cam + "SimLasingOn", 0) || !put(soran + step.command, 1) ||
                !acquire(soran, 1))
                return false;
        }
        if (get(soran + "RefROIStatus_RBV") != 0) {
            _error = "the reference analysis failed";
            return false;
        }
        return true;
    }

private:
    SoranIoc _ioc;
    CaClient _ca;
    std::string _error;
};

} // namespace iocbench

#endif
