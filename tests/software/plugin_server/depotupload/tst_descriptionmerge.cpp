// The streaming merge against a model of the same rules on a DOM: the same
// bytes for every layout the DOM writer produces, the remote entries in the
// same places, attributes in their own order, and a published catalogue of
// 200,000 entries merged in a fraction of the memory a DOM of it takes.
#include <QBuffer>
#include <QCryptographicHash>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTextCodec>
#include <QTextStream>

#include <sys/resource.h>
#include <unistd.h>

#include "DescriptionMerge.h"
#include "LocalDescription.h"
#include "OutputCapture.h"

namespace {

// What the rewrite looked like when it went through QDomDocument.
QByteArray domLayout(const QDomDocument &document) {
  // A document that opens with an XML declaration takes the second path: EncodingFromTextStream
  // makes save() write a declaration naming the stream's codec, so a Latin-1 input comes out
  // declared and encoded as UTF-8. Without a declaration none is added.
  const QDomNode first = document.firstChild();
  if (!(first.isProcessingInstruction() && first.nodeName() == QLatin1String("xml")))
    return document.toByteArray(1);
  QByteArray bytes;
  QTextStream stream(&bytes);
  stream.setCodec(QTextCodec::codecForName("UTF-8"));
  document.save(stream, 1, QDomNode::EncodingFromTextStream);
  // The stream buffers its output, so the byte array is complete only after the flush.
  stream.flush();
  return bytes;
}

// The merge rules on a DOM: the remote "plugin" elements whose name the local
// description lacks move, in remote order, to the end of the root's first
// "plugins" element.
QStringList namesOf(const QDomDocument &localDocument) {
  // Names are collected at any depth, not just below "plugins". A missing attribute reads as an
  // empty string, so a plugin without a name makes the empty name a known one. Repeated names do
  // no harm, because the callers test membership only.
  QStringList names;
  const QDomNodeList localPlugins = localDocument.elementsByTagName(QStringLiteral("plugin"));
  if (localDocument.documentElement().tagName() == QLatin1String("plugin"))
    names.append(localDocument.documentElement().attribute(QStringLiteral("name")));
  for (int i = 0; i < localPlugins.size(); ++i)
    names.append(localPlugins.item(i).toElement().attribute(QStringLiteral("name")));
  return names;
}

// The expected result for mergeOfTheDom. A published text that is null or does not parse leaves
// the local document as it is, merely laid out anew by domLayout.
QByteArray domMerge(const QByteArray &local, const QByteArray &remote) {
  QDomDocument localDocument;
  if (!localDocument.setContent(local))
    return "local does not parse";
  QDomDocument remoteDocument;
  // Taken before anything is moved and not extended in the loop below: two remote entries of the
  // same name are both kept when the local description lacks that name.
  const QStringList names = namesOf(localDocument);
  if (!remote.isNull() && remoteDocument.setContent(remote)) {
    // The deep copy belongs to localDocument but hangs nowhere in its tree until appendChild
    // places parts of it, so what is not moved never reaches the output.
    const QDomElement copy = localDocument.importNode(remoteDocument.documentElement(), true).toElement();
    // A QDomNodeList is live and would change while entries move out of the copy, so the elements
    // are first put in a vector in document order. The root is added separately because
    // elementsByTagName on an element finds descendants only.
    QVector<QDomElement> candidates;
    if (copy.tagName() == QLatin1String("plugin"))
      candidates.append(copy);
    const QDomNodeList nodes = copy.elementsByTagName(QStringLiteral("plugin"));
    for (int i = 0; i < nodes.size(); ++i)
      candidates.append(nodes.item(i).toElement());
    // Looks at direct children of the root only; a "plugins" element further down does not count.
    QDomElement target = localDocument.documentElement().firstChildElement(QStringLiteral("plugins"));
    for (QDomElement plugin : candidates) {
      if (names.contains(plugin.attribute(QStringLiteral("name"))))
        continue;
      // The target is created for the first entry that is kept, so a merge that keeps nothing adds
      // no empty "plugins" element.
      if (target.isNull())
        target = localDocument.documentElement()
                     .appendChild(localDocument.createElement(QStringLiteral("plugins")))
                     .toElement();
      // appendChild takes a node out of its former parent. With Q nested in P, P is appended with
      // Q still inside, then Q moves out and lands behind P: the result is P, Q as siblings. A
      // known plugin inside P is skipped above and so stays in P.
      target.appendChild(plugin);
    }
  }
  return domLayout(localDocument);
}

// Runs the merge under test twice, from memory and from a file, and returns the merged bytes. A
// failure comes back as text starting with "error: ", which a QCOMPARE against the expected bytes
// then shows. The set of known names comes from a DOM of the local text, by the same namesOf that
// domMerge uses.
QByteArray streamMerge(const QByteArray &local, const QByteArray &remote, int *taken = nullptr) {
  QByteArray localBytes = local;
  QBuffer input(&localBytes);
  input.open(QIODevice::ReadOnly);
  QByteArray result;
  QBuffer output(&result);
  output.open(QIODevice::WriteOnly);
  QDomDocument document;
  document.setContent(local);
  const QStringList names = namesOf(document);
  const QSet<QString> list(names.cbegin(), names.cend());
  QString error;
  // A null remote means nothing is published and is passed as a null pointer; an empty but
  // non-null one would still be passed as a text. A negative count signals failure.
  const int count = mergeRemotePlugins(input, list, remote.isNull() ? nullptr : &remote, output, &error);
  if (taken)
    *taken = count;
  // The same published text read from a file, as depotUpload fetches it, merges alike.
  if (!remote.isNull() && count >= 0) {
    QTemporaryFile file;
    // The first merge has read the local input, so it is rewound for the second. The file itself
    // is handed over with its position behind the bytes just written.
    if (!file.open() || file.write(remote) != remote.size() || !file.flush() || !input.seek(0))
      return "error: cannot write a temporary file";
    QByteArray fromFile;
    QBuffer fileOutput(&fromFile);
    fileOutput.open(QIODevice::WriteOnly);
    // Count and bytes both have to agree, so a difference between the two kinds of source fails
    // every test that merges through this helper.
    if (mergeRemotePlugins(input, list, &file, fileOutput, &error) != count || fromFile != result)
      return "error: the merge from a file differs: " + fromFile;
  }
  return count < 0 ? "error: " + error.toUtf8() : result;
}

// The peak resident size of the whole process, in kilobytes on Linux. It never falls, so a
// difference of two readings shows growth beyond the highest point reached so far, not the memory
// in use.
long peakKilobytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Builds entries that differ in name, path and version: with prefix "R", entry 8 is named R8, has
// path p8 and version 1.1, since 8 % 7 is 1. Different prefixes give catalogues without a name in
// common. The text is already indented by one space per level, as the merge writes it.
QByteArray catalogue(int entries, const char *prefix) {
  QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<server serverName=\"site\">\n <plugins>\n";
  text.reserve(entries * 240);
  for (int i = 0; i < entries; ++i)
    text += "  <plugin name=\"" + QByteArray(prefix) + QByteArray::number(i) + "\" path=\"p" + QByteArray::number(i) +
            "\" version=\"1." + QByteArray::number(i % 7) +
            "\" category=\"Import\" type=\"Python\" "
            "author=\"Someone\" date=\"2026-12-21\" info=\"A plug-in &amp; its text\">\n"
            "   <dependencies>\n    <dependency name=\"Base\" version=\"1.0\"/>\n   </dependencies>\n  </plugin>\n";
  text += " </plugins>\n</server>\n";
  return text;
}

} // namespace

