/* The folder that file names are confined to: the names it takes and refuses, in a
 * folder tree made for each test, and the soranFileFolder shell command. */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <errlog.h>
#include <iocsh.h>

#include "FileFolder.h"
#include "NDPluginSORAN.h"
#include "TempDir.h"
#include "TestSupport.h"

using soran::FileAccess;

namespace {

/* The real path of a folder the test made (the temporary folder may itself lie
 * behind a link). */
std::string real(const std::string &path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

void makeFile(const std::string &path)
{
    std::ofstream(path) << "x";
}

/* A tree under a temporary folder R:
 *   R/files/                the file folder F
 *   R/files/bg.tif
 *   R/files/sub/ref.tif
 *   R/files/out      -> R/outside          (a folder link that leads out)
 *   R/files/secret   -> R/outside/secret.txt
 *   R/files/in.tif   -> R/files/sub/ref.tif (a link that stays inside)
 *   R/files/dangling -> R/outside/new.tif   (a link to no file)
 *   R/files/plain    a file where a folder is expected
 *   R/outside/secret.txt
 *   R/alias          -> R/files            (another name of the folder) */
class FileFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = real(dir.path());
        ASSERT_FALSE(root.empty());
        folder = root + "/files";
        for (const std::string &d : {folder, folder + "/sub", root + "/outside"})
            ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d;
        for (const std::string &f : {folder + "/bg.tif", folder + "/sub/ref.tif", root + "/outside/secret.txt",
                                     folder + "/plain"})
            makeFile(f);
        const std::pair<std::string, std::string> links[] = {
            {root + "/outside", folder + "/out"},
            {root + "/outside/secret.txt", folder + "/secret"},
            {folder + "/sub/ref.tif", folder + "/in.tif"},
            {root + "/outside/new.tif", folder + "/dangling"},
            {folder, root + "/alias"},
        };
        for (const auto &link : links)
            ASSERT_EQ(0, symlink(link.first.c_str(), link.second.c_str())) << link.second;
    }
    void TearDown() override
    {
        std::string reason;
        EXPECT_TRUE(soran::setFileFolder("", reason));
    }
    TempDir dir;
    std::string root, folder;
};

TEST_F(FileFolder, WithoutAFolderEveryNameIsTakenAsGiven)
{
    ASSERT_EQ("", soran::fileFolder());
    for (const char *name : {"bg.tif", "../../etc/passwd", "/etc/passwd", "a/../b", ""}) {
        for (FileAccess access : {FileAccess::Read, FileAccess::Write}) {
            SCOPED_TRACE(name);
            std::string path = "unset", reason;
            EXPECT_TRUE(soran::resolveFileName(name, access, path, reason));
            EXPECT_EQ(name, path);
            EXPECT_EQ("", reason);
        }
    }
}

TEST_F(FileFolder, TakesNamesInsideTheFolderAndRefusesTheRestWithAReason)
{
    std::string reason;
    ASSERT_TRUE(soran::setFileFolder(folder, reason)) << reason;
    const std::string F = folder;
    const std::string leaves = "it leaves the file folder " + F + " (\"..\")";
    const std::string outside = "it is outside the file folder " + F;
    const std::string link = "a symbolic link takes it out of the file folder " + F;
    const std::string noFile = "it names no file in the file folder " + F;
    const struct {
        std::string name;
        FileAccess access;
        std::string path;   /* the path to open, or empty when refused */
        std::string reason; /* the refusal, or empty when taken */
    } cases[] = {
        // Relative names are taken inside the folder, nested ones too; "." and doubled
        // slashes change nothing.
        {"bg.tif", FileAccess::Read, F + "/bg.tif", ""},
        {"sub/ref.tif", FileAccess::Read, F + "/sub/ref.tif", ""},
        {"./sub//ref.tif", FileAccess::Read, F + "/sub/ref.tif", ""},
        {"new.tif", FileAccess::Write, F + "/new.tif", ""},
        {"sub/new.tif", FileAccess::Write, F + "/sub/new.tif", ""},
        {"bg.tif", FileAccess::Write, F + "/bg.tif", ""},
        // A missing file to read is for the reader to report.
        {"missing.tif", FileAccess::Read, F + "/missing.tif", ""},
        // Absolute names inside, also through another name of the folder.
        {F + "/bg.tif", FileAccess::Read, F + "/bg.tif", ""},
        {root + "/alias/sub/new.tif", FileAccess::Write, F + "/sub/new.tif", ""},
        // Any ".." component, even one that would come back inside.
        {"../outside/secret.txt", FileAccess::Read, "", leaves},
        {"a/../b", FileAccess::Write, "", leaves},
        {"sub/../bg.tif", FileAccess::Read, "", leaves},
        {F + "/sub/../bg.tif", FileAccess::Read, "", leaves},
        {"..", FileAccess::Write, "", leaves},
        // Absolute names outside, whether or not they exist.
        {root + "/outside/secret.txt", FileAccess::Read, "", outside},
        {root + "/outside/new.tif", FileAccess::Write, "", outside},
        {root + "/nowhere/new.tif", FileAccess::Write, "", outside},
        {"/", FileAccess::Read, "", noFile},
        {root, FileAccess::Write, "", outside},
        // Links: one inside leading out, for a file and for a folder, and one that stays inside.
        {"secret", FileAccess::Read, "", link},
        {"secret", FileAccess::Write, "", link},
        {"out/secret.txt", FileAccess::Read, "", link},
        {"out/new.tif", FileAccess::Write, "", link},
        {"in.tif", FileAccess::Read, F + "/sub/ref.tif", ""},
        {"in.tif", FileAccess::Write, F + "/sub/ref.tif", ""},
        // Writing through a link to no file would create its target.
        {"dangling", FileAccess::Write, "", "a symbolic link in the file folder " + F + " leads to no file"},
        // The folder of the file must exist and be a directory.
        {"missing/new.tif", FileAccess::Write, "", "its folder " + F + "/missing does not exist"},
        {"missing/bg.tif", FileAccess::Read, "", "its folder " + F + "/missing does not exist"},
        {"plain/new.tif", FileAccess::Write, "", "its folder " + F + "/plain is not a directory"},
        // No file at all.
        {"", FileAccess::Write, "", noFile},
        {".", FileAccess::Read, "", noFile},
        {F, FileAccess::Read, "", noFile},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + (c.access == FileAccess::Read ? " (read)" : " (write)"));
        std::string path = "unset", why;
        const bool taken = soran::resolveFileName(c.name, c.access, path, why);
        EXPECT_EQ(c.reason.empty(), taken);
        if (taken)
            EXPECT_EQ(c.path, path);
        else
            EXPECT_EQ(c.reason, why);
    }
    // Nothing was created by looking.
    struct stat st;
    EXPECT_NE(0, lstat((F + "/new.tif").c_str(), &st));
    EXPECT_NE(0, lstat((root + "/outside/new.tif").c_str(), &st));
}

