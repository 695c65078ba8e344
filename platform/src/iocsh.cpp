/*
 * Implements a command shell that reads lines from a terminal, a script or a string. Each line
 * goes through runLine(): macros are expanded from the environment, the text is split into words,
 * the command is looked up in a shared registry, and runCommand() converts the words to the
 * declared argument types and calls the function. A failed line makes the final result 1 but
 * doesn't stop the lines after it; "exit" does. The registry fills itself with the built-in
 * commands on first use, and other code adds to it through iocshRegister().
 */
#include "iocsh.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "epicsString.h"
#include "epicsThread.h"
#include "errlog.h"

extern char **environ;

namespace {

struct Command {
    // Kept as a pointer, so a definition must stay valid as long as it is registered.
    const iocshFuncDef *def;
    iocshCallFunc func;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Command> commands; /* sorted, as help lists them */
};

void registerBuiltins(Registry &r);

Registry &registry()
{
    // A static initializer runs once even when threads race here. The built-ins get the registry
    // as a parameter, because calling registry() from inside this initializer would enter it
    // again.
    static Registry *r = [] {
        Registry *p = new Registry; // lives until process exit, past static destructors
        registerBuiltins(*p);
        return p;
    }();
    return *r;
}

// Copies the entry out so that the lock is released before the command runs. A command can
// therefore register others or start a nested shell without a deadlock.
bool findCommand(const std::string &name, Command *out)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.commands.find(name);
    if (it == r.commands.end())
        return false;
    *out = it->second;
    return true;
}

/* ---- macro expansion ---- */

/* Replaces $(NAME), ${NAME} and $(NAME=default) outside single quotes. */
std::string expandMacros(const std::string &line)
{
    std::string out;
    out.reserve(line.size());
    bool inSingle = false;
    bool inDouble = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Only \$ is resolved here, to a plain dollar. Other escapes are copied whole for
        // splitLine() to decode, which also keeps an escaped quote from switching the quote state
        // below.
        if (c == '\\' && i + 1 < line.size() && !inSingle) {
            if (line[i + 1] == '$') {
                out += '$';
                ++i;
                continue;
            }
            out += c;
            out += line[++i];
            continue;
        }
        // A quote inside the other kind is ordinary text. The quotes themselves stay in the
        // output, because splitLine() needs them.
        if (c == '\'' && !inDouble)
            inSingle = !inSingle;
        else if (c == '"' && !inSingle)
            inDouble = !inDouble;
        if (c != '$' || inSingle || i + 1 >= line.size() ||
            (line[i + 1] != '(' && line[i + 1] != '{')) {
            out += c;
            continue;
        }
        char close = line[i + 1] == '(' ? ')' : '}';
        // The first closing character ends the macro, and inserted values aren't scanned again.
        size_t end = line.find(close, i + 2);
        if (end == std::string::npos) {
            out += c; // unterminated: kept as written
            continue;
        }
        std::string body = line.substr(i + 2, end - i - 2);
        std::string name = body;
        const char *fallback = nullptr;
        size_t eq = body.find('=');
        // For "$(P=IOC:)" the body is "P=IOC:" and eq is 1, giving the name "P" and the default
        // "IOC:". The fallback points into body, which must not change after this.
        if (eq != std::string::npos) {
            name = body.substr(0, eq);
            fallback = body.c_str() + eq + 1;
        }
        // A variable that is set wins over the default even when it is empty. With neither,
        // nothing is inserted and the line still runs after the warning.
        const char *value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value)
            out += value;
        else if (fallback)
            out += fallback;
        else
            errlogPrintf("Warning: macro %s is undefined.\n", name.c_str());
        // Stops on the closing character; the loop's increment steps over it.
        i = end;
    }
    return out;
}

/* ---- splitting a line into words ---- */

enum class SplitResult { Ok, Empty, UnbalancedQuote };

bool isSeparator(char c)
{
    // With commas and parentheses as separators, cmd("a", 5) splits into the same words as cmd "a"
    // 5.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '(' || c == ')';
}

