#ifndef SORAN_IMAGEPROCESSOR_H
#define SORAN_IMAGEPROCESSOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <epicsTypes.h>
#include <tiffio.h>

#include "AnalysisSettings.h"
#include "Image.h"
#include "LasingProfiles.h"
#include "LasingReferenceFile.h"
#include "LasingReferences.h"
#include "TimeUtil.h"

/*
 * Images handled here are views (soran::ImageView, Image.h) of unsigned 16-bit pixels
 * stored row after row: width W (columns, x), height H (rows, y), pixel (x, y) element
 * y * W + x. A view whose dimensions is not 2, or without data, counts as "no image".
 */

const int MAX_ROI_W = 1024;     /* largest ROI width; first dimension of the visit mask */
const int MAX_ROI_H = 1024;     /* largest ROI height; second dimension of the visit mask */
const int MAX_ROI_SLICES = 512; /* length of every per-slice row profile */

namespace soran {

/* An ROI corner (inclusive pixel coordinates) or a line-scan result. */
struct Point {
    int x = 0;
    int y = 0;
    epicsUInt32 intensity = 0;
};

/* A pixel waiting in the segmentation stack. */
struct Pixel {
    Pixel(int a, int b) : x(a), y(b) {}
    int x;
    int y;
};

typedef std::vector<int> Waveform;
typedef std::vector<Waveform> Waveforms;
typedef std::vector<double> WaveformDouble;
typedef std::vector<WaveformDouble> WaveformsDouble;

} // namespace soran

/* These small types live in namespace soran so that their symbols cannot meet another
 * library's of the same name in an IOC; the names stay usable unqualified. */
using soran::Point;
using soran::Pixel;
using soran::Waveform;
using soran::Waveforms;
using soran::WaveformDouble;
using soran::WaveformsDouble;

/* Outcome of the last ROI processing. */
typedef enum {
    ROI_OK = 0,
    ROI_FAIL_CROP = 1,
    ROI_FAIL_SAVE = 2,
    ROI_FAIL_SLICE = 3,
    ROI_TOO_SMALL_X = 4,
    ROI_TOO_SMALL_Y = 5,
    ROI_FAIL_SEGMENT = 6,
    ROI_INVALID_BACKGROUND = 7,
    ROI_STATUS_COUNT = 8 /* the number of codes, not a status */
} ROIStatus_t;

/* Whether the inputs of the energies were usable for the last analysis. */
typedef enum {
    ENERGY_INPUT_OK = 0,     /* strength and charge usable: the energies are computed */
    ENERGY_NO_STRENGTH = 1,  /* strength parameter 0 or not finite: no energies */
    ENERGY_NO_CHARGE = 2,    /* charge not above 0 or not finite (beam off, no packet yet): no energies */
    ENERGY_NOT_ANALYSED = 3, /* no analysis looked at the inputs (frames not analysed) */
    ENERGY_NOT_FINITE = 4,   /* strength and charge are finite, but the energy scale they give with
                                the slices' totals is not (or is 0): no energies */
    ENERGY_INPUT_STATUS_COUNT = 5 /* the number of codes, not a status */
} EnergyInputStatus_t;

/* Outcome of the last comparison with the reference. */
typedef enum {
    EP_OK = 0,
    EP_INVALID_REFERENCE = 1,
    EP_NO_REFERENCE = 2,
    EP_NOT_ANALYSED = 3, /* the analysis did not reach the energies: nothing compared */
    EP_STATUS_COUNT = 4  /* the number of codes, not a status */
} EnergyProfileStatus_t;

/*
 * Outcome of the lasing analysis of the last frame: slice moments, and the power
 * profiles against the lasing-off references of the reference processor.
 */
typedef enum {
    LASING_OK = 0,                  /* moments and power profiles computed */
    LASING_NOT_ANALYSED = 1,        /* the frame was not analysed through its energies (ROI status,
                                       energy input status): nothing computed */
    LASING_NO_BEAM = 2,             /* moments computed, but no slice holds beam above the noise floor */
    LASING_NO_REFERENCE = 3,        /* moments computed; no analysed lasing-off reference to compare with */
    LASING_CALIBRATION_CHANGED = 4, /* moments computed; the references were analysed with another time
                                       or energy calibration: analyse them again */
    LASING_NO_OVERLAP = 5,          /* moments computed; the reference covers none of the frame's slices */
    LASING_ENERGY_GAINED = 6,       /* power profiles computed, but the beam gained energy against the
                                       references: the energy-loss method's pulse energy lies
                                       significantly below 0 (EnergyGainTest) */
    LASING_NOT_FINITE = 7,          /* the moments or the power profiles of finite inputs are not finite */
    LASING_STATUS_COUNT = 8         /* the number of codes, not a status */
} LasingStatus_t;

