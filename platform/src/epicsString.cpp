/*
 * Provides C string helpers: comparison without case, duplication, bounded length, conversion to
 * and from backslash escapes, and glob matching. Both escape converters send their output through
 * a Writer, which stores what fits and counts the rest, so their result is the full length needed
 * even when the buffer is too small. The functions share no state, and memory from epicsStrDup
 * belongs to the caller, who releases it with free().
 */
#include "epicsString.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int lower(char c)
{
    // tolower is undefined for negative values other than EOF, which a signed char above 127 would
    // give without the cast.
    return std::tolower(static_cast<unsigned char>(c));
}

/* Appends c to dst while room is left; counts it either way. */
struct Writer {
    char *dst;
    size_t dstlen;
    // Counts characters offered, not stored, so it may run past dstlen.
    size_t n = 0;
    void put(char c)
    {
        // The last byte is held back for the terminator: with dstlen 4, only indexes 0 to 2 take
        // text. With dstlen 0 dst isn't touched, so a call can just measure.
        if (dstlen && n + 1 < dstlen)
            dst[n] = c;
        ++n;
    }
    int finish()
    {
        // If 6 characters went into dstlen 4, the terminator lands at dst[3] and 6 is returned. A
        // result of dstlen or more therefore means the text was cut.
        if (dstlen)
            dst[n < dstlen ? n : dstlen - 1] = '\0';
        return static_cast<int>(n);
    }
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool globMatch(const char *str, const char *pattern)
{
    // Iterative match with one backtracking point for the last '*'.
    const char *starPattern = nullptr;
    // Where the text taken by the last '*' ends for now. For "abcbd" against "a*bd", the star
    // first takes nothing, "b" matches and "d" fails on "c"; the star then grows to "b" and to
    // "bc", after which "bd" matches.
    const char *starStr = nullptr;
    while (*str) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starStr = str;
        } else if (*pattern == '?' || *pattern == *str) {
            ++pattern;
            ++str;
        } else if (starPattern) {
            pattern = starPattern;
            str = ++starStr;
        } else {
            return false;
        }
    }
    // The text is used up, and trailing stars can match nothing.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

} // namespace

extern "C" int epicsStrCaseCmp(const char *s1, const char *s2)
{
    for (;; ++s1, ++s2) {
        int d = lower(*s1) - lower(*s2);
        // With no difference, the end of s1 is also the end of s2, so neither pointer runs past
        // its terminator.
        if (d || !*s1)
            return d;
    }
}

extern "C" int epicsStrnCaseCmp(const char *s1, const char *s2, size_t len)
{
    for (size_t i = 0; i < len; ++i, ++s1, ++s2) {
        int d = lower(*s1) - lower(*s2);
        if (d || !*s1)
            return d;
    }
    // The first len characters agree, or len is 0.
    return 0;
}

extern "C" char *epicsStrDup(const char *s)
{
    if (!s)
        s = "";
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    if (!p) {
        std::fprintf(stderr, "epicsStrDup: out of memory\n");
        std::abort();
    }
    std::memcpy(p, s, n);
    return p;
}

extern "C" size_t epicsStrnLen(const char *s, size_t n)
{
    // The bound is tested before s[i] is read, so s needs no terminator within n bytes.
    size_t i = 0;
    while (i < n && s[i])
        ++i;
    return i;
}

extern "C" int epicsStrnRawFromEscaped(char *dst, size_t dstlen, const char *src, size_t srclen)
{
    Writer w{dst, dstlen};
    size_t i = 0;
    while (i < srclen && src[i]) {
        char c = src[i++];
        // A backslash with nothing after it is kept as an ordinary character.
        if (c != '\\' || i >= srclen || !src[i]) {
            w.put(c);
            continue;
        }
        c = src[i++];
        switch (c) {
        case 'a': w.put('\a'); break;
        case 'b': w.put('\b'); break;
        case 'f': w.put('\f'); break;
        case 'n': w.put('\n'); break;
        case 'r': w.put('\r'); break;
        case 't': w.put('\t'); break;
        case 'v': w.put('\v'); break;
        case 'x': {
            int value = 0;
            int digits = 0;
            // Takes two digits at most: "\x414" becomes 'A' followed by a plain '4'.
            while (digits < 2 && i < srclen && hexValue(src[i]) >= 0) {
                value = value * 16 + hexValue(src[i++]);
                ++digits;
            }
            if (digits)
                w.put(static_cast<char>(value));
            else
                w.put('x');
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                // The first digit is already read, so counting starts at 1. For "\101" the value
                // goes 1, 8, 65, which is 'A'.
                int value = c - '0';
                for (int digits = 1; digits < 3 && i < srclen && src[i] >= '0' && src[i] <= '7';
                     ++digits)
                    value = value * 8 + (src[i++] - '0');
                w.put(static_cast<char>(value));
            } else {
                w.put(c); // \\ \' \" \? and any other character stand for themselves
            }
        }
    }
    return w.finish();
}

extern "C" int epicsStrnEscapedFromRaw(char *dst, size_t dstlen, const char *src, size_t srclen)
{
    Writer w{dst, dstlen};
    // Runs for the full srclen and doesn't stop at a zero byte, which comes out as "\x00".
    for (size_t i = 0; i < srclen; ++i) {
        char c = src[i];
        const char *esc = nullptr;
        switch (c) {
        case '\a': esc = "\\a"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '\v': esc = "\\v"; break;
        case '\\': esc = "\\\\"; break;
        case '\'': esc = "\\'"; break;
        case '"': esc = "\\\""; break;
        default: break;
        }
        if (esc) {
            for (; *esc; ++esc)
                w.put(*esc);
        } else if (std::isprint(static_cast<unsigned char>(c))) {
            w.put(c);
        } else {
            // Room for the backslash, the x, two hex digits and the terminator.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
            for (const char *p = buf; *p; ++p)
                w.put(*p);
        }
    }
    return w.finish();
}

extern "C" int epicsStrGlobMatch(const char *str, const char *pattern)
{
    return globMatch(str ? str : "", pattern ? pattern : "") ? 1 : 0;
}
