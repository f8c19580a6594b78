/*
 * Registers the three signing options with a parser and turns --valid-for into a day count, with 0
 * standing for an unusable value.
 */
#include "SigningOptions.h"

namespace minisign {

void SigningOptions::addTo(QCommandLineParser &parser) const {
  for (const QCommandLineOption *option : {&signKey, &validFor, &repositoryName})
    parser.addOption(*option);
}

int SigningOptions::validDays(const QCommandLineParser &parser) const {
  bool number = false;
  const int days = parser.value(validFor).toInt(&number);
  return number && days >= 1 && days <= 3650 ? days : 0;
}

} // namespace minisign
