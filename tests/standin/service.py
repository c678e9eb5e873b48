#!/usr/bin/env python3
"""Stand-in for the Harborvale service, for Quillmark's integration tests.

A real HTTP/1.1 server on 127.0.0.1 with in-memory, thread-safe state. It is
written from the wire formats of the service's API, independently of the C++
client, and it is strict about what it accepts: a request whose JSON is missing
a key, carries an unknown or duplicate key, has keys out of their fixed order or
a value of the wrong type is answered 422 with a FastAPI-style body
{"detail": [{"loc": [...], "msg": ..., "type": ...}]}, so that a format error on
either side shows up in a test. A body larger than the "max_body_bytes"
setting (100 MiB) is read to its end and answered 413 {"detail": "Request body
too large"}.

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
  GET  users/profile                       the user's profile object; its
                                           "external_sources" "imessages" and
                                           "whatsapp" carry in "extra_data"
                                           "sync_complete",
                                           "historical_sync_complete" and,
                                           once messages are stored,
                                           "last_imsg_id"/"first_imsg_id"
                                           (highest/lowest iMessage id) or
                                           "last_wamsg_id"/"first_wamsg_id"
                                           (highest/lowest WhatsApp z_pk)
  POST imessages/sync_complete             {"source":"imessages","is_complete":b}
  POST whatsapp/sync_complete              {"source":"whatsapp","is_complete":b}
  POST imessages/store[?target_from=&target_to=&range_complete=true]
                                           JSON array of conversations;
                                           200 {"success","stored","duplicates"}
  POST imessages/media_upload              multipart/form-data: per file the
                                           parts files, attachment_ids,
                                           filenames, latitudes, longitudes
  GET  imessages/sync-state                {"checkpoints":[...],"ranges":[...]}
  POST imessages/chats/<chat id>/sync-complete   no body; the id is one
                                           percent-encoded path segment
  POST sync-runs                           one run record (camelCase JSON;
                                           every source object checked key by
                                           key: members, order, types, which
                                           are always written and which only
                                           when present or not 0); 201 new,
                                           200 {"duplicate":true} when the
                                           runId was held (replaced)
  GET  sync-runs?limit=N                   {"runs":[...],"nextCursor":null}
                                           newest first, N 0..100 (default 20)
  GET  sync-summary?source=&chatRef=       {"ranges":[...],"totals":{...}}
  GET  data-sources/status                 {"imessages":{"connected","messages",
                                           "sync_complete"},"whatsapp":{...},
                                           "gallery":{"connected","photos"}};
                                           no query, no body
  POST whatsapp/store                      {"source":"mac","conversations",
                                           "sync_range":{"target_from",
                                           "target_to","range_complete"}}
  POST whatsapp/media_upload               multipart: per file the parts files,
                                           message_ids, chat_jids, filenames;
                                           200 {"uploaded":[{"message_id",
                                           "chat_jid","s3_url"}],"failed":
                                           [{"message_id","chat_jid","error"}]}
                                           A file is keyed by (message id,
                                           chat JID).
  GET  whatsapp/sync-state                 {"checkpoints":[{"chatJid",
                                           "syncedThrough","syncComplete"}],
                                           "ranges":[...]}
  POST whatsapp/chats/<jid>/sync-complete  no body; the JID plain or
                                           percent-encoded
  GET  gallery/sync-state                  {"asset_ids":[...]}: the ids the
                                           service holds (uploaded or seeded);
                                           no query, no body
  POST gallery/upload                      multipart, one text part
                                           is_connected=true: connects the
                                           photo source
  POST gallery/upload_with_status          multipart: per photo upload_images,
                                           taken_dates, asset_id, latitude,
                                           longitude; then sync_progress,
                                           upload_count, total_count;
                                           200 {"success","message","data":
                                           [{"id","s3_uri","sha256","asset_id"}]}
                                           Checked strictly: text parts carry
                                           neither file name nor content type;
                                           a photo's content type is one of
                                           image/jpeg|jpg|png|gif|bmp|heic|
                                           heif|webp|tiff (its file name then
                                           ends in .jpg/.png/... as the type
                                           says) or application/octet-stream;
                                           taken_dates is exactly
                                           "YYYY-MM-DDTHH:MM:SS.mmm" (no zone);
                                           latitude/longitude empty or the
                                           shortest plain decimal ("12", not
                                           "12.0" or "1e-05"); counts unsigned
                                           32-bit decimals, upload_count <=
                                           total_count. A form without photos
                                           is the run's handshake: exactly
                                           sync_progress "in-progress",
                                           upload_count "0", total_count.
Stored data: messages are kept per user and chat by message id (a message
sent again is counted as a duplicate and the first copy is kept). An upload
with a window (the store's target_from/target_to query, WhatsApp's
sync_range) records a coverage range per chat of the body, "in_progress"
until an upload of that window says range_complete, then "complete".
Checkpoints: lastId is the highest message id held, syncedThrough the latest
message time in UTC to the second, syncComplete set by the per-chat
completion call (404 {"detail":"Chat not found"} for a chat never stored).
Range entries carry coveredFrom/coveredThrough (earliest/latest message time
held for the window, to the second), firstMsgId/lastMsgId (message id;
WhatsApp: z_pk), status, and also messageCount and mediaCount (the
sync-summary fields). With "im_cursor_wall_clock" (iMessage) or
"wa_cursor_wall_clock" (WhatsApp) set, syncedThrough, coveredFrom and
coveredThrough are the sent local clock readings with the offset dropped and
"+00:00" put in its place, as a store that keeps naive times answers.
Every arrival of a message, attachment, WhatsApp file and photo is counted
("received" in the admin state). Unknown paths answer 404 {"detail":"Not
Found"} (a path such as "//imessages/store" is not normalised), a known path
with another method 405.

Admin routes (no authentication; JSON in, JSON out)
---------------------------------------------------
  POST   /__admin/reset        forget everything (users, tokens, data, scripts,
                               faults, gates, links, request log, config)
                               -> {"ok":true}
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
                                 "wa_cursor_wall_clock"  WhatsApp cursor
                                                  times as local wall clock
                                                  read as UTC (see above;
                                                  default false: true UTC)
                                 "im_cursor_wall_clock"  the same for
                                                  iMessage (default false)
                                 "max_body_bytes" larger bodies are answered
                                                  413 (default 104857600)
                                 "log_body_limit" larger non-multipart bodies
                                                  are logged by digest only
                                                  (default 1048576)
  GET    /__admin/config       -> {"config":{...}}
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
  GET    /__admin/requests/last  -> {"seq": number of the latest request
                               (0 before the first; emptying the log keeps it)}
  DELETE /__admin/requests     empty the request log
  GET    /__admin/state[?user=ID] -> stored data per user id (of that one
                               user alone when named): {"users":{uid:
                               {"imessages":{"chats":{chat_id:{"name",
                               "chat_type","sync_complete","messages":[...]}},
                               "ranges":[...]},"whatsapp":{same shape},
                               "gallery":{"connected","asset_ids","runs",
                               "progress"?:{"sync_progress","upload_count",
                               "total_count"}},
                               "media":[{"source","key","filename",
                               "content_type","size","sha256","received",
                               ...}], "runs":[...],"sync_complete":{...},
                               "received":{"imessages":{"messages":{chat_id:
                               {message_id: n}},"media":{attachment_id: n}},
                               "whatsapp":{"messages":{jid:{message_id: n}},
                               "media":{jid:{message_id: n}}},
                               "gallery":{asset_id: n}}}}}
                               (messages as they were sent; media entries also
                               carry attachment_id/latitude/longitude,
                               message_id/chat_jid or asset_id/id/taken_date;
                               "received" counts every arrival, stored,
                               repeated or refused)
  GET    /__admin/holdings     -> what each user holds, by key alone:
                               {"users":{uid:{"imessages":{"chats":{chat_id:
                               [message ids, ascending]},"ranges":[{"chatRef",
                               "targetFrom","targetTo","status"}]},"whatsapp":
                               {same shape},"media":{"imessages":{attachment_id:
                               sha256},"whatsapp":[{"message_id","chat_jid",
                               "sha256"}],"gallery":{asset_id: sha256}},
                               "runs":[{"runId","startedAt"}]}}}
  GET    /__admin/media/<user id>/<source>/<key>   raw bytes of a stored file;
                               source "imessages" (key: attachment id),
                               "whatsapp" (key: message id, when one chat has
                               it; else 409), "gallery" (key: asset id)
  GET    /__admin/media/<user id>/whatsapp/<message id>/<chat jid>
                               raw bytes of one WhatsApp file
  POST   /__admin/media-rules  per-item answers of the media uploads, keyed by
                               attachment id, WhatsApp message id (any chat)
                               or "<message id>|<chat jid>" (one chat), or
                               gallery asset id: {"reject":{"12":"reason"},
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
  GET    /__admin/gallery/<user id>   -> {"connected","asset_ids":[held ids],
                               "photos":{asset_id:{"id","asset_id","filename",
                               "content_type","size","sha256","taken_date",
                               "latitude","longitude","received"}},
                               "received":{asset_id: n},"runs":[{"total_count"
                               (the handshake's; null without one),"batches":
                               [{"asset_ids","sync_progress","upload_count",
                               "total_count"}]}],"progress"?:{...}}
  POST   /__admin/gallery/<user id>   {"connected": bool} -> the same view
  POST   /__admin/gallery/<user id>/assets   {"asset_ids":[...]}: the service
                               holds these ids (without files) -> the view
  DELETE /__admin/gallery/<user id>/assets   {"asset_ids":[...]}: the service
                               forgets them and their stored photos -> the view
  POST   /__admin/faults       {"seed": int|text, "rates": {"5xx": f, "429": f,
                               "drop": f, "401": f} (fractions, sum <= 1),
                               "endpoints"?: [names] (default every endpoint
                               but "v2/users/login"), "after"?: 0.5,
                               "min_token_age"?: 60} -> {"faults":{...}}.
                               Each request to a listed endpoint that no script
                               answers gets a decision: SHA-256 over the seed,
                               the endpoint, the request (method, path, query,
                               body digest) and how many times that same
                               request came since the faults were set, so a
                               seed replays whatever the order. "5xx" answers
                               500/502/503/504, "429" 429, "drop" resets the
                               connection; of the 5xx and drops the fraction
                               "after" (never on "v2/users/refresh") come after
                               the normal handling (state changed, answer
                               lost). "401" expires the valid access token the
                               request carries and answers 401 {"detail":
                               "Token expired"}, unless that token is younger
                               than min_token_age seconds (then no fault).
  GET    /__admin/faults       -> {"faults": settings or null, "counts":
                               {"5xx","429","drop","401"}}
  DELETE /__admin/faults       faults off -> {"ok":true}
  GET    /__admin/gates        -> {"gates":{name:{"open","waiting","passed"}}}
  POST   /__admin/gates/<name>/open    lets held requests go on (and later
                               ones pass) -> {"gate":{...}}
  POST   /__admin/gates/<name>/close   later holds wait again
  GET    /__admin/connections  -> {"open": n}: connections open now that
                               carried a service request or none yet (those
                               that only carried admin requests left out);
                               0 once a killed client's requests are all
                               read and handled
  GET    /__admin/links        -> {"links":[{"seq","user_id","source","key",
                               "url"}]}: every signed storage link answered,
                               oldest first (?user_id= filters)

Endpoint names for scripting and faults: "v2/users/login", "v2/users/refresh",
"users/profile", "imessages/sync_complete", "whatsapp/sync_complete",
"imessages/store", "imessages/media_upload", "imessages/sync-state",
"imessages/chats/sync-complete" (any chat id), "sync-runs", "sync-summary",
"data-sources/status", "whatsapp/store", "whatsapp/media_upload",
"whatsapp/sync-state", "whatsapp/chats/sync-complete" (any JID),
"gallery/sync-state", "gallery/upload", "gallery/upload_with_status". A
queue given with "method" applies only to that method and is consulted
before the method-less queue.

Script entries (each consumed by one request; "times": n repeats it n times,
-1 for ever):
  {"status": 503, "body": <JSON value or text>, "headers": {...},
   "content_type"?: text}
        answer this status and body instead of the normal handling (a text
        body goes as text/plain unless content_type says otherwise)
  {"action": "pass"}          normal handling (useful inside a sequence)
  {"action": "unauthorized"}  401 {"detail":"Could not validate credentials"};
                              queue it alone for "401 then success"
  {"action": "user_not_found"}  401 {"detail":"User not found"}
  {"action": "malformed"}     200, content type JSON, body that is not JSON
  {"action": "undecodable"}   normal handling, then its answer with every "/"
                              written "\\/" and the last character cut off
                              (signed links inside a body no reader decodes)
  {"action": "drop"}          read the request, then reset the connection
                              (the client sees "connection reset")
  {"action": "close"}         read the request, then close without answering
                              (the client sees an empty reply)
  "only": "closing"|"messages"  (the two message stores) the entry applies
                              only to a store request that closes its window
                              (range_complete true: the iMessage store's
                              query, the WhatsApp store's sync_range), or only
                              to one that does not; another request passes it
                              by, neither consuming nor counting it
  "hold": "<gate>"            wait (at most 600 s) until the gate is opened
                              before acting (alone: then pass); the request is
                              in the log while it waits
  "delay_ms": n               wait n ms before acting (alone: then pass)
  "process": true             run the normal handling first (its effects are
                              kept), then answer as scripted
A queue that is empty means normal handling.

Request log entries: {"seq","time","answered_at","duration_ms","method",
"path","endpoint","query":{k:[v]}, "headers":{name: value} (names
lower-cased, Authorization included), "authorization": text or null,
"user_id": the user the bearer token was issued to (expired or not) or null
when the request carries no token the service issued, "json":
parsed body or null, "body_text": text when the body is not JSON (first 4096
characters), "body_bytes": n, "body_digest": hex SHA-256 of the body (of its
parts for multipart; for a 413, of the body as sent), "body_omitted": true
when a body above "log_body_limit" or refused as too large is named by its
digest only, "occurrence": how many times
the same request (method, path, query, body digest) came before, "multipart":
[{"name","filename","content_type","size","value","sha256"}] (value for
parts without a file name, sha256 for files), "summary": what a store or
upload handled ({"conversations","messages","stored","duplicates",
"resent_bytes"} or {"files","stored","resent_bytes"}; "resent_bytes": the
bytes of content the service already held when the request came, message
objects as they stand in the body or files' data) or null, "scripted": entry
or null, "fault": {"kind", "status","after"} or null, "held": gate name or
null, "handled": whether the normal handling ran, "status": answered status or
null, "dropped": bool}.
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
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from parent_watch import exit_with_parent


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
    r"^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?"
    r"(?:[Zz]|([+-])(\d{2}):(\d{2}))$")
_ZONES = {}  # (sign, hours, minutes) -> tzinfo


def parse_rfc3339(text):
    """An aware UTC datetime (fractions beyond microseconds cut off), or None
    when the text is not RFC 3339 with an offset."""
    if not isinstance(text, str):
        return None
    m = RFC3339.match(text)
    if m is None:
        return None
    year, month, day, hour, minute, second, frac, sign, oh, om = m.groups()
    tz = timezone.utc
    if sign is not None:
        tz = _ZONES.get((sign, oh, om))
        if tz is None:
            minutes = (int(oh) * 60 + int(om)) * (-1 if sign == "-" else 1)
            try:
                tz = timezone(timedelta(minutes=minutes))
            except ValueError:
                return None
            _ZONES[(sign, oh, om)] = tz
    try:
        dt = datetime(int(year), int(month), int(day), int(hour), int(minute),
                      int(second), int((frac or "").ljust(6, "0")[:6]),
                      tzinfo=tz)
    except ValueError:
        return None
    return dt if tz is timezone.utc else dt.astimezone(timezone.utc)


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


def c_opt_list_of_str(v, loc):
    if v is not None:
        c_list_of(c_str)(v, loc)


def c_count(v, loc):
    if not is_int(v) or v < 0 or v > 0xFFFFFFFFFFFFFFFF:
        raise Invalid(loc, "value is not an unsigned 64-bit count",
                      "type_error.integer")


# The members of one source of a run record, in their order: key, checker and
# when it is written ("always", "present" = only when it has a value,
# "nonzero" = only when not 0; "chatIds" for the message sources only).
RUN_SOURCE_FIELDS = [
    ("attempted", c_bool, "always"),
    ("success", c_bool, "always"),
    ("messagesSynced", c_count, "always"),
    ("mediaSynced", c_count, "always"),
    ("chatsSynced", c_count, "always"),
    ("messagesNew", c_count, "always"),
    ("mediaNew", c_count, "always"),
    ("mediaUnresolved", c_count, "always"),
    ("historyFloorChats", c_count, "always"),
    ("historyFloor", c_str, "present"),
    ("photosNotInBackup", c_count, "nonzero"),
    ("mediaPendingRetry", c_count, "always"),
    ("mediaUploaded", c_count, "present"),
    ("mediaDuplicateContent", c_count, "nonzero"),
    ("messagesLeftOut", c_count, "nonzero"),
    ("messagesUnreadable", c_count, "nonzero"),
    ("messagesWaiting", c_count, "nonzero"),
    ("mediaNotStaged", c_count, "nonzero"),
    ("messagesUploaded", c_count, "present"),
    ("oldestMessageAt", c_str, "present"),
    ("error", c_opt_str, "always"),
    ("errorKind", c_opt_enum("network", "server"), "always"),
    ("source", c_enum("imessage", "whatsapp", "gallery"), "always"),
    ("chatIds", c_opt_list_of_str, "always"),
]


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


def wall_clock_text(sent):
    """The clock reading of a sent time with its offset dropped and "+00:00"
    put in its place, as a store that keeps naive times gives it back."""
    return re.sub(r"(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$", "",
                  sent).replace(" ", "T").replace("t", "T") + "+00:00"


def bump(counts, *keys):
    """Adds one to a count in nested dicts: bump(d, "a", "b") -> d[a][b]."""
    for k in keys[:-1]:
        counts = counts.setdefault(k, {})
    counts[keys[-1]] = counts.get(keys[-1], 0) + 1


def message_sizes(body):
    """Bytes of each message object of a store body as it stands on the wire
    (every array under a "messages" key, in order), found by walking the
    JSON text rather than writing the parsed messages out again."""
    text = body.decode("utf-8")
    dec = json.JSONDecoder()
    space = re.compile(r"[ \t\n\r]*")
    sizes = []

    def skip(i):
        return space.match(text, i).end()

    def value(i, key=None):
        i = skip(i)
        opener = text[i]
        if opener not in "{[":
            return dec.raw_decode(text, i)[1]
        closer = "}" if opener == "{" else "]"
        i = skip(i + 1)
        if text[i] == closer:
            return i + 1
        while True:
            if opener == "{":
                k, i = dec.raw_decode(text, skip(i))
                i = value(skip(i) + 1, k)          # past the ":"
            elif key == "messages":
                start = skip(i)
                i = dec.raw_decode(text, start)[1]
                sizes.append(len(text[start:i].encode("utf-8")))
            else:
                i = value(i)
            i = skip(i)
            if text[i] == closer:
                return i + 1
            i += 1                                 # past the ","

    value(0)
    return sizes


def resent_message_bytes(body, held):
    """Bytes of a store body's messages at the positions `held`."""
    if not held:
        return 0
    sizes = message_sizes(body)
    return sum(sizes[i] for i in held)