// Each _data slot fills the rows for the test of the same name. The layout and merge tests compute
// their expected bytes with domLayout and domMerge; the attribute and withdrawal tests spell them
// out, and the large catalogue is checked by counts, hashes, time and memory.
class DescriptionMergeTest : public QObject {
  Q_OBJECT

private slots:
  void layoutOfTheDom_data();
  void layoutOfTheDom();
  void mergeOfTheDom_data();
  void mergeOfTheDom();
  void attributesKeepTheirOrder();
  void largePublishedCatalogue();
  void withdrawalsInTheStream_data();
  void withdrawalsInTheStream();
};

void DescriptionMergeTest::layoutOfTheDom_data() {
  QTest::addColumn<QByteArray>("local");
  // One attribute per element at most: the DOM writes several in hash order.
  QTest::newRow("flat") << QByteArray("<server><plugins><plugin name=\"A\"/></plugins></server>");
  QTest::newRow("declaration") << QByteArray("<?xml version=\"1.0\"?>\n<server><plugins/></server>\n");
  QTest::newRow("declaration with encoding and standalone")
      << QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><server/>");
  QTest::newRow("already indented") << QByteArray(
      "<server>\n <plugins>\n  <plugin name=\"A\">\n   <x/>\n  </plugin>\n </plugins>\n</server>\n");
  // White space between elements is dropped and written anew, so tabs and CRLF must give the same
  // layout as one-space indentation.
  QTest::newRow("indented with tabs and CRLF")
      << QByteArray("<server>\r\n\t<plugins>\r\n\t\t<plugin name=\"A\"/>\r\n\t</plugins>\r\n</server>\r\n");
  QTest::newRow("text") << QByteArray("<server><info>some text</info><b>x</b></server>");
  // Indenting inside mixed content would add characters to the text, so the places where the DOM
  // writer breaks lines and where it does not have to be matched one by one.
  QTest::newRow("mixed content") << QByteArray(
      "<server><p>one <b>two</b> three<i/>four<!-- c --></p><q>a<r/></q><s><t/>z</s></server>");
  QTest::newRow("white space around text kept") << QByteArray("<server><p>  padded  </p><p>\n line\n</p></server>");
  // The character reference for a carriage return matters: written as a raw character, it would be
  // read back as a line feed by an XML parser.
  QTest::newRow("escapes in text") << QByteArray(
      "<server><p>a &lt; b &amp;&amp; c &gt; d ]]&gt; \"q\" 'a' &#13; &#9;</p></server>");
  // Raw tabs and line breaks in an attribute value are turned into spaces on reading, so whether
  // they are written as references decides if the value survives the next run.
  QTest::newRow("escapes in attributes") << QByteArray(
      "<server><p v=\"&lt;&amp;&gt;&quot;'&#9;&#10;&#13;]]&gt;\"/></server>");
  // The value holds double quotes, which need no escape between single quotes but do once the
  // attribute is written with double ones.
  QTest::newRow("single-quoted attribute") << QByteArray("<server><p v='say \"hi\"'/></server>");
  QTest::newRow("CDATA") << QByteArray("<server><p><![CDATA[<raw> & ]]></p><q>x<![CDATA[y]]>z</q></server>");
  QTest::newRow("comments") << QByteArray(
      "<!-- head --><server><!-- in -->\n <p/><!--dash-x-->\n<!---->\n</server><!-- tail -->");
  QTest::newRow("processing instructions")
      << QByteArray("<?xml version=\"1.0\"?><?style a?><server><?pi data?><p/>text<?q x?></server>");
  QTest::newRow("non-ASCII")
      << QString::fromUtf8("<server><plugin name=\"Zürich 日本語\">Ünïcode €</plugin></server>").toUtf8();
  QTest::newRow("non-ASCII with declaration")
      << QString::fromUtf8("<?xml version=\"1.0\"?><server><plugin name=\"Zürich 日本語\">€</plugin></server>")
             .toUtf8();
  // The accented letter is one byte here and two in UTF-8, so the row fails if bytes are copied
  // through or the old encoding name is kept in the declaration.
  QTest::newRow("Latin-1 declared")
      << QTextCodec::codecForName("ISO-8859-1")
             ->fromUnicode(
                 QString::fromUtf8("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><server><p n=\"Café\"/></server>"));
  QTest::newRow("prefixed names") << QByteArray("<o:server xmlns:o=\"urn:o\"><o:p/></o:server>");
  QTest::newRow("deep") << QByteArray("<a><b><c><d><e>x</e></d></c></b></a>");
}

