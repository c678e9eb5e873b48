#!/usr/bin/env python3
"""Stand-in for the Harborvale service, for Quillmark's integration tests.

A real HTTP/1.1 server on 127.0.0.1 with in-memory, thread-safe state. It is
written from the wire formats of the service's API, independently of the C++
client, and it is strict about what it accepts: a request whose JSON is missing
a key, carries an unknown or duplicate key, has keys out of their fixed order or
a value of the wrong type is answered 422 with a FastAPI-style body
{"detail": [{"loc": [...], "msg": ..., "type": ...}]}, so that a format error on
either side shows up in a test.

Start:  python3 service.py [--port 0]
The first line on stdout is the base URL, e.g. "http://127.0.0.1:45678/",
printed and flushed once the socket listens. The program's API base URL is
pointed at it and relative paths ("v2/users/login") are joined onto it.

Service endpoints (paths relative to the base URL)
--------------------------------------------------
no bearer token:
  POST v2/users/login        {"email","password","device_id","device_name",
                             "device_type","has_installed_quillmark"}
                             200 {"access_token","refresh_token","token_type",
                             "expires_in","session_id","device_id"};
                             401 {"detail":"User not found"} for an unknown or
                             deleted e-mail, 401 {"detail":"Incorrect email or
                             password"} for a wrong password.
  POST v2/users/refresh      {"device_id","refresh_token","session_id"}; the
                             bearer token is logged but not required. Rotates:
                             the old refresh token stops working. 401 for an
                             unknown/used/expired refresh token or a session id
                             that does not match, 410 {"detail":"User not
                             found"} when the user was deleted.
bearer token required (401 {"detail":"Not authenticated"} when missing,
"Invalid token" when unknown, "Token expired" when expired, "User not found"
when the user was deleted):
  GET  users/profile                       the user's profile object
  POST imessages/sync_complete             {"source":"imessages","is_complete":b}
  POST whatsapp/sync_complete              {"source":"whatsapp","is_complete":b}
  POST imessages/store[?target_from=&target_to=&range_complete=true]
                                           JSON array of conversations
  POST imessages/media_upload              multipart/form-data: per file the
                                           parts files, attachment_ids,
                                           filenames, latitudes, longitudes
  GET  imessages/sync-state                {"checkpoints":[...],"ranges":[...]}
  POST imessages/chats/<chat id>/sync-complete   no body
  POST sync-runs                           one run record (camelCase JSON)
  GET  sync-runs?limit=N                   {"runs":[...]} newest first
  GET  sync-summary?source=&chatRef=       {"ranges":[...],"totals":{...}}
  GET  data-sources/status                 {"imessages":{"connected","messages",
                                           "sync_complete"},"whatsapp":{...},
                                           "gallery":{"connected","photos"}}
  POST whatsapp/store                      {"source","conversations",
                                           "sync_range":{"target_from",
                                           "target_to","range_complete"}}
  POST whatsapp/media_upload               multipart: per file the parts files,
                                           message_ids, chat_jids, filenames;
                                           200 {"uploaded":[{"message_id",
                                           "chat_jid","s3_url"}],"failed":
                                           [{"message_id","chat_jid","error"}]}
  GET  whatsapp/sync-state                 {"checkpoints":[{"chatJid",
                                           "syncedThrough","syncComplete"}],
                                           "ranges":[...]}
  POST whatsapp/chats/<jid>/sync-complete  no body
  GET  gallery/sync-state                  {"asset_ids":[...]}
  POST gallery/upload                      multipart, one text part
                                           is_connected=true: connects the
                                           photo source
  POST gallery/upload_with_status          multipart: per photo upload_images,
                                           taken_dates, asset_id, latitude,
                                           longitude; then sync_progress,
                                           upload_count, total_count;
                                           200 {"success","message","data":
                                           [{"id","s3_uri","sha256","asset_id"}]}
Stored data: messages are kept per user and chat by message id (a message
sent again is counted as a duplicate and the first copy is kept). An upload
with a window (the store's target_from/target_to query, WhatsApp's
sync_range) records a coverage range per chat of the body, "in_progress"
until an upload of that window says range_complete, then "complete".
Checkpoints: lastId is the highest message id held, syncedThrough the latest
message time in UTC, syncComplete set by the per-chat completion call (404
{"detail":"Chat not found"} for a chat never stored). Range entries carry
coveredFrom/coveredThrough (earliest/latest message time held for the
window), firstMsgId/lastMsgId (message id; WhatsApp: z_pk), status, and
also messageCount and mediaCount (the sync-summary fields).
Unknown paths answer 404 {"detail":"Not Found"} (a path such as
"//imessages/store" is not normalised), a known path with another method 405.

Admin routes (no authentication; JSON in, JSON out)
---------------------------------------------------
  POST   /__admin/reset        forget everything (users, tokens, data, scripts,
                               request log, config) -> {"ok":true}
  POST   /__admin/users        seed a user: {"email","password","id"?,
                               "first_name"?,"last_name"?,"profile"?:{...}}
                               ("profile" keys are merged over the generated
                               profile object) -> {"user":{...}}
  GET    /__admin/users        -> {"users":[{"id","email","first_name",
                               "last_name","deleted","sync_complete"}]}
  DELETE /__admin/users/<id>   mark the user deleted (see the 401/410 answers)
  POST   /__admin/config       merge settings -> {"config":{...}}:
                                 "access_ttl"     seconds an access token is
                                                  accepted (default 3600)
                                 "refresh_ttl"    seconds a refresh token is
                                                  accepted (default 30 days)
                                 "expires_in"     what login/refresh report;
                                                  null = same as access_ttl;
                                                  "omit" = key left out
                                 "strict_order"   reject JSON objects whose keys
                                                  are out of the fixed order
                                                  (default true)
                                 "revoke_on_refresh"  a refresh also revokes
                                                  the old access token
                                                  (default false)
                                 "wa_cursor_wall_clock"  WhatsApp
                                                  syncedThrough is the sent
                                                  local wall-clock time with
                                                  its offset dropped and
                                                  "+00:00" put in its place
                                                  (default false: true UTC)
  GET    /__admin/tokens       -> {"access":[{"token","user_id","session_id",
                               "expires_at","expired","revoked"}],
                               "refresh":[{"token","user_id","session_id",
                               "expires_at","used"}]}
  POST   /__admin/tokens/expire  {"access_token"?:t,"user_id"?:id}; expires the
                               one token, all tokens of the user, or (empty
                               body) all access tokens -> {"expired":n}
  POST   /__admin/script       {"endpoint": name, "method"?: "GET"|"POST",
                               "responses": [entry, ...]} appends to the queue
                               of that endpoint -> {"queued": n}
  GET    /__admin/script       -> {"queues":{"<METHOD> <endpoint>"|endpoint:
                               [entries left]}}
  DELETE /__admin/script       empty every queue
  GET    /__admin/requests     -> {"requests":[...]} (filters: ?endpoint=,
                               ?since=<seq>)
  DELETE /__admin/requests     empty the request log
  GET    /__admin/state        -> stored data per user id: {"users":{uid:
                               {"imessages":{"chats":{chat_id:{"name",
                               "chat_type","sync_complete","messages":[...]}},
                               "ranges":[...]},"whatsapp":{same shape},
                               "gallery":{"connected","progress"?:
                               {"sync_progress","upload_count","total_count"}},
                               "media":[{"source","key","filename",
                               "content_type","size","sha256",...}],
                               "runs":[...],"sync_complete":{...}}}}
                               (messages as they were sent; media entries also
                               carry attachment_id/latitude/longitude,
                               message_id/chat_jid or asset_id/id/taken_date)
  GET    /__admin/media/<user id>/<source>/<key>   raw bytes of a stored file;
                               source "imessages" (key: attachment id),
                               "whatsapp" (key: message id), "gallery" (key:
                               asset id)
  POST   /__admin/media-rules  per-item answers of the media uploads, keyed by
                               attachment id, WhatsApp message id or gallery
                               asset id: {"reject":{"12":"reason"},
                               "errors":{"13":"reason"}, "no_url":[14],
                               "omit":[15]} (replaces the rules) ->
                               {"rules":{...}}. iMessage: reject = results
                               entry success false with error; errors = an
                               "errors" entry; no_url = success without s3_url;
                               omit = not mentioned. WhatsApp: reject/errors =
                               a "failed" entry; omit = not mentioned. Gallery:
                               reject = the whole answer success false with the
                               reason as message; omit = stored but not echoed
                               in "data".

Endpoint names for scripting: "v2/users/login", "v2/users/refresh",
"users/profile", "imessages/sync_complete", "whatsapp/sync_complete",
"imessages/store", "imessages/media_upload", "imessages/sync-state",
"imessages/chats/sync-complete" (any chat id), "sync-runs", "sync-summary",
"data-sources/status", "whatsapp/store", "whatsapp/media_upload",
"whatsapp/sync-state", "whatsapp/chats/sync-complete" (any JID),
"gallery/sync-state", "gallery/upload", "gallery/upload_with_status". A queue given with "method" applies only to that
method and is consulted before the method-less queue.

Script entries (each consumed by one request; "times": n repeats it n times,
-1 for ever):
  {"status": 503, "body": <JSON value or text>, "headers": {...}}
        answer this status and body instead of the normal handling
  {"action": "pass"}          normal handling (useful inside a sequence)
  {"action": "unauthorized"}  401 {"detail":"Could not validate credentials"};
                              queue it alone for "401 then success"
  {"action": "user_not_found"}  401 {"detail":"User not found"}
  {"action": "malformed"}     200, content type JSON, body that is not JSON
  {"action": "drop"}          read the request, then reset the connection
                              (the client sees "connection reset")
  {"action": "close"}         read the request, then close without answering
                              (the client sees an empty reply)
  "delay_ms": n               wait n ms before acting (alone: then pass)
  "process": true             run the normal handling first (its effects are
                              kept), then answer as scripted
A queue that is empty means normal handling.

Request log entries: {"seq","time","method","path","endpoint","query":{k:[v]},
"headers":{name: value} (names lower-cased, Authorization included),
"authorization": text or null, "json": parsed body or null, "body_text":
text when the body is not JSON (first 4096 characters), "body_bytes": n,
"multipart": [{"name","filename","content_type","size","value"}] (value only
for parts without a file name), "scripted": entry or null, "status": answered
status or null, "dropped": bool}.
"""