TEST_F(FileFolder, IsKeptAsItsRealPathAndARefusedFolderKeepsTheOneInForce)
{
    std::string reason;
    ASSERT_TRUE(soran::setFileFolder(root + "/alias/./sub/", reason)) << reason;
    EXPECT_EQ(folder + "/sub", soran::fileFolder());
    const struct {
        std::string folder;
        std::string reason;
    } refused[] = {
        {root + "/nothing", "it does not exist"},
        {folder + "/bg.tif", "it is not a directory"},
        {folder + "/bg.tif/x", "it cannot be resolved (not a directory)"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.folder);
        std::string why;
        EXPECT_FALSE(soran::setFileFolder(r.folder, why));
        EXPECT_EQ(r.reason, why);
        EXPECT_EQ(folder + "/sub", soran::fileFolder());
    }
    ASSERT_TRUE(soran::setFileFolder("", reason));
    EXPECT_EQ("", soran::fileFolder());
}

TEST(FileNameRefusal, NamesTheNameAndTheReason)
{
    EXPECT_EQ("file name \"../x.tif\" refused: it leaves the file folder /data (\"..\")",
              soran::fileNameRefusal("../x.tif", "it leaves the file folder /data (\"..\")"));
}

/* soranFileFolder through the IOC shell: it sets, refuses and clears the folder, says
 * so, and the folder in force afterwards is the one it names. (A short test name: the
 * error log cuts its messages at 256 characters, and the refusal names two folders
 * under the test's temporary folder.) */
TEST_F(FileFolder, ShellCommand)
{
    NDSORANRegister();
    const iocshCmdDef *command = findShellCommand("soranFileFolder");
    ASSERT_NE(nullptr, command);
    ASSERT_EQ(1, command->pFuncDef->nargs);
    EXPECT_STREQ("folder", command->pFuncDef->arg[0]->name);
    EXPECT_EQ(iocshArgString, command->pFuncDef->arg[0]->type);

    const std::string cleared = "soranFileFolder: file names are not confined, any path is taken";
    const struct {
        std::string line;
        std::string printed; /* on standard output, or empty for nothing */
        std::string error;   /* in the error log, or empty for nothing */
        std::string after;   /* the folder in force afterwards */
    } cases[] = {
        {"soranFileFolder " + root + "/alias", "soranFileFolder: file names are confined to " + folder, "", folder},
        {"soranFileFolder(\"" + root + "/nothing\")", "",
         "soranFileFolder: ERROR: folder \"" + root + "/nothing\" refused: it does not exist, file names stay "
         "confined to " + folder,
         folder},
        {"soranFileFolder \"\"", cleared, "", ""},
        {"soranFileFolder " + folder + "/bg.tif", "",
         "soranFileFolder: ERROR: folder \"" + folder + "/bg.tif\" refused: it is not a directory, file names stay "
         "unconfined",
         ""},
        {"soranFileFolder(\"" + folder + "/sub\")", "soranFileFolder: file names are confined to " + folder + "/sub",
         "", folder + "/sub"},
        {"soranFileFolder", cleared, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ErrlogCapture errors;
        std::vector<std::string> printed;
        {
            StdoutCapture capture;
            EXPECT_EQ(0, iocshCmd(c.line.c_str()));
            printed = capture.lines();
        }
        if (c.printed.empty())
            EXPECT_EQ(std::vector<std::string>(), printed);
        else
            EXPECT_EQ(std::vector<std::string>{c.printed}, printed);
        if (c.error.empty())
            EXPECT_FALSE(containsLine(errors.messages(), "soranFileFolder"));
        else
            EXPECT_TRUE(containsLine(errors.messages(), c.error));
        EXPECT_EQ(c.after, soran::fileFolder());
    }
}

} // namespace