namespace soran {

/* Where a reference capture of several frames stands (captureReference). */
struct ReferenceCaptureProgress {
    int captured = 0; /* frames of this capture taken so far */
    int target = 0;   /* frames it takes (REFERENCE_COUNT when it started) */
    bool done = true; /* no capture under way any more: the command ends */
    bool ok = true;   /* false: the last frame could not be taken (the capture ended) */
};

/*
 * Whether a beam gained energy against its lasing-off references: the energy-loss
 * method's pulse energy of the frame is below 0, and so is the mean of the last
 * WINDOW frames compared with the same references (at least MIN_FRAMES of them) by
 * more than STANDARD_ERRORS standard errors of that mean. Noise alone makes about half
 * of the lasing-off frames slightly negative; those stay OK. A beam that gains energy
 * shot after shot means the energy direction is wrong (ENERGY_DIRECTION uncalibrated,
 * the sign of ENERGY_PER_ROW calibrated), or that the references no longer match the
 * beam's energy. The window starts again with other references (a new analysis of
 * them), another slice count, energy sign or unit. Per-frame step; allocates nothing.
 */
class EnergyGainTest {
public:
    static const size_t WINDOW = 16;
    static const size_t MIN_FRAMES = 8;
    static constexpr double STANDARD_ERRORS = 5.0;
    /* What the frames of one window share. */
    struct Key {
        unsigned long references = 0; /* analyses of the reference processor's set */
        unsigned slices = 0;
        int energySign = 0;
        EnergyUnit unit = EnergyUnit::Rows;
        bool operator==(const Key &o) const
        {
            return references == o.references && slices == o.slices && energySign == o.energySign && unit == o.unit;
        }
    };
    /* Adds one frame's pulse energy (NaN adds nothing) and says whether it gained energy. */
    bool gained(double pulseEnergy, const Key &key);

private:
    double _window[WINDOW] = {};
    size_t _count = 0, _next = 0;
    Key _key;
};

} // namespace soran

using soran::ReferenceCaptureProgress;

/*
 * The analysis engine of one stream of camera images, in the order a frame takes
 * them: ROI detection (line scans and the region grown from the seed), the noise
 * estimate of frame minus background and the seed's signal-to-noise ratio that
 * decides whether the region holds beam, cut-out, background subtraction, slicing,
 * energies, the slice moments and powers, and the comparison with a reference.
 *
 * Threads: the processor has no lock of its own; the owner serialises every call (the
 * plugin calls only with its engine lock, _engineMutex, held; soran-analyze and the
 * Python module from one thread). Getters return references to live members,
 * valid for the processor's lifetime and changed by the next processing; callers
 * read the returned images and vectors but never write them.
 *
 * Memory: the two images and every per-slice vector are sized at construction and
 * by setROISlices; after its first image of a given size, process allocates nothing.
 * Captures and file reads resize the images; a failed allocation leaves an image as
 * it was.
 *
 * Sources, one per stage: ImageProcessor.cpp construction, settings, getters and the
 * pipeline; ImageDetection.cpp the line scans that find the ROI; ImageSegmentation.cpp
 * the region grown from the seed and the noise estimate that judges it; ImageExtraction.cpp the cut-out, background
 * subtraction and slicing; ImageEnergy.cpp the energies and the comparison with the
 * reference; ImageLasing.cpp the slice moments and powers; ImageReference.cpp the
 * reference store and its files; ImageKernels.cpp the pixel loops (shared by the
 * stages through ImageSupport.h and ImageKernels.h).
 */
class ImageProcessor {
public:
    ImageProcessor();
    ImageProcessor(const ImageProcessor &) = delete;
    ImageProcessor &operator=(const ImageProcessor &) = delete;

    /* The tuning record; not owned, must outlive the processor. */
    void setProperties(soran::AnalysisSettings *properties);

