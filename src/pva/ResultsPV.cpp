#include "SORANResultsPV.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <pvxs/data.h>
#include <pvxs/iochooks.h>
#include <pvxs/nt.h>
#include <pvxs/server.h>
#include <pvxs/sharedArray.h>
#include <pvxs/sharedpv.h>

#include "ArrayStorage.h"

namespace soran {
namespace pva {

namespace {

using pvxs::TypeCode;
using pvxs::Value;

const char *const kTypeId = "soran:pva/Results:1.0";
const char *const kHeaderNames[] = {"timeStamp", "pulseId", "uniqueId", "frameCounter", "settingsGeneration"};
const char *const kNotProduced = "not produced";
constexpr int32_t kInvalidSeverity = 3;
constexpr int32_t kUndefinedStatus = 6;
// Blocks of array storage kept: the PV's current value holds one, each subscriber's
// queue up to its length (4 by default) while it falls behind.
constexpr size_t kArrayBlocks = 8;

// Each array starts on an 8-byte boundary of its post's block.
size_t padded(size_t bytes)
{
    return (bytes + 7u) & ~size_t(7u);
}

bool isArray(FieldSpec::Type type)
{
    return type == FieldSpec::Float64Array || type == FieldSpec::Int32Array;
}

size_t elementSize(FieldSpec::Type type)
{
    return type == FieldSpec::Float64Array ? sizeof(double) : sizeof(int32_t);
}

void checkName(const std::string &name, const std::set<std::string> &taken)
{
    const auto word = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) ||
        !std::all_of(name.begin(), name.end(), word))
        throw std::invalid_argument("results PV field name \"" + name +
                                    "\": letters, digits and '_' only, not starting with a digit");
    for (const char *header : kHeaderNames)
        if (name == header)
            throw std::invalid_argument("results PV field name \"" + name + "\" is a header field's");
    if (taken.count(name))
        throw std::invalid_argument("results PV field name \"" + name + "\" given twice");
}

// The Normative Type of one field.
pvxs::TypeDef fieldType(const FieldSpec &spec)
{
    switch (spec.type) {
    case FieldSpec::Float64:
        return pvxs::nt::NTScalar{TypeCode::Float64, true}.build();
    case FieldSpec::Int32:
        return pvxs::nt::NTScalar{TypeCode::Int32, true}.build();
    case FieldSpec::Int64:
        return pvxs::nt::NTScalar{TypeCode::Int64, true}.build();
    case FieldSpec::Float64Array:
        return pvxs::nt::NTScalar{TypeCode::Float64A, true}.build();
    case FieldSpec::Int32Array:
        return pvxs::nt::NTScalar{TypeCode::Int32A, true}.build();
    case FieldSpec::String:
        return pvxs::nt::NTScalar{TypeCode::String, true}.build();
    case FieldSpec::Enum:
        return pvxs::nt::NTEnum{}.build();
    }
    throw std::invalid_argument("results PV field \"" + spec.name + "\": unknown type");
}

// A frame's time as the Normative Types give it.
struct Stamp {
    int64_t seconds;
    int32_t nanoseconds;
    int32_t userTag;
};

// The parts of one field that every post writes.
struct Slot {
    FieldSpec::Type type;
    Value value; // value, or value.index of an Enum
    Value severity, status, message;
    Value seconds, nanoseconds, userTag;
};

// Every results PV alive, for report(). Never destroyed: a PV destroyed by an exit
// handler after the library's statics still finds it.
struct Registry {
    std::mutex lock;
    std::set<const ResultsPV *> alive;
};
Registry &registry()
{
    static Registry *const instance = new Registry;
    return *instance;
}

} // namespace

struct ResultsPV::Impl {
    Impl(const std::string &pvName, std::vector<FieldSpec> specs);

    void fillHeader(const FrameHeader &header, const Stamp &stamp);
    void fillField(Slot &slot, const FieldValue &v, const Stamp &stamp, const std::shared_ptr<unsigned char> &block,
                   size_t &offset);

