/*
 * Drives the example IOC for the operator's tests and collects the files they compare it with. An
 * Ioc owns the IOC process and a Channel Access client. Its helpers write through put and putText,
 * then wait on a readback, because a finished write does not mean that the plugin has finished its
 * work. Failures are recorded without aborting and come back as false or an empty string, so
 * callers can chain steps with &&. Frames that the TIFF writer saves can be passed to
 * analyseSavedFrames, which runs soran-analyze on them and parses its output.
 */
#include "OperatorSupport.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace operatorview {

const Module &module()
{
    static const Module m = [] {
        Module m;
        // Module adds methods but no data, so assigning the base part fills the whole object.
        static_cast<modfiles::PluginFiles &>(m) = modfiles::readPluginFiles(SORAN_SOURCE_DIR);
        return m;
    }();
    return m;
}

// Keeps the order of db.records: name i belongs to record i, and tests index both lists together.
std::vector<std::string> Module::recordNames() const
{
    std::vector<std::string> names;
    for (const modfiles::Record &r : db.records)
        names.push_back(soran + r.shortName());
    return names;
}

std::string Module::access(const modfiles::Record &r) const
{
    const modfiles::Parameter *p = param(r.drvInfo());
    return p ? p->access : "";
}

std::set<std::string> Module::documentedAlarms() const
{
    std::string error;
    std::set<std::string> names;
    const std::vector<std::string> header = {"Records", "Alarm", "When", "What to do"};
    for (const modfiles::Table &t : modfiles::readTables(std::string(SORAN_SOURCE_DIR) + "/docs/NDPluginSORAN.md", error))
        if (t.header == header)
            for (const std::vector<std::string> &row : t.rows)
                for (const std::string &name : modfiles::quoted(row[0]))
                    names.insert(soran + name);
    EXPECT_EQ(error, "");
    return names;
}

// _ioc is declared before _ca, so the process is started before the client exists and outlives it
// on destruction.
Ioc::Ioc(const TempDir &dir, const std::string &log, const std::vector<std::string> &env)
    : _ioc(new SoranIoc(dir.file(log), env))
{
}

bool Ioc::put(const std::string &pv, double value)
{
    const bool ok = _ca.put(pv, value);
    EXPECT_TRUE(ok) << "caput " << pv << " " << value;
    return ok;
}

bool Ioc::putText(const std::string &pv, const std::string &text)
{
    const bool ok = _ca.putText(pv, text);
    EXPECT_TRUE(ok) << "caput " << pv << " \"" << text << "\"";
    return ok;
}

std::string Ioc::putFile(const std::string &pv, const std::string &name)
{
    // The write returns at once, with FileStatus_RBV Busy; the plugin's file thread
    // reads or writes the file, then FileStatus_RBV says how it went. A monitor started
    // before the write sees both codes (every change processes the record).
    std::mutex mutex;
    std::condition_variable changed;
    const double busyCode = 2;
    std::vector<double> seen;
    // The callback holds references to the mutex, the condition variable and seen. They are
    // declared before status, so on an early return the monitor goes first.
    auto status = _ca.monitor(soran + "FileStatus_RBV", [&](const CaValue &v) {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back(v.number());
        changed.notify_all();
    });
    if (!status) {
        ADD_FAILURE() << "no monitor of FileStatus_RBV";
        return "";
    }
    {
        // The first value is the one before the write.
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }))
            return "";
    }
    size_t before = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Values up to here belong to the time before the write and must not count as its outcome.
        before = seen.size();
    }
    if (!putText(pv, name))
        return "";
    std::unique_lock<std::mutex> lock(mutex);
    // Done means a Busy followed by another code, both after the write. If seen was {0}, before is
    // 1: adding 2 keeps waiting, adding 2 and 0 ends the wait. Requiring Busy first lets a result
    // equal to the old status count.
    auto done = [&] {
        bool busy = false;
        for (size_t i = before; i < seen.size(); ++i) {
            if (seen[i] == busyCode)
                busy = true;
            else if (busy)
                return true;
        }
        return false;
    };
    if (!changed.wait_for(lock, std::chrono::seconds(30), done)) {
        ADD_FAILURE() << "the file operation of " << pv << " did not end";
        return "";
    }
    // The lock is released first so that a callback waiting for the mutex can finish while the
    // monitor is being ended.
    lock.unlock();
    status.reset();
    return read(soran + "FileStatus_RBV").text;
}

// Counts relative to the counter's present value: with 4 frames counted and n 3, it waits for 7.
// ImageMode is left as it is, so callers set it beforehand.
bool Ioc::acquire(int n)
{
    // The plugin's frame counter changes after every other result of a frame: once it
    // has counted the frames, their results are there to read.
    const double before = number(soran + "FrameCounter_RBV");
    const double sentBefore = number(cam + "ArrayCounter_RBV");
    const double droppedBefore = number(soran + "DroppedArrays_RBV");
    const double arrivedBefore = number(soran + "ArrayCounter_RBV");
    if (!put(cam + "NumImages", n) || !put(cam + "Acquire", 1))
        return false;
    CaValue last;
    const bool counted = _ca.waitFor(soran + "FrameCounter_RBV", [&](const CaValue &v) { return v.number() >= before + n; },
                                     30.0, &last);
    // Where the missing frames went, should some be missing: never sent, never taken,
    // dropped at the plugin's queue, or counted without the count reaching the client.
    if (!counted) {
        std::string tail;
        const std::vector<std::string> lines = _ioc->process().lines();
        // Starts 20 lines from the end. The size is compared first because an unsigned subtraction
        // would wrap for a shorter log.
        for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
            tail += "\n  " + lines[i];
        ADD_FAILURE() << "the plugin counted " << last.number() - before << " of " << n << " frames (read now: "
                      << number(soran + "FrameCounter_RBV") - before << "); the camera sent "
                      << number(cam + "ArrayCounter_RBV") - sentBefore << ", the plugin took "
                      << number(soran + "ArrayCounter_RBV") - arrivedBefore << " and dropped "
                      << number(soran + "DroppedArrays_RBV") - droppedBefore << "; the IOC's last lines:" << tail;
    }
    if (counted) {
        // The camera numbers its frames: the last one's pulse id and the ones before it.
        const long last = static_cast<long>(number(soran + "PulseId_RBV"));
        for (int i = n - 1; i >= 0; --i)
            pulseIds.push_back((last - i) & 0x1FFFF);
    }
    return counted;
}

