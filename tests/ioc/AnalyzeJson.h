/*
 * Parses one JSON text by recursive descent into a tree of Json values and compares doubles with
 * NaN counted as equal to NaN. JsonReader::read starts value(), which picks a branch by the first
 * character and calls itself for members and elements. All the parsing methods share the cursor
 * _i, and a false from one of them ends the whole parse. Lookups and number reads on the finished
 * tree don't fail: what is absent or not a number comes out as NaN.
 */
#ifndef SORAN_TEST_ANALYZEJSON_H
#define SORAN_TEST_ANALYZEJSON_H

/* soran-analyze's JSON lines, read back: a small reader of its output (numbers, null,
 * booleans, strings, arrays, objects), and the comparison of its numbers with the IOC's. */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace analyzejson {

/* A JSON value of soran-analyze's lines: null, number, bool, string, array, object. */
struct Json {
    enum Kind { Null, Number, Bool, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    const Json &operator[](const std::string &key) const
    {
        // One shared null stands in for every missing key, so a chain such as j["a"]["b"].value()
        // gives NaN when "a" is absent.
        static const Json none;
        auto it = members.find(key);
        return it == members.end() ? none : it->second;
    }
    /* A number or null (NaN), as the IOC's double holds it. */
    double value() const { return kind == Number ? number : NAN; }
    std::vector<double> values() const
    {
        std::vector<double> v;
        for (const Json &i : items)
            v.push_back(i.value());
        return v;
    }
};

// Keeps a reference to the text, so the string must outlive the reader.
class JsonReader {
public:
    explicit JsonReader(const std::string &s) : _s(s) {}
    // Fills out without clearing it first, so pass a fresh Json. Anything but white space after
    // the value makes it false.
    bool read(Json &out)
    {
        const bool ok = value(out);
        space();
        return ok && _i == _s.size();
    }

private:
    void space()
    {
        while (_i < _s.size() && std::isspace(static_cast<unsigned char>(_s[_i])))
            ++_i;
    }
    bool word(const char *w)
    {
        const size_t n = std::strlen(w);
        // The cursor moves only on a match, so the caller can try the next word at the same place.
        if (_s.compare(_i, n, w) != 0)
            return false;
        _i += n;
        return true;
    }
    bool string(std::string &out)
    {
        if (_s[_i] != '"')
            return false;
        for (++_i; _i < _s.size() && _s[_i] != '"'; ++_i) {
            // The backslash is dropped and the next character kept as it is, so \" doesn't end the
            // string.
            if (_s[_i] == '\\' && _i + 1 < _s.size())
                ++_i;
            out += _s[_i];
        }
        // False when the text ended before the closing quote; otherwise steps past that quote.
        return _i++ < _s.size();
    }
    bool value(Json &out)
    {
        space();
        if (_i >= _s.size())
            return false;
        const char c = _s[_i];
        if (c == '{') {
            out.kind = Json::Object;
            ++_i;
            space();
            // At the end of the text _s[_i] reads the string's terminating '\0', which matches no
            // bracket, so a cut-off object ends as false.
            if (_s[_i] == '}')
                return ++_i, true;
            for (;;) {
                std::string key;
                space();
                if (!string(key))
                    return false;
                space();
                if (_s[_i++] != ':' || !value(out.members[key]))
                    return false;
                space();
                if (_s[_i] == ',') {
                    ++_i;
                    continue;
                }
                return _s[_i++] == '}';
            }
        }
        if (c == '[') {
            out.kind = Json::Array;
            ++_i;
            space();
            if (_s[_i] == ']')
                return ++_i, true;
            for (;;) {
                out.items.emplace_back();
                if (!value(out.items.back()))
                    return false;
                space();
                if (_s[_i] == ',') {
                    ++_i;
                    continue;
                }
                return _s[_i++] == ']';
            }
        }
        if (c == '"') {
            out.kind = Json::String;
            return string(out.text);
        }
        if (word("null"))
            return true;
        if (word("true") || word("false")) {
            out.kind = Json::Bool;
            // The cursor is already past the word: two back is 'u' in "true" (1) and 's' in
            // "false" (0).
            out.number = _s[_i - 2] == 'u'; /* tr(u)e */
            return true;
        }
        char *end = nullptr;
        out.kind = Json::Number;
        out.number = std::strtod(_s.c_str() + _i, &end);
        // strtod consumed nothing, so this is no number; this also rejects the missing element in
        // "[1,]".
        if (end == _s.c_str() + _i)
            return false;
        _i = static_cast<size_t>(end - _s.c_str());
        return true;
    }
    const std::string &_s;
    size_t _i = 0;
};

/* Equal as doubles, NaN equal to NaN (null in the tool's output). */
inline bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

} // namespace analyzejson

#endif