    const std::string name;
    const std::vector<FieldSpec> specs;
    pvxs::server::SharedPV pv;
    // The frame thread's update, reused for every post: its slots point into it.
    Value update;
    std::vector<Slot> slots;
    Value headerSeconds, headerNanoseconds, headerUserTag;
    Value pulseId, uniqueId, frameCounter, settingsGeneration;
    ArrayStorage arrays;
    std::atomic<uint64_t> posts{0};

    std::mutex serversLock;
    std::vector<pvxs::server::Server> servers; // guarded by serversLock
};

namespace {

size_t capacityBytes(const std::vector<FieldSpec> &specs)
{
    size_t bytes = 0;
    for (const FieldSpec &spec : specs)
        if (isArray(spec.type))
            bytes += padded(spec.capacity * elementSize(spec.type));
    return bytes;
}

pvxs::TypeDef resultsType(const std::vector<FieldSpec> &specs)
{
    using namespace pvxs::members;
    std::vector<pvxs::Member> members{
        pvxs::nt::TimeStamp{}.build().as("timeStamp"),
        Int64("pulseId"),
        Int32("uniqueId"),
        Int32("frameCounter"),
        Int32("settingsGeneration"),
    };
    std::set<std::string> taken;
    for (const FieldSpec &spec : specs) {
        checkName(spec.name, taken);
        taken.insert(spec.name);
        if (spec.type == FieldSpec::Enum && spec.choices.empty())
            throw std::invalid_argument("results PV field \"" + spec.name + "\": an Enum needs its choices");
        members.push_back(fieldType(spec).as(spec.name));
    }
    return pvxs::TypeDef(TypeCode::Struct, kTypeId, members);
}

// What a field carries when the frame did not produce it.
void emptyValue(Slot &slot)
{
    switch (slot.type) {
    case FieldSpec::Float64:
        slot.value.from(std::numeric_limits<double>::quiet_NaN());
        break;
    case FieldSpec::Int32:
    case FieldSpec::Int64:
    case FieldSpec::Enum:
        slot.value.from(int32_t(0));
        break;
    case FieldSpec::Float64Array:
        slot.value.from(pvxs::shared_array<const double>());
        break;
    case FieldSpec::Int32Array:
        slot.value.from(pvxs::shared_array<const int32_t>());
        break;
    case FieldSpec::String:
        slot.value.from("");
        break;
    }
}

Slot slotOf(Value &top, const FieldSpec &spec)
{
    Value field = top[spec.name];
    Slot slot;
    slot.type = spec.type;
    slot.value = spec.type == FieldSpec::Enum ? field["value.index"] : field["value"];
    slot.severity = field["alarm.severity"];
    slot.status = field["alarm.status"];
    slot.message = field["alarm.message"];
    slot.seconds = field["timeStamp.secondsPastEpoch"];
    slot.nanoseconds = field["timeStamp.nanoseconds"];
    slot.userTag = field["timeStamp.userTag"];
    return slot;
}

// The value the PV opens with: the display metadata and choices (sent once to each
// client: later posts leave them unmarked), every field not produced, the header zero.
Value initialValue(const pvxs::TypeDef &type, const std::vector<FieldSpec> &specs)
{
    Value top = type.create();
    for (const FieldSpec &spec : specs) {
        Value field = top[spec.name];
        field["display.description"] = spec.description;
        if (spec.type == FieldSpec::Enum) {
            pvxs::shared_array<std::string> choices(spec.choices.begin(), spec.choices.end());
            field["value.choices"] = choices.freeze();
        } else {
            field["display.units"] = spec.units;
        }
        Slot slot = slotOf(top, spec);
        emptyValue(slot);
        slot.severity = kInvalidSeverity;
        slot.status = kUndefinedStatus;
        slot.message = kNotProduced;
    }
    for (Value field : top.iall())
        field.mark();
    return top;
}

} // namespace

