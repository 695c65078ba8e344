/*
 * Gives a test a directory of its own from mkdtemp and deletes the tree on destruction; the stored
 * path stays empty if creation failed, and the destructor then removes nothing.
 */
#include "TempDir.h"

#include <algorithm>
#include <cstdlib>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Works depth first, because rmdir only removes an empty directory.
void removeTree(const std::string &path)
{
    if (DIR *dir = ::opendir(path.c_str())) {
        while (struct dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string child = path + "/" + name;
            struct stat st;
            // lstat does not follow symbolic links, so a link to a directory is unlinked and its
            // target's contents stay.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(child);
            else
                ::unlink(child.c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

} // namespace

TempDir::TempDir()
{
    // Named after the running test, so a directory left by a crash tells whose it was.
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "soran";
    // Parameterised tests have slashes in their names, which mkdtemp would take for directories
    // that do not exist.
    for (char &c : name)
        if (c == '/')
            c = '_';
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/soran-test." + name + ".XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable copy with a terminator.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        ADD_FAILURE() << "cannot create a temporary directory from " << pattern;
    else
        _path = buffer.data();
}

TempDir::~TempDir()
{
    if (!_path.empty())
        removeTree(_path);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(_path.c_str());
    if (!dir)
        return names;
    while (struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}
