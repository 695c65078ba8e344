// The per-frame outputs of NDPluginSORAN and the one rule for what a frame did not
// produce: the table of outputs (which stage of the analysis produces each, its kind
// and its set of units), the alarm each one takes for a frame, and the deliveries that
// put a new alarm on what did not come with the frame.
#include "NDPluginSORAN.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <alarm.h>
#include <asynStandardInterfaces.h>

#include "ClientDelivery.h"
#include "Log.h"

namespace {

// Turns the stages a frame reached into values and alarms for clients and results listeners.
// initOutputs builds the rows and an index from parameter number to row, on which the lookups by
// parameter rely. For a frame, frameOutputs reduces the analysis to stage flags, and wantedAlarm
// derives from them the alarm of one output. The image, array and scalar steps each compare that
// alarm with the one last posted and act only on a difference, so posted must stay equal to what
// clients were given. Scalars are staged in their rows first and reach the parameter library in
// applyScalarOutputs, which allows staging while the port lock is given back.
typedef NDPluginSORAN P;

} // namespace

/* ---------------------------------------------------------------------------------- */
/* The table                                                                          */

void NDPluginSORAN::initOutputs()
{
    typedef OutputKind K;
    typedef OutputUnit U;
    // The columns are pointers to members, so a row names a parameter and its index is read when
    // the table is built. The parameters must therefore have been created before initOutputs runs.
    struct Row {
        int NDPluginSORAN::*param;
        unsigned stage;
        K kind;
        U unit;
        bool intensity;
        int NDPluginSORAN::*twin; /* the output in rows of an output of the calibrated set */
    };
    // The row order is also the order in which listeners get the results. The intensity column
    // decides whether an output carries the saturation alarm when it is produced. A row with a
    // twin becomes two neighbouring outputs, one per set of units.
    const Row rows[] = {
        // Statuses: every frame of the rule says them ("Not analysed" without an analysis),
        // but for the ROI's, which only an analysis has.
        {&P::_energyProfileStatus, stageStatus, K::scalar, U::none, false, nullptr},
        {&P::_energyInputStatus, stageStatus, K::scalar, U::none, false, nullptr},
        {&P::_lasingStatus, stageStatus, K::scalar, U::none, false, nullptr},
        {&P::_roiStatus, stageAnalysed, K::scalar, U::none, false, nullptr},
        {&P::_saturatedPixels, stageAnalysed, K::scalar, U::none, false, nullptr},
        {&P::_saturated, stageAnalysed, K::scalar, U::none, false, nullptr},
        {&P::_roiSNR, stageSeed, K::scalar, U::none, false, nullptr},
        {&P::_roiNoise, stageSeed, K::scalar, U::none, false, nullptr},
        // The ROI.
        {&P::_roiSize0, stageROI, K::scalar, U::none, false, nullptr},
        {&P::_roiSize1, stageROI, K::scalar, U::none, false, nullptr},
        {&P::_roiTopLeftX, stageROI, K::scalar, U::none, false, nullptr},
        {&P::_roiTopLeftY, stageROI, K::scalar, U::none, false, nullptr},
        {&P::_roiBottomRightX, stageROI, K::scalar, U::none, false, nullptr},
        {&P::_roiBottomRightY, stageROI, K::scalar, U::none, false, nullptr},
        {&P::_roiProfile, stageROI, K::array, U::none, false, nullptr},
        {&P::_roiVerticalProfile, stageROI, K::array, U::none, false, nullptr},
        {&P::_roiArrayData, stageROI, K::image, U::none, false, nullptr},
        {&P::_roiArrayDataFull, stageROI, K::image, U::none, false, nullptr},
        // The energies and the comparison.
        {&P::_roiVerticalEnergyProfile, stageEnergies, K::array, U::none, true, nullptr},
        {&P::_roiEnergy, stageEnergies, K::array, U::none, true, nullptr},
        {&P::_roiEnergyCenter, stageEnergies, K::array, U::none, true, nullptr},
        {&P::_roiEnergyRMS, stageEnergies, K::array, U::none, true, nullptr},
        {&P::_bunchEnergy, stageCompared, K::scalar, U::none, true, nullptr},
        {&P::_roiEnergyCenterDiff, stageCompared, K::array, U::none, true, nullptr},
        {&P::_energyProfile, stageCompared, K::array, U::none, true, nullptr},
        // The slice moments.
        {&P::_energyCalibrated, stageMoments, K::scalar, U::none, false, nullptr},
        {&P::_sliceTime, stageMoments, K::array, U::none, false, nullptr},
        {&P::_sliceCentroid, stageMoments, K::array, U::calibrated, true, &P::_sliceCentroidRows},
        {&P::_sliceSpread, stageMoments, K::array, U::calibrated, true, &P::_sliceSpreadRows},
        {&P::_sliceCurrent, stageMoments, K::array, U::none, true, nullptr},
        // The power profiles.
        {&P::_refCentroid, stagePower, K::array, U::calibrated, true, &P::_refCentroidRows},
        {&P::_refSpread, stagePower, K::array, U::calibrated, true, &P::_refSpreadRows},
        {&P::_refCurrent, stagePower, K::array, U::none, true, nullptr},
        {&P::_energyLoss, stagePower, K::array, U::calibrated, true, &P::_energyLossRows},
        {&P::_powerLoss, stagePower, K::array, U::calibrated, true, &P::_powerLossRows},
        {&P::_powerSpread, stagePower, K::array, U::calibrated, true, &P::_powerSpreadRows},
        {&P::_pulseEnergyLoss, stagePower, K::scalar, U::calibrated, true, &P::_pulseEnergyLossRows},
        {&P::_pulseEnergySpread, stagePower, K::scalar, U::calibrated, true, &P::_pulseEnergySpreadRows},
        {&P::_pulseFWHM, stagePower, K::scalar, U::none, true, nullptr},
        {&P::_pulseRMS, stagePower, K::scalar, U::none, true, nullptr},
        {&P::_timeShift, stagePower, K::scalar, U::none, true, nullptr},
        {&P::_spreadConstantUsed, stagePower, K::scalar, U::calibrated, true, &P::_spreadConstantUsedRows},
        {&P::_energyRatio, stagePower, K::scalar, U::none, true, nullptr},
        {&P::_powerCorrelation, stagePower, K::scalar, U::none, true, nullptr},
        {&P::_refChoiceAge, stagePower, K::scalar, U::none, false, nullptr},
        {&P::_refChoiceDistance, stagePower, K::scalar, U::none, false, nullptr},
        // The reference's energy waveforms: units only.
        {&P::_refCentroidJitter, stageReference, K::array, U::calibrated, false, &P::_refCentroidJitterRows},
        {&P::_refROISliceCentroid, stageReference, K::array, U::calibrated, false, &P::_refROISliceCentroidRows},
        {&P::_refROISliceSpread, stageReference, K::array, U::calibrated, false, &P::_refROISliceSpreadRows},
    };
    _outputs.clear();
    for (const Row &row : rows) {
        Output o;
        o.param = this->*row.param;
        o.stage = row.stage;
        o.kind = row.kind;
        o.unit = row.unit;
        o.intensity = row.intensity;
        // Clients start with nothing: INVALID (UDF), as the records start.
        o.posted = {epicsAlarmUDF, epicsSevInvalid};
        _outputs.push_back(o);
        if (row.twin) {
            Output rowsUnit = o;
            rowsUnit.param = this->*row.twin;
            rowsUnit.unit = U::rows;
            // Twins refer to each other by index because push_back may move the elements. For
            // example, _sliceCentroid lands at index 27: the size is then 28, so its twin is 28,
            // and the rows output, pushed next at 28, points back to 27.
            _outputs.back().twin = static_cast<int>(_outputs.size());
            rowsUnit.twin = static_cast<int>(_outputs.size()) - 1;
            _outputs.push_back(rowsUnit);
        }
    }
    int highest = 0;
    for (const Output &o : _outputs)
        highest = std::max(highest, o.param);
    // One entry per parameter number up to the highest output, with -1 for the parameters that are
    // no output. If the highest is 120, there are 121 entries, and a lookup needs only a bounds
    // check and one access.
    _outputOf.assign(static_cast<size_t>(highest) + 1, -1);
    for (size_t i = 0; i < _outputs.size(); ++i)
        _outputOf[static_cast<size_t>(_outputs[i].param)] = static_cast<int>(i);
    // The floating-point results start as NaN, so that an alarm reaches their records
    // before the first frame produced them (asyn calls back no parameter without a
    // value); the others start without one.
    for (Output &o : _outputs) {
        if (o.kind != K::scalar)
            continue;
        asynParamType type;
        // The library's own type decides which overload of stage an output accepts and how
        // applyScalarOutputs writes it. If the type cannot be read, the output counts as an
        // integer.
        o.floating = getParamType(o.param, &type) == asynSuccess && type == asynParamFloat64;
        if (o.floating) {
            o.number = NAN;
            // NaN counts as a known value. An integer output stays unknown until its first stage
            // call, and listeners are not told that it was produced before then.
            o.known = true;
            setDoubleParam(o.param, NAN);
        }
        // The library gets the same alarm as posted holds. Were they to differ, applyScalarAlarms
        // would find no change and leave the record with the wrong one.
        setParamAlarmStatus(o.param, o.posted.status);
        setParamAlarmSeverity(o.param, o.posted.severity);
    }
    // What results listeners get: every output but the images, in the table's order.
    _results.clear();
    // Entry i of _results belongs to the output at index _resultOutputs[i]. Images are skipped, so
    // the two numberings drift apart after the first image and must not be mixed.
    _resultOutputs.clear();
    for (size_t i = 0; i < _outputs.size(); ++i) {
        const Output &o = _outputs[i];
        if (o.kind == K::image)
            continue;
        soran::FrameResult r;
        getParamName(o.param, &r.name);
        if (o.kind == K::scalar)
            r.kind = o.floating ? soran::FrameResult::Real : soran::FrameResult::Integer;
        else
            r.kind = o.param == _roiProfile || o.param == _roiVerticalProfile ? soran::FrameResult::IntegerArray
                                                                               : soran::FrameResult::RealArray;
        r.alarmStatus = o.posted.status;
        r.alarmSeverity = o.posted.severity;
        _results.push_back(r);
        _resultOutputs.push_back(i);
    }
    // Then the beam data matched to the frame (no output of the rule: every frame has them).
    const struct {
        int param;
        soran::FrameResult::Kind kind;
    } beam[] = {{_pdxCharge, soran::FrameResult::Real},
                {_pdxChargeMatch, soran::FrameResult::Integer},
                {_pdxChargePulsesBehind, soran::FrameResult::Integer},
                {_pdxGDET, soran::FrameResult::Real},
                {_pdxGDETMatch, soran::FrameResult::Integer}};
    // These five entries follow the outputs, from index _resultOutputs.size() on.
    // tellResultsListeners fills them by fixed positions 0 to 4, so a change of order or number
    // here needs the same change there.
    for (const auto &b : beam) {
        soran::FrameResult r;
        getParamName(b.param, &r.name);
        r.kind = b.kind;
        _results.push_back(r);
    }
}

