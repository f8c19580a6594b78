"""Builds a graph from a Facebook account's friends network.

The plug-in socialgraph calls importFacebookGraph() with the graph to fill, the
access token its login dialog captured, its progress reporter and the folder
for avatars (empty: no avatars), and getTempDir() for the default folder.

Only the standard library is used. The token travels in an Authorization
header and nowhere else: not in URLs, not in texts handed to the progress
reporter, not to any host but the API's own.
"""

import concurrent.futures
import contextlib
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
# Seconds one whole request may take, however steadily its bytes trickle in.
PAGE_DEADLINE = 30.0
AVATAR_DEADLINE = 60.0
# While a request runs, the progress reporter is asked this often, so that a cancel is heard.
CANCEL_POLL_INTERVAL = 0.2
# The largest API answer read; a bigger one is refused rather than held in memory.
ANSWER_MAX_BYTES = 16 * 1024 * 1024
ERROR_BODY_MAX_BYTES = 64 * 1024
# Ceilings of the friends list. The service lets an account have 5,000 friends,
# which take 50 pages of FRIENDS_PAGE_SIZE; past either ceiling the import stops.
FRIENDS_MAX = 5000
FRIENDS_PAGES_MAX = 500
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


class _Overdue(Exception):
    """A request passed its deadline and was cut off."""

    def __init__(self, seconds):
        super().__init__("not complete within %g seconds" % seconds)
        self.seconds = seconds


class _TooLarge(Exception):
    def __init__(self, limit):
        super().__init__("larger than %s" % _size_text(limit))
        self.limit = limit