ResultsPV::Impl::Impl(const std::string &pvName, std::vector<FieldSpec> fieldSpecs)
    : name(pvName), specs(std::move(fieldSpecs)), pv(pvxs::server::SharedPV::buildReadonly()),
      arrays(capacityBytes(specs), kArrayBlocks)
{
    if (name.empty())
        throw std::invalid_argument("a results PV needs a name");
    const pvxs::TypeDef type = resultsType(specs);
    const Value initial = initialValue(type, specs);
    pv.open(initial);
    // The update is the same type, empty: what pvxs copies of it for its subscribers
    // carries no metadata strings.
    update = initial.cloneEmpty();
    slots.reserve(specs.size());
    for (const FieldSpec &spec : specs)
        slots.push_back(slotOf(update, spec));
    headerSeconds = update["timeStamp.secondsPastEpoch"];
    headerNanoseconds = update["timeStamp.nanoseconds"];
    headerUserTag = update["timeStamp.userTag"];
    pulseId = update["pulseId"];
    uniqueId = update["uniqueId"];
    frameCounter = update["frameCounter"];
    settingsGeneration = update["settingsGeneration"];
}

void ResultsPV::Impl::fillHeader(const FrameHeader &header, const Stamp &stamp)
{
    headerSeconds.from(stamp.seconds);
    headerNanoseconds.from(stamp.nanoseconds);
    headerUserTag.from(stamp.userTag);
    pulseId.from(header.pulseId);
    uniqueId.from(header.uniqueId);
    frameCounter.from(header.frameCounter);
    settingsGeneration.from(header.settingsGeneration);
}

void ResultsPV::Impl::fillField(Slot &slot, const FieldValue &v, const Stamp &stamp,
                                const std::shared_ptr<unsigned char> &block, size_t &offset)
{
    slot.seconds.from(stamp.seconds);
    slot.nanoseconds.from(stamp.nanoseconds);
    slot.userTag.from(stamp.userTag);
    if (!v.produced) {
        emptyValue(slot);
        slot.severity.from(kInvalidSeverity);
        slot.status.from(kUndefinedStatus);
        slot.message.from(v.alarmMessage ? v.alarmMessage : kNotProduced);
        return;
    }
    slot.severity.from(v.alarmSeverity);
    slot.status.from(v.alarmStatus);
    slot.message.from(v.alarmMessage ? v.alarmMessage : "");
    switch (slot.type) {
    case FieldSpec::Float64:
        slot.value.from(v.number);
        break;
    case FieldSpec::Int32:
    case FieldSpec::Enum:
        slot.value.from(int32_t(v.integer));
        break;
    case FieldSpec::Int64:
        slot.value.from(v.integer);
        break;
    case FieldSpec::Float64Array:
    case FieldSpec::Int32Array: {
        const size_t bytes = v.count * elementSize(slot.type);
        const void *source = slot.type == FieldSpec::Float64Array ? static_cast<const void *>(v.doubles)
                                                                  : static_cast<const void *>(v.ints);
        if (bytes == 0 || !source) {
            emptyValue(slot);
            break;
        }
        unsigned char *at = block.get() + offset;
        std::memcpy(at, source, bytes);
        offset += padded(bytes);
        // Each array shares the block's ownership.
        if (slot.type == FieldSpec::Float64Array)
            slot.value.from(pvxs::shared_array<const double>(block, reinterpret_cast<const double *>(at), v.count));
        else
            slot.value.from(pvxs::shared_array<const int32_t>(block, reinterpret_cast<const int32_t *>(at), v.count));
        break;
    }
    case FieldSpec::String:
        slot.value.from(v.text ? v.text : "");
        break;
    }
}

ResultsPV::ResultsPV(const std::string &pvName, std::vector<FieldSpec> fields)
    : _impl(new Impl(pvName, std::move(fields)))
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.alive.insert(this);
}

