#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace minisign {

// The publishing tools' signing options, one declaration for depotBuild and depotUpload:
// --sign-key FILE, --valid-for DAYS (30 unless given) and --repository-name NAME.
struct SigningOptions {
  const QCommandLineOption signKey{QStringLiteral("sign-key"), QString(), QStringLiteral("FILE")};
  const QCommandLineOption validFor{QStringLiteral("valid-for"), QString(), QStringLiteral("DAYS"),
                                    QStringLiteral("30")};
  const QCommandLineOption repositoryName{QStringLiteral("repository-name"), QString(), QStringLiteral("NAME")};

  void addTo(QCommandLineParser &parser) const;
  // The days --valid-for gives when they are a whole number from 1 to 3650, else 0.
  int validDays(const QCommandLineParser &parser) const;
};

} // namespace minisign
