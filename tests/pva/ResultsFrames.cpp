/*
 * Builds test frames whose every part follows from one number, and checks a received structure
 * against the same number. FrameOf fills the header and values to post; carriesFrame recomputes
 * the expectations from n, so a part left over from another frame shows up as a mismatch. Most
 * formulas are written out in both places and have to change together. n is meant to be
 * non-negative: a negative remainder would turn into a huge expected array size.
 */
#include "ResultsFrames.h"

#include <sstream>

using soran::pva::FieldDef;
using soran::pva::FieldValue;

std::vector<FieldDef> everyType()
{
    // FrameOf fills its values by position, so a field added or moved here needs the same change
    // there.
    return {
        {"energy", FieldDef::Float64, {}, "mJ", "Pulse energy", 0},
        {"count", FieldDef::Int32, {}, "pixels", "Pixels above the threshold", 0},
        {"wide", FieldDef::Int64, {}, "ns", "A count beyond 32 bits", 0},
        {"state", FieldDef::Enum, {"Idle", "Lasing", "Off"}, "", "Lasing state", 0},
        {"profile", FieldDef::Float64Array, {}, "fs", "Current profile", 8},
        {"bins", FieldDef::Int32Array, {}, "counts", "Histogram", 4},
        {"note", FieldDef::String, {}, "", "Analysis note", 0},
    };
}

namespace {

int64_t wideOf(int32_t n)
{
    // Exceeds 32 bits from n = 1 on: 10000000000 cut to 32 bits would read 1410065408.
    return int64_t(n) * 10000000000LL;
}

} // namespace

FrameOf::FrameOf(int32_t n)
{
    // The low 32 bits are 17 in every frame, so an id cut to 32 bits could not pass for frame 1's
    // 4294967313.
    header.pulseId = int64_t(n) * 4294967296LL + 17;
    header.uniqueId = n + 100;
    header.timeStamp.secPastEpoch = 1000000u + unsigned(n);
    header.timeStamp.nsec = unsigned(n) * 1000u;
    header.userTag = n % 131072;
    header.frameCounter = n;
    header.settingsGeneration = n / 10;
    // Frame 12 gets three elements, 12, 12.5 and 13; frame 9 gets none, which covers the empty
    // array after a full one.
    for (int i = 0; i < n % 9; ++i)
        _profile.push_back(n + i * 0.5);
    for (int i = 0; i < n % 6; ++i)
        _bins.push_back(n * 100 + i);
    _note = "frame " + std::to_string(n);
    _message = "m" + std::to_string(n);

    // Only energy carries an alarm. Frame 14 has severity 2 and status 6, frame 15 severity 0 and
    // status 7, so raising and clearing are both exercised.
    FieldValue energy = FieldValue::real(n + 0.125);
    energy.alarmSeverity = n % 3;
    energy.alarmStatus = n % 8;
    energy.alarmMessage = _message.c_str();
    // The values point into the members, so these must be complete by now: a later push_back could
    // move the elements.
    values = {energy,
              FieldValue::whole(-n),
              FieldValue::whole(wideOf(n)),
              FieldValue::whole(n % 3),
              FieldValue::array(_profile.data(), _profile.size()),
              FieldValue::array(_bins.data(), _bins.size()),
              FieldValue::string(_note.c_str())};
}

namespace {

struct Check {
    std::ostringstream wrong;
    template <class T, class U> void same(const char *what, const T &got, const U &want)
    {
        // Exact comparison suits the doubles too, as steps of 0.125 and 0.5 have exact binary
        // forms. Mismatches accumulate, so one failure lists them all.
        if (!(got == want))
            wrong << " " << what << "=" << got << " (frame's: " << want << ")";
    }
};

} // namespace

testing::AssertionResult carriesFrame(const pvxs::Value &top, int32_t n)
{
    Check c;
    c.same("frameCounter", top["frameCounter"].as<int32_t>(), n);
    c.same("pulseId", top["pulseId"].as<int64_t>(), int64_t(n) * 4294967296LL + 17);
    c.same("uniqueId", top["uniqueId"].as<int32_t>(), n + 100);
    c.same("settingsGeneration", top["settingsGeneration"].as<int32_t>(), n / 10);
    // The header counts from the EPICS epoch, the PV from the POSIX one: frame 5's 1000005 is
    // expected as 632152005.
    c.same("timeStamp.secondsPastEpoch", top["timeStamp.secondsPastEpoch"].as<int64_t>(),
           1000000 + n + kEpicsEpochInPosix);
    c.same("timeStamp.nanoseconds", top["timeStamp.nanoseconds"].as<int32_t>(), n * 1000);
    c.same("timeStamp.userTag", top["timeStamp.userTag"].as<int32_t>(), n % 131072);
    for (const char *field : {"count", "wide", "state", "profile", "bins", "note"}) {
        const std::string f = field;
        c.same((f + ".alarm.severity").c_str(), top[f + ".alarm.severity"].as<int32_t>(), 0);
        c.same((f + ".alarm.status").c_str(), top[f + ".alarm.status"].as<int32_t>(), 0);
        c.same((f + ".alarm.message").c_str(), top[f + ".alarm.message"].as<std::string>(), std::string());
    }
    c.same("energy.value", top["energy.value"].as<double>(), n + 0.125);
    c.same("energy.alarm.severity", top["energy.alarm.severity"].as<int32_t>(), n % 3);
    c.same("energy.alarm.status", top["energy.alarm.status"].as<int32_t>(), n % 8);
    c.same("energy.alarm.message", top["energy.alarm.message"].as<std::string>(), "m" + std::to_string(n));
    c.same("count.value", top["count.value"].as<int32_t>(), -n);
    c.same("wide.value", top["wide.value"].as<int64_t>(), wideOf(n));
    c.same("state.value.index", top["state.value.index"].as<int32_t>(), n % 3);
    c.same("note.value", top["note.value"].as<std::string>(), "frame " + std::to_string(n));
    const auto profile = top["profile.value"].as<pvxs::shared_array<const double>>();
    c.same("profile size", profile.size(), size_t(n % 9));
    for (size_t i = 0; i < profile.size(); ++i)
        c.same("profile element", profile[i], n + i * 0.5);
    const auto bins = top["bins.value"].as<pvxs::shared_array<const int32_t>>();
    // Frame 11 expects all five elements, 1100 to 1104, although the field's capacity is 4: a
    // longer array must arrive whole, not cut.
    c.same("bins size", bins.size(), size_t(n % 6));
    for (size_t i = 0; i < bins.size(); ++i)
        c.same("bins element", bins[i], int32_t(n * 100 + int32_t(i)));
    const std::string wrong = c.wrong.str();
    if (wrong.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "update of frame " << n << ":" << wrong;
}
