/* The plugin's output to the plugins behind it: real ADCore plugins chained to it in
 * this process receive the camera frame (or the test image) with the attributes of
 * NDSORANAttributes.xml, holding the results the frame just published. */
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <NDAttribute.h>
#include <NDAttributeList.h>
#include <NDPluginAttribute.h>
#include <NDPluginStdArrays.h>
#include <asynPortClient.h>

#include "BeamTestSupport.h"
#include "FileFolder.h"
#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

/* The attributes of the XML file, with the plugin parameter each one reads. */
struct AttributeRow {
    const char *name;
    const char *source;
    NDAttrDataType_t type;
};

const AttributeRow attributeRows[] = {
    {"SORAN_PulseId", SORAN_PulseIdString, NDAttrInt32},
    {"SORAN_RoiTopLeftX", SORAN_RoiTopLeftXString, NDAttrInt32},
    {"SORAN_RoiTopLeftY", SORAN_RoiTopLeftYString, NDAttrInt32},
    {"SORAN_RoiBottomRightX", SORAN_RoiBottomRightXString, NDAttrInt32},
    {"SORAN_RoiBottomRightY", SORAN_RoiBottomRightYString, NDAttrInt32},
    {"SORAN_RoiWidth", SORAN_RoiSize0String, NDAttrInt32},
    {"SORAN_RoiHeight", SORAN_RoiSize1String, NDAttrInt32},
    {"SORAN_RoiStatus", SORAN_RoiStatusString, NDAttrInt32},
    {"SORAN_EnergyProfileStatus", SORAN_EnergyProfileStatusString, NDAttrInt32},
    {"SORAN_BunchEnergy", SORAN_BunchEnergyString, NDAttrFloat64},
    {"SORAN_Charge", SORAN_ChargeString, NDAttrFloat64},
    {"SORAN_PdxCharge", SORAN_PdxChargeString, NDAttrFloat64},
    {"SORAN_PdxGDET", SORAN_PdxGDETString, NDAttrFloat64},
    {"SORAN_LasingStatus", SORAN_LasingStatusString, NDAttrInt32},
    {"SORAN_EnergyCalibrated", SORAN_EnergyCalibratedString, NDAttrInt32},
    {"SORAN_PulseEnergyLoss", SORAN_PulseEnergyLossString, NDAttrFloat64},
    {"SORAN_PulseEnergySpread", SORAN_PulseEnergySpreadString, NDAttrFloat64},
    {"SORAN_PulseFWHM", SORAN_PulseFWHMString, NDAttrFloat64},
    {"SORAN_PulseRMS", SORAN_PulseRMSString, NDAttrFloat64},
    {"SORAN_TimeShift", SORAN_TimeShiftString, NDAttrFloat64},
    {"SORAN_SpreadConstantUsed", SORAN_SpreadConstantUsedString, NDAttrFloat64},
    {"SORAN_EnergyRatio", SORAN_EnergyRatioString, NDAttrFloat64},
    {"SORAN_PowerCorrelation", SORAN_PowerCorrelationString, NDAttrFloat64},
    {"SORAN_RefChoiceAge", SORAN_RefChoiceAgeString, NDAttrInt32},
    {"SORAN_RefChoiceDistance", SORAN_RefChoiceDistanceString, NDAttrFloat64},
    {"SORAN_RefCaptureProgress", SORAN_RefCaptureProgressString, NDAttrInt32},
    {"SORAN_RefAnalysed", SORAN_RefAnalysedString, NDAttrInt32},
    {"SORAN_RefRefused", SORAN_RefRefusedString, NDAttrInt32},
    {"SORAN_RefArrivalJitter", SORAN_RefArrivalJitterString, NDAttrFloat64},
    {"SORAN_PdxChargeMatch", SORAN_PdxChargeMatchString, NDAttrInt32},
    {"SORAN_PdxGDETMatch", SORAN_PdxGDETMatchString, NDAttrInt32},
    {"SORAN_PdxChargePulsesBehind", SORAN_PdxChargePulsesBehindString, NDAttrInt32},
    {"SORAN_PdxDamaged", SORAN_PdxDamagedString, NDAttrInt64},
    {"SORAN_PulseEnergyLossRows", SORAN_PulseEnergyLossRowsString, NDAttrFloat64},
    {"SORAN_PulseEnergySpreadRows", SORAN_PulseEnergySpreadRowsString, NDAttrFloat64},
    {"SORAN_SpreadConstantUsedRows", SORAN_SpreadConstantUsedRowsString, NDAttrFloat64},
};
const int ATTRIBUTES = sizeof attributeRows / sizeof attributeRows[0];