ResultsPV::~ResultsPV()
{
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.alive.erase(this);
    }
    std::vector<pvxs::server::Server> servers;
    {
        std::lock_guard<std::mutex> guard(_impl->serversLock);
        servers.swap(_impl->servers);
    }
    for (pvxs::server::Server &server : servers) {
        try {
            server.removePV(_impl->name);
        } catch (std::exception &) {
            // A server already gone serves nothing any more: nothing to undo.
        }
    }
    _impl->pv.close();
}

bool ResultsPV::serveFromIoc(std::string *why)
{
    try {
        pvxs::server::Server server = pvxs::ioc::server();
        serveFrom(server);
        return true;
    } catch (std::exception &e) {
        if (why)
            *why = std::string("no pvAccess server for ") + _impl->name + ": " + e.what();
        return false;
    }
}

void ResultsPV::serveFrom(pvxs::server::Server &server)
{
    std::lock_guard<std::mutex> guard(_impl->serversLock);
    server.addPV(_impl->name, _impl->pv);
    _impl->servers.push_back(server);
}

void ResultsPV::post(const FrameHeader &header, const std::vector<FieldValue> &values)
{
    Impl &p = *_impl;
    if (values.size() != p.slots.size())
        throw std::invalid_argument("results PV " + p.name + ": " + std::to_string(values.size()) +
                                    " values for " + std::to_string(p.slots.size()) + " fields");
    size_t bytes = 0;
    for (size_t i = 0; i < p.slots.size(); ++i)
        if (isArray(p.slots[i].type) && values[i].produced)
            bytes += padded(values[i].count * elementSize(p.slots[i].type));
    const std::shared_ptr<unsigned char> block = p.arrays.acquire(bytes);
    const Stamp stamp{int64_t(header.timeStamp.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH,
                      int32_t(header.timeStamp.nsec), header.userTag};
    size_t offset = 0;
    p.fillHeader(header, stamp);
    for (size_t i = 0; i < p.slots.size(); ++i)
        p.fillField(p.slots[i], values[i], stamp, block, offset);
    p.pv.post(p.update);
    p.posts.fetch_add(1, std::memory_order_relaxed);
}

const std::string &ResultsPV::name() const
{
    return _impl->name;
}

const std::vector<FieldSpec> &ResultsPV::fields() const
{
    return _impl->specs;
}

uint64_t ResultsPV::posts() const
{
    return _impl->posts.load(std::memory_order_relaxed);
}

bool ResultsPV::served() const
{
    std::lock_guard<std::mutex> guard(_impl->serversLock);
    return !_impl->servers.empty();
}

std::string ResultsPV::report()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::ostringstream out;
    if (r.alive.empty())
        out << "no results PV\n";
    for (const ResultsPV *pv : r.alive)
        out << pv->name() << ": " << pv->fields().size() << " fields, " << pv->posts() << " posts, "
            << (pv->served() ? "served" : "not served") << "\n";
    return out.str();
}

FieldValue FieldValue::real(double v)
{
    FieldValue f;
    f.number = v;
    return f;
}

FieldValue FieldValue::whole(int64_t v)
{
    FieldValue f;
    f.integer = v;
    return f;
}

FieldValue FieldValue::array(const double *v, size_t n)
{
    FieldValue f;
    f.doubles = v;
    f.count = n;
    return f;
}

FieldValue FieldValue::array(const int32_t *v, size_t n)
{
    FieldValue f;
    f.ints = v;
    f.count = n;
    return f;
}

FieldValue FieldValue::string(const char *v)
{
    FieldValue f;
    f.text = v;
    return f;
}

FieldValue FieldValue::notProduced(const char *why)
{
    FieldValue f;
    f.produced = false;
    f.alarmMessage = why;
    return f;
}

} // namespace pva
} // namespace soran
