/*
 * Works out which plugin releases are withdrawn and which catalogue entries and folders go with
 * them. scanWithdrawals collects the finds of a catalogue, WithdrawalPlan merges those of the
 * local and the remote one with the requests, findWithdrawn applies the plan to a catalogue, and
 * foldersToDelete turns the entries into folder names. The scans stream the XML and write straight
 * into the caller's structures, so one that ends in an error may leave partial finds there.
 */
#include "Withdrawal.h"

#include <QXmlStreamReader>

#include <algorithm>

namespace {

const QString RecordTag = QStringLiteral("withdrawn");
const QString PluginTag = QStringLiteral("plugin");
const QString NameAttribute = QStringLiteral("name");
const QString ReleaseAttribute = QStringLiteral("release");
const QString PathAttribute = QStringLiteral("path");

// The linear search keeps the records in the order they were first seen.
void appendOnce(QVector<WithdrawalRecord> *records, const WithdrawalRecord &record) {
  if (!records->contains(record))
    records->append(record);
}

// Calls visit(reader, depth) at every start element, depth 1 being the root's.
template <typename Visit> bool readElements(QIODevice &catalogue, QString *error, Visit visit) {
  QXmlStreamReader reader(&catalogue);
  // Prefixes stay part of the tag name this way, which is why the visitors compare qualifiedName.
  reader.setNamespaceProcessing(false);
  int depth = 0;
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    // visit may look at the element but must not move the reader on, or depth would miss the end
    // tags it skipped.
    if (token == QXmlStreamReader::StartElement)
      visit(reader, ++depth);
    else if (token == QXmlStreamReader::EndElement)
      --depth;
  }
  if (reader.hasError()) {
    if (error)
      *error = reader.errorString();
    return false;
  }
  return true;
}

} // namespace

WithdrawalRequest WithdrawalRequest::fromText(const QString &text) {
  WithdrawalRequest request;
  const int at = text.lastIndexOf(QLatin1Char('@'));
  request.anyRelease = at < 0;
  request.name = at < 0 ? text : text.left(at);
  request.release = at < 0 ? QString() : text.mid(at + 1);
  return request;
}

bool scanWithdrawals(QIODevice &catalogue, const QVector<WithdrawalRequest> &requests, CatalogueWithdrawals *found,
                     QString *error) {
  return readElements(catalogue, error, [&](const QXmlStreamReader &reader, int depth) {
    const QStringRef tag = reader.qualifiedName();
    // Records count only directly below the root; plugin elements are taken at any depth.
    const bool record = depth == 2 && tag == RecordTag;
    if (!record && (tag != PluginTag || requests.isEmpty()))
      return;
    const QXmlStreamAttributes attributes = reader.attributes();
    const WithdrawalRecord named{attributes.value(NameAttribute).toString(),
                                 attributes.value(ReleaseAttribute).toString()};
    if (record) {
      appendOnce(&found->records, named);
      return;
    }
    for (int i = 0; i < requests.size(); ++i) {
      if (requests.at(i).matches(named.first, named.second)) {
        found->matchedRequests.insert(i);
        appendOnce(&found->requested, named);
      }
    }
  });
}

WithdrawalPlan::WithdrawalPlan(const QVector<WithdrawalRequest> &requests, const CatalogueWithdrawals &local,
                               const CatalogueWithdrawals &remote)
    : _requests(requests) {
  for (const CatalogueWithdrawals *catalogue : {&local, &remote})
    for (const WithdrawalRecord &record : catalogue->records)
      appendOnce(&_records, record);
  // Runs before the requested entries join _records, so recordedEarlier sees only what the
  // catalogues had on record. Repeating an old withdrawal whose plugin entry is gone therefore
  // does not count as unmatched.
  for (int i = 0; i < requests.size(); ++i) {
    const WithdrawalRequest &request = requests.at(i);
    const bool recordedEarlier = std::any_of(_records.cbegin(), _records.cend(), [&request](const WithdrawalRecord &r) {
      return request.matches(r.first, r.second);
    });
    if (!local.matchedRequests.contains(i) && !remote.matchedRequests.contains(i) && !recordedEarlier)
      _unmatched << request.text();
  }
  for (const CatalogueWithdrawals *catalogue : {&local, &remote})
    for (const WithdrawalRecord &record : catalogue->requested)
      appendOnce(&_records, record);
  // Built last, since the set is a copy that later additions to _records would not reach.
  _recordSet = QSet<WithdrawalRecord>(_records.cbegin(), _records.cend());
}

bool WithdrawalPlan::requested(const QString &name, const QString &release) const {
  return std::any_of(_requests.cbegin(), _requests.cend(),
                     [&](const WithdrawalRequest &request) { return request.matches(name, release); });
}

bool findWithdrawn(QIODevice &catalogue, const WithdrawalPlan &plan, WithdrawnEntries *found, QString *error) {
  // The catalogue is not read at all then, so even a malformed one gives no error here.
  if (plan.isEmpty())
    return true;
  QSet<QString> namesKept;
  const bool read = readElements(catalogue, error, [&](const QXmlStreamReader &reader, int) {
    if (reader.qualifiedName() != PluginTag)
      return;
    const QXmlStreamAttributes attributes = reader.attributes();
    const QString name = attributes.value(NameAttribute).toString();
    const QString release = attributes.value(ReleaseAttribute).toString();
    // Only names that the plan withdraws in some release can be gone.
    const bool withdrawn = plan.withdraws(name, release);
    if (!withdrawn) {
      if (std::any_of(plan.records().cbegin(), plan.records().cend(),
                      [&name](const WithdrawalRecord &record) { return record.first == name; }))
        namesKept.insert(name);
      return;
    }
    found->entries.append(
        WithdrawnEntry{name, release, attributes.value(PathAttribute).toString(), plan.requested(name, release)});
    found->namesGone.insert(name);
  });
  // Has to wait for the end of the pass, as a kept release may follow a withdrawn one: with "a"
  // 1.0 withdrawn and 2.0 still listed, "a" is not gone.
  found->namesGone.subtract(namesKept);
  return read;
}

QStringList foldersToDelete(const QVector<WithdrawnEntry> &removed, const QSet<QString> &pathsInUse) {
  QStringList folders;
  for (const WithdrawnEntry &entry : removed) {
    const QString &path = entry.path;
    // Only a single plain path segment may become a folder to delete: "tool_1" passes, while an
    // empty path, "..", "a/b" and ".cache" are left out.
    const bool plainName = !path.isEmpty() && path != QLatin1String(".") && path != QLatin1String("..") &&
                           !path.contains(QLatin1Char('/')) && !path.contains(QLatin1Char('\\')) &&
                           !path.startsWith(QLatin1Char('.'));
    // A folder that is still in use stays, and one shared by two removed entries is listed once.
    if (plainName && !pathsInUse.contains(path) && !folders.contains(path))
      folders << path;
  }
  return folders;
}