/* Equal, or both not a number (a lasing result without a value of its own). */
bool sameValue(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

/* An attribute the camera gives its frames. */
const char *const CAMERA_ATTRIBUTE = "CameraTemperature";

/* What the arrays the plugin passes on carry, copied in its NDARRAY_DATA callback
 * (the way a plugin behind it receives them). */
struct OutputLog {
    struct Attribute {
        NDAttrDataType_t type;
        double value;
    };
    struct Output {
        int uniqueId;
        epicsTimeStamp stamp;
        std::map<std::string, Attribute> attributes;
    };
    std::mutex mutex;
    std::vector<Output> outputs;

    /* The plugin's callback thread, its port lock held. */
    static void callback(void *pvt, asynUser *, void *pointer)
    {
        auto *self = static_cast<OutputLog *>(pvt);
        NDArray *array = static_cast<NDArray *>(pointer);
        Output out{array->uniqueId, array->epicsTS, {}};
        for (NDAttribute *a = array->pAttributeList->next(nullptr); a; a = array->pAttributeList->next(a)) {
            double value = 0.0;
            a->getValue(NDAttrFloat64, &value);
            out.attributes[a->getName()] = {a->getDataType(), value};
        }
        std::lock_guard<std::mutex> guard(self->mutex);
        self->outputs.push_back(out);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return outputs.size();
    }
    Output last()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return outputs.empty() ? Output{} : outputs.back();
    }
};

/*
 * The plugin with NDAttributesFile set to the XML file and two real ADCore plugins
 * behind it, both with blocking callbacks (they run inside the frame
 * path): NDPluginStdArrays (the pixels, ids and time stamps it receives) and
 * NDPluginAttribute (the value of each attribute of the file, at an address each).
 * ArrayCallbacks is 0 until a test calls passOn() for the frames it looks at. (Each
 * frame passed on is a copy from the camera's pool; where pool buffers trade places
 * between frame and copy over several frames, ThreadSanitizer reports a lock-order
 * inversion between their attribute lists, which NDArrayPool::copy locks input first.)
 *
 * ADCore's plugins are not destructible: each test's pair lives on for the process.
 * At the end they leave the plugin (ENABLE_CALLBACKS 0 gives back the input the
 * framework keeps), and NDPluginStdArrays, which also keeps its last output, is handed
 * one frame of a port that lives as long, so that every frame of this test's upstream
 * pool is back in it before that port goes.
 */
class Downstream : public PluginHarness {
protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(asynSuccess, writeString(NDAttributesFileString, SORAN_ATTRIBUTES_XML));
        ASSERT_EQ(0, intValue(NDAttributesStatusString)); // NDAttributesOK
        ASSERT_EQ(asynSuccess, writeInt(NDArrayCallbacksString, 0));

