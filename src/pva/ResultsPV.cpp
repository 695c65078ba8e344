/*
 * Turns a list of field definitions into one pvxs structure and posts a fresh update of it for
 * each frame. The constructor derives a type, a fully marked prototype and a list of roles
 * parallel to the structure's fields. post() walks an empty clone of the prototype along that
 * list, so no field is looked up by name, copies array data into one block and hands the update to
 * the ResultsSource. serveFrom() adds that source to a server and the destructor removes it. A
 * registry under its own lock lets report() read the PVs alive.
 */
#include "SORANResultsPV.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <pvxs/data.h>
#include <pvxs/iochooks.h>
#include <pvxs/nt.h>
#include <pvxs/server.h>
#include <pvxs/sharedArray.h>

#include "ArrayStorage.h"
#include "ResultsSource.h"

namespace soran {
namespace pva {

namespace {

using pvxs::TypeCode;

const char *const kTypeId = "soran:pva/Results:1.0";
// The members resultsType() puts ahead of the results; checkName() refuses them as result names,
// so the two lists must stay in step.
const char *const kHeaderNames[] = {"timeStamp", "pulseId", "uniqueId", "frameCounter", "settingsGeneration"};
const char *const kNotProduced = "not produced";
// This severity and the status below go out for a result that was not produced, whatever alarm its
// FieldValue holds.
constexpr int32_t kInvalidSeverity = 3;
constexpr int32_t kUndefinedStatus = 6;
// Blocks of array storage kept: the newest update holds one, each subscriber's queue
// up to its length (4 by default) while it is being sent.
constexpr size_t kArrayBlocks = 8;

// Each array starts on an 8-byte boundary of its post's block.
size_t padded(size_t bytes)
{
    // 12 bytes become 16, 16 stay 16 and 0 stays 0. Without the rounding, doubles placed after an
    // odd number of int32 elements would be misaligned.
    return (bytes + 7u) & ~size_t(7u);
}

bool isArray(FieldDef::Type type)
{
    return type == FieldDef::Float64Array || type == FieldDef::Int32Array;
}

// Only meaningful for the two array types: any other type gets the int32 size, so callers test the
// type first.
size_t elementSize(FieldDef::Type type)
{
    return type == FieldDef::Float64Array ? sizeof(double) : sizeof(int32_t);
}

// Names become members of the structure and parts of dotted paths such as "x.alarm.status", so a
// dot inside one would break the lookups in initialValue() and rolesOf().
void checkName(const std::string &name, const std::set<std::string> &taken)
{
    // Taken as unsigned char because std::isalnum is undefined for negative values, which a plain
    // char may hold.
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

// The Normative Type of one field (NTScalar, NTScalarArray or NTEnum), without the
// optional timeStamp: every field's time is the structure's, the frame's.
pvxs::TypeDef fieldType(const FieldDef &def)
{
    using namespace pvxs::members;
    const auto alarm = [] { return pvxs::nt::Alarm{}.build().as("alarm"); };
    const auto scalar = [&](TypeCode code, const char *id) {
        // An array's limits are single numbers: Float64A gives Float64 here, and a scalar code
        // gives itself.
        const TypeCode limits = code.scalarOf();
        return pvxs::TypeDef(TypeCode::Struct, id,
                             {pvxs::Member(code, "value"), alarm(),
                              Struct("display", {pvxs::Member(limits, "limitLow"), pvxs::Member(limits, "limitHigh"),
                                                 String("description"), String("units")})});
    };
    switch (def.type) {
    case FieldDef::Float64:
        return scalar(TypeCode::Float64, "epics:nt/NTScalar:1.0");
    case FieldDef::Int32:
        return scalar(TypeCode::Int32, "epics:nt/NTScalar:1.0");
    case FieldDef::Int64:
        return scalar(TypeCode::Int64, "epics:nt/NTScalar:1.0");
    case FieldDef::Float64Array:
        return scalar(TypeCode::Float64A, "epics:nt/NTScalarArray:1.0");
    case FieldDef::Int32Array:
        return scalar(TypeCode::Int32A, "epics:nt/NTScalarArray:1.0");
    case FieldDef::String:
        return pvxs::TypeDef(TypeCode::Struct, "epics:nt/NTScalar:1.0",
                             {String("value"), alarm(), Struct("display", {String("description"), String("units")})});
    case FieldDef::Enum:
        return pvxs::TypeDef(TypeCode::Struct, "epics:nt/NTEnum:1.0",
                             {Struct("value", "enum_t", {Int32("index"), StringA("choices")}), alarm(),
                              Struct("display", {String("description")})});
    }
    // Reached only when the type is none of the enumerators handled above.
    throw std::invalid_argument("results PV field \"" + def.name + "\": unknown type");
}

// A frame's time as the Normative Types give it.
struct Stamp {
    // Counted from the POSIX epoch: post() has already added the offset from the EPICS one.
    int64_t seconds;
    int32_t nanoseconds;
    int32_t userTag;
};

// What a post writes into one field of the structure, in the structure's order.
struct Role {
    // The order matters: fill() takes every kind from Value on as belonging to a result. A new
    // header kind goes before Value, a new per-result kind after it.
    enum Kind {
        Metadata, // left out of every update (display, choices: sent once to each client)
        Seconds,
        Nanoseconds,
        UserTag,
        PulseId,
        UniqueId,
        FrameCounter,
        SettingsGeneration,
        Value, // a result's value (an Enum's value.index)
        Severity,
        Status,
        Message,
    };
    Kind kind;
    size_t result; // the result's index, for Value, Severity, Status, Message
};

// Every results PV alive, for report(). Never destroyed: a PV destroyed by an exit
// handler after the library's statics still finds it.
struct Registry {
    // Guards alive. report() holds it while it reads the PVs, so a destructor waits here before it
    // takes anything apart.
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
    Impl(const std::string &pvName, std::vector<FieldDef> defs);

    void fill(pvxs::Value &field, const Role &role, const FrameHeader &header, const Stamp &stamp,
              const std::vector<FieldValue> &values, const std::shared_ptr<unsigned char> &block, size_t &offset);
    void fillValue(pvxs::Value &field, FieldDef::Type type, const FieldValue &v,
                   const std::shared_ptr<unsigned char> &block, size_t &offset);

    const std::string name;
    // Must stay declared before arrays, whose initialiser computes its size from these
    // definitions.
    const std::vector<FieldDef> defs;
    // The key of the source in each server; adding, finding and removing it must use the same one.
    const std::string sourceName;
    // The type with its metadata and every field not produced, as the PV opens.
    pvxs::Value prototype;
    // What each field of an update takes, in the order Value::iall() walks it.
    std::vector<Role> roles;
    ArrayStorage arrays;
    std::shared_ptr<ResultsSource> source;
    // Atomic because report() may read it from another thread while a frame is being posted.
    std::atomic<uint64_t> posts{0};

    mutable std::mutex serversLock;
    std::vector<pvxs::server::Server> servers; // guarded by serversLock
};

namespace {

// The most array bytes one post needs with every array at its capacity: 3 doubles and 5 int32 give
// 24 + 24 = 48, the 20 bytes of the second being padded.
size_t capacityBytes(const std::vector<FieldDef> &defs)
{
    size_t bytes = 0;
    for (const FieldDef &def : defs)
        if (isArray(def.type))
            bytes += padded(def.capacity * elementSize(def.type));
    return bytes;
}

pvxs::TypeDef resultsType(const std::vector<FieldDef> &defs)
{
    using namespace pvxs::members;
    std::vector<pvxs::Member> members{
        pvxs::nt::TimeStamp{}.build().as("timeStamp"),
        Int64("pulseId"),
        Int32("uniqueId"),
        Int32("frameCounter"),
        Int32("settingsGeneration"),
    };
    // Holds the names of the earlier definitions only, so a name is compared with those before it
    // and the second of two equal ones throws.
    std::set<std::string> taken;
    for (const FieldDef &def : defs) {
        checkName(def.name, taken);
        taken.insert(def.name);
        if (def.type == FieldDef::Enum && def.choices.empty())
            throw std::invalid_argument("results PV field \"" + def.name + "\": an Enum needs its choices");
        members.push_back(fieldType(def).as(def.name));
    }
    return pvxs::TypeDef(TypeCode::Struct, kTypeId, members);
}

// What a result carries when the frame did not produce it.
void emptyValue(pvxs::Value &field, FieldDef::Type type)
{
    switch (type) {
    case FieldDef::Float64:
        // NaN cannot be taken for a measured number, even by a client that ignores the alarm.
        field.from(std::numeric_limits<double>::quiet_NaN());
        break;
    case FieldDef::Int32:
    case FieldDef::Int64:
    case FieldDef::Enum:
        // Zero is also a valid result, and an Enum's first state, so only the alarm beside it
        // tells that nothing was produced.
        field.from(int32_t(0));
        break;
    case FieldDef::Float64Array:
        field.from(pvxs::shared_array<const double>());
        break;
    case FieldDef::Int32Array:
        field.from(pvxs::shared_array<const int32_t>());
        break;
    case FieldDef::String:
        field.from("");
        break;
    }
}

// The value the PV opens with: the display metadata and choices, every result not
// produced, the header zero; every field marked.
pvxs::Value initialValue(const pvxs::TypeDef &type, const std::vector<FieldDef> &defs)
{
    pvxs::Value top = type.create();
    for (const FieldDef &def : defs) {
        pvxs::Value field = top[def.name];
        field["display.description"] = def.description;
        // The branches follow fieldType(): an Enum's display has no units, and its value is a
        // structure holding index and choices.
        if (def.type == FieldDef::Enum) {
            pvxs::shared_array<std::string> choices(def.choices.begin(), def.choices.end());
            // pvxs fields take arrays of const elements: freeze() hands the filled array over as
            // one, and choices is empty afterwards.
            field["value.choices"] = choices.freeze();
        } else {
            field["display.units"] = def.units;
        }
        pvxs::Value value = field[def.type == FieldDef::Enum ? "value.index" : "value"];
        emptyValue(value, def.type);
        field["alarm.severity"] = kInvalidSeverity;
        field["alarm.status"] = kUndefinedStatus;
        field["alarm.message"] = kNotProduced;
    }
    // Assigning marks only the fields set above. The header and the display limits keep their
    // zeros and need marking here, or a client sent this value would not be sent them.
    for (pvxs::Value field : top.iall())
        field.mark();
    return top;
}

// The role of each field of the structure, from its name.
std::vector<Role> rolesOf(const pvxs::Value &top, const std::vector<FieldDef> &defs)
{
    // The paths must be spelled as nameOf() gives them: one that does not match would silently
    // leave its field as Metadata.
    const std::pair<const char *, Role::Kind> header[] = {
        {"timeStamp.secondsPastEpoch", Role::Seconds}, {"timeStamp.nanoseconds", Role::Nanoseconds},
        {"timeStamp.userTag", Role::UserTag},          {"pulseId", Role::PulseId},
        {"uniqueId", Role::UniqueId},                  {"frameCounter", Role::FrameCounter},
        {"settingsGeneration", Role::SettingsGeneration},
    };
    std::vector<std::pair<std::string, Role>> named;
    for (const auto &h : header)
        named.push_back({h.first, Role{h.second, 0}});
    for (size_t i = 0; i < defs.size(); ++i) {
        const std::string &n = defs[i].name;
        named.push_back({n + (defs[i].type == FieldDef::Enum ? ".value.index" : ".value"), Role{Role::Value, i}});
        named.push_back({n + ".alarm.severity", Role{Role::Severity, i}});
        named.push_back({n + ".alarm.status", Role{Role::Status, i}});
        named.push_back({n + ".alarm.message", Role{Role::Message, i}});
    }
    std::map<std::string, Role> byName(named.begin(), named.end());
    std::vector<Role> roles;
    // iall() also yields the structures themselves, such as "a.alarm", and these need an entry to
    // keep the list aligned. A Float64 field "a" takes eleven entries, four of which have a role
    // other than Metadata.
    for (const pvxs::Value &field : top.iall()) {
        const auto found = byName.find(top.nameOf(field));
        roles.push_back(found == byName.end() ? Role{Role::Metadata, 0} : found->second);
    }
    return roles;
}

} // namespace

// Each step needs the one before: the type checks the definitions, the prototype is created from
// the type, and the roles follow the prototype's field order. Bad definitions throw here, before
// the PV is in the registry or on a server.
ResultsPV::Impl::Impl(const std::string &pvName, std::vector<FieldDef> fieldDefs)
    : name(pvName), defs(std::move(fieldDefs)), sourceName("soran.results:" + pvName),
      arrays(capacityBytes(defs), kArrayBlocks)
{
    if (name.empty())
        throw std::invalid_argument("a results PV needs a name");
    const pvxs::TypeDef type = resultsType(defs);
    prototype = initialValue(type, defs);
    roles = rolesOf(prototype, defs);
    // Must be owned by a shared_ptr, since the source calls shared_from_this() when a client
    // connects.
    source = std::make_shared<ResultsSource>(name, prototype);
}

void ResultsPV::Impl::fill(pvxs::Value &field, const Role &role, const FrameHeader &header, const Stamp &stamp,
                           const std::vector<FieldValue> &values, const std::shared_ptr<unsigned char> &block,
                           size_t &offset)
{
    // Looked up only for a result's kinds: the other roles carry index 0, which does not exist
    // when the PV has no result fields.
    const FieldValue *v = role.kind >= Role::Value ? &values[role.result] : nullptr;
    switch (role.kind) {
    case Role::Metadata:
        // Not assigned, so not marked and not sent; clients keep what their first update gave
        // them.
        break;
    case Role::Seconds:
        field.from(stamp.seconds);
        break;
    case Role::Nanoseconds:
        field.from(stamp.nanoseconds);
        break;
    case Role::UserTag:
        field.from(stamp.userTag);
        break;
    case Role::PulseId:
        field.from(header.pulseId);
        break;
    case Role::UniqueId:
        field.from(header.uniqueId);
        break;
    case Role::FrameCounter:
        field.from(header.frameCounter);
        break;
    case Role::SettingsGeneration:
        field.from(header.settingsGeneration);
        break;
    case Role::Value:
        if (v->produced)
            fillValue(field, defs[role.result].type, *v, block, offset);
        else
            emptyValue(field, defs[role.result].type);
        break;
    case Role::Severity:
        field.from(v->produced ? v->alarmSeverity : kInvalidSeverity);
        break;
    case Role::Status:
        field.from(v->produced ? v->alarmStatus : kUndefinedStatus);
        break;
    case Role::Message:
        // A given message wins even for a result not produced: notProduced("waveforms off") sends
        // that text, while notProduced(nullptr) sends the general one.
        field.from(v->alarmMessage ? v->alarmMessage : v->produced ? "" : kNotProduced);
        break;
    }
}

void ResultsPV::Impl::fillValue(pvxs::Value &field, FieldDef::Type type, const FieldValue &v,
                                const std::shared_ptr<unsigned char> &block, size_t &offset)
{
    switch (type) {
    case FieldDef::Float64:
        field.from(v.number);
        break;
    case FieldDef::Int32:
    case FieldDef::Enum:
        // FieldValue carries every integer in 64 bits; these fields hold 32.
        field.from(int32_t(v.integer));
        break;
    case FieldDef::Int64:
        field.from(v.integer);
        break;
    case FieldDef::Float64Array:
    case FieldDef::Int32Array: {
        const size_t bytes = v.count * elementSize(type);
        const void *source = type == FieldDef::Float64Array ? static_cast<const void *>(v.doubles)
                                                             : static_cast<const void *>(v.ints);
        // A produced array without data goes out empty but keeps its own alarm. It takes no room
        // in the block.
        if (bytes == 0 || !source) {
            emptyValue(field, type);
            break;
        }
        // Three int32 values at offset 0 use 12 bytes and move the offset to 16, where two doubles
        // then end at 32. post() added up the same padded sizes, so the block is large enough.
        unsigned char *at = block.get() + offset;
        // Copied because the caller's buffer is only borrowed for the post, while clients' queues
        // may hold the update much longer.
        std::memcpy(at, source, bytes);
        offset += padded(bytes);
        // Each array shares the block's ownership.
        if (type == FieldDef::Float64Array)
            field.from(pvxs::shared_array<const double>(block, reinterpret_cast<const double *>(at), v.count));
        else
            field.from(pvxs::shared_array<const int32_t>(block, reinterpret_cast<const int32_t *>(at), v.count));
        break;
    }
    case FieldDef::String:
        field.from(v.text ? v.text : "");
        break;
    }
}

// Registered only once the Impl is complete, so a constructor that throws leaves no entry behind.
ResultsPV::ResultsPV(const std::string &pvName, std::vector<FieldDef> fields)
    : _impl(new Impl(pvName, std::move(fields)))
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.alive.insert(this);
}

// The order matters: first out of the registry, so that report() cannot reach a PV half gone, then
// out of the servers, so that no new client finds it, and last the source is closed, which ends
// the subscriptions and channels still open.
ResultsPV::~ResultsPV()
{
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.alive.erase(this);
    }
    // Swapped out so that the calls into pvxs below run without serversLock.
    std::vector<pvxs::server::Server> servers;
    {
        std::lock_guard<std::mutex> guard(_impl->serversLock);
        servers.swap(_impl->servers);
    }
    for (pvxs::server::Server &server : servers) {
        try {
            server.removeSource(_impl->sourceName, 0);
        } catch (std::exception &) {
            // A server already gone serves nothing any more: nothing to undo.
        }
    }
    _impl->source->close();
}

// Does not throw for a std::exception from getting the server or from serveFrom(): it returns
// false and puts the text in why, unless that is null.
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
    // Held from the check to the push, so that two calls at once cannot both find the name free.
    std::lock_guard<std::mutex> guard(_impl->serversLock);
    if (server.getSource(_impl->sourceName, 0))
        throw std::logic_error("results PV " + _impl->name + " is served by that server already");
    server.addSource(_impl->sourceName, _impl->source, 0);
    // Kept only after addSource() succeeded, so the destructor removes just what was added. The
    // copy is a handle to the same server.
    _impl->servers.push_back(server);
}

// Needs one value per field, in the order of fields(); any other count throws before storage is
// taken or a client sees anything.
void ResultsPV::post(const FrameHeader &header, const std::vector<FieldValue> &values)
{
    Impl &p = *_impl;
    if (values.size() != p.defs.size())
        throw std::invalid_argument("results PV " + p.name + ": " + std::to_string(values.size()) +
                                    " values for " + std::to_string(p.defs.size()) + " fields");
    // Counts only the arrays this frame produced, padded exactly as fillValue() lays them out.
    size_t bytes = 0;
    for (size_t i = 0; i < p.defs.size(); ++i)
        if (isArray(p.defs[i].type) && values[i].produced)
            bytes += padded(values[i].count * elementSize(p.defs[i].type));
    const std::shared_ptr<unsigned char> block = p.arrays.acquire(bytes);
    // EPICS time starts in 1990 and POSIX time in 1970: 0 becomes 631152000. Widening before the
    // addition keeps late times from wrapping at 32 bits.
    const Stamp stamp{int64_t(header.timeStamp.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH,
                      int32_t(header.timeStamp.nsec), header.userTag};
    // A new update every frame: pvxs keeps the ones it has queued as they are.
    pvxs::Value update = p.prototype.cloneEmpty();
    size_t offset = 0;
    size_t at = 0;
    // The clone has the prototype's type, so both walks meet the same fields; the index must
    // advance for every field, Metadata included.
    for (pvxs::Value field : update.iall())
        p.fill(field, p.roles[at++], header, stamp, values, block, offset);
    // From here on the update is shared with clients' queues and must not be changed.
    p.source->publish(update);
    p.posts.fetch_add(1, std::memory_order_relaxed);
}

const std::string &ResultsPV::name() const
{
    return _impl->name;
}

const std::vector<FieldDef> &ResultsPV::fields() const
{
    return _impl->defs;
}

uint64_t ResultsPV::posts() const
{
    return _impl->posts.load(std::memory_order_relaxed);
}

// Tells whether a server was ever given the source: the list is emptied only by the destructor, so
// a server that has stopped since still counts.
bool ResultsPV::served() const
{
    std::lock_guard<std::mutex> guard(_impl->serversLock);
    return !_impl->servers.empty();
}

std::vector<SubscriberStats> ResultsPV::subscribers() const
{
    return _impl->source->subscribers();
}

std::string ResultsPV::report()
{
    Registry &r = registry();
    // Held to the end, so every PV in the set stays whole while it is read. The PVs' own locks are
    // taken inside it; code holding one of those must not call report().
    std::lock_guard<std::mutex> guard(r.lock);
    std::ostringstream out;
    if (r.alive.empty())
        out << "no results PV\n";
    for (const ResultsPV *pv : r.alive) {
        const std::vector<SubscriberStats> subs = pv->subscribers();
        out << pv->name() << ": " << pv->fields().size() << " fields, " << pv->posts() << " posts, "
            << (pv->served() ? "served" : "not served") << ", " << subs.size() << " subscribers\n";
        for (const SubscriberStats &s : subs)
            out << "  " << s.peer << ": " << s.skipped << " frames skipped" << (s.behind ? ", behind" : "") << "\n";
    }
    return out.str();
}

// Each factory fills one slot and leaves the others at their defaults. fillValue() picks the slot
// by the field's type, so the factory must match it: real() for an Int32 field would send the
// untouched integer.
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

// Keeps the pointer, not the data: the n elements must stay valid until post() returns.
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

// The text is borrowed too; null is sent as an empty string.
FieldValue FieldValue::string(const char *v)
{
    FieldValue f;
    f.text = v;
    return f;
}

// The field then gets its empty value and the invalid alarm. The reason is borrowed until post()
// returns.
FieldValue FieldValue::notProduced(const char *why)
{
    FieldValue f;
    f.produced = false;
    f.alarmMessage = why;
    return f;
}

} // namespace pva
} // namespace soran