    /* Why process refuses a 2-D frame before any step ("pixels are not 16-bit unsigned
     * (dataType=8)", "N bytes of data do not hold WxH 16-bit pixels"), the text of its
     * log line after "Failed to process image, "; empty when it takes it. Any thread. */
    static std::string frameProblem(const soran::ImageView *frame);

    /*
     * Analyses one frame against the background: ROI detection, cut-out, background
     * subtraction, slicing and energies, and for a frame (isReference false) the
     * comparison with refProcessor's last reference analysis. True when the frame was
     * analysed through the slicing, and then the ROI status is ROI_OK; false otherwise,
     * and then the ROI status is the code of the failed step, never ROI_OK:
     *   ROI_FAIL_CROP           the line scans found no bright line (no beam), or the
     *                           frame is not a 16-bit image with its pixels
     *   ROI_FAIL_SEGMENT        the region holds no beam (its seed does not stand out of
     *                           the frame's noise) or only its seed, also when grown
     *                           again from the brightest pixel of the brightest column
     *   ROI_TOO_SMALL_X         the ROI is narrower than the slice count
     *   ROI_TOO_SMALL_Y         the ROI has fewer than two rows
     *   ROI_FAIL_SAVE           the cut-out failed
     *   ROI_FAIL_SLICE          the slicing failed (ROI taller than 512 rows)
     *   ROI_INVALID_BACKGROUND  no background, one of another size, or one that cannot
     *                           be used (not a 2-D 16-bit image, the ROI outside it)
     * After a failure the energy outputs keep the values of the last analysis that
     * computed them. The energies are computed only when the strength parameter is
     * finite and not 0 and the charge finite and above 0 (getEnergyInputStatus);
     * otherwise the frame is still analysed (true) but the energy outputs, the
     * comparison outputs and the energy-profile status are left untouched.
     * energiesUpdated() tells whether this call computed them.
     */
    bool process(const soran::ImageView *pArray, ImageProcessor *refProcessor, bool isReference, const soran::ImageView *backgroundArray);
    /* Analyses the stored reference image as a frame, without comparison. The
     * processor holds a reference analysis (hasReference) when this succeeded through
     * the energies. */
    bool processReference(const soran::ImageView *backgroundArray);
    /*
     * A copy of a frame made while the frame is read anyway: the column scan of the
     * next analysis of the image whose pixels start at sourcePixels (process) writes
     * every row of it to destination (its width x height pixels, packed) as it reads
     * the row, so that the frame comes from memory once for both. frameCopied() tells
     * whether a scan did; the request lasts until a scan takes it or the next request
     * (nullptr, nullptr withdraws it). The caller keeps both buffers alive meanwhile.
     */
    void copyFrameDuringScan(const void *sourcePixels, epicsUInt16 *destination)
    {
        _frameCopySource = destination ? sourcePixels : nullptr;
        _frameCopy = sourcePixels ? destination : nullptr;
        _frameCopied = false;
    }
    bool frameCopied() const { return _frameCopied; }
    /*
     * Whether this processor holds a reference analysis that frames may be compared
     * with: set when processReference computed the peaks; cleared by any other
     * analysis of this processor, by a capture or load that replaced the reference
     * store, by a change of the slice count and by invalidateReference. A fresh
     * processor holds none. Frames compared with a processor that holds none report
     * EP_NO_REFERENCE.
     */
    bool hasReference() const { return _hasReference; }
    /* Forgets the reference analysis; the owner calls it when the background the
     * reference was analysed against changes. */
    void invalidateReference()
    {
        _hasReference = false;
        _referencesAnalysed = false;
        ++_referenceGeneration;
    }
    /* Reads a TIFF file of at most 1024 x 1024 pixels (TiffUtil::ANALYSIS_IMAGE) into the
     * reference store; a refused or failed read keeps the stored image. The store is
     * also the full ROI image of a frame analysis: the next analysis that copies its ROI
     * there (waveforms on) gives it back the shape it is built with, 1024 x 1024. */
    bool loadReference(std::string fileName);
    /* As above; on failure, reason receives a short text saying why. */
    bool loadReference(const std::string &fileName, std::string &reason);
    /* Copies an image of at most 1024 x 1024 pixels into the reference store. */
    bool saveReference(const soran::ImageView *pArray);
    /* Writes the reference store to a TIFF file. */
    bool saveReference(std::string fileName);
    /* As above; on failure, reason receives a short text saying why (TiffUtil.h). */
    bool saveReference(const std::string &fileName, std::string &reason);

