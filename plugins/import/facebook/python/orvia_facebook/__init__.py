"""Builds a graph from a Facebook account's friends network.

The plug-in socialgraph calls importFacebookGraph() with the graph to fill, the
access token its login dialog captured, its progress reporter and the folder
for avatars (empty: no avatars), and getTempDir() for the default folder.

Only the standard library is used. The token travels in an Authorization
header and nowhere else: not in URLs, not in texts handed to the progress
reporter, not to any host but the API's own.
"""

import concurrent.futures
import http.client
import json
import os
import re
import socket
import ssl
import stat
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

try:
    from ._settings import GRAPH_API_URL
except ImportError:  # a copy of the sources without the build's settings
    GRAPH_API_URL = "https://graph.facebook.com/v21.0"

try:
    import _orvia
    _CANCEL, _STOP = _orvia.CANCEL, _orvia.STOP
except ImportError:  # outside the framework, for instance a plain python3
    _CANCEL, _STOP = 0, 1

# Seconds without data before a request gives up.
REQUEST_TIMEOUT = 15.0
# Tries of a rate-limited request, and the longest wait between two.
RATE_LIMIT_TRIES = 3
RATE_LIMIT_MAX_WAIT = 30.0
RATE_LIMIT_FIRST_WAIT = 1.0
AVATAR_DOWNLOADS = 8
FRIENDS_PAGE_SIZE = 100
# An avatar bigger than this is not a profile picture.
AVATAR_MAX_BYTES = 8 * 1024 * 1024

# Error codes of the service: the token, the permissions, the rate limits.
_TOKEN_CODES = {190}
_PERMISSION_CODES = {10, 200}
_RATE_LIMIT_CODES = {4, 17, 32}
# Person ids become file names: nothing that could leave the avatars folder.
_SAFE_ID = re.compile(r"[0-9A-Za-z_]{1,64}")


class FacebookError(Exception):
    """A failure with the sentence the user is shown."""


class _Stopped(Exception):
    def __init__(self, cancelled):
        super().__init__("stopped")
        self.cancelled = cancelled


def getTempDir():
    """The per-user folder for avatars, created on demand, readable by its owner only."""
    folder = os.path.join(tempfile.gettempdir(), "orvia-facebook-%d" % os.getuid())
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(folder)
    # In a shared temporary folder someone else may have planted the name first.
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
        raise OSError("%s is not a folder of this user" % folder)
    if stat.S_IMODE(info.st_mode) != 0o700:
        os.chmod(folder, 0o700)
    return folder


class _NoProgress:
    def progress(self, step, maxStep):
        return 2

    def setComment(self, text):
        pass

    def setError(self, text):
        pass


class _HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    # The Authorization header is sent unredirected, so no redirect carries it;
    # a redirect may still not fall back to clear text.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if urllib.parse.urlsplit(newurl).scheme != "https":
            raise urllib.error.HTTPError(newurl, code, "redirect to a non-https address", headers, fp)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def _without_token(url):
    # The service may repeat the token in its next-page addresses; it goes in the header only.
    parts = urllib.parse.urlsplit(url)
    query = [(key, value) for key, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
             if key != "access_token"]
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


def _origin(url):
    parts = urllib.parse.urlsplit(url)
    port = parts.port or (443 if parts.scheme == "https" else 80)
    return (parts.scheme, (parts.hostname or "").lower(), port)