def _size_text(size):
    mebibyte = 1024 * 1024
    return "%d MiB" % (size // mebibyte) if size % mebibyte == 0 else "%d bytes" % size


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


# The request of the calling thread, which the connections it opens report to.
_current = threading.local()


class _Transfer:
    """One request in flight: its deadline and its connections, which cut() shuts.

    A read blocked on a trickling server wakes only when its socket is shut, so
    the waiting thread cuts the connections of a stopped or overdue request.
    """

    def __init__(self, seconds):
        self.seconds = seconds
        self.deadline = time.monotonic() + seconds
        self.reason = None  # "stopped" or "overdue" once cut
        self._lock = threading.Lock()
        self._sockets = []

    def watch(self, sock):
        # A duplicate: it stays valid when TLS takes the socket over, and shutting
        # it shuts the one connection both name.
        handle = sock.dup()
        with self._lock:
            self._sockets.append(handle)
            cut = self.reason is not None
        if cut:
            _shut(handle)

    def cut(self, reason):
        with self._lock:
            if self.reason is None:
                self.reason = reason
            sockets = list(self._sockets)
        for handle in sockets:
            _shut(handle)

    def close(self):
        with self._lock:
            sockets, self._sockets = self._sockets, []
        for handle in sockets:
            handle.close()

    def check(self):
        if self.reason == "stopped":
            raise _Stopped(True)
        if self.reason == "overdue":
            raise _Overdue(self.seconds)


def _shut(handle):
    # Reading only: that wakes a blocked read, while a write of the other thread
    # still goes out instead of raising SIGPIPE, which an embedded Python does not ignore.
    try:
        handle.shutdown(socket.SHUT_RD)
    except OSError:
        pass


class _WatchedHttpsConnection(http.client.HTTPSConnection):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        transfer = getattr(_current, "transfer", None)

        def create_connection(address, timeout, source_address=None):
            sock = socket.create_connection(address, timeout, source_address)
            if transfer is not None:
                transfer.watch(sock)
            return sock

        self._create_connection = create_connection


class _WatchedHttpsHandler(urllib.request.HTTPSHandler):
    def https_open(self, req):
        return self.do_open(_WatchedHttpsConnection, req, context=self._context)


def _read_limited(answer, limit, stopping):
    """The body of answer, read as it arrives; raises _TooLarge past limit bytes."""
    length = answer.headers.get("Content-Length") if answer.headers is not None else None
    if length and length.strip().isdigit() and int(length) > limit:
        raise _TooLarge(limit)
    chunks, size = [], 0
    while True:
        if stopping.is_set():
            raise _Stopped(True)
        chunk = answer.read1(65536)
        if not chunk:
            break
        size += len(chunk)
        if size > limit:
            raise _TooLarge(limit)
        chunks.append(chunk)
    return b"".join(chunks)


def _without_token(url):
    # The service may repeat the token in its next-page addresses; it goes in the header only.
    parts = urllib.parse.urlsplit(url)
    query = [(key, value) for key, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
             if key != "access_token"]
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


def _page_key(url):
    # The cursor names a page; without one, the address does, its query in any order.
    parts = urllib.parse.urlsplit(url)
    query = sorted((key, value) for key, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
                   if key != "access_token")
    cursor = [value for key, value in query if key == "after"]
    if cursor:
        return ("after", cursor[0])
    return ("address", _origin(url), parts.path, tuple(query))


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
            _WatchedHttpsHandler(context=self._context), _HttpsOnlyRedirects())
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._transfers = set()

    @contextlib.contextmanager
    def _transfer(self, seconds):
        transfer = _Transfer(seconds)
        with self._lock:
            self._transfers.add(transfer)
        if self.stopping.is_set():
            transfer.cut("stopped")
        _current.transfer = transfer
        try:
            yield transfer
        finally:
            _current.transfer = None
            with self._lock:
                self._transfers.discard(transfer)
            transfer.close()

    def stop(self):
        """Ends every request in flight; later ones end at once."""
        self.stopping.set()
        with self._lock:
            transfers = list(self._transfers)
        for transfer in transfers:
            transfer.cut("stopped")

    def cut_overdue(self):
        now = time.monotonic()
        with self._lock:
            transfers = [transfer for transfer in self._transfers if transfer.deadline < now]
        for transfer in transfers:
            transfer.cut("overdue")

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
        # In short steps, so that a stop ends the wait.
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.stopping.is_set():
            time.sleep(min(0.05, max(0.0, end - time.monotonic())))

    def get_json(self, url, what):
        """The decoded JSON object of a GET on the API; retries rate-limited answers."""
        wait = RATE_LIMIT_FIRST_WAIT
        for attempt in range(1, RATE_LIMIT_TRIES + 1):
            try:
                body = self._get(url)
            except _Overdue as overdue:
                raise FacebookError("Facebook did not send its whole answer within %g seconds while %s."
                                    % (overdue.seconds, what))
            except _TooLarge as large:
                raise FacebookError("Facebook sent an answer larger than %s while %s; the import stops."
                                    % (_size_text(large.limit), what))
            except urllib.error.HTTPError as error:
                status, body, headers = error.code, error.body, error.headers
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

    def _get(self, url):
        """The body of a GET on the API within PAGE_DEADLINE; an HTTPError carries its body in .body."""
        if self.stopping.is_set():
            raise _Stopped(True)
        with self._transfer(PAGE_DEADLINE) as transfer:
            try:
                try:
                    with self._opener.open(self._request(url), timeout=REQUEST_TIMEOUT) as answer:
                        body = _read_limited(answer, ANSWER_MAX_BYTES, self.stopping)
                except urllib.error.HTTPError as error:
                    error.body = _read_error_body(error)
                    raise
            except BaseException:
                # Whatever a cut connection raised, the cut is the reason.
                transfer.check()
                raise
            transfer.check()
            return body

    def download(self, url, path):
        """Saves the picture at url (following its redirect) as path; raises OSError or URLError."""
        if self.stopping.is_set():
            raise _Stopped(True)
        with self._transfer(AVATAR_DEADLINE) as transfer:
            try:
                with self._opener.open(self._request(url), timeout=REQUEST_TIMEOUT) as answer:
                    data = _read_limited(answer, AVATAR_MAX_BYTES, self.stopping)
            except _TooLarge:
                raise OSError("the picture is larger than %d bytes" % AVATAR_MAX_BYTES)
            except BaseException:
                transfer.check()
                raise
            transfer.check()
        if self.stopping.is_set():
            raise _Stopped(True)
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
    # Only to find the service's error code: a bounded prefix will do.
    try:
        return error.read(ERROR_BODY_MAX_BYTES)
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
        self.ids = set()
        self.step = 0
        self.maximum = 1
        self.shown = None  # the (step, maximum) last reported
        self.asked = time.monotonic()
        # API requests run off this thread, so that this one keeps asking for a cancel.
        self.requests = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="orvia-graph")

    def close(self):
        self.client.stop()
        self.requests.shutdown(wait=True, cancel_futures=True)

    def comment(self, text):
        self.progress.setComment(self.client.scrub(text))

    def advance(self, steps=1):
        self.step += steps
        step, maximum = self.step, max(self.maximum, self.step, 1)
        # The fraction shown never goes back: when a total learnt later would lower
        # it, the maximum reported stays low enough until the steps catch up.
        if self.shown is not None:
            shown_step, shown_maximum = self.shown
            if step * shown_maximum < shown_step * maximum:
                maximum = step * shown_maximum // shown_step
        self.shown = (step, maximum)
        self.asked = time.monotonic()
        state = self.progress.progress(step, maximum)
        if state == _CANCEL:
            raise _Stopped(True)
        if state == _STOP:
            raise _Stopped(False)

    def keep_listening(self):
        """While waiting: cuts overdue requests and now and then asks whether to go on."""
        self.client.cut_overdue()
        if time.monotonic() - self.asked >= CANCEL_POLL_INTERVAL:
            self.advance(0)

    def get_json(self, url, what):
        future = self.requests.submit(self.client.get_json, url, what)
        while not future.done():
            concurrent.futures.wait([future], timeout=0.05)
            if not future.done():
                self.keep_listening()
        return future.result()

    def person(self, entry):
        if not isinstance(entry, dict) or not isinstance(entry.get("id"), str):
            raise FacebookError("Facebook sent an answer that is not the expected JSON while reading a person.")
        name = entry.get("name") if isinstance(entry.get("name"), str) else ""
        return entry["id"], name

    def add_person(self, person_id, name):
        node = self.graph.addNode(name)
        self.graph.setNodeProperty(node, "name", name)
        self.graph.setNodeProperty(node, "id", person_id)
        self.people.append((node, person_id, name))
        self.ids.add(person_id)
        return node

    def run(self):
        avatars = 1 if self.folder else 0
        self.comment("Reading the Facebook account")
        me = self.get_json(self.client.url("/me", {"fields": "id,name"}), "reading the account")
        account = self.add_person(*self.person(me))
        # Until the first page tells the total, assume one page of friends.
        self.maximum = (1 + FRIENDS_PAGE_SIZE) * (1 + avatars)
        self.advance()

        url = self.client.url("/me/friends", {"fields": "id,name", "limit": FRIENDS_PAGE_SIZE})
        friends, total, pages = 0, None, 0
        seen = set()
        # A page may be empty and still name a next one; paging ends where no next
        # page is named, at a page asked for before, or at a ceiling.
        while url:
            key = _page_key(url)
            if key in seen:
                break
            seen.add(key)
            if pages == FRIENDS_PAGES_MAX:
                raise FacebookError("Facebook named more than %d pages of friends; the import stops." % pages)
            pages += 1
            page = self.get_json(url, "downloading the friends list")
            entries = page.get("data")
            if not isinstance(entries, list):
                raise FacebookError("Facebook sent an answer that is not the expected JSON "
                                   "while downloading the friends list.")
            summary = page.get("summary")
            if isinstance(summary, dict) and isinstance(summary.get("total_count"), int):
                total = summary["total_count"]
            paging = page.get("paging")
            url = paging.get("next") if isinstance(paging, dict) else None
            for entry in entries:
                person_id, name = self.person(entry)
                if person_id in self.ids:
                    continue
                if friends == FRIENDS_MAX:
                    raise FacebookError("Facebook listed more than %d friends; the import stops." % friends)
                node = self.add_person(person_id, name)
                edge = self.graph.addEdge(account, node)
                self.graph.setEdgeProperty(edge, "relation", "friend")
                friends += 1
                expected = max(total if total is not None else friends + (FRIENDS_PAGE_SIZE if url else 0),
                               friends)
                self.maximum = (1 + expected) * (1 + avatars)
                self.comment("Downloading friends %d/%s" % (friends, total if total is not None else "?"))
                self.advance()
            if url is not None and (not isinstance(url, str) or not self.client.same_origin(url)):
                raise FacebookError("Facebook pointed the next page of friends to another address; "
                                   "the import stops so that the login goes nowhere else.")
            url = _without_token(url) if url else None
            # Between pages too, a cancel is heard.
            if url:
                self.advance(0)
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
                    self.comment("Avatar of %s not downloaded: unusable id" % _who(name, ascii(person_id)[:80]))
                    self.advance()
                    continue
                path = os.path.join(self.folder, person_id + ".jpg")
                url = self.client.url("/%s/picture" % urllib.parse.quote(person_id), {"type": "normal"})
                pending[pool.submit(self.client.download, url, path)] = (node, _who(name, person_id), path)
            # Carrier calls stay on this thread; short waits let Qt events run in between.
            while pending:
                finished, _ = concurrent.futures.wait(pending, timeout=0.05,
                                                      return_when=concurrent.futures.FIRST_COMPLETED)
                for future in finished:
                    node, who, path = pending.pop(future)
                    done += 1
                    error = future.exception()
                    if error is None:
                        self.graph.setNodeProperty(node, "avatar", path)
                        self.comment("Downloading avatars %d/%d" % (done, total))
                    else:
                        failed += 1
                        self.comment("Avatar of %s not downloaded: %s" % (who, _avatar_reason(error)))
                    self.advance()
                if not finished:
                    self.keep_listening()
        finally:
            if pending:
                # Left early: running downloads are cut off, queued ones never start.
                self.client.stop()
            pool.shutdown(wait=True, cancel_futures=True)


def _who(name, person_id):
    return "%s (id %s)" % (name, person_id) if name else "id %s" % person_id


def _avatar_reason(error):
    if isinstance(error, urllib.error.HTTPError):
        return "HTTP %d" % error.code
    if isinstance(error, urllib.error.URLError):
        error = error.reason
    if isinstance(error, (socket.timeout, TimeoutError)):
        return "no answer within %g seconds" % REQUEST_TIMEOUT
    if isinstance(error, _Overdue):
        return str(error)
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
        return not stop.cancelled
    except FacebookError as error:
        progress.setError(work.client.scrub(error))
        return False
    except Exception as error:  # a clear sentence rather than a traceback alone
        progress.setError(work.client.scrub("The Facebook import failed: %s (%s)."
                                            % (error, type(error).__name__)))
        return False
    finally:
        work.close()
