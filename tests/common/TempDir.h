#ifndef SORAN_TEST_TEMPDIR_H
#define SORAN_TEST_TEMPDIR_H

#include <string>
#include <vector>

/* A directory of its own under /tmp for one test, removed with everything in it at the end. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return _path; }
    std::string file(const std::string &name) const { return _path + "/" + name; }
    /* Names of the entries in the directory, sorted. */
    std::vector<std::string> entries() const;

private:
    std::string _path;
};

#endif
