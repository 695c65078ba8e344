/*
 * Gives engine tests a processor with its own tuning record, sets the inputs of single steps
 * directly, and reads back ROI results and log lines.
 */
#include "EngineTestSupport.h"

Engine::Engine() : processor(new TestProcessor)
{
    processor->setProperties(&properties);
}

void TestProcessor::setROI(int x0, int y0, int x1, int y1)
{
    _topROI.x = x0;
    _topROI.y = y0;
    _bottomROI.x = x1;
    _bottomROI.y = y1;
    // Both corners are inclusive: 10 to 14 gives 5, and x1 = x0 - 1 gives 0.
    _roiW = x1 + 1 - x0;
    _roiH = y1 + 1 - y0;
}

void TestProcessor::setSlices(const std::vector<int> &columns, const std::vector<int> &totals)
{
    // Slices past the given entries keep their values.
    for (size_t i = 0; i < columns.size(); ++i)
        _sliceSize[i] = columns[i];
    for (size_t i = 0; i < totals.size(); ++i)
        _roiProjection[i] = totals[i];
}

ROI roiOf(ImageProcessor &processor)
{
    ROI roi;
    processor.getROIPoints(roi.topLeft, roi.bottomRight);
    processor.getROISize(roi.w, roi.h);
    return roi;
}

int countLines(const std::vector<std::string> &lines, const std::string &text)
{
    int n = 0;
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}
