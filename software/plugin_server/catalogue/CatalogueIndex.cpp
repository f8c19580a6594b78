/*
 * Turns an XML catalogue of plugins into a lookup file that can be searched without parsing the
 * XML again. readEntries() streams the document and hands entries, then the names they depend on,
 * to callbacks. writeIndex() hashes the catalogue, rewinds it, lets those callbacks fill a
 * temporary SQLite database and moves that into place once complete; legacyIndexText() builds a
 * PHP array from the same kind of entries in memory. The stored size and checksums tie an index to
 * the exact bytes it was made from, and isCurrentFor() recomputes size and XXH3 to tell whether it
 * still fits.
 */
#include "CatalogueIndex.h"

#include "CatalogueRules.h"
#include "FileReplacement.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QTextCodec>
#include <QVector>
#include <QXmlStreamReader>

#include <sqlite3.h>
#include <xxhash.h>

#include <functional>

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
    // The text it's becomes 'it\'s'. An unescaped backslash at the end of the text would swallow
    // the closing quote.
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
    // The key goes in unescaped because an XML attribute name can hold neither a quote nor a
    // backslash; the value can, so it passes through appendJsonText().
    out += attributes.at(i).first;
    out += "\": \"";
    CatalogueRules::appendJsonText(out, attributes.at(i).second);
    out += '"';
    // JSON allows no comma after the last member.
    if (i + 1 < attributes.size())
      out += ',';
    out += '\n';
  }
  out += "\t}";
  return out;
}

// A missing attribute and an empty one both come back as an empty array, so callers cannot tell
// them apart.
QByteArray value(const Attributes &attributes, const char *key) {
  for (const auto &attribute : attributes)
    if (attribute.first == key)
      return attribute.second;
  return QByteArray();
}

bool isValidUtf8(const QByteArray &bytes) {
  QTextCodec::ConverterState state;
  QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
  // remainingChars catches a character cut off at the end: a lone C3 byte as the last one is not
  // invalid yet, but it is incomplete.
  return state.invalidChars == 0 && state.remainingChars == 0;
}

// The entries as SimpleXML gives them to the scripts: the element children of the
// root's first "plugins" child, their attributes in file order. The "name" of each
// "dependency" in an entry's "dependencies" goes to dependency, after its entry.
bool readEntries(QIODevice *xml, const std::function<void(const Attributes &)> &entry, QString *error,
                 const std::function<void(const QByteArray &)> &dependency = nullptr) {
  QXmlStreamReader reader(xml);
  // With namespace processing off, prefixes and xmlns stay visible as plain names, which lets the
  // checks below refuse them.
  reader.setNamespaceProcessing(false);
  int depth = 0;
  bool inList = false;
  bool listSeen = false;
  bool inDependencies = false;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
    case QXmlStreamReader::StartDocument: {
      const QString encoding = reader.documentEncoding().toString();
      // A document that declares no encoding passes, since XML then defaults to UTF-8.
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
      // The root element has depth 1, so 200 nested elements are accepted and the 201st is
      // refused.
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
      // Depth 2 is a child of the root, 3 an entry, 4 a child of an entry and 5 a dependency.
      // listSeen stays true after the list closes, so a second "plugins" element is ignored.
      if (depth == 2 && !listSeen && reader.name() == QLatin1String("plugins")) {
        listSeen = true;
        inList = true;
      } else if (depth == 3 && inList) {
        // The element's own name is not checked: whatever sits directly in the list counts as an
        // entry.
        entry(attributes);
      } else if (depth == 4 && inList) {
        // Assigned for whichever child of the entry opens, so a different sibling sets it back to
        // false.
        inDependencies = reader.name() == QLatin1String("dependencies");
      } else if (depth == 5 && inDependencies && dependency && reader.name() == QLatin1String("dependency")) {
        dependency(value(attributes, "name"));
      }
      break;
    }
    case QXmlStreamReader::EndElement:
      // The end tag belongs to the element at the current depth, so both flags are tested before
      // depth goes down.
      if (depth == 4)
        inDependencies = false;
      if (depth == 2)
        inList = false;
      --depth;
      break;
    default:
      break;
    }
  }
  // atEnd() is also true after a parse error, so the loop ends the same way for a broken document.
  // By then callbacks may already have run for earlier entries; a caller must throw away what it
  // collected when this returns false.
  if (reader.hasError()) {
    *error = QStringLiteral("not well-formed XML: %1 (line %2)").arg(reader.errorString()).arg(reader.lineNumber());
    return false;
  }
  return true;
}

} // namespace

