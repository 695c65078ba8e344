/*
 * Reads a module's text files (database templates, parameter headers, autosave request files and
 * Markdown tables) into plain structures that tests can compare with each other. Each reader
 * returns what it has gathered and writes to error only when something is wrong, so callers pass
 * in an empty string and look at it afterwards. Database text is first split into tokens and then
 * parsed as records; the other formats are read line by line. The lookups at the end join both
 * sides through the drvInfo string, which a record carries in its link and a header in its macro.
 */
#include "ModuleFiles.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace modfiles {

namespace {

std::string trim(const std::string &s)
{
    // The carriage return is among the blanks so that files with CRLF line ends read the same.
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

/* The tokens of a database file: words, quoted strings (marked by a leading quote, so
 * that an empty string is a token too) and the punctuation ( , ) { }, each with its
 * line. Comments run from # (outside a string) to the end of the line. */
struct Token {
    std::string text;
    int line;
};

bool tokenize(const std::string &path, std::vector<Token> &tokens, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        for (size_t i = 0; i < line.size();) {
            const char c = line[i];
            if (c == '#')
                break;
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
            } else if (c == '"') {
                // A string must close on its own line. The token keeps the opening quote and drops
                // the closing one, so readers take substr(1) to get the value.
                const size_t end = line.find('"', i + 1);
                if (end == std::string::npos) {
                    error = path + ":" + std::to_string(lineNo) + ": string without its closing quote";
                    return false;
                }
                tokens.push_back({line.substr(i, end - i), lineNo});
                i = end + 1;
            } else if (c == '(' || c == ')' || c == ',' || c == '{' || c == '}') {
                tokens.push_back({std::string(1, c), lineNo});
                ++i;
            } else {
                // A word also ends at punctuation, a quote or #, so record(ao, needs no blanks to
                // give the four tokens record, (, ao and the comma.
                size_t end = i;
                while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) &&
                       std::string("(),{}\"#").find(line[end]) == std::string::npos)
                    ++end;
                tokens.push_back({line.substr(i, end - i), lineNo});
                i = end;
            }
        }
    }
    return true;
}

bool isString(const Token &t)
{
    return !t.text.empty() && t.text[0] == '"';
}

} // namespace

bool Record::has(const std::string &name) const
{
    for (const auto &f : fields)
        if (f.first == name)
            return true;
    return false;
}

// Returns the first field of that name. An absent field and an empty one both give an empty
// string; has() tells them apart.
std::string Record::field(const std::string &name) const
{
    for (const auto &f : fields)
        if (f.first == name)
            return f.second;
    return "";
}