// Each capture command is written before the frame that carries it out. Three frames are taken, so
// pulseIds grows by three, and lasing is left off.
bool Ioc::backgroundAndReference()
{
    return put(cam + "ImageMode", 1) && put(cam + "AcquirePeriod", 0.02) && put(cam + "SimBeamOn", 0) &&
           put(soran + "SaveBackground", 1) && acquire(1) && put(cam + "SimBeamOn", 1) &&
           put(cam + "SimLasingOn", 0) && put(soran + "SaveReference", 1) && acquire(1) &&
           put(soran + "ProcessReference", 1) && acquire(1);
}

bool Ioc::saveEveryFrame(const TempDir &dir)
{
    // The template joins path, name and number, hence the slash after the path. Callbacks are
    // enabled last, so no frame is saved under half-made settings.
    return put(soran + "ArrayCallbacks", 1) && putText(tiff + "FilePath", dir.path() + "/") &&
           putText(tiff + "FileName", "frame") && putText(tiff + "FileTemplate", "%s%s_%d.tif") &&
           put(tiff + "FileNumber", 0) && put(tiff + "AutoIncrement", 1) && put(tiff + "FileWriteMode", 0) &&
           put(tiff + "AutoSave", 1) && saveFrames(true);
}

bool Ioc::saveFrames(bool on)
{
    return put(tiff + "EnableCallbacks", on ? 1 : 0);
}

bool Ioc::waitForSavedFrames(int n)
{
    CaValue written;
    // FileNumber_RBV is the next number to use. Counting from 0, it reads 3 once frame_0 to
    // frame_2 are written, so saveEveryFrame must have run before.
    const bool done =
        _ca.waitFor(tiff + "FileNumber_RBV", [&](const CaValue &v) { return v.number() >= n; }, 20.0, &written);
    if (!done)
        ADD_FAILURE() << "the TIFF writer wrote " << written.number() << " of " << n << " files";
    return done;
}

bool analyseSavedFrames(const TempDir &dir, int slices, const std::vector<std::string> &settings, int first, int end,
                        std::vector<analyzejson::Json> &lines)
{
    std::ostringstream command;
    command << "'" << SORAN_ANALYZE_PATH << "' --background '" << dir.file("frame_0.tif") << "' --reference '"
            << dir.file("frame_1.tif") << "' --slices " << slices << " --charge 250 --waveforms 1";
    // Settings reach the shell unquoted, so each must be a single plain word.
    for (const std::string &s : settings)
        command << " --set " << s;
    // end is exclusive: first 2 and end 5 analyse frame_2, frame_3 and frame_4.
    for (int i = first; i < end; ++i)
        command << " '" << dir.file("frame_" + std::to_string(i) + ".tif") << "'";
    command << " --output '" << dir.file("analysis.json") << "' 2>'" << dir.file("analysis.log") << "'";
    if (std::system(command.str().c_str()) != 0) {
        ADD_FAILURE() << command.str() << " failed: " << fileText(dir.file("analysis.log"));
        return false;
    }
    std::ifstream in(dir.file("analysis.json"));
    // Earlier contents of lines are dropped only once the tool has succeeded.
    lines.clear();
    for (std::string line; std::getline(in, line);) {
        lines.emplace_back();
        if (!analyzejson::JsonReader(line).read(lines.back())) {
            ADD_FAILURE() << "soran-analyze wrote a line that is no JSON: " << line.substr(0, 200);
            return false;
        }
    }
    return true;
}

std::string fileText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool autosaved(const std::string &folder, const std::vector<std::string> &entries, double seconds)
{
    // Autosave writes the file within a period after a change; each write of a file of
    // the folder wakes the wait.
    const int watch = inotify_init1(IN_CLOEXEC);
    // The watch is set before the first look at the file. A write that falls between the look and
    // the poll stays queued and wakes the poll at once. Both kinds of event are needed to notice a
    // file written in place and one renamed into the folder.
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        ADD_FAILURE() << "cannot watch the autosave folder " << folder;
        if (watch >= 0)
            close(watch);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool all = false;
    for (;;) {
        const std::string text = fileText(folder + "/auto_settings.sav");
        // Without its end marker the file counts as incomplete, whatever entries it already holds.
        all = text.find("<END>") != std::string::npos;
        for (const std::string &e : entries)
            all = all && text.find(e) != std::string::npos;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time is checked after the file, so the file is read at least once, and once more
        // after a poll that timed out.
        if (all || left.count() <= 0)
            break;
        pollfd p = {watch, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            // What the events say does not matter. Reading takes them off the queue, or the next
            // poll would return immediately.
            if (read(watch, events, sizeof events) < 0)
                break;
        }
    }
    close(watch);
    return all;
}

} // namespace operatorview
