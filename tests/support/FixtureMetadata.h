#ifndef ORV_TESTS_FIXTUREMETADATA_H
#define ORV_TESTS_FIXTUREMETADATA_H

// What a fixture plug-in declares, as raw framework bytes; no orviaRelease: the framework's own.
struct FixtureMetadata {
  const char *name;
  const char *category;
  const char *author;
  const char *date;
  const char *info;
  const char *release;
  const char *orviaRelease = nullptr;
};

#endif
