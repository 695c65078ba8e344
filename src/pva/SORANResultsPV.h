#ifndef SORAN_RESULTS_PV_H
#define SORAN_RESULTS_PV_H

/*
 * One structured pvAccess PV carrying every result of an analysed frame, posted whole
 * once per frame: a client's update holds the results of one frame, never a mix of two.
 * The caller describes its results once (a FieldDef each, in its own order) and posts
 * a FieldValue for each, in the same order, with the frame's header.
 *
 * The structure, for fields "a" (Float64) and "s" (Enum):
 *
 *   soran:pva/Results:1.0
 *       time_t   timeStamp          the frame's time (POSIX seconds, as the Normative Types)
 *       long     pulseId
 *       int      uniqueId
 *       int      frameCounter
 *       int      settingsGeneration
 *       epics:nt/NTScalar:1.0 a      value, alarm, display{limitLow, limitHigh,
 *                                    description, units}
 *       epics:nt/NTEnum:1.0   s      value{index, choices}, alarm, display{description}
 *
 * Float64, Int32, Int64 and String fields are NTScalar, arrays NTScalarArray (units in
 * display.units), Enum fields NTEnum, each without the optional timeStamp: every field's
 * time is the structure's, the frame's (a timeStamp in each of a hundred fields would
 * say the same a hundred times, and add a third to the cost of a post). The structure
 * itself is no Normative Type: none holds a set of named results (NTTable's columns
 * share one length). A field the frame did not produce carries an INVALID alarm (status
 * UNDEFINED, message "not produced" unless the caller gives one) and an empty value:
 * NaN, 0, an empty array or string, index 0.
 *
 * Served by pvxs: through the IOC's pvAccess server (serveFromIoc) or any pvxs server
 * (serveFrom); read-only (a put is refused). The header declares no pvxs type, so that
 * a library including it builds without pvxs's headers.
 */

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <epicsTime.h>

namespace pvxs {
namespace server {
class Server;
}
} // namespace pvxs

namespace soran {
namespace pva {

/* One result as the PV describes it: set once, when the PV is made. */
struct FieldDef {
    enum Type { Float64, Int32, Int64, Enum, Float64Array, Int32Array, String };

    /* Its field name: letters, digits and '_', not starting with a digit, unique, none of
     * the header's names (timeStamp, pulseId, uniqueId, frameCounter,
     * settingsGeneration). */
    std::string name;
    Type type = Float64;
    /* Enum: the states, index 0 first. */
    std::vector<std::string> choices;
    /* display.units (not for Enum, whose NTEnum has none). */
    std::string units;
    /* display.description. */
    std::string description;
    /* Arrays: elements kept ready for each post; a longer array is still posted whole,
     * at the cost of an allocation. */
    size_t capacity = 0;
};

/* One result of one frame. Which member is read depends on the field's type: number
 * (Float64), integer (Int32, Int64; Enum: the index), doubles or ints with count
 * (Float64Array, Int32Array), text (String; null is ""). The pointers need to stay valid
 * only during post(), which copies what they point at. */
struct FieldValue {
    double number = 0.0;
    int64_t integer = 0;
    const double *doubles = nullptr;
    const int32_t *ints = nullptr;
    size_t count = 0;
    const char *text = nullptr;
    /* The field's alarm: severity 0 NO_ALARM, 1 MINOR, 2 MAJOR, 3 INVALID; status as the
     * Normative Types number it (0 NONE, 1 DEVICE, 2 DRIVER, 3 RECORD, 4 DB, 5 CONF,
     * 6 UNDEFINED, 7 CLIENT); message null is "". */
    int32_t alarmSeverity = 0;
    int32_t alarmStatus = 0;
    const char *alarmMessage = nullptr;
    /* false: the frame has no such result (see the structure above). */
    bool produced = true;

