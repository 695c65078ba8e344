#ifndef SORAN_TEST_CAMERA_SCENE_H
#define SORAN_TEST_CAMERA_SCENE_H

/*
 * Camera-like frames for the engine and analyze tests: a streaked bunch on a screen seen by a
 * 16-bit camera. Columns are time, rows energy. Frame and background share the camera
 * offset and a fixed pattern (column stripes and pixel dots); each has read noise of
 * its own (the background is one captured frame without beam). The band's current is
 * flat-topped with a spike near the head; its centroid row moves by `tilt` rows over
 * half the bunch length and bends by `bow` rows at its ends. Pixels are rounded and
 * clipped to 0 ... 65535, so a bright band saturates.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "EngineImages.h"
#include "ImageProcessor.h"

struct CameraScene {
    size_t w = 640, h = 480;
    double offset = 100, noise = 8;
    bool beamOn = true;
    double cx = 320, cy = 240;   /* bunch centre */
    double halfLength = 144;     /* columns */
    double sigma = 8.6;          /* rms energy spread of a slice, rows */
    double peak = 2000;          /* counts above the background in the core */
    double tilt = 0, bow = 0;    /* rows at u = 1 */
    double spike = 0.35;         /* extra current of the spike near the head */
    std::vector<std::pair<size_t, size_t>> hotPixels; /* 65535 in the frame */
    bool hotInBackground = false;                     /* ... and in the background too */

    /* Relative current at u = (x - cx) / halfLength. */
    double current(double u) const
    {
        const double edge = std::pow(u / 0.85, 8.0), head = (u + 0.45) / 0.18;
        return std::exp(-0.5 * edge) * (1.0 + spike * std::exp(-head * head));
    }
    double centroid(double x) const
    {
        const double u = (x - cx) / halfLength;
        return cy + tilt * u + bow * u * u;
    }
    /* The noiseless beam signal above the background at (x, y). */
    double beam(size_t x, size_t y) const
    {
        if (!beamOn)
            return 0.0;
        const double u = (static_cast<double>(x) - cx) / halfLength;
        const double d = (static_cast<double>(y) - centroid(static_cast<double>(x))) / sigma;
        return peak * current(u) * std::exp(-0.5 * d * d);
    }
    double pattern(size_t x, size_t y) const
    {
        const uint32_t stripe = static_cast<uint32_t>(x * 2654435761u) >> 28;        /* 0 ... 15 */
        const uint32_t dot = static_cast<uint32_t>((x * 73856093u) ^ (y * 19349663u)) % 6u;
        return offset + static_cast<double>(stripe % 9) - 4.0 + dot;
    }
    Image render(bool withBeam, uint32_t seed) const
    {
        Image image = makeImage(w, h);
        std::mt19937 random(seed);
        std::normal_distribution<double> gauss(0.0, noise);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                double v = pattern(x, y) + gauss(random) + (withBeam ? beam(x, y) : 0.0);
                v = std::nearbyint(v);
                at(*image, x, y) = static_cast<epicsUInt16>(std::min(65535.0, std::max(0.0, v)));
            }
        for (const auto &p : hotPixels)
            if (withBeam || hotInBackground)
                at(*image, p.first, p.second) = 65535;
        return image;
    }
    Image frame(uint32_t seed) const { return render(true, seed); }
    Image background(uint32_t seed) const { return render(false, seed + 1000003u); }

    /* The noiseless beam pixel of largest signal (the first of equals). */
    std::pair<size_t, size_t> brightest() const
    {
        std::pair<size_t, size_t> best(0, 0);
        double value = -1;
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                if (beam(x, y) > value) {
                    value = beam(x, y);
                    best = std::make_pair(x, y);
                }
        return best;
    }
    /* Share of the noiseless beam signal inside the inclusive rectangle, counting only
     * the pixels of at least `floor` times the beam's largest signal (0: all of it). */
    double share(const Point &topLeft, const Point &bottomRight, double floor = 0.0) const
    {
        double limit = 0.0;
        if (floor > 0.0) {
            const std::pair<size_t, size_t> top = brightest();
            limit = floor * beam(top.first, top.second);
        }
        double inside = 0, total = 0;
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const double b = beam(x, y);
                if (b < limit || b <= 0.0)
                    continue;
                total += b;
                if (static_cast<int>(x) >= topLeft.x && static_cast<int>(x) <= bottomRight.x &&
                    static_cast<int>(y) >= topLeft.y && static_cast<int>(y) <= bottomRight.y)
                    inside += b;
            }
        return total > 0 ? inside / total : 0.0;
    }
};

#endif
