// The folder that the plugins' file names are confined to, and the check of a name
// against it.
#include "FileFolder.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

std::mutex &folderMutex()
{
    static std::mutex m;
    return m;
}

/* The folder in force, under folderMutex(); empty: names are not confined. */
std::string &folderSetting()
{
    static std::string folder;
    return folder;
}

/* The system's text for an error number, its first letter in lower case. */
std::string errorText(int error)
{
    std::string text = std::error_code(error, std::generic_category()).message();
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

/* The real path of an existing path (every symbolic link followed, no "." or ".."
 * left), or false with errno set. */
bool realPath(const std::string &path, std::string &real)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return false;
    real = resolved.get();
    return true;
}

bool isDirectory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The components of a name between its slashes, without empty ones and ".". */
std::vector<std::string> components(const std::string &name)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

/* True when path lies below folder (both absolute and without "." or ".."), not when
 * it is the folder itself. */
bool below(const std::string &path, const std::string &folder)
{
    if (folder == "/")
        return path.size() > 1 && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

/* Where candidate (absolute, without "." or "..") lies, its last component not
 * followed: the real path of its folder, which must exist, followed by its name. False
 * with a reason when its folder does not exist or is no directory. */
bool locatedPath(const std::string &candidate, std::string &located, std::string &reason)
{
    const size_t slash = candidate.rfind('/');
    const std::string parent = slash == 0 ? "/" : candidate.substr(0, slash);
    std::string realParent;
    if (!realPath(parent, realParent)) {
        if (errno == ENOENT)
            reason = "its folder " + parent + " does not exist";
        else if (errno == ENOTDIR)
            reason = "its folder " + parent + " is not a directory";
        else
            reason = "its folder " + parent + " cannot be resolved (" + errorText(errno) + ")";
        return false;
    }
    if (!isDirectory(realParent)) {
        reason = "its folder " + parent + " is not a directory";
        return false;
    }
    located = (realParent == "/" ? "" : realParent) + candidate.substr(slash);
    return true;
}

/* The refusal of a name whose real path is not below the folder. */
std::string outsideReason(const std::string &candidate, const std::string &folder)
{
    // A name inside the folder as written that leads out of it went through a link.
    return below(candidate, folder) ? "a symbolic link takes it out of the file folder " + folder
                                    : "it is outside the file folder " + folder;
}

/* The real path that opening candidate (absolute, without "." or "..") reaches: that
 * of the file when it exists, else where it would be created. False with a reason when
 * there is none or it is not below folder. */
bool reachedPath(const std::string &candidate, const std::string &folder, std::string &real, std::string &reason)
{
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
        if (!locatedPath(candidate, real, reason)) {
            // A name outside the folder as written is refused as such, whatever is missing.
            if (!below(candidate, folder))
                reason = outsideReason(candidate, folder);
            return false;
        }
    } else if (!realPath(candidate, real)) {
        const int error = errno;
        if (!S_ISLNK(st.st_mode) || error != ENOENT) {
            reason = "it cannot be resolved (" + errorText(error) + ")";
            return false;
        }
        // A link to no file: writing through it would create its target, wherever that
        // is. Refused wherever the link itself lies, in the words of where that is.
        std::string link;
        if (!locatedPath(candidate, link, reason))
            return false;
        reason = below(link, folder) ? "a symbolic link in the file folder " + folder + " leads to no file"
                                     : outsideReason(candidate, folder);
        return false;
    }
    if (real == folder) {
        reason = "it names no file in the file folder " + folder;
        return false;
    }
    if (!below(real, folder)) {
        reason = outsideReason(candidate, folder);
        return false;
    }
    return true;
}

} // namespace

namespace soran {

bool setFileFolder(const std::string &folder, std::string &reason)
{
    std::string real;
    if (!folder.empty()) {
        if (!realPath(folder, real)) {
            reason = errno == ENOENT ? "it does not exist" : "it cannot be resolved (" + errorText(errno) + ")";
            return false;
        }
        if (!isDirectory(real)) {
            reason = "it is not a directory";
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(folderMutex());
    folderSetting() = real;
    return true;
}

std::string fileFolder()
{
    std::lock_guard<std::mutex> lock(folderMutex());
    return folderSetting();
}

bool resolveFileName(const std::string &name, FileAccess access, std::string &path, std::string &reason)
{
    const std::string folder = fileFolder();
    if (folder.empty()) {
        path = name;
        return true;
    }
    // Both accesses are checked alike (the file when it exists, else its folder): a name
    // to read that is not there yet fails in the reader, a name to write is created
    // where the check looked. The access stays in the contract for the callers.
    static_cast<void>(access);

    const std::vector<std::string> parts = components(name);
    for (const std::string &part : parts) {
        if (part == "..") {
            reason = "it leaves the file folder " + folder + " (\"..\")";
            return false;
        }
    }
    if (parts.empty()) {
        reason = "it names no file in the file folder " + folder;
        return false;
    }
    std::string candidate = name[0] == '/' ? "" : (folder == "/" ? "" : folder);
    for (const std::string &part : parts)
        candidate += "/" + part;

    std::string real;
    if (!reachedPath(candidate, folder, real, reason))
        return false;
    path = real;
    return true;
}

std::string fileNameRefusal(const std::string &name, const std::string &reason)
{
    return "file name \"" + name + "\" refused: " + reason;
}

} // namespace soran
