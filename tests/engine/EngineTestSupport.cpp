#include "EngineTestSupport.h"

Engine::Engine() : processor(new TestProcessor)
{
    processor->setProperties(&properties);
}

int countLines(const std::vector<std::string> &lines, const std::string &text)
{
    int n = 0;
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}
