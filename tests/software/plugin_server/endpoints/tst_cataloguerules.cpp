// One table of cases for the rules that the compiled index and the endpoint scripts
// both apply (catalogue-rules.tsv): every case runs against CatalogueRules, which
// CatalogueIndex compiles with, and against pluginserver.php's own functions in PHP.

#include <QtTest>

#include "CatalogueRules.h"
#include "PhpServer.h"
#include "ProcessRunner.h"
#include "RepositoryFolder.h"

namespace {

// Reads the table once, lets one PHP process answer all its cases, then compares both sides'
// answers with the table's third field. Qt Test runs initTestCase before the data function, so the
// cases and PHP's answers are in the members when the rows are built. The line number in the table
// ties a case to PHP's answer and names its rows. A case gives two rows, so a failure shows at
// once which language differs.
struct RuleCase {
  int line = 0;
  QByteArray rule;
  QByteArray input;
  QByteArray expected;
};

// The table's escapes; anything else after a backslash is an error in the table.
bool unescape(const QByteArray &text, QByteArray *out) {
  out->clear();
  for (int i = 0; i < text.size(); ++i) {
    if (text.at(i) != '\\') {
      *out += text.at(i);
      continue;
    }
    // Steps from the backslash to the character after it; a backslash that ends the text has none
    // and is an error.
    if (++i >= text.size())
      return false;
    switch (text.at(i)) {
    case '\\':
      *out += '\\';
      break;
    case 't':
      *out += '\t';
      break;
    case 'n':
      *out += '\n';
      break;
    case 'r':
      *out += '\r';
      break;
    case 'b':
      *out += '\b';
      break;
    case 'f':
      *out += '\f';
      break;
    case 'x': {
      bool ok = false;
      const int code = text.mid(i + 1, 2).toInt(&ok, 16);
      // Near the end of the text mid() returns fewer than two characters, and one digit alone
      // would still parse. The length check refuses that: in "\x4" i is 1 and the size 3, so 1 + 2
      // >= 3 fails the line, while "\x41" has size 4 and gives the byte 65.
      if (!ok || i + 2 >= text.size())
        return false;
      *out += char(code);
      // Leaves i on the second digit; the loop's own step then moves past it.
      i += 2;
      break;
    }
    default:
      return false;
    }
  }
  return true;
}

QString tablePath() { return QStringLiteral(ORVIA_CATALOGUE_RULES_DIR "/catalogue-rules.tsv"); }

// Stops at the first line that is no case; the cases read before it stay in the list, so the
// caller must look at the result.
bool readTable(QVector<RuleCase> *cases, QString *error) {
  QFile file(tablePath());
  if (!file.open(QIODevice::ReadOnly)) {
    *error = tablePath() + QStringLiteral(": ") + file.errorString();
    return false;
  }
  const QList<QByteArray> lines = file.readAll().split('\n');
  for (int i = 0; i < lines.size(); ++i) {
    const QByteArray &line = lines.at(i);
    if (line.isEmpty() || line.startsWith('#'))
      continue;
    const QList<QByteArray> fields = line.split('\t');
    RuleCase rule;
    rule.line = i + 1;
    // Split keeps empty fields, so a rule with an empty input or answer still has three. A tab
    // within a value must be written as \t, as a raw one would make a fourth field.
    if (fields.size() != 3 || !unescape(fields.at(1), &rule.input) || !unescape(fields.at(2), &rule.expected)) {
      *error = QStringLiteral("%1:%2: not rule TAB input TAB answer").arg(tablePath()).arg(i + 1);
      return false;
    }
    rule.rule = fields.at(0);
    cases->append(rule);
  }
  return true;
}

// Turns the yes or no of the path rule into the table's words, so that all rules compare as bytes.
// A misspelt rule gives a text that shows up in the failed comparison.
QByteArray cppAnswer(const RuleCase &rule) {
  if (rule.rule == "json")
    return CatalogueRules::jsonText(rule.input);
  if (rule.rule == "path")
    return CatalogueRules::isRepositoryPath(rule.input) ? "usable" : "outside";
  if (rule.rule == "lower")
    return CatalogueRules::asciiLower(rule.input);
  if (rule.rule == "day")
    return CatalogueRules::sortableDay(rule.input);
  return "unknown rule";
}

} // namespace

class CatalogueRulesTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void sameAnswers_data();
  void sameAnswers();

private:
  QVector<RuleCase> _cases;
  // PHP's answer to each case, by its line in the table.
  QHash<int, QByteArray> _phpAnswers;
};

void CatalogueRulesTest::initTestCase() {
  QString error;
  QVERIFY2(readTable(&_cases, &error), qPrintable(error));
  QVERIFY(!_cases.isEmpty());

  orvtest::RunOptions options;
  options.timeoutMs = 30000;
  // With display_errors=stderr PHP's messages stay out of the answers on standard output, and the
  // check below fails on a mere warning too, even if PHP ends with success.
  const orvtest::ProcessResult php =
      orvtest::runProcess(PhpServer::executable(),
                          {QStringLiteral("-d"), QStringLiteral("display_errors=stderr"),
                           QStringLiteral(ORVIA_CATALOGUE_RULES_DIR "/catalogue-rules.php"),
                           configuredScriptsFolder() + QStringLiteral("/pluginserver.php"), tablePath()},
                          options);
  QVERIFY2(php.succeeded() && php.standardError.isEmpty(), qPrintable(php.describe()));
  for (const QByteArray &line : php.standardOutput.split('\n')) {
    const int space = line.indexOf(' ');
    // An answer is the line number, a space and the bytes in hex: "12 6162" stores "ab" under 12.
    // Hex lets an answer hold line breaks. The empty piece after the last line break has no space
    // and is skipped.
    if (space > 0)
      _phpAnswers.insert(line.left(space).toInt(), QByteArray::fromHex(line.mid(space + 1)));
  }
  // A case without an answer would later read as an empty one, and pass where the table expects
  // nothing; equal counts rule that out.
  QCOMPARE(_phpAnswers.size(), _cases.size());
}

void CatalogueRulesTest::sameAnswers_data() {
  QTest::addColumn<QString>("side");
  QTest::addColumn<QByteArray>("answer");
  QTest::addColumn<QByteArray>("expected");
  for (const RuleCase &rule : _cases) {
    // Percent-encoding keeps the row name printable: a tab becomes %09. Rule and input are filled
    // in by one call, so percent signs from the input are not taken for place markers.
    const QString name =
        QStringLiteral("line %1, %2 \"%3\"")
            .arg(rule.line)
            .arg(QString::fromLatin1(rule.rule), QString::fromLatin1(rule.input.toPercentEncoding(" /\"")));
    QTest::newRow(qPrintable(name + QStringLiteral(", C++"))) << "C++" << cppAnswer(rule) << rule.expected;
    QTest::newRow(qPrintable(name + QStringLiteral(", PHP"))) << "PHP" << _phpAnswers.value(rule.line) << rule.expected;
  }
}

void CatalogueRulesTest::sameAnswers() {
  QFETCH(QString, side);
  QFETCH(QByteArray, answer);
  QFETCH(QByteArray, expected);
  QCOMPARE(answer, expected);
}

QTEST_GUILESS_MAIN(CatalogueRulesTest)
#include "tst_cataloguerules.moc"
