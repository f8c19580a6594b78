#ifndef ORV_PYTHON_VALUECONVERSION_H
#define ORV_PYTHON_VALUECONVERSION_H

#include <Python.h>

#include <map>
#include <memory>
#include <string>

namespace orv {
struct DataType;

namespace values {

// A new reference to the Python value of a framework holder (None for an empty
// holder), or null with a Python TypeError when its type has no Python form.
PyObject *toPython(const DataType *data);

// Values converted from Python objects for the framework. The framework reads
// them through the returned pointer and never frees them, so each class keeps
// its last value until the next conversion of that class or until clear().
class ConvertedValues {
public:
  // Pointer to a value of className converted from object, or null (no Python error left set).
  void *convert(PyObject *object, const std::string &className);
  void clear();

private:
  std::map<std::string, std::unique_ptr<DataType>> _lastValues;
};

} // namespace values
} // namespace orv

#endif
