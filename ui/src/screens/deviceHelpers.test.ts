import { describe, expect, it } from "vitest";
import { diskPanelText, lowSpaceToast, pairFailureText, spaceNeeded } from "./DeviceDetected";
import { discoveryNotice } from "./Discovery";
import type { DeviceRecord, DeviceStatus } from "../hooks/useDevicePolling";

const GIB = 1024 ** 3;
const dev = (over: Partial<DeviceRecord> = {}): DeviceRecord => ({
  udid: "u1",
  name: "Ann's iPhone",
  ios: "17.4",
  productType: "iPhone15,2",
  paired: true,
  willEncrypt: false,
  ...over,
});

describe("disk checks", () => {
  it.each([
    [{ deviceTotalBytes: 100 * GIB, deviceFreeBytes: 40 * GIB }, 60 * GIB],
    [{ deviceTotalBytes: 100 * GIB, deviceFreeBytes: 100 * GIB }, null],
    [{ deviceTotalBytes: 10, deviceFreeBytes: 20 }, null],
    [{ deviceTotalBytes: 100 }, null],
    [{ deviceFreeBytes: 100 }, null],
    [{ deviceTotalBytes: null, deviceFreeBytes: 1 }, null],
  ])("the space needed for %j is %s", (over, need) => {
    expect(spaceNeeded(dev(over))).toBe(need);
  });

  it("warns with 4.9 GiB of headroom and not with 5 GiB", () => {
    const need = 20 * GIB;
    expect(lowSpaceToast(need, need + 4.9 * GIB)).toBe(
      "Low disk space — backup may need up to ~20.0 GB and you have 24.9 GB free, only ~4.9 GB of headroom.",
    );
    expect(lowSpaceToast(need, need + 5 * GIB)).toBeNull();
  });

  it("writes the panel text with the phone's name and the folder quoted", () => {
    expect(diskPanelText("Ann", 60 * GIB, 12.25 * GIB, "/home/ann/Quillmark")).toMatch(
      /^Your iPhone \(Ann\) has 60\.0 GB stored on it, and this computer has 12\.3 GB free at "\/home\/ann\/Quillmark"\. A backup/,
    );
    expect(diskPanelText(null, GIB, GIB, "/x")).toMatch(/^Your iPhone has 1\.0 GB/);
  });
});

describe("pairing failure texts", () => {
  it.each([
    [{ kind: "Device", message: "TrustRequiredOrDenied" }, "Tap Trust on your iPhone, then try again."],
    [new Error("user did not TRUST"), "Tap Trust on your iPhone, then try again."],
    [{ kind: "Device", message: "DeviceLocked: unlock" }, "Unlock your iPhone and try again."],
    [{ kind: "Device", message: "sidecar crashed" }, "sidecar crashed"],
    [{}, "Pairing failed. Please try again."],
  ])("%j reads %j", (e, text) => {
    expect(pairFailureText(e)).toBe(text);
  });
});

describe("discovery notice", () => {
  const st = (over: Partial<DeviceStatus>): DeviceStatus => ({ state: "disconnected", device: null, errorCode: null, errorDetail: null, ...over });
  it.each([
    ["check_env failed", null, true, null, false, "Quillmark couldn't start its iPhone helper"],
    ["no usbmuxd", { usbmuxdReachable: false, appleDriverInstalled: false }, false, null, false, "Your computer can’t see iPhones right now"],
    ["no driver", { usbmuxdReachable: true, appleDriverInstalled: false }, false, null, false, "Your computer needs Apple’s iPhone software"],
    ["drivers state", { usbmuxdReachable: true, appleDriverInstalled: true }, false, st({ state: "drivers_not_installed" }), false, "Drivers not installed"],
    ["several phones", {}, false, st({ state: "multiple_devices" }), true, "Multiple devices detected"],
    ["list failed", {}, false, st({ errorCode: "ListFailed" }), true, "We couldn't look for your iPhone"],
    ["fresh backup, no phone", {}, false, st({}), true, "Connect your iPhone"],
    ["fresh backup with a phone", {}, false, st({ state: "detecting", device: dev() }), true, "Trouble connecting?"],
    ["nothing wrong", {}, false, null, false, "Trouble connecting?"],
  ])("%s: %s", (_l, env, failed, status, fresh, title) => {
    expect(discoveryNotice(env, failed, status, fresh).title).toBe(title);
  });

  it("shows the status detail for missing drivers when there is one", () => {
    expect(discoveryNotice({}, false, st({ state: "drivers_not_installed", errorDetail: "Install it" }), false).body).toBe("Install it");
  });
});