import argparse
import hashlib
import json
import re
import secrets
import socket
import struct
import sys
import threading
import time
import traceback
import urllib.parse
import uuid
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


# ---------------------------------------------------------------- helpers

class Invalid(Exception):
    """A request body that does not have the expected shape (answered 422)."""

    def __init__(self, loc, msg, kind="value_error"):
        super().__init__(msg)
        self.loc = list(loc)
        self.msg = msg
        self.kind = kind

    def detail(self):
        return {"detail": [{"loc": self.loc, "msg": self.msg, "type": self.kind}]}


class Pairs(list):
    """A JSON object as its ordered (key, value) pairs, so order and
    duplicates can be checked before the object is used."""


def parse_json_pairs(data):
    return json.loads(data, object_pairs_hook=Pairs)


def to_plain(value):
    """Turn the Pairs form back into ordinary dicts and lists."""
    if isinstance(value, Pairs):
        return {k: to_plain(v) for k, v in value}
    if isinstance(value, list):
        return [to_plain(v) for v in value]
    return value


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


RFC3339 = re.compile(
    r"^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$")


def parse_rfc3339(text):
    """An aware UTC datetime, or None when the text is not RFC 3339 with an
    offset."""
    if not isinstance(text, str) or not RFC3339.match(text):
        return None
    t = text.replace("z", "Z").replace("t", "T")
    if t[10] == " ":
        t = t[:10] + "T" + t[11:]
    m = re.match(r"^(.*?:\d{2})(\.\d+)?(Z|[+-]\d{2}:\d{2})$", t)
    base, frac, off = m.group(1), m.group(2) or "", m.group(3)
    frac = frac[:7]  # fromisoformat takes at most microseconds
    if len(frac) > 1:
        frac = (frac + "000000")[:7]
    try:
        dt = datetime.fromisoformat(base + frac + ("+00:00" if off == "Z" else off))
    except ValueError:
        return None
    return dt.astimezone(timezone.utc)


def utc_text(dt):
    return dt.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def check_object(value, loc, spec, strict_order):
    """Check a Pairs object against spec: an ordered list of (key, checker)
    where checker(value, loc) raises Invalid. Every key is required, no other
    key is allowed, a key may not repeat."""
    if not isinstance(value, Pairs):
        raise Invalid(loc, "value is not a valid dict", "type_error.dict")
    seen = {}
    for k, v in value:
        if k in seen:
            raise Invalid(loc + [k], "duplicate key", "value_error.duplicate")
        seen[k] = v
    names = [k for k, _ in spec]
    for k in seen:
        if k not in names:
            raise Invalid(loc + [k], "extra fields not permitted",
                          "value_error.extra")
    for k, check in spec:
        if k not in seen:
            raise Invalid(loc + [k], "field required", "value_error.missing")
        check(seen[k], loc + [k])
    if strict_order and [k for k, _ in value] != names:
        raise Invalid(loc, "keys out of order: got %s, expected %s"
                      % ([k for k, _ in value], names), "value_error.order")
    return seen


def c_str(v, loc):
    if not isinstance(v, str):
        raise Invalid(loc, "str type expected", "type_error.str")


def c_opt_str(v, loc):
    if v is not None:
        c_str(v, loc)


def c_int(v, loc):
    if not is_int(v):
        raise Invalid(loc, "value is not a valid integer", "type_error.integer")


def c_opt_int(v, loc):
    if v is not None:
        c_int(v, loc)


def c_opt_rfc3339(v, loc):
    if v is not None:
        c_rfc3339(v, loc)


def c_bool(v, loc):
    if not isinstance(v, bool):
        raise Invalid(loc, "value is not a valid boolean", "type_error.bool")


def c_opt_num(v, loc):
    if v is not None and not is_num(v):
        raise Invalid(loc, "value is not a valid float", "type_error.float")


def c_rfc3339(v, loc):
    if parse_rfc3339(v) is None:
        raise Invalid(loc, "invalid datetime format (RFC 3339 with offset)",
                      "value_error.datetime")


def c_enum(*allowed):
    def check(v, loc):
        if v not in allowed:
            raise Invalid(loc, "value is not one of %s" % (list(allowed),),
                          "type_error.enum")
    return check


def c_opt_enum(*allowed):
    def check(v, loc):
        if v is not None:
            c_enum(*allowed)(v, loc)
    return check


def c_list_of(item_check):
    def check(v, loc):
        if not isinstance(v, list) or isinstance(v, Pairs):
            raise Invalid(loc, "value is not a valid list", "type_error.list")
        for i, item in enumerate(v):
            item_check(item, loc + [i])
    return check


REASONS = {
    200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request",
    401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 408: "Request Timeout", 409: "Conflict",
    410: "Gone", 413: "Payload Too Large", 422: "Unprocessable Entity",
    429: "Too Many Requests", 500: "Internal Server Error",
    502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout",
}


class Reply:
    """What a handler answers: a status and a JSON value (or raw bytes)."""

    def __init__(self, status, body=None, raw=None, content_type=None,
                 headers=None):
        self.status = status
        self.body = body
        self.raw = raw
        self.content_type = content_type
        self.headers = headers or {}


def storage_url(uid, source, key, filename):
    """A signed storage link like the service's (nothing is served there)."""
    return ("https://harborvale-media.s3.amazonaws.com/u/%s/%s/%s/%s"
            "?X-Amz-Signature=%s" % (
                urllib.parse.quote(uid), source, urllib.parse.quote(key),
                urllib.parse.quote(filename), secrets.token_hex(8)))


def detail(status, text):
    return Reply(status, {"detail": text})


# ---------------------------------------------------------------- state

DEFAULT_CONFIG = {
    "access_ttl": 3600,
    "refresh_ttl": 30 * 24 * 3600,
    "expires_in": None,
    "strict_order": True,
    "revoke_on_refresh": False,
    "wa_cursor_wall_clock": False,
}


class State:
    def __init__(self):
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            self.config = dict(DEFAULT_CONFIG)
            self.users = {}          # id -> user dict
            self.by_email = {}       # lower-cased e-mail -> id
            self.access = {}         # token -> record
            self.refresh = {}        # token -> record
            self.scripts = {}        # key -> list of entries
            self.log = []
            self.seq = 0
            self.media_rules = {}
            self.data = {}           # user id -> stored data

    def user_data(self, uid):
        d = self.data.get(uid)
        if d is None:
            d = {"imessages": {"chats": {}, "ranges": []},
                 "whatsapp": {"chats": {}, "ranges": []},
                 "gallery": {"connected": False}, "media": {}, "runs": []}
            self.data[uid] = d
        return d