void DescriptionMergeTest::layoutOfTheDom() {
  QFETCH(QByteArray, local);
  QDomDocument document;
  QVERIFY(document.setContent(local));
  // With a null remote the merge only rewrites the local text, which isolates the layout from the
  // merge rules.
  QCOMPARE(streamMerge(local, QByteArray()), domLayout(document));
}

void DescriptionMergeTest::mergeOfTheDom_data() {
  QTest::addColumn<QByteArray>("local");
  QTest::addColumn<QByteArray>("remote");
  // The number of remote entries taken over. Nested plugins that move out of their parent count
  // separately.
  QTest::addColumn<int>("taken");

  const QByteArray ab =
      "<server>\n <plugins>\n  <plugin name=\"A\"/>\n  <plugin name=\"B\"/>\n </plugins>\n</server>\n";
  QTest::newRow("B discarded, C and D kept")
      << ab
      << QByteArray("<server><plugins><plugin name=\"B\"/><plugin name=\"C\"><d v=\"1\">t</d></plugin>"
                    "<plugin name=\"D\"/></plugins></server>")
      << 2;
  QTest::newRow("nothing published") << ab << QByteArray() << 0;
  QTest::newRow("all known") << ab << QByteArray("<server><plugins><plugin name=\"A\"/></plugins></server>") << 0;
  QTest::newRow("duplicates both kept")
      << ab << QByteArray("<server><plugins><plugin name=\"C\"/><plugin name=\"C\"/></plugins></server>") << 2;
  QTest::newRow("no plugins element: created")
      << QByteArray("<server><info>x</info></server>")
      << QByteArray("<server><plugins><plugin name=\"C\"/></plugins></server>") << 1;
  // The local C sits directly below the root, yet its name counts as known, so the remote C is
  // dropped and no target is needed.
  QTest::newRow("no plugins element, nothing kept: none created")
      << QByteArray("<server><plugin name=\"C\"/></server>")
      << QByteArray("<server><plugins><plugin name=\"C\"/></plugins></server>") << 0;
  QTest::newRow("empty plugins element") << QByteArray("<server><plugins/><x/></server>")
                                         << QByteArray("<server><plugins><plugin name=\"C\"/></plugins></server>") << 1;
  QTest::newRow("the first of two plugins elements")
      << QByteArray("<server><plugins><plugin name=\"A\"/></plugins><plugins/></server>")
      << QByteArray("<server><plugin name=\"C\"/></server>") << 1;
  QTest::newRow("plugins deeper down is not the target")
      << QByteArray("<server><x><plugins/></x></server>") << QByteArray("<server><plugin name=\"C\"/></server>") << 1;
  QTest::newRow("plugins element ending in text") << QByteArray("<server><plugins>text</plugins></server>")
                                                  << QByteArray("<server><plugin name=\"C\"/></server>") << 1;
  // Entries are found wherever they stand in the remote document and arrive in document order: E,
  // F, G. The elements around them are left behind.
  QTest::newRow("remote entries anywhere")
      << ab
      << QByteArray("<server><a><plugin name=\"E\"/></a><plugins><plugin name=\"F\">x<!--c--></plugin></plugins>"
                    "<plugin name=\"G\"/></server>")
      << 3;
  // P keeps a and c, while Q leaves with b and follows P; R comes last. That makes three entries
  // taken.
  QTest::newRow("a plugin inside a kept plugin moves out of it")
      << ab
      << QByteArray("<server><plugins><plugin name=\"P\"><a/><plugin name=\"Q\"><b/></plugin><c/></plugin>"
                    "<plugin name=\"R\"/></plugins></server>")
      << 3;
  // A is known, so it is not taken as an entry of its own, but it is not cut out of P either: one
  // entry is taken and A travels inside it.
  QTest::newRow("a discarded plugin inside a kept one stays in it")
      << ab << QByteArray("<server><plugins><plugin name=\"P\"><plugin name=\"A\"/></plugin></plugins></server>") << 1;
  // Dropping A does not drop what it contains: Q is unknown locally, so it is taken without its
  // parent.
  QTest::newRow("a kept plugin inside a discarded one")
      << ab << QByteArray("<server><plugins><plugin name=\"A\"><plugin name=\"Q\"/></plugin></plugins></server>") << 1;
  // X, Y and Z end up side by side in that order. The text t belongs to X and stays there after Y
  // has left.
  QTest::newRow("three levels of kept plugins")
      << ab
      << QByteArray("<server><plugin name=\"X\"><plugin name=\"Y\"><plugin name=\"Z\"/></plugin>t</plugin></server>")
      << 3;
  QTest::newRow("remote root is a plugin") << ab << QByteArray("<plugin name=\"W\"><x/></plugin>") << 1;
  // The local plugin without a name makes the empty name known, which discards both the remote one
  // lacking the attribute and the one with an empty value. Only N is taken.
  QTest::newRow("missing names")
      << QByteArray("<server><plugins><plugin path=\"p\"/></plugins></server>")
      << QByteArray("<server><plugins><plugin path=\"q\"/><plugin name=\"\"/><plugin name=\"N\"/></plugins></server>")
      << 1;
  QTest::newRow("remote with declaration, comments and instructions")
      << ab
      << QByteArray("<?xml version=\"1.0\"?><!--x--><server><?p d?><plugins><plugin name=\"C\"><?q e?></plugin>"
                    "</plugins></server>")
      << 1;
  QTest::newRow("remote non-ASCII") << ab
                                    << QString::fromUtf8("<server><plugin name=\"日本語\">Ü</plugin></server>").toUtf8()
                                    << 1;
}