        _arraysName = asyntest::uniquePortName("sorStd");
        _attributesName = asyntest::uniquePortName("sorAttr");
        {
            asyntest::PortConstruction window;
            _arrays = new NDPluginStdArrays(_arraysName.c_str(), 1, 1, _pluginName.c_str(), 0, 0, 0, 0, 0);
            _attributes = new NDPluginAttribute(_attributesName.c_str(), 1, 1, _pluginName.c_str(), 0,
                                                ATTRIBUTES + 1, 0, 0, 0, 0);
        }
        ASSERT_EQ(asynSuccess, _arrays->start());
        ASSERT_EQ(asynSuccess, _attributes->start());
        for (int addr = 0; addr <= ATTRIBUTES; ++addr) {
            const std::string name = addr < ATTRIBUTES ? attributeRows[addr].name : CAMERA_ATTRIBUTE;
            asynOctetClient attrName(_attributesName.c_str(), addr, NDPluginAttributeAttrNameString);
            size_t written = 0;
            ASSERT_EQ(asynSuccess, attrName.write(name.c_str(), name.size(), &written));
        }
        _pixels.reset(new asynInt16ArrayClient(_arraysName.c_str(), 0, NDPluginStdArraysDataString));
        ASSERT_EQ(asynSuccess, _pixels->registerInterruptUser(&ArrayLog<epicsInt16>::callback, &_pixelLog));
        _output.reset(new asynGenericPointerClient(_pluginName.c_str(), 0, NDArrayDataString));
        ASSERT_EQ(asynSuccess, _output->registerInterruptUser(&OutputLog::callback, &_outputLog));
        for (const std::string &port : {_arraysName, _attributesName})
            ASSERT_EQ(asynSuccess, asynInt32Client(port.c_str(), 0, NDPluginDriverEnableCallbacksString).write(1));
    }
    void TearDown() override
    {
        _pixels.reset();
        _output.reset();
        for (const std::string &port : {_arraysName, _attributesName})
            if (!port.empty())
                asynInt32Client(port.c_str(), 0, NDPluginDriverEnableCallbacksString).write(0);
        if (_arrays)
            parkArrays();
        PluginHarness::TearDown();
    }

    /* NDPluginStdArrays gives this test's last frame back for one of a port that is
     * never shut down. */
    void parkArrays()
    {
        static NDArraySource *const parking = [] {
            asyntest::PortConstruction window;
            return new NDArraySource(asyntest::uniquePortName("sorPark").c_str());
        }();
        asynOctetClient port(_arraysName.c_str(), 0, NDPluginDriverArrayPortString);
        size_t written = 0;
        EXPECT_EQ(asynSuccess, port.write(parking->portName, std::string(parking->portName).size(), &written));
        asynInt32Client enable(_arraysName.c_str(), 0, NDPluginDriverEnableCallbacksString);
        EXPECT_EQ(asynSuccess, enable.write(1));
        NDArray *frame = parking->alloc(2, 2, NDUInt16);
        ASSERT_NE(nullptr, frame);
        EXPECT_EQ(asynSuccess, parking->publish(frame, epicsTimeStamp{1, 1}));
        EXPECT_EQ(asynSuccess, enable.write(0));
    }

    void passOn() { ASSERT_EQ(asynSuccess, writeInt(NDArrayCallbacksString, 1)); }
    epicsInt32 downstreamInt(const std::string &port, const char *drvInfo, int addr = 0)
    {
        epicsInt32 value = -999999;
        EXPECT_EQ(asynSuccess, asynInt32Client(port.c_str(), addr, drvInfo).read(&value)) << port << " " << drvInfo;
        return value;
    }
    /* The value NDPluginAttribute read from the attribute at addr. */
    double attributeValue(int addr)
    {
        double value = -999999.0;
        EXPECT_EQ(asynSuccess,
                  asynFloat64Client(_attributesName.c_str(), addr, NDPluginAttributeValString).read(&value));
        return value;
    }
    /* A frame of the image whose attribute list holds exactly the camera's attribute. */
    NDArray *cameraFrame(const Image &image, double temperature)
    {
        NDArray *frame = allocFrame(image.w, image.h, NDUInt16);
        EXPECT_NE(nullptr, frame);
        if (!frame)
            return nullptr;
        std::copy(image.pixels.begin(), image.pixels.end(), static_cast<epicsUInt16 *>(frame->pData));
        // The pool keeps a reused buffer's attributes (ADCore's eraseNDAttributes is 0).
        frame->pAttributeList->clear();
        frame->pAttributeList->add(CAMERA_ATTRIBUTE, "camera", NDAttrFloat64, &temperature);
        return frame;
    }
    void analyseWithDarkBackground()
    {
        ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
        useBandTuning();
        storeDarkBackground();
    }

    std::string _arraysName;
    std::string _attributesName;
    NDPluginStdArrays *_arrays = nullptr;
    NDPluginAttribute *_attributes = nullptr;
    ArrayLog<epicsInt16> _pixelLog;
    OutputLog _outputLog;
    std::unique_ptr<asynInt16ArrayClient> _pixels;
    std::unique_ptr<asynGenericPointerClient> _output;
};