# ---------------------------------------------------------------- multipart

class MultipartError(Exception):
    pass


def parse_header_params(value):
    """'form-data; name="files"; filename="a b.jpg"' -> ('form-data', {...})"""
    parts = []
    cur, quoted, esc = "", False, False
    for ch in value:
        if esc:
            cur += ch
            esc = False
        elif quoted and ch == "\\":
            esc = True
        elif ch == '"':
            quoted = not quoted
            cur += ch
        elif ch == ";" and not quoted:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    main = parts[0].strip().lower()
    params = {}
    for p in parts[1:]:
        if "=" not in p:
            continue
        k, v = p.split("=", 1)
        k, v = k.strip().lower(), v.strip()
        if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
            v = v[1:-1]
        if k.endswith("*"):
            # RFC 5987: charset'lang'percent-encoded
            k = k[:-1]
            bits = v.split("'", 2)
            if len(bits) == 3:
                v = urllib.parse.unquote(bits[2], encoding=bits[0] or "utf-8",
                                         errors="replace")
        params[k] = v
    return main, params


def parse_multipart(content_type, body):
    """Parts of a multipart/form-data body, in order, as dicts with name,
    filename (or None), content_type (or None) and data (bytes)."""
    main, params = parse_header_params(content_type or "")
    if main != "multipart/form-data":
        raise MultipartError("content type is %r, not multipart/form-data"
                             % (content_type,))
    boundary = params.get("boundary")
    if not boundary:
        raise MultipartError("multipart content type without boundary")
    delim = b"--" + boundary.encode("latin-1")
    if not body.startswith(delim):
        raise MultipartError("body does not start with the boundary")
    parts = []
    pos = len(delim)
    while True:
        if body[pos:pos + 2] == b"--":
            break  # closing delimiter
        if body[pos:pos + 2] != b"\r\n":
            raise MultipartError("malformed boundary line")
        pos += 2
        end = body.find(b"\r\n" + delim, pos)
        if end < 0:
            raise MultipartError("missing closing boundary")
        chunk = body[pos:end]
        head_end = chunk.find(b"\r\n\r\n")
        if head_end < 0:
            raise MultipartError("part without header end")
        headers = {}
        for line in chunk[:head_end].split(b"\r\n"):
            if not line:
                continue
            if b":" not in line:
                raise MultipartError("malformed part header %r" % line[:80])
            k, v = line.split(b":", 1)
            headers[k.strip().lower().decode("latin-1")] = \
                v.strip().decode("utf-8", "replace")
        disp = headers.get("content-disposition")
        if disp is None:
            raise MultipartError("part without Content-Disposition")
        kind, dparams = parse_header_params(disp)
        if kind != "form-data" or "name" not in dparams:
            raise MultipartError("part is not form-data with a name")
        parts.append({
            "name": dparams["name"],
            "filename": dparams.get("filename"),
            "content_type": headers.get("content-type"),
            "data": chunk[head_end + 4:],
        })
        pos = end + 2 + len(delim)
    return parts


# ---------------------------------------------------------------- the service

ROUTES = [
    # (method, endpoint name, regex over the path without the leading "/", auth)
    ("POST", "v2/users/login", r"v2/users/login", False),
    ("POST", "v2/users/refresh", r"v2/users/refresh", False),
    ("GET", "users/profile", r"users/profile", True),
    ("POST", "imessages/sync_complete", r"imessages/sync_complete", True),
    ("POST", "whatsapp/sync_complete", r"whatsapp/sync_complete", True),
    ("POST", "imessages/store", r"imessages/store", True),
    ("POST", "imessages/media_upload", r"imessages/media_upload", True),
    ("GET", "imessages/sync-state", r"imessages/sync-state", True),
    ("POST", "imessages/chats/sync-complete",
     r"imessages/chats/([^/]+)/sync-complete", True),
    ("POST", "sync-runs", r"sync-runs", True),
    ("GET", "sync-runs", r"sync-runs", True),
    ("GET", "sync-summary", r"sync-summary", True),
    ("GET", "data-sources/status", r"data-sources/status", True),
    ("POST", "whatsapp/store", r"whatsapp/store", True),
    ("POST", "whatsapp/media_upload", r"whatsapp/media_upload", True),
    ("GET", "whatsapp/sync-state", r"whatsapp/sync-state", True),
    ("POST", "whatsapp/chats/sync-complete",
     r"whatsapp/chats/([^/]+)/sync-complete", True),
    ("GET", "gallery/sync-state", r"gallery/sync-state", True),
    ("POST", "gallery/upload", r"gallery/upload", True),
    ("POST", "gallery/upload_with_status", r"gallery/upload_with_status",
     True),
]


