"""The orvia_facebook module in a plain Python against the Graph API stand-in.

Inside the framework the module gets the graph and the progress reporter as
carriers of the built-in module _orvia; here small fakes of the three stand in
for them. The stand-in's host names resolve to 127.0.0.1 inside this process
only, and its throwaway CA is trusted through SSL_CERT_FILE: no root, no
namespace, no traffic beyond the loopback.

Environment: ORVIA_FACEBOOK_MODULE_DIR (the folder holding orvia_facebook/),
GRAPH_API_STAND_IN_SCRIPT, ORVIA_TEST_CA_SCRIPT (tests/support/test-ca).
"""

import errno
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import tracemalloc
import types
import unittest
from unittest import mock

API_HOST = "graph.example.test"
PICTURE_HOST = "pictures.example.test"
TOKEN = "EAAGunittest" + os.urandom(12).hex()
MEBIBYTE = 1024 * 1024

# What the framework's embedded Python provides to the module.
_orvia = types.ModuleType("_orvia")
_orvia.CANCEL, _orvia.STOP, _orvia.CONTINUE = 0, 1, 2
sys.modules["_orvia"] = _orvia
sys.path.insert(0, os.environ["ORVIA_FACEBOOK_MODULE_DIR"])
import orvia_facebook  # noqa: E402

_real_getaddrinfo = socket.getaddrinfo


def _test_network_getaddrinfo(host, port, *args, **kwargs):
    if host in (API_HOST, PICTURE_HOST):
        host = "127.0.0.1"
    elif host != "127.0.0.1":
        raise socket.gaierror(socket.EAI_NONAME, "%s is not in the test's network" % host)
    return _real_getaddrinfo(host, port, *args, **kwargs)


class FakeGraph:
    """The calls of _orvia.Graph that the module makes, with the carrier's type checks."""

    def __init__(self):
        self.labels, self.node_properties, self.edges, self.edge_properties = [], [], [], []

    def addNode(self, label=""):
        assert isinstance(label, str)
        self.labels.append(label)
        self.node_properties.append({})
        return len(self.labels) - 1

    def addEdge(self, source, target):
        assert 0 <= source < len(self.labels) and 0 <= target < len(self.labels)
        self.edges.append((source, target))
        self.edge_properties.append({})
        return len(self.edges) - 1

    def setNodeProperty(self, node, name, value):
        assert isinstance(name, str) and isinstance(value, str)
        self.node_properties[node][name] = value

    def setEdgeProperty(self, edge, name, value):
        assert isinstance(name, str) and isinstance(value, str)
        self.edge_properties[edge][name] = value

    def numberOfNodes(self):
        return len(self.labels)

    def numberOfEdges(self):
        return len(self.edges)


class FakeProgress:
    """Records every call; answers `answer` once `step` has been reached for `after` seconds."""

    def __init__(self, step=None, answer=_orvia.CANCEL, after=0.0):
        self.steps, self.comments, self.errors = [], [], []
        self._step, self._answer, self._after = step, answer, after
        self._reached = None
        self.answered_at = None
        self.calls_after_answer = 0

    def progress(self, step, maxStep):
        assert isinstance(step, int) and isinstance(maxStep, int)
        if self.answered_at is not None:
            self.calls_after_answer += 1
        self.steps.append((step, maxStep))
        if self._step is None or step < self._step:
            return _orvia.CONTINUE
        now = time.monotonic()
        if self._reached is None:
            self._reached = now
        if now - self._reached < self._after:
            return _orvia.CONTINUE
        if self.answered_at is None:
            self.answered_at = now
        return self._answer

    def setComment(self, text):
        assert isinstance(text, str)
        self.comments.append(text)

    def setError(self, text):
        assert isinstance(text, str)
        self.errors.append(text)