    /*
     * Lasing-off references of several frames (reference processor). The reference set
     * is the reference store (the newest image, analysed last, whose peaks the
     * peak-based outputs compare with) and up to MAX_REFERENCE_IMAGES - 1 older images.
     * processReference analyses every image of the set, oldest first, with the charge
     * set on this processor, and keeps the analyses that hold beam in the
     * LasingReferences store that frames are compared with (getLasingReferences).
     * A set of one image (REFERENCE_COUNT 1, saveReference, loadReference) behaves
     * exactly as the single reference image always did.
     *
     * captureReference: one frame of a capture of REFERENCE_COUNT frames (read from the
     * tuning record when the capture starts). The first frame of a capture forgets the
     * set and allocates room for the capture; each frame is copied into the reference
     * store, the one before moving into the older images. The plugin keeps its capture
     * command set until `done`, publishing `captured` as progress. A frame that cannot be
     * captured (larger than 1024 x 1024) ends the capture with ok false; the frames taken
     * stay the set. Forgets the reference analysis.
     */
    ReferenceCaptureProgress captureReference(const soran::ImageView *pArray);
    /* Ends a capture under way (the operator cleared the command); the frames taken so
     * far stay the set. */
    void cancelReferenceCapture();
    /* Whether a capture is under way, and its progress. */
    ReferenceCaptureProgress referenceCaptureProgress() const;
    /* Images in the reference set: 1 + the older ones (the store always holds an image). */
    int referenceImageCount() const { return 1 + static_cast<int>(_olderReferences.size()); }
    /* Images the last processReference analysed into the store, and how many of the set
     * it could not use (analysis failed, or no beam above the noise floor). */
    int referencesAnalysed() const { return static_cast<int>(_lasingReferences->count()); }
    int referencesRefused() const { return _referencesRefused; }
    /* Whether frames may be compared with the store: set by a processReference that
     * analysed at least one image, cleared as hasReference is (except by the analyses
     * processReference makes itself). */
    bool hasLasingReferences() const { return _referencesAnalysed && _lasingReferences->count() > 0; }
    /* The store of analysed references (average, jitter, strategy). */
    const soran::LasingReferences &getLasingReferences() const { return *_lasingReferences; }
    /*
     * Writes the reference set to a multi-page TIFF file (page 0 the newest image; see
     * LasingReferenceFile.h). The single-image file of saveReference is unchanged.
     */
    bool saveReferenceSet(const std::string &fileName, std::string &reason);
    /*
     * Reads a reference set: page 0 becomes the reference store (as loadReference does
     * with a single-image file), the other pages the older images; a file of one page
     * is a set of one. Refuses files of more than MAX_REFERENCE_IMAGES pages and
     * pages the store cannot hold; a refused or failed read keeps the set as it was.
     */
    bool loadReferenceSet(const std::string &fileName, std::string &reason);

    /*
     * The reads above in two steps, for an owner that reads files on a thread of their
     * own and hands the images over between two analyses: adoptReferenceSet makes pages
     * (read with soran::readReferenceFile, page 0 the newest) the reference set, as
     * loadReferenceSet does, and takes the older pages' pixels (page 0 stays);
     * adoptReferenceImage makes one page the reference store, as loadReference does with
     * a single-image file. false, with reason, when the store cannot be allocated, and
     * nothing changed. copyReferenceSet copies the set (page 0 the store), for a write
     * made without the processor.
     */
    bool adoptReferenceSet(std::vector<soran::ReferencePage> &pages, std::string &reason);
    bool adoptReferenceImage(const soran::ReferencePage &page, std::string &reason);
    bool copyReferenceSet(std::vector<soran::ReferencePage> &pages, std::string &reason) const;

    /* Twins of the TiffUtil operations with the reference texts and topics. */
    bool saveImage(const soran::ImageView &src, std::string fileName);
    bool loadImageFromFile(std::string fileName, soran::Image *pArray);
    bool loadTiffImage(TIFF *tiff, soran::Image *pArray);

    /* Copies an image of at most 1024 x 1024 pixels into dst (4 bytes allocated per pixel). */
    bool copyImage(const soran::ImageView *src, soran::Image &dst);
    /* Subtracts the background, floored at 0, from the ROI image in place. */
    bool subtractBackgroundROI(bool isReference, const soran::ImageView *backgroundArray);

