#ifndef SORAN_TEST_OPERATORSUPPORT_H
#define SORAN_TEST_OPERATORSUPPORT_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AnalyzeJson.h"
#include "CaClient.h"
#include "IocProcess.h"
#include "ModuleFiles.h"
#include "TempDir.h"

/* What the Channel Access tests of the operator's view share: the example IOC with a
 * CA client, the camera's and the plugin's record prefixes, and the module's files
 * (template, parameters, the plugin's page) they check the IOC against. */
namespace operatorview {

const std::string cam = "SORAN:cam1:";
const std::string soran = "SORAN:SORAN1:";
const std::string tiff = "SORAN:TIFF1:";

/* The template's records and the plugin's parameters, read once. */
struct Module : modfiles::PluginFiles {
    /* The record names as the IOC has them (P=SORAN:, R=SORAN1:). */
    std::vector<std::string> recordNames() const;
    /* The access (r/o, r/w, cmd) of a record's parameter, "" for a soft record. */
    std::string access(const modfiles::Record &r) const;
    /* The record names the plugin's page lists in its Alarms table. */
    std::set<std::string> documentedAlarms() const;
};
const Module &module();

/* The IOC of one test with its CA client. Every helper fails the test (and returns
 * false) when the IOC does not do what it is asked within its time. */
class Ioc {
public:
    /* env: entries for st.cmd (SORAN_AUTOSAVE, SORAN_AUTOSAVE_PERIOD, ...). */
    Ioc(const TempDir &dir, const std::string &log, const std::vector<std::string> &env = {});
    bool ready() const { return _ioc->ready(); }
    SoranIoc &ioc() { return *_ioc; }
    CaClient &ca() { return _ca; }

    bool put(const std::string &pv, double value);
    bool putText(const std::string &pv, const std::string &text);
    /* Writes a file name and waits until the plugin's file operations are done
     * (FileStatus_RBV no longer Busy); returns FileStatus_RBV's text then ("Done",
     * "Failed"), or "" when the write or the wait failed. */
    std::string putFile(const std::string &pv, const std::string &name);
    CaValue read(const std::string &pv) { return _ca.read(pv); }
    double number(const std::string &pv) { return _ca.read(pv).number(); }
    /* Takes n frames with the camera (ImageMode multiple) and waits until the plugin has
     * finished them (FrameCounter_RBV, which the plugin changes after a frame's other
     * results); the pulse ids of the frames taken are added to pulseIds. */
    bool acquire(int n);
    /* The demo's beginning: the camera at 50 frames a second, seed given; a background
     * with the beam off, a reference with lasing off, captured and analysed. */
    bool backgroundAndReference();
    /* The TIFF writer behind the plugin saves every frame the plugin passes on from now
     * on (ArrayCallbacks 1), as dir's frame_0.tif, frame_1.tif, ...; saveFrames(false)
     * stops it, and saveFrames(true) goes on with the next number. */
    bool saveEveryFrame(const TempDir &dir);
    bool saveFrames(bool on);
    /* Waits until the TIFF writer has written n files in all. */
    bool waitForSavedFrames(int n);
    std::vector<long> pulseIds;

private:
    std::unique_ptr<SoranIoc> _ioc;
    CaClient _ca;
};

/* soran-analyze on the frames an Ioc saved into dir: frame_0.tif the background,
 * frame_1.tif the reference, then frame_first.tif ... frame_(end - 1).tif analysed, with
 * --slices slices, --charge 250, --waveforms 1 and each setting ("NAME=VALUE") given;
 * its lines (the reference's first) into lines. Fails the test, and returns false, when
 * the tool fails or a line is no JSON. */
bool analyseSavedFrames(const TempDir &dir, int slices, const std::vector<std::string> &settings, int first, int end,
                        std::vector<analyzejson::Json> &lines);

/* The whole text of a file ("" when it cannot be read). */
std::string fileText(const std::string &path);
/* Waits until autosave has written the save file auto_settings.sav of folder with every
 * entry given ("SORAN:SORAN1:ROIArraySlices 16"); false after the time. */
bool autosaved(const std::string &folder, const std::vector<std::string> &entries, double seconds);

} // namespace operatorview

/* First statement of a test that starts the example IOC. */
#define REQUIRE_EXAMPLE_IOC()                                                      \
    do {                                                                           \
        REQUIRE_PRIVATE_NETWORK();                                                 \
        std::string requireExampleIocReason_;                                      \
        if (!SoranIoc::programBuilt(requireExampleIocReason_))                     \
            GTEST_SKIP() << requireExampleIocReason_;                              \
    } while (0)

#endif