def shortest_decimal(x):
    """The shortest decimal text that reads back as the float x, without
    exponent; a whole number has no fraction (12.0 -> "12")."""
    text = repr(float(x))
    if "e" in text or "E" in text:
        from decimal import Decimal
        text = format(Decimal(text), "f")
    if text.endswith(".0"):
        text = text[:-2]
    return text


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
    "im_cursor_wall_clock": False,
    "max_body_bytes": 100 * 1024 * 1024,
    "log_body_limit": 1024 * 1024,
}

# The content types a photo may be sent with, and the file-name extension
# each one implies.
GALLERY_MIME_EXT = {
    "image/jpeg": "jpg", "image/jpg": "jpg", "image/png": "png",
    "image/gif": "gif", "image/bmp": "bmp", "image/heic": "heic",
    "image/heif": "heif", "image/webp": "webp", "image/tiff": "tiff",
}

FAULT_KINDS = ("5xx", "429", "drop", "401")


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
            self.links = []          # signed links answered, oldest first
            self.faults = None       # fault settings, or None
            self.fault_counts = {k: 0 for k in FAULT_KINDS}
            self.occurrences = {}    # request identity -> times seen
            # Gates hold scripted requests; opening them on reset frees
            # every request still waiting.
            for gate in getattr(self, "gates", {}).values():
                gate["event"].set()
            self.gates = {}

    def user_data(self, uid):
        d = self.data.get(uid)
        if d is None:
            d = {"imessages": {"chats": {}, "ranges": []},
                 "whatsapp": {"chats": {}, "ranges": []},
                 "gallery": {"connected": False, "held": {}, "runs": [],
                             "next_id": 1},
                 "media": {}, "runs": [],
                 "received": {
                     "imessages": {"messages": {}, "media": {}},
                     "whatsapp": {"messages": {}, "media": {}},
                     "gallery": {}}}
            self.data[uid] = d
        return d

    def gate(self, name):
        g = self.gates.get(name)
        if g is None:
            g = {"event": threading.Event(), "waiting": 0, "passed": 0}
            self.gates[name] = g
        return g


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