TEST_F(Downstream, TheFrameArrivesWithTheResultsItJustPublished)
{
    // Beam data first: the gas detector's four energies (mean 2.5) and an e-beam charge
    // of 0.25, which the analysis uses while USE_CHARGE is 0 (CHARGE is only carried).
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_StrengthParamString, 2.0));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, 0));
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_ChargeString, 0.75));
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    Bytes gdet = pdxPacket(92, 42);
    for (int i = 0; i < 4; ++i)
        putDoubleLE(gdet, 60 + 8 * static_cast<size_t>(i), 1.0 + i);
    Bytes ebeam = pdxPacket(200, 43);
    putDoubleLE(ebeam, 60 + 132, 0.25);
    ASSERT_TRUE(sender.send("239.255.24.2", gdet));
    ASSERT_TRUE(sender.send("239.255.24.0", ebeam));
    ASSERT_TRUE(waitFor([&] {
        publish(flatImage(16, 8, 0));
        double g = 0.0, c = 0.0;
        return readDouble(SORAN_PdxGDETString, g) == asynSuccess && g == 2.5 &&
               readDouble(SORAN_PdxChargeString, c) == asynSuccess && c == 0.25;
    }));
    analyseWithDarkBackground();
    // A reference whose bright row lies 4 rows lower than the frame's, analysed: the
    // frame's energy profile and bunch energy are then those of a real difference.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(bandImage(160, 120, BAND_LEFT, BAND_RIGHT, BAND_TOP, BAND_BOTTOM, 1000, 80, 64, 2000));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(flatImage(160, 120, 0));
    ASSERT_EQ(0, intValue(SORAN_RefROIStatusString));

    passOn();
    const Image band = standardBand();
    NDArray *frame = cameraFrame(band, 21.5);
    ASSERT_NE(nullptr, frame);
    publishFrame(frame, epicsTimeStamp{1234, 3 * 131072 + 77});
    const int uniqueId = _source->getPublished();

    // The pixels and the identity of the camera frame.
    ASSERT_EQ(static_cast<size_t>(160 * 120), _pixelLog.last().count);
    EXPECT_EQ(std::vector<epicsInt16>(band.pixels.begin(), band.pixels.end()), _pixelLog.last().data);
    EXPECT_EQ(uniqueId, downstreamInt(_arraysName, NDUniqueIdString));
    EXPECT_EQ(1234, downstreamInt(_arraysName, NDEpicsTSSecString));
    EXPECT_EQ(3 * 131072 + 77, downstreamInt(_arraysName, NDEpicsTSNsecString));

    // The results, as worked out for the band, and as the plugin published them.
    const double expected[13] = {77, BAND_LEFT, BAND_TOP, BAND_RIGHT, BAND_BOTTOM, BAND_W, BAND_H, 0,
                                 -1 /* below */, -1 /* below */, 0.75, 0.25, 2.5};
    // The lasing results and the beam-data matches: compared with the reference
    // (LASING_OK) in rows, against the average of one reference (age -1, no distance),
    // one reference captured and analysed (no arrival jitter of one), both packets not
    // the frame's pulse (2: the latest usable one), the e-beam packet the newest.
    const struct {
        int addr;
        double value;
    } lasing[] = {{13, 0}, {14, 0}, {23, -1}, {24, NAN}, {25, 1}, {26, 1}, {21, NAN}, {27, 0}, {28, NAN},
                  {29, 2}, {30, 2}, {31, 0}, {32, 0}};
    const OutputLog::Output out = _outputLog.last();
    EXPECT_EQ(uniqueId, out.uniqueId);
    for (int addr = 0; addr < ATTRIBUTES; ++addr) {
        const AttributeRow &row = attributeRows[addr];
        SCOPED_TRACE(row.name);
        const double published = row.type == NDAttrInt32 || row.type == NDAttrInt64 ? intValue(row.source)
                                                                                    : doubleValue(row.source);
        EXPECT_TRUE(sameValue(published, attributeValue(addr))) << published << " " << attributeValue(addr);
        if (addr < 13 && expected[addr] >= 0) {
            EXPECT_EQ(expected[addr], attributeValue(addr));
        }
        for (const auto &l : lasing)
            if (l.addr == addr) {
                EXPECT_TRUE(sameValue(l.value, attributeValue(addr))) << attributeValue(addr);
            }
        ASSERT_EQ(1u, out.attributes.count(row.name));
        EXPECT_EQ(row.type, out.attributes.at(row.name).type);
        EXPECT_TRUE(sameValue(published, out.attributes.at(row.name).value));
    }
    // The frame's bright row lies 4 rows above the reference's: its centroids lie below
    // the reference's, an energy loss where energy grows with the row number; in rows
    // (uncalibrated), so the attribute of the calibrated pulse energy has none.
    EXPECT_GT(attributeValue(33), 0.0);
    EXPECT_TRUE(std::isnan(attributeValue(15)));
    // Against the reference: an energy profile (EP_OK) and a bunch energy of its own.
    EXPECT_EQ(0, attributeValue(8));
    EXPECT_NE(0.0, attributeValue(9));
    // The camera's own attribute comes along, and nothing else.
    EXPECT_EQ(21.5, attributeValue(ATTRIBUTES));
    EXPECT_EQ(static_cast<size_t>(ATTRIBUTES + 1), out.attributes.size());
}