    void getROISize(int &w, int &h);
    /* The ROI image of the last analysis, and the full ROI image (the reference store). */
    const soran::Image *getROIArray() const { return &_roiArray; }
    const soran::Image *getROIArrayFull() const { return &_roiArrayFull; }
    /* Sets the slice count and sizes every per-slice vector, giving memory back when
     * the count goes down. A count outside 1 ... MAX_ROI_SLICES is refused with a
     * message (false, the count stays). A new count forgets the reference analysis. */
    bool setROISlices(unsigned short roiSlices);
    unsigned short getROISlices() const { return _roiSlices; }
    void setCharge(double charge);
    void setEnableWaveforms(int enable);
    void getROIPoints(Point &topLeft, Point &bottomRight);
    Waveform &getROIProfile();
    /* Column count of every slice of the last slicing. */
    Waveform &getROISliceSize() { return _sliceSize; }
    /* Slice sliceNumber, or slice 0 when sliceNumber is not below the slice count. */
    Waveform &getROISliceProfile(unsigned short sliceNumber);
    WaveformDouble &getROISliceEnergyProfile(unsigned short sliceNumber);
    WaveformDouble &getROIEnergy();
    WaveformDouble &getROIEnergyCenter();
    const WaveformDouble &getROIEnergyCenter() const { return _peakSliceEnergy; }
    WaveformDouble &getROIEnergyCenterDifference();
    WaveformDouble &getROIEnergyRMS();
    ROIStatus_t getROIStatus() const;
    EnergyProfileStatus_t getEnergyProfileStatus();
    WaveformDouble &getEnergyProfile();
    double getBunchEnergy();
    /* Whether the strength and the charge allowed energies in the last analysis. */
    EnergyInputStatus_t getEnergyInputStatus() const { return _energyInput; }
    /* Whether the last analysis computed new energies (and, for a frame, compared them). */
    bool energiesUpdated() const { return _energiesUpdated; }
    /*
     * Lasing outputs of the last analysis (see LasingProfiles.h for units). The slice
     * moments are computed by every analysis that computes energies (frames and
     * references alike); the power profiles by a frame's analysis (isReference false)
     * against refProcessor's references when the frame is ROI_OK with energies and
     * refProcessor->hasLasingReferences(). What was not computed keeps the values of
     * the last analysis that computed it; getLasingStatus says what this one did.
     * Vectors are sized for MAX_ROI_SLICES: the first getROISlices() entries are the
     * slices'.
     */
    const soran::SliceMoments &getSliceMoments() const { return _moments; }
    const soran::PowerProfiles &getPowerProfiles() const { return _power; }
    LasingStatus_t getLasingStatus() const { return _lasingStatus; }
    /* Whether the last analysis computed the moments, and the power profiles. */
    bool momentsUpdated() const { return _momentsUpdated; }
    bool powerUpdated() const { return _lasingStatus == LASING_OK || _lasingStatus == LASING_ENERGY_GAINED; }
    /* The reference the last frame was compared with: age in the store (0 newest) and rms
     * current difference (kA) for the best match; -1 and NaN for the average. */
    const soran::ReferenceChoice &getReferenceChoice() const { return _referenceChoice; }
    /* Switches the lasing step (moments and power) on (the default) or off; off, the
     * analysis is the one before it, and the lasing status LASING_NOT_ANALYSED. */
    void setLasingAnalysis(bool enable) { _lasingEnabled = enable; }
    /* The calibration the analyses take from the tuning record and the charge. */
    soran::LasingCalibration lasingCalibration() const;
    /* Whether the energy outputs of the moments and powers are in MeV (else in rows). */
    bool energyCalibrated() const { return lasingCalibration().energyCalibrated(); }

