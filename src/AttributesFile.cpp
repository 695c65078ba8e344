/*
 * Turns an XML description of attributes into entries of an NDAttributeList. readTextFile fetches
 * the bounded text, expandMacros replaces it in place with its macros filled in, and
 * parseAttributes builds one attribute per child element of the root. Macros have to be expanded
 * before parsing, since parseAttributes takes strings as they stand. Each step returns false and
 * leaves a sentence fragment in reason when it refuses. The small structs at the top free
 * descriptors, XML strings and macro handles on every early return.
 */
#include "AttributesFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <NDAttribute.h>
#include <NDAttributeList.h>
#include <PVAttribute.h>
#include <asynNDArrayDriver.h>
#include <functAttribute.h>
#include <macLib.h>
#include <paramAttribute.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "TiffUtil.h"

namespace soran {

namespace {

/* Closes a descriptor when it goes. */
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        // A failed open leaves a negative descriptor here, so there is nothing to close.
        if (fd >= 0)
            ::close(fd);
    }
};

/* A parsed document and the property strings taken from it, freed when they go. */
struct XmlDocument {
    xmlDocPtr doc;
    ~XmlDocument()
    {
        if (doc)
            xmlFreeDoc(doc);
    }
};

// Owns the copy that xmlGetProp allocates, null when the element lacks the property. Copying is
// deleted because two owners would free the same string.
class XmlProperty {
public:
    XmlProperty(xmlNode *node, const char *name) : _value(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name))) {}
    ~XmlProperty()
    {
        if (_value)
            xmlFree(_value);
    }
    XmlProperty(const XmlProperty &) = delete;
    XmlProperty &operator=(const XmlProperty &) = delete;
    const char *get() const { return reinterpret_cast<const char *>(_value); }
    const char *orDefault(const char *fallback) const { return _value ? get() : fallback; }

private:
    xmlChar *_value;
};

/* The macro handle of one expansion. */
struct MacroHandle {
    MAC_HANDLE *handle = nullptr;
    char **pairs = nullptr;
    ~MacroHandle()
    {
        // macParseDefns allocates the pairs as one block, so a single free releases them. Both
        // members start null, so a failure halfway through the setup frees just what was made.
        if (pairs)
            free(pairs);
        if (handle)
            macDeleteHandle(handle);
    }
};

/* The DBR type a PV attribute names, by name; false for a name that is none. */
bool dbrTypeOf(const char *name, int &type)
{
    const struct {
        const char *name;
        int type;
    } types[] = {{"DBR_CHAR", DBR_CHAR},   {"DBR_SHORT", DBR_SHORT}, {"DBR_ENUM", DBR_ENUM},
                 {"DBR_INT", DBR_INT},     {"DBR_LONG", DBR_LONG},   {"DBR_FLOAT", DBR_FLOAT},
                 {"DBR_DOUBLE", DBR_DOUBLE}, {"DBR_STRING", DBR_STRING}, {"DBR_NATIVE", DBR_NATIVE}};
    // The match is exact and case-sensitive; type keeps the caller's value when no name fits.
    for (const auto &t : types)
        if (std::strcmp(name, t.name) == 0) {
            type = t.type;
            return true;
        }
    return false;
}

/* libxml2 reports parse errors through a callback; the reader keeps them quiet (the
 * refusal names the fault) and takes nothing from outside the text. */
void ignoreXmlError(void *, const char *, ...) {}

} // namespace

