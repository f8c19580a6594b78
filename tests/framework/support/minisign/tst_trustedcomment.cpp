// The trusted comment's key=value form: what is written reads back, malformed text is refused.
#include <minisign/TrustedComment.h>

#include <QtTest>

// The first pair of functions checks that text() and parse() are inverses, the second that parse()
// rejects bad input and says why.
class TrustedCommentTest : public QObject {
  Q_OBJECT

private slots:
  void roundTrip_data();
  void roundTrip();
  void malformed_data();
  void malformed();
};

// Each value would break a naive format: spaces separate pairs, '=' separates key from value, and
// the accented letters are not ASCII.
void TrustedCommentTest::roundTrip_data() {
  QTest::addColumn<QString>("repository");
  QTest::newRow("plain") << "orvia";
  QTest::newRow("spaces and equals") << "Orvia plug-ins = main";
  QTest::newRow("non-ASCII") << QString::fromUtf8("Dépôt");
}

void TrustedCommentTest::roundTrip() {
  QFETCH(QString, repository);
  minisign::TrustedComment comment;
  comment.set("repository", repository);
  comment.set("serial", "12");
  comment.set("expires", "2027-01-20T17:00:00Z");
  const QByteArray text = comment.text();
  QVERIFY(!text.contains('\n'));
  // Three pairs need exactly two separators, so spaces inside the repository value must have been
  // escaped.
  QCOMPARE(text.count(' '), 2);
  minisign::TrustedComment read;
  QVERIFY2(read.parse(text), qPrintable(read.errorString()));
  QCOMPARE(read.value("repository"), repository);
  QCOMPARE(read.value("serial"), QString("12"));
  QCOMPARE(read.value("expires"), QString("2027-01-20T17:00:00Z"));
}

// Every row breaks one rule: pairs of key=value, unique keys, lower-case keys, and a single space
// between pairs. A repeated serial must not be settled by picking one of the two.
void TrustedCommentTest::malformed_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::newRow("minisign's default comment") << QByteArray("timestamp:1797875311\tfile:f\thashed");
  QTest::newRow("key twice") << QByteArray("serial=1 serial=9");
  QTest::newRow("upper-case key") << QByteArray("Serial=1");
  QTest::newRow("double space") << QByteArray("serial=1  repository=x");
}

void TrustedCommentTest::malformed() {
  QFETCH(QByteArray, text);
  minisign::TrustedComment comment;
  QVERIFY(!comment.parse(text));
  QVERIFY(!comment.errorString().isEmpty());
}

QTEST_GUILESS_MAIN(TrustedCommentTest)
#include "tst_trustedcomment.moc"