    static FieldValue real(double v);
    static FieldValue whole(int64_t v);
    static FieldValue array(const double *v, size_t n);
    static FieldValue array(const int32_t *v, size_t n);
    static FieldValue string(const char *v);
    /* Not produced, with a reason (null: "not produced"). */
    static FieldValue notProduced(const char *why = nullptr);
};

/* What every update says about its frame. */
struct FrameHeader {
    int64_t pulseId = 0;
    int32_t uniqueId = 0;
    /* EPICS epoch, as NDArray::epicsTS; the PV gives POSIX seconds. */
    epicsTimeStamp timeStamp = {0, 0};
    /* The structure's timeStamp.userTag. */
    int32_t userTag = 0;
    /* Carried as given: a caller that counts modulo 2^31 posts the numbers it has. */
    int32_t frameCounter = 0;
    int32_t settingsGeneration = 0;
};

/* One subscriber of a results PV, as ResultsPV::subscribers() sees it. */
struct SubscriberStats {
    /* The client's address. */
    std::string peer;
    /* Frames it was not sent: its queue was full when they came. */
    uint64_t skipped = 0;
    /* True while the newest frame waits for room in its queue. */
    bool behind = false;
};

/*
 * Thread contract: post() from one thread at a time (the frame thread), never
 * concurrently with itself or with destruction. serveFrom(), serveFromIoc(), name(),
 * fields() and posts() from any thread, at any time while the object lives.
 *
 * post() does not wait for clients. Each frame is an update of its own, queued as it is
 * for every subscriber (up to its queueSize, 4 unless the client asks for another). A
 * subscriber whose queue is full when a frame comes is skipped for that frame, and gets
 * the newest frame once its queue has room again (with the next post(), or within
 * 20 ms): it sees frameCounter jump, never an update mixing two frames, and
 * subscribers() counts what it skipped. A pipelined subscriber's queue has room again
 * once the client acknowledges what it took.
 *
 * Memory: the arrays' storage is made beforehand and reused once nothing references it
 * any more (updates queued for clients share it); a post() with arrays no longer than
 * their capacity allocates the update's structure (one Value, which pvxs holds until
 * every subscriber has been sent it) and nothing else of its own while clients keep up.
 */
class ResultsPV {
public:
    /* Builds the structure with every field not produced (header zero) and opens the
     * PV; it is served once served through a server below. std::invalid_argument for a
     * name or an Enum without choices that the structure cannot take. */
    ResultsPV(const std::string &pvName, std::vector<FieldDef> fields);
    /* Removes the name from the servers serving it and disconnects its clients. */
    ~ResultsPV();
    ResultsPV(const ResultsPV &) = delete;
    ResultsPV &operator=(const ResultsPV &) = delete;

    /* Serves the PV through the IOC's pvxs server (pvxsIoc.dbd): any time after the
     * IOC's *_registerRecordDeviceDriver(), before iocInit (served from the server's
     * start) or after it (at once). false, with the reason in *why when given, where
     * there is none: pvxsIoc not linked or not registered yet, or the IOC has exited.
     * Also false where this name is served by that server already. */
    bool serveFromIoc(std::string *why = nullptr);
    /* Serves the PV through server (a source of its own, named "soran.results:" and
     * the PV's name). Throws what pvxs throws, std::logic_error for a name that server
     * serves already. */
    void serveFrom(pvxs::server::Server &server);

    /* Posts one frame: values in the order of the fields. The whole structure is
     * replaced at once. Throws std::invalid_argument when values.size() differs from the
     * number of fields (nothing posted), std::bad_alloc when memory runs out. */
    void post(const FrameHeader &header, const std::vector<FieldValue> &values);

    const std::string &name() const;
    const std::vector<FieldDef> &fields() const;
    /* post() calls that completed. */
    uint64_t posts() const;
    /* True once served by some server. */
    bool served() const;
    /* Its subscribers now, each with the frames it was not sent. */
    std::vector<SubscriberStats> subscribers() const;

    /* Every results PV alive, one line each (name, fields, posts, served, subscribers
     * and the frames skipped for them): for the IOC shell's soranPvaReport. */
    static std::string report();

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace pva
} // namespace soran

#endif
