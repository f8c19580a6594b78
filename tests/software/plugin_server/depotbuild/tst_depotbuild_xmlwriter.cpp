// The catalogue's serialised form, checked on the writer itself.
#include <QDomDocument>
#include <QtTest>

#include "ServerDescriptionWriter.h"
#include "XmlElement.h"

// QTest::addColumn<XmlElement>() and QFETCH carry values through Qt's meta-type system, so
// serialisesTrees_data() needs this declaration to have a tree as a column.
Q_DECLARE_METATYPE(XmlElement)

namespace {

// Builds a whole subtree in one expression, so a data row can nest calls: the innermost element is
// complete before its parent appends it. Attributes are set in vector order, which the rows on
// attribute order rely on.
XmlElement element(const QString &name, const QVector<XmlElement::Attribute> &attributes,
                   const QVector<XmlElement> &children = {}) {
  XmlElement e(name);
  for (const auto &attribute : attributes)
    e.setAttribute(attribute.first, attribute.second);
  for (const XmlElement &child : children)
    e.appendChild(child);
  return e;
}

} // namespace

// Each test slot runs once for every row of the _data slot that shares its name. The checks widen
// step by step: single strings through the escaping functions, then whole documents compared byte
// for byte, then a parse with QDomDocument. That last one shows that the escaping can be undone,
// which fixed expected strings alone cannot prove.
class TestXmlWriter : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void escapesAttributeValues_data();
  void escapesAttributeValues();
  void findsCharactersXmlCannotHold_data();
  void findsCharactersXmlCannotHold();
  void serialisesTrees_data();
  void serialisesTrees();
  void resettingAnAttributeKeepsItsPlace();
  void serialisedFormParsesBack_data();
  void serialisedFormParsesBack();
  void formatsLastUpdate_data();
  void formatsLastUpdate();
};

void TestXmlWriter::escapesAttributeValues_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("expected");

  QTest::newRow("plain text") << "Plain text 1.2"
                              << "Plain text 1.2";
  QTest::newRow("empty") << ""
                         << "";
  QTest::newRow("ampersand") << "a & b"
                             << "a &amp; b";
  // The ampersand is escaped whatever follows it. If "&amp;" were left alone as already escaped, a
  // parser would give back "&" instead of the five characters that were put in.
  QTest::newRow("entity-looking text") << "&amp;"
                                       << "&amp;amp;";
  QTest::newRow("less-than") << "a<b"
                             << "a&lt;b";
  QTest::newRow("double quote") << "say \"hi\""
                                << "say &quot;hi&quot;";
  // Values are written between double quotes, so an apostrophe cannot end one.
  QTest::newRow("apostrophe stays") << "it's"
                                    << "it's";
  // Only a ">" that completes "]]>" is escaped; this row and the next have fewer than two brackets
  // before it.
  QTest::newRow("lone greater-than stays") << "a > b"
                                           << "a > b";
  QTest::newRow("one bracket then >") << "]>"
                                      << "]>";
  QTest::newRow("]]> at start") << "]]>x"
                                << "]]&gt;x";
  // The last two of the three brackets complete the sequence. A scan that took the first two as a
  // failed match and then started afresh after them would miss it.
  QTest::newRow("]]]> keeps the brackets") << "]]]>"
                                           << "]]]&gt;";
  QTest::newRow("]] then space then >") << "]] >"
                                        << "]] >";
  QTest::newRow("two ]]> in a row") << "]]>]]>"
                                    << "]]&gt;]]&gt;";
  // A parser turns a raw line feed, carriage return or tab in an attribute value into a space. A
  // character reference is the form that survives, here and in the next three rows.
  QTest::newRow("line feed") << "a\nb"
                             << "a&#xa;b";
  QTest::newRow("carriage return") << "a\rb"
                                   << "a&#xd;b";
  QTest::newRow("tab") << "a\tb"
                       << "a&#x9;b";
  QTest::newRow("CRLF") << "x\r\ny"
                        << "x&#xd;&#xa;y";
  QTest::newRow("non-ASCII stays itself") << QString::fromUtf8("Zoë ✓ 日本") << QString::fromUtf8("Zoë ✓ 日本");
  // The four UTF-8 bytes become two QChars, a surrogate pair, so the writer must judge the pair
  // together and not each half.
  QTest::newRow("astral character stays itself")
      << QString::fromUtf8("\xf0\x9f\x98\x80") << QString::fromUtf8("\xf0\x9f\x98\x80");
  // XML 1.0 cannot hold this character even as a reference, so U+FFFD takes its place, which is EF
  // BF BD in UTF-8.
  QTest::newRow("control character replaced") << QString::fromLatin1("a\x01z") << QString::fromUtf8("a\xef\xbf\xbdz");
  // Built from a QChar because a string literal would end at the NUL and give an empty value.
  QTest::newRow("NUL replaced") << QString(QChar(0)) << QString(QChar(QChar::ReplacementCharacter));
  QTest::newRow("U+FFFE replaced") << QString(QChar(0xFFFE)) << QString(QChar(QChar::ReplacementCharacter));
  // A high surrogate followed by "x" is no pair. Only the surrogate is replaced; the "x" after it
  // must not be swallowed.
  QTest::newRow("lone surrogate replaced")
      << QString(QChar(0xD800)) + "x" << QString(QChar(QChar::ReplacementCharacter)) + "x";
  QTest::newRow("DEL stays") << QString::fromLatin1("a\x7f") << QString::fromLatin1("a\x7f");
  QTest::newRow("everything at once") << "<\"&\n\r\t]]>"
                                      << "&lt;&quot;&amp;&#xa;&#xd;&#x9;]]&gt;";
}