    /* Saturated pixels (raw pixels at or above the tuning record's saturation level,
     * before the background is subtracted) of the last analysis: in the ROI it cut
     * out (saturationOfROI true), or in the whole frame when it ended before the
     * cut-out (false; 0 for a frame that is no 16-bit image). */
    unsigned long getSaturatedPixels() const { return _saturatedPixels; }
    bool saturationOfROI() const { return _saturationOfROI; }
    /* Signal-to-noise ratio of the beam at the seed of the last region judged, and the
     * noise (rms counts of frame minus background) of the last frame it was taken in. */
    double getSignalToNoise() const { return _signalToNoise; }
    /* Whether the last analysis judged a seed (and measured the frame's noise). */
    bool seedJudged() const { return _noiseKnown; }
    double getNoise() const { return _noise; }

protected:
    /* Line sums and windowed line maxima, unsigned 32-bit; 0 for no image or a line
     * index out of range. sumRow and sumRow2 leave the row in _imageRow. */
    unsigned long sumColumn(const soran::ImageView *pArray, unsigned int columnIndex);
    unsigned long sumRow(const soran::ImageView *pArray, unsigned int rowIndex);
    unsigned long sumColumn2(const soran::ImageView *pArray, unsigned int columnIndex);
    unsigned long sumRow2(const soran::ImageView *pArray, unsigned int rowIndex);
    /* Mean of the size x size square with top-left pixel (leftX, topY); 0 when it does not fit. */
    unsigned long getSquareAverage(const soran::ImageView *pArray, unsigned int leftX, unsigned int topY, unsigned int size);

    bool findROI(const soran::ImageView *pArray, ImageProcessor *refProcessor, bool isReference, const soran::ImageView *backgroundArray);
    bool findROI(const soran::ImageView *pArray, unsigned int scanIntervalX, unsigned int scanIntervalY,
                 ImageProcessor *refProcessor, bool isReference, const soran::ImageView *backgroundArray);
    bool findROIPoints(const soran::ImageView *pArray, unsigned int scanInterval, Point &before, Point &after, bool isColumn,
                       bool isReference);
    bool findCoarseROIPoints(const soran::ImageView *pArray, unsigned int scanInterval, Point &before, Point &after, bool isColumn);
    bool scanMax(const soran::ImageView *pArray, unsigned int start, unsigned int scanInterval, unsigned int numScans,
                 Point &before, Point &after, bool isColumn);
    bool eval(const soran::ImageView *pArray, int x, int y, unsigned short threshold, bool isReference, const soran::ImageView *backgroundArray);
    bool segment(const soran::ImageView *pArray, int x, int y, bool isReference, const soran::ImageView *backgroundArray);
    /* The segmentation of findROI: the region from the seed (_seedX, _seedY) and, when
     * it is degenerate, from the brightest pixel of column _seedX; sets the status of a
     * failure. */
    bool segmentBeam(const soran::ImageView *pArray, bool isReference, const soran::ImageView *backgroundArray);
    /* Noise of frame minus background, rms counts, at least 1: the median absolute
     * difference of horizontally adjacent pixels of frame minus background, over short
     * runs on a sparse grid of the frame, scaled for normal noise. Both images must be
     * 16-bit images of the same size. */
    double frameNoise(const soran::ImageView *pArray, const soran::ImageView *backgroundArray);
    /* Signal-to-noise ratio of the mean of frame minus background over the 8 x 8
     * pixels around (x, y) (columns x - 4 ... x + 3, rows y - 4 ... y + 3, clipped to
     * the image). */
    double seedSignalToNoise(const soran::ImageView *pArray, const soran::ImageView *backgroundArray, int x, int y);
    void allocROIArray();
    bool saveROI(const soran::ImageView *pArray, bool isReference);
    bool sliceROI(bool isReference);
    bool calculateEnergy(bool isReference);
    /* Row energies, peak and rms of every slice; a reference analysis (isReference)
     * makes the peaks those frames are compared with (hasReference). */
    bool calculateSliceEnergyRMS(bool isReference);
    /*
     * The comparison of a frame's slice peaks with those of reference's last reference
     * analysis, read through its public getters: the peak differences, the energy
     * profile and the bunch energy, and the energy-profile status. A reference that holds
     * no reference analysis of the current slice count (or whose ROI status is not
     * ROI_OK, or without an ROI image) gives EP_NO_REFERENCE and leaves the comparison
     * outputs as they are; a slice where the reference's peak lies below the frame's
     * gives EP_INVALID_REFERENCE and no energy.
     */
    void compareWithReference(const ImageProcessor &reference);
    /* The lasing step of process: slice moments, and for a frame the power against
     * refProcessor's references. */
    void calculateLasing(ImageProcessor *refProcessor, bool isReference);

