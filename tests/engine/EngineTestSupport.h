#ifndef SORAN_ENGINE_TEST_SUPPORT_H
#define SORAN_ENGINE_TEST_SUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <NDArray.h>

#include "EngineImages.h"
#include "ImageProcessor.h"
#include "NDPluginSORANProperties.h"
#include "TempDir.h"

/* A processor whose protected steps and state the tests reach directly. */
class TestProcessor : public ImageProcessor {
public:
    using ImageProcessor::calculateEnergy;
    using ImageProcessor::calculateSliceEnergyRMS;
    using ImageProcessor::compareWithReference;
    using ImageProcessor::eval;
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

    using ImageProcessor::_bottomROI;
    using ImageProcessor::_charge;
    using ImageProcessor::_diffPeakSliceEnergy;
    using ImageProcessor::_energy;
    using ImageProcessor::_energyProfile;
    using ImageProcessor::_energyStatus;
    using ImageProcessor::_fudge;
    using ImageProcessor::_imageRow;
    using ImageProcessor::_peakSliceEnergy;
    using ImageProcessor::_roiArray;
    using ImageProcessor::_roiArrayFull;
    using ImageProcessor::_roiErrorStatus;
    using ImageProcessor::_roiH;
    using ImageProcessor::_roiProjection;
    using ImageProcessor::_roiSlices;
    using ImageProcessor::_roiVerticalProjection;
    using ImageProcessor::_roiW;
    using ImageProcessor::_roiX1;
    using ImageProcessor::_roiX2;
    using ImageProcessor::_roiY1;
    using ImageProcessor::_roiY2;
    using ImageProcessor::_seedX;
    using ImageProcessor::_seedY;
    using ImageProcessor::_sliceEnergy;
    using ImageProcessor::_sliceEnergyRMS;
    using ImageProcessor::_sliceSize;
    using ImageProcessor::_topROI;
    using ImageProcessor::_visitMask;
    using ImageProcessor::_bunchEnergy;

    unsigned char mask(int x, int y) const { return _visitMask[x][y]; }
};

/* A processor set up with its own tuning record (defaults unless changed). */
struct Engine {
    Engine();
    NDPluginSORANProperties properties;
    std::unique_ptr<TestProcessor> processor;
    TestProcessor &operator*() { return *processor; }
    TestProcessor *operator->() { return processor.get(); }
};

/* Lines containing text. */
int countLines(const std::vector<std::string> &lines, const std::string &text);

#endif