SplitResult splitLine(const std::string &line, std::vector<std::string> &words)
{
    words.clear();
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && isSeparator(line[i]))
            ++i;
        // A '#' starts a comment only where a word would begin; "a#b" is a single word.
        if (i >= n || line[i] == '#')
            break;
        std::string word;
        // Quoted and plain pieces that touch form one word: ab"c d"e becomes "abc de".
        while (i < n && !isSeparator(line[i])) {
            char c = line[i];
            if (c == '"') {
                size_t start = ++i;
                while (i < n && line[i] != '"') {
                    // Steps over the escaped character, so \" doesn't close the string.
                    if (line[i] == '\\' && i + 1 < n)
                        ++i;
                    ++i;
                }
                if (i >= n)
                    return SplitResult::UnbalancedQuote;
                // Decoding never makes text longer, so the source length plus a terminator is
                // enough and len is never more than was stored.
                std::vector<char> raw(i - start + 1);
                int len = epicsStrnRawFromEscaped(raw.data(), raw.size(), line.data() + start,
                                                  i - start);
                // Appended by length, because an escape such as \x00 can put a zero byte in the
                // middle.
                word.append(raw.data(), static_cast<size_t>(len));
                ++i;
            } else if (c == '\'') {
                // Single quotes keep their content as written, backslashes included.
                size_t start = ++i;
                while (i < n && line[i] != '\'')
                    ++i;
                if (i >= n)
                    return SplitResult::UnbalancedQuote;
                word.append(line, start, i - start);
                ++i;
            } else if (c == '\\' && i + 1 < n) {
                word += line[i + 1];
                i += 2;
            } else {
                word += c;
                ++i;
            }
        }
        // Added even when empty, so that "" can pass an empty argument.
        words.push_back(word);
    }
    return words.empty() ? SplitResult::Empty : SplitResult::Ok;
}

/* ---- arguments ---- */

bool parseInt(const std::string &text, int *value)
{
    // strtoll would turn empty text into 0 without an error.
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 follows C prefixes: 0x10 is 16 and 010 is 8.
    long long v = std::strtoll(text.c_str(), &end, 0);
    // Accepts -2147483648 to 4294967295. A non-zero *end means text was left over, as in "12ab".
    if (errno || *end || v < INT_MIN || v > static_cast<long long>(UINT_MAX))
        return false;
    // Values above INT_MAX are bit patterns such as 0xffffffff: wrap them.
    *value = static_cast<int>(static_cast<unsigned int>(v));
    return true;
}

bool parseDouble(const std::string &text, double *value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Leftover text, as in "1.5s", is refused, and so is a value out of range.
    if (*end || errno == ERANGE)
        return false;
    *value = v;
    return true;
}

std::string usage(const iocshFuncDef *def)
{
    std::string text = def->name;
    for (int i = 0; i < def->nargs; ++i) {
        const char *name = (def->arg && def->arg[i] && def->arg[i]->name) ? def->arg[i]->name : "";
        text += ' ';
        // A name that is empty or holds blanks is quoted, so each argument reads as one item.
        if (std::strpbrk(name, " \t") || !*name)
            text += std::string("'") + name + "'";
        else
            text += name;
    }
    return text;
}

