/*
 * Sets the starting values of the analysis tuning record.
 */
#include "NDPluginSORANProperties.h"

// Reach 1 averages the seed over 2 x 2 pixels; the threshold is half that average.
NDPluginSORANProperties::NDPluginSORANProperties()
    : _maxRoiW(100), _maxRoiH(100), _averageRegion(1), _averagePercent(50), _scanIntervalX(10),
      _scanIntervalY(10), _extraX(0), _extraY(0), _strengthParam(0.0), _selectedSlice(0)
{
}

NDPluginSORANProperties::~NDPluginSORANProperties() {}