namespace CatalogueIndex {

QString indexFileName() { return QStringLiteral("server.xml.index.sqlite"); }

// Only the directory of the given path matters: /srv/server.xml gives
// /srv/server.xml.index.sqlite, and another file name in /srv would give the same result.
QString indexPathFor(const QString &serverXmlPath) {
  return QFileInfo(serverXmlPath).absolutePath() + QLatin1Char('/') + indexFileName();
}

// The canonical form is big-endian, so the hex text is the same on every machine. Its 8 bytes make
// 16 lower-case digits, the same form sumFile() produces.
QByteArray xxh3Hex(const QByteArray &bytes) {
  XXH64_canonical_t canonical;
  XXH64_canonicalFromHash(&canonical, XXH3_64bits(bytes.constData(), size_t(bytes.size())));
  return QByteArray(reinterpret_cast<const char *>(canonical.digest), int(sizeof canonical.digest)).toHex();
}

// Works wholly in memory and sets text only on success; on failure text is untouched and error
// says why. The caller must pass the exact bytes of the catalogue, because their size and
// checksums are written into the result.
bool legacyIndexText(const QByteArray &serverXml, QByteArray *text, QString *error) {
  if (!isValidUtf8(serverXml)) {
    *error = QStringLiteral("not valid UTF-8");
    return false;
  }
  QVector<Attributes> entries;
  QBuffer device;
  device.setData(serverXml);
  device.open(QIODevice::ReadOnly);
  if (!readEntries(
          &device, [&](const Attributes &attributes) { entries.append(attributes); }, error))
    return false;

  // Flat lists of strings: a nested array per entry costs PHP several times the
  // memory while it compiles the file, and that counts against memory_limit.
  QByteArray names(1, nameSeparator);
  QByteArray starts, paths, usable, categories, releases, descriptions, jsons;
  for (int i = 0; i < entries.size(); ++i) {
    const Attributes &attributes = entries.at(i);
    const char *separator = i > 0 ? ",\n" : "";
    // Records where this name will begin, so it must run before the name is appended. With the
    // names ab and cde the buffer ends up as separator, ab, separator, cde, separator, and starts
    // holds 1 and 4.
    starts += (i > 0 ? "," : "") + QByteArray::number(names.size());
    // Names have a separator on both sides, so a search can anchor on the start or end of a name
    // and a match cannot run from one name into the next unless the searched text holds the
    // separator.
    names += CatalogueRules::asciiLower(value(attributes, "name"));
    names += nameSeparator;
    paths += separator;
    appendPhpString(paths, value(attributes, "path"));
    // The words are written unquoted so that PHP reads booleans; the quoted string 'false' would
    // count as true.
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
  // The extra 512 bytes leave room for the fixed text and numbers. This only saves reallocations:
  // the array still grows if escaping makes the names longer.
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

QString legacyIndexFileName() { return QStringLiteral("server.xml.index.php"); }

namespace {

// Sizes and checksums of a file, read a block at a time; false when it is not UTF-8.
struct FileSums {
  qint64 size = 0;
  QByteArray xxh3;
  QByteArray md5;
  bool utf8 = true;
};

// Reads from the file's current position and leaves it at the end, so a caller that wants the
// content afterwards must seek back. False means a read error; bad UTF-8 is reported through
// sums->utf8 instead.
bool sumFile(QFile &file, FileSums *sums) {
  XXH3_state_t *state = XXH3_createState();
  XXH3_64bits_reset(state);
  QCryptographicHash md5(QCryptographicHash::Md5);
  QTextCodec::ConverterState utf8;
  QTextCodec *codec = QTextCodec::codecForName("UTF-8");
  QByteArray block;
  bool ok = true;
  while (true) {
    block = file.read(1 << 20);
    // An empty block means either end of file or a failed read; file.error() after the loop tells
    // the two apart.
    if (block.isEmpty())
      break;
    sums->size += block.size();
    XXH3_64bits_update(state, block.constData(), size_t(block.size()));
    md5.addData(block);
    // The decoded text is dropped; only the state matters. It carries over between blocks, so a
    // character split across a 1 MiB boundary is still accepted.
    codec->toUnicode(block.constData(), block.size(), &utf8);
  }
  if (file.error() != QFileDevice::NoError)
    ok = false;
  sums->utf8 = utf8.invalidChars == 0 && utf8.remainingChars == 0;
  XXH64_canonical_t canonical;
  XXH64_canonicalFromHash(&canonical, XXH3_64bits_digest(state));
  XXH3_freeState(state);
  sums->xxh3 = QByteArray(reinterpret_cast<const char *>(canonical.digest), int(sizeof canonical.digest)).toHex();
  sums->md5 = md5.result().toHex();
  return ok;
}

// Tells whether the index has the full set of tables. The query names six tables and two indexes,
// so a complete file counts 8 and one without, say, "newest" counts 7. Any name added to the query
// must raise that number too.
bool hasCurrentTables(const QString &indexPath) {
  sqlite3 *db = nullptr;
  bool current = false;
  if (sqlite3_open_v2(QFile::encodeName(indexPath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'index') AND name IN"
                           " ('catalogue', 'entries', 'names', 'pieces', 'dependencies', 'days',"
                           " 'dependencies_of', 'newest')",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      current = sqlite3_column_int(statement, 0) == 8;
    sqlite3_finalize(statement);
  }
  // A failed open can still leave a handle that needs closing, and closing a null one does
  // nothing, so this runs on every path.
  sqlite3_close(db);
  return current;
}

// One SQLite connection on the file being written.
class Database {
public:
  // Opens without the create flag, so the file must already exist; writeIndex() gets it from
  // makeTemporary().
  explicit Database(const QByteArray &path) {
    if (sqlite3_open_v2(path.constData(), &_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      fail();
  }
  ~Database() {
    for (sqlite3_stmt *statement : qAsConst(_statements))
      sqlite3_finalize(statement);
    if (_db)
      sqlite3_close(_db);
  }
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // The first error sticks. After it run(), prepare() and step() do no more work, so a caller can
  // issue a whole series of calls and check once at the end.
  bool ok() const { return _error.isEmpty(); }
  QString errorString() const { return _error; }
  void run(const char *sql) {
    if (ok() && sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      fail();
  }
  // The statement belongs to this object, which finalizes it in close() or the destructor; callers
  // must not. Returns null after any error.
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *statement = nullptr;
    if (ok() && sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr) != SQLITE_OK)
      fail();
    if (statement)
      _statements.append(statement);
    return statement;
  }
  void step(sqlite3_stmt *statement) {
    // Only SQLITE_DONE counts as success, so this suits statements that return no rows. The reset
    // makes the statement ready for the next bind and step.
    if (ok() && sqlite3_step(statement) != SQLITE_DONE)
      fail();
    sqlite3_reset(statement);
  }
  void bindBlob(sqlite3_stmt *statement, int column, const QByteArray &bytes) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers pass temporaries that are gone
    // before the statement is stepped.
    sqlite3_bind_blob(statement, column, bytes.constData(), bytes.size(), SQLITE_TRANSIENT);
  }
  void bindText(sqlite3_stmt *statement, int column, const QByteArray &bytes) {
    sqlite3_bind_text(statement, column, bytes.constData(), bytes.size(), SQLITE_TRANSIENT);
  }
  bool close() {
    // sqlite3_close() refuses while statements are open, so they are finalized first. Clearing the
    // list and the handle keeps the destructor from releasing them a second time.
    for (sqlite3_stmt *statement : qAsConst(_statements))
      sqlite3_finalize(statement);
    _statements.clear();
    if (_db && sqlite3_close(_db) != SQLITE_OK && ok())
      fail();
    _db = nullptr;
    return ok();
  }

private:
  void fail() {
    // Later failures are often just results of the first, so they do not replace its message. A
    // null handle means SQLite could not allocate the connection.
    if (_error.isEmpty())
      _error = _db ? QString::fromUtf8(sqlite3_errmsg(_db)) : QStringLiteral("out of memory");
  }
  sqlite3 *_db = nullptr;
  QVector<sqlite3_stmt *> _statements;
  QString _error;
};

// PHP's serialize() form of an array of strings. A single attribute name="Ab" gives
// a:1:{s:4:"name";s:2:"Ab";}. Lengths are in bytes, not characters, which is what PHP expects, and
// they let quotes in the text stand unescaped.
QByteArray serializedDescription(const Attributes &attributes) {
  QByteArray serialized = "a:" + QByteArray::number(attributes.size()) + ":{";
  for (const auto &attribute : attributes) {
    for (const QByteArray &text : {attribute.first, attribute.second})
      serialized += "s:" + QByteArray::number(text.size()) + ":\"" + text + "\";";
  }
  serialized += '}';
  return serialized;
}

} // namespace

// Fills header only when the file opens as SQLite and has a catalogue row with the expected
// format; otherwise it returns false and sets error.
bool readHeader(const QString &indexPath, Header *header, QString *error) {
  sqlite3 *db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(QFile::encodeName(indexPath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT size, xxh3, md5, count FROM catalogue WHERE format = 'orvia-catalogue-index'",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      header->size = sqlite3_column_int64(statement, 0);
      header->xxh3 = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)));
      header->md5 = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(statement, 2)));
      header->count = sqlite3_column_int64(statement, 3);
      ok = true;
    }
    sqlite3_finalize(statement);
  }
  if (!ok)
    *error = QStringLiteral("%1: %2").arg(indexPath, QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory"));
  // Closed only now because the message above is read from the open connection.
  sqlite3_close(db);
  return ok;
}

