#include <orv/Categories.h>
#include <orv/Plugin.h>
#include <orv/PluginRegistration.h>

namespace {

// Writes one line per node with its label and its degree.
class CsvExport : public orv::Plugin {
public:
  explicit CsvExport(orv::PluginContext *) {
    // The degree column comes from the measure plug-in.
    addDependency("Degree Measure", "1.2.0");

    addParameter({"separator", "string", "Field separator, \",\" or \";\".", ",", false});
  }

  std::string category() const override { return orv::EXPORT_CATEGORY; }
  std::string name() const override { return "CSV Export"; }
  std::string group() const override { return "Spreadsheet"; }
  std::string author() const override { return "Orvia examples"; }
  std::string date() const override { return "11/03/2024"; }
  std::string info() const override {
    return "Writes the nodes as comma-separated values: id, label and degree, with the "
           "columns listed in columns.csv.";
  }
  std::string release() const override { return "0.9.0"; }
};

ORV_PLUGIN(CsvExport)

} // namespace
