#ifndef SORAN_TEST_ENGINE_IMAGES_H
#define SORAN_TEST_ENGINE_IMAGES_H

/*
 * Images for the tests that drive the analysis engine directly (tests/engine,
 * tests/analyze): 16-bit images of the engine (soran::Image) and their pixels, and whole files read
 * and written. The names live in soran::test and are brought into the global namespace
 * here, so that a program that links soran_test_common without this header (the plugin
 * tests have an Image of their own) never meets them.
 */
#include <cstddef>
#include <memory>
#include <string>

#include "Image.h"
#include <epicsTypes.h>

namespace soran {
namespace test {

typedef std::unique_ptr<soran::Image> Image;

/* A stand-alone w x h image of 16-bit pixels, every pixel = value. */
Image makeImage(size_t w, size_t h, epicsUInt16 value = 0, soran::PixelType type = soran::PixelType::UInt16);
epicsUInt16 *pixels(soran::Image &image);
const epicsUInt16 *pixels(const soran::Image &image);
inline epicsUInt16 &at(soran::Image &image, size_t x, size_t y)
{
    return pixels(image)[y * image.width + x];
}
/* Sets the pixels of columns x0..x1 and rows y0..y1 (inclusive). */
void fillRect(soran::Image &image, size_t x0, size_t y0, size_t x1, size_t y1, epicsUInt16 value);

/* The bytes of a whole file ("" when it cannot be read), and a file made of bytes. */
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);

} // namespace test
} // namespace soran

using soran::test::Image;
using soran::test::at;
using soran::test::fillRect;
using soran::test::makeImage;
using soran::test::pixels;
using soran::test::readFile;
using soran::test::writeFile;

#endif
