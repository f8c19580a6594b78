#ifndef DEPOTBUILD_SCRIPTSETTINGS_H
#define DEPOTBUILD_SCRIPTSETTINGS_H

#include <QByteArray>
#include <QVector>

// The setting lines of the endpoint scripts: one plain assignment a line, such as
//   $site_base_url = 'http://www.example.org';
// of $site_base_url, $cache_max_age or $availability_memo_seconds to a PHP string or
// integer literal. Releases told sites to edit these lines in pluginserver.php;
// they now live in pluginserver-settings.php, and these functions let an upgrade
// tell such an edit from an edit of the logic and carry it over.
namespace ScriptSettings {

struct Setting {
  QByteArray name;    // "site_base_url"
  QByteArray literal; // as written: "'http://www.example.org'"
  QByteArray value;   // what PHP makes of it: "http://www.example.org"
};

// The active setting lines of a script, in file order.
QVector<Setting> read(const QByteArray &script);

// The script with the value of each setting line left out, so that two copies
// that differ in their settings only give the same text.
QByteArray blanked(const QByteArray &script);

// settingsTemplate with these settings set: each replaces the commented-out line
// "// $name = ...;" of the template, or goes at the end when there is none.
QByteArray withSettings(const QByteArray &settingsTemplate, const QVector<Setting> &settings);

// The value that the last line of this name in settings gives; false when none sets it.
bool valueOf(const QVector<Setting> &settings, const QByteArray &name, QByteArray *value);

} // namespace ScriptSettings

#endif