// Only the literal prefix is removed: $(P)$(R)Gain becomes Gain, while a name built on other
// macros comes back whole.
std::string Record::shortName() const
{
    const std::string prefix = "$(P)$(R)";
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

std::string Record::drvInfo() const
{
    for (const char *link : {"INP", "OUT"}) {
        const std::string value = field(link);
        if (value.compare(0, 6, "@asyn(") != 0)
            continue;
        // The parenthesis that closes "@asyn(", past the macros inside.
        int depth = 0;
        // Index 5 is the opening parenthesis of "@asyn(", so depth is 1 after the first step. For
        // @asyn($(PORT),0)GAIN it runs 1, 2, 1, 0 and the rest, GAIN, is returned. If the
        // parenthesis never closes, the next link is tried.
        for (size_t i = 5; i < value.size(); ++i) {
            depth += value[i] == '(' ? 1 : value[i] == ')' ? -1 : 0;
            if (depth == 0)
                return trim(value.substr(i + 1));
        }
    }
    return "";
}

// Types that serve both directions, such as waveform, are not in the list and are judged by their
// DTYP: asynOctetWrite counts as writing, asynOctetRead does not.
bool Record::writes() const
{
    static const char *const outputs[] = {"ao", "bo", "longout", "mbbo", "stringout", "lso", "aao", "int64out"};
    for (const char *t : outputs)
        if (type == t)
            return true;
    const std::string dtyp = field("DTYP");
    return dtyp.size() > 5 && dtyp.compare(dtyp.size() - 5, 5, "Write") == 0;
}

// Accepts the full name or the one without the prefix, and returns the first match. The pointer
// refers into this database's records, so it must not outlive them.
const Record *Database::find(const std::string &name) const
{
    for (const Record &r : records)
        if (r.name == name || r.shortName() == name)
            return &r;
    return nullptr;
}

std::vector<const Record *> Database::withDrvInfo(const std::string &drvInfo) const
{
    std::vector<const Record *> found;
    for (const Record &r : records)
        if (r.drvInfo() == drvInfo)
            found.push_back(&r);
    return found;
}

Database readDatabase(const std::string &path, std::string &error)
{
    Database db;
    std::vector<Token> t;
    if (!tokenize(path, t, error))
        return db;
    // When the tokens ran out, the last token's line is reported, or 0 for a file without tokens.
    auto fail = [&](size_t i, const std::string &what) {
        error = path + ":" + std::to_string(i < t.size() ? t[i].line : t.empty() ? 0 : t.back().line) + ": " + what;
    };
    // NAME ( WORD , "STRING" ): the word and the string, i advanced past it.
    auto call = [&](size_t &i, std::string &word, std::string &value) {
        // The six tokens are checked before i moves, so after a mismatch i still marks the start
        // and the error names the right line.
        if (i + 5 >= t.size() + 0 || t[i + 1].text != "(" || t[i + 3].text != "," || !isString(t[i + 4]) ||
            t[i + 5].text != ")")
            return false;
        word = trim(t[i + 2].text);
        value = t[i + 4].text.substr(1);
        i += 6;
        return true;
    };
    for (size_t i = 0; i < t.size();) {
        // An include is only noted by name; the included file is not opened, so its records do not
        // appear in this database.
        if (t[i].text == "include" && i + 1 < t.size() && isString(t[i + 1])) {
            db.includes.push_back(t[i + 1].text.substr(1));
            i += 2;
            continue;
        }
        if (t[i].text != "record" && t[i].text != "grecord") {
            fail(i, "expected a record, found \"" + t[i].text + "\"");
            return db;
        }
        Record r;
        r.line = t[i].line;
        // call() has moved i past the head, which may have been the end of the file, so i is
        // checked again before the brace is read.
        if (i + 5 >= t.size() || !call(i, r.type, r.name) || i >= t.size() || t[i].text != "{") {
            fail(i, "malformed record head");
            return db;
        }
        ++i;
        while (i < t.size() && t[i].text != "}") {
            const std::string kind = t[i].text;
            std::string key, value;
            if ((kind != "field" && kind != "info") || i + 5 >= t.size() || !call(i, key, value)) {
                fail(i, "malformed field of " + r.name);
                return db;
            }
            // Fields keep their order and repeats, whereas a repeated info tag keeps its last
            // value.
            if (kind == "field")
                r.fields.emplace_back(key, value);
            else
                r.info[key] = value;
        }
        if (i >= t.size()) {
            fail(i, "record " + r.name + " has no closing brace");
            return db;
        }
        ++i;
        // A record without fields adds only info tags to a record an included template
        // defines.
        (r.fields.empty() ? db.extensions : db.records).push_back(r);
    }
    return db;
}

std::vector<Parameter> readParameters(const std::string &headerPath, std::string &error)
{
    std::vector<Parameter> params;
    std::ifstream in(headerPath);
    if (!in) {
        error = "cannot read " + headerPath;
        return params;
    }
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        std::istringstream words(line);
        std::string define, macro;
        words >> define >> macro;
        // Only macros of the form SORAN_...String name parameters; include guards and other
        // defines are skipped silently.
        if (define != "#define" || macro.compare(0, 6, "SORAN_") != 0 || macro.size() < 7 ||
            macro.compare(macro.size() - 6, 6, "String") != 0)
            continue;
        Parameter p;
        p.macro = macro;
        const size_t q1 = line.find('"');
        const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        const size_t c1 = line.find("/*");
        const size_t c2 = line.rfind("*/");
        const size_t colon = c1 == std::string::npos ? c1 : line.find(':', c1);
        const size_t comma = c1 == std::string::npos ? c1 : line.find(',', c1);
        if (q2 == std::string::npos || c2 == std::string::npos || comma == std::string::npos ||
            colon == std::string::npos || comma > colon) {
            error = headerPath + ":" + std::to_string(lineNo) + ": " + macro +
                    " has no comment \"asyn type, direction: meaning\"";
            // A malformed line is left out and reading goes on, so error ends up naming the last
            // such line.
            continue;
        }
        p.drvInfo = line.substr(q1 + 1, q2 - q1 - 1);
        p.interface = trim(line.substr(c1 + 2, comma - c1 - 2));
        p.access = trim(line.substr(comma + 1, colon - comma - 1));
        p.meaning = trim(line.substr(colon + 1, c2 - colon - 1));
        params.push_back(p);
    }
    return params;
}

RequestFile readRequestFile(const std::string &path, std::string &error)
{
    RequestFile req;
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return req;
    }
    for (std::string line; std::getline(in, line);) {
        // Without a # find returns npos and substr keeps the whole line.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        if (line.compare(0, 5, "file ") == 0) {
            const size_t q1 = line.find('"');
            const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
            if (q2 == std::string::npos) {
                error = path + ": malformed line \"" + line + "\"";
                continue;
            }
            // What follows the quoted file name is the macro text, kept unparsed after its
            // optional leading comma.
            std::string macros = trim(line.substr(q2 + 1));
            if (!macros.empty() && macros[0] == ',')
                macros = trim(macros.substr(1));
            req.files.emplace_back(line.substr(q1 + 1, q2 - q1 - 1), macros);
        } else {
            req.pvs.push_back(line);
        }
    }
    return req;
}