def parts_digest(parts):
    """Hex SHA-256 over a multipart body's parts (name, file name, type,
    bytes), so two bodies that differ only in their boundary get the same
    digest."""
    h = hashlib.sha256(b"multipart")
    for p in parts:
        for field in (p["name"], p["filename"], p["content_type"]):
            data = b"\xff" if field is None else field.encode("utf-8")
            h.update(struct.pack(">Q", len(data)) + data)
        h.update(hashlib.sha256(p["data"]).digest())
    return h.hexdigest()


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


STORE_ENDPOINTS = ("imessages/store", "whatsapp/store")


def closes_window(name, req):
    """Whether a message store request closes its window: the iMessage store
    says range_complete=true in its query, the WhatsApp store in its body's
    sync_range."""
    if name == "imessages/store":
        return req.query.get("range_complete") == ["true"]
    if name == "whatsapp/store":
        try:
            body = json.loads(req.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return False
        rng = body.get("sync_range") if isinstance(body, dict) else None
        return isinstance(rng, dict) and rng.get("range_complete") is True
    return False


class Service:
    def __init__(self):
        self.state = State()
        # Open connections -> "admin" once one carried an admin request,
        # "service" once one carried any other, None before its first.
        self.connections = {}

    # --- tokens

    def _issue(self, uid, session_id, device_id):
        cfg = self.state.config
        now = time.time()
        access = secrets.token_urlsafe(32)
        refresh = secrets.token_urlsafe(32)
        self.state.access[access] = {
            "user_id": uid, "session_id": session_id, "issued_at": now,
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

    def _answer_link(self, req, uid, source, key, filename):
        """A fresh signed link for a stored file, remembered as answered
        (state lock held)."""
        url = storage_url(uid, source, key, filename)
        self.state.links.append({"seq": req.seq, "user_id": uid,
                                 "source": source, "key": key, "url": url})
        return url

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
            ids = {
                "imessages": [m for c in data["imessages"]["chats"].values()
                              for m in c["messages"]],
                "whatsapp": [m["z_pk"]
                             for c in data["whatsapp"]["chats"].values()
                             for m in c["messages"].values()]}
            keys = {"imessages": ("last_imsg_id", "first_imsg_id"),
                    "whatsapp": ("last_wamsg_id", "first_wamsg_id")}
            sources = []
            for name in ("imessages", "whatsapp"):
                flag = user["sync_complete"].get(name)
                extra = {"sync_complete": flag,
                         "historical_sync_complete": flag}
                if ids[name]:
                    extra[keys[name][0]] = max(ids[name])
                    extra[keys[name][1]] = min(ids[name])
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

        with self.state.lock:
            data = self.state.user_data(uid)
            stored, held = self._keep_messages(
                data["imessages"], data["received"]["imessages"]["messages"],
                convs)
            if target_to is not None:
                for conv in convs:
                    self._note_range(data["imessages"], conv, target_from,
                                     target_to, range_complete)
        duplicates = len(held)
        req.summary = {"conversations": len(convs),
                       "messages": stored + duplicates, "stored": stored,
                       "duplicates": duplicates,
                       "resent_bytes": resent_message_bytes(req.body, held)}
        return Reply(200, {"success": True, "stored": stored,
                           "duplicates": duplicates})

    @staticmethod
    def _keep_messages(store, received, convs):
        """Files the conversations' messages under their chats; a message
        already held is kept as first stored, the way a unique key on the
        message id behaves. Counts every arrival per chat and message id.
        Returns (stored, positions of the messages already held, counted
        across the conversations in body order)."""
        stored, held, at = 0, [], 0
        for conv in convs:
            chat = store["chats"].setdefault(conv["chat_id"], {
                "name": conv["name"], "chat_type": conv["chat_type"],
                "messages": {}, "instants": {}, "sync_complete": False})
            if conv["name"]:
                chat["name"] = conv["name"]
            chat["chat_type"] = conv["chat_type"]
            for m in conv["messages"]:
                bump(received, conv["chat_id"], str(m["message_id"]))
                at += 1
                if m["message_id"] in chat["messages"]:
                    held.append(at - 1)
                else:
                    stored += 1
                    chat["messages"][m["message_id"]] = m
                    chat["instants"][m["message_id"]] = \
                        parse_rfc3339(m["timestamp"])
        return stored, held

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

    def _wall_clock(self, source):
        key = "im_cursor_wall_clock" if source == "imessages" \
            else "wa_cursor_wall_clock"
        return bool(self.state.config[key])

    @staticmethod
    def _time_text(chat, keys, pick, wall_clock):
        """The time of the earliest (pick=min) or latest (pick=max) of the
        chat's messages with these ids, as the service answers it: UTC to
        the second, or with wall_clock the sent local clock reading read as
        UTC."""
        if not keys:
            return None
        k = pick(keys, key=chat["instants"].__getitem__)
        if wall_clock:
            return wall_clock_text(chat["messages"][k]["timestamp"])
        return utc_text(chat["instants"][k])

    def _range_json(self, r, chat, source):
        keys = [k for k in r["keys"] if k in chat["messages"]]
        msgs = [chat["messages"][k] for k in keys]
        wall = self._wall_clock(source)
        if source == "imessages":
            ids = sorted(m["message_id"] for m in msgs)
            media = sum(len(m["attachments"]) for m in msgs)
        else:
            ids = sorted(m["z_pk"] for m in msgs)
            media = sum(1 for m in msgs if m["media_type"] is not None)
        return {
            "chatRef": r["chatRef"], "targetFrom": r["targetFrom"],
            "targetTo": r["targetTo"],
            "coveredFrom": self._time_text(chat, keys, min, wall),
            "coveredThrough": self._time_text(chat, keys, max, wall),
            "firstMsgId": ids[0] if ids else None,
            "lastMsgId": ids[-1] if ids else None,
            "status": r["status"],
            "messageCount": len(ids), "mediaCount": media,
        }

    def sync_state(self, req, uid):
        with self.state.lock:
            im = self.state.user_data(uid)["imessages"]
            wall = self._wall_clock("imessages")
            checkpoints = []
            for chat_id, chat in im["chats"].items():
                checkpoints.append({
                    "chatId": chat_id,
                    "lastId": max(chat["messages"], default=None),
                    "syncedThrough": self._time_text(
                        chat, list(chat["messages"]), max, wall),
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
            parts = req.multipart()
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
            data = self.state.user_data(uid)
            media = data["media"]
            resent = 0
            for it in items:
                key = str(it["attachment_id"])
                bump(data["received"]["imessages"]["media"], key)
                if ("imessages", key) in media:
                    resent += it["size"]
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
                url = None if key in rules.get("no_url", {}) else \
                    self._answer_link(req, uid, "imessages", key,
                                      it["filename"])
                results.append({"success": True,
                                "attachment_id": it["attachment_id"],
                                "s3_url": url, "error": None})
        req.summary = {"files": n, "stored": sum(
            1 for r in results if r["success"]), "resent_bytes": resent}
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
            names = [k for k, _, _ in RUN_SOURCE_FIELDS]
            for k in keys:
                if k not in names:
                    raise Invalid(loc + [k], "extra fields not permitted",
                                  "value_error.extra")
            order = [names.index(k) for k in keys]
            if strict and order != sorted(order):
                raise Invalid(loc, "keys out of order: got %s" % keys,
                              "value_error.order")
            for k, check, when in RUN_SOURCE_FIELDS:
                if k == "chatIds":
                    when = "never" if f["source"] == "gallery" else "always"
                if k not in f:
                    if when == "always":
                        raise Invalid(loc + [k], "field required",
                                      "value_error.missing")
                    continue
                if when == "never":
                    raise Invalid(loc + [k], "not sent for %s" % f["source"],
                                  "value_error.extra")
                if when == "nonzero" and f[k] == 0:
                    raise Invalid(loc + [k], "written only when not 0",
                                  "value_error.extra")
                check(f[k], loc + [k])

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
        self._bare_request(req)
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
            out["gallery"] = {"connected": data["gallery"]["connected"],
                              "photos": len(data["gallery"]["held"])}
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
            ("source", c_enum("mac")),
            ("conversations", c_list_of(conversation)),
            ("sync_range", sync_range)], strict)
        convs = to_plain(f["conversations"])
        rng = to_plain(f["sync_range"])
        with self.state.lock:
            data = self.state.user_data(uid)
            stored, held = self._keep_messages(
                data["whatsapp"], data["received"]["whatsapp"]["messages"],
                convs)
            for conv in convs:
                self._note_range(data["whatsapp"], conv, rng["target_from"],
                                 rng["target_to"], rng["range_complete"])
        duplicates = len(held)
        req.summary = {"conversations": len(convs),
                       "messages": stored + duplicates, "stored": stored,
                       "duplicates": duplicates,
                       "resent_bytes": resent_message_bytes(req.body, held)}
        return Reply(200, {"success": True, "stored": stored,
                           "duplicates": duplicates})

    def wa_sync_state(self, req, uid):
        with self.state.lock:
            wall = self._wall_clock("whatsapp")
            wa = self.state.user_data(uid)["whatsapp"]
            checkpoints = []
            for jid, chat in wa["chats"].items():
                through = self._time_text(chat, list(chat["messages"]),
                                          max, wall)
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
        for i, it in enumerate(files):
            if not it["message_ids"]:
                raise Invalid(["body", "message_ids", i], "empty value")
            if not it["chat_jids"]:
                raise Invalid(["body", "chat_jids", i], "empty value")
        uploaded, failed, resent = [], [], 0
        with self.state.lock:
            rules = self.state.media_rules
            data = self.state.user_data(uid)
            for it in files:
                mid, jid, f = it["message_ids"], it["chat_jids"], it["file"]
                bump(data["received"]["whatsapp"]["media"], jid, mid)
                if ("whatsapp", (mid, jid)) in data["media"]:
                    resent += len(f["data"])

                def rule(kind):
                    table = rules.get(kind, {})
                    return table.get("%s|%s" % (mid, jid), table.get(mid))
                if rule("omit"):
                    continue
                reason = rule("reject") or rule("errors")
                if reason:
                    failed.append({"message_id": mid, "chat_jid": jid,
                                   "error": reason})
                    continue
                # A file is one message's media in one chat: the same
                # message id in another chat is another file.
                data["media"][("whatsapp", (mid, jid))] = {
                    "source": "whatsapp", "key": mid, "message_id": mid,
                    "chat_jid": jid, "filename": f["filename"],
                    "content_type": f["content_type"], "size": len(f["data"]),
                    "sha256": hashlib.sha256(f["data"]).hexdigest(),
                    "data": f["data"]}
                uploaded.append({"message_id": mid, "chat_jid": jid,
                                 "s3_url": self._answer_link(
                                     req, uid, "whatsapp", mid,
                                     f["filename"])})
        req.summary = {"files": len(files), "stored": len(uploaded),
                       "resent_bytes": resent}
        return Reply(200, {"uploaded": uploaded, "failed": failed})

    # --- gallery

    @staticmethod
    def _bare_request(req):
        """The status and sync-state reads carry neither query nor body."""
        for k in req.query:
            raise Invalid(["query", k], "unknown query parameter",
                          "value_error.extra")
        if req.body:
            raise Invalid(["body"], "this request takes no body",
                          "value_error.extra")

    @staticmethod
    def _form(req):
        try:
            return req.multipart()
        except MultipartError as e:
            raise Invalid(["body"], str(e), "value_error.multipart")

    @staticmethod
    def _text_parts(parts, loc_index=None):
        """The values of text parts: no file name, no content type of their
        own, UTF-8."""
        out = {}
        for p in parts:
            loc = ["body", p["name"]] + ([] if loc_index is None
                                        else [loc_index])
            if p["filename"] is not None:
                raise Invalid(loc, "text field sent as a file")
            if p["content_type"] is not None:
                raise Invalid(loc, "text field with a content type of its "
                              "own (%s)" % p["content_type"])
            try:
                out[p["name"]] = p["data"].decode("utf-8")
            except UnicodeDecodeError:
                raise Invalid(loc, "invalid UTF-8", "value_error.unicode")
        return out

    def gallery_sync_state(self, req, uid):
        self._bare_request(req)
        with self.state.lock:
            held = self.state.user_data(uid)["gallery"]["held"]
            return Reply(200, {"asset_ids": list(held)})

    def gallery_connect(self, req, uid):
        parts = self._form(req)
        if [p["name"] for p in parts] != ["is_connected"] or \
                self._text_parts(parts)["is_connected"] != "true":
            raise Invalid(["body"], "expected the one text field "
                          "is_connected=true")
        with self.state.lock:
            self.state.user_data(uid)["gallery"]["connected"] = True
        return Reply(200, {"success": True, "message": "Gallery connected"})

    @staticmethod
    def _check_photo(img, vals, n):
        """One photo's five parts, as strict as the service's form reader."""
        if not img["filename"]:
            raise Invalid(["body", "upload_images", n],
                          "file part without a file name")
        ctype = (img["content_type"] or "").lower()
        if not ctype:
            raise Invalid(["body", "upload_images", n],
                          "file part without a content type")
        ext = GALLERY_MIME_EXT.get(ctype)
        if ext is None and ctype != "application/octet-stream":
            raise Invalid(["body", "upload_images", n],
                          "content type %r is not a photo type"
                          % img["content_type"])
        if ext is not None and not img["filename"].endswith("." + ext):
            raise Invalid(["body", "upload_images", n],
                          "file name %r does not end in .%s for %s"
                          % (img["filename"], ext, ctype))
        taken = vals["taken_dates"]
        ok = re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}", taken)
        if ok:
            try:
                datetime.strptime(taken, "%Y-%m-%dT%H:%M:%S.%f")
            except ValueError:
                ok = None
        if not ok:
            raise Invalid(["body", "taken_dates", n],
                          "expected a local date-time with milliseconds and "
                          "no zone, as 2024-05-01T11:30:00.000",
                          "value_error.datetime")
        if not vals["asset_id"]:
            raise Invalid(["body", "asset_id", n], "empty value")
        for k in ("latitude", "longitude"):
            t = vals[k]
            if t and not (re.fullmatch(r"-?\d+(\.\d+)?", t)
                          and shortest_decimal(float(t)) == t):
                raise Invalid(["body", k, n], "not the shortest plain "
                              "decimal of a number", "type_error.float")

    def gallery_upload(self, req, uid):
        parts = self._form(req)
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
        text = self._text_parts(closing)
        c_enum("in-progress", "completed")(text["sync_progress"],
                                           ["body", "sync_progress"])
        for k in ("upload_count", "total_count"):
            if not re.fullmatch(r"0|[1-9]\d*", text[k]) or \
                    int(text[k]) > 0xFFFFFFFF:
                raise Invalid(["body", k], "not an unsigned 32-bit decimal",
                              "type_error.integer")
        done, total = int(text["upload_count"]), int(text["total_count"])
        if done > total:
            raise Invalid(["body", "upload_count"],
                          "upload_count %d above total_count %d"
                          % (done, total))
        if not photos and (text["sync_progress"] != "in-progress" or done):
            raise Invalid(["body"], "a form without photos is the run's "
                          "handshake: sync_progress in-progress and "
                          "upload_count 0", "value_error.handshake")
        items = []
        for i in range(0, len(photos), 5):
            img, rest = photos[i], photos[i + 1:i + 5]
            vals = self._text_parts(rest, i // 5)
            self._check_photo(img, vals, i // 5)
            items.append((img, vals))
        with self.state.lock:
            rules = self.state.media_rules
            data = self.state.user_data(uid)
            gallery = data["gallery"]
            for _, vals in items:
                bump(data["received"]["gallery"], vals["asset_id"])
            for _, vals in items:
                reason = rules.get("reject", {}).get(vals["asset_id"])
                if reason:
                    return Reply(200, {"success": False, "message": reason,
                                       "data": []})
            gallery["progress"] = {"sync_progress": text["sync_progress"],
                                   "upload_count": done, "total_count": total}
            if not items:
                gallery["runs"].append({"total_count": total, "batches": []})
                return Reply(200, {"success": True,
                                   "message": "Stored 0 photos", "data": []})
            out, resent = [], 0
            for img, vals in items:
                key = vals["asset_id"]
                sha = hashlib.sha256(img["data"]).hexdigest()
                old = data["media"].get(("gallery", key))
                if old:
                    resent += len(img["data"])
                rec_id = old["id"] if old else gallery["next_id"]
                if not old:
                    gallery["next_id"] += 1
                data["media"][("gallery", key)] = {
                    "source": "gallery", "key": key, "id": rec_id,
                    "asset_id": key, "filename": img["filename"],
                    "content_type": img["content_type"],
                    "size": len(img["data"]), "sha256": sha,
                    "taken_date": vals["taken_dates"],
                    "latitude": float(vals["latitude"]) if vals["latitude"]
                    else None,
                    "longitude": float(vals["longitude"]) if vals["longitude"]
                    else None, "data": img["data"]}
                gallery["held"][key] = True
                if key in rules.get("omit", {}):
                    continue
                out.append({"id": rec_id, "s3_uri": self._answer_link(
                    req, uid, "gallery", key, img["filename"]),
                    "sha256": sha, "asset_id": key})
            batch = {"asset_ids": [v["asset_id"] for _, v in items],
                     "sync_progress": text["sync_progress"],
                     "upload_count": done, "total_count": total}
            if not gallery["runs"]:
                # Photos without a handshake before them still count.
                gallery["runs"].append({"total_count": None, "batches": []})
            gallery["runs"][-1]["batches"].append(batch)
            req.summary = {"files": len(items), "stored": len(items),
                           "resent_bytes": resent}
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

    def log_request(self, req, name, size, dropped_digest=None):
        """Adds the request's entry to the log: its number, its body digest
        (dropped_digest for a body refused as too large) and how many times
        the same request came before."""
        with self.state.lock:
            limit = self.state.config["log_body_limit"]
        entry = log_summary(req, name, limit)
        entry["body_bytes"] = size
        if dropped_digest is not None:
            entry["body_omitted"] = True
            entry["body_digest"] = dropped_digest
        else:
            entry["body_digest"] = request_digest(req)
        identity = req.identity(entry["body_digest"])
        scheme, _, token = (req.headers.get("authorization") or "").partition(" ")
        with self.state.lock:
            rec = self.state.access.get(token.strip()) \
                if scheme.lower() == "bearer" else None
            entry["user_id"] = rec["user_id"] if rec is not None else None
            self.state.seq += 1
            req.seq = entry["seq"] = self.state.seq
            n = self.state.occurrences.get(identity, 0)
            self.state.occurrences[identity] = n + 1
            entry["occurrence"] = n
            self.state.log.append(entry)
        return entry

    def decide_fault(self, req, name, auth, entry):
        """The fault the settings give this request, or None. The decision
        hashes the seed, the endpoint, the request's identity and how many
        times it came before, so one seed gives the same faults to the same
        requests in whatever order they arrive."""
        with self.state.lock:
            f = self.state.faults
            if f is None or name not in f["endpoints"]:
                return None
            material = json.dumps([f["seed"], name, req.identity(
                entry["body_digest"]), entry["occurrence"]])
        h = hashlib.sha256(material.encode("utf-8")).digest()
        u = int.from_bytes(h[0:8], "big") / 2.0 ** 64
        kind, edge = None, 0.0
        for k in FAULT_KINDS:
            edge += f["rates"][k]
            if u < edge:
                kind = k
                break
        if kind is None:
            return None
        # A rotated refresh token whose answer is lost ends any session:
        # the refresh is never faulted after it was handled.
        after = kind in ("5xx", "drop") and name != "v2/users/refresh" and \
            int.from_bytes(h[8:16], "big") / 2.0 ** 64 < f["after"]
        status = {"5xx": (500, 502, 503, 504)[h[16] % 4], "429": 429,
                  "401": 401, "drop": None}[kind]
        if kind == "401":
            if not self._expire_carried_token(req, auth, f["min_token_age"]):
                return None
        with self.state.lock:
            self.state.fault_counts[kind] += 1
        return {"kind": kind, "status": status, "after": after}

    def _expire_carried_token(self, req, auth, min_age):
        """Expires the valid access token the request carries, unless it is
        younger than min_age seconds. False when there is none to expire."""
        if not auth:
            return False
        scheme, _, token = (req.headers.get("authorization") or "") \
            .partition(" ")
        now = time.time()
        with self.state.lock:
            rec = self.state.access.get(token.strip())
            if scheme.lower() != "bearer" or rec is None or rec["revoked"] \
                    or rec["expires_at"] <= now \
                    or now - rec["issued_at"] < min_age:
                return False
            rec["expires_at"] = now - 1
            return True

    def wait_at_gate(self, name, entry):
        with self.state.lock:
            gate = self.state.gate(name)
            gate["waiting"] += 1
            entry["held"] = name
        gate["event"].wait(timeout=600)
        with self.state.lock:
            gate["waiting"] -= 1
            gate["passed"] += 1

    def next_script(self, method, name, req):
        closing = closes_window(name, req)
        with self.state.lock:
            for key in ("%s %s" % (method, name), name):
                q = self.state.scripts.get(key)
                if not q:
                    continue
                entry = q[0]
                if "only" in entry and (entry["only"] == "closing") != closing:
                    continue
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
                if "only" in e and endpoint not in STORE_ENDPOINTS:
                    return detail(400, "only applies to the message stores")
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
                # Copies: a request still being answered changes its entry.
                rows = [dict(r) for r in st.log if r["seq"] > since
                        and (ep is None or r["endpoint"] == ep)]
                return Reply(200, {"requests": rows})
        if parts == ["requests", "last"] and method == "GET":
            with st.lock:
                return Reply(200, {"seq": st.seq})
        if parts == ["requests"] and method == "DELETE":
            with st.lock:
                st.log.clear()
            return Reply(200, {"ok": True})
        if parts == ["state"] and method == "GET":
            return Reply(200, self.state_view(query.get("user", [None])[0]))
        if parts == ["holdings"] and method == "GET":
            return Reply(200, self.holdings_view())
        if len(parts) in (4, 5) and parts[0] == "media" and method == "GET":
            uid, source, *key = (urllib.parse.unquote(p) for p in parts[1:])
            with st.lock:
                media = st.data.get(uid, {}).get("media", {})
                if source == "whatsapp" and len(key) == 1:
                    # By message id alone when one chat has it.
                    found = [it for (s, k), it in media.items()
                             if s == "whatsapp" and k[0] == key[0]]
                    if len(found) > 1:
                        return detail(409, "message id in several chats: "
                                      "name the chat JID too")
                    it = found[0] if found else None
                elif source == "whatsapp":
                    it = media.get(("whatsapp", tuple(key)))
                else:
                    it = media.get((source, key[0])) if len(key) == 1 \
                        else None
                if it is not None:
                    return Reply(200, raw=it["data"],
                                 content_type=it["content_type"]
                                 or "application/octet-stream")
            return detail(404, "no such file")
        if parts == ["faults"]:
            return self.admin_faults(method, data)
        if parts == ["links"] and method == "GET":
            uid = query.get("user_id", [None])[0]
            with st.lock:
                return Reply(200, {"links": [
                    dict(link) for link in st.links
                    if uid is None or link["user_id"] == uid]})
        if parts and parts[0] == "gates":
            return self.admin_gates(method, parts[1:])
        if parts == ["connections"] and method == "GET":
            with st.lock:
                return Reply(200, {"open": sum(
                    1 for kind in self.connections.values()
                    if kind != "admin")})
        if len(parts) in (2, 3) and parts[0] == "gallery":
            return self.admin_gallery(method, urllib.parse.unquote(parts[1]),
                                      parts[2:], data)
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

    def admin_faults(self, method, data):
        st = self.state
        if method == "GET":
            with st.lock:
                return Reply(200, {"faults": st.faults,
                                   "counts": dict(st.fault_counts)})
        if method == "DELETE":
            with st.lock:
                st.faults = None
            return Reply(200, {"ok": True})
        if method != "POST":
            return detail(405, "GET, POST or DELETE")
        seed = data.get("seed")
        if not (is_int(seed) or isinstance(seed, str)):
            return detail(400, "seed must be an integer or a text")
        rates = data.get("rates", {})
        if not isinstance(rates, dict) or any(k not in FAULT_KINDS
                                              for k in rates):
            return detail(400, "rates: an object with the keys %s"
                          % ", ".join(FAULT_KINDS))
        rates = {k: rates.get(k, 0) for k in FAULT_KINDS}
        if any(not is_num(v) or v < 0 for v in rates.values()) or \
                sum(rates.values()) > 1:
            return detail(400, "rates are fractions adding up to at most 1")
        names = [r[1] for r in ROUTES]
        endpoints = data.get("endpoints")
        if endpoints is None:
            endpoints = [n for n in names if n != "v2/users/login"]
        if not isinstance(endpoints, list) or any(e not in names
                                                  for e in endpoints):
            return detail(400, "endpoints: a list of endpoint names")
        after = data.get("after", 0.5)
        min_age = data.get("min_token_age", 60)
        if not is_num(after) or not 0 <= after <= 1 or not is_num(min_age):
            return detail(400, "after is a fraction, min_token_age seconds")
        faults = {"seed": seed, "rates": rates,
                  "endpoints": sorted(set(endpoints)), "after": after,
                  "min_token_age": min_age}
        with st.lock:
            st.faults = faults
            st.fault_counts = {k: 0 for k in FAULT_KINDS}
            # Decisions count repeats from here, so a seed replays the same
            # faults whatever came before it was set.
            st.occurrences = {}
        return Reply(200, {"faults": faults})

    def admin_gates(self, method, rest):
        st = self.state
        with st.lock:
            if not rest and method == "GET":
                return Reply(200, {"gates": {
                    n: {"open": g["event"].is_set(), "waiting": g["waiting"],
                        "passed": g["passed"]} for n, g in st.gates.items()}})
            if len(rest) == 2 and method == "POST" and \
                    rest[1] in ("open", "close"):
                gate = st.gate(urllib.parse.unquote(rest[0]))
                if rest[1] == "open":
                    gate["event"].set()
                else:
                    gate["event"].clear()
                return Reply(200, {"gate": {
                    "open": gate["event"].is_set(),
                    "waiting": gate["waiting"], "passed": gate["passed"]}})
        return detail(404, "unknown gate route")

    def admin_gallery(self, method, uid, rest, data):
        st = self.state
        with st.lock:
            if uid not in st.users:
                return detail(404, "no such user")
            gallery = st.user_data(uid)["gallery"]
            if rest == ["assets"] and method in ("POST", "DELETE"):
                ids = data.get("asset_ids")
                if not isinstance(ids, list) or not all(
                        isinstance(a, str) and a for a in ids):
                    return detail(400, "asset_ids: a list of texts")
                for a in ids:
                    if method == "POST":
                        gallery["held"][a] = True
                    else:
                        # Forgotten: the next sync-state leaves it out, so
                        # the photo is sent again.
                        gallery["held"].pop(a, None)
                        st.data[uid]["media"].pop(("gallery", a), None)
            elif rest == [] and method == "POST":
                if not isinstance(data.get("connected"), bool):
                    return detail(400, "connected: a boolean")
                gallery["connected"] = data["connected"]
            elif not (rest == [] and method == "GET"):
                return detail(404, "unknown gallery admin route")
            return Reply(200, self.gallery_view(uid))

    def gallery_view(self, uid):
        """What the service holds of a user's photos (state lock held)."""
        d = self.state.user_data(uid)
        g = d["gallery"]
        received = d["received"]["gallery"]
        photos = {}
        for (source, key), it in d["media"].items():
            if source == "gallery":
                photos[key] = {k: v for k, v in it.items()
                               if k not in ("data", "source", "key")}
                photos[key]["received"] = received.get(key, 0)
        view = {"connected": g["connected"], "asset_ids": list(g["held"]),
                "photos": photos, "received": dict(received),
                "runs": [{"total_count": r["total_count"],
                          "batches": list(r["batches"])} for r in g["runs"]]}
        if "progress" in g:
            view["progress"] = dict(g["progress"])
        return view

    @staticmethod
    def check_entry(e):
        if not isinstance(e, dict):
            return "script entry must be an object"
        action = e.get("action")
        if action not in (None, "pass", "unauthorized", "user_not_found",
                          "malformed", "drop", "close", "undecodable"):
            return "unknown action %r" % (action,)
        if action is None and not any(k in e for k in
                                      ("status", "delay_ms", "hold")):
            return "script entry needs status, action, delay_ms or hold"
        if "only" in e and e["only"] not in ("closing", "messages"):
            return "only is closing or messages"
        if "hold" in e and not (isinstance(e["hold"], str) and e["hold"]):
            return "hold must name a gate"
        if "content_type" in e and not isinstance(e["content_type"], str):
            return "content_type must be a text"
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

    def holdings_view(self):
        """What each user holds, by key alone: message ids per chat, every
        range's window and status, the stored files' digests and the run
        records."""
        out = {}
        with self.state.lock:
            for uid, d in self.state.data.items():
                view = {}
                for source in ("imessages", "whatsapp"):
                    s = d[source]
                    view[source] = {
                        "chats": {cid: sorted(c["messages"])
                                  for cid, c in s["chats"].items()},
                        "ranges": [{k: r[k] for k in ("chatRef", "targetFrom",
                                                      "targetTo", "status")}
                                   for r in s["ranges"]]}
                media = {"imessages": {}, "whatsapp": [], "gallery": {}}
                for (source, key), it in d["media"].items():
                    if source == "whatsapp":
                        media["whatsapp"].append({
                            "message_id": key[0], "chat_jid": key[1],
                            "sha256": it["sha256"]})
                    else:
                        media[source][key] = it["sha256"]
                view["media"] = media
                view["runs"] = [{"runId": r["runId"],
                                 "startedAt": r["startedAt"]}
                                for r in d["runs"]]
                out[uid] = view
        return {"users": out}

    def state_view(self, only=None):
        out = {}
        with self.state.lock:
            for uid, d in self.state.data.items():
                if only is not None and uid != only:
                    continue
                im, wa = d["imessages"], d["whatsapp"]
                chats = {}
                for cid, c in im["chats"].items():
                    chats[cid] = {
                        "name": c["name"], "chat_type": c["chat_type"],
                        "sync_complete": c["sync_complete"],
                        "messages": [c["messages"][k]
                                     for k in sorted(c["messages"])]}
                received = d["received"]
                media = []
                for (source, key), it in d["media"].items():
                    entry = {k: v for k, v in it.items() if k != "data"}
                    if source == "whatsapp":
                        counts = received["whatsapp"]["media"].get(key[1], {})
                        entry["received"] = counts.get(key[0], 0)
                    elif source == "imessages":
                        entry["received"] = \
                            received["imessages"]["media"].get(key, 0)
                    else:
                        entry["received"] = received["gallery"].get(key, 0)
                    media.append(entry)
                user = self.state.users.get(uid, {})
                out[uid] = {
                    "imessages": {"chats": chats, "ranges": [
                        self._range_json(r, im["chats"][r["chatRef"]],
                                         "imessages") for r in im["ranges"]]},
                    "whatsapp": {"chats": self._chats_view(wa["chats"]),
                                 "ranges": [self._range_json(
                                     r, wa["chats"][r["chatRef"]], "whatsapp")
                                     for r in wa["ranges"]]},
                    "gallery": {k: v for k, v in self.gallery_view(uid).items()
                                if k not in ("photos", "received")},
                    "media": media, "runs": list(d["runs"]),
                    "received": json.loads(json.dumps(received)),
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
        self.seq = None       # its number in the request log
        self.summary = None   # what a store or upload handled, for the log
        self._parts = None

    def multipart(self):
        """The body's parts (parsed once); MultipartError when it is not
        multipart/form-data."""
        if self._parts is None:
            self._parts = parse_multipart(self.headers.get("content-type"),
                                          self.body)
        return self._parts

    def identity(self, digest):
        """What makes two requests the same request: method, path, query
        and body, never the token."""
        query = sorted((k, tuple(v)) for k, v in self.query.items())
        return json.dumps([self.method, self.path, query, digest])


def request_digest(req):
    """body_digest of a request, reusing its parsed parts."""
    if (req.headers.get("content-type") or "").lower() \
            .startswith("multipart/"):
        try:
            return parts_digest(req.multipart())
        except MultipartError:
            pass
    return hashlib.sha256(req.body).hexdigest()


def log_summary(req, name, body_limit):
    entry = {
        "method": req.method, "path": req.path, "endpoint": name,
        "query": req.query, "headers": dict(req.headers),
        "authorization": req.headers.get("authorization"),
        "json": None, "body_text": None, "body_bytes": len(req.body),
        "body_digest": None, "body_omitted": False,
        "multipart": None, "summary": None, "scripted": None, "fault": None,
        "held": None, "handled": False, "status": None, "dropped": False,
        "time": time.time(), "answered_at": None, "duration_ms": None,
    }
    ctype = (req.headers.get("content-type") or "").lower()
    if ctype.startswith("multipart/"):
        try:
            entry["multipart"] = [{
                "name": p["name"], "filename": p["filename"],
                "content_type": p["content_type"], "size": len(p["data"]),
                "value": (p["data"].decode("utf-8", "replace")
                          if p["filename"] is None else None),
                "sha256": (hashlib.sha256(p["data"]).hexdigest()
                           if p["filename"] is not None else None)}
                for p in req.multipart()]
        except MultipartError as e:
            entry["body_text"] = "unparsable multipart: %s" % e
    elif len(req.body) > body_limit:
        # Big store bodies (100k messages) are named by their digest only.
        entry["body_omitted"] = True
    elif req.body:
        try:
            entry["json"] = json.loads(req.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            entry["body_text"] = req.body[:4096].decode("utf-8", "replace")
    return entry


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HarborvaleStandIn/1.0"
    # An answer goes out as a head write and a body write; with Nagle on, the body of an
    # answer on a kept connection waits ~40 ms for the client's delayed acknowledgement,
    # which the real service does not charge.
    disable_nagle_algorithm = True
    service = None  # set by make_server

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def setup(self):
        super().setup()
        with self.service.state.lock:
            self.service.connections[self] = None

    def finish(self):
        try:
            super().finish()
        finally:
            with self.service.state.lock:
                self.service.connections.pop(self, None)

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

    def read_body(self, limit):
        """(body, size, digest): the whole body, or None in its place when it
        is larger than limit (then read to its end and dropped, so the answer
        reaches a client still sending, and only its SHA-256 kept as
        digest)."""
        size, out, dropped = 0, bytearray(), None

        def take(n):
            nonlocal size, dropped
            while n:
                data = self.rfile.read(min(n, 1 << 20))
                if not data:
                    raise OSError("body cut short")
                size += len(data)
                if limit is None or size <= limit:
                    out.extend(data)
                else:
                    if dropped is None:
                        dropped = hashlib.sha256(out)
                        out.clear()
                    dropped.update(data)
                n -= len(data)

        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                line = self.rfile.readline(65537)
                n = int(line.split(b";")[0].strip() or b"0", 16)
                if n == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n",
                                                             b""):
                        pass
                    break
                take(n)
                self.rfile.readline(65537)
        else:
            take(int(self.headers.get("Content-Length") or 0))
        if dropped is not None:
            return None, size, dropped.hexdigest()
        return bytes(out), size, None

    def dispatch(self):
        svc = self.service
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        is_admin = path.startswith("/__admin/") or path == "/__admin"
        with svc.state.lock:
            limit = None if is_admin else svc.state.config["max_body_bytes"]
            if not is_admin:
                svc.connections[self] = "service"
            elif svc.connections.get(self) is None:
                svc.connections[self] = "admin"
        try:
            body, size, dropped_digest = self.read_body(limit)
        except (ValueError, OSError):
            self.close_connection = True
            return
        headers = {k.lower(): v for k, v in self.headers.items()}
        if is_admin:
            try:
                reply = svc.admin(self.command, path, query, body)
            except (ValueError, TypeError, KeyError, AttributeError) as e:
                reply = detail(400, "bad admin request: %s" % e)
            self.send(reply)
            return
        req = Request(self.command, path, query, headers,
                      body if body is not None else b"")
        routed = svc.route(self.command, path)
        name = routed[0] if isinstance(routed, tuple) else None
        entry = svc.log_request(req, name, size, dropped_digest)
        if body is None:
            self.finish_with(entry, detail(413, "Request body too large"))
            return
        if isinstance(routed, Reply):
            self.finish_with(entry, routed)
            return
        name, auth, args = routed
        script = svc.next_script(self.command, name, req)
        entry["scripted"] = script
        if script is None:
            fault = svc.decide_fault(req, name, auth, entry)
            if fault is None:
                self.finish_with(entry, self.serve_normally(entry, req, routed))
            else:
                self.apply_fault(entry, fault, req, routed)
            return
        if script.get("hold"):
            svc.wait_at_gate(script["hold"], entry)
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        action = script.get("action")
        passes = action == "pass" or (action is None and "status" not in script)
        normal = None
        if script.get("process") or passes or action == "undecodable":
            normal = self.serve_normally(entry, req, routed)
            if passes:
                self.finish_with(entry, normal)
                return
        if action in ("drop", "close"):
            self.cut(entry, action)
            return
        if action == "unauthorized":
            reply = detail(401, "Could not validate credentials")
        elif action == "user_not_found":
            reply = detail(401, "User not found")
        elif action == "malformed":
            reply = Reply(200, raw=b'{"success": tru',
                          content_type="application/json")
        elif action == "undecodable":
            # The normal answer written with every "/" escaped and its last
            # character cut off: links inside, but no JSON a reader takes.
            text = normal.raw.decode("utf-8", "replace") \
                if normal.raw is not None else \
                json.dumps(normal.body, separators=(",", ":"))
            reply = Reply(normal.status,
                          raw=text.replace("/", "\\/")[:-1].encode("utf-8"),
                          content_type="application/json")
        else:
            b = script.get("body")
            ctype = script.get("content_type")
            if isinstance(b, str):
                reply = Reply(script["status"], raw=b.encode("utf-8"),
                              content_type=ctype or
                              "text/plain; charset=utf-8",
                              headers=script.get("headers"))
            elif ctype:
                reply = Reply(script["status"], raw=json.dumps(
                    b, separators=(",", ":")).encode("utf-8"),
                    content_type=ctype, headers=script.get("headers"))
            else:
                reply = Reply(script["status"], b,
                              headers=script.get("headers"))
        self.finish_with(entry, reply)

    def serve_normally(self, entry, req, routed):
        """The service's normal handling of a routed request; its effects on
        the stored data stay whatever is answered afterwards."""
        name, auth, args = routed
        reply = self.service.handle(req, name, auth, args)
        with self.service.state.lock:
            entry["handled"] = True
            entry["summary"] = req.summary
        return reply

    def apply_fault(self, entry, fault, req, routed):
        with self.service.state.lock:
            entry["fault"] = fault
        if fault["after"]:
            self.serve_normally(entry, req, routed)
        if fault["kind"] == "drop":
            self.cut(entry, "drop")
            return
        if fault["kind"] == "401":
            reply = detail(401, "Token expired")
        else:
            reply = detail(fault["status"], REASONS[fault["status"]])
        self.finish_with(entry, reply)

    def cut(self, entry, how):
        """Ends the connection without an answer: "drop" resets it (the
        client sees a reset), "close" shuts it (an empty reply)."""
        self.stamp(entry, None, dropped=True)
        self.close_connection = True
        if how == "drop":
            self.reset_connection()
            return
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def reset_connection(self):
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    def stamp(self, entry, status, dropped=False):
        now = time.time()
        with self.service.state.lock:
            entry["status"] = status
            entry["dropped"] = dropped
            entry["answered_at"] = now
            entry["duration_ms"] = round((now - entry["time"]) * 1000.0, 3)

    def finish_with(self, entry, reply):
        self.stamp(entry, reply.status)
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
    exit_with_parent()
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