// Only name and kind are copied. Both are set by initOutputs and left alone by
// tellResultsListeners, which rewrites the values, array pointers and alarms of the entries with
// every frame.
std::vector<soran::FrameResult> NDPluginSORAN::resultsLayout() const
{
    std::vector<soran::FrameResult> layout;
    for (const soran::FrameResult &r : _results) {
        soran::FrameResult entry;
        entry.name = r.name;
        entry.kind = r.kind;
        layout.push_back(entry);
    }
    return layout;
}

void NDPluginSORAN::addResultsListener(std::shared_ptr<soran::FrameResultsListener> listener)
{
    if (!listener)
        return;
    // The frame path walks this list while it holds the engine. A call made during a frame
    // therefore waits for its end, and the new listener's first results are those of the next
    // frame.
    epicsGuard<epicsMutex> engine(_engineMutex);
    _resultsListeners.push_back(std::move(listener));
}

// Refills the one _results vector in place and hands it to each listener in turn. It runs in
// processFrame after the waveform deliveries and before the port lock is taken again, so a slow
// listener delays the frame but does not hold up the port.
void NDPluginSORAN::tellResultsListeners(NDArray *pArray, const FrameInput &in, const FrameBeamData &beam,
                                         const FrameAction &action)
{
    if (_resultsListeners.empty())
        return;
    const FrameOutputs &f = _frameOutputs;
    for (size_t i = 0; i < _resultOutputs.size(); ++i) {
        const Output &o = _outputs[_resultOutputs[i]];
        soran::FrameResult &r = _results[i];
        // Worked out anew instead of read from posted, because the scalars' posted alarms are only
        // brought up to date by applyScalarAlarms, and processFrame tells the listeners before it
        // publishes the scalars.
        const OutputAlarm alarm = wantedAlarm(o, f);
        r.alarmStatus = alarm.status;
        r.alarmSeverity = alarm.severity;
        // Produced as its record has it: by the frame's stages, the arrays only while
        // waveforms are on, and never in the set of units not in use.
        r.produced = (f.produced & o.stage) && (o.kind == OutputKind::scalar || f.waveforms) &&
                     alarm.status != epicsAlarmDisable && (o.kind != OutputKind::scalar || o.known);
        // The value is filled in even when the output was not produced; it is then the one last
        // held, and the listener has to look at the produced flag.
        switch (r.kind) {
        case soran::FrameResult::Real:
            r.number = o.number;
            break;
        case soran::FrameResult::Integer:
            r.integer = o.integer;
            break;
        case soran::FrameResult::RealArray:
            // The pointer leads into the output's own vector, not to a copy. A listener that needs
            // the values after its call returns must copy them, as a later frame may change the
            // vector.
            r.doubles = o.doubles.data();
            r.count = o.doubles.size();
            break;
        case soran::FrameResult::IntegerArray:
            r.ints = o.ints.data();
            r.count = o.ints.size();
            break;
        }
    }
    // The beam data, in the order initOutputs gave them; the e-beam packet's only where
    // the frame looked it up (USE_CHARGE 0), as its records have it.
    soran::FrameResult *beamData = &_results[_resultOutputs.size()];
    beamData[0].number = beam.charge;
    beamData[1].integer = beam.chargeMatch;
    beamData[2].integer = beam.pulsesBehind;
    beamData[3].number = beam.gdet;
    beamData[4].integer = beam.gdetMatch;
    // Entries 0 to 2 come from the e-beam packet, 3 and 4 from the gas detector parameters. With
    // USE_CHARGE set, the first three are marked as not produced although entry 0 holds the charge
    // used.
    for (int k = 0; k < 5; ++k)
        beamData[k].produced = k >= 3 || beam.ebeamLooked;
    soran::FrameResultsHeader header;
    header.pulseId = beam.pulseId;
    header.uniqueId = pArray->uniqueId;
    header.timeStamp = pArray->epicsTS;
    // What endFrame will count this frame as.
    header.frameCounter = _framesFinished == INT32_MAX ? 0 : _framesFinished + 1;
    // The generation taken with the settings snapshot at the start of the frame, so a setting
    // written during the analysis is not credited to this frame.
    header.settingsGeneration = in.generation;
    header.analysed = action.frame.analysed;
    header.waveforms = f.waveforms;
    for (const auto &listener : _resultsListeners) {
        // The handler is inside the loop, so one failing listener costs neither the others their
        // results nor the frame its publication.
        try {
            listener->frameResults(header, _results);
        } catch (const std::exception &e) {
            SORAN_DP_LIMITED(flagPlugin, dpError)
                << "ERROR: A results listener failed on frame " << header.uniqueId << ": " << e.what() << Log::dp;
        }
    }
}