TEST_F(Downstream, TheInputArrayAndTheCamerasOtherPluginsSeeNoAttributeAdded)
{
    // Blocking callbacks: the frame path runs inside the publication, before the
    // camera's plugin registered after this one sees the frame.
    ASSERT_EQ(asynSuccess, writeInt(NDPluginDriverBlockingCallbacksString, 1));
    analyseWithDarkBackground();
    const std::string siblingName = asyntest::uniquePortName("sorSib");
    NDPluginAttribute *sibling = nullptr;
    {
        asyntest::PortConstruction window;
        sibling = new NDPluginAttribute(siblingName.c_str(), 1, 1, _sourceName.c_str(), 0, 2, 0, 0, 0, 0);
    }
    ASSERT_EQ(asynSuccess, sibling->start());
    const std::string names[] = {CAMERA_ATTRIBUTE, "SORAN_PulseId"};
    for (int addr = 0; addr < 2; ++addr) {
        size_t written = 0;
        ASSERT_EQ(asynSuccess, asynOctetClient(siblingName.c_str(), addr, NDPluginAttributeAttrNameString)
                                   .write(names[addr].c_str(), names[addr].size(), &written));
    }
    asynInt32Client siblingEnable(siblingName.c_str(), 0, NDPluginDriverEnableCallbacksString);
    ASSERT_EQ(asynSuccess, siblingEnable.write(1));

    passOn();
    NDArray *frame = cameraFrame(standardBand(), 19.25);
    ASSERT_NE(nullptr, frame);
    frame->reserve(); // looked at after the frame path is done with it
    publishFrame(frame, epicsTimeStamp{50, 131072 + 33});
    EXPECT_EQ(33, intValue(SORAN_PulseIdString));

    // The camera's frame still has its one attribute, with its value.
    EXPECT_EQ(1, frame->pAttributeList->count());
    NDAttribute *temperature = frame->pAttributeList->find(CAMERA_ATTRIBUTE);
    ASSERT_NE(nullptr, temperature);
    double value = 0.0;
    temperature->getValue(NDAttrFloat64, &value);
    EXPECT_EQ(19.25, value);
    frame->release();
    // The camera's other plugin found the camera's attribute and not the pulse id
    // (33 if it had been there; not found leaves the value it started with, 0).
    double seen = -1.0;
    ASSERT_EQ(asynSuccess, asynFloat64Client(siblingName.c_str(), 0, NDPluginAttributeValString).read(&seen));
    EXPECT_EQ(19.25, seen);
    ASSERT_EQ(asynSuccess, asynFloat64Client(siblingName.c_str(), 1, NDPluginAttributeValString).read(&seen));
    EXPECT_EQ(0.0, seen);
    // Behind this plugin, both.
    EXPECT_EQ(19.25, attributeValue(ATTRIBUTES));
    EXPECT_EQ(33.0, attributeValue(0));
    EXPECT_EQ(asynSuccess, siblingEnable.write(0));
}

struct OffCase {
    const char *what;
    bool testImage;
};

/* Test names show the case's description. */
void PrintTo(const OffCase &c, std::ostream *os)
{
    *os << c.what;
}

class DownstreamOff : public Downstream, public ::testing::WithParamInterface<OffCase> {
protected:
    TempDir _dir;
};

TEST_P(DownstreamOff, WithArrayCallbacksOffNothingIsCopiedOrPassedOn)
{
    if (GetParam().testImage) {
        ASSERT_TRUE(writeTiff16(_dir.file("band.tif"), standardBand()));
        ASSERT_EQ(asynSuccess, writeFile(SORAN_TestFileNameString, _dir.file("band.tif")));
        ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableTestFileString, 1));
    }
    ASSERT_EQ(asynSuccess, writeInt(NDArrayCallbacksString, 0));
    analyseWithDarkBackground();
    for (epicsUInt32 i = 0; i < 3; ++i)
        publish(flatImage(160, 120, 5), epicsTimeStamp{60, i});
    EXPECT_EQ(0u, _outputLog.size());
    EXPECT_EQ(0u, _pixelLog.size());
    EXPECT_EQ(0, downstreamInt(_arraysName, NDArrayCounterString));
    EXPECT_EQ(0, downstreamInt(_attributesName, NDArrayCounterString));
    // The upstream pool made three buffers: the stored background, the frame being
    // published and the one the framework keeps as the plugin's last; none for a copy.
    EXPECT_EQ(3, _source->buffersAllocated());
}

const OffCase offCases[] = {
    {"camera frames", false},
    {"test image", true},
};

INSTANTIATE_TEST_SUITE_P(Images, DownstreamOff, ::testing::ValuesIn(offCases));

/* A camera frame passed on: the analysis's column scan copies it as it reads it, and a
 * frame no scan read is copied whole. */
struct PassCase {
    const char *what;
    bool background;     /* a dark background stored first */
    int autoROI;         /* ENABLE_AUTO_ROI */
    bool saveBackground; /* the frame is captured as the background */
    size_t w, h;
    int status; /* ROIArrayStatus_RBV the frame leaves; -1: none (no analysis ran) */
};

void PrintTo(const PassCase &c, std::ostream *os)
{
    *os << c.what << ", " << c.w << "x" << c.h;
}

class DownstreamPixels : public Downstream, public ::testing::WithParamInterface<PassCase> {};

