import { describe, expect, it } from "vitest";
import { classifyBackupError, codeToSentence, errorTexts, friendlyOtherText, stageIndex, STAGES } from "./backupErrors";

describe("backup error classes", () => {
  it.each([
    ["EncryptedBackupPasswordRequired", null, "password"],
    ["BackupEncryptionRequired", null, "password"],
    ["EncryptedBackup", null, "password"],
    ["Unknown", "A password is required to continue", "password"],
    ["Unknown", "Please enter your backup password", "password"],
    ["Unknown", "device will-encrypt flag set", "password"],
    ["Unknown", "willencrypt", "password"],
    ["Unknown", "will  encrypt", "other"],
    // password is tested before locked
    ["DeviceLocked", "the phone asks for a password; it is required", "password"],
    ["DeviceLocked", null, "locked"],
    ["Unknown", "device is locked", "locked"],
    ["Unknown", "Device_Locked", "locked"],
    ["Unknown", "MBErrorDomain/208", "locked"],
    ["Unknown", "MBErrorDomain 208", "locked"],
    ["Unknown", "{\"ErrorCode\": 208}", "locked"],
    ["DeviceStorageFull", null, "phoneFull"],
    ["Unknown", "MBErrorDomain/105", "phoneFull"],
    ["Unknown", "not enough free disk space on the device", "phoneFull"],
    ["Unknown", "free space on device", "phoneFull"],
    ["DiskFull", null, "computerFull"],
    ["NoSpaceLeft", null, "computerFull"],
    ["Unknown", "[Errno 28] No space left on device", "computerFull"],
    ["Unknown", "disk is full", "computerFull"],
    ["Unknown", "Insufficient free disk", "computerFull"],
    ["Unknown", "ENOSPC", "computerFull"],
    ["NotEnoughDiskSpace", null, "computerFull"],
    ["ConnectionTerminated", "socket closed", "other"],
    ["Cancelled", "Cancelled by user.", "other"],
  ])("%s / %j is %s", (errorCode, detail, cls) => {
    expect(classifyBackupError({ errorCode, detail })).toBe(cls);
  });
});

describe("texts of other failures", () => {
  it.each([
    ["CONNECTIONTERMINATED", "x", "Your iPhone disconnected partway through the backup. Plug it back in, make sure it's unlocked, then tap Try again."],
    ["ConnectionTimeout", "x", "Your iPhone took too long to respond. Unlock it, keep it plugged in, and tap Try again — we'll pick up where we left off."],
    ["ReadTimeout", "x", "Your iPhone took too long to respond. Unlock it, keep it plugged in, and tap Try again — we'll pick up where we left off."],
    ["ConnectionRefused", "x", "Couldn't open a connection to your iPhone. Unplug the cable, plug it back in, unlock the phone, then tap Try again."],
    ["SidecarExit", "x", "Our backup helper closed unexpectedly. Tap Try again — this is usually a temporary blip."],
    ["Weird", "[Errno 5] Input/output error ", "Input/output error"],
    ["Weird", "[WinError 32]  file in use", "file in use"],
    ["Weird", "(os error 13) permission denied", "permission denied"],
    ["Weird", "ValueError", "Something went sideways during the backup. Try reconnecting your iPhone and tapping Try again — your previous progress is safe."],
    ["Weird", "[Errno 2] FileNotFoundError", "Something went sideways during the backup. Try reconnecting your iPhone and tapping Try again — your previous progress is safe."],
    ["Weird", "   ", "Something went sideways during the backup. Try reconnecting your iPhone and tapping Try again — your previous progress is safe."],
    ["Weird", "Value error here", "Value error here"],
  ])("%s / %j reads %j", (errorCode, detail, text) => {
    expect(friendlyOtherText({ errorCode, detail })).toBe(text);
  });

  // Without a "Try again" on the screen (the phone is gone, or the failure is not one a
  // retry mends) no text names it, and none speaks of the program's own parts.
  it.each([
    ["DeviceDisconnectedOrTimeout", "link lost"],
    ["ConnectionTerminated", "x"],
    ["ConnectionRefused", "x"],
    ["SidecarExit", "x"],
    ["Weird", "ValueError"],
    ["InternalError", "sidecar exited with status -1: no complete event"],
    ["DeviceLocked", null],
    ["DeviceStorageFull", null],
    ["DiskFull", null],
  ])("%s / %j names only the steps the screen has", (errorCode, detail) => {
    const without = errorTexts({ errorCode, detail, isRetryable: true }, false);
    for (const text of Object.values(without)) {
      expect(text).not.toMatch(/try again/i);
      expect(text).not.toMatch(/sidecar/i);
    }
    expect(without.body).toMatch(/Back to device/);
    const withRetry = errorTexts({ errorCode, detail, isRetryable: true }, true);
    expect(withRetry.body).toMatch(/Try again/);
    expect(Object.values(withRetry).join(" ")).not.toMatch(/sidecar/i);
  });

  it.each([
    ["ConnectionTerminated", "Connection terminated"],
    ["SidecarExit", "Sidecar exit"],
    ["MBError", "Mberror"],
    ["lowercase", "Lowercase"],
  ])("code %s becomes the sentence %j", (code, sentence) => {
    expect(codeToSentence(code)).toBe(sentence);
  });

  it("headlines a cancellation as such", () => {
    const t = errorTexts({ errorCode: "Cancelled", detail: "Cancelled by user.", isRetryable: true });
    expect(t.header).toBe("Backup failed");
    expect(t.heading).toBe("Backup cancelled");
    expect(t.body).toBe("Cancelled by user.");
  });

  it("uses the fixed texts of a known class", () => {
    expect(errorTexts({ errorCode: "Unknown", detail: "[Errno 28] no space left on device" }).header).toBe("Not enough space on this computer");
  });
});

describe("backup stages", () => {
  it.each([
    [-5, 0],
    [0, 0],
    [19.9, 0],
    [20, 1],
    [39, 1],
    [40, 2],
    [69.99, 2],
    [70, 3],
    [95, 4],
    [250, 4],
    [NaN, 0],
  ])("%d%% is stage %d", (pct, idx) => {
    expect(stageIndex(pct)).toBe(idx);
  });
  it("has six colour lines per stage", () => {
    expect(STAGES.map((s) => s.lines.length)).toEqual([6, 6, 6, 6, 6]);
  });
});
