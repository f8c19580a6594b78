/*
 * Implements a keyed list of owned, type-erased values, and the readable form of type names.
 * Values enter as clones and leave through remove, clear or replacement, each of which deletes
 * them, so no two sets share a value. Lookups scan the list from the front, and setData keeps keys
 * unique.
 */
#include <orv/DataSet.h>

#include <cxxabi.h>
#include <cstdlib>
#include <memory>

namespace orv {

DataMem::~DataMem() = default;
DataType::~DataType() = default;

DataSet::DataSet(const DataSet &other) {
  // setData accepts a null value, so a copy must too.
  for (const auto &entry : other._data)
    _data.emplace_back(entry.first, entry.second ? entry.second->clone() : nullptr);
}

DataSet &DataSet::operator=(const DataSet &other) {
  if (this != &other) {
    // Cloning comes before clearing, so an exception while copying leaves this set unchanged.
    DataSet copy(other);
    clear();
    _data.swap(copy._data);
  }
  return *this;
}

DataSet::~DataSet() { clear(); }

void DataSet::clear() {
  for (auto &entry : _data)
    delete entry.second;
  _data.clear();
}

void DataSet::setData(const std::string &key, const DataType *value) {
  // Cloned before the old value is deleted, because value may be the very object stored under this
  // key.
  DataType *copy = value ? value->clone() : nullptr;
  for (auto &entry : _data) {
    if (entry.first == key) {
      delete entry.second;
      entry.second = copy;
      return;
    }
  }
  _data.emplace_back(key, copy);
}

// The set keeps ownership: the pointer dangles once the key is replaced or removed. Null means a
// missing key or a stored null; exists() tells them apart.
const DataType *DataSet::getData(const std::string &key) const {
  for (const auto &entry : _data)
    if (entry.first == key)
      return entry.second;
  return nullptr;
}

bool DataSet::exists(const std::string &key) const {
  for (const auto &entry : _data)
    if (entry.first == key)
      return true;
  return false;
}

bool DataSet::remove(const std::string &key) {
  for (auto it = _data.begin(); it != _data.end(); ++it) {
    if (it->first == key) {
      delete it->second;
      _data.erase(it);
      return true;
    }
  }
  return false;
}

std::string demangleClassName(const char *className, bool hideNs) {
  if (className == nullptr)
    return std::string();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free; when it fails, the input
  // name is used unchanged.
  std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(className, nullptr, nullptr, &status),
                                                    std::free);
  std::string name = (status == 0 && demangled) ? std::string(demangled.get()) : std::string(className);
  if (name == "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >" ||
      name == "std::basic_string<char, std::char_traits<char>, std::allocator<char> >")
    name = "std::string";
  if (hideNs) {
    // Drop every namespace qualifier outside template arguments.
    int depth = 0;
    // Ends up just past the last "::" at depth 0: "orv::TypedData<std::string>" gives 5 and so
    // "TypedData<std::string>", as the "::" inside the brackets is skipped.
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
      if (name[i] == '<')
        ++depth;
      else if (name[i] == '>')
        --depth;
      else if (depth == 0 && name[i] == ':' && name[i + 1] == ':')
        cut = i + 2;
    }
    if (cut != std::string::npos)
      name = name.substr(cut);
  }
  return name;
}

} // namespace orv
