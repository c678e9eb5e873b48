import { useEffect, useRef, useState } from "react";
import { listen, type Unlisten } from "../bridge";
import { callCommand } from "../lib/commands";
import { uiLog } from "../lib/uiLog";

export type DeviceState =
  | "disconnected"
  | "drivers_not_installed"
  | "multiple_devices"
  | "detecting"
  | "needs_pairing"
  | "locked"
  | "ready";

export interface DeviceRecord {
  udid: string;
  name: string;
  ios: string;
  productType: string;
  buildVersion?: string | null;
  paired: boolean;
  willEncrypt: boolean;
  deviceFreeBytes?: number | null;
  deviceTotalBytes?: number | null;
}

export interface DeviceStatus {
  state: DeviceState;
  device: DeviceRecord | null;
  errorCode: string | null;
  errorDetail: string | null;
}

/**
 * Follows the phone: subscribes to "device-status", then asks the native side to poll.
 * Leaving the screen only ends the subscription; polling goes on for the next screen.
 */
export function useDevicePolling() {
  const [status, setStatus] = useState<DeviceStatus | null>(null);
  const started = useRef(false);

  useEffect(() => {
    let gone = false;
    let unlisten: Unlisten | null = null;
    (async () => {
      try {
        const u = await listen<DeviceStatus>("device-status", (s) => {
          if (!gone && s && typeof s === "object") setStatus(s);
        });
        if (gone) {
          u();
          return;
        }
        unlisten = u;
        started.current = true;
        await callCommand("start_device_polling");
      } catch (e) {
        if (!gone) uiLog.warn("useDevicePolling failed to start", { target: "frontend::device", component: "useDevicePolling", error: e });
      }
    })();
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  return { status, device: status?.device ?? null, errorCode: status?.errorCode ?? null };
}

// A rescan: the polling task is stopped and started again, so the next poll reports
// afresh. A failure of either step is logged and the other still runs.
export async function restartDevicePolling(fields: Record<string, unknown>): Promise<void> {
  try {
    await callCommand("stop_device_polling");
  } catch (e) {
    uiLog.warn("stop_device_polling failed during rescan", { ...fields, error: e });
  }
  try {
    await callCommand("start_device_polling");
  } catch (e) {
    uiLog.warn("start_device_polling failed during rescan", { ...fields, error: e });
  }
}
