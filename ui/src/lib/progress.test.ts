import { describe, expect, it } from "vitest";
import { friendlySyncError } from "./friendlyErrors";
import { overallPercent, phaseBars, phasesOf, ratchet, sourcePercent } from "./progress";
import { IDLE_SOURCE, markCancelled, onGalleryBatch, onMessageBatch, onOrchestrator, onProgress, type MessagingSummary } from "./sourceProgress";
import { dropStale, keepRecent, speedOf, speedText, type Sample } from "./throughput";

describe("progress of a source", () => {
  const im = phasesOf("imessage", false);
  it("leaves the backfill phase out of a forward run", () => {
    expect(im.map((p) => p.key)).toEqual(["parsing_messages", "processing_images", "uploading_messages", "uploading_attachments", "retrying_failed"]);
    expect(phasesOf("whatsapp", true).map((p) => p.key)).toContain("backfill_messages");
  });

  it.each([
    [{ phase: null, done: 0, total: 0 }, false, 0],
    [{ phase: "parsing_messages", done: 0, total: 0 }, false, 0],
    [{ phase: "uploading_messages", done: 50, total: 100 }, false, 50],
    [{ phase: "retrying_failed", done: 10, total: 10 }, false, 99],
    [{ phase: "something_new", done: 1, total: 2 }, false, 0],
    [{ phase: "failed", done: 0, total: 0 }, true, 100],
  ])("%j → %s%%", (p, complete, pct) => {
    expect(sourcePercent(p, im, complete)).toBe(pct);
  });

  it("overall is the floor of the average, 100 only when finished cleanly", () => {
    expect(overallPercent([100, 99, 0], false)).toBe(66);
    expect(overallPercent([100, 100], false)).toBe(99);
    expect(overallPercent([100, 100], true)).toBe(100);
  });

  it("never drops while a later phase starts with a smaller fraction", () => {
    const wa = phasesOf("whatsapp", false);
    const events = [
      { phase: "uploading_messages", done: 90, total: 100 },
      { phase: "uploading_messages", done: 10, total: 500 },
      { phase: "processing_media", done: 1, total: 2 },
      { phase: "uploading_media", done: 0, total: 40 },
    ];
    let shown = 0;
    const seen: number[] = [];
    for (const e of events) {
      shown = ratchet(shown, sourcePercent(e, wa, false));
      seen.push(shown);
    }
    expect(seen).toEqual([47, 47, 47, 50]);
  });

  it("bars: finished phases 100%, the current its own share, later ones a dash", () => {
    expect(phaseBars({ phase: "uploading_messages", done: 1, total: 3 }, im, false)).toEqual(["100%", "100%", "33%", "—", "—"]);
  });
});

describe("source contexts follow the events", () => {
  it("counts batches by the chats they name, and media from the media phase's total", () => {
    let s = onProgress(IDLE_SOURCE, "imessage", { phase: "uploading_messages", done: 0, total: 30 });
    s = onMessageBatch(s, { chatIds: ["a", "b"], totalMessages: 10, chatCount: 2 });
    s = onMessageBatch(s, { chatIds: ["b"], totalMessages: 5, chatCount: 1 });
    s = onProgress(s, "imessage", { phase: "uploading_attachments", done: 0, total: 4 });
    expect(s.summary).toEqual({ messages: 15, chats: 2, media: 4 });
    // A batch that names no chats counts at least its own chat count.
    expect((onMessageBatch(IDLE_SOURCE, { chatIds: [], chatCount: 3, totalMessages: 1 }).summary as MessagingSummary).chats).toBe(3);
    // A fresh message phase starts a new count.
    expect(onProgress(s, "imessage", { phase: "backfill_messages", done: 0, total: 9 }).summary).toBeNull();
  });

  it("a failed phase carries the error; the driver's events close phases", () => {
    const s = onProgress(IDLE_SOURCE, "whatsapp", { phase: "failed", done: 0, total: 0, phaseText: "" });
    expect(s.error).toBe("WhatsApp sync failed.");
    const running = onProgress(IDLE_SOURCE, "imessage", { phase: "uploading_messages", done: 1, total: 2 });
    expect(onOrchestrator(running, "imessage", "source_complete", "mac_messages").phase).toBe("complete");
    expect(onOrchestrator(running, "imessage", "source_failed", "whatsapp").phase).toBe("uploading_messages");
    expect(onOrchestrator(running, "imessage", "all_complete", null).phase).toBe("failed");
    expect(onOrchestrator(IDLE_SOURCE, "imessage", "all_complete", null).phase).toBeNull();
    expect(onOrchestrator(running, "imessage", "starting", null)).toEqual(IDLE_SOURCE);
  });

  it("after Stop sync later progress is ignored", () => {
    const c = markCancelled(onProgress(IDLE_SOURCE, "imessage", { phase: "uploading_messages", done: 1, total: 2 }));
    expect(c).toMatchObject({ phase: "failed", error: "Cancelled", phaseText: "Cancelled", cancelled: true });
    expect(onProgress(c, "imessage", { phase: "uploading_attachments", done: 1, total: 2 })).toBe(c);
    expect(onGalleryBatch(IDLE_SOURCE, { uploadedAssets: 7 }).summary).toEqual({ photos: 7, retrying: 0 });
  });
});