// Keeps the value in the output's row until applyScalarOutputs writes it; staging twice before
// that leaves the later value. A parameter that is not a floating-point scalar of the table is
// ignored without a message.
void NDPluginSORAN::stage(int param, double value)
{
    Output *o = outputOf(param);
    if (!o || o->kind != OutputKind::scalar || !o->floating)
        return;
    o->number = value;
    o->known = o->staged = true;
}

// The argument's type selects the overload, and nothing is converted: an integer staged for a
// Float64 parameter is dropped here, so the caller has to pass a double for it.
void NDPluginSORAN::stage(int param, epicsInt32 value)
{
    Output *o = outputOf(param);
    if (!o || o->kind != OutputKind::scalar || o->floating)
        return;
    o->integer = value;
    o->known = o->staged = true;
}

// Writes to the parameter library, so the port lock must be held. An output not staged since the
// last call keeps its library value and may only change its alarm. The alarms are set in the same
// call, so that the next parameter callbacks carry value and alarm together.
void NDPluginSORAN::applyScalarOutputs()
{
    for (Output &o : _outputs) {
        if (!o.staged)
            continue;
        // Taken back before the write, so that the next frame does not write this value again
        // unless it stages one.
        o.staged = false;
        if (o.floating)
            setResult(o.param, o.number);
        else
            setIntegerParam(o.param, o.integer);
    }
    applyScalarAlarms(_frameOutputs);
}

