"""Stand-in for the framework's orvia_facebook module, for the import flow tests.

It records every call of importFacebookGraph, adds one node per call to the
graph it is given, and answers what the test asked for. The test drives it
through configure() and reads it back through recordedCalls().
"""

import json
import time

_answer = True
_temp_dir = ""
_temp_dir_mode = "text"
_busy_seconds = 0.0
_calls = []


def configure(answer, temp_dir, temp_dir_mode="text", busy_seconds=0.0):
    """Sets the next answers and forgets earlier calls; returns "" so it reads as text."""
    global _answer, _temp_dir, _temp_dir_mode, _busy_seconds
    _answer = bool(answer)
    _temp_dir = temp_dir
    _temp_dir_mode = temp_dir_mode
    _busy_seconds = float(busy_seconds)
    del _calls[:]
    return ""


def getTempDir():
    if _temp_dir_mode == "raise":
        raise OSError("no temporary folder for this test")
    if _temp_dir_mode == "number":
        return 42
    return _temp_dir


def importFacebookGraph(graph, accessToken, pluginProgress, avatarsFolder):
    _calls.append({
        "graphType": type(graph).__name__,
        "graphAddress": getattr(graph, "address", None),
        "tokenType": type(accessToken).__name__,
        "token": accessToken,
        "progressType": type(pluginProgress).__name__,
        "progressAddress": getattr(pluginProgress, "address", None),
        "folderType": type(avatarsFolder).__name__,
        "folder": avatarsFolder,
    })
    if getattr(graph, "address", 0):
        graph.addNode("account of call %d" % len(_calls))
    if getattr(pluginProgress, "address", 0):
        pluginProgress.setComment("imported by call %d" % len(_calls))
    # Busy Python code, so that the test can see Qt events being processed meanwhile.
    end = time.monotonic() + _busy_seconds
    while time.monotonic() < end:
        sum(range(200))
    return _answer


def recordedCalls():
    return json.dumps(_calls)