class StandIn:
    """graph_api_stand_in.py on a free loopback port, with its scenario and request log."""

    def __init__(self, work):
        self.work = work
        self.scenario_id = 0
        subprocess.run(["sh", os.environ["ORVIA_TEST_CA_SCRIPT"], "ca", work, "ca"], check=True)
        subprocess.run(["sh", os.environ["ORVIA_TEST_CA_SCRIPT"], "issue", work, "server",
                        os.path.join(work, "ca.pem"), os.path.join(work, "ca.key"), API_HOST, PICTURE_HOST],
                       check=True)
        self.ca = os.path.join(work, "ca.pem")
        # Only the JPEG signature matters to the module; the rest is long enough to trickle.
        self.jpeg = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 12 + b"\xff\xd9"
        with open(os.path.join(work, "avatar.jpg"), "wb") as file:
            file.write(self.jpeg)
        self.set_scenario({"account": ACCOUNT, "friends": []})
        ready = os.path.join(work, "ready")
        self.process = subprocess.Popen(
            [sys.executable, os.environ["GRAPH_API_STAND_IN_SCRIPT"], "--port", "0",
             "--cert", os.path.join(work, "server.pem"), "--key", os.path.join(work, "server.key"),
             "--jpeg", os.path.join(work, "avatar.jpg"), "--scenario", os.path.join(work, "scenario.json"),
             "--log", os.path.join(work, "requests.log"), "--ready", ready])
        end = time.monotonic() + 30
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > end:
                raise RuntimeError("the Graph API stand-in did not start")
            time.sleep(0.02)
        with open(ready) as file:
            self.port = int(file.read())

    def stop(self):
        self.process.terminate()
        self.process.wait(10)

    def set_scenario(self, scenario):
        self.scenario_id += 1
        open(os.path.join(self.work, "requests.log"), "w").close()
        path = os.path.join(self.work, "scenario.json")
        with open(path + ".new", "w", encoding="utf-8") as file:
            json.dump(dict(scenario, id=self.scenario_id), file)
        os.replace(path + ".new", path)

    def requests(self, host=None, suffix=""):
        with open(os.path.join(self.work, "requests.log"), encoding="utf-8") as file:
            records = [json.loads(line) for line in file if line.strip()]
        return [record for record in records
                if (host is None or record["host"].split(":")[0] == host) and record["path"].endswith(suffix)]


ACCOUNT = {"id": "4", "name": "Ad\u00e9la\u00efde Account"}


def friends(count, prefix="1000000000"):
    return [{"id": "%s%05d" % (prefix, i), "name": "Zo\u00eb %d" % i} for i in range(count)]


class ImportTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="orvia-facebook-test-")
        cls.stand_in = StandIn(cls.work.name)
        cls.environment = mock.patch.dict(os.environ, {"SSL_CERT_FILE": cls.stand_in.ca})
        cls.environment.start()
        cls.resolver = mock.patch.object(socket, "getaddrinfo", _test_network_getaddrinfo)
        cls.resolver.start()

    @classmethod
    def tearDownClass(cls):
        cls.resolver.stop()
        cls.environment.stop()
        cls.stand_in.stop()
        cls.work.cleanup()

    def setUp(self):
        self.constants(GRAPH_API_URL="https://%s:%d/v21.0" % (API_HOST, self.stand_in.port),
                       REQUEST_TIMEOUT=2.0, RATE_LIMIT_FIRST_WAIT=0.2, RATE_LIMIT_MAX_WAIT=1.0)
        self.scratch = tempfile.mkdtemp(dir=self.work.name)

    def constants(self, **values):
        for name, value in values.items():
            patch = mock.patch.object(orvia_facebook, name, value, create=True)
            patch.start()
            self.addCleanup(patch.stop)

    def run_import(self, scenario, progress=None, avatars=False):
        self.stand_in.set_scenario(scenario)
        self.graph = FakeGraph()
        self.progress = progress or FakeProgress()
        self.folder = os.path.join(self.scratch, "avatars") if avatars else ""
        started = time.monotonic()
        self.result = orvia_facebook.importFacebookGraph(self.graph, TOKEN, self.progress, self.folder)
        self.ended = time.monotonic()
        self.elapsed = self.ended - started
        for text in self.progress.comments + self.progress.errors:
            self.assertNotIn(TOKEN, text)
        return self.result

    def ids(self):
        return [properties["id"] for properties in self.graph.node_properties]

    def folder_files(self):
        return sorted(os.listdir(self.folder)) if os.path.isdir(self.folder) else []


