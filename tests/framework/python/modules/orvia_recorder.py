"""Records what the framework hands to Python, for the orvia-python tests."""

import sys
import time

received = ()
calls = 0


def reset():
    global received, calls
    received = ()
    calls = 0


def _record(args):
    global received, calls
    received = args
    calls += 1


def typeNames():
    return ",".join(type(value).__name__ for value in received)


def receivedText(index):
    return received[index]


def answer_true(*args):
    _record(args)
    return True


def answer_text(*args):
    _record(args)
    return "yes"


def answer_false(*args):
    _record(args)
    return False


def answer_none(*args):
    _record(args)


def answer_zero(*args):
    _record(args)
    return 0


def answer_empty_list(*args):
    _record(args)
    return []


def raise_value_error(*args):
    _record(args)
    raise ValueError("the recorder refuses these arguments")


def call_exit(*args):
    _record(args)
    sys.exit(3)


class _NoTruth:
    def __bool__(self):
        raise RuntimeError("this answer has no truth value")


def answer_without_truth(*args):
    _record(args)
    return _NoTruth()


NOT_CALLABLE = 42


def buildGraph(graph, label, progress, comment):
    """Uses the carried objects the way an import does."""
    _record((graph, label, progress, comment))
    first = graph.addNode(label)
    second = graph.addNode()
    graph.addEdge(first, second)
    state = progress.progress(graph.numberOfNodes(), 10)
    progress.setComment(comment)
    return state == 2


def addEdgeToMissingNode(graph, label, progress, comment):
    _record((graph, label, progress, comment))
    first = graph.addNode(label)
    graph.addEdge(first, graph.numberOfNodes() + 5)
    return True


def addEdgeToNodeCount(graph, label, progress, comment):
    """The node count is one past the last valid id."""
    _record((graph, label, progress, comment))
    first = graph.addNode(label)
    graph.addEdge(first, graph.numberOfNodes())
    return True


def addEdgeToNegativeNode(graph, label, progress, comment):
    _record((graph, label, progress, comment))
    first = graph.addNode(label)
    graph.addEdge(first, -1)
    return True


def buildGraphInPythonText(graph, label, progress, comment):
    """Names and comment made in Python, beyond Latin-1 and the BMP."""
    _record((graph, label, progress, comment))
    first = graph.addNode("Zo\u00eb \u00c5ngstr\u00f6m")
    second = graph.addNode("\u674e\u5c0f\u9f8d \U0001f578")
    graph.addEdge(first, second)
    progress.progress(graph.numberOfNodes(), 10)
    progress.setComment("\u00fcber \u2713 \U0001f578")
    return True


def busy(seconds, *rest):
    """Runs Python code without a pause for the given time."""
    _record((seconds,) + rest)
    end = time.monotonic() + seconds
    loops = 0
    while time.monotonic() < end:
        loops += 1
    return loops > 0


def evaluateOnGraph(graph, expression, progress, unused):
    """The value of expression with the carried graph bound to the name graph."""
    _record((graph, expression, progress, unused))
    return eval(expression, {"graph": graph})