    soran::AnalysisSettings *_properties;
    std::vector<epicsUInt16> _imageRow;
    unsigned short _roiSlices;
    Point _topROI;
    Point _bottomROI;
    int _roiW;
    int _roiH;
    int _enableWaveforms;
    soran::Image _roiArray;
    soran::Image _roiArrayFull;
    ROIStatus_t _roiErrorStatus;
    EnergyProfileStatus_t _energyStatus;
    Waveform _roiProjection;
    Waveform _sliceSize;
    WaveformDouble _energy;
    Waveforms _roiVerticalProjection;
    WaveformsDouble _sliceEnergy;
    double _charge;
    double _fudge;
    WaveformDouble _peakSliceEnergy;
    WaveformDouble _diffPeakSliceEnergy;
    WaveformDouble _energyProfile;
    double _bunchEnergy;
    WaveformDouble _sliceEnergyRMS;
    /* Indexed [x][y]: 0 not examined, 150 examined, 250 part of the region. */
    unsigned char _visitMask[MAX_ROI_W][MAX_ROI_H];
    int _roiX1, _roiX2, _roiY1, _roiY2;
    int _seedX, _seedY;
    TimeAverage _findROITime;
    TimeAverage _saveROITime;
    TimeAverage _segmentTime;
    TimeAverage _processTime;
    TimeAverage _findPointsTime;
    /* Pending pixels of the fill, last in, first out, kept in a vector sized for the
     * deepest fill an image of the current size can need (the fill allocates nothing
     * once an image of that size was segmented); the stack is empty between fills. */
    std::vector<Pixel> _segmentationStack;

private:
    /* Brightest of numScans lines start, start + interval, ...: true when one is not dark. */
    bool brightestLine(const soran::ImageView *pArray, unsigned int start, unsigned int scanInterval, unsigned int numScans,
                       bool isColumn, bool logEach, epicsUInt32 &brightness, unsigned int &line);
    void columnBrightness(const soran::ImageView *pArray, unsigned int start, unsigned int scanInterval, unsigned int numScans);
    bool brightestRow(const soran::ImageView *pArray, unsigned int start, unsigned int scanInterval, unsigned int numScans,
                      epicsUInt32 &brightness, unsigned int &line);
    EnergyInputStatus_t energyInput() const;
    /* The tuning record's saturation level, held to 1 ... 65535. */
    epicsUInt16 saturationLevel() const;
    /* process without its saturation count of a frame it could not cut. */
    bool analyse(const soran::ImageView *pArray, ImageProcessor *refProcessor, bool isReference, const soran::ImageView *backgroundArray);
    /* The steps of process: the outputs every analysis resets, the frame and background
     * checks (sets the status of a failure), and the energy steps of a sliced frame. */
    void startAnalysis();
    bool frameAnalysable(const soran::ImageView *pArray, const soran::ImageView *backgroundArray);
    void analyseEnergies(ImageProcessor *refProcessor, bool isReference);
    /* The steps of segment: the checks of frame, background and seed (sets the status of a
     * failure), the threshold from the square around the seed, the fill, and the ROI of
     * the region with its margins. */
    bool segmentationInputsUsable(const soran::ImageView *pArray, int x, int y, const soran::ImageView *backgroundArray);
    unsigned short seedThreshold(const soran::ImageView *pArray, int x, int y, const soran::ImageView *backgroundArray);
    void fillRegion(const soran::ImageView *pArray, int x, int y, unsigned short threshold, bool isReference,
                    const soran::ImageView *backgroundArray);
    void setSegmentedROI(const soran::ImageView *pArray);
    /* The steps of sliceROI over its first n slices: the outputs cleared (row vectors up
     * to rows), the row profiles and totals (false past 512 rows), and the totals into
     * the profile, held at the 32-bit limit. */
    void clearSliceOutputs(size_t n, size_t rows);
    bool sumSlices(size_t n);
    void storeSliceTotals(size_t n);
    void clearVisitMask();
    void prefetchLattice(const soran::ImageView *pArray, const soran::ImageView *backgroundArray, int x, int y, int maxW, int maxH);
    void clearFullImage();
    bool fullImageHolds(const char *step);
    void markFullImageReplaced(const soran::ImageView *pArray);
    /* Moves image into the store (_roiArrayFull), keeping a buffer of the built shape
     * aside for restoreAnalysisImage; image receives what is not kept. */
    void replaceStoreImage(soran::Image &image);
    /* Gives the full ROI image its built shape again after an image from outside
     * (load, capture) replaced it, unless pArray, the image analysed, is the store's. */
    void restoreAnalysisImage(const soran::ImageView *pArray);
    void trackFullImage();
    /* Total of a slice: its profile entry, or the wide total where that entry is held
     * at the 32-bit limit. */
    int64_t sliceTotal(size_t slice) const;