class DeadlineTest(ImportTestCase):
    def test_a_trickling_picture_is_cut_at_its_deadline(self):
        self.constants(AVATAR_DEADLINE=1.0)
        served = friends(3)
        slow = served[1]
        self.assertTrue(self.run_import({"account": ACCOUNT, "friends": served, "trickling_pictures": [slow["id"]],
                                         "trickle_interval": 0.2}, avatars=True), self.progress.errors)
        self.assertLess(self.elapsed, 6.0)
        self.assertIn("Avatar of %s (id %s) not downloaded: not complete within 1 seconds" % (slow["name"], slow["id"]),
                      self.progress.comments)
        self.assertEqual(self.folder_files(), sorted(person["id"] + ".jpg" for person in [ACCOUNT] + served
                                                     if person is not slow))
        self.assertNotIn("avatar", self.graph.node_properties[2])

    def test_a_trickling_api_answer_is_cut_at_its_deadline(self):
        self.constants(PAGE_DEADLINE=1.0)
        for on, what in [("/me", "reading the account"), ("/me/friends", "downloading the friends list")]:
            with self.subTest(on=on):
                self.assertFalse(self.run_import({"account": ACCOUNT, "friends": friends(3),
                                                  "fault": {"kind": "trickle", "on": on, "interval": 0.2}}))
                self.assertEqual(self.progress.errors,
                                 ["Facebook did not send its whole answer within 1 seconds while %s." % what])
                self.assertLess(self.elapsed, 6.0)

    def test_a_cancel_is_heard_while_a_picture_trickles(self):
        served = friends(3)
        # Steps 1 to 4 are the account and the friends; then every picture trickles.
        progress = FakeProgress(step=4, answer=_orvia.CANCEL, after=0.5)
        self.assertFalse(self.run_import({"account": ACCOUNT, "friends": served,
                                          "trickling_pictures": [p["id"] for p in [ACCOUNT] + served],
                                          "trickle_interval": 0.2}, progress, avatars=True))
        self.assertIsNotNone(progress.answered_at, progress.steps)
        self.assertLess(progress.answered_at - (self.ended - self.elapsed), 4.0)
        self.assertLess(self.ended - progress.answered_at, 1.0)
        self.assertEqual(progress.calls_after_answer, 0)
        self.assertEqual(progress.errors, [])
        # No picture and no piece of one.
        self.assertEqual(self.folder_files(), [])
        self.assertEqual(len(self.stand_in.requests(PICTURE_HOST)), 4)

    def test_a_cancel_is_heard_while_a_page_trickles(self):
        progress = FakeProgress(step=1, answer=_orvia.CANCEL, after=0.5)
        self.assertFalse(self.run_import({"account": ACCOUNT, "friends": friends(3),
                                          "fault": {"kind": "trickle", "on": "/me/friends", "interval": 0.2}},
                                         progress))
        self.assertIsNotNone(progress.answered_at, progress.steps)
        self.assertLess(progress.answered_at - (self.ended - self.elapsed), 4.0)
        self.assertLess(self.ended - progress.answered_at, 1.0)
        self.assertEqual(progress.errors, [])
        self.assertEqual(self.graph.numberOfNodes(), 1)


