/*
 * Accepts a target URL only when it is http or https, carries no user info, and has the same
 * scheme, host and port as the repository or, when one is set, the site base.
 */
#include <orv/RedirectRule.h>

namespace orv {

bool RedirectRule::sameOrigin(const QUrl &a, const QUrl &b) {
  // Default ports are filled in, so an https URL without a port matches one that spells out 443.
  const int defaultA = a.scheme() == QLatin1String("https") ? 443 : 80;
  const int defaultB = b.scheme() == QLatin1String("https") ? 443 : 80;
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(defaultA) == b.port(defaultB);
}

bool RedirectRule::allows(const QUrl &repository, const QUrl &siteBase, const QUrl &target) {
  if (!target.isValid() || (target.scheme() != QLatin1String("https") && target.scheme() != QLatin1String("http")))
    return false;
  if (!target.userInfo().isEmpty())
    return false;
  return sameOrigin(repository, target) || (siteBase.isValid() && !siteBase.isEmpty() && sameOrigin(siteBase, target));
}

} // namespace orv