// Returns null for a parameter that is no output. The pointer is into _outputs and holds only
// until initOutputs builds the table again.
NDPluginSORAN::Output *NDPluginSORAN::outputOf(int param)
{
    if (param < 0 || static_cast<size_t>(param) >= _outputOf.size() || _outputOf[static_cast<size_t>(param)] < 0)
        return nullptr;
    return &_outputs[static_cast<size_t>(_outputOf[static_cast<size_t>(param)])];
}

// Gives the parameter to publish a calibrated quantity under. While the frame's unit is rows,
// _energyLoss yields _energyLossRows; the reference waveforms follow the reference's own unit,
// which may differ. Parameters without a twin, or outside the table, come back unchanged, so
// callers need no check of their own.
int NDPluginSORAN::unitParam(int calibratedParam) const
{
    if (calibratedParam < 0 || static_cast<size_t>(calibratedParam) >= _outputOf.size())
        return calibratedParam;
    const int index = _outputOf[static_cast<size_t>(calibratedParam)];
    if (index < 0)
        return calibratedParam;
    const Output &o = _outputs[static_cast<size_t>(index)];
    const bool rows = o.stage == stageReference ? _refUnitRows : _frameUnitRows;
    if (o.unit != OutputUnit::calibrated || o.twin < 0 || !rows)
        return calibratedParam;
    return _outputs[static_cast<size_t>(o.twin)].param;
}