TEST_P(DownstreamPixels, EveryFrameArrivesWithItsOwnPixelsWhetherItsAnalysisReadItOrNot)
{
    const PassCase &c = GetParam();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, c.autoROI));
    useBandTuning();
    if (c.background)
        storeDarkBackground(c.w, c.h);
    passOn();
    // The standard band over a pattern of its own in every pixel (below the fill's
    // threshold), different in each frame, so that a row copied from the wrong place,
    // a pixel left out or a frame's copy going with the next one shows.
    for (epicsUInt32 k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "frame " << k);
        Image image = bandImage(c.w, c.h, BAND_LEFT, BAND_RIGHT, BAND_TOP, BAND_BOTTOM, 1000, 80, 60, 2000);
        for (size_t y = 0; y < c.h; ++y)
            for (size_t x = 0; x < c.w; ++x)
                image.at(x, y) = static_cast<epicsUInt16>(image.at(x, y) + (7 * x + 13 * y + 5 * k) % 41);
        if (c.saveBackground) {
            ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 1));
        }
        publish(image, epicsTimeStamp{70, k});
        ASSERT_EQ(c.w * c.h, _pixelLog.last().count);
        EXPECT_EQ(std::vector<epicsInt16>(image.pixels.begin(), image.pixels.end()), _pixelLog.last().data);
        EXPECT_EQ(static_cast<epicsInt32>(k), downstreamInt(_arraysName, NDEpicsTSNsecString));
        if (c.status >= 0) {
            EXPECT_EQ(c.status, intValue(SORAN_RoiStatusString));
        }
    }
}

const PassCase passCases[] = {
    {"analysed", true, 1, false, 160, 120, ROI_OK},
    {"analysed", true, 1, false, 161, 121, ROI_OK},
    {"analysed", true, 1, false, 157, 97, ROI_OK},
    {"auto ROI off", true, 0, false, 161, 121, -1},
    {"no background", false, 1, false, 161, 121, ROI_INVALID_BACKGROUND},
    {"captured as the background", true, 1, true, 161, 121, -1},
};

INSTANTIATE_TEST_SUITE_P(Frames, DownstreamPixels, ::testing::ValuesIn(passCases));

class DownstreamTestImage : public Downstream {
protected:
    TempDir _dir;
};

TEST_F(DownstreamTestImage, WithoutATestFileTheFrameFailsAndNothingIsPassedOnUntilOneIsRead)
{
    // ENABLE_TEST_FILE 1 before any test file (as autosave restores it before the file
    // is read again), with ArrayCallbacks on: the copy for the plugins behind read
    // pixels that do not exist.
    analyseWithDarkBackground();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableTestFileString, 1));
    passOn();
    for (epicsUInt32 i = 0; i < 2; ++i)
        publish(standardBand(), epicsTimeStamp{70, i});
    EXPECT_EQ(1, intValue(SORAN_RoiStatusString)); // ROI_FAIL_CROP: no image
    EXPECT_EQ(2, intValue(SORAN_ProcessFailCountString));
    EXPECT_EQ(0u, _outputLog.size());
    EXPECT_EQ(0u, _pixelLog.size());

    // Once a file is read, its image is analysed and passed on.
    ASSERT_TRUE(writeTiff16(_dir.file("band.tif"), standardBand()));
    ASSERT_EQ(asynSuccess, writeFile(SORAN_TestFileNameString, _dir.file("band.tif")));
    publish(flatImage(160, 120, 0), epicsTimeStamp{70, 5});
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
    ASSERT_EQ(1u, _outputLog.size());
    EXPECT_EQ(static_cast<size_t>(160 * 120), _pixelLog.last().count);
}

TEST_F(DownstreamTestImage, TheTestImageIsPassedOnWithTheFramesIdsAndResults)
{
    const Image band = standardBand();
    ASSERT_TRUE(writeTiff16(_dir.file("band.tif"), band));
    ASSERT_EQ(asynSuccess, writeFile(SORAN_TestFileNameString, _dir.file("band.tif")));
    analyseWithDarkBackground();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableTestFileString, 1));
    passOn();
    // A dark camera frame: what goes on is the test image, stamped as the frame.
    NDArray *frame = cameraFrame(flatImage(160, 120, 0), 18.0);
    ASSERT_NE(nullptr, frame);
    publishFrame(frame, epicsTimeStamp{555, 131072 + 12});
    const int uniqueId = _source->getPublished();

    ASSERT_EQ(static_cast<size_t>(160 * 120), _pixelLog.last().count);
    EXPECT_EQ(std::vector<epicsInt16>(band.pixels.begin(), band.pixels.end()), _pixelLog.last().data);
    EXPECT_EQ(uniqueId, downstreamInt(_arraysName, NDUniqueIdString));
    EXPECT_EQ(555, downstreamInt(_arraysName, NDEpicsTSSecString));
    EXPECT_EQ(131072 + 12, downstreamInt(_arraysName, NDEpicsTSNsecString));
    const OutputLog::Output out = _outputLog.last();
    EXPECT_EQ(uniqueId, out.uniqueId);
    EXPECT_EQ(555u, out.stamp.secPastEpoch);
    EXPECT_EQ(131072u + 12, out.stamp.nsec);
    // The results of the test image's analysis.
    EXPECT_EQ(12.0, attributeValue(0));
    EXPECT_EQ(BAND_LEFT, attributeValue(1));
    EXPECT_EQ(BAND_BOTTOM, attributeValue(4));
    EXPECT_EQ(BAND_W, attributeValue(5));
    EXPECT_EQ(0.0, attributeValue(7));
    for (const AttributeRow &row : attributeRows)
        EXPECT_EQ(1u, out.attributes.count(row.name)) << row.name;

    // Every frame a copy of its own: the next one carries its own ids.
    publishFrame(cameraFrame(flatImage(160, 120, 0), 18.0), epicsTimeStamp{556, 131072 + 13});
    EXPECT_EQ(uniqueId + 1, downstreamInt(_arraysName, NDUniqueIdString));
    EXPECT_EQ(13.0, attributeValue(0));
}

} // namespace