void TestXmlWriter::escapesAttributeValues() {
  QFETCH(QString, value);
  QFETCH(QString, expected);
  QCOMPARE(escapeAttributeValue(value), expected);
}

// Markup characters and the three permitted control characters give false, since escaping can
// carry them. True is kept for what escapeAttributeValue() has to replace and so would lose.
void TestXmlWriter::findsCharactersXmlCannotHold_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<bool>("expected");
  QTest::newRow("ASCII with markup") << "a<&>\"b" << false;
  QTest::newRow("tab, LF, CR") << "\t\n\r" << false;
  QTest::newRow("non-ASCII") << QString::fromUtf8("é日\xf0\x9f\x98\x80") << false;
  QTest::newRow("U+0001") << QString::fromLatin1("\x01") << true;
  QTest::newRow("U+001F") << QString::fromLatin1("ok\x1f") << true;
  QTest::newRow("U+FFFF") << QString(QChar(0xFFFF)) << true;
  QTest::newRow("low surrogate alone") << QString(QChar(0xDC00)) << true;
}

void TestXmlWriter::findsCharactersXmlCannotHold() {
  QFETCH(QString, value);
  QFETCH(bool, expected);
  QCOMPARE(containsNonXmlCharacters(value), expected);
}

void TestXmlWriter::serialisesTrees_data() {
  QTest::addColumn<XmlElement>("root");
  QTest::addColumn<QByteArray>("expected");

  QTest::newRow("empty element") << XmlElement("server") << QByteArray("<server/>\n");
  // The names are neither sorted nor reversed, so a container that sorts its keys would fail here.
  // An empty value still has to be written, as b="".
  QTest::newRow("attributes in the order set") << element("r", {{"z", "1"}, {"a", "2"}, {"m", "3"}, {"b", ""}})
                                               << QByteArray("<r z=\"1\" a=\"2\" m=\"3\" b=\"\"/>\n");
  // The indent equals the depth: "d" lies three levels below the root and gets three spaces. A
  // closing tag lines up with its opening tag.
  QTest::newRow("one space per level") << element("a", {{"k", "v"}},
                                                  {element("b", {}, {element("c", {}, {element("d", {{"x", "y"}})})})})
                                       << QByteArray("<a k=\"v\">\n"
                                                     " <b>\n"
                                                     "  <c>\n"
                                                     "   <d x=\"y\"/>\n"
                                                     "  </c>\n"
                                                     " </b>\n"
                                                     "</a>\n");
  QTest::newRow("siblings keep their order")
      << element("list", {}, {element("i", {{"n", "2"}}), element("i", {{"n", "1"}}), element("j", {})})
      << QByteArray("<list>\n <i n=\"2\"/>\n <i n=\"1\"/>\n <j/>\n</list>\n");
  QTest::newRow("values escaped, UTF-8 out") << element("p", {{"desc", QString::fromUtf8("é \"q\" & <\n")}})
                                             << QByteArray("<p desc=\"\xc3\xa9 &quot;q&quot; &amp; &lt;&#xa;\"/>\n");
}