class _Client:
    def __init__(self, token):
        self._token = token
        self._base = GRAPH_API_URL.rstrip("/")
        self._context = ssl.create_default_context()
        self._opener = urllib.request.build_opener(
            urllib.request.HTTPSHandler(context=self._context), _HttpsOnlyRedirects())
        self.stopping = threading.Event()

    def scrub(self, text):
        text = str(text)
        if self._token:
            text = text.replace(self._token, "[token]")
            quoted = urllib.parse.quote(self._token, safe="")
            if quoted != self._token:
                text = text.replace(quoted, "[token]")
        return text

    def url(self, path, query=None):
        url = self._base + path
        if query:
            url += "?" + urllib.parse.urlencode(query)
        return url

    def same_origin(self, url):
        return _origin(url) == _origin(self._base)

    def _request(self, url):
        request = urllib.request.Request(url, headers={"Accept": "application/json"})
        if self.same_origin(url):
            request.add_unredirected_header("Authorization", "Bearer " + self._token)
        return request

    def _wait(self, seconds):
        # In short steps, so that Qt events keep being processed meanwhile.
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.stopping.is_set():
            time.sleep(min(0.05, max(0.0, end - time.monotonic())))

    def get_json(self, url, what):
        """The decoded JSON object of a GET on the API; retries rate-limited answers."""
        wait = RATE_LIMIT_FIRST_WAIT
        for attempt in range(1, RATE_LIMIT_TRIES + 1):
            try:
                with self._opener.open(self._request(url), timeout=REQUEST_TIMEOUT) as answer:
                    body = answer.read()
            except urllib.error.HTTPError as error:
                status, body, headers = error.code, _read_error_body(error), error.headers
                code, message = _service_error(body)
                limited = status == 429 or code in _RATE_LIMIT_CODES
                if limited and attempt < RATE_LIMIT_TRIES:
                    self._wait(min(_retry_after(headers, wait), RATE_LIMIT_MAX_WAIT))
                    wait *= 2
                    continue
                raise FacebookError(self.scrub(_http_sentence(status, code, message, what)))
            except (OSError, http.client.HTTPException) as error:
                raise FacebookError(self.scrub(_connection_sentence(error, what)))
            try:
                data = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                data = None
            if not isinstance(data, dict):
                raise FacebookError("Facebook sent an answer that is not the expected JSON while %s." % what)
            return data
        raise FacebookError("Facebook limits the number of requests; try again later.")

    def download(self, url, path):
        """Saves the picture at url (following its redirect) as path; raises OSError or URLError."""
        with self._opener.open(self._request(url), timeout=REQUEST_TIMEOUT) as answer:
            chunks, size = [], 0
            while True:
                if self.stopping.is_set():
                    raise _Stopped(True)
                chunk = answer.read(65536)
                if not chunk:
                    break
                size += len(chunk)
                if size > AVATAR_MAX_BYTES:
                    raise OSError("the picture is larger than %d bytes" % AVATAR_MAX_BYTES)
                chunks.append(chunk)
        if self.stopping.is_set():
            raise _Stopped(True)
        data = b"".join(chunks)
        if not data.startswith(b"\xff\xd8\xff"):
            raise OSError("the answer is not a JPEG picture")
        folder = os.path.dirname(path)
        handle, temporary = tempfile.mkstemp(prefix=".", suffix=".part", dir=folder)
        try:
            with os.fdopen(handle, "wb") as file:
                file.write(data)
                file.flush()
                os.fsync(file.fileno())
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise


_BROKEN = (ConnectionResetError, ConnectionAbortedError, BrokenPipeError, ssl.SSLEOFError,
           ssl.SSLZeroReturnError, http.client.HTTPException)


def _connection_sentence(error, what):
    reason = error.reason if isinstance(error, urllib.error.URLError) else error
    if isinstance(reason, (socket.timeout, TimeoutError)):
        return "Facebook did not answer within %g seconds while %s." % (REQUEST_TIMEOUT, what)
    if isinstance(reason, _BROKEN):
        return "The connection to Facebook broke off while %s." % what
    if isinstance(reason, ssl.SSLError):
        return "The secure connection to Facebook failed while %s: %s." % (
            what, getattr(reason, "reason", None) or reason)
    if isinstance(reason, OSError) and reason.strerror:
        reason = reason.strerror
    return "Facebook could not be reached while %s: %s." % (what, reason)


def _read_error_body(error):
    try:
        return error.read()
    except Exception:
        return b""


def _service_error(body):
    """(code, message) of the service's JSON error answer; (None, "") when it is none."""
    try:
        error = json.loads(body.decode("utf-8")).get("error")
        return (error.get("code") if isinstance(error.get("code"), int) else None,
                str(error.get("message") or ""))
    except Exception:
        return (None, "")


def _retry_after(headers, default):
    try:
        value = float(headers.get("Retry-After"))
        return max(0.0, value)
    except (TypeError, ValueError):
        return default


def _http_sentence(status, code, message, what):
    if code in _TOKEN_CODES or status == 401:
        return "The Facebook login has expired or is not valid; log in again."
    if code in _PERMISSION_CODES:
        return "Facebook refused the permission needed for %s." % what
    if status == 429 or code in _RATE_LIMIT_CODES:
        return "Facebook limits the number of requests; try again later."
    if 500 <= status < 600:
        return "Facebook answered with a server error (HTTP %d) while %s; try again later." % (status, what)
    detail = (": " + message) if message else ""
    return "Facebook answered HTTP %d while %s%s." % (status, what, detail)


