#include "DescriptionMerge.h"

#include <QDomElement>
#include <QDomNodeList>
#include <QVector>
#include <QXmlStreamReader>

namespace {

const QString PluginTag = QStringLiteral("plugin");
const QString PluginsTag = QStringLiteral("plugins");
const QString NameAttribute = QStringLiteral("name");

// Every element named "plugin" under and including root, in document order.
QVector<QDomElement> pluginElements(const QDomElement &root) {
  QVector<QDomElement> elements;
  if (root.tagName() == PluginTag)
    elements.append(root);
  const QDomNodeList nodes = root.elementsByTagName(PluginTag);
  elements.reserve(elements.size() + nodes.size());
  for (int i = 0; i < nodes.size(); ++i)
    elements.append(nodes.item(i).toElement());
  return elements;
}

} // namespace

QString depthExcessMessage() {
  return QStringLiteral("elements nested deeper than %1 levels").arg(MaxDescriptionDepth);
}

bool findDepthExcess(const QByteArray &text, DepthExcess *where) {
  QXmlStreamReader scanner(text);
  int depth = 0;
  while (!scanner.atEnd()) {
    const QXmlStreamReader::TokenType token = scanner.readNext();
    if (token == QXmlStreamReader::EndElement) {
      --depth;
    } else if (token == QXmlStreamReader::StartElement && ++depth > MaxDescriptionDepth) {
      if (where) {
        where->line = scanner.lineNumber();
        where->column = scanner.columnNumber();
      }
      return true;
    }
  }
  return false;
}

DescriptionParse parseUntrustedDescription(const QByteArray &text, QDomDocument &document, QString *errorMessage) {
  document = QDomDocument();
  QXmlStreamReader scanner(text);
  int depth = 0;
  while (!scanner.atEnd()) {
    const QXmlStreamReader::TokenType token = scanner.readNext();
    if (token == QXmlStreamReader::DTD) {
      if (errorMessage)
        *errorMessage = QStringLiteral("document type declarations are refused");
      return DescriptionParse::DocumentTypeRefused;
    }
    if (token == QXmlStreamReader::EndElement) {
      --depth;
    } else if (token == QXmlStreamReader::StartElement && ++depth > MaxDescriptionDepth) {
      if (errorMessage)
        *errorMessage = depthExcessMessage();
      return DescriptionParse::NestedTooDeep;
    }
  }
  if (scanner.hasError()) {
    if (errorMessage)
      *errorMessage = scanner.errorString();
    return DescriptionParse::NotWellFormed;
  }
  QString domError;
  if (!document.setContent(text, false, &domError)) {
    document = QDomDocument();
    if (errorMessage)
      *errorMessage = domError;
    return DescriptionParse::NotWellFormed;
  }
  return DescriptionParse::Parsed;
}

QStringList pluginNames(const QDomDocument &document) {
  QStringList names;
  const QDomElement root = document.documentElement();
  if (root.isNull())
    return names;
  for (const QDomElement &plugin : pluginElements(root))
    names.append(plugin.attribute(NameAttribute));
  return names;
}

QVector<RemotePlugin> mergeRemotePlugins(QDomDocument &localDocument, const QStringList &pluginList,
                                         const QDomDocument &remoteDocument) {
  QVector<RemotePlugin> decisions;
  const QDomElement remoteRoot = remoteDocument.documentElement();
  QDomElement localRoot = localDocument.documentElement();
  if (remoteRoot.isNull() || localRoot.isNull())
    return decisions;

  // A copy of the remote tree inside the local document: moving an element out
  // of it is then a plain move, and a plugin element nested in another one that
  // was taken over earlier is moved out of that one, as a move within one tree does.
  const QDomElement remoteCopy = localDocument.importNode(remoteRoot, true).toElement();
  const QVector<QDomElement> candidates = pluginElements(remoteCopy);

  QDomElement target = localRoot.firstChildElement(PluginsTag);
  for (QDomElement plugin : candidates) {
    const QString name = plugin.attribute(NameAttribute);
    if (pluginList.contains(name)) {
      decisions.append(RemotePlugin{name, false});
      continue;
    }
    if (target.isNull())
      target = localRoot.appendChild(localDocument.createElement(PluginsTag)).toElement();
    target.appendChild(plugin);
    decisions.append(RemotePlugin{name, true});
  }
  return decisions;
}
