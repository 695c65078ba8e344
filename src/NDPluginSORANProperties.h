#ifndef SORAN_NDPLUGINSORANPROPERTIES_H
#define SORAN_NDPLUGINSORANPROPERTIES_H

/*
 * Tuning values of the image analysis. The plugin owns one record and refreshes it
 * from its parameters before every frame, unchecked; both image processors read it
 * through a pointer. Written and read under the plugin's port lock only.
 */
class NDPluginSORANProperties {
public:
    NDPluginSORANProperties();
    virtual ~NDPluginSORANProperties();

    int _maxRoiW;          /* limit on the horizontal growth of the segmented region, pixels */
    int _maxRoiH;          /* limit on its vertical growth */
    int _averageRegion;    /* reach r of the seed-averaging square (side r + 1) */
    int _averagePercent;   /* segmentation threshold, percent of the seed's beam average */
    int _scanIntervalX;    /* spacing of the sampled columns; width of the provisional band */
    int _scanIntervalY;    /* spacing of the sampled rows */
    int _extraX;           /* margin added left and right of the segmented region */
    int _extraY;           /* margin added above and below it */
    double _strengthParam; /* calibration divisor of the energy computation */
    int _selectedSlice;    /* slice whose profiles are published; used as unsigned 16-bit */
};

#endif
