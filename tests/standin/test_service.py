"""Protocol tests of the service stand-in: each test starts the real server as
a child process on a free port and talks HTTP to it."""

import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)

LOGIN_KEYS = ["email", "password", "device_id", "device_name", "device_type",
              "has_installed_quillmark"]


def login_body(email="ana@example.org", password="s3cret", **over):
    body = {"email": email, "password": password, "device_id": "dev-1",
            "device_name": "host", "device_type": "Mac",
            "has_installed_quillmark": True}
    body.update(over)
    return body


def message(mid, ts, attachments=()):
    return {"message_id": mid, "sender": "Me", "timestamp": ts,
            "content": "m%d" % mid, "is_from_me": True,
            "attachments": list(attachments)}


def conversation(chat_id, messages, name="Chat", chat_type="individual"):
    return {"chat_id": chat_id, "name": name, "chat_type": chat_type,
            "messages": messages}


def multipart(parts, boundary="----qmBoundary7"):
    """parts: (name, filename or None, content type or None, bytes)."""
    out = b""
    for name, filename, ctype, data in parts:
        disp = 'form-data; name="%s"' % name
        if filename is not None:
            disp += '; filename="%s"' % filename
        out += b"--" + boundary.encode() + b"\r\n"
        out += b"Content-Disposition: " + disp.encode() + b"\r\n"
        if ctype:
            out += b"Content-Type: " + ctype.encode() + b"\r\n"
        out += b"\r\n" + data + b"\r\n"
    out += b"--" + boundary.encode() + b"--\r\n"
    return "multipart/form-data; boundary=" + boundary, out


def file_parts(aid, filename, data, lat="", lon="", ctype="image/jpeg"):
    return [("files", filename, ctype, data),
            ("attachment_ids", None, None, str(aid).encode()),
            ("filenames", None, None, filename.encode()),
            ("latitudes", None, None, lat.encode()),
            ("longitudes", None, None, lon.encode())]


SOURCE_ORDER = [
    "attempted", "success", "messagesSynced", "mediaSynced", "chatsSynced",
    "messagesNew", "mediaNew", "mediaUnresolved", "historyFloorChats",
    "historyFloor", "photosNotInBackup", "mediaPendingRetry", "mediaUploaded",
    "mediaDuplicateContent", "messagesLeftOut", "messagesUnreadable",
    "messagesWaiting", "mediaNotStaged", "messagesUploaded", "oldestMessageAt",
    "error", "errorKind", "source", "chatIds"]


def run_source(source, **over):
    """One source of a run record as the program writes it: its members in
    their order, unknown ones last."""
    out = {"attempted": True, "success": True, "messagesSynced": 3,
           "mediaSynced": 1, "chatsSynced": 1, "messagesNew": 3, "mediaNew": 1,
           "mediaUnresolved": 0, "historyFloorChats": 0,
           "mediaPendingRetry": 0, "error": None, "errorKind": None,
           "source": source}
    if source != "gallery":
        out["chatIds"] = None
    out.update(over)
    rank = {k: i for i, k in enumerate(SOURCE_ORDER)}
    return {k: out[k] for k in sorted(out, key=lambda k: rank.get(k, 99))
            if out[k] is not DROP}


DROP = object()  # run_source(key=DROP) leaves the key out


def run_record(rid, finished="2024-05-01T10:05:00Z", sources=()):
    return {"runId": rid, "startedAt": "2024-05-01T10:00:00Z",
            "finishedAt": finished, "mode": "forward", "dateFrom": None,
            "dateTo": None, "sources": list(sources)}


def wa_message(mid, zpk, ts, media=None):
    return {"message_id": mid, "sender": None, "timestamp": ts,
            "content": None if media else "hi", "is_from_me": False,
            "message_type": "image" if media else "text",
            "media_type": media, "filename": "p.jpg" if media else None,
            "file_length": 10 if media else None, "meta": {"k": 1},
            "z_pk": zpk}


def wa_store_body(msgs, jid="4915@s.whatsapp.net", complete=False,
                  target_to="2024-02-01T00:00:00+01:00"):
    return {"source": "mac", "conversations": [conversation(jid, msgs)],
            "sync_range": {"target_from": None, "target_to": target_to,
                           "range_complete": complete}}


def wa_file_parts(mid, jid, data, filename=None):
    filename = filename or mid + ".jpg"
    return [("files", filename, "image/jpeg", data),
            ("message_ids", None, None, mid.encode()),
            ("chat_jids", None, None, jid.encode()),
            ("filenames", None, None, filename.encode())]


def photo_parts(aid, data, taken=b"2024-05-01T11:30:00.000", lat="", lon="",
                filename=None, ctype="image/jpeg"):
    return [("upload_images", filename or aid + ".jpg", ctype, data),
            ("taken_dates", None, None, taken),
            ("asset_id", None, None, aid.encode()),
            ("latitude", None, None, lat.encode()),
            ("longitude", None, None, lon.encode())]