/* ---------------------------------------------------------------------------------- */
/* The rule                                                                           */

NDPluginSORAN::FrameOutputs NDPluginSORAN::frameOutputs(const FrameInput &in, const FrameAction &action)
{
    // Besides filling the result, this updates the remembered units, so it has to run before
    // wantedAlarm is asked about the frame. An analysis that found a ROI but no usable energies,
    // for example, has the status, analysed and ROI stages set, and those from the energies on
    // stay unset.
    FrameOutputs f;
    f.waveforms = in.waveforms > 0;
    const Analysis &a = action.frame;
    // Tells whether outputs missing from this frame become invalid. A failed analysis counts, and
    // so does a frame with the automatic ROI off and no command. A frame spent on storing the
    // background or capturing a reference does not, so the results before it stay valid unless
    // they are marked stale.
    f.applies = a.analysed || (in.autoROI != 1 && !action.command);
    if (f.applies)
        f.produced |= stageStatus;
    if (a.analysed) {
        f.produced |= stageAnalysed;
        if (_processor.seedJudged())
            f.produced |= stageSeed;
    }
    if (a.succeeded)
        f.produced |= stageROI;
    if (a.energies)
        f.produced |= stageEnergies;
    if (a.compared)
        f.produced |= stageCompared;
    if (a.moments) {
        f.produced |= stageMoments;
        // The unit outlives the frame: a later frame without moments still has to know which of
        // two twins is disabled.
        _frameUnitKnown = true;
        _frameUnitRows = _processor.getSliceMoments().unit == soran::EnergyUnit::Rows;
    }
    if (a.power)
        f.produced |= stagePower;
    // The reference keeps a unit of its own, since it is analysed on other frames and may have
    // been in rows while the frames are calibrated, or the reverse.
    if (action.reference.moments) {
        f.produced |= stageReference;
        _refUnitKnown = true;
        _refUnitRows = _refProcessor.getSliceMoments().unit == soran::EnergyUnit::Rows;
    }
    // A reference analysed or captured: nothing compared with the one before holds.
    if (action.reference.analysed || action.captured)
        f.stale |= stagesOfReference;
    // Saturated pixels in the ROI: MINOR, and MAJOR beyond 1 % of its pixels.
    if (a.succeeded) {
        const unsigned long saturated = _processor.getSaturatedPixels();
        int width = 0, height = 0;
        _processor.getROISize(width, height);
        // In a ROI of 100 by 50 pixels, 50 saturated pixels give 5000 > 5000, which is false, so
        // MINOR; 51 give MAJOR. Multiplying the count by 100 avoids a division by an empty ROI's
        // size, and doubles keep the products from overflowing.
        const double pixels = static_cast<double>(width) * static_cast<double>(height);
        if (saturated > 0)
            f.saturation = {epicsAlarmHwLimit,
                            100.0 * static_cast<double>(saturated) > pixels ? epicsSevMajor : epicsSevMinor};
    }
    return f;
}

