/* Helpers shared by the fuzz targets. */
#ifndef SORAN_FUZZ_SUPPORT_H
#define SORAN_FUZZ_SUPPORT_H

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <tiffio.h>

#include "Image.h"

namespace fuzz {

/* Stops the run with a message on standard error: libFuzzer saves the input. */
[[noreturn]] inline void fail(const char *what, const std::string &detail = std::string())
{
    const std::string text = std::string("FUZZ CHECK FAILED: ") + what + (detail.empty() ? "" : ": ") + detail;
    // Through the sanitizer's report channel: libFuzzer closes standard error for the
    // target (-close_fd_mask) but keeps that one.
    __sanitizer_report_error_summary(text.c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition, detail)                                                     \
    do {                                                                                  \
        if (!(condition))                                                                 \
            ::fuzz::fail(#condition, (detail));                                           \
    } while (0)

/* A directory of its own under /tmp (or TMPDIR), removed with everything in it when
 * the program exits (the targets keep their state for the whole run). */
class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/soran-fuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            fail("cannot make a temporary directory", pattern);
        _path = name.data();
        atExit().push_back(_path);
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit([] {
                for (const std::string &dir : atExit())
                    removeAll(dir);
            });
        }
    }
    ~TempDir() { removeAll(_path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    /* The path of a file in the directory; it is removed with the directory. */
    std::string file(const std::string &name)
    {
        std::string f = _path + "/" + name;
        for (const std::string &known : _files)
            if (known == f)
                return f;
        _files.push_back(f);
        return f;
    }

private:
    static std::vector<std::string> &atExit()
    {
        static std::vector<std::string> *dirs = new std::vector<std::string>;
        return *dirs;
    }
    static void removeAll(const std::string &dir)
    {
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..")
                    unlink((dir + "/" + name).c_str());
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }

    std::string _path;
    std::vector<std::string> _files;
};

/* Writes bytes to path, replacing the file. */
/* FNV-1a of an input: the targets that do costly operations only in some inputs choose
 * them by it, so that a saved input does alone what it did in the run. */
inline uint32_t hashOf(const uint8_t *data, size_t size)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

inline void writeFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp)
        fail("cannot write", path);
    if (size && std::fwrite(data, 1, size, fp) != size)
        fail("short write", path);
    std::fclose(fp);
}

/* A 16-bit min-is-black TIFF file written with libtiff; for the seed corpora. */
inline bool writeTiff(const std::string &path, uint32_t w, uint32_t h, int bits, int samples, const void *pixels,
                      bool tiled = false)
{
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(samples));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const size_t rowBytes = static_cast<size_t>(w) * samples * (bits / 8);
    bool ok = true;
    if (tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16u);
        std::vector<unsigned char> tile(static_cast<size_t>(TIFFTileSize(tiff)), 0);
        for (uint32_t y = 0; y < h && ok; y += 16)
            for (uint32_t x = 0; x < w && ok; x += 16)
                ok = TIFFWriteTile(tiff, tile.data(), x, y, 0, 0) >= 0;
    } else {
        std::vector<unsigned char> row(rowBytes);
        for (uint32_t y = 0; y < h && ok; ++y) {
            std::memcpy(row.data(), static_cast<const unsigned char *>(pixels) + y * rowBytes, rowBytes);
            ok = TIFFWriteScanline(tiff, row.data(), y, 0) >= 0;
        }
    }
    TIFFClose(tiff);
    return ok;
}

/* A 2-D image of w x h pixels of the given type; bytes for the data come from fill
 * (repeated), or zero when fill is empty. bytes is exactly w * h pixels. */
inline soran::Image *makeImage(size_t w, size_t h, soran::PixelType type, const std::vector<uint8_t> &fill)
{
    const size_t bytes = w * h * soran::bytesPerPixel(type);
    soran::Image *image = new soran::Image(w, h, type, bytes);
    unsigned char *p = image->buffer();
    for (size_t i = 0; i < bytes; ++i)
        p[i] = fill.empty() ? 0 : fill[i % fill.size()];
    return image;
}

