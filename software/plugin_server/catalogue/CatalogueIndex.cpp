#include "CatalogueIndex.h"

#include "CatalogueRules.h"
#include "FileReplacement.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QTextCodec>
#include <QVector>
#include <QXmlStreamReader>

#include <xxhash.h>

namespace {

using Attributes = QVector<QPair<QByteArray, QByteArray>>;

// The scripts read the document through libxml2, which gives up deeper than this.
const int maximumDepth = 200;
// Separates the lower-cased names in the index's search text; XML text cannot hold it.
const char nameSeparator = '\x01';

// A single-quoted PHP string literal: only \ and ' need escaping there.
void appendPhpString(QByteArray &out, const QByteArray &text) {
  out += '\'';
  for (const char c : text) {
    if (c == '\\' || c == '\'')
      out += '\\';
    out += c;
  }
  out += '\'';
}

// One listed description as description_json() writes it: TAB "{" ... TAB "}".
QByteArray descriptionJson(const Attributes &attributes) {
  QByteArray out("\t{\n");
  for (int i = 0; i < attributes.size(); ++i) {
    out += "\t\t\"";
    out += attributes.at(i).first;
    out += "\": \"";
    CatalogueRules::appendJsonText(out, attributes.at(i).second);
    out += '"';
    if (i + 1 < attributes.size())
      out += ',';
    out += '\n';
  }
  out += "\t}";
  return out;
}

QByteArray value(const Attributes &attributes, const char *key) {
  for (const auto &attribute : attributes)
    if (attribute.first == key)
      return attribute.second;
  return QByteArray();
}

bool isValidUtf8(const QByteArray &bytes) {
  QTextCodec::ConverterState state;
  QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
  return state.invalidChars == 0 && state.remainingChars == 0;
}

// The entries as SimpleXML gives them to the scripts: the element children of the
// root's first "plugins" child, their attributes in file order.
bool readEntries(const QByteArray &xml, QVector<Attributes> *entries, QString *error) {
  if (!isValidUtf8(xml)) {
    *error = QStringLiteral("not valid UTF-8");
    return false;
  }
  QXmlStreamReader reader(xml);
  reader.setNamespaceProcessing(false);
  int depth = 0;
  bool inList = false;
  bool listSeen = false;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
    case QXmlStreamReader::StartDocument: {
      const QString encoding = reader.documentEncoding().toString();
      if (!encoding.isEmpty() && encoding.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral("declares the encoding %1").arg(encoding);
        return false;
      }
      break;
    }
    case QXmlStreamReader::DTD:
    case QXmlStreamReader::EntityReference:
      *error = QStringLiteral("has a document type or entities");
      return false;
    case QXmlStreamReader::StartElement: {
      ++depth;
      if (depth > maximumDepth) {
        *error = QStringLiteral("nests deeper than %1 elements").arg(maximumDepth);
        return false;
      }
      if (reader.qualifiedName().contains(QLatin1Char(':'))) {
        *error = QStringLiteral("uses XML namespaces");
        return false;
      }
      Attributes attributes;
      for (const QXmlStreamAttribute &attribute : reader.attributes()) {
        const QString name = attribute.qualifiedName().toString();
        if (name.contains(QLatin1Char(':')) || name == QLatin1String("xmlns")) {
          *error = QStringLiteral("uses XML namespaces");
          return false;
        }
        attributes.append({name.toUtf8(), attribute.value().toUtf8()});
      }
      if (depth == 2 && !listSeen && reader.name() == QLatin1String("plugins")) {
        listSeen = true;
        inList = true;
      } else if (depth == 3 && inList) {
        entries->append(attributes);
      }
      break;
    }
    case QXmlStreamReader::EndElement:
      if (depth == 2)
        inList = false;
      --depth;
      break;
    default:
      break;
    }
  }
  if (reader.hasError()) {
    *error = QStringLiteral("not well-formed XML: %1 (line %2)").arg(reader.errorString()).arg(reader.lineNumber());
    return false;
  }
  return true;
}

} // namespace

