#ifndef SORAN_ENGINE_TEST_SUPPORT_H
#define SORAN_ENGINE_TEST_SUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Image.h"

#include "EngineImages.h"
#include "ImageProcessor.h"
#include "AnalysisSettings.h"
#include "TempDir.h"

/*
 * A processor whose steps the engine tests drive one at a time. What a test reads of an
 * analysis goes through the public getters (roiOf below for the ROI). Two kinds of test
 * access remain, through this derived class, each the narrowest that keeps a test's
 * strength:
 *  - the protected steps, called on their own so that a test aims at the boundaries of
 *    one step (through process the steps before would decide most of its inputs);
 *  - the state below, by name: the inputs of a step as the step before leaves them,
 *    a few states no sequence of public calls reaches (a reference analysis whose ROI
 *    status failed afterwards), and read-only views of what no getter shows (the seed,
 *    the region before its margins, the visit mask, the row left in the scratch row,
 *    the energy normalisation, the memory the slice vectors keep).
 * No test writes through a getter's reference.
 */
class TestProcessor : public ImageProcessor {
public:
    using ImageProcessor::calculateEnergy;
    using ImageProcessor::calculateSliceEnergyRMS;
    using ImageProcessor::compareWithReference;
    using ImageProcessor::findCoarseROIPoints;
    using ImageProcessor::findROI;
    using ImageProcessor::findROIPoints;
    using ImageProcessor::getSquareAverage;
    using ImageProcessor::saveROI;
    using ImageProcessor::scanMax;
    using ImageProcessor::segment;
    using ImageProcessor::sliceROI;
    using ImageProcessor::sumColumn;
    using ImageProcessor::sumColumn2;
    using ImageProcessor::sumRow;
    using ImageProcessor::sumRow2;

    /* Inputs of a step, as the step before leaves them. */
    /* The ROI the detection leaves: corners (inclusive) and size; the cut-out's input. */
    void setROI(int x0, int y0, int x1, int y1);
    /* The ROI image: the cut-out's output, the input of the slicing and the statistics. */
    soran::Image &roiImage() { return _roiArray; }
    /* The reference store (the full ROI image), which a test makes no image. */
    soran::Image &fullROIImage() { return _roiArrayFull; }
    /* Column counts and totals of the first slices: the energies' input. */
    void setSlices(const std::vector<int> &columns, const std::vector<int> &totals);
    /* Row profile entries and the normalisation of the energies: the statistics' input. */
    void setSliceRow(unsigned short slice, size_t row, int total) { _roiVerticalProjection[slice][row] = total; }
    void setFudge(double fudge) { _fudge = fudge; }
    void setSliceEnergy(unsigned short slice, double energy) { _energy[slice] = energy; }

    /* States no sequence of public calls reaches, and outputs a test checks are kept. */
    void setROIStatus(ROIStatus_t status) { _roiErrorStatus = status; }
    void setEnergyProfileStatus(EnergyProfileStatus_t status) { _energyStatus = status; }
    void setBunchEnergy(double energy) { _bunchEnergy = energy; }

    /* What no getter shows. */
    int seedX() const { return _seedX; }
    int seedY() const { return _seedY; }
    /* The box of the pixels the last fill accepted, before margins and clipping. */
    int regionLeft() const { return _roiX1; }
    int regionRight() const { return _roiX2; }
    int regionTop() const { return _roiY1; }
    int regionBottom() const { return _roiY2; }
    /* The visit mask: 0 not examined, 150 examined, 250 part of the region. */
    unsigned char mask(int x, int y) const { return _visitMask[x][y]; }
    /* The row the line sums and the slicing leave in the scratch row. */
    const std::vector<epicsUInt16> &scratchRow() const { return _imageRow; }
    double fudge() const { return _fudge; }
    /* The per-slice vectors themselves, for the memory they keep. */
    const Waveforms &sliceProfiles() const { return _roiVerticalProjection; }
    const WaveformsDouble &sliceEnergies() const { return _sliceEnergy; }
};

/* The ROI of the last analysis, read through getROIPoints and getROISize. */
struct ROI {
    Point topLeft, bottomRight;
    int w = 0, h = 0;
};
ROI roiOf(ImageProcessor &processor);

/* A processor set up with its own tuning record (defaults unless changed). */
struct Engine {
    Engine();
    soran::AnalysisSettings properties;
    std::unique_ptr<TestProcessor> processor;
    TestProcessor &operator*() { return *processor; }
    TestProcessor *operator->() { return processor.get(); }
};

/* Lines containing text. */
int countLines(const std::vector<std::string> &lines, const std::string &text);

#endif
