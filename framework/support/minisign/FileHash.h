#pragma once

#include <QString>

namespace minisign {

// BLAKE2b-512 of a file, read in blocks (what an "ED" signature signs).
bool blake2bFile(const QString &path, unsigned char *hash64, QString *error);

} // namespace minisign
