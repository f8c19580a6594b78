#ifndef ORV_PLUGINPROGRESS_H
#define ORV_PLUGINPROGRESS_H

#include <string>

#include <orv/OrviaExport.h>

namespace orv {

enum ProgressState { ORV_CANCEL = 0, ORV_STOP = 1, ORV_CONTINUE = 2 };

// Progress reporter handed to long-running plug-ins; the base only remembers what it was told.
class ORV_EXPORT PluginProgress {
public:
  virtual ~PluginProgress();

  virtual ProgressState progress(int step, int maxStep);
  virtual void setComment(const std::string &comment);
  virtual void setError(const std::string &error);

  int step() const { return _step; }
  int maxStep() const { return _maxStep; }
  const std::string &comment() const { return _comment; }
  const std::string &error() const { return _error; }

private:
  int _step = 0;
  int _maxStep = 0;
  std::string _comment;
  std::string _error;
};

} // namespace orv

#endif
