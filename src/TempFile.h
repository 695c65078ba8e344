#ifndef SORAN_TEMPFILE_H
#define SORAN_TEMPFILE_H

/* Files written whole or not at all: written under a temporary name beside the target
 * and renamed over it once complete, so that a failed write leaves the old file as it
 * was and no partial file behind. Private to the library. */

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace soran {

/* Creates a new file beside target, named target.tmp.<pid>.<n>, opened with access
 * (O_WRONLY or O_RDWR); its descriptor, or -1 with errno set when none can be made. */
inline int createTempFile(const std::string &target, int access, std::string &tempName)
{
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned n = __atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED);
        tempName = target + ".tmp." + std::to_string(static_cast<long>(::getpid())) + "." + std::to_string(n);
        const int fd = ::open(tempName.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

/* Removes the temporary file unless it was committed (renamed over its target). */
class TempFile {
public:
    explicit TempFile(std::string name) : _name(std::move(name)) {}
    ~TempFile()
    {
        if (!_committed)
            ::unlink(_name.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &name() const { return _name; }
    void commit() { _committed = true; }

private:
    std::string _name;
    bool _committed = false;
};

} // namespace soran

#endif