def form_tail(progress="in-progress", done="0", total="2"):
    return [("sync_progress", None, None, progress.encode()),
            ("upload_count", None, None, done.encode()),
            ("total_count", None, None, total.encode())]


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "service.py"), "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline().strip()
        url = urllib.parse.urlsplit(line)
        assert url.scheme == "http" and url.hostname == "127.0.0.1" \
            and line.endswith("/"), line
        cls.port = url.port

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=10)
        cls.proc.stdout.close()
        cls.proc.stderr.close()

    def setUp(self):
        self.call("POST", "/__admin/reset")
        self.call("POST", "/__admin/users",
                  {"email": "ana@example.org", "password": "s3cret",
                   "id": "user-1", "first_name": "Ana", "last_name": "Lima"})

    # -- plumbing

    def call(self, method, path, body=None, token=None, headers=None,
             raw=None, timeout=10):
        """(status, parsed JSON or raw bytes) of one request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port,
                                          timeout=timeout)
        hdrs = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        if token is not None:
            hdrs["Authorization"] = "Bearer " + token
        try:
            conn.request(method, path, body=data, headers=hdrs)
            resp = conn.getresponse()
            payload = resp.read()
        finally:
            conn.close()
        try:
            return resp.status, json.loads(payload)
        except ValueError:
            return resp.status, payload

    def login(self):
        status, body = self.call("POST", "/v2/users/login", login_body())
        self.assertEqual(status, 200, body)
        return body

    def two_users(self):
        """Seeds a second user (user-2) and signs both in: their access
        tokens."""
        self.call("POST", "/__admin/users", {
            "email": "bo@example.org", "password": "pw", "id": "user-2"})
        ana = self.login()["access_token"]
        bo = self.call("POST", "/v2/users/login",
                       login_body("bo@example.org", "pw"))[1]["access_token"]
        return ana, bo

    def script(self, endpoint, *responses, method=None):
        req = {"endpoint": endpoint, "responses": list(responses)}
        if method:
            req["method"] = method
        status, body = self.call("POST", "/__admin/script", req)
        self.assertEqual(status, 200, body)

    def requests(self, endpoint):
        return self.call("GET", "/__admin/requests?endpoint=" +
                         urllib.parse.quote(endpoint))[1]["requests"]

    def post_form(self, path, parts, token, boundary="----qmBoundary7"):
        ctype, raw = multipart(parts, boundary)
        return self.call("POST", path, raw=raw, token=token,
                         headers={"Content-Type": ctype})

    def user_state(self, uid="user-1"):
        return self.call("GET", "/__admin/state")[1]["users"][uid]

    def outcome(self, method, path, body=None, token=None):
        """The answered status, or "drop" when the connection ended without
        an answer."""
        try:
            return self.call(method, path, body, token=token)[0]
        except (ConnectionError, http.client.RemoteDisconnected):
            return "drop"

    def wait_for_log(self, endpoint, test, limit=20.0):
        """The first log entry of endpoint that passes test, polled until
        limit seconds pass."""
        deadline = time.monotonic() + limit
        while True:
            found = [r for r in self.requests(endpoint) if test(r)]
            if found or time.monotonic() > deadline:
                self.assertTrue(found, "no matching request of " + endpoint)
                return found[0]
            time.sleep(0.01)

    # -- accounts

    def test_login_answers(self):
        self.call("POST", "/__admin/users", {"email": "gone@example.org",
                                             "password": "x", "id": "gone"})
        self.call("DELETE", "/__admin/users/gone")
        reordered = {k: login_body()[k] for k in reversed(LOGIN_KEYS)}
        missing = login_body()
        del missing["device_type"]
        cases = [
            ("success", login_body(), 200, None),
            ("e-mail matched without case", login_body(email="ANA@example.org"),
             200, None),
            ("wrong password", login_body(password="nope"), 401,
             "Incorrect email or password"),
            ("unknown e-mail", login_body(email="who@example.org"), 401,
             "User not found"),
            ("deleted user", login_body(email="gone@example.org",
                                        password="x"), 401, "User not found"),
            ("key missing", missing, 422, None),
            ("keys out of order", reordered, 422, None),
            ("flag not boolean", login_body(has_installed_quillmark="yes"),
             422, None),
        ]
        for label, body, want_status, want_detail in cases:
            with self.subTest(label):
                status, answer = self.call("POST", "/v2/users/login", body)
                self.assertEqual(status, want_status, answer)
                if want_detail:
                    self.assertEqual(answer, {"detail": want_detail})
                if status == 200:
                    self.assertEqual(list(answer), [
                        "access_token", "refresh_token", "token_type",
                        "expires_in", "session_id", "device_id"])
                    self.assertEqual(answer["device_id"], "dev-1")
                    self.assertEqual(answer["expires_in"], 3600)
                    self.assertNotEqual(answer["access_token"],
                                        answer["refresh_token"])
                if status == 422:
                    self.assertIsInstance(answer["detail"], list)

    def test_refresh_rotates_tokens(self):
        first = self.login()

        def refresh(tokens, **over):
            body = {"device_id": "dev-1",
                    "refresh_token": tokens["refresh_token"],
                    "session_id": tokens["session_id"]}
            body.update(over)
            return self.call("POST", "/v2/users/refresh", body,
                             token=tokens["access_token"])

        status, second = refresh(first)
        self.assertEqual(status, 200, second)
        self.assertEqual(second["session_id"], first["session_id"])
        self.assertNotEqual(second["access_token"], first["access_token"])
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        self.assertEqual(self.call("GET", "/users/profile",
                                   token=second["access_token"])[0], 200)
        cases = [
            ("used refresh token", first, {}, 401),
            ("unknown refresh token", second, {"refresh_token": "nope"}, 401),
            ("other session id", second, {"session_id": "s-other"}, 401),
        ]
        for label, tokens, over, want in cases:
            with self.subTest(label):
                self.assertEqual(refresh(tokens, **over)[0], want)
        # The failed attempts above must not have used the live token up.
        status, third = refresh(second)
        self.assertEqual(status, 200, third)
        self.call("DELETE", "/__admin/users/user-1")
        status, body = refresh(third)
        self.assertEqual((status, body), (410, {"detail": "User not found"}))

    def test_bearer_checks(self):
        tokens = self.login()
        other = self.call("POST", "/v2/users/login", login_body())[1]
        self.call("POST", "/__admin/tokens/expire",
                  {"access_token": other["access_token"]})
        cases = [
            ("no header", {}, 401, "Not authenticated"),
            ("not bearer", {"Authorization": "Basic abc"}, 401,
             "Not authenticated"),
            ("unknown token", {"Authorization": "Bearer nope"}, 401,
             "Invalid token"),
            ("expired token", {"Authorization": "Bearer " +
                               other["access_token"]}, 401, "Token expired"),
            ("valid token", {"Authorization": "Bearer " +
                             tokens["access_token"]}, 200, None),
        ]
        for path in ("/users/profile", "/imessages/sync-state"):
            for label, headers, want, want_detail in cases:
                with self.subTest(path=path, case=label):
                    status, body = self.call("GET", path, headers=headers)
                    self.assertEqual(status, want, body)
                    if want_detail:
                        self.assertEqual(body, {"detail": want_detail})
        profile = self.call("GET", "/users/profile",
                            token=tokens["access_token"])[1]
        self.assertEqual((profile["id"], profile["first_name"],
                          profile["last_name"]), ("user-1", "Ana", "Lima"))
        self.call("DELETE", "/__admin/users/user-1")
        self.assertEqual(
            self.call("GET", "/users/profile", token=tokens["access_token"]),
            (401, {"detail": "User not found"}))

    def test_source_completion_flags_reach_the_profile(self):
        token = self.login()["access_token"]
        cases = [
            ("imessages", {"source": "imessages", "is_complete": True}, 200),
            ("whatsapp", {"source": "whatsapp", "is_complete": False}, 200),
            ("imessages", {"source": "whatsapp", "is_complete": True}, 422),
            ("imessages", {"is_complete": True, "source": "imessages"}, 422),
            ("imessages", {"source": "imessages", "is_complete": "true"}, 422),
        ]
        for source, body, want in cases:
            with self.subTest(source=source, body=body):
                status, answer = self.call("POST", "/%s/sync_complete" % source,
                                           body, token=token)
                self.assertEqual(status, want, answer)
        profile = self.call("GET", "/users/profile", token=token)[1]
        flags = {s["source_name"]: s["extra_data"]["sync_complete"]
                 for s in profile["external_sources"]}
        self.assertEqual(flags, {"imessages": True, "whatsapp": False})

    # -- scripting

    def test_scripted_sequences(self):
        token = self.login()["access_token"]
        self.script("imessages/sync-state",
                    {"status": 503, "body": {"detail": "busy"}},
                    {"status": 500, "body": "plain text"},
                    {"action": "unauthorized"},
                    {"action": "user_not_found"},
                    {"action": "malformed"})
        self.script("imessages/sync-state", {"status": 404, "body": {}},
                    method="POST")  # other method: never consumed by a GET
        want = [(503, {"detail": "busy"}), (500, b"plain text"),
                (401, {"detail": "Could not validate credentials"}),
                (401, {"detail": "User not found"}),
                (200, b'{"success": tru'),
                (200, {"checkpoints": [], "ranges": []})]
        got = [self.call("GET", "/imessages/sync-state", token=token)
               for _ in want]
        self.assertEqual(got, want)
        log = self.requests("imessages/sync-state")
        self.assertEqual([r["status"] for r in log],
                         [503, 500, 401, 401, 200, 200])
        self.assertIsNone(log[-1]["scripted"])

    def test_scripted_connection_faults(self):
        token = self.login()["access_token"]
        body = [conversation("c1", [message(1, "2024-01-01T00:00:00Z")])]
        cases = [
            ("drop", {"action": "drop"}, ConnectionResetError, False),
            ("close", {"action": "close"}, http.client.RemoteDisconnected,
             False),
            ("drop after storing", {"action": "drop", "process": True},
             ConnectionResetError, True),
            ("delay", {"delay_ms": 3000}, socket.timeout, True),
        ]
        for label, entry, error, stored in cases:
            with self.subTest(label):
                self.call("POST", "/__admin/reset")
                self.call("POST", "/__admin/users", {
                    "email": "ana@example.org", "password": "s3cret",
                    "id": "user-1"})
                token = self.login()["access_token"]
                self.script("imessages/store", entry)
                with self.assertRaises((error, ConnectionError)):
                    self.call("POST", "/imessages/store", body, token=token,
                              timeout=1)
                # The delayed request is still being handled after the
                # client gave up; wait until the log shows its answer.
                for _ in range(400):
                    if self.requests("imessages/store")[0]["status"] or \
                            self.requests("imessages/store")[0]["dropped"]:
                        break
                    time.sleep(0.025)
                state = self.call("GET", "/__admin/state")[1]["users"]
                chats = state.get("user-1", {}).get("imessages", {}) \
                    .get("chats", {})
                self.assertEqual("c1" in chats, stored)
                entry_log = self.requests("imessages/store")[0]
                self.assertEqual(entry_log["dropped"], label != "delay")
                # The queue is used up: the next request is handled normally.
                self.assertEqual(self.call("POST", "/imessages/store", body,
                                           token=token)[0], 200)

    def test_repeating_script_and_admin_validation(self):
        token = self.login()["access_token"]
        self.script("users/profile", {"status": 500, "body": {}, "times": 2})
        got = [self.call("GET", "/users/profile", token=token)[0]
               for _ in range(3)]
        self.assertEqual(got, [500, 500, 200])
        bad = [
            {"endpoint": "no/such", "responses": [{"status": 500}]},
            {"endpoint": "users/profile", "responses": [{"action": "explode"}]},
            {"endpoint": "users/profile", "responses": [{}]},
            {"endpoint": "users/profile", "responses": [{"status": 99}]},
        ]
        for req in bad:
            with self.subTest(req=req):
                self.assertEqual(self.call("POST", "/__admin/script", req)[0],
                                 400)

    def test_entries_only_for_closing_or_message_stores(self):
        token = self.login()["access_token"]
        window = "?target_to=2024-02-01T00%3A00%3A00Z"
        msgs = [conversation("c1", [message(1, "2024-01-01T00:00:00Z")])]
        closing = [conversation("c1", [])]
        self.script("imessages/store",
                    {"status": 503, "body": {}, "only": "closing", "times": 2},
                    {"status": 500, "body": {}, "only": "messages"})
        self.script("whatsapp/store", {"status": 503, "body": {},
                                       "only": "closing"})
        wa_msgs = wa_store_body([wa_message("m1", 1, "2024-01-01T00:00:00Z")])
        wa_close = wa_store_body([], complete=True)
        # (path, body, answer) in order: an entry a request does not match
        # waits at the head of its queue, neither consumed nor counted.
        steps = [
            ("/imessages/store" + window, msgs, 200),
            ("/imessages/store" + window + "&range_complete=false", msgs, 200),
            ("/imessages/store" + window + "&range_complete=true", closing, 503),
            ("/imessages/store" + window, msgs, 200),
            ("/imessages/store" + window + "&range_complete=true", closing, 503),
            ("/imessages/store" + window, msgs, 500),
            ("/imessages/store" + window + "&range_complete=true", closing, 200),
            ("/whatsapp/store", wa_msgs, 200),
            ("/whatsapp/store", wa_close, 503),
            ("/whatsapp/store", wa_close, 200),
        ]
        got = [self.call("POST", path, body, token=token)[0]
               for path, body, _ in steps]
        self.assertEqual(got, [want for _, _, want in steps])
        ranges = self.user_state()["imessages"]["ranges"]
        self.assertEqual([r["status"] for r in ranges], ["complete"])
        bad = [
            {"endpoint": "users/profile",
             "responses": [{"status": 500, "only": "closing"}]},
            {"endpoint": "imessages/store",
             "responses": [{"status": 500, "only": "sometimes"}]},
        ]
        for req in bad:
            with self.subTest(req=req):
                self.assertEqual(self.call("POST", "/__admin/script", req)[0],
                                 400)

    def test_run_history_and_summary_scripted_answers(self):
        token = self.login()["access_token"]
        record = run_record("r1", sources=[run_source("imessage")])
        self.script("sync-runs",
                    {"status": 400, "body": {"detail": "bad record"}},
                    {"status": 422, "body": {"detail": []}},
                    {"status": 409, "body": "conflict"},
                    {"status": 413, "body": "too large"},
                    {"status": 500, "body": "boom", "times": 2},
                    {"action": "unauthorized"},
                    {"action": "pass"},
                    {"action": "drop"},
                    {"action": "drop", "process": True},
                    method="POST")
        self.script("sync-runs", {"status": 503, "body": {}}, method="GET")
        self.script("sync-summary", {"action": "unauthorized"},
                    {"status": 500, "body": "x" * 1000})
        got = [self.outcome("POST", "/sync-runs", record, token)
               for _ in range(10)]
        self.assertEqual(got, [400, 422, 409, 413, 500, 500, 401, 201,
                               "drop", "drop"])
        # Only the passed and the processed pushes reached the store.
        log = self.requests("sync-runs")
        self.assertEqual([r["handled"] for r in log],
                         [False] * 7 + [True, False, True])
        self.assertEqual([r["runId"] for r in self.user_state()["runs"]],
                         ["r1"])
        # The GET queue is its own; a GET never used a POST entry.
        self.assertEqual(self.outcome("GET", "/sync-runs", token=token), 503)
        status, body = self.call("GET", "/sync-runs", token=token)
        self.assertEqual((status, [r["runId"] for r in body["runs"]]),
                         (200, ["r1"]))
        query = "/sync-summary?source=imessage&chatRef=c"
        self.assertEqual([self.outcome("GET", query, token=token)
                          for _ in range(3)], [401, 500, 200])

    def test_held_request_waits_for_its_gate(self):
        token = self.login()["access_token"]
        self.script("sync-runs", {"hold": "push"}, method="POST")
        answers = []
        worker = threading.Thread(target=lambda: answers.append(self.call(
            "POST", "/sync-runs", run_record("r1"), token=token)))
        worker.start()
        try:
            held = self.wait_for_log("sync-runs", lambda r: r["held"])
            self.assertEqual((held["held"], held["status"]), ("push", None))
            self.assertEqual(self.call("GET", "/__admin/gates")[1]["gates"],
                             {"push": {"open": False, "waiting": 1,
                                       "passed": 0}})
            self.assertEqual(self.call("GET", "/__admin/state")[1]["users"]
                             .get("user-1", {}).get("runs", []), [])
        finally:
            self.call("POST", "/__admin/gates/push/open")
            worker.join(timeout=20)
        self.assertEqual(answers[0][0], 201)
        self.assertEqual(self.call("GET", "/__admin/gates")[1]["gates"]["push"],
                         {"open": True, "waiting": 0, "passed": 1})
        # An open gate lets the next holder through at once.
        self.script("sync-runs", {"hold": "push", "status": 500, "body": ""},
                    method="POST")
        self.assertEqual(self.call("POST", "/sync-runs", run_record("r2"),
                                   token=token)[0], 500)
        # A reset frees whatever still waits: its token is gone with it.
        self.script("users/profile", {"hold": "never-opened"})
        worker = threading.Thread(target=lambda: answers.append(self.call(
            "GET", "/users/profile", token=token)))
        worker.start()
        self.wait_for_log("users/profile", lambda r: r["held"])
        self.call("POST", "/__admin/reset")
        worker.join(timeout=20)
        self.assertEqual(answers[1], (401, {"detail": "Invalid token"}))

    def test_script_answer_forms(self):
        token = self.login()["access_token"]
        self.script("imessages/media_upload", {"action": "undecodable"})
        self.script("users/profile", {"status": 200, "body": "{\"id\": 1}",
                                      "content_type": "application/json"})
        status, raw = self.post_form("/imessages/media_upload",
                                     file_parts(1, "a.jpg", b"a"), token)
        self.assertEqual(status, 200)
        self.assertIsInstance(raw, bytes)  # not JSON any more
        links = self.call("GET", "/__admin/links")[1]["links"]
        self.assertEqual([(l["source"], l["key"]) for l in links],
                         [("imessages", "1")])
        self.assertIn(links[0]["url"].replace("/", "\\/").encode(), raw)
        self.assertEqual(self.call("GET", "/__admin/media/user-1/imessages/1"),
                         (200, b"a"))
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/users/profile",
                     headers={"Authorization": "Bearer " + token})
        resp = conn.getresponse()
        self.assertEqual((resp.getheader("Content-Type"), resp.read()),
                         ("application/json", b'{"id": 1}'))
        conn.close()

    # -- faults

    def faults(self, **settings):
        status, body = self.call("POST", "/__admin/faults", settings)
        self.assertEqual(status, 200, body)
        return body["faults"]

    def test_fault_decisions_replay_whatever_the_order(self):
        token = self.login()["access_token"]
        paths = ["/sync-summary?source=imessage&chatRef=c%d" % i
                 for i in range(40)]
        rates = {"5xx": 0.3, "429": 0.2, "drop": 0.2}

        def run(seed, order):
            self.faults(seed=seed, rates=rates, endpoints=["sync-summary"])
            self.call("DELETE", "/__admin/requests")
            for p in order:
                self.outcome("GET", p, token=token)
            return {r["query"]["chatRef"][0]: (r["status"], r["fault"])
                    for r in self.requests("sync-summary")}

        first = run(7, paths)
        kinds = [f["kind"] if f else None for _, f in first.values()]
        counts = self.call("GET", "/__admin/faults")[1]["counts"]
        self.assertEqual(counts, {k: kinds.count(k) for k in
                                  ("5xx", "429", "drop", "401")})
        self.assertEqual(run(7, list(reversed(paths))), first)
        self.assertNotEqual(run(8, paths), first)
        for kind in ("5xx", "429", "drop", None):
            self.assertIn(kind, kinds)
        self.assertNotIn("401", kinds)
        for status, fault in first.values():
            if fault is None:
                self.assertEqual(status, 200)
            elif fault["kind"] == "drop":
                self.assertIsNone(status)
            else:
                self.assertEqual(status, fault["status"])
                self.assertIn(status, (429, 500, 502, 503, 504))
        afters = {f["after"] for _, f in first.values()
                  if f and f["kind"] in ("5xx", "drop")}
        self.assertEqual(afters, {True, False})
        self.assertFalse(any(f["after"] for _, f in first.values()
                             if f and f["kind"] == "429"))
        # The same request again is a new decision: the repeat counts.
        self.faults(seed=7, rates={"5xx": 0.5}, endpoints=["sync-summary"])
        self.call("DELETE", "/__admin/requests")
        for _ in range(12):
            self.outcome("GET", paths[0], token=token)
        log = self.requests("sync-summary")
        self.assertEqual([r["occurrence"] for r in log], list(range(12)))
        self.assertIn(200, [r["status"] for r in log])
        self.assertTrue(any(r["fault"] for r in log))

    def test_faults_after_handling_keep_the_change(self):
        body = [conversation("c1", [message(1, "2024-01-01T00:00:00Z")])]
        cases = [
            ("5xx before", {"5xx": 1}, 0, False),
            ("5xx after", {"5xx": 1}, 1, True),
            ("drop before", {"drop": 1}, 0, False),
            ("drop after", {"drop": 1}, 1, True),
            ("429", {"429": 1}, 1, False),
        ]
        for label, rates, after, stored in cases:
            with self.subTest(label):
                self.setUp()
                token = self.login()["access_token"]
                self.faults(seed="s", rates=rates, after=after,
                            endpoints=["imessages/store"])
                got = self.outcome("POST", "/imessages/store", body, token)
                kind = next(iter(rates))
                if kind == "5xx":
                    self.assertIn(got, (500, 502, 503, 504))
                else:
                    self.assertEqual(got, {"drop": "drop", "429": 429}[kind])
                entry = self.requests("imessages/store")[0]
                self.assertEqual((entry["fault"]["kind"],
                                  entry["fault"]["after"], entry["handled"]),
                                 (kind, stored, stored))
                chats = self.call("GET", "/__admin/state")[1]["users"] \
                    .get("user-1", {}).get("imessages", {}).get("chats", {})
                self.assertEqual("c1" in chats, stored)
        # A refresh is never faulted after it was handled: its rotated
        # token is still the one to use.
        self.setUp()
        tokens = self.login()
        self.faults(seed=1, rates={"drop": 1}, after=1,
                    endpoints=["v2/users/refresh"])
        refresh = {"device_id": "dev-1",
                   "refresh_token": tokens["refresh_token"],
                   "session_id": tokens["session_id"]}
        self.assertEqual(self.outcome("POST", "/v2/users/refresh", refresh),
                         "drop")
        entry = self.requests("v2/users/refresh")[0]
        self.assertEqual((entry["fault"]["after"], entry["handled"]),
                         (False, False))
        self.call("DELETE", "/__admin/faults")
        self.assertEqual(self.call("POST", "/v2/users/refresh", refresh)[0],
                         200)

    def test_fault_401_expires_only_tokens_old_enough(self):
        token = self.login()["access_token"]
        self.faults(seed=3, rates={"401": 1}, endpoints=["users/profile"])
        self.assertEqual(self.call("GET", "/users/profile", token=token)[0],
                         200)
        self.assertEqual(self.requests("users/profile")[0]["fault"], None)
        self.faults(seed=3, rates={"401": 1}, endpoints=["users/profile"],
                    min_token_age=0)
        self.assertEqual(self.call("GET", "/users/profile", token=token),
                         (401, {"detail": "Token expired"}))
        self.call("DELETE", "/__admin/faults")
        self.assertEqual(self.call("GET", "/users/profile", token=token),
                         (401, {"detail": "Token expired"}))
        expired = [t for t in self.call("GET", "/__admin/tokens")[1]["access"]
                   if t["token"] == token]
        self.assertTrue(expired[0]["expired"])
        self.assertEqual(self.call("GET", "/__admin/faults")[1],
                         {"faults": None, "counts": {"5xx": 0, "429": 0,
                                                     "drop": 0, "401": 1}})

    def test_scripts_come_before_faults_and_settings_are_checked(self):
        token = self.login()["access_token"]
        settings = self.faults(seed=5, rates={"5xx": 1})
        self.assertNotIn("v2/users/login", settings["endpoints"])
        self.assertIn("v2/users/refresh", settings["endpoints"])
        self.assertEqual(self.call("POST", "/v2/users/login",
                                   login_body())[0], 200)
        self.script("imessages/sync-state", {"action": "pass"})
        self.assertEqual(self.call("GET", "/imessages/sync-state",
                                   token=token)[0], 200)
        self.assertIn(self.call("GET", "/imessages/sync-state",
                                token=token)[0], (500, 502, 503, 504))
        bad = [{"rates": {"5xx": 0.1}},
               {"seed": 1.5},
               {"seed": 1, "rates": {"5xx": 0.7, "drop": 0.4}},
               {"seed": 1, "rates": {"404": 0.1}},
               {"seed": 1, "rates": {"5xx": -0.1}},
               {"seed": 1, "endpoints": ["no/such"]},
               {"seed": 1, "after": 2}]
        for settings in bad:
            with self.subTest(settings):
                self.assertEqual(self.call("POST", "/__admin/faults",
                                           settings)[0], 400)

    # -- iMessage

    def test_store_derives_sync_state(self):
        token = self.login()["access_token"]
        window = "?target_from=2024-01-01T00%3A00%3A00%2B00%3A00" \
                 "&target_to=2024-02-01T00%3A00%3A00%2B00%3A00"
        first = [
            conversation("chat-a", [
                message(10, "2024-01-05T12:00:00+02:00"),
                message(11, "2024-01-06T09:30:00-05:00", [
                    {"attachment_id": 900, "media_type": "image",
                     "latitude": 1.5, "longitude": None}])]),
            conversation("a/b", [message(20, "2024-01-07T00:00:00Z")],
                         chat_type="group"),
        ]
        self.assertEqual(self.call("POST", "/imessages/store" + window, first,
                                   token=token),
                         (200, {"success": True, "stored": 3,
                                "duplicates": 0}))
        # Resending a message and closing the window with an empty chat.
        again = [conversation("chat-a", [message(11,
                                                  "2024-01-06T09:30:00-05:00")]),
                 conversation("a/b", [])]
        self.assertEqual(self.call(
            "POST", "/imessages/store" + window + "&range_complete=true",
            again, token=token)[1]["duplicates"], 1)
        self.assertEqual(self.call("POST", "/imessages/chats/a%2Fb/sync-complete",
                                   token=token)[0], 200)
        self.assertEqual(self.call("POST", "/imessages/chats/zzz/sync-complete",
                                   token=token)[0], 404)
        state = self.call("GET", "/imessages/sync-state", token=token)[1]
        self.assertEqual(state["checkpoints"], [
            {"chatId": "chat-a", "lastId": 11,
             "syncedThrough": "2024-01-06T14:30:00Z", "syncComplete": False},
            {"chatId": "a/b", "lastId": 20,
             "syncedThrough": "2024-01-07T00:00:00Z", "syncComplete": True},
        ])
        ranges = {r["chatRef"]: r for r in state["ranges"]}
        self.assertEqual(ranges["chat-a"], {
            "chatRef": "chat-a", "targetFrom": "2024-01-01T00:00:00+00:00",
            "targetTo": "2024-02-01T00:00:00+00:00",
            "coveredFrom": "2024-01-05T10:00:00Z",
            "coveredThrough": "2024-01-06T14:30:00Z",
            "firstMsgId": 10, "lastMsgId": 11, "status": "complete",
            "messageCount": 2, "mediaCount": 1})
        self.assertEqual(ranges["a/b"]["status"], "complete")
        # Without a window the store keeps messages but records no range.
        self.call("POST", "/imessages/store",
                  [conversation("chat-c", [message(30, "2024-03-01T00:00:00Z")])],
                  token=token)
        state = self.call("GET", "/imessages/sync-state", token=token)[1]
        self.assertEqual(len(state["ranges"]), 2)
        self.assertEqual(state["checkpoints"][-1]["lastId"], 30)

    def test_store_rejects_malformed_bodies(self):
        token = self.login()["access_token"]
        ok = message(1, "2024-01-01T10:00:00+01:00")

        def with_msg(**over):
            m = dict(ok)
            m.update(over)
            return [conversation("c", [m])]

        no_content = dict(ok)
        del no_content["content"]
        extra = with_msg(guid="x")
        reordered = [{"name": "Chat", "chat_id": "c",
                      "chat_type": "individual", "messages": []}]
        cases = [
            ("object instead of array", {"chat_id": "c"}, ""),
            ("timestamp without offset",
             with_msg(timestamp="2024-01-01T10:00:00"), ""),
            ("timestamp not a date", with_msg(timestamp="yesterday"), ""),
            ("id as text", with_msg(message_id="1"), ""),
            ("key left out", [conversation("c", [no_content])], ""),
            ("unknown key", extra, ""),
            ("keys out of order", reordered, ""),
            ("chat type capitalised",
             [conversation("c", [], chat_type="Group")], ""),
            ("bad media type", with_msg(attachments=[
                {"attachment_id": 1, "media_type": "gif", "latitude": None,
                 "longitude": None}]), ""),
            ("range_complete without target_to", [], "?range_complete=true"),
            ("target_to not a date", [], "?target_to=soon"),
        ]
        for label, body, query in cases:
            with self.subTest(label):
                status, answer = self.call("POST", "/imessages/store" + query,
                                           body, token=token)
                self.assertEqual(status, 422, answer)
                self.assertIn("loc", answer["detail"][0])
        status, answer = self.call(
            "POST", "/imessages/store", raw=json.dumps(with_msg()).encode(),
            headers={"Content-Type": "text/plain"}, token=token)
        self.assertEqual(status, 422, answer)
        state = self.call("GET", "/__admin/state")[1]["users"]
        self.assertEqual(state.get("user-1", {}).get("imessages", {})
                         .get("chats", {}), {})

    def test_media_upload_parsing(self):
        token = self.login()["access_token"]
        photo = bytes(range(256)) * 4 + b"\r\n--not-a-boundary\r\n"
        self.call("POST", "/__admin/media-rules",
                  {"reject": {"3": "too large"}, "no_url": [4], "omit": [5],
                   "errors": {"6": "bad format"}})
        parts = (file_parts(1, "IMG 1.jpg", photo, "52.52", "13.405") +
                 file_parts(2, "note.txt", b"", ctype="application/octet-stream") +
                 file_parts(3, "c.jpg", b"c") + file_parts(4, "d.jpg", b"d") +
                 file_parts(5, "e.jpg", b"e") + file_parts(6, "f.jpg", b"f"))
        ctype, body = multipart(parts)
        status, answer = self.call("POST", "/imessages/media_upload", raw=body,
                                   headers={"Content-Type": ctype}, token=token)
        self.assertEqual(status, 200, answer)
        results = {r["attachment_id"]: r for r in answer["results"]}
        self.assertEqual(sorted(results), [1, 2, 3, 4])
        self.assertTrue(results[1]["success"] and results[1]["s3_url"])
        self.assertEqual((results[3]["success"], results[3]["error"]),
                         (False, "too large"))
        self.assertEqual((results[4]["success"], results[4]["s3_url"]),
                         (True, None))
        self.assertEqual(answer["errors"],
                         [{"attachment_id": 6, "error": "bad format"}])
        self.assertFalse(answer["success"])
        stored = self.call("GET", "/__admin/media/user-1/imessages/1")
        self.assertEqual(stored, (200, photo))
        media = {m["attachment_id"]: m for m in
                 self.call("GET", "/__admin/state")[1]["users"]["user-1"]["media"]}
        self.assertEqual(sorted(media), [1, 2, 4])
        self.assertEqual((media[1]["filename"], media[1]["latitude"],
                          media[1]["longitude"], media[1]["size"]),
                         ("IMG 1.jpg", 52.52, 13.405, len(photo)))
        self.assertEqual((media[2]["latitude"], media[2]["content_type"],
                          media[2]["size"]),
                         (None, "application/octet-stream", 0))
        logged = self.requests("imessages/media_upload")[0]["multipart"]
        self.assertEqual([p["name"] for p in logged[:5]],
                         ["files", "attachment_ids", "filenames", "latitudes",
                          "longitudes"])
        self.assertEqual((logged[0]["size"], logged[1]["value"]),
                         (len(photo), "1"))

        good = file_parts(7, "g.jpg", b"g")
        bad_cases = [
            ("file name differs", good[:2] + [("filenames", None, None,
                                               b"other.jpg")] + good[3:]),
            ("longitudes missing", good[:4]),
            ("id not a number", good[:1] + [("attachment_ids", None, None,
                                             b"7x")] + good[2:]),
            ("latitude in exponent form", good[:3] + [
                ("latitudes", None, None, b"1e-05")] + good[4:]),
            ("parts not grouped per file",
             file_parts(8, "h.jpg", b"h")[:1] + good[:1] +
             file_parts(8, "h.jpg", b"h")[1:] + good[1:]),
            ("file part without file name", [("files", None, "image/jpeg",
                                              b"x")] + good[1:]),
            ("unexpected field", good + [("extra", None, None, b"1")]),
            ("no files", []),
        ]
        for label, parts in bad_cases:
            with self.subTest(label):
                ctype, body = multipart(parts)
                status, answer = self.call(
                    "POST", "/imessages/media_upload", raw=body,
                    headers={"Content-Type": ctype}, token=token)
                self.assertEqual(status, 422, answer)
        for label, ctype in [("not multipart", "application/json"),
                             ("no boundary", "multipart/form-data")]:
            with self.subTest(label):
                status, _ = self.call("POST", "/imessages/media_upload",
                                      raw=b"{}", token=token,
                                      headers={"Content-Type": ctype})
                self.assertEqual(status, 422)
        self.assertNotIn(7, {m["attachment_id"] for m in self.call(
            "GET", "/__admin/state")[1]["users"]["user-1"]["media"]})

    def test_request_log_keeps_headers_and_bodies(self):
        tokens = self.login()
        self.call("POST", "/imessages/store?target_to=2024-01-01T00:00:00Z",
                  [], token=tokens["access_token"])
        self.call("GET", "/nowhere")
        log = self.call("GET", "/__admin/requests")[1]["requests"]
        self.assertEqual([(r["method"], r["endpoint"], r["status"]) for r in log],
                         [("POST", "v2/users/login", 200),
                          ("POST", "imessages/store", 200),
                          ("GET", None, 404)])
        self.assertEqual(log[0]["json"], login_body())
        self.assertIsNone(log[0]["authorization"])
        self.assertEqual(log[1]["authorization"],
                         "Bearer " + tokens["access_token"])
        self.assertEqual(log[1]["query"], {"target_to": ["2024-01-01T00:00:00Z"]})
        since = self.call("GET", "/__admin/requests?since=%d"
                          % log[1]["seq"])[1]["requests"]
        self.assertEqual([r["path"] for r in since], ["/nowhere"])
        # The latest number outlives an emptied log, so "since" stays valid.
        self.call("DELETE", "/__admin/requests")
        self.assertEqual(self.call("GET", "/__admin/requests/last"),
                         (200, {"seq": log[2]["seq"]}))

    def test_request_log_names_the_token_user(self):
        ana, bo = self.two_users()
        self.call("POST", "/__admin/tokens/expire", {"access_token": bo})
        for token in (ana, bo, "not-issued", None):
            self.call("GET", "/imessages/sync-state", token=token)
        self.call("GET", "/imessages/sync-state",
                  headers={"Authorization": "Basic " + ana})
        log = self.requests("imessages/sync-state")
        # An expired token still names whose it was; a request without one
        # the service issued names nobody.
        self.assertEqual([(r["user_id"], r["status"]) for r in log],
                         [("user-1", 200), ("user-2", 401), (None, 401),
                          (None, 401), (None, 401)])
        self.assertEqual([r["user_id"] for r in self.requests(
            "v2/users/login")], [None, None])

    def test_request_log_times_digests_and_repeats(self):
        token = self.login()["access_token"]
        self.call("POST", "/__admin/config", {"log_body_limit": 400})
        small = [conversation("c1", [message(1, "2024-01-01T00:00:00Z")])]
        big = [conversation("b%d" % i, [message(100 + i,
                                                "2024-01-01T00:00:00Z")])
               for i in range(5)]
        for body in (small, big, big):
            self.assertEqual(self.call("POST", "/imessages/store", body,
                                       token=token)[0], 200)
        log = self.requests("imessages/store")
        self.assertEqual(log[0]["json"], small)
        self.assertFalse(log[0]["body_omitted"])
        self.assertEqual((log[1]["json"], log[1]["body_text"],
                          log[1]["body_omitted"]), (None, None, True))
        self.assertEqual(log[1]["body_digest"], hashlib.sha256(
            json.dumps(big).encode()).hexdigest())
        self.assertEqual([r["occurrence"] for r in log], [0, 0, 1])
        resent = sum(len(json.dumps(c["messages"][0]).encode()) for c in big)
        self.assertEqual([r["summary"] for r in log], [
            {"conversations": 1, "messages": 1, "stored": 1, "duplicates": 0,
             "resent_bytes": 0},
            {"conversations": 5, "messages": 5, "stored": 5, "duplicates": 0,
             "resent_bytes": 0},
            {"conversations": 5, "messages": 5, "stored": 0, "duplicates": 5,
             "resent_bytes": resent}])
        for r in log:
            self.assertGreaterEqual(r["answered_at"], r["time"])
            self.assertAlmostEqual(r["duration_ms"],
                                   (r["answered_at"] - r["time"]) * 1000,
                                   delta=0.01)
        received = self.user_state()["received"]["imessages"]["messages"]
        self.assertEqual((received["c1"], received["b0"]),
                         ({"1": 1}, {"100": 2}))
        # Multipart bodies are named by their parts, not their boundary.
        parts = file_parts(9, "n.jpg", b"nine")
        self.post_form("/imessages/media_upload", parts, token, "----a")
        self.post_form("/imessages/media_upload", parts, token, "----bb")
        log = self.requests("imessages/media_upload")
        self.assertEqual(log[0]["body_digest"], log[1]["body_digest"])
        self.assertEqual([r["occurrence"] for r in log], [0, 1])
        self.assertEqual([r["summary"] for r in log], [
            {"files": 1, "stored": 1, "resent_bytes": 0},
            {"files": 1, "stored": 1, "resent_bytes": 4}])
        self.assertEqual(log[0]["multipart"][0]["sha256"],
                         hashlib.sha256(b"nine").hexdigest())
        self.assertIsNone(log[0]["multipart"][1]["sha256"])
        media = self.user_state()["media"]
        self.assertEqual([(m["key"], m["received"]) for m in media],
                         [("9", 2)])

    def test_resent_bytes_are_the_held_content_as_sent(self):
        token = self.login()["access_token"]

        def texts(*msgs):
            # Each message as its own text: spaces, line breaks, escapes and
            # characters beyond ASCII, as a client may write them.
            return [json.dumps(m, indent=1, ensure_ascii=False) for m in msgs]

        def store_text(chat, msg_texts):
            return ('[ {"chat_id" : %s,\n "name":"Chat", "chat_type": '
                    '"individual", "messages" :[ %s\n ]} ]'
                    % (json.dumps(chat), " ,\n\t".join(msg_texts)))

        one = message(1, "2024-01-01T00:00:00Z")
        two = dict(message(2, "2024-01-01T00:01:00Z"),
                   content='gr\u00fc\u00dfe "\u2713" \\ /')
        three = message(3, "2024-01-01T00:02:00Z",
                        [{"attachment_id": 5, "media_type": "image",
                          "latitude": None, "longitude": None}])
        sent = []
        for msgs in ([one, two], [two, three], [three, one, two]):
            t = texts(*msgs)
            sent.append(t)
            status, answer = self.call(
                "POST", "/imessages/store", token=token,
                raw=store_text("c1", t).encode(),
                headers={"Content-Type": "application/json"})
            self.assertEqual(status, 200, answer)
        log = self.requests("imessages/store")
        self.assertEqual([r["summary"]["resent_bytes"] for r in log], [
            0, len(sent[1][0].encode()),
            sum(len(t.encode()) for t in sent[2])])

        wa = [wa_message("w1", 1, "2024-01-10T10:00:00+01:00"),
              wa_message("w2", 2, "2024-01-10T10:01:00+01:00")]
        for msgs in (wa[:1], wa):
            self.assertEqual(self.call("POST", "/whatsapp/store",
                                       wa_store_body(msgs), token=token)[0],
                             200)
        self.assertEqual([r["summary"]["resent_bytes"]
                          for r in self.requests("whatsapp/store")],
                         [0, len(json.dumps(wa[0]).encode())])

        # Files: the bytes of each one the service already held, whatever
        # else the batch carries.
        jid = "4915@s.whatsapp.net"
        for parts in (wa_file_parts("w1", jid, b"first"),
                      wa_file_parts("w1", jid, b"first") +
                      wa_file_parts("w2", jid, b"second!")):
            self.assertEqual(self.post_form("/whatsapp/media_upload", parts,
                                            token)[0], 200)
        self.assertEqual([r["summary"]["resent_bytes"]
                          for r in self.requests("whatsapp/media_upload")],
                         [0, 5])
        self.assertEqual(self.post_form("/gallery/upload_with_status",
                                        form_tail(total="2"), token)[0], 200)
        for parts in (photo_parts("A1", b"photo-1"),
                      photo_parts("A2", b"photo-22") +
                      photo_parts("A1", b"photo-1")):
            self.assertEqual(self.post_form(
                "/gallery/upload_with_status",
                parts + form_tail(done="1", total="2"), token)[0], 200)
        self.assertEqual([r["summary"]["resent_bytes"] for r in
                          self.requests("gallery/upload_with_status")
                          if r["summary"]], [0, 7])

    def test_open_connections_of_clients(self):
        def open_now():
            return self.call("GET", "/__admin/connections")[1]["open"]

        def wait_open(n):
            deadline = time.monotonic() + 10
            while open_now() != n and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(open_now(), n)

        # Connections that only carried admin requests are not counted.
        wait_open(0)
        idle = socket.create_connection(("127.0.0.1", self.port))
        wait_open(1)  # nothing sent yet: it may carry a request
        kept = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        kept.request("GET", "/users/profile")
        kept.getresponse().read()
        self.assertEqual(open_now(), 2)
        kept.request("GET", "/__admin/config")
        kept.getresponse().read()
        self.assertEqual(open_now(), 2)  # it carried a service request
        idle.close()
        kept.close()
        wait_open(0)

    def test_bodies_above_the_limit_are_refused(self):
        token = self.login()["access_token"]
        self.call("POST", "/__admin/config", {"max_body_bytes": 600})
        msgs = [wa_message("m%d" % i, i, "2024-01-10T10:00:00+01:00")
                for i in range(3)]
        fits = json.dumps(wa_store_body(msgs[:1])).encode()
        too_big = json.dumps(wa_store_body(msgs)).encode()
        self.assertLessEqual(len(fits), 600)
        self.assertGreater(len(too_big), 600)

        def chunked(data):
            conn = http.client.HTTPConnection("127.0.0.1", self.port,
                                              timeout=10)
            conn.request("POST", "/whatsapp/store",
                         body=iter([data[:300], data[300:]]),
                         encode_chunked=True,
                         headers={"Content-Type": "application/json",
                                  "Authorization": "Bearer " + token})
            resp = conn.getresponse()
            out = (resp.status, json.loads(resp.read()))
            conn.close()
            return out

        cases = [
            ("too big", lambda: self.call(
                "POST", "/whatsapp/store", raw=too_big, token=token,
                headers={"Content-Type": "application/json"}), 413),
            ("too big, chunked", lambda: chunked(too_big), 413),
            ("at most the limit", lambda: self.call(
                "POST", "/whatsapp/store", raw=fits, token=token,
                headers={"Content-Type": "application/json"}), 200),
        ]
        for label, send, want in cases:
            with self.subTest(label):
                status, body = send()
                self.assertEqual(status, want, body)
                if want == 413:
                    self.assertEqual(body, {"detail": "Request body too large"})
        chats = self.user_state()["whatsapp"]["chats"]
        self.assertEqual([m["message_id"] for m in
                          chats["4915@s.whatsapp.net"]["messages"]], ["m0"])
        log = self.requests("whatsapp/store")
        self.assertEqual([(r["status"], r["body_bytes"], r["handled"])
                          for r in log],
                         [(413, len(too_big), False),
                          (413, len(too_big), False), (200, len(fits), True)])
        # A refused body is named by its digest, so a body sent again unchanged
        # after a 413 shows as the same request come again.
        self.assertEqual([(r["body_digest"], r["occurrence"]) for r in log],
                         [(hashlib.sha256(too_big).hexdigest(), 0),
                          (hashlib.sha256(too_big).hexdigest(), 1),
                          (hashlib.sha256(fits).hexdigest(), 0)])

    def test_run_history_round_trip(self):
        token = self.login()["access_token"]

        def run(rid, finished):
            return {"runId": rid, "startedAt": "2024-05-01T10:00:00Z",
                    "finishedAt": finished, "mode": "forward",
                    "dateFrom": None, "dateTo": None, "sources": []}

        for rid, finished in [("r1", "2024-05-01T10:05:00Z"),
                              ("r2", "2024-05-02T10:05:00Z"),
                              ("r3", "2024-05-01T12:00:00Z")]:
            self.assertEqual(self.call("POST", "/sync-runs", run(rid, finished),
                                       token=token)[0], 201)
        self.assertEqual(self.call("POST", "/sync-runs",
                                   run("r1", "2024-05-01T10:05:00Z"),
                                   token=token)[0], 200)
        no_date_from = run("r5", "2024-05-01T10:05:00Z")
        del no_date_from["dateFrom"]
        gallery_with_chats = run("r6", "2024-05-01T10:05:00Z")
        gallery_with_chats["sources"] = [run_source("gallery", chatIds=None)]
        with_offset = run("r7", "2024-05-01T12:05:00+02:00")
        for label, record in [("finishedAt not a date", run("r4", "x")),
                              ("finishedAt with an offset", with_offset),
                              ("dateFrom left out", no_date_from),
                              ("gallery with chatIds", gallery_with_chats)]:
            with self.subTest(label):
                self.assertEqual(self.call("POST", "/sync-runs", record,
                                           token=token)[0], 422)
        status, body = self.call("GET", "/sync-runs?limit=2", token=token)
        self.assertEqual([r["runId"] for r in body["runs"]], ["r2", "r3"])
        for query, want in [("0", (200, [])), ("101", (422, None))]:
            with self.subTest(limit=query):
                status, body = self.call("GET", "/sync-runs?limit=" + query,
                                         token=token)
                self.assertEqual(status, want[0])
                if status == 200:
                    self.assertEqual(body["runs"], want[1])
    def test_run_record_sources_are_checked(self):
        token = self.login()["access_token"]
        cases = [
            ("every source as written", [
                run_source("imessage", chatIds=["c1"],
                           historyFloor="2024-01-01T00:00:00Z",
                           messagesUploaded=3),
                run_source("whatsapp", errorKind="server", error="HTTP 503"),
                run_source("gallery", mediaUploaded=2,
                           mediaDuplicateContent=1)], 201),
            ("photosNotInBackup when not 0",
             [run_source("imessage", photosNotInBackup=2)], 201),
            ("photosNotInBackup 0 is left out",
             [run_source("imessage", photosNotInBackup=0)], 422),
            ("mediaDuplicateContent 0 is left out",
             [run_source("gallery", mediaDuplicateContent=0)], 422),
            ("what was read but not sent, when not 0",
             [run_source("imessage", messagesLeftOut=2, messagesUnreadable=1,
                         messagesWaiting=4, mediaNotStaged=3),
              run_source("gallery", mediaNotStaged=1)], 201),
            ("messagesLeftOut 0 is left out",
             [run_source("whatsapp", messagesLeftOut=0)], 422),
            ("an optional count written as null",
             [run_source("imessage", mediaUploaded=None)], 422),
            ("error left out", [run_source("imessage", error=DROP)], 422),
            ("chatIds left out", [run_source("whatsapp", chatIds=DROP)], 422),
            ("chatIds on gallery", [run_source("gallery", chatIds=[])], 422),
            ("unknown error kind", [run_source("whatsapp", errorKind="auth")],
             422),
            ("negative count", [run_source("imessage", mediaNew=-1)], 422),
            ("unknown member", [run_source("imessage", mediaSkipped=1)], 422),
            ("the Mac's own source name", [run_source("mac_messages")], 422),
            ("members out of order",
             [dict(reversed(list(run_source("imessage").items())))], 422),
        ]
        for i, (label, sources, want) in enumerate(cases):
            with self.subTest(label):
                status, body = self.call("POST", "/sync-runs",
                                         run_record("r%d" % i,
                                                    sources=sources),
                                         token=token)
                self.assertEqual(status, want, body)

    # -- WhatsApp and gallery

    def test_cursor_times_as_wall_clock(self):
        token = self.login()["access_token"]
        self.call("POST", "/imessages/store?target_to=2024-03-01T00:00:00Z",
                  [conversation("c1", [
                      message(1, "2024-01-05T12:00:00.250+02:00"),
                      message(2, "2024-01-06T09:30:00-05:00")])], token=token)
        self.call("POST", "/whatsapp/store", wa_store_body([
            wa_message("w1", 7, "2024-01-10T10:00:00+01:00"),
            wa_message("w2", 9, "2024-01-11T10:00:00.5+01:00")]),
            token=token)

        def readings():
            im = self.call("GET", "/imessages/sync-state", token=token)[1]
            wa = self.call("GET", "/whatsapp/sync-state", token=token)[1]
            return [(im["checkpoints"][0]["syncedThrough"],
                     im["ranges"][0]["coveredFrom"],
                     im["ranges"][0]["coveredThrough"]),
                    (wa["checkpoints"][0]["syncedThrough"],
                     wa["ranges"][0]["coveredFrom"],
                     wa["ranges"][0]["coveredThrough"])]

        utc_im = ("2024-01-06T14:30:00Z", "2024-01-05T10:00:00Z",
                  "2024-01-06T14:30:00Z")
        utc_wa = ("2024-01-11T09:00:00Z", "2024-01-10T09:00:00Z",
                  "2024-01-11T09:00:00Z")
        wall_im = ("2024-01-06T09:30:00+00:00", "2024-01-05T12:00:00+00:00",
                   "2024-01-06T09:30:00+00:00")
        wall_wa = ("2024-01-11T10:00:00+00:00", "2024-01-10T10:00:00+00:00",
                   "2024-01-11T10:00:00+00:00")
        cases = [
            ({}, [utc_im, utc_wa]),
            ({"im_cursor_wall_clock": True}, [wall_im, utc_wa]),
            ({"im_cursor_wall_clock": False, "wa_cursor_wall_clock": True},
             [utc_im, wall_wa]),
        ]
        for settings, want in cases:
            with self.subTest(settings):
                self.call("POST", "/__admin/config", settings)
                self.assertEqual(readings(), want)
        self.call("POST", "/__admin/config", {"im_cursor_wall_clock": True})
        summary = self.call("GET", "/sync-summary?source=imessage&chatRef=c1",
                            token=token)[1]
        self.assertEqual(summary["ranges"][0]["coveredThrough"], wall_im[2])

    def test_profile_names_the_stored_message_ids(self):
        token = self.login()["access_token"]

        def extra():
            profile = self.call("GET", "/users/profile", token=token)[1]
            return {s["source_name"]: s["extra_data"]
                    for s in profile["external_sources"]}

        self.assertNotIn("last_wamsg_id", extra()["whatsapp"])
        self.call("POST", "/imessages/store",
                  [conversation("c1", [message(5, "2024-01-01T00:00:00Z"),
                                       message(3, "2024-01-02T00:00:00Z")])],
                  token=token)
        self.call("POST", "/whatsapp/store", wa_store_body(
            [wa_message("a", 40, "2024-01-10T10:00:00+01:00"),
             wa_message("b", 12, "2024-01-09T10:00:00+01:00")]), token=token)
        self.call("POST", "/whatsapp/store", wa_store_body(
            [wa_message("c", 70, "2024-01-10T10:00:00+01:00")],
            jid="g1@g.us"), token=token)
        got = extra()
        self.assertEqual((got["imessages"]["last_imsg_id"],
                          got["imessages"]["first_imsg_id"]), (5, 3))
        self.assertEqual((got["whatsapp"]["last_wamsg_id"],
                          got["whatsapp"]["first_wamsg_id"]), (70, 12))
        self.assertNotIn("last_imsg_id", got["whatsapp"])

    def test_whatsapp_media_are_keyed_by_message_and_chat(self):
        token = self.login()["access_token"]
        one, two = "4915@s.whatsapp.net", "120363@g.us"
        self.call("POST", "/__admin/media-rules",
                  {"reject": {"m2|" + two: "too large"}})
        parts = (wa_file_parts("m1", one, b"one-1") +
                 wa_file_parts("m1", two, b"two-1", "IMG 1.jpg") +
                 wa_file_parts("m2", one, b"one-2") +
                 wa_file_parts("m2", two, b"two-2"))
        status, answer = self.post_form("/whatsapp/media_upload", parts,
                                        token)
        self.assertEqual(status, 200, answer)
        self.assertEqual([(u["message_id"], u["chat_jid"])
                          for u in answer["uploaded"]],
                         [("m1", one), ("m1", two), ("m2", one)])
        self.assertEqual(answer["failed"], [{"message_id": "m2",
                                             "chat_jid": two,
                                             "error": "too large"}])
        # The refused file comes again and is refused again; m1 repeats.
        self.post_form("/whatsapp/media_upload",
                       wa_file_parts("m2", two, b"two-2") +
                       wa_file_parts("m1", one, b"one-1"), token)
        files = [
            ("m1/" + urllib.parse.quote(one, safe=""), (200, b"one-1")),
            ("m1/" + two, (200, b"two-1")),
            ("m2", (200, b"one-2")),
            ("m1", (409, None)),
            ("m2/" + two, (404, None)),
        ]
        for key, (want_status, want_body) in files:
            with self.subTest(key):
                status, body = self.call(
                    "GET", "/__admin/media/user-1/whatsapp/" + key)
                self.assertEqual(status, want_status)
                if want_body is not None:
                    self.assertEqual(body, want_body)
        state = self.user_state()
        self.assertEqual(state["received"]["whatsapp"]["media"],
                         {one: {"m1": 2, "m2": 1}, two: {"m1": 1, "m2": 2}})
        self.assertEqual(sorted((m["message_id"], m["chat_jid"],
                                 m["received"]) for m in state["media"]),
                         [("m1", two, 1), ("m1", one, 2), ("m2", one, 1)])
        self.assertEqual(len(self.call("GET", "/__admin/links")[1]["links"]), 4)

    def test_whatsapp_completion_calls(self):
        token = self.login()["access_token"]
        for jid in ("4915@s.whatsapp.net", "a/b@g.us"):
            self.call("POST", "/whatsapp/store",
                      wa_store_body([wa_message("x", 1,
                                                "2024-01-10T10:00:00Z")],
                                    jid=jid), token=token)
        cases = [
            ("plain JID", "/whatsapp/chats/4915@s.whatsapp.net/sync-complete",
             200),
            ("escaped JID", "/whatsapp/chats/a%2Fb%40g.us/sync-complete", 200),
            ("unknown chat", "/whatsapp/chats/nobody@g.us/sync-complete", 404),
            ("slash not escaped", "/whatsapp/chats/a/b@g.us/sync-complete",
             404),
        ]
        for label, path, want in cases:
            with self.subTest(label):
                self.assertEqual(self.call("POST", path, token=token)[0], want)
        state = self.call("GET", "/whatsapp/sync-state", token=token)[1]
        self.assertEqual([c["syncComplete"] for c in state["checkpoints"]],
                         [True, True])
        for body, want in [({"source": "whatsapp", "is_complete": True}, 200),
                           ({"source": "whatsapp", "is_complete": None}, 422)]:
            with self.subTest(body=body):
                self.assertEqual(self.call("POST", "/whatsapp/sync_complete",
                                           body, token=token)[0], want)
        store = wa_store_body([])
        store["source"] = "whatsapp"
        self.assertEqual(self.call("POST", "/whatsapp/store", store,
                                   token=token)[0], 422)

    def test_whatsapp_store_state_and_media(self):
        token = self.login()["access_token"]

        body = wa_store_body([
            wa_message("m1", 7, "2024-01-10T10:00:00+01:00"),
            wa_message("m2", 9, "2024-01-11T10:00:00+01:00", "image")])
        self.assertEqual(self.call("POST", "/whatsapp/store", body,
                                   token=token)[0], 200)
        no_range = dict(body)
        del no_range["sync_range"]
        video = wa_store_body([wa_message("m3", 3, "2024-01-10T10:00:00Z")])
        video["conversations"][0]["messages"][0]["message_type"] = "video"
        int_id = wa_store_body([wa_message(5, 5, "2024-01-10T10:00:00Z")])
        for label, bad in [("sync_range left out", no_range),
                           ("unknown message type", video),
                           ("message id not text", int_id)]:
            with self.subTest(label):
                self.assertEqual(self.call("POST", "/whatsapp/store", bad,
                                           token=token)[0], 422)
        self.assertEqual(self.call("POST",
                                   "/whatsapp/chats/4915@s.whatsapp.net/"
                                   "sync-complete", token=token)[0], 200)
        state = self.call("GET", "/whatsapp/sync-state", token=token)[1]
        self.assertEqual(state["checkpoints"], [
            {"chatJid": "4915@s.whatsapp.net",
             "syncedThrough": "2024-01-11T09:00:00Z", "syncComplete": True}])
        self.assertEqual(
            [(r["firstMsgId"], r["lastMsgId"], r["status"], r["mediaCount"])
             for r in state["ranges"]], [(7, 9, "in_progress", 1)])
        self.call("POST", "/__admin/config", {"wa_cursor_wall_clock": True})
        state = self.call("GET", "/whatsapp/sync-state", token=token)[1]
        self.assertEqual(state["checkpoints"][0]["syncedThrough"],
                         "2024-01-11T10:00:00+00:00")

        self.call("POST", "/__admin/media-rules",
                  {"reject": {"m2": "too large"}, "omit": ["m3"]})
        parts = []
        for mid in ("m1", "m2", "m3"):
            parts += wa_file_parts(mid, "4915@s.whatsapp.net", mid.encode())
        status, answer = self.post_form("/whatsapp/media_upload", parts,
                                        token)
        self.assertEqual(status, 200, answer)
        self.assertEqual([(u["message_id"], u["chat_jid"])
                          for u in answer["uploaded"]],
                         [("m1", "4915@s.whatsapp.net")])
        self.assertEqual(answer["failed"], [
            {"message_id": "m2", "chat_jid": "4915@s.whatsapp.net",
             "error": "too large"}])
        self.assertEqual(self.call("GET", "/__admin/media/user-1/whatsapp/m1"),
                         (200, b"m1"))
        self.assertEqual(self.post_form("/whatsapp/media_upload", parts[:3],
                                        token)[0], 422)

    def test_holdings_by_key_per_user(self):
        ana, bo = self.two_users()
        window = "?target_from=2024-01-01T00%3A00%3A00Z" \
                 "&target_to=2024-02-01T00%3A00%3A00Z"
        self.call("POST", "/imessages/store" + window, [
            conversation("c1", [message(12, "2024-01-02T00:00:00Z"),
                                message(3, "2024-01-01T00:00:00Z")]),
            conversation("c2", [message(7, "2024-01-03T00:00:00Z")])],
            token=ana)
        self.call("POST", "/imessages/store" + window + "&range_complete=true",
                  [conversation("c2", [])], token=ana)
        self.call("POST", "/imessages/store",
                  [conversation("c1", [message(5, "2024-01-02T00:00:00Z")])],
                  token=bo)
        self.call("POST", "/whatsapp/store", wa_store_body(
            [wa_message("m2", 2, "2024-01-01T00:00:00Z"),
             wa_message("m1", 1, "2024-01-01T00:00:00Z")]), token=ana)
        self.post_form("/imessages/media_upload", file_parts(3, "a.jpg", b"a"),
                       ana)
        self.post_form("/whatsapp/media_upload",
                       wa_file_parts("m1", "4915@s.whatsapp.net", b"w"), ana)
        self.post_form("/gallery/upload_with_status",
                       photo_parts("P1", b"p") + form_tail(done="1",
                                                           total="1"), ana)
        self.call("POST", "/sync-runs", run_record("r1"), token=ana)
        held = self.call("GET", "/__admin/holdings")[1]["users"]
        digest = lambda b: hashlib.sha256(b).hexdigest()  # noqa: E731
        self.assertEqual(held["user-1"], {
            "imessages": {
                "chats": {"c1": [3, 12], "c2": [7]},
                "ranges": [
                    {"chatRef": c, "targetFrom": "2024-01-01T00:00:00Z",
                     "targetTo": "2024-02-01T00:00:00Z", "status": st}
                    for c, st in (("c1", "in_progress"), ("c2", "complete"))]},
            "whatsapp": {
                "chats": {"4915@s.whatsapp.net": ["m1", "m2"]},
                "ranges": [{"chatRef": "4915@s.whatsapp.net",
                            "targetFrom": None,
                            "targetTo": "2024-02-01T00:00:00+01:00",
                            "status": "in_progress"}]},
            "media": {"imessages": {"3": digest(b"a")},
                      "whatsapp": [{"message_id": "m1",
                                    "chat_jid": "4915@s.whatsapp.net",
                                    "sha256": digest(b"w")}],
                      "gallery": {"P1": digest(b"p")}},
            "runs": [{"runId": "r1", "startedAt": "2024-05-01T10:00:00Z"}]})
        self.assertEqual(held["user-2"]["imessages"]["chats"], {"c1": [5]})
        self.assertEqual(held["user-2"]["media"],
                         {"imessages": {}, "whatsapp": [], "gallery": {}})
        # The whole state of one user alone, as the full view has it.
        whole = self.call("GET", "/__admin/state")[1]["users"]
        self.assertEqual(set(whole), {"user-1", "user-2"})
        for uid in ("user-1", "user-2"):
            one = self.call("GET", "/__admin/state?user=" + uid)[1]["users"]
            self.assertEqual(one, {uid: whole[uid]})
        self.assertEqual(
            self.call("GET", "/__admin/state?user=nobody")[1]["users"], {})

    def test_gallery_flow(self):
        token = self.login()["access_token"]

        def post(path, parts):
            return self.post_form(path, parts, token)

        status = self.call("GET", "/data-sources/status", token=token)[1]
        self.assertEqual(status["gallery"], {"connected": False, "photos": 0})
        self.assertEqual(post("/gallery/upload", [("is_connected", None, None,
                                                   b"true")])[0], 200)
        status = self.call("GET", "/data-sources/status", token=token)[1]
        self.assertTrue(status["gallery"]["connected"])
        self.assertEqual(post("/gallery/upload_with_status",
                              form_tail(total="3")),
                         (200, {"success": True, "message": "Stored 0 photos",
                                "data": []}))
        status, answer = post("/gallery/upload_with_status",
                              photo_parts("A1", b"one", lat="12", lon="-3.5") +
                              photo_parts("A2", b"two") +
                              form_tail(done="2", total="3"))
        self.assertEqual(status, 200, answer)
        self.assertEqual([(d["asset_id"], d["sha256"]) for d in answer["data"]],
                         [("A1", hashlib.sha256(b"one").hexdigest()),
                          ("A2", hashlib.sha256(b"two").hexdigest())])
        self.assertTrue(all(is_int(d["id"]) and d["s3_uri"]
                            for d in answer["data"]))
        self.assertEqual(post("/gallery/upload_with_status", photo_parts(
            "A3", b"three", filename="IMG_3.DNG",
            ctype="application/octet-stream",
            taken=b"1970-01-01T00:00:00.000") +
            form_tail("completed", "3", "3"))[0], 200)
        self.assertEqual(self.call("GET", "/gallery/sync-state",
                                   token=token)[1],
                         {"asset_ids": ["A1", "A2", "A3"]})
        view = self.call("GET", "/__admin/gallery/user-1")[1]
        self.assertEqual(view["runs"], [{"total_count": 3, "batches": [
            {"asset_ids": ["A1", "A2"], "sync_progress": "in-progress",
             "upload_count": 2, "total_count": 3},
            {"asset_ids": ["A3"], "sync_progress": "completed",
             "upload_count": 3, "total_count": 3}]}])
        self.assertEqual((view["photos"]["A1"]["latitude"],
                          view["photos"]["A1"]["longitude"],
                          view["photos"]["A3"]["taken_date"]),
                         (12.0, -3.5, "1970-01-01T00:00:00.000"))

        def with_text(aid, name, value):
            return [p if p[0] != name else (name, None, None, value)
                    for p in photo_parts(aid, b"x")] + form_tail(total="5")

        bad_cases = [
            ("counts missing", photo_parts("B", b"x")),
            ("unknown progress", photo_parts("B", b"x") + form_tail("done")),
            ("parts reordered", photo_parts("B", b"x")[1:] +
             photo_parts("B", b"x")[:1] + form_tail()),
            ("taken date with a blank",
             with_text("B", "taken_dates", b"2024-05-01 11:30:00.000")),
            ("taken date without milliseconds",
             with_text("B", "taken_dates", b"2024-05-01T11:30:00")),
            ("taken date with microseconds",
             with_text("B", "taken_dates", b"2024-05-01T11:30:00.000000")),
            ("taken date with a zone",
             with_text("B", "taken_dates", b"2024-05-01T11:30:00.000Z")),
            ("impossible taken date",
             with_text("B", "taken_dates", b"2024-02-30T11:30:00.000")),
            ("latitude with a needless zero", with_text("B", "latitude",
                                                        b"12.0")),
            ("latitude in exponent form", with_text("B", "latitude",
                                                    b"1e-05")),
            ("empty asset id", with_text("B", "asset_id", b"")),
            ("text part with a content type",
             photo_parts("B", b"x")[:2] +
             [("asset_id", None, "text/plain", b"B")] +
             photo_parts("B", b"x")[3:] + form_tail()),
            ("file name against its type",
             photo_parts("B", b"x", filename="B.png") + form_tail()),
            ("not a photo type",
             photo_parts("B", b"x", ctype="video/quicktime",
                         filename="B.mov") + form_tail()),
            ("count not a number", photo_parts("B", b"x") +
             form_tail(done="-1")),
            ("count with a leading zero", photo_parts("B", b"x") +
             form_tail(done="01")),
            ("count above the total", photo_parts("B", b"x") +
             form_tail(done="3", total="2")),
            ("handshake saying completed", form_tail("completed", "0", "2")),
            ("handshake with a count", form_tail(done="1")),
        ]
        for label, parts in bad_cases:
            with self.subTest(label):
                status, answer = post("/gallery/upload_with_status", parts)
                self.assertEqual(status, 422, answer)
        self.assertEqual(post("/gallery/upload", [("is_connected", None, None,
                                                   b"false")])[0], 422)
        for path in ("/gallery/sync-state?since=1", "/data-sources/status?x="):
            with self.subTest(path):
                self.assertEqual(self.call("GET", path, token=token)[0], 422)
        self.assertEqual(self.call("GET", "/gallery/sync-state", {},
                                   token=token)[0], 422)
        self.assertEqual(self.call("GET", "/__admin/gallery/user-1")[1]
                         ["asset_ids"], ["A1", "A2", "A3"])

    def test_gallery_assets_held_by_the_service(self):
        token = self.login()["access_token"]

        def held():
            return self.call("GET", "/gallery/sync-state",
                             token=token)[1]["asset_ids"]

        view = self.call("POST", "/__admin/gallery/user-1/assets",
                         {"asset_ids": ["S1", "S2"]})[1]
        self.assertEqual((view["asset_ids"], view["photos"]),
                         (["S1", "S2"], {}))
        self.assertEqual(held(), ["S1", "S2"])
        self.assertEqual(self.call("GET", "/data-sources/status",
                                   token=token)[1]["gallery"]["photos"], 2)
        upload = photo_parts("P1", b"photo-1") + photo_parts("S2", b"s2") + \
            form_tail(done="2")
        self.post_form("/gallery/upload_with_status", upload, token)
        self.post_form("/gallery/upload_with_status",
                       photo_parts("P1", b"photo-1b") + form_tail(done="1"),
                       token)
        view = self.call("GET", "/__admin/gallery/user-1")[1]
        self.assertEqual(view["asset_ids"], ["S1", "S2", "P1"])
        self.assertEqual(view["received"], {"P1": 2, "S2": 1})
        self.assertEqual({k: (p["sha256"], p["received"], p["id"])
                          for k, p in view["photos"].items()},
                         {"P1": (hashlib.sha256(b"photo-1b").hexdigest(), 2,
                                 1),
                          "S2": (hashlib.sha256(b"s2").hexdigest(), 1, 2)})
        self.assertEqual(self.call("GET", "/__admin/media/user-1/gallery/P1"),
                         (200, b"photo-1b"))
        # A forgotten photo leaves the sync state with its file; a new upload
        # of it gets a new record id.
        view = self.call("DELETE", "/__admin/gallery/user-1/assets",
                         {"asset_ids": ["P1", "S1", "never"]})[1]
        self.assertEqual((view["asset_ids"], sorted(view["photos"])),
                         (["S2"], ["S2"]))
        self.assertEqual(held(), ["S2"])
        self.assertEqual(self.call("GET", "/__admin/media/user-1/gallery/P1")
                         [0], 404)
        status, answer = self.post_form(
            "/gallery/upload_with_status",
            photo_parts("P1", b"photo-1") + form_tail(done="1"), token)
        self.assertEqual([(d["asset_id"], d["id"]) for d in answer["data"]],
                         [("P1", 3)])
        self.assertEqual(self.call("GET", "/__admin/gallery/user-1")[1]
                         ["received"]["P1"], 3)
        self.assertEqual(self.call("POST", "/__admin/gallery/user-1",
                                   {"connected": True})[1]["connected"], True)
        for method, path, body in [
                ("POST", "/__admin/gallery/nobody/assets", {"asset_ids": []}),
                ("POST", "/__admin/gallery/user-1/assets", {"asset_ids": [1]}),
                ("POST", "/__admin/gallery/user-1", {"connected": "yes"})]:
            with self.subTest(path=path, body=body):
                self.assertIn(self.call(method, path, body)[0], (400, 404))

    def test_sync_summary_of_a_chat(self):
        token = self.login()["access_token"]
        self.call("POST", "/imessages/store?target_to=2024-02-01T00:00:00Z",
                  [conversation("chat-a", [
                      message(1, "2024-01-02T00:00:00Z", [
                          {"attachment_id": 5, "media_type": "image",
                           "latitude": None, "longitude": None}]),
                      message(2, "2024-01-03T00:00:00Z")])], token=token)
        status, summary = self.call(
            "GET", "/sync-summary?source=imessage&chatRef=chat-a", token=token)
        self.assertEqual(status, 200, summary)
        self.assertEqual(list(summary["ranges"][0]), [
            "source", "chatRef", "targetFrom", "targetTo", "coveredFrom",
            "coveredThrough", "firstMsgId", "lastMsgId", "status",
            "messageCount", "mediaCount"])
        self.assertEqual(summary["totals"], {
            "imessage": {"messages": 2, "media": 1},
            "whatsapp": {"messages": 0, "media": 0}})
        self.assertEqual(self.call("GET", "/sync-summary?source=sms&chatRef=x",
                                   token=token)[0], 422)


if __name__ == "__main__":
    unittest.main()