namespace {

/* The attributes file as a client names it: the list in force (NDSORANAttributes.xml of
 * the fixture) stays while a name is refused, and the name read back is its own. No
 * plugin behind: the frames passed on are taken from the plugin's NDARRAY_DATA and kept
 * until the end, so that no copy's buffer comes back as a camera frame (pool buffers
 * that trade places between frame and copy lock their attribute lists in both orders,
 * see Downstream). */
class DownstreamAttributes : public PluginHarness {
protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(asynSuccess, writeString(NDAttributesFileString, SORAN_ATTRIBUTES_XML));
        ASSERT_EQ(asynSuccess, writeInt(NDArrayCallbacksString, 1));
        _output.reset(new asynGenericPointerClient(_pluginName.c_str(), 0, NDArrayDataString));
        ASSERT_EQ(asynSuccess, _output->registerInterruptUser(&keep, this));
    }
    void TearDown() override
    {
        std::string reason;
        EXPECT_TRUE(soran::setFileFolder("", reason));
        _output.reset();
        for (NDArray *kept : _kept)
            kept->release();
        PluginHarness::TearDown();
    }
    /* The plugin's callback thread, its port lock held. */
    static void keep(void *pvt, asynUser *, void *pointer)
    {
        auto *self = static_cast<DownstreamAttributes *>(pvt);
        NDArray *array = static_cast<NDArray *>(pointer);
        array->reserve();
        std::lock_guard<std::mutex> guard(self->_keptMutex);
        self->_kept.push_back(array);
    }
    /* The names of the attributes the next frame passed on carries besides the camera's. */
    std::set<std::string> passedOn()
    {
        NDArray *frame = allocFrame(16, 8, NDUInt16);
        if (!frame)
            return {};
        std::fill_n(static_cast<epicsUInt16 *>(frame->pData), 16 * 8, 0);
        // The pool keeps a reused buffer's attributes (ADCore's eraseNDAttributes is 0).
        frame->pAttributeList->clear();
        const double temperature = 20.0;
        frame->pAttributeList->add(CAMERA_ATTRIBUTE, "camera", NDAttrFloat64, const_cast<double *>(&temperature));
        publishFrame(frame, epicsTimeStamp{80, 0});
        std::set<std::string> names;
        std::lock_guard<std::mutex> guard(_keptMutex);
        if (_kept.empty())
            return names;
        NDAttributeList *list = _kept.back()->pAttributeList;
        for (NDAttribute *a = list->next(nullptr); a; a = list->next(a))
            if (std::string(a->getName()) != CAMERA_ATTRIBUTE)
                names.insert(a->getName());
        return names;
    }
    void write(const std::string &path, const std::string &text)
    {
        std::ofstream out(path);
        out << text;
    }
    TempDir _dir;
    std::unique_ptr<asynGenericPointerClient> _output;
    std::mutex _keptMutex;
    std::vector<NDArray *> _kept;
};

