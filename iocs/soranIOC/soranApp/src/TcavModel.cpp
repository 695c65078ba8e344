#include "TcavModel.h"

#include <algorithm>
#include <cmath>

namespace {

const double pi = 3.14159265358979323846;
const std::size_t gaussTableSize = 65536; /* indexed by 16 random bits */

/* splitmix64: a small, well-mixed generator whose sequence depends on nothing but
 * its state (the same on every machine). */
std::uint64_t splitmix64(std::uint64_t &state)
{
    state += 0x9E3779B97F4A7C15ull; // wraps, as intended
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* A hash of a sensor pixel for the fixed pattern. */
std::uint32_t pixelHash(std::uint32_t x, std::uint32_t y)
{
    std::uint64_t s = (static_cast<std::uint64_t>(x) << 32) ^ y ^ 0xC0FFEEull;
    return static_cast<std::uint32_t>(splitmix64(s) >> 32);
}

/* Shape constants, relative to the sensor size. */
const double lengthFraction = 0.225;  /* half bunch length / sensor width */
const double tiltFraction = 0.05;     /* centroid change over a half length / height */
const double bowFraction = 0.06;      /* curvature at the bunch ends / height */
const double sigmaFraction = 0.018;   /* rms energy spread in the core / height */
const double lasingFirst = -0.15;     /* lasing window, in half lengths from the centre */
const double lasingLast = 0.45;
const double lasingEdge = 0.05;
const double lasingWidening = 0.6;    /* extra spread at the window's centre */
const double lasingBaseWidening = 1.04;

double lasingWeight(double u)
{
    return 0.5 * (std::tanh((u - lasingFirst) / lasingEdge) - std::tanh((u - lasingLast) / lasingEdge));
}

} // namespace

bool TcavSettings::operator==(const TcavSettings &o) const
{
    return sensorWidth == o.sensorWidth && sensorHeight == o.sensorHeight && minX == o.minX &&
           minY == o.minY && sizeX == o.sizeX && sizeY == o.sizeY && beamOn == o.beamOn &&
           lasingOn == o.lasingOn && beamX == o.beamX && beamY == o.beamY &&
           intensity == o.intensity && offset == o.offset && noise == o.noise &&
           lasingLoss == o.lasingLoss;
}

TcavModel::TcavModel() : _configured(false), _gauss(gaussTableSize), _state(0)
{
    // Box-Muller from a fixed generator: the table is the same in every run.
    std::uint64_t s = 0x5EEDull;
    for (std::size_t i = 0; i < gaussTableSize; i += 2) {
        const double u1 = (static_cast<double>(splitmix64(s) >> 11) + 1.0) * 0x1.0p-53;
        const double u2 = static_cast<double>(splitmix64(s) >> 11) * 0x1.0p-53;
        const double r = std::sqrt(-2.0 * std::log(u1));
        _gauss[i] = static_cast<float>(r * std::cos(2.0 * pi * u2));
        _gauss[i + 1] = static_cast<float>(r * std::sin(2.0 * pi * u2));
    }
    seed(1);
}

double TcavModel::halfLength(const TcavSettings &s)
{
    return lengthFraction * s.sensorWidth;
}

void TcavModel::lasingWindow(const TcavSettings &s, double &first, double &last)
{
    first = s.beamX + lasingFirst * halfLength(s);
    last = s.beamX + lasingLast * halfLength(s);
}

TcavColumn TcavModel::column(const TcavSettings &s, double sensorX)
{
    const double half = halfLength(s);
    const double u = half > 0.0 ? (sensorX - s.beamX) / half : 0.0;
    const double h = s.sensorHeight;
    TcavColumn c;
    // A flat-topped current profile with steep edges and a spike near the head.
    const double edge = std::pow(u / 0.85, 8.0);
    const double spike = (u + 0.45) / 0.18;
    c.current = std::exp(-0.5 * edge) * (1.0 + 0.35 * std::exp(-spike * spike));
    c.centroid = s.beamY + tiltFraction * h * u + bowFraction * h * u * u;
    c.sigma = sigmaFraction * h * (1.0 + 0.15 * u * u);
    if (s.lasingOn) {
        // Energy grows with the row number: the energy the slices lose moves them
        // towards row 0.
        const double w = lasingWeight(u);
        c.centroid -= s.lasingLoss * w;
        c.sigma *= lasingBaseWidening + lasingWidening * w;
    }
    return c;
}

double TcavModel::background(const TcavSettings &s, int sensorX, int sensorY)
{
    const double w = s.sensorWidth > 0 ? s.sensorWidth : 1;
    const double h = s.sensorHeight > 0 ? s.sensorHeight : 1;
    const std::uint32_t ux = static_cast<std::uint32_t>(sensorX);
    const std::uint32_t uy = static_cast<std::uint32_t>(sensorY);
    // Column stripes (-4 ... 4), pixel pattern (0 ... 5) and a gentle gradient.
    const int stripe = static_cast<int>(pixelHash(ux, 0xFFFFFFFFu) % 9u) - 4;
    const int dots = static_cast<int>(pixelHash(ux, uy) % 6u);
    return s.offset + 12.0 * sensorX / w + 8.0 * sensorY / h + stripe + dots;
}

void TcavModel::configure(const TcavSettings &settings)
{
    if (_configured && settings == _settings)
        return;
    _settings = settings;
    _configured = true;
    rebuild();
}

void TcavModel::rebuild()
{
    const TcavSettings &s = _settings;
    const std::size_t w = s.sizeX > 0 ? static_cast<std::size_t>(s.sizeX) : 0;
    const std::size_t h = s.sizeY > 0 ? static_cast<std::size_t>(s.sizeY) : 0;
    _mean.assign(w * h, 0.0f);
    const double sigma0 = sigmaFraction * s.sensorHeight;
    for (std::size_t x = 0; x < w; ++x) {
        const int sx = s.minX + static_cast<int>(x);
        const TcavColumn c = column(s, sx);
        const double peak = (s.beamOn && c.sigma > 0.0) ? s.intensity * c.current * sigma0 / c.sigma : 0.0;
        for (std::size_t y = 0; y < h; ++y) {
            const int sy = s.minY + static_cast<int>(y);
            double v = background(s, sx, sy);
            if (peak > 0.0) {
                const double d = (sy - c.centroid) / c.sigma;
                if (d > -8.0 && d < 8.0)
                    v += peak * std::exp(-0.5 * d * d);
            }
            _mean[y * w + x] = static_cast<float>(v);
        }
    }
}

double TcavModel::mean(int x, int y) const
{
    if (x < 0 || y < 0 || x >= _settings.sizeX || y >= _settings.sizeY)
        return 0.0;
    return _mean[static_cast<std::size_t>(y) * static_cast<std::size_t>(_settings.sizeX) +
                 static_cast<std::size_t>(x)];
}

void TcavModel::seed(epicsUInt32 seed)
{
    _state = 0x243F6A8885A308D3ull ^ seed;
}

void TcavModel::render(epicsUInt16 *out)
{
    const std::size_t n = _mean.size();
    const float noise = static_cast<float>(_settings.noise);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 3u) == 0)
            bits = splitmix64(_state);
        const float g = _gauss[bits & 0xFFFFu];
        bits >>= 16;
        const float v = std::nearbyint(_mean[i] + noise * g);
        out[i] = v <= 0.0f ? 0 : (v >= 65535.0f ? 65535 : static_cast<epicsUInt16>(v));
    }
}
