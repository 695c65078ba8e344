#ifndef SORAN_ENGINE_TEST_SUPPORT_H
#define SORAN_ENGINE_TEST_SUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <NDArray.h>

#include "ImageProcessor.h"
#include "NDPluginSORANProperties.h"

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

typedef std::unique_ptr<NDArray> Image;

/* A stand-alone w x h image of 16-bit pixels, every pixel = value. */
Image makeImage(size_t w, size_t h, epicsUInt16 value = 0, NDDataType_t type = NDUInt16);
epicsUInt16 *pixels(NDArray &image);
const epicsUInt16 *pixels(const NDArray &image);
inline epicsUInt16 &at(NDArray &image, size_t x, size_t y)
{
    return pixels(image)[y * image.dims[0].size + x];
}
/* Sets the pixels of columns x0..x1 and rows y0..y1 (inclusive). */
void fillRect(NDArray &image, size_t x0, size_t y0, size_t x1, size_t y1, epicsUInt16 value);

/* A processor set up with its own tuning record (defaults unless changed). */
struct Engine {
    Engine();
    NDPluginSORANProperties properties;
    std::unique_ptr<TestProcessor> processor;
    TestProcessor &operator*() { return *processor; }
    TestProcessor *operator->() { return processor.get(); }
};

/* A directory of its own for one test, removed with everything in it afterwards. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return _path; }
    std::string file(const std::string &name) const { return _path + "/" + name; }
    /* Names of the entries in the directory, sorted. */
    std::vector<std::string> entries() const;

private:
    std::string _path;
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);

/* Lines containing text. */
int countLines(const std::vector<std::string> &lines, const std::string &text);

#endif
