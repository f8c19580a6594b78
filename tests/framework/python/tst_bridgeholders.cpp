// The typed value holders and the parameter set that carry values to Python.
#include "PythonTestSupport.h"

#include <orv/DataSet.h>
#include <orv/Graph.h>
#include <orv/PluginProgress.h>

#include <QStringList>
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

using orvtest::CountingGraph;
using orvtest::CountingProgress;

namespace {

// Joins the keys in the order getValues() yields them, so one comparison checks both which keys
// are there and their order.
QString keysOf(const orv::DataSet &set) {
  QStringList keys;
  for (const auto &entry : set.getValues())
    keys << QString::fromStdString(entry.first);
  return keys.join(QLatin1Char(','));
}

} // namespace

// Qt Test runs a slot ending in _data first and then calls the slot it is named after once per
// row. These tests use the holders and the set directly and run no Python.
class BridgeHoldersTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void setKeepsItsOwnCopy_data();
  void setKeepsItsOwnCopy();
  void cloneOutlivesSource_data();
  void cloneOutlivesSource();
  void pointerHoldersNeverDeleteThePointee_data();
  void pointerHoldersNeverDeleteThePointee();
  void typeNames_data();
  void typeNames();
  void keysKeepTheirPlace_data();
  void keysKeepTheirPlace();
};

void BridgeHoldersTest::setKeepsItsOwnCopy_data() {
  QTest::addColumn<QString>("kind");
  QTest::newRow("string changed after set") << "string changed";
  QTest::newRow("string destroyed after set") << "string destroyed";
  QTest::newRow("graph pointer variable reassigned") << "graph pointer";
  QTest::newRow("progress pointer variable reassigned") << "progress pointer";
  QTest::newRow("int changed after set") << "int";
}

// A row stores a value, changes or destroys the caller's variable, then reads the key back. For
// the pointer rows the copy in question is that of the pointer, not of the object behind it.
void BridgeHoldersTest::setKeepsItsOwnCopy() {
  QFETCH(QString, kind);
  orv::DataSet set;
  if (kind == QLatin1String("string changed")) {
    std::string token = "EAAB-first-token";
    set.set("param2", token);
    token.assign("changed by the caller");
    std::string stored;
    QVERIFY(set.get("param2", stored));
    QCOMPARE(stored, std::string("EAAB-first-token"));
  } else if (kind == QLatin1String("string destroyed")) {
    {
      // Long enough to live on the heap, so a shared buffer would show.
      auto folder = std::make_unique<std::string>(200, 'x');
      // The unique_ptr frees the string when the block closes, so a set that kept its address
      // would read freed memory in get().
      set.set("param4", *folder);
    }
    std::string stored;
    QVERIFY(set.get("param4", stored));
    QCOMPARE(stored, std::string(200, 'x'));
  } else if (kind == QLatin1String("graph pointer")) {
    orv::Graph first;
    orv::Graph second;
    orv::Graph *graph = &first;
    set.set("param1", graph);
    // Only the local variable moves to the second object; the set must still answer with &first.
    graph = &second;
    orv::Graph *stored = nullptr;
    QVERIFY(set.get("param1", stored));
    QCOMPARE(stored, &first);
  } else if (kind == QLatin1String("progress pointer")) {
    orv::PluginProgress first;
    orv::PluginProgress second;
    orv::PluginProgress *progress = &first;
    set.set("param3", progress);
    progress = &second;
    orv::PluginProgress *stored = nullptr;
    QVERIFY(set.get("param3", stored));
    QCOMPARE(stored, &first);
  } else {
    int count = 41;
    set.set("count", count);
    count = -1;
    // Starts at 0, which is neither 41 nor -1, so a get() that wrote nothing would not pass the
    // comparison.
    int stored = 0;
    QVERIFY(set.get("count", stored));
    QCOMPARE(stored, 41);
  }
}

void BridgeHoldersTest::cloneOutlivesSource_data() {
  QTest::addColumn<bool>("nullValue");
  QTest::addColumn<QByteArray>("text");
  QTest::newRow("empty string") << false << QByteArray();
  QTest::newRow("short string") << false << QByteArray("token");
  QTest::newRow("heap string") << false << QByteArray(300, 'a');
  // A lone \xe9 is not valid UTF-8. The holder must carry the bytes as they are, without
  // converting them.
  QTest::newRow("latin-1 bytes") << false << QByteArray("caf\xe9");
  // The text column is not used here: the holder is built around a null value pointer.
  QTest::newRow("null holder") << true << QByteArray();
}