    /* Per-slice totals, 64-bit so that no sum wraps; _roiProjection holds them saturated. */
    std::vector<int64_t> _sliceTotal;
    /* Whether the peaks are those of a reference analysis of the current reference
     * store, background and slice count (see hasReference). */
    bool _hasReference;
    /* Set while process slices a frame whose energies it will not compute: the slicing
     * then leaves the energy outputs (peaks, RMS, row energies) as they are. */
    bool _keepEnergies;
    EnergyInputStatus_t _energyInput;
    bool _energiesUpdated;
    unsigned long _saturatedPixels;
    bool _saturationOfROI = false;
    /* Lattice pixels the last fill accepted. */
    unsigned long _regionPixels;
    double _signalToNoise;
    /* Noise of the frame being processed, valid while _noiseKnown. */
    double _noise;
    bool _noiseKnown;
    /* Histogram of absolute pixel-to-pixel differences for the noise, one bin a count. */
    std::vector<epicsUInt16> _noiseHistogram;
    /* Rows of the per-slice row vectors that may hold non-zero entries (the tallest ROI
     * sliced or evaluated since the vectors were last cleared); the rest are 0. */
    size_t _rowsInUse;

    /* Part of the visit mask the last fill examined (empty while maxX < minX). */
    int _maskMinX, _maskMaxX, _maskMinY, _maskMaxY;
    /* The examined marks of the fill, one byte per lattice pixel ([y / 4][x / 4] of the
     * seed's lattice), and the part of it the last fill wrote. */
    std::vector<unsigned char> _lattice;
    int _latticeMinX, _latticeMaxX, _latticeMinY, _latticeMaxY;

    /* What of _roiArrayFull may be non-zero: all of it, or only the rectangle below. */
    bool _fullDirtyAll;
    size_t _fullDirtyX, _fullDirtyY, _fullDirtyW, _fullDirtyH;
    /* The buffer and shape of _roiArrayFull the bookkeeping above describes. */
    const void *_fullTrackedData;
    size_t _fullTrackedW, _fullTrackedSize;
    /* Whether _roiArrayFull holds an image put into the store (not of the built shape
     * the analysis copies into), and the buffer of that shape kept aside meanwhile. */
    bool _fullFromStore = false;
    soran::Image _fullSpare;

    /* Lasing analysis. */
    soran::SliceMoments _moments;
    soran::PowerProfiles _power;
    soran::ReferenceChoice _referenceChoice;
    LasingStatus_t _lasingStatus;
    bool _momentsUpdated;
    soran::EnergyGainTest _energyGain;
    /* Analyses (and losses) of this processor's reference set: frames compared with
     * another generation start the energy-gain window again. */
    unsigned long _referenceGeneration = 0;
    soran::EnergyGainTest::Key energyGainKey(const ImageProcessor &references) const;
    bool _lasingEnabled = true;
    /* The analysed references (sized for the set when processReference runs). */
    std::unique_ptr<soran::LasingReferences> _lasingReferences;
    bool _referencesAnalysed;
    bool _analysingReferences;
    int _referencesRefused;
    /* The older images of the reference set, oldest first (w x h pixels each), and the
     * image an older one is analysed in. */
    struct ReferenceImage {
        std::vector<epicsUInt16> pixels;
        size_t width = 0, height = 0;
    };
    std::vector<ReferenceImage> _olderReferences;
    soran::Image _referenceScratch;
    /* The capture under way. */
    bool _capturing;
    int _captureTarget, _captured;
    void clearReferenceSet();

    /* Scratch of the line scans. */
    std::vector<epicsUInt32> _lineBrightness;
    std::vector<epicsUInt16> _scanColumns;
    std::vector<epicsUInt32> _scanSums;
    /* The frame copy asked for (copyFrameDuringScan), and whether a scan made it. */
    const void *_frameCopySource = nullptr;
    epicsUInt16 *_frameCopy = nullptr;
    bool _frameCopied = false;
    std::vector<epicsUInt32> _rowBound;
    std::vector<unsigned int> _rowOrder;
};

#endif