class Service:
    def __init__(self):
        self.state = State()

    # --- tokens

    def _issue(self, uid, session_id, device_id):
        cfg = self.state.config
        now = time.time()
        access = secrets.token_urlsafe(32)
        refresh = secrets.token_urlsafe(32)
        self.state.access[access] = {
            "user_id": uid, "session_id": session_id,
            "expires_at": now + float(cfg["access_ttl"]), "revoked": False}
        self.state.refresh[refresh] = {
            "user_id": uid, "session_id": session_id, "device_id": device_id,
            "expires_at": now + float(cfg["refresh_ttl"]), "used": False,
            "access": access}
        body = Pairs()
        body.append(("access_token", access))
        body.append(("refresh_token", refresh))
        body.append(("token_type", "bearer"))
        exp = cfg["expires_in"]
        if exp != "omit":
            body.append(("expires_in",
                         int(cfg["access_ttl"]) if exp is None else exp))
        body.append(("session_id", session_id))
        body.append(("device_id", device_id))
        return to_plain(body)

    def authenticate(self, headers):
        """The user id of a valid bearer token, or a 401 Reply."""
        value = headers.get("authorization")
        if not value:
            return detail(401, "Not authenticated")
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            return detail(401, "Not authenticated")
        with self.state.lock:
            rec = self.state.access.get(token.strip())
            if rec is None or rec["revoked"]:
                return detail(401, "Invalid token")
            if rec["expires_at"] <= time.time():
                return detail(401, "Token expired")
            user = self.state.users.get(rec["user_id"])
            if user is None or user["deleted"]:
                return detail(401, "User not found")
            return rec["user_id"]

    def json_body(self, req):
        ctype = (req.headers.get("content-type") or "").split(";")[0]
        if ctype.strip().lower() != "application/json":
            raise Invalid(["header", "content-type"],
                          "expected application/json, got %r"
                          % (req.headers.get("content-type"),),
                          "value_error.content_type")
        if not req.body:
            raise Invalid(["body"], "field required", "value_error.missing")
        try:
            return parse_json_pairs(req.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise Invalid(["body"], "JSON decode error: %s" % e,
                          "value_error.jsondecode")

    # --- accounts

    def login(self, req, _uid):
        body = self.json_body(req)
        with self.state.lock:
            strict = self.state.config["strict_order"]
        f = check_object(body, ["body"], [
            ("email", c_str), ("password", c_str), ("device_id", c_str),
            ("device_name", c_str), ("device_type", c_str),
            ("has_installed_quillmark", c_bool)], strict)
        with self.state.lock:
            uid = self.state.by_email.get(f["email"].strip().lower())
            user = self.state.users.get(uid) if uid else None
            if user is None or user["deleted"]:
                return detail(401, "User not found")
            if not secrets.compare_digest(user["password"].encode(),
                                          f["password"].encode()):
                return detail(401, "Incorrect email or password")
            session_id = str(uuid.uuid4())
            return Reply(200, self._issue(uid, session_id, f["device_id"]))

    def refresh(self, req, _uid):
        body = self.json_body(req)
        with self.state.lock:
            strict = self.state.config["strict_order"]
        f = check_object(body, ["body"], [
            ("device_id", c_str), ("refresh_token", c_str),
            ("session_id", c_str)], strict)
        with self.state.lock:
            rec = self.state.refresh.get(f["refresh_token"])
            if rec is None or rec["used"]:
                return detail(401, "Invalid refresh token")
            if rec["expires_at"] <= time.time():
                return detail(401, "Refresh token expired")
            if rec["session_id"] != f["session_id"]:
                return detail(401, "Session mismatch")
            user = self.state.users.get(rec["user_id"])
            if user is None or user["deleted"]:
                return detail(410, "User not found")
            rec["used"] = True
            if self.state.config["revoke_on_refresh"]:
                old = self.state.access.get(rec["access"])
                if old is not None:
                    old["revoked"] = True
            return Reply(200, self._issue(rec["user_id"], rec["session_id"],
                                          f["device_id"]))

    def profile(self, req, uid):
        with self.state.lock:
            user = self.state.users[uid]
            data = self.state.user_data(uid)
            chats = data["imessages"]["chats"]
            ids = [m for c in chats.values() for m in c["messages"]]
            sources = []
            for name in ("imessages", "whatsapp"):
                flag = user["sync_complete"].get(name)
                extra = {"sync_complete": flag,
                         "historical_sync_complete": flag}
                if name == "imessages" and ids:
                    extra["last_imsg_id"] = max(ids)
                    extra["first_imsg_id"] = min(ids)
                sources.append({"user_id": uid, "source_name": name,
                                "status": "active", "extra_data": extra})
            prof = {
                "id": uid, "first_name": user["first_name"],
                "last_name": user["last_name"], "email": user["email"],
                "onboarding_step": "completed", "is_active": True,
                "tz_name": "UTC", "created_at": user["created_at"],
                "privacy_consent": None, "external_sources": sources,
            }
            prof.update(user["profile"])
            return Reply(200, prof)

    def source_complete(self, source):
        def handler(req, uid):
            body = self.json_body(req)
            with self.state.lock:
                strict = self.state.config["strict_order"]
            f = check_object(body, ["body"], [
                ("source", c_enum(source)), ("is_complete", c_bool)], strict)
            with self.state.lock:
                self.state.users[uid]["sync_complete"][source] = \
                    f["is_complete"]
            return Reply(200, {"success": True, "source": source,
                               "sync_complete": f["is_complete"]})
        return handler

    # --- iMessage

    def store(self, req, uid):
        q = req.query
        for k, vs in q.items():
            if k not in ("target_from", "target_to", "range_complete"):
                raise Invalid(["query", k], "unknown query parameter",
                              "value_error.extra")
            if len(vs) != 1:
                raise Invalid(["query", k], "given more than once",
                              "value_error.duplicate")
        target_from = q.get("target_from", [None])[0]
        target_to = q.get("target_to", [None])[0]
        rc = q.get("range_complete", [None])[0]
        if rc not in (None, "true", "false"):
            raise Invalid(["query", "range_complete"],
                          "value could not be parsed to a boolean",
                          "type_error.bool")
        range_complete = rc == "true"
        if target_from is not None and target_to is None:
            raise Invalid(["query", "target_to"],
                          "target_from given without target_to")
        if rc is not None and target_to is None:
            raise Invalid(["query", "target_to"],
                          "range_complete given without target_to")
        for k, v in (("target_from", target_from), ("target_to", target_to)):
            if v is not None:
                c_rfc3339(v, ["query", k])

        body = self.json_body(req)
        with self.state.lock:
            strict = self.state.config["strict_order"]
        attachment = lambda v, loc: check_object(v, loc, [
            ("attachment_id", c_int), ("media_type",
                                       c_opt_enum("image", "video", "audio",
                                                  "document")),
            ("latitude", c_opt_num), ("longitude", c_opt_num)], strict)
        message = lambda v, loc: check_object(v, loc, [
            ("message_id", c_int), ("sender", c_str), ("timestamp", c_rfc3339),
            ("content", c_opt_str), ("is_from_me", c_bool),
            ("attachments", c_list_of(attachment))], strict)
        conversation = lambda v, loc: check_object(v, loc, [
            ("chat_id", c_str), ("name", c_str),
            ("chat_type", c_enum("individual", "group")),
            ("messages", c_list_of(message))], strict)
        c_list_of(conversation)(body, ["body"])
        convs = to_plain(body)

        stored = duplicates = 0
        with self.state.lock:
            im = self.state.user_data(uid)["imessages"]
            for conv in convs:
                chat = im["chats"].setdefault(conv["chat_id"], {
                    "name": conv["name"], "chat_type": conv["chat_type"],
                    "messages": {}, "sync_complete": False})
                if conv["name"]:
                    chat["name"] = conv["name"]
                chat["chat_type"] = conv["chat_type"]
                for m in conv["messages"]:
                    # A message already held is kept as first stored, the
                    # way a unique key on the message id behaves.
                    if m["message_id"] in chat["messages"]:
                        duplicates += 1
                    else:
                        stored += 1
                        chat["messages"][m["message_id"]] = m
                if target_to is not None:
                    self._note_range(im, conv, target_from, target_to,
                                     range_complete)
        return Reply(200, {"success": True, "stored": stored,
                           "duplicates": duplicates})

    @staticmethod
    def _note_range(store, conv, target_from, target_to, complete):
        """Record that conv's messages were sent for the window; the window
        of a chat turns "complete" when an upload says so and stays so."""
        rng = None
        for r in store["ranges"]:
            if (r["chatRef"] == conv["chat_id"] and r["targetFrom"] == target_from
                    and r["targetTo"] == target_to):
                rng = r
                break
        if rng is None:
            rng = {"chatRef": conv["chat_id"], "targetFrom": target_from,
                   "targetTo": target_to, "status": "in_progress",
                   "keys": set()}
            store["ranges"].append(rng)
        for m in conv["messages"]:
            rng["keys"].add(m["message_id"])
        if complete:
            rng["status"] = "complete"

    @staticmethod
    def _range_json(r, chat, source):
        msgs = [chat["messages"][k] for k in r["keys"] if k in chat["messages"]]
        times = [parse_rfc3339(m["timestamp"]) for m in msgs]
        if source == "imessages":
            ids = sorted(m["message_id"] for m in msgs)
            media = sum(len(m["attachments"]) for m in msgs)
        else:
            ids = sorted(m["z_pk"] for m in msgs)
            media = sum(1 for m in msgs if m["media_type"] is not None)
        return {
            "chatRef": r["chatRef"], "targetFrom": r["targetFrom"],
            "targetTo": r["targetTo"],
            "coveredFrom": utc_text(min(times)) if times else None,
            "coveredThrough": utc_text(max(times)) if times else None,
            "firstMsgId": ids[0] if ids else None,
            "lastMsgId": ids[-1] if ids else None,
            "status": r["status"],
            "messageCount": len(ids), "mediaCount": media,
        }

    def sync_state(self, req, uid):
        with self.state.lock:
            im = self.state.user_data(uid)["imessages"]
            checkpoints = []
            for chat_id, chat in im["chats"].items():
                msgs = list(chat["messages"].values())
                times = [parse_rfc3339(m["timestamp"]) for m in msgs]
                checkpoints.append({
                    "chatId": chat_id,
                    "lastId": max(chat["messages"]) if msgs else None,
                    "syncedThrough": utc_text(max(times)) if msgs else None,
                    "syncComplete": chat["sync_complete"],
                })
            ranges = [self._range_json(r, im["chats"][r["chatRef"]],
                                       "imessages") for r in im["ranges"]]
            return Reply(200, {"checkpoints": checkpoints, "ranges": ranges})

    def chat_complete(self, req, uid, raw_chat_id):
        if req.body:
            raise Invalid(["body"], "this request takes no body",
                          "value_error.extra")
        chat_id = urllib.parse.unquote(raw_chat_id, errors="strict")
        with self.state.lock:
            im = self.state.user_data(uid)["imessages"]
            chat = im["chats"].get(chat_id)
            if chat is None:
                return detail(404, "Chat not found")
            chat["sync_complete"] = True
        return Reply(200, {"success": True, "chat_id": chat_id})

    @staticmethod
    def file_groups(req, names):
        """The multipart body as one dict per file: the "files" part and the
        text of each other named part. Every file brings one part of each
        name, grouped per file in the order of names."""
        try:
            parts = parse_multipart(req.headers.get("content-type"), req.body)
        except MultipartError as e:
            raise Invalid(["body"], str(e), "value_error.multipart")
        groups = {n: [] for n in names}
        for p in parts:
            if p["name"] not in groups:
                raise Invalid(["body", p["name"]], "unexpected form field",
                              "value_error.extra")
            if p["name"] == "files":
                if p["filename"] is None:
                    raise Invalid(["body", "files", len(groups["files"])],
                                  "file part without a file name")
            elif p["filename"] is not None:
                raise Invalid(["body", p["name"], len(groups[p["name"]])],
                              "text field sent as a file")
            groups[p["name"]].append(p)
        n = len(groups["files"])
        if n == 0:
            raise Invalid(["body", "files"], "field required",
                          "value_error.missing")
        for name in names[1:]:
            if len(groups[name]) != n:
                raise Invalid(["body", name], "%d values for %d files"
                              % (len(groups[name]), n), "value_error.count")
        expected = [name for _ in range(n) for name in names]
        if [p["name"] for p in parts] != expected:
            raise Invalid(["body"], "parts are not grouped per file in the "
                          "order %s" % ", ".join(names), "value_error.order")
        out = []
        for i in range(n):
            f = groups["files"][i]
            item = {"file": f}
            for name in names[1:]:
                try:
                    item[name] = groups[name][i]["data"].decode("utf-8")
                except UnicodeDecodeError:
                    raise Invalid(["body", name, i], "invalid UTF-8",
                                  "value_error.unicode")
            if item.get("filenames", f["filename"]) != f["filename"]:
                raise Invalid(["body", "filenames", i],
                              "filename %r differs from the file part's %r"
                              % (item["filenames"], f["filename"]))
            out.append(item)
        return out

    def media_upload(self, req, uid):
        names = ("files", "attachment_ids", "filenames", "latitudes",
                 "longitudes")
        files = self.file_groups(req, names)
        n = len(files)
        items = []
        for i, text in enumerate(files):
            try:
                aid = int(text["attachment_ids"])
                if str(aid) != text["attachment_ids"]:
                    raise ValueError
            except ValueError:
                raise Invalid(["body", "attachment_ids", i],
                              "value is not a valid integer",
                              "type_error.integer")
            coords = {}
            for k in ("latitudes", "longitudes"):
                t = text[k]
                if t == "":
                    coords[k] = None
                    continue
                if not re.fullmatch(r"-?\d+(\.\d+)?", t):
                    raise Invalid(["body", k, i], "not a plain decimal number",
                                  "type_error.float")
                coords[k] = float(t)
            f = text["file"]
            items.append({
                "source": "imessages", "key": str(aid),
                "attachment_id": aid, "filename": f["filename"],
                "content_type": f["content_type"], "size": len(f["data"]),
                "sha256": hashlib.sha256(f["data"]).hexdigest(),
                "latitude": coords["latitudes"],
                "longitude": coords["longitudes"], "data": f["data"]})
        results, errors = [], []
        with self.state.lock:
            rules = self.state.media_rules
            media = self.state.user_data(uid)["media"]
            for it in items:
                key = str(it["attachment_id"])
                if key in rules.get("omit", {}):
                    continue
                if key in rules.get("reject", {}):
                    results.append({"success": False,
                                    "attachment_id": it["attachment_id"],
                                    "s3_url": None,
                                    "error": rules["reject"][key]})
                    continue
                if key in rules.get("errors", {}):
                    errors.append({"attachment_id": it["attachment_id"],
                                   "error": rules["errors"][key]})
                    continue
                media[("imessages", key)] = it
                url = storage_url(uid, "imessages", key, it["filename"])
                entry = {"success": True, "attachment_id": it["attachment_id"],
                         "s3_url": url, "error": None}
                if key in rules.get("no_url", {}):
                    entry["s3_url"] = None
                results.append(entry)
        ok = not errors and all(r["success"] for r in results)
        return Reply(200, {"success": ok,
                           "message": "Processed %d files" % n,
                           "results": results, "errors": errors})

    # --- run history, summaries, source status

    def runs_push(self, req, uid):
        body = self.json_body(req)
        with self.state.lock:
            strict = self.state.config["strict_order"]

        def utc_seconds(v, loc):
            if not isinstance(v, str) or not re.fullmatch(
                    r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z", v) \
                    or parse_rfc3339(v) is None:
                raise Invalid(loc, "expected UTC RFC 3339 with whole seconds "
                              "and Z", "value_error.datetime")

        def source(v, loc):
            if not isinstance(v, Pairs):
                raise Invalid(loc, "value is not a valid dict",
                              "type_error.dict")
            keys = [k for k, _ in v]
            if len(set(keys)) != len(keys):
                raise Invalid(loc, "duplicate key", "value_error.duplicate")
            f = dict(v)
            if "source" not in f:
                raise Invalid(loc + ["source"], "field required",
                              "value_error.missing")
            c_enum("imessage", "whatsapp", "gallery")(f["source"],
                                                      loc + ["source"])
            if f["source"] == "gallery":
                if "chatIds" in f:
                    raise Invalid(loc + ["chatIds"], "not sent for gallery",
                                  "value_error.extra")
            elif "chatIds" not in f:
                raise Invalid(loc + ["chatIds"], "field required",
                              "value_error.missing")
            elif f["chatIds"] is not None:
                c_list_of(c_str)(f["chatIds"], loc + ["chatIds"])

        check_object(body, ["body"], [
            ("runId", c_str), ("startedAt", utc_seconds),
            ("finishedAt", utc_seconds),
            ("mode", c_enum("forward", "backfill")),
            ("dateFrom", c_opt_str), ("dateTo", c_opt_str),
            ("sources", c_list_of(source))], strict)
        rec = to_plain(body)
        # Run records are kept by runId: sending one again replaces it.
        with self.state.lock:
            runs = self.state.user_data(uid)["runs"]
            for i, r in enumerate(runs):
                if r["runId"] == rec["runId"]:
                    runs[i] = rec
                    return Reply(200, {"success": True, "runId": rec["runId"],
                                       "duplicate": True})
            runs.append(rec)
        return Reply(201, {"success": True, "runId": rec["runId"]})

    def runs_list(self, req, uid):
        limit = req.query.get("limit", ["20"])
        if len(limit) != 1 or not re.fullmatch(r"\d+", limit[0]):
            raise Invalid(["query", "limit"], "value is not a valid integer",
                          "type_error.integer")
        n = int(limit[0])
        if n > 100:
            raise Invalid(["query", "limit"], "limit must be 0..100")
        with self.state.lock:
            runs = sorted(self.state.user_data(uid)["runs"],
                          key=lambda r: parse_rfc3339(r["finishedAt"]),
                          reverse=True)
            return Reply(200, {"runs": runs[:n], "nextCursor": None})

    def summary(self, req, uid):
        q = req.query
        for k in ("source", "chatRef"):
            if len(q.get(k, [])) != 1:
                raise Invalid(["query", k], "field required",
                              "value_error.missing")
        source, chat_ref = q["source"][0], q["chatRef"][0]
        c_enum("imessage", "whatsapp")(source, ["query", "source"])
        store_name = "imessages" if source == "imessage" else "whatsapp"
        with self.state.lock:
            data = self.state.user_data(uid)
            store = data[store_name]
            chat = store["chats"].get(chat_ref)
            ranges = [dict({"source": source},
                           **self._range_json(r, chat, store_name))
                      for r in store["ranges"] if r["chatRef"] == chat_ref]
            totals = {}
            for name, key in (("imessages", "imessage"),
                              ("whatsapp", "whatsapp")):
                c = data[name]["chats"].get(chat_ref)
                msgs = list(c["messages"].values()) if c else []
                if name == "imessages":
                    media = sum(len(m["attachments"]) for m in msgs)
                else:
                    media = sum(1 for m in msgs if m["media_type"] is not None)
                totals[key] = {"messages": len(msgs), "media": media}
            return Reply(200, {"ranges": ranges, "totals": totals})

    def sources_status(self, req, uid):
        with self.state.lock:
            user = self.state.users[uid]
            data = self.state.user_data(uid)
            out = {}
            for name in ("imessages", "whatsapp"):
                chats = data[name]["chats"]
                out[name] = {
                    "connected": bool(chats),
                    "messages": sum(len(c["messages"]) for c in chats.values()),
                    "sync_complete": user["sync_complete"].get(name)}
            out["gallery"] = {
                "connected": data["gallery"]["connected"],
                "photos": sum(1 for k in data["media"] if k[0] == "gallery")}
            return Reply(200, out)

    # --- WhatsApp

    def wa_store(self, req, uid):
        body = self.json_body(req)
        with self.state.lock:
            strict = self.state.config["strict_order"]
        message = lambda v, loc: check_object(v, loc, [
            ("message_id", c_str), ("sender", c_opt_str),
            ("timestamp", c_rfc3339), ("content", c_opt_str),
            ("is_from_me", c_bool),
            ("message_type", c_enum("text", "image", "audio")),
            ("media_type", c_opt_enum("image", "audio")),
            ("filename", c_opt_str), ("file_length", c_opt_int),
            ("meta", lambda v, loc: None), ("z_pk", c_int)], strict)
        conversation = lambda v, loc: check_object(v, loc, [
            ("chat_id", c_str), ("name", c_str),
            ("chat_type", c_enum("individual", "group")),
            ("messages", c_list_of(message))], strict)
        sync_range = lambda v, loc: check_object(v, loc, [
            ("target_from", c_opt_rfc3339), ("target_to", c_rfc3339),
            ("range_complete", c_bool)], strict)
        f = check_object(body, ["body"], [
            ("source", c_str), ("conversations", c_list_of(conversation)),
            ("sync_range", sync_range)], strict)
        convs = to_plain(f["conversations"])
        rng = to_plain(f["sync_range"])
        stored = duplicates = 0
        with self.state.lock:
            wa = self.state.user_data(uid)["whatsapp"]
            for conv in convs:
                chat = wa["chats"].setdefault(conv["chat_id"], {
                    "name": conv["name"], "chat_type": conv["chat_type"],
                    "messages": {}, "sync_complete": False})
                if conv["name"]:
                    chat["name"] = conv["name"]
                chat["chat_type"] = conv["chat_type"]
                for m in conv["messages"]:
                    if m["message_id"] in chat["messages"]:
                        duplicates += 1
                    else:
                        stored += 1
                        chat["messages"][m["message_id"]] = m
                self._note_range(wa, conv, rng["target_from"],
                                 rng["target_to"], rng["range_complete"])
        return Reply(200, {"success": True, "stored": stored,
                           "duplicates": duplicates})

    def wa_sync_state(self, req, uid):
        with self.state.lock:
            wall_clock = self.state.config["wa_cursor_wall_clock"]
            wa = self.state.user_data(uid)["whatsapp"]
            checkpoints = []
            for jid, chat in wa["chats"].items():
                latest = None
                for m in chat["messages"].values():
                    t = parse_rfc3339(m["timestamp"])
                    if latest is None or t > latest[0]:
                        latest = (t, m["timestamp"])
                if latest is None:
                    through = None
                elif wall_clock:
                    # The local wall-clock reading with its offset dropped
                    # and read as UTC, as a store that keeps naive times does.
                    through = re.sub(r"(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$", "",
                                     latest[1]).replace(" ", "T") + "+00:00"
                else:
                    through = utc_text(latest[0])
                checkpoints.append({"chatJid": jid, "syncedThrough": through,
                                    "syncComplete": chat["sync_complete"]})
            ranges = [self._range_json(r, wa["chats"][r["chatRef"]],
                                       "whatsapp") for r in wa["ranges"]]
            return Reply(200, {"checkpoints": checkpoints, "ranges": ranges})

    def wa_chat_complete(self, req, uid, jid):
        if req.body:
            raise Invalid(["body"], "this request takes no body",
                          "value_error.extra")
        jid = urllib.parse.unquote(jid, errors="strict")
        with self.state.lock:
            chat = self.state.user_data(uid)["whatsapp"]["chats"].get(jid)
            if chat is None:
                return detail(404, "Chat not found")
            chat["sync_complete"] = True
        return Reply(200, {"success": True, "chat_jid": jid})

    def wa_media_upload(self, req, uid):
        files = self.file_groups(req, ("files", "message_ids", "chat_jids",
                                       "filenames"))
        uploaded, failed = [], []
        with self.state.lock:
            rules = self.state.media_rules
            media = self.state.user_data(uid)["media"]
            for i, it in enumerate(files):
                mid, jid = it["message_ids"], it["chat_jids"]
                if not mid:
                    raise Invalid(["body", "message_ids", i], "empty value")
                if not jid:
                    raise Invalid(["body", "chat_jids", i], "empty value")
            for it in files:
                mid, jid, f = it["message_ids"], it["chat_jids"], it["file"]
                if mid in rules.get("omit", {}):
                    continue
                reason = rules.get("reject", {}).get(mid) or \
                    rules.get("errors", {}).get(mid)
                if reason:
                    failed.append({"message_id": mid, "chat_jid": jid,
                                   "error": reason})
                    continue
                media[("whatsapp", mid)] = {
                    "source": "whatsapp", "key": mid, "message_id": mid,
                    "chat_jid": jid, "filename": f["filename"],
                    "content_type": f["content_type"], "size": len(f["data"]),
                    "sha256": hashlib.sha256(f["data"]).hexdigest(),
                    "data": f["data"]}
                uploaded.append({"message_id": mid, "chat_jid": jid,
                                 "s3_url": storage_url(uid, "whatsapp", mid,
                                                       f["filename"])})
        return Reply(200, {"uploaded": uploaded, "failed": failed})

    # --- gallery

    def gallery_sync_state(self, req, uid):
        with self.state.lock:
            media = self.state.user_data(uid)["media"]
            return Reply(200, {"asset_ids": [k for s, k in media
                                             if s == "gallery"]})

    def gallery_connect(self, req, uid):
        try:
            parts = parse_multipart(req.headers.get("content-type"), req.body)
        except MultipartError as e:
            raise Invalid(["body"], str(e), "value_error.multipart")
        if [(p["name"], p["filename"], p["data"]) for p in parts] != \
                [("is_connected", None, b"true")]:
            raise Invalid(["body"], "expected the one text field "
                          "is_connected=true")
        with self.state.lock:
            self.state.user_data(uid)["gallery"]["connected"] = True
        return Reply(200, {"success": True, "message": "Gallery connected"})

    def gallery_upload(self, req, uid):
        try:
            parts = parse_multipart(req.headers.get("content-type"), req.body)
        except MultipartError as e:
            raise Invalid(["body"], str(e), "value_error.multipart")
        tail = ("sync_progress", "upload_count", "total_count")
        per = ("upload_images", "taken_dates", "asset_id", "latitude",
               "longitude")
        if len(parts) < 3 or tuple(p["name"] for p in parts[-3:]) != tail:
            raise Invalid(["body"], "the form must end with sync_progress, "
                          "upload_count, total_count", "value_error.order")
        photos, closing = parts[:-3], parts[-3:]
        if len(photos) % 5 or [p["name"] for p in photos] != \
                list(per) * (len(photos) // 5):
            raise Invalid(["body"], "per photo the parts upload_images, "
                          "taken_dates, asset_id, latitude, longitude",
                          "value_error.order")
        text = {}
        for p in closing:
            if p["filename"] is not None:
                raise Invalid(["body", p["name"]], "text field sent as a file")
            text[p["name"]] = p["data"].decode("utf-8", "replace")
        c_enum("in-progress", "completed")(text["sync_progress"],
                                           ["body", "sync_progress"])
        for k in ("upload_count", "total_count"):
            if not re.fullmatch(r"\d+", text[k]) or int(text[k]) > 0xFFFFFFFF:
                raise Invalid(["body", k], "not an unsigned 32-bit decimal",
                              "type_error.integer")
        items = []
        for i in range(0, len(photos), 5):
            img, taken, aid, lat, lon = photos[i:i + 5]
            n = i // 5
            if img["filename"] is None:
                raise Invalid(["body", "upload_images", n],
                              "file part without a file name")
            vals = {}
            for p in (taken, aid, lat, lon):
                if p["filename"] is not None:
                    raise Invalid(["body", p["name"], n],
                                  "text field sent as a file")
                vals[p["name"]] = p["data"].decode("utf-8", "replace")
            if not re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}"
                                r"(\.\d{1,9})?([Zz]|[+-]\d{2}:\d{2})?",
                                vals["taken_dates"]):
                raise Invalid(["body", "taken_dates", n],
                              "not a date-time", "value_error.datetime")
            if not vals["asset_id"]:
                raise Invalid(["body", "asset_id", n], "empty value")
            for k in ("latitude", "longitude"):
                if vals[k] and not re.fullmatch(r"-?\d+(\.\d+)?", vals[k]):
                    raise Invalid(["body", k, n], "not a plain decimal number",
                                  "type_error.float")
            items.append((img, vals))
        with self.state.lock:
            rules = self.state.media_rules
            for _, vals in items:
                reason = rules.get("reject", {}).get(vals["asset_id"])
                if reason:
                    return Reply(200, {"success": False, "message": reason,
                                       "data": []})
            data = self.state.user_data(uid)
            media = data["media"]
            out = []
            for img, vals in items:
                key = vals["asset_id"]
                sha = hashlib.sha256(img["data"]).hexdigest()
                old = media.get(("gallery", key))
                rec_id = old["id"] if old else \
                    1 + sum(1 for k in media if k[0] == "gallery")
                media[("gallery", key)] = {
                    "source": "gallery", "key": key, "id": rec_id,
                    "asset_id": key, "filename": img["filename"],
                    "content_type": img["content_type"],
                    "size": len(img["data"]), "sha256": sha,
                    "taken_date": vals["taken_dates"],
                    "latitude": float(vals["latitude"]) if vals["latitude"]
                    else None,
                    "longitude": float(vals["longitude"]) if vals["longitude"]
                    else None, "data": img["data"]}
                if key in rules.get("omit", {}):
                    continue
                out.append({"id": rec_id, "s3_uri": storage_url(
                    uid, "gallery", key, img["filename"]), "sha256": sha,
                    "asset_id": key})
            data["gallery"]["progress"] = {
                "sync_progress": text["sync_progress"],
                "upload_count": int(text["upload_count"]),
                "total_count": int(text["total_count"])}
            return Reply(200, {"success": True,
                               "message": "Stored %d photos" % len(items),
                               "data": out})

    # --- dispatch

    def route(self, method, path):
        """(route, handler, args) for a path, or a Reply for 404/405."""
        rel = path[1:] if path.startswith("/") else path
        allowed = []
        for m, name, pattern, auth in ROUTES:
            mt = re.fullmatch(pattern, rel)
            if mt is None:
                continue
            if m != method:
                allowed.append(m)
                continue
            return (name, auth, mt.groups())
        if allowed:
            return Reply(405, {"detail": "Method Not Allowed"},
                         headers={"Allow": ", ".join(allowed)})
        return Reply(404, {"detail": "Not Found"})

    def handler_for(self, method, name):
        table = {
            ("POST", "v2/users/login"): self.login,
            ("POST", "v2/users/refresh"): self.refresh,
            ("GET", "users/profile"): self.profile,
            ("POST", "imessages/sync_complete"):
                self.source_complete("imessages"),
            ("POST", "whatsapp/sync_complete"):
                self.source_complete("whatsapp"),
            ("POST", "imessages/store"): self.store,
            ("POST", "imessages/media_upload"): self.media_upload,
            ("GET", "imessages/sync-state"): self.sync_state,
            ("POST", "imessages/chats/sync-complete"): self.chat_complete,
            ("POST", "sync-runs"): self.runs_push,
            ("GET", "sync-runs"): self.runs_list,
            ("GET", "sync-summary"): self.summary,
            ("GET", "data-sources/status"): self.sources_status,
            ("POST", "whatsapp/store"): self.wa_store,
            ("POST", "whatsapp/media_upload"): self.wa_media_upload,
            ("GET", "whatsapp/sync-state"): self.wa_sync_state,
            ("POST", "whatsapp/chats/sync-complete"): self.wa_chat_complete,
            ("GET", "gallery/sync-state"): self.gallery_sync_state,
            ("POST", "gallery/upload"): self.gallery_connect,
            ("POST", "gallery/upload_with_status"): self.gallery_upload,
        }
        return table[(method, name)]

    def handle(self, req, name, auth, args):
        try:
            return self._handle(req, name, auth, args)
        except Exception as e:  # a fault of the stand-in itself, made visible
            traceback.print_exc(file=sys.stderr)
            return Reply(500, {"detail": "stand-in fault: %r" % (e,)})

    def _handle(self, req, name, auth, args):
        if auth:
            who = self.authenticate(req.headers)
            if isinstance(who, Reply):
                return who
        else:
            who = None
        try:
            return self.handler_for(req.method, name)(req, who, *args)
        except Invalid as e:
            return Reply(422, e.detail())
        except UnicodeDecodeError as e:
            return Reply(422, Invalid(["body"], "invalid UTF-8: %s" % e,
                                      "value_error.unicode").detail())

    def next_script(self, method, name):
        with self.state.lock:
            for key in ("%s %s" % (method, name), name):
                q = self.state.scripts.get(key)
                if not q:
                    continue
                entry = q[0]
                times = entry.get("times", 1)
                if times == -1:
                    return dict(entry)
                if times <= 1:
                    q.pop(0)
                else:
                    entry["times"] = times - 1
                return dict(entry)
        return None

    # --- admin

    def admin(self, method, path, query, body):
        st = self.state
        parts = [p for p in path.split("/") if p][1:]
        if body:
            try:
                data = json.loads(body.decode("utf-8"))
            except ValueError as e:
                return Reply(400, {"detail": "admin body is not JSON: %s" % e})
        else:
            data = {}
        if parts == ["reset"] and method == "POST":
            st.reset()
            return Reply(200, {"ok": True})
        if parts == ["users"] and method == "POST":
            return self.admin_seed_user(data)
        if parts == ["users"] and method == "GET":
            with st.lock:
                return Reply(200, {"users": [self.user_view(u)
                                             for u in st.users.values()]})
        if len(parts) == 2 and parts[0] == "users" and method == "DELETE":
            with st.lock:
                user = st.users.get(urllib.parse.unquote(parts[1]))
                if user is None:
                    return detail(404, "no such user")
                user["deleted"] = True
                return Reply(200, {"user": self.user_view(user)})
        if parts == ["config"] and method == "POST":
            with st.lock:
                for k, v in data.items():
                    if k not in DEFAULT_CONFIG:
                        return detail(400, "unknown setting %r" % k)
                    st.config[k] = v
                return Reply(200, {"config": st.config})
        if parts == ["config"] and method == "GET":
            with st.lock:
                return Reply(200, {"config": st.config})
        if parts == ["tokens"] and method == "GET":
            now = time.time()
            with st.lock:
                return Reply(200, {
                    "access": [{"token": t, "user_id": r["user_id"],
                                "session_id": r["session_id"],
                                "expires_at": r["expires_at"],
                                "expired": r["expires_at"] <= now,
                                "revoked": r["revoked"]}
                               for t, r in st.access.items()],
                    "refresh": [{"token": t, "user_id": r["user_id"],
                                 "session_id": r["session_id"],
                                 "expires_at": r["expires_at"],
                                 "used": r["used"]}
                                for t, r in st.refresh.items()]})
        if parts == ["tokens", "expire"] and method == "POST":
            n = 0
            past = time.time() - 1
            with st.lock:
                for t, r in st.access.items():
                    if ("access_token" in data and t != data["access_token"]):
                        continue
                    if "user_id" in data and r["user_id"] != data["user_id"]:
                        continue
                    r["expires_at"] = min(r["expires_at"], past)
                    n += 1
            return Reply(200, {"expired": n})
        if parts == ["script"] and method == "POST":
            endpoint = data.get("endpoint")
            if endpoint not in {r[1] for r in ROUTES}:
                return detail(400, "unknown endpoint %r" % (endpoint,))
            responses = data.get("responses")
            if not isinstance(responses, list):
                return detail(400, "responses must be a list")
            for e in responses:
                err = self.check_entry(e)
                if err:
                    return detail(400, err)
            k = endpoint if not data.get("method") else \
                "%s %s" % (data["method"].upper(), endpoint)
            with st.lock:
                q = st.scripts.setdefault(k, [])
                q.extend(dict(e) for e in responses)
                return Reply(200, {"queued": len(q)})
        if parts == ["script"] and method == "GET":
            with st.lock:
                return Reply(200, {"queues": {k: list(v) for k, v in
                                              st.scripts.items() if v}})
        if parts == ["script"] and method == "DELETE":
            with st.lock:
                st.scripts.clear()
            return Reply(200, {"ok": True})
        if parts == ["requests"] and method == "GET":
            since = int(query.get("since", ["0"])[0])
            ep = query.get("endpoint", [None])[0]
            with st.lock:
                rows = [r for r in st.log if r["seq"] > since
                        and (ep is None or r["endpoint"] == ep)]
                return Reply(200, {"requests": rows})
        if parts == ["requests"] and method == "DELETE":
            with st.lock:
                st.log.clear()
            return Reply(200, {"ok": True})
        if parts == ["state"] and method == "GET":
            return Reply(200, self.state_view())
        if len(parts) == 4 and parts[0] == "media" and method == "GET":
            uid, source, key = (urllib.parse.unquote(p) for p in parts[1:])
            with st.lock:
                it = st.data.get(uid, {}).get("media", {}).get((source, key))
                if it is not None:
                    return Reply(200, raw=it["data"],
                                 content_type=it["content_type"]
                                 or "application/octet-stream")
            return detail(404, "no such file")
        if parts == ["media-rules"] and method == "POST":
            rules = {}
            for k in ("reject", "errors"):
                rules[k] = {str(a): str(r) for a, r in data.get(k, {}).items()}
            for k in ("no_url", "omit"):
                rules[k] = {str(a): True for a in data.get(k, [])}
            with st.lock:
                st.media_rules = rules
            return Reply(200, {"rules": rules})
        return detail(404, "unknown admin route")

    @staticmethod
    def check_entry(e):
        if not isinstance(e, dict):
            return "script entry must be an object"
        action = e.get("action")
        if action not in (None, "pass", "unauthorized", "user_not_found",
                          "malformed", "drop", "close"):
            return "unknown action %r" % (action,)
        if action is None and "status" not in e and "delay_ms" not in e:
            return "script entry needs status, action or delay_ms"
        if "status" in e and not (is_int(e["status"]) and
                                  100 <= e["status"] <= 599):
            return "status must be an HTTP status number"
        if "times" in e and not (is_int(e["times"]) and
                                 (e["times"] >= 1 or e["times"] == -1)):
            return "times must be a positive count or -1"
        return None

    def admin_seed_user(self, data):
        email, password = data.get("email"), data.get("password")
        if not isinstance(email, str) or not isinstance(password, str):
            return detail(400, "email and password are required texts")
        uid = str(data.get("id") or uuid.uuid4())
        with self.state.lock:
            if email.strip().lower() in self.state.by_email:
                return detail(409, "e-mail already seeded")
            user = {"id": uid, "email": email, "password": password,
                    "first_name": data.get("first_name", "Test"),
                    "last_name": data.get("last_name", "User"),
                    "profile": dict(data.get("profile") or {}),
                    "created_at": utc_text(datetime.now(timezone.utc)),
                    "deleted": False, "sync_complete": {}}
            self.state.users[uid] = user
            self.state.by_email[email.strip().lower()] = uid
            return Reply(200, {"user": self.user_view(user)})

    @staticmethod
    def user_view(u):
        return {"id": u["id"], "email": u["email"],
                "first_name": u["first_name"], "last_name": u["last_name"],
                "deleted": u["deleted"], "sync_complete": u["sync_complete"]}

    @staticmethod
    def _chats_view(chats):
        return {cid: {"name": c["name"], "chat_type": c["chat_type"],
                      "sync_complete": c["sync_complete"],
                      "messages": list(c["messages"].values())}
                for cid, c in chats.items()}

    def state_view(self):
        out = {}
        with self.state.lock:
            for uid, d in self.state.data.items():
                im, wa = d["imessages"], d["whatsapp"]
                chats = {}
                for cid, c in im["chats"].items():
                    chats[cid] = {
                        "name": c["name"], "chat_type": c["chat_type"],
                        "sync_complete": c["sync_complete"],
                        "messages": [c["messages"][k]
                                     for k in sorted(c["messages"])]}
                media = [{k: v for k, v in it.items() if k != "data"}
                         for it in d["media"].values()]
                user = self.state.users.get(uid, {})
                out[uid] = {
                    "imessages": {"chats": chats, "ranges": [
                        self._range_json(r, im["chats"][r["chatRef"]],
                                         "imessages") for r in im["ranges"]]},
                    "whatsapp": {"chats": self._chats_view(wa["chats"]),
                                 "ranges": [self._range_json(
                                     r, wa["chats"][r["chatRef"]], "whatsapp")
                                     for r in wa["ranges"]]},
                    "gallery": {k: v for k, v in d["gallery"].items()},
                    "media": media, "runs": list(d["runs"]),
                    "sync_complete": dict(user.get("sync_complete", {}))}
        return {"users": out}


# ---------------------------------------------------------------- HTTP layer

class Request:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body


def log_summary(req, name):
    entry = {
        "method": req.method, "path": req.path, "endpoint": name,
        "query": req.query, "headers": dict(req.headers),
        "authorization": req.headers.get("authorization"),
        "json": None, "body_text": None, "body_bytes": len(req.body),
        "multipart": None, "scripted": None, "status": None, "dropped": False,
        "time": time.time(),
    }
    ctype = (req.headers.get("content-type") or "").lower()
    if ctype.startswith("multipart/"):
        try:
            entry["multipart"] = [{
                "name": p["name"], "filename": p["filename"],
                "content_type": p["content_type"], "size": len(p["data"]),
                "value": (p["data"].decode("utf-8", "replace")
                          if p["filename"] is None else None)}
                for p in parse_multipart(req.headers.get("content-type"),
                                         req.body)]
        except MultipartError as e:
            entry["body_text"] = "unparsable multipart: %s" % e
    elif req.body:
        try:
            entry["json"] = json.loads(req.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            entry["body_text"] = req.body[:4096].decode("utf-8", "replace")
    return entry


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HarborvaleStandIn/1.0"
    service = None  # set by make_server

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline(65537)
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def dispatch(self):
        svc = self.service
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        try:
            body = self.read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        headers = {k.lower(): v for k, v in self.headers.items()}
        if path.startswith("/__admin/") or path == "/__admin":
            try:
                reply = svc.admin(self.command, path, query, body)
            except (ValueError, TypeError, KeyError, AttributeError) as e:
                reply = detail(400, "bad admin request: %s" % e)
            self.send(reply)
            return
        req = Request(self.command, path, query, headers, body)
        routed = svc.route(self.command, path)
        name = routed[0] if isinstance(routed, tuple) else None
        entry = log_summary(req, name)
        with svc.state.lock:
            svc.state.seq += 1
            entry["seq"] = svc.state.seq
            svc.state.log.append(entry)
        if isinstance(routed, Reply):
            self.finish_with(entry, routed)
            return
        name, auth, args = routed
        script = svc.next_script(self.command, name)
        entry["scripted"] = script
        if script is None:
            self.finish_with(entry, svc.handle(req, name, auth, args))
            return
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        action = script.get("action")
        if script.get("process") or action == "pass" or (
                action is None and "status" not in script):
            normal = svc.handle(req, name, auth, args)
            if action == "pass" or (action is None and "status" not in script):
                self.finish_with(entry, normal)
                return
        if action == "drop":
            entry["dropped"] = True
            self.reset_connection()
            return
        if action == "close":
            entry["dropped"] = True
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if action == "unauthorized":
            reply = detail(401, "Could not validate credentials")
        elif action == "user_not_found":
            reply = detail(401, "User not found")
        elif action == "malformed":
            reply = Reply(200, raw=b'{"success": tru',
                          content_type="application/json")
        else:
            b = script.get("body")
            if isinstance(b, str):
                reply = Reply(script["status"], raw=b.encode("utf-8"),
                              content_type="text/plain; charset=utf-8",
                              headers=script.get("headers"))
            else:
                reply = Reply(script["status"], b, headers=script.get("headers"))
        self.finish_with(entry, reply)

    def reset_connection(self):
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    def finish_with(self, entry, reply):
        with self.service.state.lock:
            entry["status"] = reply.status
        self.send(reply)

    def send(self, reply):
        if reply.raw is not None:
            data = reply.raw
            ctype = reply.content_type or "application/octet-stream"
        elif reply.body is None and reply.status == 204:
            data, ctype = b"", None
        else:
            data = json.dumps(reply.body, separators=(",", ":")).encode("utf-8")
            ctype = "application/json"
        self.send_response(reply.status, REASONS.get(reply.status))
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (reply.headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            self.close_connection = True


def make_server(port=0):
    service = Service()
    handler = type("BoundHandler", (Handler,), {"service": service})
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    return server, service


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0,
                    help="port on 127.0.0.1 (0 = any free port)")
    args = ap.parse_args(argv)
    server, _ = make_server(args.port)
    host, port = server.server_address[:2]
    sys.stdout.write("http://%s:%d/\n" % (host, port))
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