class _Import:
    def __init__(self, graph, token, progress, folder):
        self.graph = graph
        self.progress = progress
        self.folder = folder
        self.client = _Client(token)
        self.people = []  # (node, id, name)
        self.step = 0
        self.maximum = 1

    def comment(self, text):
        self.progress.setComment(self.client.scrub(text))

    def advance(self, steps=1):
        self.step += steps
        self.maximum = max(self.maximum, self.step)
        state = self.progress.progress(self.step, self.maximum)
        if state == _CANCEL:
            raise _Stopped(True)
        if state == _STOP:
            raise _Stopped(False)

    def add_person(self, entry):
        if not isinstance(entry, dict) or not isinstance(entry.get("id"), str):
            raise FacebookError("Facebook sent an answer that is not the expected JSON while reading a person.")
        person_id = entry["id"]
        name = entry.get("name") if isinstance(entry.get("name"), str) else ""
        node = self.graph.addNode(name)
        self.graph.setNodeProperty(node, "name", name)
        self.graph.setNodeProperty(node, "id", person_id)
        self.people.append((node, person_id, name))
        return node

    def run(self):
        avatars = 1 if self.folder else 0
        self.comment("Reading the Facebook account")
        me = self.client.get_json(self.client.url("/me", {"fields": "id,name"}), "reading the account")
        account = self.add_person(me)
        self.maximum = 1 + avatars
        self.advance()

        url = self.client.url("/me/friends", {"fields": "id,name", "limit": FRIENDS_PAGE_SIZE})
        friends, total = 0, None
        asked = set()
        while url and url not in asked:
            asked.add(url)
            page = self.client.get_json(url, "downloading the friends list")
            entries = page.get("data")
            if not isinstance(entries, list):
                raise FacebookError("Facebook sent an answer that is not the expected JSON "
                                   "while downloading the friends list.")
            summary = page.get("summary")
            if isinstance(summary, dict) and isinstance(summary.get("total_count"), int):
                total = summary["total_count"]
            for entry in entries:
                node = self.add_person(entry)
                edge = self.graph.addEdge(account, node)
                self.graph.setEdgeProperty(edge, "relation", "friend")
                friends += 1
                expected = max(total or 0, friends)
                self.maximum = (1 + expected) * (1 + avatars)
                self.comment("Downloading friends %d/%s" % (friends, total if total is not None else "?"))
                self.advance()
            paging = page.get("paging")
            url = paging.get("next") if isinstance(paging, dict) else None
            if url is not None and (not isinstance(url, str) or not self.client.same_origin(url)):
                raise FacebookError("Facebook pointed the next page of friends to another address; "
                                   "the import stops so that the login goes nowhere else.")
            if not entries:
                break
            url = _without_token(url) if url else None
        self.maximum = self.step + (len(self.people) if avatars else 0)
        self.advance(0)
        if avatars:
            self.download_avatars()
        self.comment("Imported %d friends" % friends)
        return True

    def download_avatars(self):
        try:
            os.makedirs(self.folder, exist_ok=True)
        except OSError as error:
            self.comment("Avatars not downloaded: cannot create %s (%s)" % (self.folder, error.strerror))
            return
        total, done, failed = len(self.people), 0, 0
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=AVATAR_DOWNLOADS,
                                                     thread_name_prefix="orvia-avatar")
        pending = {}
        try:
            for node, person_id, name in self.people:
                if not _SAFE_ID.fullmatch(person_id):
                    failed += 1
                    done += 1
                    self.comment("Avatar of %s not downloaded: unusable id" % name)
                    self.advance()
                    continue
                path = os.path.join(self.folder, person_id + ".jpg")
                url = self.client.url("/%s/picture" % urllib.parse.quote(person_id), {"type": "normal"})
                pending[pool.submit(self.client.download, url, path)] = (node, name, path)
            # Carrier calls stay on this thread; short waits let Qt events run in between.
            while pending:
                finished, _ = concurrent.futures.wait(pending, timeout=0.05,
                                                      return_when=concurrent.futures.FIRST_COMPLETED)
                for future in finished:
                    node, name, path = pending.pop(future)
                    done += 1
                    error = future.exception()
                    if error is None:
                        self.graph.setNodeProperty(node, "avatar", path)
                        self.comment("Downloading avatars %d/%d" % (done, total))
                    else:
                        failed += 1
                        self.comment("Avatar of %s not downloaded: %s" % (name, _avatar_reason(error)))
                    self.advance()
        finally:
            if pending:
                # Left early: running downloads give up at their next piece.
                self.client.stopping.set()
            pool.shutdown(wait=True, cancel_futures=True)


def _avatar_reason(error):
    if isinstance(error, urllib.error.HTTPError):
        return "HTTP %d" % error.code
    if isinstance(error, urllib.error.URLError):
        error = error.reason
    if isinstance(error, (socket.timeout, TimeoutError)):
        return "no answer within %g seconds" % REQUEST_TIMEOUT
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def importFacebookGraph(graph, accessToken, pluginProgress, avatarsFolder):
    """Fills graph with the account and its friends; True on success or stop, False otherwise."""
    progress = pluginProgress if pluginProgress is not None else _NoProgress()
    if graph is None:
        progress.setError("The Facebook import has no graph to fill.")
        return False
    if not accessToken:
        progress.setError("The Facebook import has no login; log in again.")
        return False
    work = _Import(graph, accessToken, progress, avatarsFolder or "")
    try:
        return work.run()
    except _Stopped as stop:
        work.client.stopping.set()
        return not stop.cancelled
    except FacebookError as error:
        progress.setError(work.client.scrub(error))
        return False
    except Exception as error:  # a clear sentence rather than a traceback alone
        progress.setError(work.client.scrub("The Facebook import failed: %s (%s)."
                                            % (error, type(error).__name__)))
        return False
