"""Protocol tests of the service stand-in: each test starts the real server as
a child process on a free port and talks HTTP to it."""

import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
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

    def script(self, endpoint, *responses, method=None):
        req = {"endpoint": endpoint, "responses": list(responses)}
        if method:
            req["method"] = method
        status, body = self.call("POST", "/__admin/script", req)
        self.assertEqual(status, 200, body)

    def requests(self, endpoint):
        return self.call("GET", "/__admin/requests?endpoint=" +
                         urllib.parse.quote(endpoint))[1]["requests"]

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
        gallery_with_chats["sources"] = [{"source": "gallery",
                                          "chatIds": None}]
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
    # -- WhatsApp and gallery

    def test_whatsapp_store_state_and_media(self):
        token = self.login()["access_token"]

        def wa_msg(mid, zpk, ts, media=None):
            return {"message_id": mid, "sender": None, "timestamp": ts,
                    "content": None if media else "hi", "is_from_me": False,
                    "message_type": "image" if media else "text",
                    "media_type": media, "filename": "p.jpg" if media else None,
                    "file_length": 10 if media else None, "meta": {"k": 1},
                    "z_pk": zpk}

        def store_body(msgs, jid="4915@s.whatsapp.net", complete=False):
            return {"source": "mac",
                    "conversations": [conversation(jid, msgs)],
                    "sync_range": {"target_from": None,
                                   "target_to": "2024-02-01T00:00:00+01:00",
                                   "range_complete": complete}}

        body = store_body([wa_msg("m1", 7, "2024-01-10T10:00:00+01:00"),
                           wa_msg("m2", 9, "2024-01-11T10:00:00+01:00",
                                  "image")])
        self.assertEqual(self.call("POST", "/whatsapp/store", body,
                                   token=token)[0], 200)
        no_range = dict(body)
        del no_range["sync_range"]
        video = store_body([wa_msg("m3", 3, "2024-01-10T10:00:00Z")])
        video["conversations"][0]["messages"][0]["message_type"] = "video"
        int_id = store_body([wa_msg(5, 5, "2024-01-10T10:00:00Z")])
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
            parts += [("files", mid + ".jpg", "image/jpeg", mid.encode()),
                      ("message_ids", None, None, mid.encode()),
                      ("chat_jids", None, None, b"4915@s.whatsapp.net"),
                      ("filenames", None, None, (mid + ".jpg").encode())]
        ctype, raw = multipart(parts)
        status, answer = self.call("POST", "/whatsapp/media_upload", raw=raw,
                                   headers={"Content-Type": ctype},
                                   token=token)
        self.assertEqual(status, 200, answer)
        self.assertEqual([(u["message_id"], u["chat_jid"])
                          for u in answer["uploaded"]],
                         [("m1", "4915@s.whatsapp.net")])
        self.assertEqual(answer["failed"], [
            {"message_id": "m2", "chat_jid": "4915@s.whatsapp.net",
             "error": "too large"}])
        self.assertEqual(self.call("GET", "/__admin/media/user-1/whatsapp/m1"),
                         (200, b"m1"))
        ctype, raw = multipart(parts[:3])
        self.assertEqual(self.call("POST", "/whatsapp/media_upload", raw=raw,
                                   headers={"Content-Type": ctype},
                                   token=token)[0], 422)

    def test_gallery_flow(self):
        token = self.login()["access_token"]

        def tail(progress="in-progress", done="0", total="2"):
            return [("sync_progress", None, None, progress.encode()),
                    ("upload_count", None, None, done.encode()),
                    ("total_count", None, None, total.encode())]

        def photo(aid, data, lat="", lon=""):
            return [("upload_images", aid + ".jpg", "image/jpeg", data),
                    ("taken_dates", None, None, b"2024-05-01T11:30:00.000"),
                    ("asset_id", None, None, aid.encode()),
                    ("latitude", None, None, lat.encode()),
                    ("longitude", None, None, lon.encode())]

        def post(path, parts):
            ctype, raw = multipart(parts)
            return self.call("POST", path, raw=raw,
                             headers={"Content-Type": ctype}, token=token)

        status = self.call("GET", "/data-sources/status", token=token)[1]
        self.assertFalse(status["gallery"]["connected"])
        self.assertEqual(post("/gallery/upload", [("is_connected", None, None,
                                                   b"true")])[0], 200)
        status = self.call("GET", "/data-sources/status", token=token)[1]
        self.assertTrue(status["gallery"]["connected"])
        self.assertEqual(post("/gallery/upload_with_status", tail()),
                         (200, {"success": True, "message": "Stored 0 photos",
                                "data": []}))
        status, answer = post("/gallery/upload_with_status",
                              photo("A1", b"one", "12", "-3.5") +
                              photo("A2", b"two") + tail("completed", "2"))
        self.assertEqual(status, 200, answer)
        self.assertEqual([(d["asset_id"], d["sha256"]) for d in answer["data"]],
                         [("A1", hashlib.sha256(b"one").hexdigest()),
                          ("A2", hashlib.sha256(b"two").hexdigest())])
        self.assertTrue(all(is_int(d["id"]) and d["s3_uri"]
                            for d in answer["data"]))
        self.assertEqual(self.call("GET", "/gallery/sync-state",
                                   token=token)[1], {"asset_ids": ["A1", "A2"]})
        bad_cases = [
            ("counts missing", photo("A3", b"x")),
            ("unknown progress", photo("A3", b"x") + tail("done")),
            ("parts reordered", photo("A3", b"x")[1:] + photo("A3", b"x")[:1]
             + tail()),
            ("taken date with a blank", [
                p if p[0] != "taken_dates" else
                ("taken_dates", None, None, b"2024-05-01 11:30:00")
                for p in photo("A3", b"x")] + tail()),
            ("count not a number", photo("A3", b"x") + tail(done="-1")),
        ]
        for label, parts in bad_cases:
            with self.subTest(label):
                self.assertEqual(post("/gallery/upload_with_status",
                                      parts)[0], 422)
        self.assertEqual(post("/gallery/upload", [("is_connected", None, None,
                                                   b"false")])[0], 422)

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
