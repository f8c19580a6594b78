#ifndef ORVIA_CATALOGUERULES_H
#define ORVIA_CATALOGUERULES_H

#include <QByteArray>

// The rules that the compiled index and the endpoint scripts must apply alike:
// the index answers in the scripts' place, so each one here has a twin in
// pluginserver.php (json_text, is_repository_path, ascii_lower). One table of
// cases under tests/ holds both to the same answers.
namespace CatalogueRules {

// Appends the inside of a JSON string: RFC 8259's escapes only, every other
// byte (non-ASCII text included) unchanged.
void appendJsonText(QByteArray &out, const QByteArray &text);
QByteArray jsonText(const QByteArray &text);

// Whether a catalogue "path" names a folder inside the repository: no "..", "."
// or empty segment (a leading "/" among them) and no backslash.
bool isRepositoryPath(const QByteArray &path);

// A-Z to a-z only, whatever the locale.
QByteArray asciiLower(QByteArray text);

// An entry's "date" as a day that sorts as text ("YYYY-MM-DD"), or empty when it is
// not a real day written as plug-ins write it ("DD/MM/YYYY", day first) or in ISO
// 8601 ("YYYY-MM-DD", a time after "T" or a space ignored). The repository page's
// feed lists the newest first; its twin is sortable_day in repositorypage.php.
QByteArray sortableDay(const QByteArray &date);

} // namespace CatalogueRules

#endif
