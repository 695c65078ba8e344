#ifndef SORAN_FILEFOLDER_H
#define SORAN_FILEFOLDER_H

#include <string>

namespace soran {

/* The folder that the file names of the plugins' file-name parameters are confined to
 * (TEST_FILE_NAME, the background, reference and reference-set load and save names):
 * any Channel Access client can write those, so a site names one folder (soranFileFolder
 * in st.cmd) and names that would lead elsewhere are refused. Without a folder every
 * name is taken as given. One folder for every plugin of the IOC. */

/* Names the folder: it must exist and be a directory, and is kept as its real path (no
 * symbolic links, no "." or ".."). An empty name lifts the confinement. A folder refused
 * leaves the one in force; reason then says why ("it does not exist", "it is not a
 * directory"). Any thread; normally called from st.cmd before iocInit. */
bool setFileFolder(const std::string &folder, std::string &reason);

/* The folder in force (its real path), or empty when names are not confined. */
std::string fileFolder();

/* What the file name is used for: reading an existing file, or writing one (created or
 * replaced). */
enum class FileAccess { Read, Write };

/* Turns a file name a client wrote into the path to open. Without a folder, path is the
 * name unchanged and any name is taken. With a folder, a relative name is taken inside
 * it and path is the real path of the file (or, for a file not there yet, of its folder
 * with the file's name); refused, with a short lower-case reason that names the folder:
 *  - an empty name or the folder itself ("it names no file ..."),
 *  - a name with a ".." component (`it leaves the file folder F ("..")`),
 *  - an absolute name outside the folder ("it is outside the file folder F"),
 *  - a name that symbolic links take out of the folder, by the real path of the file
 *    when it exists, else by that of its folder ("a symbolic link takes it out of the
 *    file folder F"),
 *  - a name whose folder does not exist ("its folder F/x does not exist") or is no
 *    directory.
 * A missing file in an existing folder is not refused: reading it then fails in the
 * reader's own words. Any thread; takes the folder's lock only to copy the folder.
 * The check looks at the file system before the caller opens the path: a user of the
 * IOC's host who can change links inside the folder in between could still lead the
 * open elsewhere. Those users are trusted (they can edit st.cmd too); the confinement
 * is against Channel Access clients, who can only write names. */
bool resolveFileName(const std::string &name, FileAccess access, std::string &path, std::string &reason);

/* The text of a refused name for a status message or error log: `file name "NAME"
 * refused: REASON`. */
std::string fileNameRefusal(const std::string &name, const std::string &reason);

} // namespace soran

#endif