void BridgeHoldersTest::cloneOutlivesSource() {
  QFETCH(bool, nullValue);
  QFETCH(QByteArray, text);
  const std::string expected(text.constData(), std::size_t(text.size()));
  // The string is handed to the holder, and the test never frees it itself.
  auto *source = new orv::TypedData<std::string>(nullValue ? nullptr : new std::string(expected));
  std::unique_ptr<orv::DataType> clone(source->clone());
  QVERIFY(clone);
  // Different addresses show that the string was duplicated. The null row is left out because two
  // null pointers would compare equal.
  if (!nullValue)
    QVERIFY(clone->value != source->value);
  // The source goes first, so the checks below can only succeed on what the clone holds itself.
  delete source;
  if (nullValue) {
    QVERIFY(clone->value == nullptr);
  } else {
    QVERIFY(clone->value != nullptr);
    QCOMPARE(*static_cast<std::string *>(clone->value), expected);
  }
  // Checked for the null row too: the type name must not depend on there being a value.
  QCOMPARE(clone->getTypeName(), std::string("Ss"));
}

void BridgeHoldersTest::pointerHoldersNeverDeleteThePointee_data() {
  QTest::addColumn<QString>("path");
  QTest::newRow("graph holder destroyed") << "graph holder";
  QTest::newRow("graph holder cloned, both destroyed") << "graph clone";
  QTest::newRow("graph in a set, set destroyed") << "graph set";
  QTest::newRow("graph replaced under the same key") << "graph replaced";
  QTest::newRow("graph in a set copied and assigned") << "graph set copies";
  QTest::newRow("progress holder cloned, both destroyed") << "progress clone";
  QTest::newRow("progress in a set, key removed") << "progress removed";
}

// Two things are on the heap: the slot that stores the pointer, and the object it points to.
// Destroying a holder may release the slot but must leave the object alone, whichever way the
// holder goes away.
void BridgeHoldersTest::pointerHoldersNeverDeleteThePointee() {
  QFETCH(QString, path);
  // The counters are static and keep their values from row to row, so they are reset before the
  // new objects are made.
  CountingGraph::destroyed = 0;
  CountingProgress::destroyed = 0;
  auto *graph = new CountingGraph;
  auto *progress = new CountingProgress;
  // The holders are tested with the base pointer types, since a CountingGraph * would be a
  // different type with another type name.
  orv::Graph *graphPointer = graph;
  orv::PluginProgress *progressPointer = progress;

  if (path == QLatin1String("graph holder")) {
    delete new orv::TypedData<orv::Graph *>(new orv::Graph *(graphPointer));
  } else if (path == QLatin1String("graph clone")) {
    auto *holder = new orv::TypedData<orv::Graph *>(new orv::Graph *(graphPointer));
    orv::DataType *clone = holder->clone();
    // The holder's value is the address of the slot, hence the cast to a pointer to a pointer and
    // the extra dereference.
    QCOMPARE(*static_cast<orv::Graph **>(clone->value), graphPointer);
    delete holder;
    delete clone;
  } else if (path == QLatin1String("graph set")) {
    orv::DataSet set;
    set.set("param1", graphPointer);
  } else if (path == QLatin1String("graph replaced")) {
    orv::DataSet set;
    set.set("param1", graphPointer);
    // Drops the first holder while the set is still alive. A size of 1 shows that the key was
    // replaced and not added twice.
    set.set("param1", static_cast<orv::Graph *>(nullptr));
    QCOMPARE(set.size(), std::size_t(1));
  } else if (path == QLatin1String("graph set copies")) {
    orv::DataSet set;
    set.set("param1", graphPointer);
    // Covers the copy constructor and the assignment separately. Three sets carry the same pointer
    // when the block closes and destroys them.
    orv::DataSet copy(set);
    orv::DataSet assigned;
    assigned = copy;
    orv::Graph *stored = nullptr;
    QVERIFY(assigned.get("param1", stored));
    QCOMPARE(stored, graphPointer);
  } else if (path == QLatin1String("progress clone")) {
    auto *holder = new orv::TypedData<orv::PluginProgress *>(new orv::PluginProgress *(progressPointer));
    orv::DataType *clone = holder->clone();
    delete holder;
    delete clone;
  } else {
    orv::DataSet set;
    set.set("param3", progressPointer);
    QVERIFY(set.remove("param3"));
  }

  // Read after the branch has closed, so the destructors of the local sets have already run.
  QCOMPARE(CountingGraph::destroyed, 0);
  QCOMPARE(CountingProgress::destroyed, 0);
  // Still whole: usable, and deleted exactly once by its owner.
  QCOMPARE(graph->addNode("still here"), 0u);
  QCOMPARE(progress->progress(1, 2), orv::ORV_CONTINUE);
  delete graph;
  delete progress;
  // A count of exactly 1 also proves that the counters work, without which the zeros above would
  // mean nothing.
  QCOMPARE(CountingGraph::destroyed, 1);
  QCOMPARE(CountingProgress::destroyed, 1);
}