/* Runs one command with its words; false when it failed. */
bool runCommand(const Command &cmd, std::vector<std::string> &words)
{
    const iocshFuncDef *def = cmd.def;
    const int nargs = def->nargs < 0 ? 0 : def->nargs;
    // The extra element gives the function a valid pointer even when the command takes no
    // arguments.
    std::vector<iocshArgBuf> args(static_cast<size_t>(nargs) + 1);
    // Must live until the call returns, because aval.av points into it.
    std::vector<char *> argv;
    size_t next = 1; // words[0] is the command
    bool takesArgv = false;

    for (int i = 0; i < nargs; ++i) {
        iocshArgBuf &buf = args[static_cast<size_t>(i)];
        // Arguments missing from the line reach the command as 0, 0.0 or a null pointer.
        std::memset(&buf, 0, sizeof buf);
        const iocshArg *arg = def->arg ? def->arg[i] : nullptr;
        iocshArgType type = arg ? arg->type : iocshArgString;
        const char *argName = (arg && arg->name) ? arg->name : "";
        bool present = next < words.size();
        switch (type) {
        case iocshArgInt:
            if (present && !parseInt(words[next], &buf.ival)) {
                errlogPrintf("Invalid integer \"%s\" for argument %d (%s) of %s\n",
                             words[next].c_str(), i + 1, argName, def->name);
                return false;
            }
            break;
        case iocshArgDouble:
            if (present && !parseDouble(words[next], &buf.dval)) {
                errlogPrintf("Invalid double \"%s\" for argument %d (%s) of %s\n",
                             words[next].c_str(), i + 1, argName, def->name);
                return false;
            }
            break;
        case iocshArgString:
            // Points into words, so the command must copy the text if it needs it after returning.
            // The persistent type below makes that copy itself.
            buf.sval = present ? &words[next][0] : nullptr;
            break;
        case iocshArgPersistentString:
            buf.sval = present ? epicsStrDup(words[next].c_str()) : nullptr; // kept for ever
            break;
        case iocshArgPdbbase:
            buf.vval = nullptr; // there is no record database here
            break;
        case iocshArgArgv:
            takesArgv = true;
            // Laid out as for main(): the command name, the words left, then a null pointer. For
            // "echo a b" ac is 3. The address is taken after the last push_back, as growing the
            // vector could move it.
            argv.push_back(&words[0][0]);
            for (size_t w = next; w < words.size(); ++w)
                argv.push_back(&words[w][0]);
            argv.push_back(nullptr);
            buf.aval.ac = static_cast<int>(argv.size()) - 1;
            buf.aval.av = argv.data();
            next = words.size();
            break;
        }
        if (present && type != iocshArgArgv)
            ++next;
        // All words are used up, so parameters declared after this one aren't filled from the
        // line.
        if (takesArgv)
            break;
    }
    // For "epicsEnvShow A B C" next ends at 2 of 4 words, so 2 are reported as ignored; the
    // command still runs.
    if (next < words.size())
        errlogPrintf("Warning: %s takes %d argument%s; the other %zu are ignored.\n", def->name,
                     nargs, nargs == 1 ? "" : "s", words.size() - next);

    // An exception from a command fails its line only and leaves the shell running.
    try {
        cmd.func(args.data());
    } catch (const std::exception &e) {
        errlogPrintf("Command %s failed: %s\n", def->name, e.what());
        return false;
    } catch (...) {
        errlogPrintf("Command %s failed with an unknown exception\n", def->name);
        return false;
    }
    return true;
}

enum class LineResult { Ok, Failed, Exit };

LineResult runLine(const std::string &raw)
{
    // Expansion comes before splitting, so an unquoted value with blanks turns into several words,
    // and a macro can supply the command name.
    std::string line = expandMacros(raw);
    std::vector<std::string> words;
    switch (splitLine(line, words)) {
    case SplitResult::Empty:
        return LineResult::Ok;
    case SplitResult::UnbalancedQuote:
        errlogPrintf("Unbalanced quote in: %s\n", line.c_str());
        return LineResult::Failed;
    case SplitResult::Ok:
        break;
    }
    // Tested before the lookup, so an "exit" registered by other code can't replace it. Words
    // after it are ignored.
    if (words[0] == "exit")
        return LineResult::Exit;
    Command cmd;
    if (!findCommand(words[0], &cmd)) {
        errlogPrintf("Command %s not found.\n", words[0].c_str());
        return LineResult::Failed;
    }
    return runCommand(cmd, words) ? LineResult::Ok : LineResult::Failed;
}

/* Reads one line without its end; false at the end of input. */
bool readLine(FILE *fp, std::string &line)
{
    line.clear();
    char buf[512];
    // Each pass takes up to 511 characters; longer lines are put together over several passes.
    while (std::fgets(buf, sizeof buf, fp)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
    }
    // A last line without a newline still counts. A blank line has already returned true above, so
    // empty text here means the end of input.
    return !line.empty();
}