// Assigns text only on success, so a refused file leaves the caller's string as it was.
bool readTextFile(const std::string &path, size_t limit, std::string &text, std::string &reason)
{
    Descriptor file{TiffUtil::openForReading(path, reason)};
    if (file.fd < 0)
        return false;
    // One byte more than the limit tells a file that is too long (also one that grows
    // while it is read).
    std::vector<char> buffer(limit + 1);
    size_t have = 0;
    // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer.
    // With a limit of 10, a 10-byte file stops at have = 10 and passes; a 12-byte file fills the
    // 11-byte buffer and is refused.
    while (have < buffer.size()) {
        const ssize_t n = ::read(file.fd, buffer.data() + have, buffer.size() - have);
        // A signal interrupted the read before any data arrived; this is no fault of the file, so
        // try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = std::string("cannot read the file (") + std::strerror(errno) + ")";
            return false;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    if (have > limit) {
        reason = "it holds more than " + std::to_string(limit) + " bytes";
        return false;
    }
    text.assign(buffer.data(), have);
    return true;
}

// Without macros the text stays untouched, including any macro references in it. On failure text
// is unchanged as well.
bool expandMacros(const std::string &macros, std::string &text, std::string &reason)
{
    if (macros.empty())
        return true;
    MacroHandle m;
    if (macCreateHandle(&m.handle, nullptr) != 0 || !m.handle) {
        reason = "no macro handle";
        return false;
    }
    macSuppressWarning(m.handle, 1);
    if (macParseDefns(m.handle, macros.c_str(), &m.pairs) < 0 || macInstallMacros(m.handle, m.pairs) < 0) {
        reason = "the macros \"" + macros + "\" do not parse";
        return false;
    }
    std::vector<char> expanded(MAX_ATTRIBUTES_BYTES + 1);
    const long n = macExpandString(m.handle, text.c_str(), expanded.data(), static_cast<long>(expanded.size()));
    // macLib returns a negative length for undefined macros and writes them out with
    // ",undefined)"; either sign refuses the file, so such a placeholder can't end up in an
    // attribute's source.
    if (n < 0 || std::strstr(expanded.data(), ",undefined)")) {
        reason = "a macro of the file is not defined by \"" + macros + "\"";
        return false;
    }
    if (static_cast<size_t>(n) >= MAX_ATTRIBUTES_BYTES) {
        reason = "with the macros it holds more than " + std::to_string(MAX_ATTRIBUTES_BYTES) + " bytes";
        return false;
    }
    text.assign(expanded.data(), static_cast<size_t>(n));
    return true;
}

// Attributes are added as their elements are read, so when a later element is refused, those
// before it are already in list.
bool parseAttributes(const std::string &xml, asynNDArrayDriver *driver, NDAttributeList &list, std::string &reason)
{
    xmlSetGenericErrorFunc(nullptr, ignoreXmlError);
    // No network, no entities of other files: the document is what the text holds.
    XmlDocument document{xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "attributes.xml", nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)};
    if (!document.doc) {
        reason = "it is not well-formed XML";
        return false;
    }
    xmlNode *root = xmlDocGetRootElement(document.doc);
    if (!root || !xmlStrEqual(root->name, reinterpret_cast<const xmlChar *>("Attributes"))) {
        reason = "its root element is not <Attributes>";
        return false;
    }
    int index = 0;
    // Steps over elements only, so comments and white space between them don't count in the index.
    // The tag name is not looked at; the type property decides what is built.
    for (xmlNode *element = xmlFirstElementChild(root); element; element = xmlNextElementSibling(element)) {
        // Counted from 1 for the messages: a second element without a name gives "element 2 has no
        // name".
        ++index;
        const XmlProperty name(element, "name"), source(element, "source"), type(element, "type");
        const XmlProperty description(element, "description");
        const std::string which = "element " + std::to_string(index);
        if (!name.get()) {
            reason = which + " has no name";
            return false;
        }
        if (!source.get()) {
            reason = which + " (" + name.get() + ") has no source";
            return false;
        }
        // An element without a type is taken as an EPICS PV. kind and text may point into the
        // XmlProperty objects above, so they are valid just for this pass of the loop.
        const char *kind = type.orDefault(NDAttribute::attrSourceString(NDAttrSourceEPICSPV));
        const char *text = description.orDefault("");
        if (std::strcmp(kind, NDAttribute::attrSourceString(NDAttrSourceEPICSPV)) == 0) {
            const XmlProperty dbr(element, "dbrtype");
            // Stays native when the element gives no dbrtype; a dbrtype that is given but unknown
            // is refused.
            int dbrType = DBR_NATIVE;
            if (dbr.get() && !dbrTypeOf(dbr.get(), dbrType)) {
                reason = which + " (" + name.get() + ") has an unknown dbrtype \"" + dbr.get() + "\"";
                return false;
            }
            list.add(new PVAttribute(name.get(), text, source.get(), static_cast<chtype>(dbrType)));
        } else if (std::strcmp(kind, NDAttribute::attrSourceString(NDAttrSourceParam)) == 0) {
            const XmlProperty dataType(element, "datatype"), addr(element, "addr");
            // Base 0 lets the prefix choose the radix: "12" gives 12, "0x10" gives 16 and "010"
            // gives 8. Text without a leading number gives 0, the same as no addr.
            const int address = addr.get() ? static_cast<int>(std::strtol(addr.get(), nullptr, 0)) : 0;
            // The one kind of attribute that needs the driver.
            list.add(new paramAttribute(name.get(), text, source.get(), address, driver, dataType.orDefault("int")));
        } else if (std::strcmp(kind, NDAttribute::attrSourceString(NDAttrSourceFunct)) == 0) {
            const XmlProperty param(element, "param");
            list.add(new functAttribute(name.get(), text, source.get(), param.orDefault("")));
        } else if (std::strcmp(kind, NDAttribute::attrSourceString(NDAttrSourceConst)) == 0) {
            // The source text serves twice, as the attribute's source and as its string value. The
            // cast only drops const to fit the constructor's untyped value pointer.
            list.add(new NDAttribute(name.get(), text, NDAttrSourceConst, source.get(), NDAttrString,
                                     const_cast<char *>(source.get())));
        } else {
            reason = which + " (" + name.get() + ") has an unknown type \"" + kind + "\"";
            return false;
        }
    }
    return true;
}

} // namespace soran
