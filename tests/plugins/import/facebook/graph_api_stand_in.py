#!/usr/bin/env python3
"""A local stand-in of the service's Graph API and picture host, over HTTPS.

Serves, for the API host: /VERSION/me, a paged /VERSION/me/friends and
/VERSION/ID/picture (a redirect to the picture host); for the picture host:
/p/ID.jpg (the JPEG given with --jpeg). What it serves and which faults it
plays come from the JSON scenario file, read again for every request, so a
test changes it between cases. Every request is appended to the log file as
one JSON line; the Authorization header only as its SHA-256, so that no token
lands on disk.

Scenario keys: "id" (fault counters restart when it changes), "account"
({"id", "name"}), "friends" (list of {"id", "name"}), "page_size",
"total_count" (bool, or the number to claim), "token_in_next" (bool),
"failing_pictures" (ids), "picture_delay" (seconds), "trickling_pictures"
(ids whose picture comes one byte per "trickle_interval" seconds),
"empty_pages" (page indexes served without friends, yet with a next link),
"loop_to" (the last page's next link points back to this page), "endless"
(past the last page, next links without end to pages of "fresh" friends,
"empty" pages or a "repeat" of the first), "serve_limit" (friends pages past
this index answer 500, so that a client that pages without end still ends),
"fault": {"kind", "on" (path suffix), "page" (page index), "times" (how many
answers fail; default all), "retry_after", "seconds", "interval", "bytes",
"length" (bool), "next_base"}. Fault kinds: expired, permission,
server-error, rate-limit, rate-code, stall, malformed, reset, foreign-next
(the next link on the picture host, or on "next_base" such as
"http://graph.example.test:8443"), trickle (one byte per "interval" seconds),
huge (a valid JSON answer of "bytes" bytes, without Content-Length unless
"length").

Trickling answers send the rest at once after TRICKLE_CAP seconds, so that a
client without a deadline still ends.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

TRICKLE_CAP = 8.0


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.scenario_id = None
        self.faults_served = 0
        self.active_pictures = 0
        self.jpeg = open(args.jpeg, "rb").read()

    def scenario(self):
        with open(self.args.scenario, encoding="utf-8") as file:
            scenario = json.load(file)
        with self.lock:
            if scenario.get("id") != self.scenario_id:
                self.scenario_id = scenario.get("id")
                self.faults_served = 0
        return scenario

    def take_fault(self, fault):
        with self.lock:
            times = fault.get("times")
            if times is not None and self.faults_served >= times:
                return False
            self.faults_served += 1
            return True

    def log(self, record):
        line = json.dumps(record, ensure_ascii=True) + "\n"
        with self.lock:
            with open(self.args.log, "a", encoding="utf-8") as file:
                file.write(line)


def error_body(code, message, kind="OAuthException"):
    return json.dumps({"error": {"message": message, "type": kind, "code": code}}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, format, *args):  # quiet: the test reads the JSON log
        pass

    def send(self, status, body, content_type="application/json; charset=UTF-8", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def send_trickling(self, status, body, content_type, interval):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        end = time.monotonic() + TRICKLE_CAP
        try:
            for offset in range(len(body)):
                if time.monotonic() >= end:
                    self.wfile.write(body[offset:])
                    break
                self.wfile.write(body[offset:offset + 1])
                self.wfile.flush()
                time.sleep(interval)
        except OSError:
            pass  # the client gave up

    def send_huge(self, size, with_length):
        # {"data": [], "padding": "xxx..."} of exactly size bytes
        head, tail = b'{"data": [], "padding": "', b'"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        if with_length:
            self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(head)
            left = size - len(head) - len(tail)
            block = b"x" * 65536
            while left > 0:
                self.wfile.write(block[:left])
                left -= min(left, len(block))
            self.wfile.write(tail)
        except OSError:
            pass

    def do_GET(self):
        state = self.state
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parts.query)
        host = (self.headers.get("Host") or "").lower()
        authorization = self.headers.get("Authorization")
        record = {
            "host": host,
            "path": parts.path,
            "query": {key: ("<present>" if key == "access_token" else values[0]) for key, values in query.items()},
            "authorization_sha256": hashlib.sha256(authorization.encode()).hexdigest() if authorization else None,
            "time": time.monotonic(),
        }
        scenario = state.scenario()
        if host.split(":")[0] == state.args.picture_host:
            self.picture(scenario, parts.path, record)
            return
        state.log(record)
        if host.split(":")[0] != state.args.api_host:
            self.send(421, b"{}")
            return
        if not authorization or not authorization.startswith("Bearer ") or len(authorization) <= 7:
            self.send(400, error_body(190, "An active access token must be used to query information."))
            return
        version = "/" + state.args.version
        if not parts.path.startswith(version + "/"):
            self.send(400, error_body(2500, "Unknown path components"))
            return
        path = parts.path[len(version):]
        page = int(query.get("after", ["0"])[0] or 0)
        fault = scenario.get("fault") or {}
        if fault and path.endswith(fault.get("on", "")) and fault.get("page", page) == page \
                and state.take_fault(fault):
            if self.play_fault(fault):
                return
        if path == "/me":
            self.send(200, json.dumps(scenario["account"]).encode())
        elif path == "/me/friends":
            self.friends(scenario, page, authorization[7:], fault)
        elif path.endswith("/picture"):
            person = path.split("/")[1]
            self.send(302, b"", "text/plain", [("Location", "https://%s:%d/p/%s.jpg" % (
                state.args.picture_host, state.args.port, urllib.parse.quote(person)))])
        else:
            self.send(404, error_body(803, "Unknown object"))

    def play_fault(self, fault):
        kind = fault["kind"]
        if kind == "expired":
            self.send(400, error_body(190, "Error validating access token: Session has expired."))
        elif kind == "permission":
            self.send(403, error_body(200, "(#200) Requires user_friends permission."))
        elif kind == "server-error":
            self.send(500, b"<html>Internal error</html>", "text/html")
        elif kind == "rate-limit":
            self.send(429, error_body(613, "Calls within one hour have exceeded the rate limit."),
                      headers=[("Retry-After", str(fault.get("retry_after", 1)))])
        elif kind == "rate-code":
            self.send(400, error_body(17, "User request limit reached"))
        elif kind == "malformed":
            self.send(200, b'{"data": [{"id": "1", "name": ')
        elif kind == "stall":
            time.sleep(float(fault.get("seconds", 5)))
            self.close_connection = True
        elif kind == "trickle":
            # Reads as the account and as an empty last page of friends alike.
            body = dict(self.state.scenario()["account"], data=[])
            self.send_trickling(200, json.dumps(body).encode() + b" " * 4096, "application/json; charset=UTF-8",
                                float(fault.get("interval", 0.2)))
        elif kind == "huge":
            self.send_huge(int(fault["bytes"]), bool(fault.get("length")))
        elif kind == "reset":
            # An abortive close: the client reads a reset, not an answer.
            raw = self.connection
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raw.close()
            self.close_connection = True
        else:
            return False  # foreign-next is played by friends()
        return True

    def friends(self, scenario, page, token, fault):
        friends = scenario["friends"]
        size = int(scenario.get("page_size", 100))
        if page > int(scenario.get("serve_limit", 1000000)):
            self.send(500, b"<html>Too many pages</html>", "text/html")
            return
        pages = [friends[start:start + size] for start in range(0, len(friends), size)] or [[]]
        for index in sorted(scenario.get("empty_pages", [])):
            pages.insert(index, [])
        endless = scenario.get("endless")
        if page < len(pages):
            entries = pages[page]
        elif endless == "fresh":
            entries = [{"id": "9%014d" % (page * size + i), "name": "Friend %d" % (page * size + i)}
                       for i in range(size)]
        elif endless == "repeat":
            entries = pages[0]
        else:
            entries = []
        answer = {"data": entries}
        total = scenario.get("total_count", True)
        if total is True:
            answer["summary"] = {"total_count": len(friends)}
        elif total is not False:
            answer["summary"] = {"total_count": int(total)}
        next_page = page + 1 if page + 1 < len(pages) or endless else None
        if page == len(pages) - 1 and scenario.get("loop_to") is not None:
            next_page = int(scenario["loop_to"])
        if next_page is not None:
            base = "https://%s:%d" % (self.state.args.api_host, self.state.args.port)
            if fault.get("kind") == "foreign-next":
                base = fault.get("next_base") or "https://%s:%d" % (self.state.args.picture_host,
                                                                     self.state.args.port)
            query = {"fields": "id,name", "limit": str(size), "after": str(next_page)}
            if scenario.get("token_in_next"):
                query["access_token"] = token
            answer["paging"] = {
                "cursors": {"after": base64.b64encode(str(next_page).encode()).decode()},
                "next": "%s/%s/me/friends?%s" % (base, self.state.args.version, urllib.parse.urlencode(query)),
            }
        self.send(200, json.dumps(answer).encode())

    def picture(self, scenario, path, record):
        state = self.state
        with state.lock:
            state.active_pictures += 1
            record["concurrent"] = state.active_pictures
        state.log(record)
        try:
            time.sleep(float(scenario.get("picture_delay", 0)))
            person = urllib.parse.unquote(path[len("/p/"):-len(".jpg")]) if path.endswith(".jpg") else ""
            if path.startswith("/p/") and person in scenario.get("trickling_pictures", []):
                self.send_trickling(200, state.jpeg, "image/jpeg", float(scenario.get("trickle_interval", 0.2)))
            elif path.startswith("/p/") and person and person not in scenario.get("failing_pictures", []):
                self.send(200, state.jpeg, "image/jpeg")
            else:
                self.send(404, b"not found", "text/plain")
        finally:
            with state.lock:
                state.active_pictures -= 1


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Eight downloads at a time, each a fresh connection: more than the default backlog of 5.
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Faults such as the abortive close end their handler this way on purpose.
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True, help="0: any free port, written to --ready")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--jpeg", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True, help="file written once the server listens: its port")
    parser.add_argument("--api-host", default="graph.example.test")
    parser.add_argument("--picture-host", default="pictures.example.test")
    parser.add_argument("--version", default="v21.0")
    args = parser.parse_args()

    Handler.state = State(args)
    server = Server(("127.0.0.1", args.port), Handler)
    args.port = server.server_address[1]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # Handshakes in the handler threads, so that one stalled client holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(args.ready + ".new", "w") as file:
        file.write(str(args.port))
    os.replace(args.ready + ".new", args.ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
