#ifndef DEPOTBUILD_REPOSITORYNAMES_H
#define DEPOTBUILD_REPOSITORYNAMES_H

#include <QString>

#include <string>

// Which folder and plug-in names a repository can carry, and how messages show names.
//
// A plug-in folder's name becomes the entry's "path" and its folder in the repository.
// The endpoints list an entry only when that path names the folder as it is: a backslash
// never passes their path rule, and a character that XML cannot hold comes back from
// server.xml as U+FFFD, which names another folder. A plug-in name that XML cannot hold
// would be catalogued under a name the plug-in does not have.
namespace RepositoryNames {

// Empty when the endpoints can list a plug-in folder of this name; else why not.
QString folderNameProblem(const QString &name);
// Empty when the catalogue can carry this plug-in name as it is; else why not.
QString pluginNameProblem(const QString &name);

// The name in double quotes, as a C string literal writes it: \" and \\, \n, \r and \t,
// \xNN for other control characters and for bytes that are not UTF-8. One line whatever
// the name holds, and a backslash of the name never reads as an escape.
QString quoted(const std::string &bytes);
QString quoted(const QString &name);

// Text for one line of output: control characters as in quoted(), nothing else changed.
QString oneLine(const QString &text);

} // namespace RepositoryNames

#endif
