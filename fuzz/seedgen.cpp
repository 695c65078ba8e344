/*
 * Writes the seed corpus of every fuzz target: seedgen DIR makes DIR/<target>/<name>.
 * The seeds are small and made here from known images, packets, scripts and setting
 * sequences, so nothing outside the project is needed.
 */
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "PDXData.h"

namespace {

std::string g_root;

void put(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes)
{
    const std::string dir = g_root + "/" + target;
    mkdir(dir.c_str(), 0777);
    fuzz::writeFile(dir + "/" + name, bytes.data(), bytes.size());
}

void putText(const std::string &target, const std::string &name, const std::string &text)
{
    put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> readAll(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return out;
    int c;
    while ((c = std::fgetc(fp)) != EOF)
        out.push_back(static_cast<uint8_t>(c));
    std::fclose(fp);
    return out;
}

/* A streaked band as 16-bit pixels. */
std::vector<uint16_t> band(uint32_t w, uint32_t h)
{
    std::vector<uint16_t> px(static_cast<size_t>(w) * h, 5);
    for (uint32_t y = h / 3; y < 2 * h / 3; ++y)
        for (uint32_t x = w / 4; x < 3 * w / 4; ++x)
            px[y * w + x] = (x == w / 2 || y == h / 2) ? 2000 : 1000;
    return px;
}

void tiffSeeds(fuzz::TempDir &tmp)
{
    struct Case {
        const char *name;
        uint32_t w, h;
        int bits, samples;
        bool tiled;
    };
    const Case cases[] = {
        {"band-32x24", 32, 24, 16, 1, false}, {"one-pixel", 1, 1, 16, 1, false},  {"one-row", 7, 1, 16, 1, false},
        {"one-column", 1, 7, 16, 1, false},   {"eight-bit", 8, 4, 8, 1, false},   {"two-samples", 4, 4, 16, 2, false},
        {"tiled", 32, 32, 16, 1, true},       {"thirty-two-bit", 4, 3, 32, 1, false},
    };
    for (const Case &c : cases) {
        const std::string path = tmp.file(std::string(c.name) + ".tif");
        std::vector<uint8_t> pixels(static_cast<size_t>(c.w) * c.h * c.samples * (c.bits / 8));
        std::vector<uint16_t> b = band(c.w, c.h);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>(b[(i / 2) % b.size()] >> (8 * (i & 1)));
        if (!fuzz::writeTiff(path, c.w, c.h, c.bits, c.samples, pixels.data(), c.tiled))
            fuzz::fail("cannot write a seed image", path);
        std::vector<uint8_t> file = readAll(path);
        put("fuzz_tiff", c.name, file);
        if (std::string(c.name) == "band-32x24") {
            // The same file cut short: pixel data missing, then the directory.
            put("fuzz_tiff", "truncated-data", std::vector<uint8_t>(file.begin(), file.begin() + file.size() / 2));
            put("fuzz_tiff", "truncated-header", std::vector<uint8_t>(file.begin(), file.begin() + 6));
        }
    }
    put("fuzz_tiff", "empty", {});
    putText("fuzz_tiff", "not-a-tiff", "P5\n4 4\n65535\n");
}

/* A packet of a kind as its sender makes it (the header's dataType and extentSize of the
 * kind, damage bits set), cut or padded with zeros to length bytes. */
std::vector<uint8_t> packet(soran::BeamPayload kind, uint32_t fiducial, double firstValue, size_t length)
{
    const size_t payload = soran::beamPayloadSize(kind);
    std::vector<uint8_t> p(std::max(length, static_cast<size_t>(PDX_HEADER_SIZE) + payload), 0);
    PDXHeader header;
    std::memset(&header, 0, sizeof header);
    header.fiducialId = fiducial;
    header.damage = 0x10u;
    header.dataType = kind == soran::BeamPayload::EBeam         ? PDX_EBEAM_DATA_TYPE
                      : kind == soran::BeamPayload::PhaseCavity ? PDX_PHASE_CAVITY_DATA_TYPE
                                                                : PDX_GAS_DETECTOR_DATA_TYPE;
    header.extentSize = static_cast<epicsUInt32>(payload);
    std::memcpy(p.data(), &header, sizeof header);
    // The e-beam charge sits at packet byte 192; the four-double payloads start at 60.
    const size_t at = kind == soran::BeamPayload::EBeam ? 192 : 60;
    for (size_t k = 0; at + 8 * k + 8 <= PDX_HEADER_SIZE + payload && k < 4; ++k) {
        Double_LE d;
        d = firstValue + static_cast<double>(k);
        std::memcpy(p.data() + at + 8 * k, &d, sizeof d);
    }
    p.resize(length);
    return p;
}

/* fuzz_pdx: each datagram u8 op (op % 3 the group: e-beam, phase cavity, gas detector;
 * op / 3 % 2: 0 raw, 1 a packet), then raw: u16 length, bytes; a packet: u8 kind, u8
 * length choice, u32 fiducialId, u32 damage, u32 payload damage, four f64 values (and a
 * u16 length for a choice from 12). */
struct PdxPacket {
    uint8_t group, kind, choice;
    uint32_t fiducialId, damage, payloadDamage;
    double values[4];
    uint16_t length; /* for a choice of 12 and more */
};

void writePacket(fuzz::Writer &w, const PdxPacket &p)
{
    w.u8(static_cast<uint8_t>(p.group + 3)).u8(p.kind).u8(p.choice).u32(p.fiducialId).u32(p.damage).u32(
        p.payloadDamage);
    for (double v : p.values)
        w.f64(v);
    if (p.choice >= 12)
        w.u16(p.length);
}

void pdxPacketSeeds()
{
    // The length choices of fuzz_pdx: 0 1 59 60 61 91 92 93 199 200 201 8192.
    const uint8_t EBEAM = 0, PCAV = 1, GDET = 2, LEN_92 = 6, LEN_200 = 9;
    auto seed = [](const char *name, const std::vector<PdxPacket> &packets) {
        fuzz::Writer w;
        for (const PdxPacket &p : packets)
            writePacket(w, p);
        put("fuzz_pdx", name, w.out);
    };
    seed("other-kinds", {{GDET, EBEAM, LEN_92, 500, 0, 0, {250.0, 1.0, 0, 0}, 0},   // cut to the group's length
                         {GDET, EBEAM, LEN_200, 501, 0, 0, {250.0, 1.0, 0, 0}, 0},  // whole
                         {PCAV, GDET, LEN_92, 502, 0, 0, {1, 2, 3, 4}, 0},          // same length, another kind
                         {GDET, PCAV, LEN_92, 503, 0, 0, {1, 2, 3, 4}, 0},
                         {EBEAM, GDET, LEN_200, 504, 0, 0, {1, 2, 3, 4}, 0},         // padded to the e-beam's length
                         {GDET, GDET, LEN_92, 505, 0, 0, {1, 2, 3, 4}, 0}});        // its own: decoded
    std::vector<PdxPacket> lengths;
    for (uint8_t choice = 0; choice < 12; ++choice)
        lengths.push_back({EBEAM, EBEAM, choice, 600u + choice, 0, 0, {0.5, 0, 0, 0}, 0});
    lengths.push_back({GDET, GDET, 12, 700, 0, 0, {1, 2, 3, 4}, 65507}); // the largest datagram
    lengths.push_back({GDET, GDET, 12, 701, 0, 0, {1, 2, 3, 4}, 1500});
    seed("every-length", lengths);
    seed("bounds", {{EBEAM, EBEAM, LEN_200, 800, 0, 0, {1e308, 0, 0, 0}, 0},
                    {EBEAM, EBEAM, LEN_200, 801, 0, 0, {-1e6, 0, 0, 0}, 0},
                    {EBEAM, EBEAM, LEN_200, 802, 0, 0, {5e-324, 0, 0, 0}, 0},
                    {EBEAM, EBEAM, LEN_200, 803, 0, 4, {2e6, 0, 0, 0}, 0}, // damaged as well
                    {GDET, GDET, LEN_92, 800, 0, 0, {1, -1e5, 3, 4}, 0},
                    {GDET, GDET, LEN_92, 801, 0, 0, {1e4, -1e4, 5e-324, 0}, 0},
                    {GDET, GDET, LEN_92, 802, 0x10, 0, {1, 2, 1e308, 4}, 0},
                    {PCAV, PCAV, LEN_92, 800, 0, 0, {1e308, 2, 3, 4}, 0}});
}

/* fuzz_pdx, raw datagrams (see pdxPacketSeeds for the packets). */
void pdxSeeds()
{
    struct Datagram {
        uint8_t group;
        std::vector<uint8_t> bytes;
    };
    auto encode = [](const std::vector<Datagram> &list) {
        fuzz::Writer w;
        for (const Datagram &d : list)
            w.u8(d.group).u16(static_cast<uint16_t>(d.bytes.size())).bytes(d.bytes);
        return w.out;
    };
    const soran::BeamPayload EBEAM = soran::BeamPayload::EBeam, PCAV = soran::BeamPayload::PhaseCavity,
                             GDET = soran::BeamPayload::GasDetector;
    put("fuzz_pdx", "ebeam-full", encode({{0, packet(EBEAM, 0x80000001u, 0.25, 200)}}));
    put("fuzz_pdx", "gdet-full", encode({{2, packet(GDET, 77, 1.0, 92)}}));
    put("fuzz_pdx", "pcav-full", encode({{1, packet(PCAV, 78, -3.5, 92)}}));
    put("fuzz_pdx", "short-then-full", encode({{0, packet(EBEAM, 5, 9.0, 199)}, {0, packet(EBEAM, 6, 0.5, 200)}}));
    put("fuzz_pdx", "empty-and-tiny", encode({{2, {}}, {2, {0x42}}, {0, packet(EBEAM, 7, 1.0, 60)}}));
    put("fuzz_pdx", "long", encode({{0, packet(EBEAM, 9, 2.0, 1500)}, {2, packet(GDET, 10, 4.0, 300)}}));
    pdxPacketSeeds();
}

/* A dark image (every pixel 0) as a shape: a band of level 0 (raw pixels would take the
 * rest of the input as their bytes). */
void writeDarkShape(fuzz::Writer &w, uint8_t width, uint8_t height)
{
    fuzz::writeBandShape(w, width, height, 0, 0, 0, 0, 0, 0, 0);
}

/* Tuning record as op 0 of fuzz_analysis writes it. */
void tuning(fuzz::Writer &w, int maxW, int maxH, int region, int percent, int scanX, int scanY, int extraX,
            int extraY, double strength, int slice)
{
    w.u8(0).i32(maxW).i32(maxH).i32(region).i32(percent).i32(scanX).i32(scanY).i32(extraX).i32(extraY).f64(strength).i32(
        slice);
}

/* fuzz_analysis sets slice counts only in the inputs whose hash is a multiple of 8: a
 * seed that is to set them gets a read of every result appended (op 9 and a slice
 * number) until its hash is one. */
void putSlicingAnalysisSeed(const std::string &name, std::vector<uint8_t> bytes)
{
    for (unsigned slice = 0; slice < 65536; ++slice) {
        std::vector<uint8_t> tried = bytes;
        tried.push_back(9);
        tried.push_back(static_cast<uint8_t>(slice));
        tried.push_back(static_cast<uint8_t>(slice >> 8));
        if (fuzz::hashOf(tried.data(), tried.size()) % 8 == 0) {
            put("fuzz_analysis", name, tried);
            return;
        }
    }
    put("fuzz_analysis", name, bytes);
}

void analysisSeeds()
{
    {
        // Dark background, a band frame analysed, kept as reference, analysed again.
        fuzz::Writer w;
        w.u8(3);
        writeDarkShape(w, 64, 48); // background, all 0
        w.u8(2);
        fuzz::writeBandShape(w, 64, 48, 16, 48, 16, 32, 0, 1000, 2000);
        w.u8(4).u8(5).u8(6).u8(4).u8(9).u16(3);
        put("fuzz_analysis", "band-with-reference", w.out);
    }
    {
        fuzz::Writer w;
        tuning(w, 20, 10, 2, 30, 3, 3, 5, 5, 2.5, 7);
        w.u8(1).u16(37);
        w.u8(3);
        fuzz::writeBandShape(w, 64, 48, 0, 0, 0, 0, 3, 3, 3);
        w.u8(2);
        fuzz::writeBandShape(w, 64, 48, 10, 50, 10, 30, 3, 900, 4000);
        w.u8(7).f64(0.3).u8(4).u8(8).i32(0).u8(4);
        putSlicingAnalysisSeed("tuned-small", w.out);
    }
    {
        fuzz::Writer w;
        tuning(w, -1, -5, -3, -50, -10, 0, -2, -7, -1.0, -1);
        w.u8(3);
        writeDarkShape(w, 32, 32);
        w.u8(2);
        fuzz::writeBandShape(w, 32, 32, 5, 25, 5, 25, 0, 500, 800);
        w.u8(4).u8(1).u16(0).u8(1).u16(600).u8(4);
        putSlicingAnalysisSeed("negative-tuning", w.out);
    }
    {
        fuzz::Writer w;
        w.u8(3);
        writeDarkShape(w, 16, 16); // background of another size
        w.u8(2);
        fuzz::writeBandShape(w, 40, 30, 5, 30, 5, 20, 0, 800, 1600);
        w.u8(4);
        w.u8(2).u8(3).u8(8).u8(8).u8(9); // 8 x 8 of another data type
        w.u8(4);
        w.u8(2).u8(4).u8(10).u8(10).u8(1); // a 3-D array
        w.u8(4).u8(5).u8(6);
        w.u8(2).u8(2).u8(0).u8(0); // no image
        w.u8(4).u8(5);
        put("fuzz_analysis", "wrong-shapes", w.out);
    }
    {
        // Frames with no column or no row, kept as reference and analysed.
        fuzz::Writer w;
        w.u8(2).u8(0).u8(0).u8(5).u8(5).u8(6).u8(4);
        w.u8(2).u8(0).u8(5).u8(0).u8(5).u8(6).u8(4);
        put("fuzz_analysis", "empty-frames-as-reference", w.out);
    }
}

/*
 * fuzz_iocsh: commands, each u8 command (0 NDSORANConfigure, 1 xLogLevel, 2 xll,
 * 3 pdxInterface, 4 perfMeasureShow, 5 soranFileFolder, 6 pdxHeaderCheck, 7 pdxReport) then its arguments in declared order: integers as
 * i32, strings as u8 flag (0: null), u8 length, bytes; NDSORANConfigure then takes u8
 * (bit 0: give the port a fresh name).
 */
fuzz::Writer &shellString(fuzz::Writer &w, const std::string &text)
{
    w.u8(1).u8(static_cast<uint8_t>(text.size()));
    for (char c : text)
        w.u8(static_cast<uint8_t>(c));
    return w;
}

void iocshSeeds()
{
    {
        // A plugin as a start-up script makes one, then the log and interface commands.
        fuzz::Writer w;
        w.u8(3);
        shellString(w, "lo");
        w.u8(0);
        shellString(w, "SORAN1").i32(20).i32(0);
        shellString(w, "CAM").i32(0).i32(50).i32(0).i32(0).i32(0).u8(1);
        w.u8(1);
        shellString(w, "Crop").i32(4).u8(2);
        shellString(w, "-1").i32(0).u8(4);
        shellString(w, "");
        put("fuzz_iocsh", "startup", w.out);
    }
    {
        // Arguments a script could hold by mistake.
        fuzz::Writer w;
        w.u8(0).u8(0).i32(-5).i32(7).u8(0).i32(-1).i32(-1).i32(-1).i32(1000).i32(-1).u8(0);
        w.u8(0);
        shellString(w, "BIG").i32(2147483647).i32(1).u8(0).i32(0).i32(0).i32(0).i32(0).i32(0).u8(1);
        w.u8(3);
        shellString(w, "an-interface-name-far-too-long");
        w.u8(3).u8(0).u8(2);
        shellString(w, "11").i32(3).u8(1);
        shellString(w, "7").i32(-2147483647).u8(2);
        shellString(w, "no-such-topic").i32(2).u8(1).u8(0).i32(1);
        put("fuzz_iocsh", "odd-arguments", w.out);
    }
    {
        // Header checks as a site sets them, and values the command refuses.
        fuzz::Writer w;
        w.u8(6);
        shellString(w, "gdet");
        shellString(w, "3");
        shellString(w, "0x20");
        w.u8(6);
        shellString(w, "239.255.24.0");
        shellString(w, "-1");
        shellString(w, "140");
        w.u8(6);
        shellString(w, "pcav");
        shellString(w, "4294967296");
        shellString(w, "32");
        w.u8(6).u8(0).u8(0).u8(0); // no arguments: the checks in force
        w.u8(6);
        shellString(w, "ebeam");
        shellString(w, "-2");
        w.u8(0);
        w.u8(7); // pdxReport
        put("fuzz_iocsh", "header-checks", w.out);
    }
}

/*
 * fuzz_plugin: ops (modulo 6) 0 int write (u8 parameter, i32 value), 1 float write
 * (u8 parameter, f64), 2 string write (u8 parameter: 0 ... 4 the file names, 5 ... 7 the
 * framework's strings; u8 choice, u8 length, bytes),
 * 3 frame (an image shape), 4 frame from the upstream pool of another shape (u8 type,
 * u8 w, u8 h, u8 ndims), 5 read every parameter. Images of at most 64 x 64, as the
 * targets take them; the plugin's prepared band file is 64 x 48.
 */
/* fuzz_plugin captures, reads and writes files and changes the slice count only in the
 * inputs whose hash is a multiple of 32 (fuzz_plugin.cpp, SLOW_INPUTS): a seed that is
 * to do them gets read-all operations appended (op 5, a byte of 5 modulo 6) until its
 * hash is one. */
void putSlowPluginSeed(const std::string &name, std::vector<uint8_t> bytes)
{
    for (;;) {
        for (unsigned v = 5; v < 256; v += 6) {
            bytes.push_back(static_cast<uint8_t>(v));
            if (fuzz::hashOf(bytes.data(), bytes.size()) % 32 == 0) {
                put("fuzz_plugin", name, bytes);
                return;
            }
            bytes.pop_back();
        }
        bytes.push_back(5);
    }
}

void pluginSeeds()
{
    // Parameter numbers as listed in fuzz_plugin.cpp.
    const uint8_t SAVE_BACKGROUND = 0, ENABLE_AUTO_ROI = 1, SAVE_REFERENCE = 2, PROCESS_REFERENCE = 3,
                  ROI_ARRAY_SLICES = 4, ENABLE_WAVEFORMS = 5, ROI_SCAN_X = 7, USE_CHARGE = 12,
                  ENABLE_TEST_FILE = 13, ROI_VERTICAL_SLICE = 14;
    const uint8_t CHARGE = 0, STRENGTH = 1;
    const uint8_t BACKGROUND_LOAD = 0, BACKGROUND_SAVE = 1, REFERENCE_LOAD = 2, REFERENCE_SAVE = 3, TEST_FILE = 4,
                  ATTRIBUTES_FILE = 5, ATTRIBUTES_MACROS = 6, ARRAY_PORT = 7;
    const uint8_t QUEUE_SIZE = 28;
    {
        // The framework's strings the plugin checks itself, and queue sizes it refuses:
        // an attributes file (good, with macros, a FIFO, /dev/zero, too large, inline),
        // array ports of no name, of the plugin itself, of no port, then frames.
        fuzz::Writer w;
        w.u8(2).u8(ATTRIBUTES_MACROS).u8(1).u8(2).u8(ATTRIBUTES_FILE).u8(0);
        w.u8(3);
        writeDarkShape(w, 16, 8);
        for (uint8_t choice : {2, 3, 5, 6, 4})
            w.u8(2).u8(ATTRIBUTES_FILE).u8(choice);
        w.u8(2).u8(ATTRIBUTES_MACROS).u8(2);
        for (uint8_t choice : {1, 2, 3, 0})
            w.u8(2).u8(ARRAY_PORT).u8(choice);
        w.u8(0).u8(QUEUE_SIZE).i32(0).u8(0).u8(QUEUE_SIZE).i32(10001).u8(0).u8(QUEUE_SIZE).i32(-1);
        w.u8(3);
        writeDarkShape(w, 16, 8);
        w.u8(5);
        put("fuzz_plugin", "framework-strings-and-queue", w.out);
    }
    {
        fuzz::Writer w;
        w.u8(0).u8(ENABLE_WAVEFORMS).i32(1).u8(0).u8(SAVE_BACKGROUND).i32(1);
        w.u8(3);
        writeDarkShape(w, 64, 48); // dark frame becomes the background
        w.u8(0).u8(ENABLE_AUTO_ROI).i32(1);
        w.u8(3);
        fuzz::writeBandShape(w, 64, 48, 16, 48, 16, 32, 0, 1000, 2000);
        w.u8(0).u8(SAVE_REFERENCE).i32(1);
        w.u8(3);
        fuzz::writeBandShape(w, 64, 48, 16, 48, 16, 32, 0, 1000, 2000);
        w.u8(0).u8(PROCESS_REFERENCE).i32(1);
        w.u8(3);
        fuzz::writeBandShape(w, 64, 48, 16, 48, 16, 32, 0, 1000, 2000);
        w.u8(3);
        fuzz::writeBandShape(w, 64, 48, 12, 44, 14, 30, 0, 900, 2100);
        w.u8(5);
        putSlowPluginSeed("background-reference-frames", w.out);
    }
    {
        fuzz::Writer w;
        w.u8(0).u8(ENABLE_AUTO_ROI).i32(1).u8(0).u8(ROI_ARRAY_SLICES).i32(65556).u8(0).u8(ROI_SCAN_X).i32(-3);
        w.u8(1).u8(STRENGTH).f64(0.0).u8(0).u8(USE_CHARGE).i32(1).u8(1).u8(CHARGE).f64(-1e300);
        w.u8(0).u8(ROI_VERTICAL_SLICE).i32(70000);
        w.u8(2).u8(BACKGROUND_LOAD).u8(1); // load the good image
        w.u8(3);
        fuzz::writeBandShape(w, 64, 48, 16, 48, 16, 32, 0, 1000, 2000);
        w.u8(2).u8(REFERENCE_LOAD).u8(2); // 8-bit file: refused
        w.u8(2).u8(TEST_FILE).u8(1);
        w.u8(0).u8(ENABLE_TEST_FILE).i32(1);
        w.u8(4).u8(5).u8(16).u8(16).u8(2); // 32-bit frame
        w.u8(4).u8(3).u8(20).u8(20).u8(1); // 1-D frame
        w.u8(3);
        writeDarkShape(w, 10, 10);
        w.u8(0).u8(ROI_ARRAY_SLICES).i32(0).u8(5);
        putSlowPluginSeed("settings-and-files", w.out);
    }
    {
        // A background captured, analysed against, and both images written out.
        fuzz::Writer w;
        w.u8(0).u8(SAVE_BACKGROUND).i32(1).u8(3);
        writeDarkShape(w, 64, 48);
        w.u8(3);
        fuzz::writeBandShape(w, 64, 48, 16, 48, 16, 32, 0, 1000, 2000);
        w.u8(2).u8(BACKGROUND_SAVE).u8(0); // to the prepared file name
        w.u8(2).u8(REFERENCE_SAVE).u8(7).u8(3).u8('r').u8('e').u8('f');
        w.u8(2).u8(REFERENCE_LOAD).u8(7).u8(3).u8('r').u8('e').u8('f');
        putSlowPluginSeed("saves", w.out);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    mkdir(g_root.c_str(), 0777);
    fuzz::TempDir tmp;
    tiffSeeds(tmp);
    pdxSeeds();
    analysisSeeds();
    iocshSeeds();
    pluginSeeds();
    return 0;
}