/* Reads an input front to back; past its end every value is 0 and empty. */
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : _data(data), _size(size), _pos(0) {}

    bool done() const { return _pos >= _size; }
    size_t left() const { return _size - _pos; }

    uint8_t u8() { return _pos < _size ? _data[_pos++] : 0; }
    uint16_t u16()
    {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    uint32_t u32()
    {
        uint32_t lo = u16();
        return lo | static_cast<uint32_t>(u16()) << 16;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    double f64()
    {
        uint64_t bits = u32();
        bits |= static_cast<uint64_t>(u32()) << 32;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    /* Up to n bytes (fewer at the end of the input). */
    std::vector<uint8_t> bytes(size_t n)
    {
        n = std::min(n, left());
        std::vector<uint8_t> out(_data + _pos, _data + _pos + n);
        _pos += n;
        return out;
    }

private:
    const uint8_t *_data;
    size_t _size;
    size_t _pos;
};

/* The writer of the same encoding, for the seed corpora. */
class Writer {
public:
    Writer &u8(uint8_t v)
    {
        out.push_back(v);
        return *this;
    }
    Writer &u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    Writer &u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Writer &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Writer &f64(double d)
    {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return u32(static_cast<uint32_t>(bits)).u32(static_cast<uint32_t>(bits >> 32));
    }
    Writer &bytes(const std::vector<uint8_t> &b)
    {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    std::vector<uint8_t> out;
};

/*
 * Images in fuzz inputs, shared by the analysis and plugin targets:
 *   u8 mode: 0 raw pixels, 1 a streaked band on a flat floor, 2 no image (null), 3 an
 *            image of another data type, 4 an array of 1 or 3 dimensions;
 *   u8 w, u8 h, each taken modulo maxSide + 1 (0 .. maxSide; the targets keep images
 *            small, so that an input's work stays bounded);
 *   raw:   w * h little-endian 16-bit pixels (missing ones 0);
 *   band:  u8 x0, x1, y0, y1, u16 floor, level, peak (peak along column x0 + (x1 - x0) / 2
 *          and row y0 + (y1 - y0) / 2 inside the band);
 *   type:  u8 data type (taken modulo 10), then raw bytes as for raw;
 *   dims:  u8 ndims (1 or 3), then as raw.
 */
struct ImageShape {
    uint8_t mode = 0;
    size_t w = 0, h = 0;
    soran::PixelType type = soran::PixelType::UInt16;
    int ndims = 2;
    std::vector<uint8_t> bytes; /* raw little-endian data, exactly w * h * element size */
};

/* The largest side of an image the targets make from an input. */
const size_t MAX_IMAGE_SIDE = 64;

inline ImageShape readImageShape(Reader &in, size_t maxSide = MAX_IMAGE_SIDE)
{
    ImageShape shape;
    shape.mode = static_cast<uint8_t>(in.u8() % 5);
    shape.w = in.u8() % (maxSide + 1);
    shape.h = in.u8() % (maxSide + 1);
    if (shape.mode == 2)
        return shape;
    if (shape.mode == 3)
        shape.type = static_cast<soran::PixelType>(in.u8() % 10);
    if (shape.mode == 4)
        shape.ndims = (in.u8() & 1) ? 3 : 1;
    const size_t element = soran::bytesPerPixel(shape.type);
    const size_t n = shape.w * shape.h;
    shape.bytes.assign(n * element, 0);
    if (shape.mode == 1) {
        size_t x0 = in.u8(), x1 = in.u8(), y0 = in.u8(), y1 = in.u8();
        const uint16_t floor = in.u16(), level = in.u16(), peak = in.u16();
        if (x1 < x0)
            std::swap(x0, x1);
        if (y1 < y0)
            std::swap(y0, y1);
        const size_t cx = x0 + (x1 - x0) / 2, cy = y0 + (y1 - y0) / 2;
        for (size_t y = 0; y < shape.h; ++y)
            for (size_t x = 0; x < shape.w; ++x) {
                uint16_t v = floor;
                if (x >= x0 && x <= x1 && y >= y0 && y <= y1)
                    v = (x == cx || y == cy) ? peak : level;
                shape.bytes[2 * (y * shape.w + x)] = static_cast<uint8_t>(v);
                shape.bytes[2 * (y * shape.w + x) + 1] = static_cast<uint8_t>(v >> 8);
            }
    } else {
        std::vector<uint8_t> raw = in.bytes(shape.bytes.size());
        std::copy(raw.begin(), raw.end(), shape.bytes.begin());
    }
    return shape;
}

inline void writeBandShape(Writer &out, uint8_t w, uint8_t h, uint8_t x0, uint8_t x1, uint8_t y0, uint8_t y1,
                          uint16_t floor, uint16_t level, uint16_t peak)
{
    out.u8(1).u8(w).u8(h).u8(x0).u8(x1).u8(y0).u8(y1).u16(floor).u16(level).u16(peak);
}

/* Fails unless all bytes of [data, data + bytes) may be read: AddressSanitizer's
 * shadow memory says so for the whole range at once (a loop over the elements, with
 * the coverage instrumentation, would cost more than the analysis that made them). */
inline void checkReadable(const void *data, size_t bytes, const char *what)
{
    if (!bytes)
        return;
    if (!data)
        fail("null buffer", what);
    if (const void *bad = __asan_region_is_poisoned(const_cast<void *>(data), bytes))
        fail("buffer not readable", std::string(what) + ": byte " +
                                        std::to_string(static_cast<const char *>(bad) - static_cast<const char *>(data)) +
                                        " of " + std::to_string(bytes));
}

/* An image of the shape (its buffer exactly the shape's bytes); null for mode 2. */
inline soran::Image *makeArray(const ImageShape &shape)
{
    if (shape.mode == 2)
        return nullptr;
    soran::Image *a = new soran::Image(shape.w, shape.h, shape.type, shape.bytes.size());
    a->dimensions = shape.ndims;
    if (!shape.bytes.empty())
        std::memcpy(a->buffer(), shape.bytes.data(), shape.bytes.size());
    return a;
}

} // namespace fuzz

#endif
