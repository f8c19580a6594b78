#include "Withdrawal.h"

#include <QDomElement>
#include <QDomNodeList>
#include <QSet>

namespace {

const QString RecordTag = QStringLiteral("withdrawn");
const QString PluginTag = QStringLiteral("plugin");
const QString NameAttribute = QStringLiteral("name");
const QString ReleaseAttribute = QStringLiteral("release");
const QString PathAttribute = QStringLiteral("path");

using Record = QPair<QString, QString>;

QVector<QDomElement> elementsNamed(const QDomDocument &document, const QString &tag) {
  QVector<QDomElement> elements;
  const QDomElement root = document.documentElement();
  if (root.isNull())
    return elements;
  if (root.tagName() == tag)
    elements.append(root);
  const QDomNodeList nodes = root.elementsByTagName(tag);
  for (int i = 0; i < nodes.size(); ++i)
    elements.append(nodes.item(i).toElement());
  return elements;
}

// The records a document holds: direct children of its root.
QVector<Record> recordsOf(const QDomDocument &document) {
  QVector<Record> records;
  const QDomElement root = document.documentElement();
  for (QDomElement e = root.firstChildElement(RecordTag); !e.isNull(); e = e.nextSiblingElement(RecordTag))
    records.append({e.attribute(NameAttribute), e.attribute(ReleaseAttribute)});
  return records;
}

bool matches(const WithdrawalRequest &request, const QDomElement &plugin) {
  return plugin.attribute(NameAttribute) == request.name &&
         (request.anyRelease || plugin.attribute(ReleaseAttribute) == request.release);
}

// Records for every entry of document that a request names; the requests that named one.
void recordRequested(const QDomDocument &document, const QVector<WithdrawalRequest> &requests, QVector<Record> *records,
                     QSet<int> *matched) {
  for (const QDomElement &plugin : elementsNamed(document, PluginTag)) {
    for (int i = 0; i < requests.size(); ++i) {
      if (!matches(requests.at(i), plugin))
        continue;
      matched->insert(i);
      const Record record{plugin.attribute(NameAttribute), plugin.attribute(ReleaseAttribute)};
      if (!records->contains(record))
        records->append(record);
    }
  }
}

void removeRecorded(QDomDocument &document, const QVector<Record> &records, const QVector<WithdrawalRequest> &requests,
                    QVector<WithdrawnEntry> *removed) {
  for (QDomElement plugin : elementsNamed(document, PluginTag)) {
    if (!records.contains(Record{plugin.attribute(NameAttribute), plugin.attribute(ReleaseAttribute)}))
      continue;
    bool requested = false;
    for (const WithdrawalRequest &request : requests)
      requested = requested || matches(request, plugin);
    removed->append(WithdrawnEntry{plugin.attribute(NameAttribute), plugin.attribute(ReleaseAttribute),
                                   plugin.attribute(PathAttribute), requested});
    plugin.parentNode().removeChild(plugin);
  }
}

void writeRecords(QDomDocument &document, const QVector<Record> &records) {
  QDomElement root = document.documentElement();
  if (root.isNull())
    return;
  while (!root.firstChildElement(RecordTag).isNull())
    root.removeChild(root.firstChildElement(RecordTag));
  for (const Record &record : records) {
    QDomElement element = document.createElement(RecordTag);
    element.setAttribute(NameAttribute, record.first);
    element.setAttribute(ReleaseAttribute, record.second);
    root.appendChild(element);
  }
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

WithdrawalOutcome applyWithdrawals(QDomDocument &local, QDomDocument &remote,
                                   const QVector<WithdrawalRequest> &requests) {
  WithdrawalOutcome outcome;
  QVector<Record> records = recordsOf(local);
  for (const Record &record : recordsOf(remote))
    if (!records.contains(record))
      records.append(record);
  QSet<int> matched;
  recordRequested(local, requests, &records, &matched);
  recordRequested(remote, requests, &records, &matched);
  for (int i = 0; i < requests.size(); ++i) {
    const WithdrawalRequest &request = requests.at(i);
    const bool recordedEarlier = std::any_of(records.begin(), records.end(), [&request](const Record &record) {
      return record.first == request.name && (request.anyRelease || record.second == request.release);
    });
    if (!matched.contains(i) && !recordedEarlier)
      outcome.unmatched << request.text();
  }
  removeRecorded(local, records, requests, &outcome.removed);
  removeRecorded(remote, records, requests, &outcome.removed);
  writeRecords(local, records);
  return outcome;
}

QStringList foldersToDelete(const QVector<WithdrawnEntry> &removed, const QDomDocument &document) {
  QSet<QString> used;
  for (const QDomElement &plugin : elementsNamed(document, PluginTag))
    used.insert(plugin.attribute(PathAttribute));
  QStringList folders;
  for (const WithdrawnEntry &entry : removed) {
    const QString &path = entry.path;
    const bool plainName = !path.isEmpty() && path != QLatin1String(".") && path != QLatin1String("..") &&
                           !path.contains(QLatin1Char('/')) && !path.contains(QLatin1Char('\\')) &&
                           !path.startsWith(QLatin1Char('.'));
    if (plainName && !used.contains(path) && !folders.contains(path))
      folders << path;
  }
  return folders;
}