void DescriptionMergeTest::mergeOfTheDom() {
  QFETCH(QByteArray, local);
  QFETCH(QByteArray, remote);
  QFETCH(int, taken);
  orvtest::OutputCapture capture(STDOUT_FILENO);
  // Starts at a value that no row expects, so a count that is never written fails the comparison.
  int count = -1;
  const QByteArray merged = streamMerge(local, remote, &count);
  // The bytes are compared before the count, so a failed merge is reported with its error text.
  QCOMPARE(merged, domMerge(local, remote));
  QCOMPARE(count, taken);
}

void DescriptionMergeTest::attributesKeepTheirOrder() {
  // The DOM wrote attributes in the order of a hash seeded per process: the
  // file, its ETag and the endpoints' index changed from run to run.
  const QByteArray local =
      "<server z=\"1\" a=\"2\" m=\"3\"><plugins><plugin name=\"A\" version=\"1\" path=\"p\" type=\"T\" "
      "category=\"c\" author=\"x\" date=\"d\" info=\"i\"/></plugins></server>";
  const QByteArray remote = "<server><plugins><plugin path=\"q\" name=\"B\" info=\"j\" version=\"2\" author=\"y\" "
                            "date=\"e\" category=\"k\" type=\"U\"/></plugins></server>";
  orvtest::OutputCapture capture(STDOUT_FILENO);
  const QByteArray merged = streamMerge(local, remote);
  // The expected bytes are written out because the DOM cannot serve as the model here. A and B
  // list their attributes differently, and both orders have to survive.
  QCOMPARE(merged,
           QByteArray("<server z=\"1\" a=\"2\" m=\"3\">\n <plugins>\n  <plugin name=\"A\" version=\"1\" path=\"p\" "
                      "type=\"T\" category=\"c\" author=\"x\" date=\"d\" info=\"i\"/>\n  <plugin path=\"q\" "
                      "name=\"B\" info=\"j\" version=\"2\" author=\"y\" date=\"e\" category=\"k\" type=\"U\"/>\n"
                      " </plugins>\n</server>\n"));
  // Merging the result again changes nothing.
  QCOMPARE(streamMerge(merged, remote), merged);
}