// The order of the tests is the rule: the unit not in use comes first, then what was produced,
// then what is missing or stale. It changes nothing itself, so it can be asked several times per
// frame with the same answer until posted changes.
NDPluginSORAN::OutputAlarm NDPluginSORAN::wantedAlarm(const Output &o, const FrameOutputs &f) const
{
    const bool reference = o.stage == stageReference;
    const bool known = reference ? _refUnitKnown : _frameUnitKnown;
    const bool rows = reference ? _refUnitRows : _frameUnitRows;
    // With the unit in rows, a calibrated output compares false with true and is disabled, while
    // its rows twin compares equal and goes on to the tests below. Until a unit is known, neither
    // twin is disabled.
    if (o.unit != OutputUnit::none && known && (o.unit == OutputUnit::rows) != rows)
        return {epicsAlarmDisable, epicsSevInvalid};
    // Arrays and images also need waveforms switched on. Without them, an array whose stage was
    // reached falls through and is treated like one that was not produced.
    if ((f.produced & o.stage) && (o.kind == OutputKind::scalar || f.waveforms))
        return o.intensity ? f.saturation : OutputAlarm();
    if ((f.applies && (o.stage & stagesOfFrames)) || (f.stale & o.stage))
        return {epicsAlarmUDF, epicsSevInvalid};
    // Neither produced, missing nor stale: returning the posted alarm makes the callers see no
    // difference, so they send nothing.
    return o.posted;
}

/* ---------------------------------------------------------------------------------- */
/* Deliveries                                                                         */

