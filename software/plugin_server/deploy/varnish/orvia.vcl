vcl 4.1;

# Varnish in front of the web site that serves an Orvia plug-in repository.
# Edit the backend to point at that site; everything else can stay.
backend default {
    .host = "127.0.0.1";
    .port = "80";
}

sub vcl_recv {
    if (req.url ~ "/(list|fetch)\.php(\?|$)") {
        # The answers depend on the URL alone; a stray cookie must not make them uncacheable.
        unset req.http.Cookie;
        return (hash);
    }
    # Archives are large and already static: stream them, keep the memory for the answers.
    if (req.url ~ "\.zip(\?|$)") {
        return (pass);
    }
}

sub vcl_backend_response {
    if (bereq.url ~ "/(list|fetch)\.php(\?|$)") {
        # No stale answers after max-age; keep the object a while longer so that the
        # next fetch can be a conditional one (If-None-Match, answered 304).
        set beresp.grace = 0s;
        set beresp.keep = 1h;
    }
}
