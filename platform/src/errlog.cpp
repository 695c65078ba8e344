/*
 * Formats log messages and passes them at once, in the calling thread, to stderr if wanted and
 * then to the registered listeners in the order they were added. The four print functions all end
 * in deliver(), which shares one locked listener list with the add and remove functions.
 */
#include "errlog.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Listener {
    errlogListener func;
    void *pPrivate;
};

struct ErrlogState {
    // Recursive because listeners run with it held, and one that logs enters deliver() again on
    // the same thread.
    std::recursive_mutex mutex;
    std::vector<Listener> listeners;
};

ErrlogState &state()
{
    static ErrlogState *s = new ErrlogState; // lives until process exit, past static destructors
    return *s;
}

int deliver(bool toConsole, const char *pformat, va_list pvar)
{
    // A va_list can be walked only once, so the measuring pass uses a copy and the writing pass
    // the original.
    va_list copy;
    va_copy(copy, pvar);
    int n = std::vsnprintf(nullptr, 0, pformat, copy);
    va_end(copy);
    if (n < 0)
        return n;
    std::string text(static_cast<size_t>(n), '\0');
    std::vsnprintf(&text[0], text.size() + 1, pformat, pvar);

    ErrlogState &s = state();
    // Held over the output and the callbacks, so console and listeners see messages from several
    // threads in the same order.
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (toConsole) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    for (const Listener &l : s.listeners)
        l.func(l.pPrivate, text.c_str());
    return n;
}

} // namespace

extern "C" int errlogVprintf(const char *pformat, va_list pvar)
{
    return deliver(true, pformat, pvar);
}

extern "C" int errlogVprintfNoConsole(const char *pformat, va_list pvar)
{
    return deliver(false, pformat, pvar);
}

extern "C" int errlogPrintf(const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = deliver(true, pformat, pvar);
    va_end(pvar);
    return n;
}

extern "C" int errlogPrintfNoConsole(const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = deliver(false, pformat, pvar);
    va_end(pvar);
    return n;
}

extern "C" void errlogAddListener(errlogListener listener, void *pPrivate)
{
    ErrlogState &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.listeners.push_back({listener, pPrivate});
}

extern "C" int errlogRemoveListeners(errlogListener listener, void *pPrivate)
{
    ErrlogState &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    int removed = 0;
    for (auto it = s.listeners.begin(); it != s.listeners.end();) {
        if (it->func == listener && it->pPrivate == pPrivate) {
            // erase() returns the next element, so the iterator isn't advanced here. A pair added
            // twice is removed twice and counts as 2.
            it = s.listeners.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

// deliver() has finished its output before it returns, so nothing is ever queued.
extern "C" void errlogFlush(void) {}
