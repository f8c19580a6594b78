/*
 * Collects the parameters a plug-in declares, in declaration order, for callers to read.
 */
#ifndef ORV_WITHPARAMETER_H
#define ORV_WITHPARAMETER_H

#include <list>
#include <string>

#include <orv/OrviaExport.h>

namespace orv {

struct ORV_EXPORT ParameterDescription {
  std::string name;
  std::string type;
  std::string help;
  std::string defaultValue;
  // Defaults to true, so an optional parameter has to say false explicitly, as the example
  // plug-ins do in their fifth value.
  bool mandatory = true;
};

// The parameters a plug-in declares.
class ORV_EXPORT WithParameter {
public:
  virtual ~WithParameter();

  const std::list<ParameterDescription> &getParameters() const { return _parameters; }

protected:
  void addParameter(const ParameterDescription &parameter) { _parameters.push_back(parameter); }

private:
  std::list<ParameterDescription> _parameters;
};

} // namespace orv

#endif