void BridgeHoldersTest::typeNames_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("expected");
  QTest::addColumn<QString>("typeInfoName");
  // The framework's Python layer dispatches on these Itanium names.
  QTest::newRow("graph pointer") << "graph"
                                 << "PN3orv5GraphE" << typeid(orv::Graph *).name();
  // In this scheme P marks a pointer, N and E enclose a nested name, and a number gives the length
  // of the part after it: 3 for orv, 14 for PluginProgress.
  QTest::newRow("progress pointer") << "progress"
                                    << "PN3orv14PluginProgressE" << typeid(orv::PluginProgress *).name();
  // The third column stays empty because typeid may give a longer name for std::string, depending
  // on the library's string ABI. Only the short form is compared.
  QTest::newRow("string") << "string"
                          << "Ss" << QString();
}

// Null pointers are enough here, as the name must follow from the static type passed to set() and
// not from the object.
void BridgeHoldersTest::typeNames() {
  QFETCH(QString, kind);
  QFETCH(QString, expected);
  QFETCH(QString, typeInfoName);
  orv::DataSet set;
  if (kind == QLatin1String("graph"))
    set.set("value", static_cast<orv::Graph *>(nullptr));
  else if (kind == QLatin1String("progress"))
    set.set("value", static_cast<orv::PluginProgress *>(nullptr));
  else
    set.set("value", std::string("text"));
  const orv::DataType *stored = set.getData("value");
  QVERIFY(stored != nullptr);
  QCOMPARE(QString::fromStdString(stored->getTypeName()), expected);
  // The clone belongs to the caller, while the stored holder stays with the set and is not deleted
  // here.
  std::unique_ptr<orv::DataType> clone(stored->clone());
  QCOMPARE(QString::fromStdString(clone->getTypeName()), expected);
  if (!typeInfoName.isEmpty())
    QCOMPARE(QString::fromStdString(stored->getTypeName()), typeInfoName);
}

void BridgeHoldersTest::keysKeepTheirPlace_data() {
  QTest::addColumn<QStringList>("keys");
  QTest::addColumn<QString>("expected");
  QTest::newRow("the four parameters") << QStringList{"param1", "param2", "param3", "param4"}
                                       << "param1,param2,param3,param4";
  QTest::newRow("not sorted") << QStringList{"param4", "param1", "param3"} << "param4,param1,param3";
  QTest::newRow("a key set again keeps its place")
      << QStringList{"param1", "param2", "param1", "param3"} << "param1,param2,param3";
}

void BridgeHoldersTest::keysKeepTheirPlace() {
  QFETCH(QStringList, keys);
  QFETCH(QString, expected);
  orv::DataSet set;
  // The value is the index in the list. In the repeated row param1 is set to 0 and later to 2, yet
  // keeps the first place.
  for (int i = 0; i < keys.size(); ++i)
    set.set(keys.at(i).toStdString(), i);
  QCOMPARE(keysOf(set), expected);
  // Each key holds the value of its last set.
  for (int i = 0; i < keys.size(); ++i) {
    int stored = -1;
    QVERIFY(set.get(keys.at(i).toStdString(), stored));
    // For the repeated param1 the expected value is 2 at both i = 0 and i = 2, because
    // lastIndexOf() finds the later set.
    QCOMPARE(stored, int(keys.lastIndexOf(keys.at(i))));
  }
}

QTEST_GUILESS_MAIN(BridgeHoldersTest)
#include "tst_bridgeholders.moc"
