// The results PV of a SORAN plugin: NDSORANResultsPV(port, pvName) makes a results PV
// with one field per per-frame output of the plugin of that port, described by the
// output's record (its type, EGU, DESC, NELM and, for the statuses, its mbbi states), and
// posts every finished frame's results to it from the plugin's frame thread.
#include "PluginResultsPV.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The typed record support table, so that dbAccess.h declares nothing deprecated.
#define USE_TYPED_RSET
#include <alarm.h>
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsStdio.h>
#include <errlog.h>

#include "SORANFrameResults.h"
#include "SORANResultsPV.h"

namespace soran {
namespace pva {

namespace {

/* "@asyn(PORT,0,1)PARAM" (or "@asyn(PORT)PARAM"): PORT and PARAM. */
bool parseAsynLink(const char *link, std::string &port, std::string &param)
{
    // The link must begin with this exact text, without leading blanks; sizeof counts the
    // terminating null, hence the - 1.
    static const char prefix[] = "@asyn(";
    if (!link || std::strncmp(link, prefix, sizeof prefix - 1) != 0)
        return false;
    const char *p = link + sizeof prefix - 1;
    const char *end = std::strchr(p, ')');
    if (!end)
        return false;
    // Only a comma inside the parentheses ends the port name. In "@asyn(P1)A,B" the comma lies
    // beyond the closing one, so the port is "P1" and the parameter "A,B".
    const char *comma = std::strchr(p, ',');
    const char *portEnd = comma && comma < end ? comma : end;
    port.assign(p, portEnd);
    const char *q = end + 1;
    while (*q == ' ' || *q == '\t')
        ++q;
    const char *qEnd = q + std::strlen(q);
    while (qEnd > q && (qEnd[-1] == ' ' || qEnd[-1] == '\t'))
        --qEnd;
    // Blanks around the parameter are dropped so that it matches the result's name exactly when
    // used as a map key.
    param.assign(q, qEnd);
    return !port.empty() && !param.empty();
}

// Moves the entry to another field of the same record, so INP must be read before this is called.
// A field the record type lacks gives an empty string, which lets one set of calls serve all
// record types.
std::string fieldText(DBENTRY &entry, const char *field)
{
    if (dbFindField(&entry, field) != 0)
        return std::string();
    const char *text = dbGetString(&entry);
    return text ? text : "";
}

} // namespace

// Walks every record of every type in the loaded database and keeps those whose INP link names the
// given port. The map's key is the parameter in the link, not the record's name.
std::map<std::string, OutputRecord> outputRecords(const std::string &portName)
{
    std::map<std::string, OutputRecord> found;
    if (!pdbbase)
        return found;
    // Prefixes of the mbbi state fields in order of state value: state 0 has its text in ZRST and
    // its severity in ZRSV, state 1 in ONST and ONSV, and so on up to 15.
    static const char *const states[] = {"ZR", "ON", "TW", "TH", "FR", "FV", "SX", "SV",
                                         "EI", "NI", "TE", "EL", "TV", "TT", "FT", "FF"};
    // The position in this table is the EPICS severity number, 0 to 3, so the order matters.
    static const char *const severities[] = {"NO_ALARM", "MINOR", "MAJOR", "INVALID"};
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long rt = dbFirstRecordType(&entry); rt == 0; rt = dbNextRecordType(&entry)) {
        const std::string type = dbGetRecordTypeName(&entry);
        for (long r = dbFirstRecord(&entry); r == 0; r = dbNextRecord(&entry)) {
            // Record types without an INP field, such as output records, are passed over here.
            if (dbFindField(&entry, "INP") != 0)
                continue;
            std::string port, param;
            if (!parseAsynLink(dbGetString(&entry), port, param) || port != portName)
                continue;
            // The first input record of a parameter describes it, an mbbi before others.
            auto existing = found.find(param);
            // An entry with states is final. One without can be replaced only by an mbbi: an ai
            // found first gives way to a later mbbi, but not to a second ai.
            if (existing != found.end() && (existing->second.enumerated || type != "mbbi"))
                continue;
            OutputRecord rec;
            rec.name = dbGetRecordName(&entry);
            rec.description = fieldText(entry, "DESC");
            rec.units = fieldText(entry, "EGU");
            if (type == "mbbi") {
                rec.enumerated = true;
                for (const char *state : states) {
                    rec.choices.push_back(fieldText(entry, (std::string(state) + "ST").c_str()));
                    const std::string severity = fieldText(entry, (std::string(state) + "SV").c_str());
                    // An empty or unknown severity text stays at 0, no alarm.
                    int level = 0;
                    for (int k = 0; k < 4; ++k)
                        if (severity == severities[k])
                            level = k;
                    rec.stateSeverities.push_back(level);
                }
                // Only trailing empty texts are removed, so that a choice's index remains its
                // state value. The texts "OK", "", "Bad" followed by empty ones leave three
                // choices, with "Bad" still at 2.
                while (!rec.choices.empty() && rec.choices.back().empty())
                    rec.choices.pop_back();
                rec.stateSeverities.resize(rec.choices.size());
                // An mbbi without any state text counts as a plain integer, since an enumeration
                // with no choices could show nothing.
                rec.enumerated = !rec.choices.empty();
            }
            const std::string nelm = fieldText(entry, "NELM");
            // Scalar record types have no NELM; elements then keeps its default.
            if (!nelm.empty())
                rec.elements = std::strtoul(nelm.c_str(), nullptr, 10);
            found[param] = rec;
        }
    }
    dbFinishEntry(&entry);
    return found;
}

// Gives one field per layout entry in the same order. frameResults pairs results with fields by
// position alone, so nothing may be skipped or reordered here.
std::vector<FieldDef> resultFields(const std::vector<FrameResult> &layout,
                                    const std::map<std::string, OutputRecord> &records)
{
    std::vector<FieldDef> fields;
    for (const FrameResult &r : layout) {
        FieldDef f;
        f.name = r.name;
        const auto rec = records.find(r.name);
        const OutputRecord *record = rec == records.end() ? nullptr : &rec->second;
        switch (r.kind) {
        case FrameResult::Real:
            f.type = FieldDef::Float64;
            break;
        case FrameResult::Integer:
            // An integer becomes an enumeration only when an mbbi with state texts describes it;
            // with no record loaded it stays a plain Int32.
            f.type = record && record->enumerated ? FieldDef::Enum : FieldDef::Int32;
            break;
        case FrameResult::RealArray:
            f.type = FieldDef::Float64Array;
            break;
        case FrameResult::IntegerArray:
            f.type = FieldDef::Int32Array;
            break;
        }
        if (record) {
            f.description = record->description;
            if (f.type == FieldDef::Enum)
                f.choices = record->choices;
            else
                f.units = record->units;
            // The record's element count is used for arrays only; a scalar's capacity is left at
            // its default.
            if (f.type == FieldDef::Float64Array || f.type == FieldDef::Int32Array)
                f.capacity = record->elements;
        }
        fields.push_back(f);
    }
    return fields;
}

void PluginResultsPV::frameResults(const FrameResultsHeader &header, const std::vector<FrameResult> &results)
{
    // Values are matched by index, so a frame with a different number of results is dropped whole
    // rather than posted under the wrong fields.
    if (results.size() != _values.size())
        return;
    for (size_t i = 0; i < results.size(); ++i) {
        const FrameResult &r = results[i];
        FieldValue &v = _values[i];
        if (!r.produced) {
            // A disabled status takes precedence over switched-off waveforms as the explanation.
            // With neither, why stays null and no particular cause is given.
            const char *why = nullptr;
            if (r.alarmStatus == epicsAlarmDisable)
                why = "units not in use";
            else if ((r.kind == FrameResult::RealArray || r.kind == FrameResult::IntegerArray) && !header.waveforms)
                why = "waveforms off";
            v = FieldValue::notProduced(why);
            continue;
        }
        // Each case assigns a whole new value, so the alarm set for the previous frame does not
        // linger in the reused element.
        switch (r.kind) {
        case FrameResult::Real:
            v = FieldValue::real(r.number);
            break;
        case FrameResult::Integer:
            v = FieldValue::whole(r.integer);
            break;
        case FrameResult::RealArray:
            v = FieldValue::array(r.doubles, r.count);
            break;
        case FrameResult::IntegerArray:
            v = FieldValue::array(reinterpret_cast<const int32_t *>(r.ints), r.count);
            break;
        }
        // A produced result's alarm: the saturation's (HWLIMIT, MINOR or MAJOR), a
        // device condition; a status's state's, as its mbbi has it.
        int status = r.alarmStatus, severity = r.alarmSeverity;
        // A state's severity can raise the result's own but not lower it. A result at 1 in a state
        // of severity 2 posts 2 with the STATE status; at equal severities the result's own status
        // stays. The range test covers values outside the known states and fields with an empty
        // list.
        const std::vector<int> &states = _stateSeverities[i];
        if (r.kind == FrameResult::Integer && r.integer >= 0 && static_cast<size_t>(r.integer) < states.size() &&
            states[static_cast<size_t>(r.integer)] > severity) {
            severity = states[static_cast<size_t>(r.integer)];
            status = epicsAlarmState;
        }
        if (severity != 0) {
            v.alarmSeverity = severity;
            v.alarmStatus = ntAlarmStatus(status);
            // The status indexes a table of ALARM_NSTATUS names, so a number outside it gets no
            // message.
            v.alarmMessage = status >= 0 && status < ALARM_NSTATUS ? epicsAlarmConditionStrings[status] : nullptr;
        }
    }
    FrameHeader h;
    h.pulseId = header.pulseId;
    h.uniqueId = header.uniqueId;
    h.timeStamp = header.timeStamp;
    h.frameCounter = header.frameCounter;
    h.settingsGeneration = header.settingsGeneration;
    // Posted once, after all the fields are filled, so that a single update carries the results of
    // one frame.
    _pv.post(h, _values);
}

// Reduces the record alarm statuses to the few the Normative Types know. HWLIMIT becomes 1
// (DEVICE), while the STATE status that frameResults sets for an enumeration falls to the default,
// 3 (RECORD).
int32_t ntAlarmStatus(int menuAlarmStat)
{
    // The Normative Types' alarm status: 0 NONE, 1 DEVICE, 2 DRIVER, 3 RECORD, 4 DB,
    // 5 CONF, 6 UNDEFINED, 7 CLIENT.
    switch (menuAlarmStat) {
    case epicsAlarmNone:
        return 0;
    case epicsAlarmUDF:
        return 6;
    case epicsAlarmHwLimit:
    case epicsAlarmRead:
    case epicsAlarmComm:
    case epicsAlarmTimeout:
        return 1;
    case epicsAlarmDisable:
    case epicsAlarmSimm:
        return 5;
    default:
        return 3;
    }
}

PluginResultsPV::PluginResultsPV(const std::string &pvName, const std::vector<FieldDef> &fields,
                                 std::vector<std::vector<int>> stateSeverities)
    : _pv(pvName, fields), _values(fields.size()), _stateSeverities(std::move(stateSeverities))
{
    // frameResults indexes this list by field without checking its length, so it must have one
    // entry per field; added entries are empty and raise no alarm.
    _stateSeverities.resize(fields.size());
}

// Returns null with the cause in why when a step fails. The order matters: the layout decides the
// fields, the records describe them, and the PV is complete and served before any frame can reach
// it.
std::shared_ptr<PluginResultsPV> makePluginResultsPV(const char *portName, const char *pvName, std::string &why)
{
    std::vector<FrameResult> layout;
    if (!frameResultsLayout(portName, layout, &why))
        return nullptr;
    const std::map<std::string, OutputRecord> records = outputRecords(portName);
    // Only a warning: the PV still works, but its statuses are plain integers and its fields stay
    // undescribed, because the records are looked up just this once.
    if (records.empty())
        errlogPrintf("NDSORANResultsPV: WARNING: no record of port %s is loaded yet: the fields of %s have no "
                     "units, descriptions or states (call it after the plugin's dbLoadRecords)\n",
                     portName, pvName);
    const std::vector<FieldDef> fields = resultFields(layout, records);
    std::vector<std::vector<int>> stateSeverities;
    for (const FieldDef &f : fields) {
        const auto rec = records.find(f.name);
        // Adds an empty list for fields that are not enumerations, which keeps the lists in step
        // with the fields.
        stateSeverities.push_back(f.type == FieldDef::Enum && rec != records.end() ? rec->second.stateSeverities
                                                                                     : std::vector<int>());
    }
    auto pv = std::make_shared<PluginResultsPV>(pvName, fields, std::move(stateSeverities));
    if (!pv->pv().serveFromIoc(&why))
        return nullptr;
    // Done last, because the plugin's frame thread may call frameResults as soon as the listener
    // is registered.
    if (!listenToFrameResults(portName, pv, &why))
        return nullptr;
    return pv;
}

} // namespace pva
} // namespace soran