describe("upload speed", () => {
  const MIB = 1024 * 1024;
  const sample = (at: number, deltaBytes: number, busyMs: number, inFlightBytes: number): Sample => ({ at, deltaBytes, busyMs, inFlightBytes });

  it("has no speed while nothing large is in flight, and is never slow then", () => {
    const small = Array.from({ length: 30 }, (_, i) => sample(i * 1000, 10_000, 1000, MIB - 1));
    expect(speedOf(small)).toEqual({ mbps: null, busyMs: 0, slow: false });
  });

  it("counts only busy time of large uploads; slow needs 20 s of it under 1 Mbit/s", () => {
    const slow = Array.from({ length: 25 }, (_, i) => sample(i * 1000, 100_000, 1000, 2 * MIB));
    expect(speedOf(slow)).toMatchObject({ mbps: 0.8, busyMs: 25_000, slow: true });
    expect(speedOf(slow.slice(0, 19)).slow).toBe(false);
    const fast = [sample(0, 5_000_000, 1000, 3 * MIB), sample(1000, 0, 1000, 0)];
    expect(speedOf(fast).mbps).toBe(40);
  });

  it("keeps 30 s of samples and drops all once the newest is older than 6 s", () => {
    const s = [sample(0, 1, 1, 0), sample(25_000, 1, 1, 0), sample(31_000, 1, 1, 0)];
    expect(keepRecent(s, 31_000).map((x) => x.at)).toEqual([25_000, 31_000]);
    expect(dropStale(s, 37_001)).toEqual([]);
    expect(dropStale(s, 37_000)).toHaveLength(3);
    expect([speedText(0.043), speedText(2.44)]).toEqual(["43 Kbps", "2.4 Mbps"]);
  });
});

describe("friendly error texts", () => {
  it.each([
    ["database is locked", "messages", "Your backup was still in use"],
    ["Parse error: malformed", "photos", "We couldn’t read your photos from this backup."],
    ["Network lost: 3 consecutive transport failures", "messages", "We couldn’t reach the server."],
    ["store HTTP 503", "messages", "The server couldn’t accept the upload right now."],
    ["what", "messages", "This didn’t finish because of an unexpected problem."],
    // A full disk is said as such, from the program's own text or the system's.
    ["This computer ran out of free disk space (writing a file). Free up space, then sync again — nothing was lost.", "messages", "This computer ran out of free disk space."],
    ["copy ChatStorage.sqlite: No space left on device", "messages", "This computer ran out of free disk space."],
    ["database or disk is full", "photos", "This computer ran out of free disk space."],
    ["The backup of this iPhone is no longer on this computer.", "messages", "This iPhone backup isn’t on this computer anymore."],
    ["interrupted", "photos", "Interrupted — Quillmark closed before this finished."],
    // A sign-in that ended during the run is named, with the next step.
    ["ensure_valid_token: Your session has expired. Please sign in again. (Refresh rejected (401))", "messages", "Your sign-in ended during this sync, so it stopped. Sign in again, then sync again"],
    ["WhatsApp store: ensure_valid_token: you were signed out during the sync", "messages", "Your sign-in ended during this sync, so it stopped. Sign in again, then sync again"],
    ["ensure_valid_token: the signed-in account changed during the sync", "photos", "Another account was signed in during this sync"],
    // A backup whose file list is there but cannot be read is not called gone.
    ["Cannot open Manifest.db: it is a link, which is not followed", "messages", "Quillmark can’t read this backup’s file list (Manifest.db)"],
    ["Cannot open Manifest.db: damaged or unreadable: the file is empty", "photos", "Quillmark can’t read this backup’s file list (Manifest.db)"],
    ["Cannot open Photos.sqlite: it is not a regular file", "photos", "Quillmark won’t read your photos from this backup: a file they’re kept in is a link or a special file"],
    ["Cannot open Photos.sqlite: damaged or unreadable: file is not a database", "photos", "We couldn’t read your photos from this backup."],
    // A store too old to read says which one and what can be done.
    ['Unsupported Messages store: the message table of sms.db is missing ["associated_message_type"].', "messages", "This backup’s messages were saved by iOS 9 or older"],
    ['Unsupported Messages store: the message table of chat.db is missing ["associated_message_type"].', "messages", "The Messages store on this Mac is older than macOS 10.12"],
    ["Unsupported Photos library schema: it has no ZASSET table, as libraries of iOS 13 and older don't.", "photos", "This backup’s photo library was made by iOS 13 or older"],
  ] as const)("%s", (err, noun, start) => {
    expect(friendlySyncError(err, noun).startsWith(start)).toBe(true);
  });
});
