#ifndef SORAN_SIMTCAV_TCAVMODEL_H
#define SORAN_SIMTCAV_TCAVMODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <epicsTypes.h>

/*
 * What the simulated camera sees: the screen behind a transverse deflecting cavity.
 * Columns (x) are time along the bunch, rows (y) energy, which grows with the row
 * number (the plugin's start value ENERGY_DIRECTION 1); the model has no energy scale
 * of its own, its energies are rows. The streaked bunch is a tilted, curved band; its
 * columns carry the current profile, its rows the energy spread of each time slice.
 * On top sit a camera offset, a fixed-pattern background (the same in every frame,
 * whatever the seed) and read noise.
 *
 * Lasing: the slices in the lasing window (the part of the bunch from 15 % of its
 * half length before its centre to 45 % after it) lose energy: their energy
 * centroid moves by lasingLoss rows towards smaller y and their energy spread grows
 * by up to 60 %. Every other slice keeps its centroid; the whole bunch widens by 4 %
 * (the spread the lasing adds everywhere), so each slice's peak row lies a little
 * lower with lasing than without.
 *
 * All coordinates are sensor pixels; a frame is the readout region of sizeX x sizeY
 * pixels whose first pixel is sensor pixel (minX, minY).
 */
struct TcavSettings {
    int sensorWidth = 0;
    int sensorHeight = 0;
    int minX = 0;
    int minY = 0;
    int sizeX = 0;
    int sizeY = 0;
    bool beamOn = true;
    bool lasingOn = false;
    double beamX = 0.0;      /* sensor column of the bunch centre (time) */
    double beamY = 0.0;      /* sensor row of the bunch centre (energy) */
    double intensity = 0.0;  /* peak counts of the band above the background */
    double offset = 0.0;     /* camera offset, counts */
    double noise = 0.0;      /* rms read noise, counts */
    double lasingLoss = 0.0; /* rows the lasing slices move by */

    bool operator==(const TcavSettings &o) const;
    bool operator!=(const TcavSettings &o) const { return !(*this == o); }
};

/* Shape of the band for one sensor column, as the model draws it. */
struct TcavColumn {
    double current;  /* relative current, 0 outside the bunch, about 1 in its core */
    double centroid; /* energy centroid, sensor row */
    double sigma;    /* rms energy spread, rows */
};

/*
 * Not thread-safe: one thread (the camera's acquisition thread, or a test) uses a
 * model. configure() and seed() allocate; render() does not.
 */
class TcavModel {
public:
    TcavModel();
    TcavModel(const TcavModel &) = delete;
    TcavModel &operator=(const TcavModel &) = delete;

    /* Takes the settings; rebuilds the noiseless image when they differ from the
     * last ones (the noise sequence goes on). */
    void configure(const TcavSettings &settings);
    /* Restarts the noise sequence: the n-th frame after seed(s) is the same for the
     * same s and settings. */
    void seed(epicsUInt32 seed);
    /* Writes the next frame (sizeX x sizeY pixels, row after row) to out: the
     * noiseless image plus noise, rounded and clipped to 0 ... 65535. */
    void render(epicsUInt16 *out);

    const TcavSettings &settings() const { return _settings; }
    /* The noiseless value of frame pixel (x, y) under the current settings. */
    double mean(int x, int y) const;

    /* The band at a sensor column under these settings (beam on or off). */
    static TcavColumn column(const TcavSettings &settings, double sensorX);
    /* Half the bunch length in columns, and the lasing window as sensor columns. */
    static double halfLength(const TcavSettings &settings);
    static void lasingWindow(const TcavSettings &settings, double &first, double &last);
    /* Offset plus fixed pattern at a sensor pixel. */
    static double background(const TcavSettings &settings, int sensorX, int sensorY);

private:
    void rebuild();

    TcavSettings _settings;
    bool _configured;
    std::vector<float> _mean;   /* sizeX * sizeY noiseless pixels */
    std::vector<float> _gauss;  /* 65536 samples of the unit normal distribution */
    std::uint64_t _state;       /* noise generator state */
};

#endif