class PagingTest(ImportTestCase):
    def check_network(self, served):
        self.assertEqual(self.ids(), [ACCOUNT["id"]] + [person["id"] for person in served])
        self.assertEqual(self.graph.edges, [(0, node) for node in range(1, len(served) + 1)])

    def test_pages_that_are_followed_to_their_end(self):
        served = friends(30)
        # (scenario keys, friends pages asked for)
        for keys, pages in [({"loop_to": 0}, 4),  # the last page points back to the first
                            ({"empty_pages": [1]}, 4),  # an empty page still names the next one
                            ({"empty_pages": [0, 2, 3]}, 6)]:
            with self.subTest(keys=keys):
                scenario = dict({"account": ACCOUNT, "friends": served, "page_size": 10}, **keys)
                self.assertTrue(self.run_import(scenario), self.progress.errors)
                self.check_network(served)
                self.assertEqual(len(self.stand_in.requests(API_HOST, "/me/friends")), pages)
                self.assertEqual(self.progress.comments[-1], "Imported 30 friends")

    def test_paging_without_end_stops_at_a_ceiling(self):
        self.constants(FRIENDS_MAX=50, FRIENDS_PAGES_MAX=20)
        pages_error = "Facebook named more than 20 pages of friends; the import stops."
        # (endless kind, error, friends pages asked for, nodes); the stand-in answers 500 past page 100.
        for endless, error, pages, nodes in [
                ("fresh", "Facebook listed more than 50 friends; the import stops.", 6, 51),
                ("repeat", pages_error, 20, 11),
                ("empty", pages_error, 20, 11)]:
            with self.subTest(endless=endless):
                self.assertFalse(self.run_import({"account": ACCOUNT, "friends": friends(10), "page_size": 10,
                                                  "endless": endless, "serve_limit": 100}))
                self.assertEqual(self.progress.errors, [error])
                self.assertEqual(len(self.stand_in.requests(API_HOST, "/me/friends")), pages)
                self.assertEqual(self.graph.numberOfNodes(), nodes)
                self.assertEqual(len(set(self.ids())), nodes)

    def test_a_next_page_elsewhere_is_not_followed(self):
        refused = ("Facebook pointed the next page of friends to another address; "
                   "the import stops so that the login goes nowhere else.")
        for base in ["https://%s:%d" % (API_HOST, self.stand_in.port + 1),  # another port of the API's host
                     "http://%s:%d" % (API_HOST, self.stand_in.port),  # clear text to the API's own port
                     "https://%s:%d" % (PICTURE_HOST, self.stand_in.port)]:
            with self.subTest(base=base):
                self.assertFalse(self.run_import({"account": ACCOUNT, "friends": friends(30), "page_size": 10,
                                                  "fault": {"kind": "foreign-next", "next_base": base}}))
                self.assertEqual(self.progress.errors, [refused])
                self.assertEqual(len(self.stand_in.requests(API_HOST, "/me/friends")), 1)
                self.assertEqual(self.stand_in.requests(PICTURE_HOST), [])


class AnswerSizeTest(ImportTestCase):
    def test_an_answer_past_the_bound_is_refused(self):
        self.constants(ANSWER_MAX_BYTES=MEBIBYTE)
        for length in [True, False]:
            with self.subTest(content_length=length):
                tracemalloc.start()
                try:
                    self.assertFalse(self.run_import({"account": ACCOUNT, "friends": friends(3), "fault": {
                        "kind": "huge", "on": "/me/friends", "bytes": 12 * MEBIBYTE, "length": length}}))
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                self.assertEqual(self.progress.errors, [
                    "Facebook sent an answer larger than 1 MiB while downloading the friends list; "
                    "the import stops."])
                self.assertLess(peak, 4 * MEBIBYTE)

    def test_an_answer_within_the_bound_is_read(self):
        self.constants(ANSWER_MAX_BYTES=MEBIBYTE)
        self.assertTrue(self.run_import({"account": ACCOUNT, "friends": friends(3), "fault": {
            "kind": "huge", "on": "/me/friends", "bytes": MEBIBYTE, "length": False}}), self.progress.errors)
        self.assertEqual(self.graph.numberOfNodes(), 1)


