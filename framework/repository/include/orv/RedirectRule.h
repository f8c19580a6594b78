#ifndef ORV_REDIRECTRULE_H
#define ORV_REDIRECTRULE_H

#include <orv/OrviaExport.h>

#include <QUrl>

namespace orv {

// fetch.php may send the client to the repository's own origin (scheme, host, port) or to the
// site base URL the repository was added with; anywhere else is refused.
class ORV_EXPORT RedirectRule {
public:
  static bool allows(const QUrl &repository, const QUrl &siteBase, const QUrl &target);
  static bool sameOrigin(const QUrl &a, const QUrl &b);
};

} // namespace orv

#endif