int runStream(FILE *fp, bool echo, const char *prompt)
{
    int result = 0;
    std::string line;
    for (;;) {
        if (prompt) {
            std::fputs(prompt, stdout);
            std::fflush(stdout);
        }
        if (!readLine(fp, line)) {
            if (prompt)
                std::fputc('\n', stdout);
            break;
        }
        if (echo) {
            size_t first = line.find_first_not_of(" \t");
            // Lines starting with "#-" after any blanks aren't echoed. They are still passed to
            // runLine(), which treats them as comments.
            bool hidden = first != std::string::npos && line.compare(first, 2, "#-") == 0;
            if (!hidden) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
        }
        LineResult r = runLine(line);
        if (r == LineResult::Exit)
            break;
        // Remembered while reading goes on, so one bad line doesn't keep later ones from running.
        if (r == LineResult::Failed)
            result = 1;
    }
    return result;
}

/* ---- built-in commands ---- */

void helpCommand(const iocshArgBuf *args)
{
    int ac = args[0].aval.ac;
    char **av = args[0].aval.av;
    std::vector<std::pair<std::string, const iocshFuncDef *>> commands;
    {
        // Copied under the lock and printed after its release, so slow output doesn't hold up
        // registration.
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        for (const auto &c : r.commands)
            commands.emplace_back(c.first, c.second.def);
    }
    if (ac <= 1) {
        std::printf("Type 'help <command>' to see the arguments of <command>.\n");
        const size_t width = 80;
        size_t longest = 0;
        for (const auto &c : commands)
            longest = std::max(longest, c.first.size());
        // Leaves two blanks after the longest name. With the built-ins alone that is
        // epicsThreadSleep at 16, so columns are 18 wide and 4 fit in 80. The max() below keeps
        // one per line when a name is wider than the screen.
        const size_t column = longest + 2;
        const size_t perLine = std::max<size_t>(1, width / column);
        for (size_t i = 0; i < commands.size(); ++i) {
            // The last name of a row gets a newline instead of padding.
            bool last = (i + 1) % perLine == 0 || i + 1 == commands.size();
            if (last)
                std::printf("%s\n", commands[i].first.c_str());
            else
                std::printf("%-*s", static_cast<int>(column), commands[i].first.c_str());
        }
    } else {
        for (int a = 1; a < ac; ++a) {
            bool matched = false;
            for (const auto &c : commands) {
                // Arguments are glob patterns, so "help epicsEnv*" prints the usage of both
                // environment commands.
                if (epicsStrGlobMatch(c.first.c_str(), av[a])) {
                    std::printf("%s\n", usage(c.second).c_str());
                    matched = true;
                }
            }
            if (!matched)
                std::printf("Command %s not found.\n", av[a]);
        }
    }
    std::fflush(stdout);
}

void exitCommand(const iocshArgBuf *)
{
    // The interpreter ends the shell when it reads "exit"; this entry makes it known
    // to help.
}

void echoCommand(const iocshArgBuf *args)
{
    // Starts at 1 because av[0] is the command name.
    for (int i = 1; i < args[0].aval.ac; ++i)
        std::printf("%s%s", i > 1 ? " " : "", args[0].aval.av[i]);
    std::printf("\n");
    std::fflush(stdout);
}

void envSetCommand(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    const char *value = args[1].sval;
    if (!name || !*name) {
        errlogPrintf("Usage: epicsEnvSet name [value]\n");
        return;
    }
    // Replaces an existing value; without a value argument the variable becomes empty rather than
    // unset. Later lines see the change through expandMacros().
    if (setenv(name, value ? value : "", 1) != 0)
        errlogPrintf("epicsEnvSet: cannot set %s: %s\n", name, std::strerror(errno));
}

void envShowCommand(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    if (name && *name) {
        const char *value = std::getenv(name);
        if (value)
            std::printf("%s=%s\n", name, value);
        else
            std::printf("%s is not set\n", name);
    } else {
        for (char **e = environ; e && *e; ++e)
            std::printf("%s\n", *e);
    }
    std::fflush(stdout);
}