void NDPluginSORAN::repostOutputs(const FrameOutputs &f, const epicsTimeStamp &stamp)
{
    for (Output &o : _outputs) {
        // The mark is taken back for every output before any is skipped, so that none carries over
        // into the next frame. An array already delivered with this frame needs no second posting,
        // which is why this step follows the waveform deliveries.
        const bool delivered = o.delivered;
        o.delivered = false;
        if (o.kind != OutputKind::array || delivered)
            continue;
        const OutputAlarm wanted = wantedAlarm(o, f);
        if (wanted == o.posted)
            continue;
        o.posted = wanted;
        // The values it last had (none yet: an empty array), with the new alarm.
        if (o.param == _roiProfile || o.param == _roiVerticalProfile)
            soran::deliverToClients<asynInt32ArrayInterrupt>(asynStdInterfaces.int32ArrayInterruptPvt, o.param,
                                                              o.ints.data(), o.ints.size(), stamp, wanted.status,
                                                              wanted.severity);
        else
            soran::deliverToClients<asynFloat64ArrayInterrupt>(asynStdInterfaces.float64ArrayInterruptPvt, o.param,
                                                                o.doubles.data(), o.doubles.size(), stamp,
                                                                wanted.status, wanted.severity);
    }
}

// Sends nothing itself but marks the images whose alarm changed. processFrame calls it before
// deliverImages, so that an image with unchanged pixels still goes out with its new alarm.
void NDPluginSORAN::updateImageAlarms(const FrameOutputs &f)
{
    for (Output &o : _outputs) {
        if (o.kind != OutputKind::image)
            continue;
        const OutputAlarm wanted = wantedAlarm(o, f);
        if (wanted == o.posted)
            continue;
        o.posted = wanted;
        // The table has just two image outputs, so whatever is not the ROI image is the full one.
        // A third image row would need its own case here.
        const unsigned image = o.param == _roiArrayData ? imageROI : imageFullROI;
        // Kept apart from _changedImages, which is also set when an image has new pixels.
        _imagesAlarmChanged |= image;
        _changedImages |= image;
    }
}

// Changes the alarms in the parameter library only, under the port lock; clients learn of them
// with the next callParamCallbacks. The comparison with posted spares the library writes that
// would change nothing.
void NDPluginSORAN::applyScalarAlarms(const FrameOutputs &f)
{
    for (Output &o : _outputs) {
        if (o.kind != OutputKind::scalar)
            continue;
        const OutputAlarm wanted = wantedAlarm(o, f);
        if (wanted == o.posted)
            continue;
        o.posted = wanted;
        setParamAlarmStatus(o.param, wanted.status);
        setParamAlarmSeverity(o.param, wanted.severity);
    }
}

// Invalidates results between frames. Nothing is produced and applies is not set, so outputs
// outside the given stages keep their alarm, apart from a twin whose unit is not in use.
void NDPluginSORAN::markOutputsStale(unsigned stages)
{
    FrameOutputs f;
    f.stale = stages;
    // There is no frame to take a time stamp from, so the arrays sent again carry the present
    // time.
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    updateImageAlarms(f);
    repostOutputs(f, now);
    applyScalarAlarms(f);
    // The scalar alarms set just before reach clients only through this call. The arrays went out
    // directly in repostOutputs, and the images are merely marked for a later delivery.
    callParamCallbacks();
}

// Returns the alarm last decided for the output, without working it out again, so
// updateImageAlarms has to run first for a frame's image to carry the right one. A parameter
// outside the table gets the default alarm.
NDPluginSORAN::OutputAlarm NDPluginSORAN::imageAlarm(int reason) const
{
    if (reason < 0 || static_cast<size_t>(reason) >= _outputOf.size() || _outputOf[static_cast<size_t>(reason)] < 0)
        return OutputAlarm();
    return _outputs[static_cast<size_t>(_outputOf[static_cast<size_t>(reason)])].posted;
}
