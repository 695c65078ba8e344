#ifndef SORAN_TEST_RESULTSFRAMES_H
#define SORAN_TEST_RESULTSFRAMES_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pvxs/data.h>

#include "SORANResultsPV.h"

/* The seconds between the POSIX epoch (1970) and the EPICS epoch (1990): 20 years of
 * 365 days and 5 leap days. */
constexpr int64_t kEpicsEpochInPosix = (20 * 365 + 5) * 86400LL;

/* One field of every type: energy (Float64), count (Int32), wide (Int64), state (Enum of
 * 3), profile (Float64Array, capacity 8), bins (Int32Array, capacity 4), note (String). */
std::vector<soran::pva::FieldDef> everyType();

/* Frame n's header and values for everyType(), each worked out from n alone, so that an
 * update shows which frame each of its parts came from. The object keeps what the
 * values point at. profile has n % 9 elements (0 to 8, its capacity), bins n % 6 (0 to
 * 5: beyond its capacity of 4 from 5). */
class FrameOf {
public:
    explicit FrameOf(int32_t n);
    FrameOf(const FrameOf &) = delete;
    FrameOf &operator=(const FrameOf &) = delete;

    soran::pva::FrameHeader header;
    std::vector<soran::pva::FieldValue> values;

private:
    std::vector<double> _profile;
    std::vector<int32_t> _bins;
    std::string _note, _message;
};

/* Success when top (the whole structure) carries frame n in every part: header (with
 * the time stamp), every field's value and alarm. */
testing::AssertionResult carriesFrame(const pvxs::Value &top, int32_t n);

#endif