void sleepCommand(const iocshArgBuf *args)
{
    // Without an argument dval is 0, which makes epicsThreadSleep only yield.
    epicsThreadSleep(args[0].dval);
}

// The registry keeps pointers to the definitions below, which in turn point to these tables, so
// they are all static. The declared type decides which iocshArgBuf member the command may read:
// aval for argv, sval for strings, dval for doubles.
const iocshArg argvArg = {"command", iocshArgArgv};
const iocshArg *const helpArgs[] = {&argvArg};
const iocshFuncDef helpDef = {"help", 1, helpArgs};
const iocshFuncDef exitDef = {"exit", 0, nullptr};
const iocshArg echoArg = {"text", iocshArgArgv};
const iocshArg *const echoArgs[] = {&echoArg};
const iocshFuncDef echoDef = {"echo", 1, echoArgs};
const iocshArg envNameArg = {"name", iocshArgString};
const iocshArg envValueArg = {"value", iocshArgString};
const iocshArg *const envSetArgs[] = {&envNameArg, &envValueArg};
const iocshFuncDef envSetDef = {"epicsEnvSet", 2, envSetArgs};
const iocshArg *const envShowArgs[] = {&envNameArg};
const iocshFuncDef envShowDef = {"epicsEnvShow", 1, envShowArgs};
const iocshArg sleepArg = {"seconds", iocshArgDouble};
const iocshArg *const sleepArgs[] = {&sleepArg};
const iocshFuncDef sleepDef = {"epicsThreadSleep", 1, sleepArgs};

void registerBuiltins(Registry &r)
{
    const Command builtins[] = {
        {&helpDef, helpCommand},     {&exitDef, exitCommand},       {&echoDef, echoCommand},
        {&envSetDef, envSetCommand}, {&envShowDef, envShowCommand}, {&sleepDef, sleepCommand},
    };
    // Takes no lock, because registry() calls this before any other thread can get the object.
    for (const Command &c : builtins)
        r.commands[c.def->name] = c;
}

} // namespace

extern "C" void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func)
{
    if (!piocshFuncDef || !piocshFuncDef->name || !func)
        return;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A name registered again replaces the earlier entry, built-ins included. The name is copied
    // as the key, but the definition isn't.
    r.commands[piocshFuncDef->name] = Command{piocshFuncDef, func};
}

extern "C" const iocshFuncDef *iocshFindCommand(const char *name)
{
    Command cmd;
    // The null test comes first, because a std::string can't be built from a null pointer.
    if (!name || !findCommand(name, &cmd))
        return nullptr;
    return cmd.def;
}

extern "C" int iocsh(const char *pathname)
{
    if (!pathname) {
        const char *prompt = nullptr;
        // Declared outside the block below because prompt points into it during the whole session.
        std::string ps1;
        // Prompts only when a person is typing; piped input runs without one.
        if (isatty(fileno(stdin))) {
            const char *env = std::getenv("IOCSH_PS1");
            ps1 = env ? env : "epics> ";
            prompt = ps1.c_str();
        }
        return runStream(stdin, false, prompt);
    }
    // The deleter closes the file on every way out and isn't called when fopen failed.
    std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(pathname, "r"), &std::fclose);
    if (!fp) {
        errlogPrintf("Can't open %s: %s\n", pathname, std::strerror(errno));
        // Tells a script that couldn't be opened from one that ran with failed lines, which gives
        // 1.
        return -1;
    }
    return runStream(fp.get(), true, nullptr);
}

extern "C" int iocshCmd(const char *cmd)
{
    if (!cmd)
        return 0;
    int result = 0;
    const char *p = cmd;
    for (;;) {
        // A newline at the end of cmd leads to one more empty line, which runLine() accepts as Ok.
        const char *end = std::strchr(p, '\n');
        std::string line = end ? std::string(p, end) : std::string(p);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        LineResult r = runLine(line);
        if (r == LineResult::Exit)
            break;
        if (r == LineResult::Failed)
            result = 1;
        // Without a newline this was the last line, and there is nothing to step over.
        if (!end)
            break;
        p = end + 1;
    }
    return result;
}