// Saves the same published catalogue twice into one folder. The first round starts from three
// local entries and takes over all published ones; the second starts from the result and takes
// over none.
void DescriptionMergeTest::largePublishedCatalogue() {
  // bench/endpoints/scale asks for more.
  const int entries = qEnvironmentVariableIsSet("ORVIA_BENCH_MERGE_ENTRIES")
                          ? qEnvironmentVariableIntValue("ORVIA_BENCH_MERGE_ENTRIES")
                          : 200000;
  // Built before the first memory reading, so the size of the published text itself is not counted
  // as growth.
  const QByteArray remote = catalogue(entries, "R");
  QTemporaryDir folder;
  QVERIFY(folder.isValid());
  QFile file(folder.filePath(QStringLiteral("serverDescription.xml")));
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(catalogue(3, "L"));
  file.close();

  const long before = peakKilobytes();
  QByteArray first;
  qint64 firstTime = 0;
  for (int round = 0; round < 2; ++round) {
    // A new object per round reads what the previous round saved. Its 200,003 names in the second
    // round show that the first save wrote every entry.
    LocalDescription local(folder.path());
    QVERIFY2(local.load(), qPrintable(local.errorString()));
    QCOMPARE(local.pluginNames().size(), round == 0 ? 3 : entries + 3);
    QElapsedTimer clock;
    // Started after load(), so the time covers the save with its merge only.
    clock.start();
    {
      orvtest::OutputCapture capture(STDOUT_FILENO);
      QVERIFY2(local.save(&remote), qPrintable(local.errorString()));
    }
    const qint64 elapsed = clock.elapsed();
    qInfo("round %d: %lld ms", round + 1, elapsed);
    QCOMPARE(local.takenOver(), round == 0 ? entries : 0);
    QFile result(local.path());
    QVERIFY(result.open(QIODevice::ReadOnly));
    // The hash reads the file in pieces. Loading the result whole would add some 49 MB for 200,000
    // entries and use up most of the 64 MiB allowed below.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QVERIFY(hash.addData(&result));
    if (round == 0) {
      first = hash.result();
      firstTime = elapsed;
    } else {
      // Publishing again: every entry known, the same bytes, no slower (with slack for a busy machine).
      QCOMPARE(hash.result().toHex(), first.toHex());
      // If the first round took 1500 ms, the second has to stay below 6500 ms.
      QVERIFY2(elapsed < firstTime * 3 + 2000,
               qPrintable(QStringLiteral("%1 ms after %2 ms").arg(elapsed).arg(firstTime)));
    }
  }
  // A DOM of this catalogue took some 2.5 GB; the stream holds one entry (and the set of names).
  const long grown = peakKilobytes() - before;
  qInfo("%d entries, %lld bytes published; peak grew by %ld KiB to %ld KiB", entries, qint64(remote.size()), grown,
        peakKilobytes());
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed blocks in quarantine: the peak says nothing there.
  QVERIFY2(grown < 64 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown)));
