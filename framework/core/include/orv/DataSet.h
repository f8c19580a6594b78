#ifndef ORV_DATASET_H
#define ORV_DATASET_H

#include <list>
#include <string>
#include <typeinfo>
#include <utility>

#include <orv/OrviaExport.h>

namespace orv {

struct ORV_EXPORT DataMem {
  virtual ~DataMem();
};

// Holder of an untyped value; the base never frees it.
struct ORV_EXPORT DataType : public DataMem {
  explicit DataType(void *value = nullptr) : value(value) {}
  ~DataType() override;
  virtual DataType *clone() const = 0;
  virtual std::string getTypeName() const = 0;

  void *value;
};

// Run-time type name as the Itanium ABI mangles it; std::string keeps its
// standard abbreviation whatever library ABI the build uses.
template <typename T> inline std::string typeNameOf() { return typeid(T).name(); }
template <> inline std::string typeNameOf<std::string>() { return "Ss"; }

// Owns a heap-allocated T.
template <typename T> struct TypedData : public DataType {
  explicit TypedData(T *value) : DataType(value) {}
  ~TypedData() override { delete static_cast<T *>(value); }
  TypedData(const TypedData &) = delete;
  TypedData &operator=(const TypedData &) = delete;

  DataType *clone() const override { return new TypedData<T>(value ? new T(*static_cast<T *>(value)) : nullptr); }
  std::string getTypeName() const override { return typeNameOf<T>(); }
};

// Ordered (key, value) list; every stored value is a clone the set owns.
class ORV_EXPORT DataSet {
public:
  DataSet() = default;
  DataSet(const DataSet &other);
  DataSet &operator=(const DataSet &other);
  ~DataSet();

  // Stores its own clone of value; an existing key keeps its place.
  void setData(const std::string &key, const DataType *value);

  template <typename T> void set(const std::string &key, const T &value) {
    TypedData<T> dtc(new T(value));
    setData(key, &dtc);
  }

  template <typename T> bool get(const std::string &key, T &value) const {
    const DataType *data = getData(key);
    if (data == nullptr || data->value == nullptr || data->getTypeName() != typeNameOf<T>())
      return false;
    value = *static_cast<const T *>(data->value);
    return true;
  }

  const DataType *getData(const std::string &key) const;
  bool exists(const std::string &key) const;
  bool remove(const std::string &key);
  std::size_t size() const { return _data.size(); }
  bool empty() const { return _data.empty(); }
  const std::list<std::pair<std::string, DataType *>> &getValues() const { return _data; }

private:
  void clear();
  std::list<std::pair<std::string, DataType *>> _data;
};

// Class name from a type-information name; std::string in either ABI reads "std::string".
ORV_EXPORT std::string demangleClassName(const char *className, bool hideNs = false);

} // namespace orv

#endif
