#ifndef SORAN_ATTRIBUTESFILE_H
#define SORAN_ATTRIBUTESFILE_H

#include <cstddef>
#include <string>

class asynNDArrayDriver;
class NDAttributeList;

/*
 * The attributes a plugin adds to the frames it passes on, read from an XML file of
 * <Attributes> (the framework's NDAttributesFile and NDAttributesMacros). The file is
 * named by a Channel Access client, so it is read the way the plugin's image files
 * are: the name confined to the file folder, opened without blocking, a regular file
 * only, and bounded in size; the list in force stays when anything is refused.
 * The elements are those of the framework's attribute files: <Attribute name=...
 * source=... type="EPICS_PV|PARAM|FUNCTION|CONST" .../>.
 */
namespace soran {

/* Largest attributes file read, bytes (and the largest text after the macros). */
const size_t MAX_ATTRIBUTES_BYTES = 256 * 1024;

/* Reads a regular file of at most limit bytes into text; false, with reason ("not a
 * regular file", "it holds more than 262144 bytes"), for anything else. Never blocks
 * in open (a FIFO is refused, not waited for). */
bool readTextFile(const std::string &path, size_t limit, std::string &text, std::string &reason);

/* Substitutes macros ("A=1,B=2") into text; false with reason for macros that do not
 * parse, an undefined macro, or a result beyond MAX_ATTRIBUTES_BYTES. */
bool expandMacros(const std::string &macros, std::string &text, std::string &reason);

/*
 * Adds to list the attributes of the <Attributes> document xml; PARAM attributes read
 * driver's parameters. false, with reason naming the element, for XML that does not
 * parse, another root element, an element without name or source, an unknown type or
 * DBR type; list then holds what was added before the fault (the caller discards it).
 */
bool parseAttributes(const std::string &xml, asynNDArrayDriver *driver, NDAttributeList &list, std::string &reason);

} // namespace soran

#endif
