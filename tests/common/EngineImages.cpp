/*
 * Creates and fills 16-bit test images and moves whole files to and from strings, in binary mode
 * so that the bytes stay unchanged.
 */
#include "EngineImages.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace soran {
namespace test {

Image makeImage(size_t w, size_t h, epicsUInt16 value, soran::PixelType type)
{
    // Two bytes per pixel whatever the type, and never a request for zero bytes, even for an image
    // without pixels.
    const size_t bytes = std::max<size_t>(w * h * 2, 2);
    Image image(new soran::Image(w, h, type, bytes));
    epicsUInt16 *p = image->pixels();
    std::fill(p, p + w * h, value);
    return image;
}

epicsUInt16 *pixels(soran::Image &image)
{
    return image.pixels();
}

const epicsUInt16 *pixels(const soran::Image &image)
{
    return image.pixels();
}

void fillRect(soran::Image &image, size_t x0, size_t y0, size_t x1, size_t y1, epicsUInt16 value)
{
    // Both ends are included and nothing is clipped: x1 and y1 must lie inside the image.
    for (size_t y = y0; y <= y1; ++y)
        for (size_t x = x0; x <= x1; ++x)
            at(image, x, y) = value;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace test
} // namespace soran
