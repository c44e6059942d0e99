// File helpers of the plug-in loader.
#pragma once

#include <string>
#include <vector>

// Appends to out the path (folder + "/" + entry) of every file in folder whose
// extension (the text after the entry's last ".", or the whole entry when it
// has no ".") equals extension; an empty extension lists every file. Entries
// come in the order the system lists them; folders are never listed and are
// visited breadth-first when recursive is set. A folder that cannot be opened
// is reported on standard error and leaves out unchanged.
void ListFilesByExtension(std::vector<std::string>& out, const std::string& folder,
                          const std::string& extension, bool recursive);

// The file name without folder ("/" or "\") and without its last extension.
std::string GetPluginName(const std::string& path);

// path with ".so" appended when its file name has no extension.
std::string ResolvePluginPath(const std::string& path);