std::vector<Table> readTables(const std::string &path, std::string &error)
{
    std::vector<Table> tables;
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return tables;
    }
    auto cells = [](const std::string &line) {
        // | a | b | -> a, b; a backslash-escaped bar belongs to its cell.
        std::vector<std::string> out;
        std::string cell;
        // Starts at 1 because the caller passes only lines that begin with a bar. A cell is stored
        // when its closing bar is met, so text after the last bar is not a cell.
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
                cell += '|';
                ++i;
            } else if (line[i] == '|') {
                out.push_back(trim(cell));
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        return out;
    };
    std::string heading;
    Table *open = nullptr;
    int lineNo = 0;
    bool fence = false;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        // Fenced code is skipped so that bars and # signs in examples are not taken for tables or
        // headings. The closing fence line itself goes on to the checks below and ends any open
        // table.
        if (line.compare(0, 3, "```") == 0)
            fence = !fence;
        if (fence)
            continue;
        const std::string t = trim(line);
        if (!t.empty() && t[0] == '#') {
            heading = trim(t.substr(t.find_first_not_of('#')));
            open = nullptr;
            continue;
        }
        if (t.empty() || t[0] != '|') {
            open = nullptr;
            continue;
        }
        std::vector<std::string> row = cells(t);
        if (!open) {
            tables.push_back(Table{heading, row, {}, lineNo});
            // open points into the vector, and push_back may move its elements, so the pointer is
            // taken anew after each one.
            open = &tables.back();
            continue;
        }
        // Only a line directly after the header can be the separator; later rows may contain
        // dashes as data.
        if (open->rows.empty() && !row.empty() && row[0].find("---") != std::string::npos)
            continue; // the separator line
        // A row of the wrong width is reported but still stored, so code that indexes cells by
        // column must check error or the row's size first.
        if (row.size() != open->header.size())
            error = path + ":" + std::to_string(lineNo) + ": a row of " + std::to_string(row.size()) +
                    " cells in a table of " + std::to_string(open->header.size()) + " columns";
        open->rows.push_back(row);
    }
    return tables;
}

// Takes the text between pairs of backticks, so `A` and `B` give A and B; a last backtick without
// a partner is ignored.
std::vector<std::string> quoted(const std::string &cell)
{
    std::vector<std::string> out;
    for (size_t a = cell.find('`'); a != std::string::npos;) {
        const size_t b = cell.find('`', a + 1);
        if (b == std::string::npos)
            break;
        out.push_back(cell.substr(a + 1, b - a - 1));
        a = cell.find('`', b + 1);
    }
    return out;
}

// A value from macros wins over the default and is inserted as it stands, without further
// expansion. A macro with neither stays as written. With no macros given, $(N=$(M=2)) has the
// default $(M=2), which expands in turn to 2.
std::string expand(const std::string &text, const std::map<std::string, std::string> &macros)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "$(") == 0) {
            // Nested macros in a default: find the matching parenthesis.
            size_t depth = 1, j = i + 2;
            for (; j < text.size() && depth; ++j)
                depth += text[j] == '(' ? 1 : text[j] == ')' ? -1 : 0;
            const std::string inner = text.substr(i + 2, j - i - 3);
            const size_t eq = inner.find('=');
            const std::string name = inner.substr(0, eq);
            auto found = macros.find(name);
            if (found != macros.end())
                out += found->second;
            else if (eq != std::string::npos)
                out += expand(inner.substr(eq + 1), macros);
            else
                out += text.substr(i, j - i);
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

PluginFiles readPluginFiles(const std::string &sourceDir)
{
    PluginFiles f;
    // Each reader gets its own string, so that a header error cannot overwrite a database error;
    // the joined text is empty only when both files were read without complaint.
    std::string dbError, headerError;
    f.db = readDatabase(sourceDir + "/db/NDSORAN.template", dbError);
    f.params = readParameters(sourceDir + "/src/NDPluginSORAN.h", headerError);
    f.error = dbError + headerError;
    return f;
}

const Parameter *PluginFiles::param(const std::string &drvInfo) const
{
    for (const Parameter &p : params)
        if (p.drvInfo == drvInfo)
            return &p;
    return nullptr;
}

// A setting and its readback usually share one drvInfo, so the first record that writes is picked
// out of them.
const Record *PluginFiles::writer(const std::string &drvInfo) const
{
    for (const Record *r : db.withDrvInfo(drvInfo))
        if (r->writes())
            return r;
    return nullptr;
}

const Record *PluginFiles::readback(const std::string &drvInfo) const
{
    // The readback is found by name, not by drvInfo: the writer's full name plus _RBV. Null means
    // that there is no writer or no record of that name.
    const Record *w = writer(drvInfo);
    return w ? db.find(w->name + "_RBV") : nullptr;
}

} // namespace modfiles
