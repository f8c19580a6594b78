/*
 * Finds the lines of a PHP script that assign a plain literal to one of three settings, and reads,
 * blanks or writes such lines. read() and blanked() share one matcher, so the lines that yield a
 * setting are exactly those that get blanked. Each setting keeps its literal as written, for
 * output, and its decoded value, for comparison.
 */
#include "ScriptSettings.h"

#include <QList>
#include <QRegularExpression>

namespace ScriptSettings {
namespace {

// The pattern spans the whole line, so "$cache_max_age = 60 * 5;" or a trailing comment makes the
// line logic. A double-quoted literal may hold no backslash or dollar sign, which PHP would
// interpret.
const QRegularExpression &settingLine() {
  // Literals beyond these (concatenation, interpolation, constants) are logic.
  static const QRegularExpression line(
      QStringLiteral("^\\s*\\$(site_base_url|cache_max_age|availability_memo_seconds)\\s*=\\s*"
                     "('(?:[^'\\\\]|\\\\.)*'|\"[^\"\\\\$]*\"|-?[0-9]+)\\s*;\\s*$"));
  return line;
}

// PHP's reading of a single-quoted literal: only \' and \\ are escapes.
QByteArray literalValue(const QByteArray &literal) {
  // Numbers stand for themselves, and double-quoted text needs only its quotes removed, since
  // settingLine() admits no escapes there.
  if (!literal.startsWith('\''))
    return literal.startsWith('"') ? literal.mid(1, literal.size() - 2) : literal;
  QByteArray value;
  // Runs between the outer quotes: 'a\'b' gives a'b, while 'a\nb' keeps its backslash and its n.
  for (int i = 1; i + 1 < literal.size(); ++i) {
    if (literal.at(i) == '\\' && i + 2 < literal.size() && (literal.at(i + 1) == '\'' || literal.at(i + 1) == '\\'))
      ++i;
    value += literal.at(i);
  }
  return value;
}

bool match(const QByteArray &line, Setting *setting) {
  // Latin-1 maps each byte to one character and back, so UTF-8 text in a literal survives
  // unchanged.
  const QRegularExpressionMatch found = settingLine().match(QString::fromLatin1(line));
  if (!found.hasMatch())
    return false;
  setting->name = found.captured(1).toLatin1();
  setting->literal = found.captured(2).toLatin1();
  setting->value = literalValue(setting->literal);
  return true;
}

} // namespace

QVector<Setting> read(const QByteArray &script) {
  QVector<Setting> settings;
  for (const QByteArray &line : script.split('\n')) {
    Setting setting;
    if (match(line, &setting))
      settings.append(setting);
  }
  return settings;
}

QByteArray blanked(const QByteArray &script) {
  QList<QByteArray> lines = script.split('\n');
  for (QByteArray &line : lines) {
    Setting setting;
    // Spacing is normalised too: "$cache_max_age=60;" and an indented "$cache_max_age = 90;" both
    // become "$cache_max_age = ;".
    if (match(line, &setting))
      line = '$' + setting.name + " = ;";
  }
  return lines.join('\n');
}

QByteArray withSettings(const QByteArray &settingsTemplate, const QVector<Setting> &settings) {
  QList<QByteArray> lines = settingsTemplate.split('\n');
  for (const Setting &setting : settings) {
    const QByteArray line = '$' + setting.name + " = " + setting.literal + ';';
    const QByteArray commented = "// $" + setting.name + " = ";
    bool placed = false;
    // Fills in the first commented-out line for this name. Once filled it no longer matches, so a
    // repeated setting lands further down and the later value wins in PHP.
    for (QByteArray &candidate : lines) {
      if (candidate.startsWith(commented) && candidate.endsWith(';')) {
        candidate = line;
        placed = true;
        break;
      }
    }
    if (!placed) {
      // An empty last element means that the text ends in a newline; inserting before it keeps
      // that ending.
      if (!lines.isEmpty() && lines.last().isEmpty())
        lines.insert(lines.size() - 1, line);
      else
        lines.append(line);
    }
  }
  return lines.join('\n');
}

// Does not stop at the first hit: the last assignment wins, as when PHP runs the script. Without a
// hit *value is left untouched.
bool valueOf(const QVector<Setting> &settings, const QByteArray &name, QByteArray *value) {
  bool found = false;
  for (const Setting &setting : settings) {
    if (setting.name == name) {
      *value = setting.value;
      found = true;
    }
  }
  return found;
}

} // namespace ScriptSettings
