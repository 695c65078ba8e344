#ifndef SORAN_TEST_MODULEFILES_H
#define SORAN_TEST_MODULEFILES_H

#include <map>
#include <string>
#include <utility>
#include <vector>

/*
 * Readers of the module's operator-facing files, for the tests that check them against
 * each other: the database template (db/NDSORAN.template), autosave's request file
 * (db/NDSORAN_settings.req), the plugin's parameter list (the drvInfo definitions of
 * src/NDPluginSORAN.h with their "asyn type, direction: meaning" comments) and the
 * tables of the documentation (Markdown). Each reader parses the subset of its format
 * that these files use and reports what it cannot parse as an error.
 */
namespace modfiles {

/* One record of a database file. */
struct Record {
    std::string type;
    std::string name;                                         /* as written, e.g. "$(P)$(R)PulseId_RBV" */
    std::vector<std::pair<std::string, std::string>> fields; /* in order, values without quotes */
    std::map<std::string, std::string> info;
    int line = 0;

    bool has(const std::string &field) const;
    /* The field's value, "" when it is not set. */
    std::string field(const std::string &field) const;
    /* The name without its leading "$(P)$(R)". */
    std::string shortName() const;
    /* The drvInfo of an asyn link in INP or OUT ("@asyn(PORT,ADDR,TIMEOUT)DRVINFO"),
     * "" for a record that is not asyn's. */
    std::string drvInfo() const;
    /* A record that writes to the plugin: an output record type, or a waveform with an
     * asyn...Write device type. */
    bool writes() const;
};

struct Database {
    std::vector<Record> records;
    /* Records declared again without fields: info tags added to records of an included
     * template (the plugin base's). */
    std::vector<Record> extensions;
    std::vector<std::string> includes; /* include "FILE" lines */
    const Record *find(const std::string &name) const;
    /* Every record whose asyn link names that drvInfo, in file order. */
    std::vector<const Record *> withDrvInfo(const std::string &drvInfo) const;
};

/* Reads a database file; error is set (and the records so far returned) when a line
 * cannot be parsed. */
Database readDatabase(const std::string &path, std::string &error);

/* One parameter of the plugin, from its #define line. */
struct Parameter {
    std::string macro;     /* SORAN_PulseIdString */
    std::string drvInfo;   /* PULSEID */
    std::string interface; /* asynInt32, asynFloat64, asynOctet, asynInt32Array, asynFloat64Array, asynGenericPointer */
    std::string access;    /* r/o, r/w or cmd */
    std::string meaning;
};

/* The parameters a header defines, in order: every "#define SORAN_...String "..."" line
 * with its comment; error names a definition whose comment does not say type and
 * direction. */
std::vector<Parameter> readParameters(const std::string &headerPath, std::string &error);

/* The plugin's database template (db/NDSORAN.template) and the parameters its class
 * header (src/NDPluginSORAN.h) declares, as a source tree holds them. */
struct PluginFiles {
    Database db;
    std::vector<Parameter> params;
    std::string error; /* what could not be read or parsed, "" when all was */

    const Parameter *param(const std::string &drvInfo) const;
    /* The record that writes the parameter, and the readback beside it (NAME_RBV). */
    const Record *writer(const std::string &drvInfo) const;
    const Record *readback(const std::string &drvInfo) const;
};
PluginFiles readPluginFiles(const std::string &sourceDir);

/* An autosave request file: the PV names it lists and the files it includes (with
 * their macro text). */
struct RequestFile {
    std::vector<std::string> pvs;
    std::vector<std::pair<std::string, std::string>> files;
};
RequestFile readRequestFile(const std::string &path, std::string &error);

/* A Markdown table under its heading: the cells of each row, trimmed. */
struct Table {
    std::string heading;                        /* the nearest heading above, without its #s */
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    int line = 0;
};
std::vector<Table> readTables(const std::string &path, std::string &error);

/* The texts between backticks in a cell, in order ("`A`, `B`" gives A and B). */
std::vector<std::string> quoted(const std::string &cell);
/* Replaces $(NAME) and $(NAME=default) by the macros' values (a default where the
 * macro is not given). */
std::string expand(const std::string &text, const std::map<std::string, std::string> &macros);

} // namespace modfiles

#endif