// Any failure counts as not current, and the reason is dropped. The header is read first, so the
// whole catalogue is hashed only if there is an index to compare with. The order inside the
// condition matters too: sums is empty until sumFile() has run.
bool isCurrentFor(const QString &serverXmlPath) {
  Header header;
  QString unreadable;
  if (!readHeader(indexPathFor(serverXmlPath), &header, &unreadable))
    return false;
  QFile catalogue(serverXmlPath);
  FileSums sums;
  return catalogue.open(QIODevice::ReadOnly) && sumFile(catalogue, &sums) && header.size == sums.size &&
         header.xxh3 == sums.xxh3 && hasCurrentTables(indexPathFor(serverXmlPath));
}

bool writeIndex(const QString &serverXmlPath, QString *error) {
  const QString target = indexPathFor(serverXmlPath);
  // Adds the target path to the reason and returns false, so each error exit can be a single
  // return statement.
  const auto fail = [&](const QString &reason) {
    *error = QStringLiteral("cannot write the catalogue index %1: %2").arg(target, reason);
    return false;
  };

  QFile catalogue(serverXmlPath);
  if (!catalogue.open(QIODevice::ReadOnly))
    return fail(QStringLiteral("cannot read %1: %2").arg(serverXmlPath, catalogue.errorString()));
  FileSums sums;
  if (!sumFile(catalogue, &sums))
    return fail(QStringLiteral("cannot read %1: %2").arg(serverXmlPath, catalogue.errorString()));
  if (!sums.utf8)
    return fail(QStringLiteral("%1 is not valid UTF-8").arg(serverXmlPath));
  // sumFile() has read to the end; without this the parser would find an empty document.
  catalogue.seek(0);

  QString reason;
  QByteArray temporary;
  if (!FileReplacement::makeTemporary(target, &temporary, &reason))
    return fail(reason);
  bool written = false;
  {
    Database db(temporary);
    // The file is renamed into place only once complete and synced: no journal is needed.
    // A small catalogue's index stays a few small pages; a large one reads better in larger ones.
    db.run(sums.size < 65536 ? "PRAGMA page_size=512;" : "PRAGMA page_size=4096;");
    // The page size above has to be set before the first table is created, as it is fixed from
    // then on. BEGIN opens one transaction around all the inserts, and the COMMIT further down
    // ends it. With content='' the names table keeps only the trigram index and not the names
    // themselves, so a match yields a rowid to look up in entries.
    db.run("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
           "CREATE TABLE catalogue(format TEXT, version INTEGER, size INTEGER, xxh3 TEXT, md5 TEXT, count INTEGER);"
           "CREATE TABLE entries(position INTEGER PRIMARY KEY, name BLOB, path BLOB, usable INTEGER, category BLOB,"
           " orvia BLOB, description BLOB, json BLOB);"
           "CREATE VIRTUAL TABLE names USING fts5(name, content='', columnsize=0, detail=none,"
           " tokenize='trigram case_sensitive 1');"
           // For the repository page and its feed: what each entry depends on, and its
           // date as a sortable day where the text is one.
           "CREATE TABLE dependencies(position INTEGER, name BLOB);"
           "CREATE TABLE days(position INTEGER PRIMARY KEY, day TEXT);"

           "BEGIN;");
    sqlite3_stmt *insert = db.prepare("INSERT INTO entries VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    sqlite3_stmt *insertName = db.prepare("INSERT INTO names(rowid, name) VALUES(?1, ?2)");
    sqlite3_stmt *insertDependency = db.prepare("INSERT INTO dependencies VALUES(?1, ?2)");
    sqlite3_stmt *insertDay = db.prepare("INSERT INTO days VALUES(?1, ?2)");
    // Serves as the position of the next entry, counting from 0, and as the total once parsing is
    // done.
    qint64 count = 0;
    const auto add = [&](const Attributes &attributes) {
      // The parser runs on to the end of the document after a database error; the remaining
      // entries are just skipped.
      if (!db.ok())
        return;
      const QByteArray name = CatalogueRules::asciiLower(value(attributes, "name"));
      const QByteArray path = value(attributes, "path");
      sqlite3_bind_int64(insert, 1, count);
      db.bindBlob(insert, 2, name);
      db.bindBlob(insert, 3, path);
      sqlite3_bind_int(insert, 4, CatalogueRules::isRepositoryPath(path) ? 1 : 0);
      // Lower-cased here like the name, while the description and JSON columns keep the original
      // spelling.
      db.bindBlob(insert, 5, CatalogueRules::asciiLower(value(attributes, "category")));
      db.bindBlob(insert, 6, value(attributes, "orvia"));
      db.bindBlob(insert, 7, serializedDescription(attributes));
      db.bindBlob(insert, 8, descriptionJson(attributes));
      db.step(insert);
      // The same number as the entry's position, which is what links a name match to its entry.
      sqlite3_bind_int64(insertName, 1, count);
      db.bindText(insertName, 2, name);
      db.step(insertName);
      const QByteArray day = CatalogueRules::sortableDay(value(attributes, "date"));
      // An entry whose date gives no sortable day gets no row in days, so a query that starts from
      // that table will not find it.
      if (!day.isEmpty()) {
        sqlite3_bind_int64(insertDay, 1, count);
        db.bindText(insertDay, 2, day);
        db.step(insertDay);
      }
      ++count;
    };
    const auto addDependency = [&](const QByteArray &dependencyName) {
      if (!db.ok() || count == 0)
        return;
      // add() has already raised count for the entry that holds this dependency: for the third
      // entry count is 3 and its position is 2. Before any entry the result would be -1, which the
      // check above rules out.
      sqlite3_bind_int64(insertDependency, 1, count - 1);
      db.bindBlob(insertDependency, 2, dependencyName);
      db.step(insertDependency);
    };
    if (!readEntries(&catalogue, add, &reason, addDependency)) {
      // The connection is closed before its file is discarded.
      db.close();
      FileReplacement::discardTemporary(temporary);
      return fail(QStringLiteral("%1 is %2").arg(serverXmlPath, reason));
    }
    // Written after the entries because the count is known only now. The statement is null if an
    // earlier step failed, and db.close() below then reports that error.
    sqlite3_stmt *header = db.prepare("INSERT INTO catalogue VALUES('orvia-catalogue-index', 2, ?1, ?2, ?3, ?4)");
    if (header) {
      sqlite3_bind_int64(header, 1, sums.size);
      db.bindText(header, 2, sums.xxh3);
      db.bindText(header, 3, sums.md5);
      sqlite3_bind_int64(header, 4, count);
      db.step(header);
    }
    // How many names hold each three-character piece: a name filter asks the
    // trigram index for its rarest pieces only.
    db.run("INSERT INTO names(names) VALUES('optimize');"
           "CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, names, row);"
           "CREATE TABLE pieces(piece TEXT PRIMARY KEY, names INTEGER) WITHOUT ROWID;"
           "INSERT INTO pieces SELECT term, doc FROM temp.terms;"
           "CREATE INDEX dependencies_of ON dependencies(position);"
           "CREATE INDEX newest ON days(day, position); COMMIT;");
    // An explicit close, rather than the destructor, so that a failure while closing still counts.
    // The error text is stored in the object and can be read afterwards.
    written = db.close();
    reason = db.errorString();
  }
  // Up to here an existing index at the target has not been touched, so a failed build leaves it
  // as it was.
  if (!written) {
    FileReplacement::discardTemporary(temporary);
    return fail(reason);
  }
  // Readable by whoever may read the catalogue.
  if (!FileReplacement::commitTemporary(temporary, target, FileReplacement::permissionsOf(serverXmlPath, 0644) & 0777,
                                        &reason))
    return fail(reason);
  return true;
}

} // namespace CatalogueIndex
