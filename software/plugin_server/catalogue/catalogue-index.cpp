// catalogue-index SERVER_XML...   writes the index beside each catalogue
// catalogue-index --xxh3 FILE     prints the checksum the index records
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

#include "CatalogueIndex.h"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) {
    std::fprintf(stderr, "usage: catalogue-index SERVER_XML... | --xxh3 FILE\n");
    return 2;
  }
  // Checksum mode needs exactly one file after the option; with any other number, each argument is
  // taken as a catalogue path.
  if (args.at(0) == QLatin1String("--xxh3") && args.size() == 2) {
    QFile file(args.at(1));
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(1)));
      return 1;
    }
    std::printf("%s\n", CatalogueIndex::xxh3Hex(file.readAll()).constData());
    return 0;
  }
  // A catalogue that fails doesn't stop the ones after it: its reason is printed, the rest are
  // still indexed, and the exit status is 1. Status 2 is kept for a call without arguments.
  int status = 0;
  for (const QString &path : args) {
    QString error;
    if (!CatalogueIndex::writeIndex(path, &error)) {
      std::fprintf(stderr, "%s\n", qPrintable(error));
      status = 1;
    }
  }
  return status;
}