// The comparison is on bytes, so it also fixes the encoding, the final line feed and the absence
// of an XML declaration.
void TestXmlWriter::serialisesTrees() {
  QFETCH(XmlElement, root);
  QFETCH(QByteArray, expected);
  XmlDocument document;
  document.setDocumentElement(root);
  QCOMPARE(document.toByteArray(), expected);
}

// The second value for "first" must replace the old one where it stands. Appending it would write
// the attribute twice, which is not well-formed XML, and removing it first would move it behind
// "second".
void TestXmlWriter::resettingAnAttributeKeepsItsPlace() {
  XmlElement e("e");
  e.setAttribute("first", "1");
  e.setAttribute("second", "2");
  e.setAttribute("first", "again");
  XmlDocument document;
  document.setDocumentElement(e);
  QCOMPARE(document.toByteArray(), QByteArray("<e first=\"again\" second=\"2\"/>\n"));
  QVERIFY(e.hasAttribute("second"));
  QVERIFY(!e.hasAttribute("third"));
  QCOMPARE(e.attribute("first"), QStringLiteral("again"));
}

void TestXmlWriter::serialisedFormParsesBack_data() {
  QTest::addColumn<QString>("value");
  QTest::newRow("markup characters") << "<tag attr=\"v\"> & ]]> '";
  // Covers a tab, a lone line feed, a CRLF pair and a carriage return at the very end, besides
  // leading and double spaces; each would change if written raw or trimmed.
  QTest::newRow("white space kept exactly") << "  two  spaces\tthen tab\nline\r\nCRLF\r";
  QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße 日本 \xf0\x9f\x98\x80");
}

void TestXmlWriter::serialisedFormParsesBack() {
  QFETCH(QString, value);
  XmlDocument document;
  // The reference matters: the child is appended to the element inside the document. A copy would
  // take the child and leave the serialised root empty.
  XmlElement &root = document.setDocumentElement(XmlElement("r"));
  root.appendChild(element("c", {{"v", value}}));
  QDomDocument dom;
  QString parseError;
  QVERIFY2(dom.setContent(document.toByteArray(), &parseError), qPrintable(parseError));
  QCOMPARE(dom.documentElement().firstChildElement("c").attribute("v"), value);
}

void TestXmlWriter::formatsLastUpdate_data() {
  QTest::addColumn<QDateTime>("moment");
  QTest::addColumn<QString>("expected");
  QTest::newRow("padded fields") << QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)) << "2024-01-02T03:04:05";
  QTest::newRow("midnight") << QDateTime(QDate(1999, 12, 31), QTime(0, 0, 0)) << "1999-12-31T00:00:00";
  QTest::newRow("afternoon is 24-hour") << QDateTime(QDate(2030, 6, 15), QTime(23, 59, 59)) << "2030-06-15T23:59:59";
  // The 999 ms are cut off and not rounded, so the seconds stay 30 and do not become 31.
  QTest::newRow("milliseconds dropped") << QDateTime(QDate(2021, 3, 4), QTime(10, 20, 30, 999))
                                        << "2021-03-04T10:20:30";
}

void TestXmlWriter::formatsLastUpdate() {
  QFETCH(QDateTime, moment);
  QFETCH(QString, expected);
  QCOMPARE(ServerDescriptionWriter::lastUpdateText(moment), expected);
}

QTEST_GUILESS_MAIN(TestXmlWriter)
#include "tst_depotbuild_xmlwriter.moc"