#endif
}

// An empty requests list means that only "withdrawn" records already in the two descriptions act.
// The expected bytes hold the surviving entries first, then the records as children of the root.
void DescriptionMergeTest::withdrawalsInTheStream_data() {
  QTest::addColumn<QByteArray>("local");
  QTest::addColumn<QByteArray>("remote");
  QTest::addColumn<QStringList>("requests");
  QTest::addColumn<QByteArray>("merged");
  QTest::addColumn<QStringList>("removed"); // name@release, local entries first

  // The request names no release, yet the record carries release 1, taken from the entry found. N
  // disappears with A but is not listed as removed.
  QTest::newRow("a request takes a local entry out, nested ones too")
      << QByteArray("<server><plugins><plugin name=\"A\" release=\"1\"><plugin name=\"N\"/></plugin>"
                    "<plugin name=\"B\" release=\"1\"/></plugins></server>")
      << QByteArray() << QStringList{"A"}
      << QByteArray("<server>\n <plugins>\n  <plugin name=\"B\" release=\"1\"/>\n </plugins>\n"
                    " <withdrawn name=\"A\" release=\"1\"/>\n</server>\n")
      << QStringList{"A@1"};
  // A@1 is listed twice, once for each side. With the local A gone its name is no longer known, so
  // the published release 2 is taken over instead of being discarded as a duplicate.
  QTest::newRow("a published record takes out both sides' entries; another release is taken over")
      << QByteArray("<server><plugins><plugin name=\"A\" release=\"1\"/></plugins></server>")
      << QByteArray("<server><plugins><plugin name=\"A\" release=\"1\"/><plugin name=\"A\" release=\"2\"/>"
                    "</plugins><withdrawn name=\"A\" release=\"1\"/></server>")
      << QStringList{}
      << QByteArray("<server>\n <plugins>\n  <plugin name=\"A\" release=\"2\"/>\n </plugins>\n"
                    " <withdrawn name=\"A\" release=\"1\"/>\n</server>\n")
      << QStringList{"A@1", "A@1"};
  // The two equal local records around the entries become one behind them, followed by the
  // published record for Y.
  QTest::newRow("local records are kept once, after the entries, with the published ones")
      << QByteArray("<server><withdrawn name=\"X\" release=\"1\"/><plugins><plugin name=\"B\"/></plugins>"
                    "<withdrawn name=\"X\" release=\"1\"/></server>")
      << QByteArray("<server><plugins/><withdrawn name=\"Y\" release=\"3\"/></server>") << QStringList{}
      << QByteArray("<server>\n <plugins>\n  <plugin name=\"B\"/>\n </plugins>\n"
                    " <withdrawn name=\"X\" release=\"1\"/>\n <withdrawn name=\"Y\" release=\"3\"/>\n</server>\n")
      << QStringList{};
  QTest::newRow("one release asked for: the other stays")
      << QByteArray("<server><plugins><plugin name=\"A\" release=\"1\"/><plugin name=\"A\" release=\"2\"/>"
                    "</plugins></server>")
      << QByteArray() << QStringList{"A@2"}
      << QByteArray("<server>\n <plugins>\n  <plugin name=\"A\" release=\"1\"/>\n </plugins>\n"
                    " <withdrawn name=\"A\" release=\"2\"/>\n</server>\n")
      << QStringList{"A@2"};
}

