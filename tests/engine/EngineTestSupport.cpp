#include "EngineTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

Image makeImage(size_t w, size_t h, epicsUInt16 value, NDDataType_t type)
{
    size_t dims[2] = {w, h};
    const size_t bytes = std::max<size_t>(w * h * 2, 2);
    Image image(new NDArray(2, dims, type, bytes, nullptr));
    epicsUInt16 *p = static_cast<epicsUInt16 *>(image->pData);
    std::fill(p, p + w * h, value);
    return image;
}

epicsUInt16 *pixels(NDArray &image)
{
    return static_cast<epicsUInt16 *>(image.pData);
}

const epicsUInt16 *pixels(const NDArray &image)
{
    return static_cast<const epicsUInt16 *>(image.pData);
}

void fillRect(NDArray &image, size_t x0, size_t y0, size_t x1, size_t y1, epicsUInt16 value)
{
    for (size_t y = y0; y <= y1; ++y)
        for (size_t x = x0; x <= x1; ++x)
            at(image, x, y) = value;
}

Engine::Engine() : processor(new TestProcessor)
{
    processor->setProperties(&properties);
}

TempDir::TempDir()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "engine";
    for (char &c : name)
        if (c == '/')
            c = '_';
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/engine_tests." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        ADD_FAILURE() << "cannot create a temporary directory from " << pattern;
    _path = buffer.data();
}

TempDir::~TempDir()
{
    for (const std::string &entry : entries())
        ::unlink(file(entry).c_str());
    ::rmdir(_path.c_str());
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
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

int countLines(const std::vector<std::string> &lines, const std::string &text)
{
    int n = 0;
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}