namespace CatalogueIndex {

QString indexFileName() { return QStringLiteral("server.xml.index.php"); }

QString indexPathFor(const QString &serverXmlPath) {
  return QFileInfo(serverXmlPath).absolutePath() + QLatin1Char('/') + indexFileName();
}

QByteArray xxh3Hex(const QByteArray &bytes) {
  XXH64_canonical_t canonical;
  XXH64_canonicalFromHash(&canonical, XXH3_64bits(bytes.constData(), size_t(bytes.size())));
  return QByteArray(reinterpret_cast<const char *>(canonical.digest), int(sizeof canonical.digest)).toHex();
}

bool indexText(const QByteArray &serverXml, QByteArray *text, QString *error) {
  QVector<Attributes> entries;
  if (!readEntries(serverXml, &entries, error))
    return false;

  // Flat lists of strings: a nested array per entry costs PHP several times the
  // memory while it compiles the file, and that counts against memory_limit.
  QByteArray names(1, nameSeparator);
  QByteArray starts, paths, usable, categories, releases, descriptions, jsons;
  for (int i = 0; i < entries.size(); ++i) {
    const Attributes &attributes = entries.at(i);
    const char *separator = i > 0 ? ",\n" : "";
    starts += (i > 0 ? "," : "") + QByteArray::number(names.size());
    names += CatalogueRules::asciiLower(value(attributes, "name"));
    names += nameSeparator;
    paths += separator;
    appendPhpString(paths, value(attributes, "path"));
    usable +=
        (i > 0 ? "," : "") + QByteArray(CatalogueRules::isRepositoryPath(value(attributes, "path")) ? "true" : "false");
    categories += separator;
    appendPhpString(categories, value(attributes, "category"));
    releases += separator;
    appendPhpString(releases, value(attributes, "orvia"));
    // The whole description in serialize() form, unpacked only for matches.
    QByteArray serialized = "a:" + QByteArray::number(attributes.size()) + ":{";
    for (const auto &attribute : attributes) {
      for (const QByteArray &text : {attribute.first, attribute.second})
        serialized += "s:" + QByteArray::number(text.size()) + ":\"" + text + "\";";
    }
    serialized += '}';
    descriptions += separator;
    appendPhpString(descriptions, serialized);
    jsons += separator;
    appendPhpString(jsons, descriptionJson(attributes));
  }
  const QByteArray body = "'paths' => array(\n" + paths + "),\n'usable' => array(" + usable +
                          "),\n'categories' => array(\n" + categories + "),\n'orvias' => array(\n" + releases +
                          "),\n'descriptions' => array(\n" + descriptions + "),\n'jsons' => array(\n" + jsons + "),\n";

  QByteArray out;
  out.reserve(body.size() + names.size() + starts.size() + 512);
  out += "<?php\n// Compiled from server.xml beside it by depotBuild; the endpoints use it only while\n"
         "// server.xml still has the size and checksum below. Requested directly it prints nothing.\n"
         "return array(\n'format' => 'orvia-catalogue-index',\n'version' => 1,\n'size' => ";
  out += QByteArray::number(serverXml.size());
  out += ",\n'checksums' => array('xxh3' => '";
  out += xxh3Hex(serverXml);
  out += "', 'md5' => '";
  out += QCryptographicHash::hash(serverXml, QCryptographicHash::Md5).toHex();
  out += "'),\n'count' => ";
  out += QByteArray::number(entries.size());
  out += ",\n'names' => ";
  appendPhpString(out, names);
  out += ",\n'starts' => array(";
  out += starts;
  out += "),\n";
  out += body;
  out += ");\n";
  *text = out;
  return true;
}

bool writeIndex(const QString &serverXmlPath, QString *error) {
  const QString target = indexPathFor(serverXmlPath);
  const auto fail = [&](const QString &reason) {
    *error = QStringLiteral("cannot write the catalogue index %1: %2").arg(target, reason);
    return false;
  };

  QFile catalogue(serverXmlPath);
  if (!catalogue.open(QIODevice::ReadOnly))
    return fail(QStringLiteral("cannot read %1: %2").arg(serverXmlPath, catalogue.errorString()));
  const QByteArray xml = catalogue.readAll();
  if (catalogue.error() != QFileDevice::NoError)
    return fail(QStringLiteral("cannot read %1: %2").arg(serverXmlPath, catalogue.errorString()));
  catalogue.close();

  QByteArray text;
  QString reason;
  if (!indexText(xml, &text, &reason))
    return fail(QStringLiteral("%1 is %2").arg(serverXmlPath, reason));

  // Readable by whoever may read the catalogue.
  if (!FileReplacement::replace(target, text, FileReplacement::permissionsOf(serverXmlPath, 0644) & 0777, &reason))
    return fail(reason);
  return true;
}

} // namespace CatalogueIndex