// Goes through the steps in the order they depend on each other: scan both sides for records and
// matches, build the plan from both, find the entries it removes, then merge with the plan. The
// local text is read three times and has to be rewound before the second and third.
void DescriptionMergeTest::withdrawalsInTheStream() {
  QFETCH(QByteArray, local);
  QFETCH(QByteArray, remote);
  QFETCH(QStringList, requests);
  QFETCH(QByteArray, merged);
  QFETCH(QStringList, removed);
  QVector<WithdrawalRequest> asked;
  for (const QString &text : requests)
    asked << WithdrawalRequest::fromText(text);
  QBuffer localDevice(&local);
  QBuffer remoteDevice(&remote);
  QVERIFY(localDevice.open(QIODevice::ReadOnly) && remoteDevice.open(QIODevice::ReadOnly));
  CatalogueWithdrawals fromLocal;
  CatalogueWithdrawals fromRemote;
  QString error;
  QVERIFY2(scanWithdrawals(localDevice, asked, &fromLocal, &error), qPrintable(error));
  if (!remote.isNull())
    QVERIFY2(scanWithdrawals(remoteDevice, asked, &fromRemote, &error), qPrintable(error));
  const WithdrawalPlan plan(asked, fromLocal, fromRemote);
  // Every request has to match something, otherwise a row would pass although its request had no
  // effect.
  QCOMPARE(plan.unmatched(), QStringList());
  WithdrawnEntries localEntries;
  WithdrawnEntries remoteEntries;
  localDevice.seek(0);
  QVERIFY(findWithdrawn(localDevice, plan, &localEntries, &error));
  if (!remote.isNull()) {
    remoteDevice.seek(0);
    QVERIFY(findWithdrawn(remoteDevice, plan, &remoteEntries, &error));
  }
  QStringList gone;
  // Local entries come before remote ones, which is the order the "removed" column uses.
  for (const WithdrawnEntry &entry : localEntries.entries + remoteEntries.entries)
    gone << entry.name + QLatin1Char('@') + entry.release;
  QCOMPARE(gone, removed);

  QDomDocument document;
  QVERIFY(document.setContent(local));
  const QStringList names = namesOf(document);
  QSet<QString> list(names.cbegin(), names.cend());
  // Names that vanish from the local side must leave the set of known names, or the merge would
  // discard a published entry of the same name as already present.
  list.subtract(localEntries.namesGone);
  localDevice.seek(0);
  QByteArray result;
  QBuffer output(&result);
  output.open(QIODevice::WriteOnly);
  MergeOutcome outcome;
  QVERIFY2(
      mergeRemotePlugins(localDevice, list, remote.isNull() ? nullptr : &remote, output, &error, &plan, &outcome) >= 0,
      qPrintable(error));
  QCOMPARE(result, merged);
}

QTEST_GUILESS_MAIN(DescriptionMergeTest)
#include "tst_descriptionmerge.moc"