class ProgressTest(ImportTestCase):
    def check_never_back(self):
        steps = self.progress.steps
        self.assertTrue(steps)
        for (step, maximum), (next_step, next_maximum) in zip(steps, steps[1:]):
            self.assertLessEqual(next_step, next_maximum)
            self.assertGreaterEqual(next_step, step)
            # next_step / next_maximum >= step / maximum
            self.assertGreaterEqual(next_step * maximum, step * next_maximum,
                                    "%d/%d after %d/%d" % (next_step, next_maximum, step, maximum))
        self.assertEqual(steps[-1][0], steps[-1][1])

    def test_the_fraction_never_goes_back(self):
        # The service counts every friend, yet lists only those who use the application.
        for avatars in [False, True]:
            with self.subTest(avatars=avatars):
                self.assertTrue(self.run_import({"account": ACCOUNT, "friends": friends(30), "total_count": 2469},
                                                avatars=avatars), self.progress.errors)
                self.check_never_back()
                self.assertEqual(self.progress.steps[-1][0], 31 * (2 if avatars else 1))

    def test_a_missing_avatar_is_named_by_its_id(self):
        served = friends(3)
        served[0]["name"] = ""
        self.assertTrue(self.run_import({"account": ACCOUNT, "friends": served,
                                         "failing_pictures": [served[0]["id"], served[1]["id"]]}, avatars=True))
        missing = [text for text in self.progress.comments if text.startswith("Avatar of")]
        self.assertCountEqual(missing, ["Avatar of id %s not downloaded: HTTP 404" % served[0]["id"],
                                   "Avatar of %s (id %s) not downloaded: HTTP 404" % (served[1]["name"],
                                                                                      served[1]["id"])])


class AvatarWriteTest(ImportTestCase):
    def test_a_failing_write_leaves_the_folder_as_it_was(self):
        served = friends(2)
        earlier = b"an earlier picture"
        failure = OSError(errno.EIO, os.strerror(errno.EIO))
        for call in ["fsync", "replace"]:
            with self.subTest(failing=call):
                self.scratch = tempfile.mkdtemp(dir=self.work.name)
                folder = os.path.join(self.scratch, "avatars")
                os.mkdir(folder)
                with open(os.path.join(folder, served[0]["id"] + ".jpg"), "wb") as file:
                    file.write(earlier)
                real = getattr(os, call)

                def failing(*args, real=real):
                    # Only the module's writes into the avatars folder fail.
                    if call == "fsync" or str(args[-1]).startswith(folder):
                        raise failure
                    return real(*args)

                with mock.patch.object(orvia_facebook.os, call, side_effect=failing):
                    self.assertTrue(self.run_import({"account": ACCOUNT, "friends": served}, avatars=True))
                self.assertEqual(self.folder_files(), [served[0]["id"] + ".jpg"])
                with open(os.path.join(folder, served[0]["id"] + ".jpg"), "rb") as file:
                    self.assertEqual(file.read(), earlier)
                for node, person in enumerate([ACCOUNT] + served):
                    self.assertNotIn("avatar", self.graph.node_properties[node])
                self.assertEqual(len([text for text in self.progress.comments
                                      if text.endswith("not downloaded: Input/output error")]), 3)

    def test_a_planted_link_is_replaced_not_followed(self):
        served = friends(2)
        outside = os.path.join(self.scratch, "outside.jpg")
        with open(outside, "wb") as file:
            file.write(b"not to be overwritten")
        folder = os.path.join(self.scratch, "avatars")
        os.mkdir(folder)
        planted = os.path.join(folder, served[1]["id"] + ".jpg")
        os.symlink(outside, planted)
        self.assertTrue(self.run_import({"account": ACCOUNT, "friends": served}, avatars=True))
        with open(outside, "rb") as file:
            self.assertEqual(file.read(), b"not to be overwritten")
        self.assertFalse(os.path.islink(planted))
        with open(planted, "rb") as file:
            self.assertEqual(file.read(), self.stand_in.jpeg)
        self.assertEqual(self.graph.node_properties[2]["avatar"], planted)
        self.assertEqual(self.folder_files(), sorted(p["id"] + ".jpg" for p in [ACCOUNT] + served))


if __name__ == "__main__":
    unittest.main()