TEST_F(DownstreamAttributes, RefusedNamesKeepTheAttributesInForceAndSayWhy)
{
    ASSERT_EQ(0, mkfifo(_dir.file("fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir(_dir.file("folder").c_str(), 0700));
    write(_dir.file("big.xml"), "<Attributes>" + std::string(300 * 1024, ' ') + "</Attributes>");
    write(_dir.file("unknown.xml"),
          "<Attributes><Attribute name=\"A\" type=\"PARAM\" source=\"PULSEID\"/>"
          "<Attribute name=\"B\" type=\"SHELL\" source=\"ls\"/></Attributes>");
    write(_dir.file("macro.xml"), "<Attributes><Attribute name=\"$(WHO)\" type=\"CONST\" source=\"1\"/></Attributes>");
    const struct {
        const char *what;
        std::string name;
        std::string macros;
        int status; /* NDAttributesStatus */
        std::string cause;
    } cases[] = {
        // Opened without blocking: a FIFO would hang the plugin and the camera.
        {"a FIFO", _dir.file("fifo"), "", NDAttributesFileNotFound, "cannot open the file (not a regular file)"},
        // Read to its end, /dev/zero would grow the IOC without limit.
        {"a device", "/dev/zero", "", NDAttributesFileNotFound, "cannot open the file (not a regular file)"},
        {"a folder", _dir.file("folder"), "", NDAttributesFileNotFound, "cannot open the file (Is a directory)"},
        {"no file", _dir.file("none.xml"), "", NDAttributesFileNotFound,
         "cannot open the file (No such file or directory)"},
        {"a large file", _dir.file("big.xml"), "", NDAttributesFileNotFound, "it holds more than 262144 bytes"},
        {"not XML", "/etc/passwd", "", NDAttributesXMLSyntaxError, "it is not well-formed XML"},
        {"an unknown type", _dir.file("unknown.xml"), "", NDAttributesXMLSyntaxError,
         "element 2 (B) has an unknown type \"SHELL\""},
        {"an undefined macro", _dir.file("macro.xml"), "OTHER=1", NDAttributesMacroError,
         "a macro of the file is not defined by \"OTHER=1\""},
    };
    const std::set<std::string> inForce = passedOn();
    ASSERT_EQ(1u, inForce.count("SORAN_PulseId"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        std::vector<std::string> lines;
        {
            StdoutCapture capture;
            if (!c.macros.empty()) {
                ASSERT_EQ(asynSuccess, writeString(NDAttributesMacrosString, c.macros));
            }
            EXPECT_EQ(asynError, writeString(NDAttributesFileString, c.name, error));
            lines = capture.untimedLines();
        }
        const std::string message = "cannot read attributes " + c.name + ": " + c.cause;
        ASSERT_FALSE(error.empty());
        EXPECT_EQ(message.substr(0, error.size()), error) << "as much as the request's error message holds";
        EXPECT_EQ(message, stringValue(SORAN_FileStatusMessageString));
        EXPECT_EQ(1, intValue(SORAN_FileStatusString));
        EXPECT_EQ(c.status, intValue(NDAttributesStatusString));
        // The refusal, and nothing of the file, reaches the console (libxml2's own
        // messages included).
        EXPECT_EQ(std::vector<std::string>{"ERROR: " + message}, lines);
        EXPECT_EQ(SORAN_ATTRIBUTES_XML, stringValue(NDAttributesFileString)) << "the name in force is shown";
        // Macros that the file in force takes are accepted.
        EXPECT_EQ(c.macros, stringValue(NDAttributesMacrosString));
        EXPECT_EQ(inForce, passedOn());
    }
}

TEST_F(DownstreamAttributes, InlineTextIsTakenOnlyWhileNamesAreNotConfined)
{
    const std::string text = "<Attributes><Attribute name=\"Site\" type=\"CONST\" source=\"TCAV\"/></Attributes>";
    ASSERT_EQ(asynSuccess, writeString(NDAttributesFileString, text));
    EXPECT_EQ("read attributes text (1 attributes)", stringValue(SORAN_FileStatusMessageString));
    std::set<std::string> attributes = passedOn();
    EXPECT_EQ(1u, attributes.count("Site"));
    EXPECT_EQ(0u, attributes.count("SORAN_PulseId"));

    std::string reason, error;
    ASSERT_TRUE(soran::setFileFolder(_dir.path(), reason)) << reason;
    const std::string folder = soran::fileFolder();
    EXPECT_EQ(asynError, writeString(NDAttributesFileString, text, error));
    EXPECT_EQ("cannot read attributes text: inline <Attributes> text is not taken while file names are confined to " +
                  folder,
              stringValue(SORAN_FileStatusMessageString));
    // A file outside the folder is refused before it is opened; one inside is read.
    EXPECT_EQ(asynError, writeString(NDAttributesFileString, "/etc/passwd", error));
    EXPECT_NE(std::string::npos, error.find("outside the file folder")) << error;
    EXPECT_EQ(1u, passedOn().count("Site")) << "the attributes in force stay";
    write(_dir.file("mine.xml"), "<Attributes><Attribute name=\"Mine\" type=\"CONST\" source=\"$(V)\"/></Attributes>");
    // (The text in force is refused again with any macros: the name goes first.)
    ASSERT_EQ(asynSuccess, writeString(NDAttributesFileString, ""));
    EXPECT_EQ(0u, passedOn().size());
    ASSERT_EQ(asynSuccess, writeString(NDAttributesMacrosString, "V=3"));
    ASSERT_EQ(asynSuccess, writeString(NDAttributesFileString, "mine.xml"));
    attributes = passedOn();
    EXPECT_EQ(1u, attributes.count("Mine"));
    EXPECT_EQ(0u, attributes.count("Site"));
    EXPECT_EQ(0, intValue(NDAttributesStatusString));
}

} // namespace
