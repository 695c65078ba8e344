#ifndef SORAN_PLUGIN_RESULTS_PV_H
#define SORAN_PLUGIN_RESULTS_PV_H

/*
 * A SORAN plugin's results PV: one field per per-frame output of the plugin (its asyn
 * parameter's name), each described by the output's input record in the IOC's database
 * (an mbbi gives an Enum with its states, a waveform its NELM as the field's capacity,
 * every record its DESC and EGU), posted by the plugin's frame thread once per finished
 * frame. An Enum's value takes its state's severity as the mbbi does (STATE alarm). What the frame did not produce is marked, by the plugin's rule: "units not in
 * use", "waveforms off" or "not produced".
 */

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SORANFrameResults.h"
#include "SORANResultsPV.h"

namespace soran {
namespace pva {

/* What a parameter's input record says of it. */
struct OutputRecord {
    std::string name;
    std::string description;
    std::string units;
    bool enumerated = false;          /* an mbbi with states */
    std::vector<std::string> choices; /* its states, up to the last one named */
    std::vector<int> stateSeverities; /* their severities (ZRSV ...: menuAlarmSevr) */
    size_t elements = 0;              /* NELM */
};

/* The input records of asyn port portName in the IOC's database (after dbLoadRecords),
 * by parameter name. */
std::map<std::string, OutputRecord> outputRecords(const std::string &portName);
/* The results PV's fields of a plugin's layout, described by its records. */
std::vector<FieldDef> resultFields(const std::vector<FrameResult> &layout,
                                    const std::map<std::string, OutputRecord> &records);
/* A menuAlarmStat as the Normative Types' alarm status. */
int32_t ntAlarmStatus(int menuAlarmStat);

class PluginResultsPV : public FrameResultsListener {
public:
    /* stateSeverities: per field, the severities of an Enum's states (empty for others). */
    PluginResultsPV(const std::string &pvName, const std::vector<FieldDef> &fields,
                    std::vector<std::vector<int>> stateSeverities);
    /* The frame thread: posts the frame (never waits for a client). */
    void frameResults(const FrameResultsHeader &header, const std::vector<FrameResult> &results) override;
    ResultsPV &pv() { return _pv; }

private:
    ResultsPV _pv;
    std::vector<FieldValue> _values; /* one per field, reused frame after frame */
    std::vector<std::vector<int>> _stateSeverities;
};

/* The results PV pvName of the plugin of port portName, served by the IOC's pvAccess
 * server and posted from the plugin's next frame on; null with the reason in why. */
std::shared_ptr<PluginResultsPV> makePluginResultsPV(const char *portName, const char *pvName, std::string &why);

} // namespace pva
} // namespace soran

#endif
