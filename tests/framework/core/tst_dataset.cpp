/*
 * Tests how an orv::DataSet keeps its entries and how orv::demangleClassName turns type names into
 * readable ones. The ordering rows are small scripts: apply turns each step into a call on the
 * set, and describe flattens the result into strings to compare with the row. The other set tests
 * call the set directly and check that stored values are clones, that null values are accepted and
 * that a read must ask for the stored type. Each test builds its own set, so the tests share no
 * state.
 */
#include <orv/DataSet.h>
#include <orv/Graph.h>
#include <orv/PluginProgress.h>

#include <QStringList>
#include <QtTest>

#include <list>
#include <string>
#include <typeinfo>

namespace orv {
namespace fixtures {
// These types sit in named namespaces because the expected texts spell out the whole path. In the
// unnamed namespace below, the demangled name would carry an extra part for it.
struct Outer {
  struct Inner {};
};
} // namespace fixtures
} // namespace orv

namespace {

// Keys of a set in its order, with the int stored under each ("-" when none).
QStringList describe(const orv::DataSet &set) {
  QStringList description;
  for (const auto &entry : set.getValues()) {
    int value = 0;
    // A failed get covers an entry without a value as well as one of another type, so both show up
    // as "key=-" instead of vanishing from the description.
    const bool has = set.get(entry.first, value);
    description << QString::fromStdString(entry.first) + '=' + (has ? QString::number(value) : QString("-"));
  }
  return description;
}

// One step of a table row: "key=value" sets an int, "-key" removes.
void apply(orv::DataSet &set, const QString &step) {
  // The first character alone decides on removal, so a key that begins with a minus sign can't be
  // set through a step.
  if (step.startsWith('-')) {
    set.remove(step.mid(1).toStdString());
    return;
  }
  // Splitting keeps empty parts: "=5" gives an empty key and the value 5. A step without "=" would
  // set 0, because value(1) then returns an empty string.
  const QStringList parts = step.split('=');
  set.set<int>(parts.value(0).toStdString(), parts.value(1).toInt());
}

} // namespace

// Qt Test runs a slot ending in _data first, then calls its namesake once for each row added
// there.
class DataSetTest : public QObject {
  Q_OBJECT

private slots:
  void keepsInsertionOrder_data();
  void keepsInsertionOrder();
  void storesItsOwnClone();
  void storesNullValue();
  void copiesAreDeep_data();
  void copiesAreDeep();
  void getChecksTheType_data();
  void getChecksTheType();
  void demanglesClassNames_data();
  void demanglesClassNames();
};

void DataSetTest::keepsInsertionOrder_data() {
  QTest::addColumn<QStringList>("steps");
  QTest::addColumn<QStringList>("expected");

  QTest::newRow("distinct keys") << QStringList{"b=1", "a=2", "c=3"} << QStringList{"b=1", "a=2", "c=3"};
  // Setting "first" again changes 1 to 10 but leaves the entry ahead of "second": replacing is not
  // the same as removing and adding.
  QTest::newRow("replaced key keeps its place")
      << QStringList{"first=1", "second=2", "first=10"} << QStringList{"first=10", "second=2"};
  QTest::newRow("replaced in the middle")
      << QStringList{"a=1", "b=2", "c=3", "b=20"} << QStringList{"a=1", "b=20", "c=3"};
  // After "-a" only b is left, so "a=3" is a new entry and goes behind it. The old position is not
  // remembered.
  QTest::newRow("removed key comes back last") << QStringList{"a=1", "b=2", "-a", "a=3"} << QStringList{"b=2", "a=3"};
  QTest::newRow("removing an unknown key") << QStringList{"a=1", "-zz"} << QStringList{"a=1"};
  QTest::newRow("empty key is a key") << QStringList{"=5", "x=1", "=6"} << QStringList{"=6", "x=1"};
  QTest::newRow("nothing") << QStringList{} << QStringList{};
}

void DataSetTest::keepsInsertionOrder() {
  QFETCH(QStringList, steps);
  QFETCH(QStringList, expected);

  orv::DataSet set;
  for (const QString &step : steps)
    apply(set, step);
  QCOMPARE(describe(set), expected);
  QCOMPARE(int(set.size()), expected.size());
  QCOMPARE(set.empty(), expected.isEmpty());
}

void DataSetTest::storesItsOwnClone() {
  orv::DataSet set;
  auto *original = new orv::TypedData<std::string>(new std::string("before"));
  set.setData("text", original);

  const orv::DataType *stored = set.getData("text");
  // The set must hold neither the object passed in nor its value pointer. Comparing only the outer
  // objects would miss a clone that shares the value.
  QVERIFY(stored != nullptr);
  QVERIFY(stored != original);
  QVERIFY(stored->value != original->value);
  *static_cast<std::string *>(original->value) = "after";
  // The original is changed and then deleted before the set is read, so a set that still leaned on
  // it could not return "before".
  delete original;

  std::string value;
  QVERIFY(set.get("text", value));
  QCOMPARE(value, std::string("before"));
  QCOMPARE(stored->getTypeName(), orv::typeNameOf<std::string>());
}

void DataSetTest::storesNullValue() {
  orv::DataSet set;
  set.set<int>("a", 1);
  // There are two kinds of missing value: an entry with no DataType at all, and below it a
  // DataType whose value pointer is null. Both keep their key in the set.
  set.setData("none", nullptr);
  orv::TypedData<int> hollow(nullptr);
  // The object lives on the stack, so the set must clone it and never take ownership of the
  // pointer.
  set.setData("hollow", &hollow);

  QVERIFY(set.exists("none"));
  int value = 7;
  QVERIFY(!set.get("none", value));
  QVERIFY(!set.get("hollow", value));
  // A failed get leaves the output variable alone, hence the 7 set before both calls.
  QCOMPARE(value, 7);

  // A set holding such entries must copy and assign like any other.
  orv::DataSet copy(set);
  QCOMPARE(describe(copy), describe(set));
  orv::DataSet assigned;
  assigned.set<int>("old", 3);
  assigned = set;
  // Assignment replaces the whole content: "old" is gone, and the order of the source is kept,
  // null entries included.
  QCOMPARE(describe(assigned), (QStringList{"a=1", "none=-", "hollow=-"}));
}

void DataSetTest::copiesAreDeep_data() {
  QTest::addColumn<bool>("assign");
  QTest::newRow("copy construction") << false;
  QTest::newRow("assignment over a filled set") << true;
}

void DataSetTest::copiesAreDeep() {
  QFETCH(bool, assign);

  orv::DataSet source;
  source.set<int>("n", 1);
  source.set<std::string>("s", "one");
  orv::DataSet copy;
  if (assign) {
    copy.set<int>("stale", 9);
    copy = source;
  } else {
    // This copy is destroyed at the end of the block, so the checks below also show that the
    // values outlive the set they were copied from.
    orv::DataSet constructed(source);
    copy = constructed;
  }
  // Changing, replacing and adding in the source after the copy must not reach it: the copy still
  // has n=1 and s="one", and no "added".
  source.set<int>("n", 2);
  source.set<std::string>("s", "two");
  source.set<int>("added", 3);

  int n = 0;
  std::string s;
  QVERIFY(copy.get("n", n));
  QVERIFY(copy.get("s", s));
  QCOMPARE(n, 1);
  QCOMPARE(s, std::string("one"));
  QVERIFY(!copy.exists("added"));
  QVERIFY(!copy.exists("stale"));
  QVERIFY(copy.getData("s")->value != source.getData("s")->value);

  // Self-assignment keeps the values.
  orv::DataSet &alias = copy;
  // An assignment that freed the old entries before cloning the source would read freed values
  // here, since both are the same set.
  copy = alias;
  QVERIFY(copy.get("s", s));
  QCOMPARE(s, std::string("one"));
}

void DataSetTest::getChecksTheType_data() {
  QTest::addColumn<QString>("stored");
  QTest::addColumn<QString>("asked");
  QTest::addColumn<bool>("found");

  QTest::newRow("int as int") << "int"
                              << "int" << true;
  // Types are matched without conversion: the stored int 42 is not found as a double, although it
  // would fit.
  QTest::newRow("int as double") << "int"
                                 << "double" << false;
  QTest::newRow("string as string") << "string"
                                    << "string" << true;
  QTest::newRow("string as int") << "string"
                                 << "int" << false;
  QTest::newRow("double as double") << "double"
                                    << "double" << true;
  // The stored text matches none of the branches in the test, so the set stays without the key
  // "k".
  QTest::newRow("missing key") << ""
                               << "int" << false;
}

void DataSetTest::getChecksTheType() {
  QFETCH(QString, stored);
  QFETCH(QString, asked);
  QFETCH(bool, found);

  orv::DataSet set;
  if (stored == "int")
    set.set<int>("k", 42);
  else if (stored == "string")
    set.set<std::string>("k", "forty-two");
  else if (stored == "double")
    set.set<double>("k", 4.2);

  bool got = false;
  if (asked == "int") {
    int value = -1;
    got = set.get("k", value);
    // The output is checked against got, not found, so a miss must leave -1 in place whatever the
    // row expected. The row's own expectation is compared at the end.
    QCOMPARE(value, got ? 42 : -1);
  } else if (asked == "double") {
    double value = -1;
    got = set.get("k", value);
    QCOMPARE(value, got ? 4.2 : -1.0);
  } else {
    std::string value = "untouched";
    got = set.get("k", value);
    QCOMPARE(value, std::string(got ? "forty-two" : "untouched"));
  }
  QCOMPARE(got, found);
}

void DataSetTest::demanglesClassNames_data() {
  QTest::addColumn<QByteArray>("typeName");
  QTest::addColumn<bool>("hideNs");
  QTest::addColumn<QString>("expected");

  // The input comes from typeid because the spelling of mangled names belongs to the compiler;
  // only the demangled result is fixed.
  QTest::newRow("class in a namespace") << QByteArray(typeid(orv::Graph).name()) << false << "orv::Graph";
  QTest::newRow("namespace hidden") << QByteArray(typeid(orv::Graph).name()) << true << "Graph";
  QTest::newRow("nested class") << QByteArray(typeid(orv::fixtures::Outer::Inner).name()) << false
                                << "orv::fixtures::Outer::Inner";
  QTest::newRow("nested class, namespaces hidden")
      << QByteArray(typeid(orv::fixtures::Outer::Inner).name()) << true << "Inner";
  QTest::newRow("std::string as this build spells it")
      << QByteArray(typeid(std::string).name()) << false << "std::string";
  QTest::newRow("std::string, abbreviated")
      << QByteArray(orv::typeNameOf<std::string>().c_str()) << false << "std::string";
  QTest::newRow("std::string, namespace hidden") << QByteArray(typeid(std::string).name()) << true << "string";
  QTest::newRow("built-in type") << QByteArray(typeid(int).name()) << false << "int";
  QTest::newRow("pointer") << QByteArray(typeid(orv::PluginProgress *).name()) << false << "orv::PluginProgress*";
  // Only the namespace of the outer type is hidden. Cutting at the last "::" of
  // "orv::TypedData<orv::Graph>" would leave "Graph>".
  QTest::newRow("template keeps its arguments")
      << QByteArray(typeid(orv::TypedData<orv::Graph>).name()) << true << "TypedData<orv::Graph>";
  // Text that can't be demangled comes back unchanged.
  QTest::newRow("not a mangled name") << QByteArray("plain text") << false << "plain text";
}

void DataSetTest::demanglesClassNames() {
  QFETCH(QByteArray, typeName);
  QFETCH(bool, hideNs);
  QFETCH(QString, expected);

  QCOMPARE(QString::fromStdString(orv::demangleClassName(typeName.constData(), hideNs)), expected);
}

// Runs under a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DataSetTest)
#include "tst_dataset.moc"
